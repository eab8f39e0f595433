/*
 * Converts between SocketAddr and text through the system's inet_pton and inet_ntop, and checks
 * decimal numbers and UTF-8. Both parsers return nullopt on bad input and accept no surrounding
 * characters.
 */
#include "address.hpp"

#include <arpa/inet.h>

#include "stun/attributes.hpp"

namespace kelp_ice {

std::optional<SocketAddr> parse_ip_literal(std::string_view text, std::uint16_t port) {
    if (text.empty() || text.size() >= INET6_ADDRSTRLEN ||
        text.find('\0') != std::string_view::npos)
        return std::nullopt;
    const std::string s(text);
    SocketAddr out;
    out.port = port;
    if (inet_pton(AF_INET, s.c_str(), out.ip.data()) == 1) {
        out.family = SocketAddr::Family::V4;
        return out;
    }
    if (inet_pton(AF_INET6, s.c_str(), out.ip.data()) == 1) {
        out.family = SocketAddr::Family::V6;
        return out;
    }
    return std::nullopt;
}

std::string ip_to_string(const SocketAddr& addr) {
    char buf[INET6_ADDRSTRLEN] = {};
    inet_ntop(addr.is_v4() ? AF_INET : AF_INET6, addr.ip.data(), buf, sizeof buf);
    return buf;
}

std::optional<std::uint64_t> parse_decimal(std::string_view digits, std::uint64_t max) {
    if (digits.empty()) return std::nullopt;
    std::uint64_t v = 0;
    for (char c : digits) {
        if (c < '0' || c > '9') return std::nullopt;
        v = v * 10 + static_cast<std::uint64_t>(c - '0');
        // Tested after each digit: with max 65535, "65536" fails when 6553 * 10 + 6 exceeds it.
        if (v > max) return std::nullopt;
    }
    return v;
}

bool is_utf8(std::string_view text) {
    return coral_msg::is_valid_utf8(
        {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()});
}

}  // namespace kelp_ice
