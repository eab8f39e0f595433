// The viewer's command line and the default log filter it implies.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace viewer {

struct Args {
    std::string address = "127.0.0.1";
    std::uint16_t port = 3000;
    std::optional<std::string> dotdir;
    std::optional<std::string> dot_file;
    bool open = false;
    bool verbose = false;

    // Diagnostic form: "Args { address: "127.0.0.1", port: 3000, ... }".
    std::string debug() const;

    // What parsing decided: go on with the arguments, or end now with a status (help, version
    // and usage errors print their own text first).
    struct Exit {
        int status;
    };
    static std::variant<Args, Exit> parse(const std::vector<std::string>& argv);
};

// "warn,mrw_dots_viewer=info", or "...=trace" with --verbose.
std::string build_log_filter(bool verbose);

// Quoted form of a text for diagnostics: between double quotes, with quotes, backslashes and
// control characters escaped.
std::string debug_quoted(std::string_view text);

}  // namespace viewer
