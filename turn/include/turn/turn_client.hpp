// TurnClient, the one type the ICE agent holds: a union of the client kinds (UDP, TCP, TLS or
// DTLS through OpenSSL, TLS through the second library) that forwards every operation to the
// kind it holds.
#pragma once

#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "turn/builtin_client.hpp"
#include "turn/client.hpp"
#include "turn/openssl_client.hpp"

namespace reef_client {

class TurnClient {
public:
    using Kinds =
        std::variant<TurnClientUdp, TurnClientTcp, TurnClientOpensslTls, TurnClientBuiltinTls>;

    TurnClient(TurnClientUdp c) : kind_(std::move(c)) {}         // NOLINT
    TurnClient(TurnClientTcp c) : kind_(std::move(c)) {}         // NOLINT
    TurnClient(TurnClientOpensslTls c) : kind_(std::move(c)) {}  // NOLINT
    TurnClient(TurnClientBuiltinTls c) : kind_(std::move(c)) {}  // NOLINT

    Kinds& kind() { return kind_; }
    const Kinds& kind() const { return kind_; }

    TransportType transport() const { return protocol().transport(); }
    const SocketAddr& local_addr() const { return protocol().local_addr(); }
    const SocketAddr& remote_addr() const { return protocol().remote_addr(); }
    std::vector<std::pair<TransportType, SocketAddr>> relayed_addresses() const {
        return protocol().relayed_addresses();
    }
    std::vector<IpAddr> permissions_for_relayed(TransportType t, const SocketAddr& relayed) const {
        return protocol().permissions_for_relayed(t, relayed);
    }
    std::optional<TurnEvent> poll_event() { return protocol().poll_event(); }
    std::optional<Transmit> poll_transmit(Instant now);
    TurnPollRet poll(Instant now);
    TurnClientRecvRet recv(Transmit transmit, Instant now);
    std::optional<TurnPeerData> poll_recv(Instant now);
    // The bytes for the server: a SEND indication or raw bytes for a data connection, through the
    // session for the TLS kinds (none when the session holds them back for now).
    support::Result<std::optional<Transmit>, SendError> send_to(TransportType t,
                                                                const SocketAddr& to, Data data,
                                                                Instant now);
    support::Result<void, DeleteError> delete_allocations(Instant now);
    support::Result<void, CreatePermissionError> create_permission(TransportType t,
                                                                   const IpAddr& peer, Instant now);
    support::Result<void, TcpConnectError> tcp_connect(const SocketAddr& peer, Instant now);
    support::Result<void, TcpAllocateError> allocated_tcp_socket(
        std::uint32_t id, const Socket5Tuple& socket, const SocketAddr& peer,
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
