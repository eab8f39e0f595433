// The names this server answers to. A page of another site whose name was made to resolve to
// this machine (DNS rebinding) sends that name in its Host header and is refused: only IP
// literals, "localhost", the name the server was started with and the machine's own name pass.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace viewer {

class AllowedHosts {
public:
    AllowedHosts(std::string_view started_name, std::string_view machine_name);

    // `host` is the Host header's value (a name or IP literal, with or without a port).
    bool allows(std::string_view host) const;

private:
    std::vector<std::string> names_;  // lower case, without a trailing dot
};

// This machine's host name, empty when it cannot be read.
std::string machine_host_name();

// The host part of an address the browser can open for a server bound to `address`: a wildcard
// bind opens the loopback address, and an IPv6 address is bracketed.
std::string page_host(const std::string& address);

}  // namespace viewer
