// Text helpers of the ICE agent: IP literals in and out of text, decimal numbers and UTF-8
// checks, as the SDP candidate lines and the C interface need them. Addresses themselves are the
// STUN layer's SocketAddr.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "stun/types.hpp"

namespace kelp_ice {

using coral_msg::SocketAddr;

// An IPv4 dotted quad or an IPv6 literal (no brackets, no zone), the whole text, with `port`.
std::optional<SocketAddr> parse_ip_literal(std::string_view text, std::uint16_t port = 0);

// The address part only: dotted quad, or the RFC 5952 form of IPv6 without brackets.
std::string ip_to_string(const SocketAddr& addr);

// One or more ASCII digits, the whole text, with a value up to `max`.
std::optional<std::uint64_t> parse_decimal(std::string_view digits, std::uint64_t max);

bool is_utf8(std::string_view text);

}  // namespace kelp_ice
