// Log targets of the TURN layer.
#pragma once

#include <memory>

#include <spdlog/spdlog.h>

#include "support/log_guard.hpp"

namespace reef_log {

// Gives each log target one shared logger, fetched on the first call and kept in a function-local
// static, so later calls skip the lookup and concurrent first calls are safe. The macros are short
// names for the support ones.
inline const std::shared_ptr<spdlog::logger>& tcp_framing() {
    static const auto l = support::logging::get("reef_msg::tcp");
    return l;
}
inline const std::shared_ptr<spdlog::logger>& protocol() {
    static const auto l = support::logging::get("reef_client::protocol");
    return l;
}
inline const std::shared_ptr<spdlog::logger>& udp() {
    static const auto l = support::logging::get("reef_client::udp");
    return l;
}
inline const std::shared_ptr<spdlog::logger>& tcp() {
    static const auto l = support::logging::get("reef_client::tcp");
    return l;
}

}  // namespace reef_log

#define REEF_LOG SUPPORT_LOG
#define REEF_SPAN SUPPORT_SPAN
