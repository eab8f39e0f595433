/*
 * Renders an Error as the text shown to a user: the message, then its causes if there are any. A
 * single cause stands alone on its line, while several are numbered from 0 in stored order.
 */
#include "support/result.hpp"

namespace support {

std::string format_error_report(const Error& error) {
    std::string out = "Error: " + error.message + "\n";
    if (error.causes.empty()) return out;
    out += "\nCaused by:\n";
    if (error.causes.size() == 1) {
        out += "    " + error.causes.front() + "\n";
        return out;
    }
    for (std::size_t i = 0; i < error.causes.size(); ++i) {
        out += "    " + std::to_string(i) + ": " + error.causes[i] + "\n";
    }
    return out;
}

}  // namespace support
