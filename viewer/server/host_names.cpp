/*
 * Decides whether a Host header names this server, and builds the host part of the address a
 * browser opens. AllowedHosts stores its names in one normal form and allows puts the incoming
 * name into the same form, so a plain comparison is enough; IP literals are recognised by parsing
 * and need no list.
 */
#include "host_names.hpp"

#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <climits>

#include <boost/asio/ip/address.hpp>

namespace net = boost::asio;

namespace viewer {

namespace {

std::string normal_name(std::string_view name) {
    std::string out(name);
    std::transform(out.begin(), out.end(), out.begin(),
                   [](unsigned char c) { return std::tolower(c); });
    if (!out.empty() && out.back() == '.') out.pop_back();
    return out;
}

// True for empty text, so "localhost:" with no digits after the colon is accepted.
bool all_digits(std::string_view text) {
    return std::all_of(text.begin(), text.end(), [](unsigned char c) { return std::isdigit(c); });
}

}  // namespace

AllowedHosts::AllowedHosts(std::string_view started_name, std::string_view machine_name) {
    names_.push_back("localhost");
    for (auto name : {started_name, machine_name}) {
        if (!name.empty()) names_.push_back(normal_name(name));
    }
}

bool AllowedHosts::allows(std::string_view host) const {
    boost::system::error_code ec;
    // For "[::1]:8080" the literal is "::1" and rest is ":8080"; after the bracket only a port or
    // nothing may follow.
    if (host.starts_with('[')) {
        const auto close = host.find(']');
        if (close == std::string_view::npos) return false;
        const std::string_view rest = host.substr(close + 1);
        if (!rest.empty() && !(rest.front() == ':' && all_digits(rest.substr(1)))) return false;
        net::ip::make_address_v6(std::string(host.substr(1, close - 1)), ec);
        return !ec;
    }
    if (const auto colon = host.rfind(':'); colon != std::string_view::npos) {
        if (!all_digits(host.substr(colon + 1))) return false;
        host = host.substr(0, colon);
    }
    // A colon left after the port is cut means an IPv6 address without brackets: "::1" is cut to
    // ":" and refused.
    if (host.empty() || host.find(':') != std::string_view::npos) return false;
    net::ip::make_address_v4(std::string(host), ec);
    if (!ec) return true;
    const std::string name = normal_name(host);
    return std::find(names_.begin(), names_.end(), name) != names_.end();
}

std::string machine_host_name() {
    // Zeroed and one byte longer than the length passed on, so the name is terminated even if it
    // was cut short.
    char name[HOST_NAME_MAX + 1] = {};
    if (::gethostname(name, sizeof name - 1) != 0) return {};
    return name;
}

std::string page_host(const std::string& address) {
    boost::system::error_code ec;
    const auto ip = net::ip::make_address(address, ec);
    if (ec) return address;  // a host name
    if (ip.is_v4()) return ip.is_unspecified() ? "127.0.0.1" : address;
    if (ip.is_unspecified()) return "[::1]";
    // A zone (fe80::1%eth0) is written %25 in an address.
    std::string bracketed = "[";
    for (char c : address) bracketed += c == '%' ? std::string("%25") : std::string(1, c);
    return bracketed + "]";
}

}  // namespace viewer
