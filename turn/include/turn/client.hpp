// The TURN client kinds the ICE agent holds: over UDP and over TCP (with the per-connection
// receive buffers of RFC 6062 data connections), and the TurnClient union that dispatches to them.
// The TLS and DTLS kinds join the union as further alternatives.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "turn/framing.hpp"
#include "turn/protocol.hpp"

namespace reef_client {

struct TurnPeerData {
    ReceivedData data;
    TransportType transport = TransportType::Udp;
    SocketAddr peer;
};

struct TurnPeerIcmp {
    TransportType transport = TransportType::Udp;
    SocketAddr peer;
    std::uint8_t icmp_type = 0, icmp_code = 0;
    std::uint32_t icmp_data = 0;
};

struct TurnClientRecvRet {
    enum class Kind { Handled, Ignored, PeerData, PeerIcmp };
    Kind kind = Kind::Handled;
    std::optional<Transmit> ignored;     // Ignored: the bytes handed back
    std::optional<TurnPeerData> data;    // PeerData
    TurnPeerIcmp icmp;                   // PeerIcmp

    static TurnClientRecvRet handled() { return {}; }
    static TurnClientRecvRet ignore(Transmit t) { return {Kind::Ignored, std::move(t), std::nullopt, {}}; }
    static TurnClientRecvRet peer_data(TurnPeerData d) { return {Kind::PeerData, std::nullopt, std::move(d), {}}; }
};

class TurnClientUdp {
public:
    TurnClientProtocol& protocol() { return protocol_; }
    const TurnClientProtocol& protocol() const { return protocol_; }
    TurnClientRecvRet recv(Transmit transmit, Instant now);
    support::Result<void, TcpAllocateError> allocated_tcp_socket(std::uint32_t id, const Socket5Tuple& socket,
                                                                 const SocketAddr& peer, const std::optional<SocketAddr>& local,
                                                                 Instant now) {
        return protocol_.allocated_tcp_socket(id, socket, peer, local, now);
    }
    std::string debug_string() const { return "TurnClientUdp { protocol: " + protocol_.debug_string() + " }"; }

private:
    friend support::Result<TurnClientUdp, std::string> turn_client_allocate(const SocketAddr&, const SocketAddr&, TurnConfig);
    explicit TurnClientUdp(TurnClientProtocol p) : protocol_(std::move(p)) {}
    TurnClientProtocol protocol_;
};

// The receive side of one TCP connection to the server.
struct IncomingTcpBuffer {
    enum class State { Control, WaitingForConnectionBindResponse, PendingData, Passthrough };
    State state = State::Control;
    reef_msg::TurnTcpBuffer buffer;      // Control, WaitingForConnectionBindResponse
    std::vector<std::uint8_t> pending;   // PendingData
    SocketAddr peer;                     // PendingData, Passthrough
};

class TurnClientTcp {
public:
    using Key = std::pair<SocketAddr, SocketAddr>;  // (local, remote)

    TurnClientProtocol& protocol() { return protocol_; }
    const TurnClientProtocol& protocol() const { return protocol_; }
    TurnClientRecvRet recv(Transmit transmit, Instant now);
    std::optional<TurnPeerData> poll_recv(Instant now);
    support::Result<void, TcpAllocateError> allocated_tcp_socket(std::uint32_t id, const Socket5Tuple& socket,
                                                                 const SocketAddr& peer, const std::optional<SocketAddr>& local,
                                                                 Instant now);
    const std::map<Key, IncomingTcpBuffer>& incoming_tcp_buffers() const { return buffers_; }
    std::string debug_string() const { return "TurnClientTcp { protocol: " + protocol_.debug_string() + " }"; }

private:
    friend support::Result<TurnClientTcp, std::string> turn_client_tcp_allocate(const SocketAddr&, const SocketAddr&, TurnConfig);
    explicit TurnClientTcp(TurnClientProtocol p);

    TurnClientProtocol protocol_;
    std::map<Key, IncomingTcpBuffer> buffers_;
};

// A client over UDP from `local` to the server; a TCP allocation is refused.
support::Result<TurnClientUdp, std::string> turn_client_allocate(const SocketAddr& local, const SocketAddr& remote,
                                                                 TurnConfig config);
// A client over an already connected TCP socket; both allocation transports.
support::Result<TurnClientTcp, std::string> turn_client_tcp_allocate(const SocketAddr& local, const SocketAddr& remote,
                                                                     TurnConfig config);

class TurnClient {
public:
    using Kinds = std::variant<TurnClientUdp, TurnClientTcp>;

    TurnClient(TurnClientUdp c) : kind_(std::move(c)) {}  // NOLINT
    TurnClient(TurnClientTcp c) : kind_(std::move(c)) {}  // NOLINT

    Kinds& kind() { return kind_; }
    const Kinds& kind() const { return kind_; }

    TransportType transport() const { return protocol().transport(); }
    const SocketAddr& local_addr() const { return protocol().local_addr(); }
    const SocketAddr& remote_addr() const { return protocol().remote_addr(); }
    std::vector<std::pair<TransportType, SocketAddr>> relayed_addresses() const { return protocol().relayed_addresses(); }
    std::vector<IpAddr> permissions_for_relayed(TransportType t, const SocketAddr& relayed) const {
        return protocol().permissions_for_relayed(t, relayed);
    }
    std::optional<TurnEvent> poll_event() { return protocol().poll_event(); }
    std::optional<Transmit> poll_transmit(Instant now) { return protocol().poll_transmit(now); }
    TurnPollRet poll(Instant now) { return protocol().poll(now); }
    TurnClientRecvRet recv(Transmit transmit, Instant now);
    std::optional<TurnPeerData> poll_recv(Instant now);
    support::Result<PendingTurnTransmit, SendError> send_to(TransportType t, const SocketAddr& to, Data data, Instant now) {
        return protocol().send_to(t, to, std::move(data), now);
    }
    support::Result<void, DeleteError> delete_allocations(Instant now) { return protocol().delete_allocations(now); }
    support::Result<void, CreatePermissionError> create_permission(TransportType t, const IpAddr& peer, Instant now) {
        return protocol().create_permission(t, peer, now);
    }
    support::Result<void, TcpConnectError> tcp_connect(const SocketAddr& peer, Instant now) { return protocol().tcp_connect(peer, now); }
    support::Result<void, TcpAllocateError> allocated_tcp_socket(std::uint32_t id, const Socket5Tuple& socket, const SocketAddr& peer,
                                                                 const std::optional<SocketAddr>& local, Instant now);
    void protocol_error() { protocol().protocol_error(); }
    // "Udp(TurnClientUdp { .. })".
    std::string debug_string() const;

    TurnClientProtocol& protocol();
    const TurnClientProtocol& protocol() const;

private:
    Kinds kind_;
};

}  // namespace reef_client
