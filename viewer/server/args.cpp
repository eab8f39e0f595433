/*
 * Turns the program's argument words into an Args value, or into an exit status when parsing
 * itself ends the run. CLI11 writes the address and the flags straight into a local Args, while
 * the port and the two optional paths go through strings and are copied over once parsing has
 * succeeded. The other functions render settings as text for diagnostics and for the log filter.
 */
#include "args.hpp"

#include <fmt/format.h>
#include <CLI/CLI.hpp>

namespace viewer {

namespace {
// Quoting the inner text keeps an unset value apart from a given one: no path prints None, a path
// called None prints Some("None").
std::string optional_debug(const std::optional<std::string>& v) {
    return v ? fmt::format("Some({})", debug_quoted(*v)) : "None";
}
}  // namespace

std::string debug_quoted(std::string_view text) {
    std::string out = "\"";
    for (unsigned char c : text) {
        switch (c) {
            case '"':
                out += "\\\"";
                break;
            case '\\':
                out += "\\\\";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\r':
                out += "\\r";
                break;
            case '\t':
                out += "\\t";
                break;
            default:
                if (c < 0x20 || c == 0x7f) {
                    out += fmt::format("\\u{{{:x}}}", c);
                } else {
                    out += static_cast<char>(c);
                }
        }
    }
    out += '"';
    return out;
}

std::string Args::debug() const {
    return fmt::format(
        "Args {{ address: {}, port: {}, dotdir: {}, dot_file: {}, open: {}, verbose: {} }}",
        debug_quoted(address), port, optional_debug(dotdir), optional_debug(dot_file), open,
        verbose);
}

std::string build_log_filter(bool verbose) {
    return std::string("warn") + (verbose ? ",mrw_dots_viewer=trace" : ",mrw_dots_viewer=info");
}

std::variant<Args, Args::Exit> Args::parse(const std::vector<std::string>& argv) {
    CLI::App app{
        "Simple web server that watches a directory for Morwen `*.dot` files in a local path and "
        "serves them as a web page allowing you to browse them easily",
        "mrw-dots-viewer"};
    app.set_version_flag("-V,--version", "mrw-dots-viewer 0.1.0", "Print version");
    app.set_help_flag("-h,--help", "Print help");

    Args args;
    std::string port = std::to_string(args.port);
    std::string dotdir;
    std::string dot_file;
    app.add_option("-a,--address", args.address, "Server address")
        ->type_name("ADDRESS")
        ->capture_default_str();
    // Decimal digits only: "0x10" or "1e3" is a mistake, not port 16 or 1000.
    const CLI::Validator decimal_port(
        [](std::string& text) -> std::string {
            unsigned long value = 0;
            for (char c : text) {
                // Testing value before the multiplication keeps it at 655359 or less, so a long
                // run of digits cannot overflow. "65536" leaves the loop as 65536 and is refused
                // below, as is empty text, whose value would otherwise pass as 0.
                if (c < '0' || c > '9' || value > 65535) {
                    value = 65536;
                    break;
                }
                value = value * 10 + static_cast<unsigned long>(c - '0');
            }
            if (!text.empty() && value <= 65535) return {};
            return "Value " + text + " is not a port number (0 to 65535, in decimal)";
        },
        "0 - 65535");
    app.add_option("-p,--port", port, "Server port")
        ->type_name("PORT")
        ->check(decimal_port)
        ->capture_default_str();
    auto* dotdir_opt = app.add_option("-d,--dotdir", dotdir, "Folder to monitor for new .dot files")
                           ->type_name("DOTDIR");
    auto* file_opt =
        app.add_option("DOT_FILE", dot_file,
                       "local .dot file to open, can be used to view  a specific `.dot` file")
            ->type_name("DOT_FILE");
    app.add_flag("-o,--open", args.open, "Opens the served page in the default web browser");
    app.add_flag("-v,--verbose", args.verbose);

    // CLI11 expects this vector in reverse order, without the program name: {"viewer", "-p", "80"}
    // becomes {"80", "-p"}. An empty argv has no name to drop.
    std::vector<std::string> rest(argv.rbegin(), argv.rend() - (argv.empty() ? 0 : 1));
    try {
        app.parse(rest);
    } catch (const CLI::ParseError& e) {
        const int code = app.exit(e);  // prints help, version or the error
        return Exit{code == 0 ? 0 : 2};
    }
    // Cannot throw or lose digits: the text is either the default or has passed decimal_port.
    args.port = static_cast<std::uint16_t>(std::stoul(port));
    if (dotdir_opt->count() > 0) args.dotdir = dotdir;
    if (file_opt->count() > 0) args.dot_file = dot_file;
    return args;
}

}  // namespace viewer
