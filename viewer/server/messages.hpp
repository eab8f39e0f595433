// The viewer's JSON messages: compact objects with their keys in ascending byte order.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "support/result.hpp"

namespace viewer {

// JSON string escaping: quote and backslash, \b \t \n \f \r, other controls as \u00xx;
// everything else (slash, DEL, non-ASCII) unchanged.
void append_json_string(std::string& out, std::string_view text);

std::string new_dot_message(std::string_view content, std::uint64_t creation_time,
                            std::string_view name);
std::string dot_removed_message(std::string_view name, std::uint64_t creation_time);
inline std::string snapshot_message() {
    return R"({"type":"Snapshot"})";
}

enum class IncomingMessageType { Hello = 0, Snapshot = 1 };

// Reads a client's text; the error is a description of why it was refused. Never throws: any
// text the reader cannot take is a refusal.
support::Result<IncomingMessageType, std::string> parse_incoming_message(
    std::string_view text) noexcept;

}  // namespace viewer
