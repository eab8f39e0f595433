// Log targets of the agent side of the ICE library and the one-time set-up of the process's log
// filter from KELP_LOG.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include <spdlog/spdlog.h>

#include "support/log_filter.hpp"
#include "support/log_guard.hpp"

namespace kelp_log {

using support::LogLevel;

const std::shared_ptr<spdlog::logger>& agent();
const std::shared_ptr<spdlog::logger>& capi();
const std::shared_ptr<spdlog::logger>& component();
const std::shared_ptr<spdlog::logger>& gathering();
const std::shared_ptr<spdlog::logger>& stream();
const std::shared_ptr<spdlog::logger>& tcp();

// The filter KELP_LOG asks for: its directives when the text parses strictly, otherwise (unset,
// not UTF-8 or not parsable) errors only, with the TLS clients' warnings.
support::LogFilter filter_from_env(const char* value);

// Reads KELP_LOG and NO_COLOR and installs the process's log output unless the process has set
// one up already; runs once per process, concurrent first callers wait for the one that runs it.
void init_once();

}  // namespace kelp_log

#define KELP_LOG SUPPORT_LOG
#define KELP_SPAN SUPPORT_SPAN
