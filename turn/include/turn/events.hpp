// The values every TURN client kind exchanges with its caller: events, poll and receive results,
// connection identities and the error types with their fixed texts.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

#include "stun/agent.hpp"
#include "stun/types.hpp"
#include "turn/attributes.hpp"

namespace reef_client {

using coral_agent::Instant;
using coral_msg::SocketAddr;
using coral_msg::TransportType;
using reef_msg::AddressFamily;

// An IP address without a port.
struct IpAddr {
    SocketAddr::Family family = SocketAddr::Family::V4;
    std::array<std::uint8_t, 16> ip{};

    // All 16 bytes take part whatever the family, so two V4 addresses are equal only if the bytes
    // a V4 address does not need match too.
    auto operator<=>(const IpAddr&) const = default;
    static IpAddr of(const SocketAddr& a) { return {a.family, a.ip}; }
    SocketAddr with_port(std::uint16_t port) const { return SocketAddr{family, ip, port}; }
    bool is_v4() const { return family == SocketAddr::Family::V4; }
    std::string to_string() const;
};

// Identifies a connection by transport and both end points. The direction is part of the identity:
// swapping `from` and `to` gives a different value.
struct Socket5Tuple {
    TransportType transport = TransportType::Tcp;
    SocketAddr from;
    SocketAddr to;
    bool operator==(const Socket5Tuple&) const = default;
    std::string debug_string() const;
};

// One flat record serves every kind, and the comments on the fields say which kinds give them
// meaning. The factories below fill the rest with fixed values, which is what lets the defaulted
// comparison work on whole events.
struct TurnEvent {
    enum class Kind {
        AllocationCreated,
        AllocationCreateFailed,
        PermissionCreated,
        PermissionCreateFailed,
        TcpConnected,
        TcpConnectFailed,
        // An allocation that existed ran out without a successful refresh.
        AllocationExpired,
    };
    Kind kind = Kind::AllocationCreated;
    TransportType transport = TransportType::Udp;  // Allocation*, Permission*
    SocketAddr addr;                               // relayed (Allocation*), peer (Tcp*)
    AddressFamily family = AddressFamily::IPV4;    // AllocationCreateFailed
    IpAddr peer_ip;                                // Permission*

    // An explicit {} value-initializes a field instead of using its default member initializer, so
    // `family` becomes the enum's zero value here. Build events through these factories on both
    // sides of a comparison, or fields without meaning may differ.
    static TurnEvent allocation_created(TransportType t, SocketAddr relayed) {
        return {Kind::AllocationCreated, t, relayed, {}, {}};
    }
    // No relayed address exists for a failed allocation, so the family is what tells the caller
    // which of the requested ones failed.
    static TurnEvent allocation_create_failed(AddressFamily f) {
        return {Kind::AllocationCreateFailed, {}, {}, f, {}};
    }
    static TurnEvent permission_created(TransportType t, IpAddr ip) {
        return {Kind::PermissionCreated, t, {}, {}, ip};
    }
    static TurnEvent permission_create_failed(TransportType t, IpAddr ip) {
        return {Kind::PermissionCreateFailed, t, {}, {}, ip};
    }
    static TurnEvent tcp_connected(SocketAddr peer) {
        return {Kind::TcpConnected, {}, peer, {}, {}};
    }
    static TurnEvent tcp_connect_failed(SocketAddr peer) {
        return {Kind::TcpConnectFailed, {}, peer, {}, {}};
    }
    static TurnEvent allocation_expired(TransportType t, SocketAddr relayed) {
        return {Kind::AllocationExpired, t, relayed, {}, {}};
    }

    bool operator==(const TurnEvent&) const = default;
    std::string debug_string() const;
};

// `kind` decides which fields carry meaning, as noted beside each. The comparison covers all of
// them, so results should come from the factories, which give the unused ones fixed values.
struct TurnPollRet {
    enum class Kind { WaitUntil, AllocateTcpSocket, TcpClose, Closed };
    Kind kind = Kind::WaitUntil;
    Instant wait_until;      // WaitUntil
    std::uint32_t id = 0;    // AllocateTcpSocket
    Socket5Tuple socket;     // AllocateTcpSocket
    SocketAddr peer_addr;    // AllocateTcpSocket
    SocketAddr local_addr;   // TcpClose
    SocketAddr remote_addr;  // TcpClose

    static TurnPollRet wait(Instant at) { return {Kind::WaitUntil, at, 0, {}, {}, {}, {}}; }
    static TurnPollRet closed() { return {Kind::Closed, {}, 0, {}, {}, {}, {}}; }
    // The caller opens the TCP connection described by `s`, then passes the id, socket and peer
    // back through allocated_tcp_socket. The id tells apart several connections being opened at
    // the same time.
    static TurnPollRet allocate_tcp_socket(std::uint32_t id, Socket5Tuple s, SocketAddr peer) {
        return {Kind::AllocateTcpSocket, {}, id, s, peer, {}, {}};
    }
    static TurnPollRet tcp_close(SocketAddr local, SocketAddr remote) {
        return {Kind::TcpClose, {}, 0, {}, {}, local, remote};
    }
    bool operator==(const TurnPollRet&) const = default;
    std::string debug_string() const;
};

// The protocol core's answer for one STUN message.
struct TurnRecvRet {
    // Handled means the message was consumed with nothing to pass on, whereas Ignored is also the
    // state of a default-constructed result.
    enum class Kind { Handled, Ignored, PeerData, PeerIcmp, TcpConnectionBound };
    Kind kind = Kind::Ignored;
    // Offsets instead of a copy: the payload can be read only while the caller still holds the
    // message bytes they refer to.
    std::size_t start = 0, end = 0;  // PeerData: the payload's range in the message bytes
    TransportType transport = TransportType::Udp;
    SocketAddr peer;  // PeerData, PeerIcmp, TcpConnectionBound
    // Meaningful for PeerIcmp, which has no factory here: start from of(Kind::PeerIcmp) and fill
    // in the peer and these fields.
    std::uint8_t icmp_type = 0, icmp_code = 0;
    std::uint32_t icmp_data = 0;

    // Fields other than the kind keep their default member initializers, so two results made this
    // way from the same kind compare equal.
    static TurnRecvRet of(Kind k) {
        TurnRecvRet r;
        r.kind = k;
        return r;
    }
    static TurnRecvRet handled() { return of(Kind::Handled); }
    static TurnRecvRet ignored() { return of(Kind::Ignored); }
    static TurnRecvRet peer_data(std::size_t s, std::size_t e, TransportType t, SocketAddr p) {
        TurnRecvRet r = of(Kind::PeerData);
        r.start = s;
        r.end = e;
        r.transport = t;
        r.peer = p;
        return r;
    }
    static TurnRecvRet tcp_connection_bound(SocketAddr p) {
        TurnRecvRet r = of(Kind::TcpConnectionBound);
        r.peer = p;
        return r;
    }
    bool operator==(const TurnRecvRet&) const = default;
    std::string debug_string() const;
};

// AlreadyExists is separate from the other failures so that a caller can treat a repeated request
// as harmless, while NoAllocation means there is nothing to attach a permission to.
enum class CreatePermissionError { AlreadyExists, NoAllocation };
enum class TcpConnectError { AlreadyExists, NoAllocation, NoPermission };
enum class TcpAllocateError { AlreadyExists, NoAllocation };
// TooLarge: the payload does not fit one SEND indication.
enum class SendError { NoAllocation, NoPermission, NoTcpSocket, TooLarge };
enum class DeleteError { NoAllocation };

// Only three of the five error types have a to_string overload; TcpAllocateError and DeleteError
// have just a debug_name.
std::string_view to_string(CreatePermissionError e);
std::string_view to_string(TcpConnectError e);
std::string_view to_string(SendError e);
std::string_view debug_name(CreatePermissionError e);
std::string_view debug_name(TcpConnectError e);
std::string_view debug_name(TcpAllocateError e);
std::string_view debug_name(SendError e);
std::string_view debug_name(DeleteError e);

}  // namespace reef_client
