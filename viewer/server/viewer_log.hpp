// The viewer's own log target.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include <spdlog/spdlog.h>

namespace viewer {

std::shared_ptr<spdlog::logger> log();

// A step of a connection that failed (read, write, accept, handshake), at debug: a normal close
// is not logged through here.
void log_failure(std::string_view who, std::string_view step, std::string_view reason);

// Text from outside (a client's message, a file's error) made safe for one log line: control
// characters escaped, cut to a sane length.
std::string escape_for_log(std::string_view text, std::size_t limit = 1024);

}  // namespace viewer
