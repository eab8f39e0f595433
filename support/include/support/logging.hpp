// Process-wide logging: named loggers as targets ("mrw_dots_viewer", "kelp_proto::agent", ...),
// one shared standard-error sink with a compact one-line format, levels taken from a LogFilter.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include <spdlog/spdlog.h>

#include "support/log_filter.hpp"

namespace support::logging {

spdlog::level::level_enum to_spdlog(LogLevel level);

// Installs the filter and the output for every logger, existing and future. Colours are used
// when `color` is true. Safe to call again (tests do); the last call wins.
void install(const LogFilter& filter, bool color);

// Installs like `install` unless an installation was made already in this process, which then
// stays as it is. Returns whether this call installed.
bool install_if_none(const LogFilter& filter, bool color);

// The logger of one target; created on first use with the installed filter's level for it
// (off until `install` runs).
std::shared_ptr<spdlog::logger> get(std::string_view target);

// True when standard error is a terminal and NO_COLOR is unset or empty: files and pipes never
// get escape codes.
bool color_wanted();

// Flushes every logger; called before the process ends on purpose.
void flush_all();

// A named span: when its level is enabled for the logger, its closing prints one line with the
// span's name, its fields and the time it was open.
class Span {
public:
    Span(std::shared_ptr<spdlog::logger> logger, LogLevel level, std::string name,
         std::string fields);
    ~Span();
    Span(const Span&) = delete;
    Span& operator=(const Span&) = delete;

private:
    std::shared_ptr<spdlog::logger> logger_;
    spdlog::level::level_enum level_;
    std::string name_;
    std::string fields_;
    std::chrono::steady_clock::time_point start_;
    bool enabled_;
};

}  // namespace support::logging
