// Log targets of the STUN layer and the cheap guards around its records and spans: nothing is
// formatted (and no clock is read by a span) unless the record's level is enabled.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include <spdlog/spdlog.h>

#include "support/logging.hpp"

namespace coral_log {

using support::LogLevel;

inline const std::shared_ptr<spdlog::logger>& message() {
    static const auto l = support::logging::get("coral_msg::message");
    return l;
}
inline const std::shared_ptr<spdlog::logger>& integrity() {
    static const auto l = support::logging::get("coral_msg::attribute::integrity");
    return l;
}
inline const std::shared_ptr<spdlog::logger>& agent() {
    static const auto l = support::logging::get("coral_agent::agent");
    return l;
}
inline const std::shared_ptr<spdlog::logger>& auth() {
    static const auto l = support::logging::get("coral_agent::auth");
    return l;
}

inline bool enabled(const std::shared_ptr<spdlog::logger>& l, LogLevel level) {
    return l->should_log(support::logging::to_spdlog(level));
}

template <class Fields>
std::optional<support::logging::Span> span(const std::shared_ptr<spdlog::logger>& l, LogLevel level,
                                           const char* name, Fields&& fields) {
    if (!enabled(l, level)) return std::nullopt;
    return std::optional<support::logging::Span>(std::in_place, l, level, name, fields());
}

}  // namespace coral_log

// Formats and writes a record only when its level is enabled for the logger.
#define CORAL_LOG(logger, level, ...)                                                 \
    do {                                                                              \
        if (::coral_log::enabled(logger, ::support::LogLevel::level))                 \
            (logger)->log(::support::logging::to_spdlog(::support::LogLevel::level),  \
                          __VA_ARGS__);                                               \
    } while (0)

#define CORAL_SPAN(var, logger, level, name, fields) \
    auto var = ::coral_log::span(logger, ::support::LogLevel::level, name, [&] { return fields; })
