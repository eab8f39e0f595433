// Cheap guards around log records and spans, shared by the protocol layers: nothing is formatted
// (and no clock is read by a span) unless the record's level is enabled for the logger.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include <spdlog/spdlog.h>

#include "support/logging.hpp"

namespace support::logging {

inline bool enabled(const std::shared_ptr<spdlog::logger>& l, LogLevel level) {
    return l->should_log(to_spdlog(level));
}

template <class Fields>
std::optional<Span> maybe_span(const std::shared_ptr<spdlog::logger>& l, LogLevel level,
                               const char* name, Fields&& fields) {
    if (!enabled(l, level)) return std::nullopt;
    return std::optional<Span>(std::in_place, l, level, name, fields());
}

}  // namespace support::logging

// Formats and writes a record only when its level is enabled for the logger.
#define SUPPORT_LOG(logger, level, ...)                                                            \
    do {                                                                                           \
        if (::support::logging::enabled(logger, ::support::LogLevel::level))                       \
            (logger)->log(::support::logging::to_spdlog(::support::LogLevel::level), __VA_ARGS__); \
    } while (0)

#define SUPPORT_SPAN(var, logger, level, name, fields)                                  \
    auto var = ::support::logging::maybe_span(logger, ::support::LogLevel::level, name, \
                                              [&] { return fields; })
