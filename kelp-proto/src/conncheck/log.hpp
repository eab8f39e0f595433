// The check-list engine's log target.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include <spdlog/spdlog.h>

#include "support/log_guard.hpp"

namespace kelp_ice::log {

inline const std::shared_ptr<spdlog::logger>& conncheck() {
    // The static local is set up on the first call and kept for later ones, so the logger is
    // looked up once.
    static const auto l = support::logging::get("kelp_proto::conncheck");
    return l;
}

// An internal inconsistency: logged, then the process stops.
[[noreturn]] inline void programming_error(const std::string& what) {
    SUPPORT_LOG(conncheck(), Error, "{}", what);
    // std::abort runs no destructors or exit handlers, so text still buffered in this logger would
    // be lost without the flush.
    spdlog::default_logger_raw()->flush();
    std::fprintf(stderr, "kelp_proto: %s\n", what.c_str());
    std::abort();
}

}  // namespace kelp_ice::log

#define CC_LOG(level, ...) SUPPORT_LOG(::kelp_ice::log::conncheck(), level, __VA_ARGS__)
#define CC_SPAN(var, level, name, fields) \
    SUPPORT_SPAN(var, ::kelp_ice::log::conncheck(), level, name, fields)
