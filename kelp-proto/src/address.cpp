#include "address.hpp"

#include <arpa/inet.h>

namespace kelp_ice {

std::optional<SocketAddr> parse_ip_literal(std::string_view text, std::uint16_t port) {
    if (text.empty() || text.size() >= INET6_ADDRSTRLEN || text.find('\0') != std::string_view::npos) return std::nullopt;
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

}  // namespace kelp_ice
