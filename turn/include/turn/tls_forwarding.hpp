// What the TLS client kinds do alike around their sessions: the requests that make the protocol
// queue messages, which go into the sessions at once; a new data connection, which gets its own
// session; and the plain client's answers to plaintext out of a session.
#pragma once

#include <cstdint>
#include <optional>
#include <utility>

#include "turn/client.hpp"

namespace reef_client {

// `Client` gives protocol(), visit_inner(f) (f called with the plain client inside),
// add_session(local) and write_protocol_transmits(now).
template <class Client>
class TlsForwarding {
public:
    support::Result<void, TcpAllocateError> allocated_tcp_socket(
        std::uint32_t id, const Socket5Tuple& socket, const SocketAddr& peer,
        const std::optional<SocketAddr>& local, Instant now) {
        auto r = client().visit_inner(
            [&](auto& c) { return c.allocated_tcp_socket(id, socket, peer, local, now); });
        if (!r) return r;
        if (local) (void)client().add_session(*local);
        client().write_protocol_transmits(now);
        return r;
    }
    support::Result<void, TcpConnectError> tcp_connect(const SocketAddr& peer, Instant now) {
        return written(client().protocol().tcp_connect(peer, now), now);
    }
    support::Result<void, CreatePermissionError> create_permission(TransportType t,
                                                                   const IpAddr& peer,
                                                                   Instant now) {
        return written(client().protocol().create_permission(t, peer, now), now);
    }
    support::Result<void, DeleteError> delete_allocations(Instant now) {
        return written(client().protocol().delete_allocations(now), now);
    }

protected:
    // The plain client's answer to plaintext out of a session; peer data gets a buffer of its own.
    TurnClientRecvRet inner_recv(Transmit t, Instant now) {
        auto r = client().visit_inner([&](auto& c) { return c.recv(std::move(t), now); });
        if (r.kind == TurnClientRecvRet::Kind::PeerData) {
            auto owned = std::move(r.data->data).into_data().into_vec();
            r.data->data = ReceivedData::owned(std::move(owned));
        }
        // The session consumed the ciphertext: nothing can be handed back.
        if (r.kind == TurnClientRecvRet::Kind::Ignored) return TurnClientRecvRet::handled();
        return r;
    }
    // The session of the connection the protocol itself speaks on, not of a data connection.
    template <class Socket>
    bool is_control(const Socket& s) const {
        return s.local_addr == client().protocol().local_addr() &&
               s.remote_addr == client().protocol().remote_addr();
    }

private:
    template <class R>
    R written(R r, Instant now) {
        if (r) client().write_protocol_transmits(now);
        return r;
    }
    Client& client() { return static_cast<Client&>(*this); }
    const Client& client() const { return static_cast<const Client&>(*this); }
};

}  // namespace reef_client
