// A log filter in the form "level" or "target=level" directives joined by commas
// ("warn,mrw_dots_viewer=info"), parsed strictly: a text with any invalid directive is refused as
// a whole, so a typo in the environment never half-applies.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace support {

enum class LogLevel { Trace = 0, Debug = 1, Info = 2, Warn = 3, Error = 4, Off = 5 };

std::optional<LogLevel> parse_log_level(std::string_view text);

class LogFilter {
public:
    struct Directive {
        std::string target;  // empty: applies to every target
        LogLevel level;
    };

    // The most permissive level enabled for `target`: the directive with the longest target that
    // equals `target` or is a "::"-separated prefix of it, else the bare level, else Off.
    LogLevel level_for(std::string_view target) const;
    bool enabled(std::string_view target, LogLevel level) const {
        return level >= level_for(target);
    }

    const std::vector<Directive>& directives() const { return directives_; }

    static std::optional<LogFilter> parse(std::string_view text);

private:
    std::vector<Directive> directives_;
};

}  // namespace support
