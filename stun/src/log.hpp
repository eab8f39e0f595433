// Log targets of the STUN layer; the record and span guards are the shared ones of support.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include <spdlog/spdlog.h>

#include "support/log_guard.hpp"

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

}  // namespace coral_log

#define CORAL_LOG SUPPORT_LOG
#define CORAL_SPAN SUPPORT_SPAN
