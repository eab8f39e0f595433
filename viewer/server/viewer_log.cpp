/*
 * Looks up the viewer's logger once for shared use, reports failed steps through it, and escapes
 * and shortens text meant for the log.
 */
#include "viewer_log.hpp"

#include <fmt/format.h>

#include "support/logging.hpp"

namespace viewer {

std::shared_ptr<spdlog::logger> log() {
    static const auto logger = support::logging::get("mrw_dots_viewer");
    return logger;
}

void log_failure(std::string_view who, std::string_view step, std::string_view reason) {
    log()->debug("{}: {} failed: {}", who, step, reason);
}

std::string escape_for_log(std::string_view text, std::size_t limit) {
    std::string out;
    const std::size_t n = std::min(text.size(), limit);
    out.reserve(n + 16);
    for (std::size_t i = 0; i < n; ++i) {
        // Where char is signed, UTF-8 bytes would be negative and pass the c < 0x20 test.
        const auto c = static_cast<unsigned char>(text[i]);
        if (c < 0x20 || c == 0x7f) {
            out += fmt::format("\\x{:02x}", c);
        } else {
            out += static_cast<char>(c);
        }
    }
    if (text.size() > limit) out += fmt::format("... ({} bytes in all)", text.size());
    return out;
}

}  // namespace viewer
