// Displays of the TURN client's interface values and the fixed error texts.
#include "turn/events.hpp"

#include <fmt/format.h>

#include "turn/config.hpp"

namespace reef_client {

// Turns the client's addresses, events, poll and receive results, errors and credentials into text
// for logs and messages. The debug_string methods switch on the object's kind and print just the
// fields that belong to it, leaning on the displays of the nested values. The error enums have two
// forms: to_string gives a sentence, debug_name gives the enumerator's name. Nothing here changes
// state, so the calls need no order.
std::string IpAddr::to_string() const {
    // Port 0 makes the suffix exactly two characters, ":0", whatever the address, which is what
    // allows the fixed cut below.
    auto s = with_port(0).to_string();
    // Drop the ":0" and, for IPv6, the brackets.
    s.resize(s.size() - 2);
    // The size is read after the cut: "[::1]:0" is now "[::1]", five characters, and substr(1, 3)
    // gives "::1".
    if (!is_v4()) s = s.substr(1, s.size() - 2);
    return s;
}

std::string Socket5Tuple::debug_string() const {
    // Doubled braces are fmt's escape for one literal brace; a single one would be read as a
    // placeholder.
    return fmt::format("Socket5Tuple {{ transport: {}, from: {}, to: {} }}",
                       coral_msg::debug_name(transport), from.to_string(), to.to_string());
}

std::string TurnEvent::debug_string() const {
    // Read before the switch for every kind, also for those whose text leaves the transport out,
    // such as TcpConnected.
    const auto t = coral_msg::debug_name(transport);
    switch (kind) {
        case Kind::AllocationCreated:
            return fmt::format("AllocationCreated({}, {})", t, addr.to_string());
        case Kind::AllocationCreateFailed:
            return fmt::format("AllocationCreateFailed({})", reef_msg::to_string(family));
        case Kind::PermissionCreated:
            return fmt::format("PermissionCreated({}, {})", t, peer_ip.to_string());
        case Kind::PermissionCreateFailed:
            return fmt::format("PermissionCreateFailed({}, {})", t, peer_ip.to_string());
        case Kind::TcpConnected:
            return fmt::format("TcpConnected({})", addr.to_string());
        case Kind::TcpConnectFailed:
            return fmt::format("TcpConnectFailed({})", addr.to_string());
        case Kind::AllocationExpired:
            return fmt::format("AllocationExpired({}, {})", t, addr.to_string());
    }
    // With no default case above, a compiler can warn about an unhandled enumerator. A value
    // outside the enum ends here as an empty string.
    return {};
}

// The kind decides which fields are read; the others are not shown, so values left in them don't
// reach the log.
std::string TurnPollRet::debug_string() const {
    switch (kind) {
        case Kind::WaitUntil:
            return "WaitUntil(" + wait_until.debug_string() + ")";
        case Kind::AllocateTcpSocket:
            return fmt::format("AllocateTcpSocket {{ id: {}, socket: {}, peer_addr: {} }}", id,
                               socket.debug_string(), peer_addr.to_string());
        case Kind::TcpClose:
            return fmt::format("TcpClose {{ local_addr: {}, remote_addr: {} }}",
                               local_addr.to_string(), remote_addr.to_string());
        case Kind::Closed:
            return "Closed";
    }
    return {};
}

std::string TurnRecvRet::debug_string() const {
    switch (kind) {
        case Kind::Handled:
            return "Handled";
        case Kind::Ignored:
            return "Ignored";
        case Kind::PeerData:
            return fmt::format("PeerData {{ range: {}..{}, transport: {}, peer: {} }}", start, end,
                               coral_msg::debug_name(transport), peer.to_string());
        case Kind::PeerIcmp:
            return fmt::format(
                "PeerIcmp {{ transport: {}, peer: {}, icmp_type: {}, icmp_code: {}, icmp_data: {} "
                "}}",
                coral_msg::debug_name(transport), peer.to_string(), icmp_type, icmp_code,
                icmp_data);
        case Kind::TcpConnectionBound:
            return fmt::format("TcpConnectionBound {{ peer_addr: {} }}", peer.to_string());
    }
    return {};
}

// The views point at string literals, so callers may keep them for the life of the program.
std::string_view to_string(CreatePermissionError e) {
    switch (e) {
        case CreatePermissionError::AlreadyExists:
            return "The permission already exists and cannot be recreated.";
        case CreatePermissionError::NoAllocation:
            return "There is no connection to the TURN server that can handle this permission";
    }
    // An empty view has a null data pointer: use it with its length, not as a C string.
    return {};
}

std::string_view to_string(TcpConnectError e) {
    switch (e) {
        case TcpConnectError::AlreadyExists:
            return "The TCP connection already exists and cannot be recreated.";
        case TcpConnectError::NoAllocation:
            return "There is no connection to the TURN server that can handle this TCP socket.";
        case TcpConnectError::NoPermission:
            return "There is no permission installed for the requested peer";
    }
    return {};
}

std::string_view to_string(SendError e) {
    switch (e) {
        case SendError::NoAllocation:
            return "There is no connection to the TURN server";
        case SendError::NoPermission:
            // The same sentence as for TcpConnectError::NoPermission, so the text alone does not
            // tell which call failed.
            return "There is no permission installed for the requested peer";
        case SendError::NoTcpSocket:
            return "There is no local TCP socket for the requested peer";
        case SendError::TooLarge:
            return "The payload is too large for one SEND indication";
    }
    return {};
}

// A two-way choice: whatever is not AlreadyExists shows as NoAllocation, so a further enumerator
// would need its own branch here.
std::string_view debug_name(CreatePermissionError e) {
    return e == CreatePermissionError::AlreadyExists ? "AlreadyExists" : "NoAllocation";
}

std::string_view debug_name(TcpConnectError e) {
    switch (e) {
        case TcpConnectError::AlreadyExists:
            return "AlreadyExists";
        case TcpConnectError::NoAllocation:
            return "NoAllocation";
        case TcpConnectError::NoPermission:
            return "NoPermission";
    }
    return {};
}

// Follows the same two-way rule as the CreatePermissionError overload.
std::string_view debug_name(TcpAllocateError e) {
    return e == TcpAllocateError::AlreadyExists ? "AlreadyExists" : "NoAllocation";
}

std::string_view debug_name(SendError e) {
    switch (e) {
        case SendError::NoAllocation:
            return "NoAllocation";
        case SendError::NoPermission:
            return "NoPermission";
        case SendError::NoTcpSocket:
            return "NoTcpSocket";
        case SendError::TooLarge:
            return "TooLarge";
    }
    return {};
}

// The argument is unnamed because the answer does not depend on it.
std::string_view debug_name(DeleteError) {
    return "NoAllocation";
}

std::string TurnCredentials::debug_string() const {
    // The password is replaced by fixed text, so this string can be logged without revealing it.
    // Keep password_-like fields out of the arguments.
    return fmt::format("TurnCredentials {{ username: \"{}\", password: \"[redacted]\" }}",
                       username_);
}

}  // namespace reef_client
