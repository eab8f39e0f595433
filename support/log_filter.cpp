// Strict parser of log filter texts.
#include "support/log_filter.hpp"

#include <algorithm>
#include <cctype>

namespace support {

namespace {

// Compares level names without regard to case. Works byte by byte on a copy, so the caller's view
// is left as it was.
std::string lower(std::string_view s) {
    std::string out(s);
    // The lambda takes unsigned char because std::tolower is undefined for negative values, which
    // a plain char can hold.
    std::transform(out.begin(), out.end(), out.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return out;
}

// Accepts letters, digits, '_', '-' and '.', with "::" as the separator of path segments. "a::b"
// passes and "a:b" does not.
bool valid_target(std::string_view t) {
    if (t.empty()) return false;
    for (std::size_t i = 0; i < t.size(); ++i) {
        unsigned char c = static_cast<unsigned char>(t[i]);
        if (std::isalnum(c) || c == '_' || c == '-' || c == '.') continue;
        // Consumes both colons of a pair. The length test comes first, so a colon at the end never
        // reads past the view.
        if (c == ':' && i + 1 < t.size() && t[i + 1] == ':') {
            ++i;
            continue;
        }
        return false;
    }
    // The loop lets a leading or trailing "::" through, so "::a" and "a::" are turned down here.
    return t.front() != ':' && t.back() != ':';
}

// Returns a narrower view of the same characters, which is valid only as long as the caller's
// text.
std::string_view trim(std::string_view s) {
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
    return s;
}

}  // namespace

// Matches whole words only. LogFilter::parse relies on the empty result to tell a bare target name
// from a bare level.
std::optional<LogLevel> parse_log_level(std::string_view text) {
    const std::string l = lower(text);
    if (l == "trace") return LogLevel::Trace;
    if (l == "debug") return LogLevel::Debug;
    if (l == "info") return LogLevel::Info;
    if (l == "warn") return LogLevel::Warn;
    if (l == "error") return LogLevel::Error;
    if (l == "off") return LogLevel::Off;
    return std::nullopt;
}

// One bad directive rejects the whole text, so a caller never gets a filter built from part of its
// input.
std::optional<LogFilter> LogFilter::parse(std::string_view text) {
    LogFilter filter;
    if (trim(text).empty()) return std::nullopt;
    std::size_t start = 0;
    // "<=" allows one more pass after a trailing comma. For "info," start becomes 5, equal to the
    // size, and the empty part then ends the loop. For "info" start also becomes 5, but the size
    // is 4, so the loop stops at once.
    while (start <= text.size()) {
        std::size_t comma = text.find(',', start);
        if (comma == std::string_view::npos) comma = text.size();
        std::string_view part = trim(text.substr(start, comma - start));
        start = comma + 1;
        if (part.empty()) {
            // A trailing comma is harmless; an empty directive in the middle is a typo.
            if (comma == text.size()) break;
            return std::nullopt;
        }
        // Splits at the first '='. In "a=info=debug" the level text is "info=debug", which is no
        // level, so the text is rejected.
        const std::size_t eq = part.find('=');
        if (eq == std::string_view::npos) {
            // Levels are tried before targets, so "debug" alone sets the default level and can't
            // name a target. A bare target lets everything through, hence Trace.
            if (auto level = parse_log_level(part)) {
                filter.directives_.push_back({"", *level});
            } else if (valid_target(part)) {
                filter.directives_.push_back({std::string(part), LogLevel::Trace});
            } else {
                return std::nullopt;
            }
            continue;
        }
        std::string_view target = trim(part.substr(0, eq));
        auto level = parse_log_level(trim(part.substr(eq + 1)));
        if (!level || !valid_target(target)) return std::nullopt;
        filter.directives_.push_back({std::string(target), *level});
    }
    return filter;
}

// The longest matching target wins, and of equally long ones the last. A bare level serves only
// when no target matches.
LogLevel LogFilter::level_for(std::string_view target) const {
    const Directive* best = nullptr;
    for (const auto& d : directives_) {
        if (d.target.empty()) {
            if (!best || best->target.empty()) best = &d;  // the last bare level wins
            continue;
        }
        // A prefix counts only when "::" follows it. For "kelp_proto" and "kelp_protocol" the two
        // characters after the prefix are "co", so there is no match. The size test keeps substr
        // within range.
        const bool matches = target == d.target ||
                             (target.size() > d.target.size() + 1 && target.starts_with(d.target) &&
                              target.substr(d.target.size(), 2) == "::");
        // A bare level has length 0, so any matching target replaces it whatever their order in
        // the text.
        if (matches && (!best || d.target.size() >= best->target.size())) best = &d;
    }
    return best ? best->level : LogLevel::Off;
}

}  // namespace support
