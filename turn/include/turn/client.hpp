// The plain TURN client kinds: over UDP, and over TCP with the per-connection receive buffers of
// RFC 6062 data connections.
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
    std::optional<Transmit> ignored;   // Ignored: the bytes handed back
    std::optional<TurnPeerData> data;  // PeerData
    TurnPeerIcmp icmp;                 // PeerIcmp

    static TurnClientRecvRet handled() { return {}; }
    static TurnClientRecvRet ignore(Transmit t) {
        return {Kind::Ignored, std::move(t), std::nullopt, {}};
    }
    static TurnClientRecvRet peer_data(TurnPeerData d) {
        return {Kind::PeerData, std::nullopt, std::move(d), {}};
    }
};

class TurnClientUdp {
public:
    TurnClientProtocol& protocol() { return protocol_; }
    const TurnClientProtocol& protocol() const { return protocol_; }
    TurnClientRecvRet recv(Transmit transmit, Instant now);
    support::Result<void, TcpAllocateError> allocated_tcp_socket(
        std::uint32_t id, const Socket5Tuple& socket, const SocketAddr& peer,
        const std::optional<SocketAddr>& local, Instant now) {
        return protocol_.allocated_tcp_socket(id, socket, peer, local, now);
    }
    std::string debug_string() const {
        return "TurnClientUdp { protocol: " + protocol_.debug_string() + " }";
    }

private:
    friend support::Result<TurnClientUdp, std::string> turn_client_allocate(const SocketAddr&,
                                                                            const SocketAddr&,
                                                                            TurnConfig);
    explicit TurnClientUdp(TurnClientProtocol p) : protocol_(std::move(p)) {}
    TurnClientProtocol protocol_;
};

// The receive side of one TCP connection to the server.
struct IncomingTcpBuffer {
    enum class State { Control, WaitingForConnectionBindResponse, PendingData, Passthrough };
    State state = State::Control;
    reef_msg::TurnTcpBuffer buffer;     // Control, WaitingForConnectionBindResponse
    std::vector<std::uint8_t> pending;  // PendingData
    SocketAddr peer;                    // PendingData, Passthrough
};

class TurnClientTcp {
public:
    using Key = std::pair<SocketAddr, SocketAddr>;  // (local, remote)

    TurnClientProtocol& protocol() { return protocol_; }
    const TurnClientProtocol& protocol() const { return protocol_; }
    TurnClientRecvRet recv(Transmit transmit, Instant now);
    std::optional<TurnPeerData> poll_recv(Instant now);
    support::Result<void, TcpAllocateError> allocated_tcp_socket(
        std::uint32_t id, const Socket5Tuple& socket, const SocketAddr& peer,
        const std::optional<SocketAddr>& local, Instant now);
    const std::map<Key, IncomingTcpBuffer>& incoming_tcp_buffers() const { return buffers_; }
    // That TCP connection has ended: its buffer goes and the protocol is told. True when it was a
    // data connection the protocol still had, whose TcpClose the protocol now reports.
    bool connection_closed(const SocketAddr& local, const SocketAddr& remote);
    std::string debug_string() const {
        return "TurnClientTcp { protocol: " + protocol_.debug_string() + " }";
    }

private:
    friend support::Result<TurnClientTcp, std::string> turn_client_tcp_allocate(const SocketAddr&,
                                                                                const SocketAddr&,
                                                                                TurnConfig);
    explicit TurnClientTcp(TurnClientProtocol p);

    TurnClientProtocol protocol_;
    std::map<Key, IncomingTcpBuffer> buffers_;
};

// A client over UDP from `local` to the server; a TCP allocation is refused.
support::Result<TurnClientUdp, std::string> turn_client_allocate(const SocketAddr& local,
                                                                 const SocketAddr& remote,
                                                                 TurnConfig config);
// A client over an already connected TCP socket; both allocation transports.
support::Result<TurnClientTcp, std::string> turn_client_tcp_allocate(const SocketAddr& local,
                                                                     const SocketAddr& remote,
                                                                     TurnConfig config);

}  // namespace reef_client
