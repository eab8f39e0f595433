// RFC 6062 TCP allocations: CONNECT, the server's CONNECTION-ATTEMPT, the caller's data
// connections with their CONNECTION-BIND, and relayed sends.
#include <algorithm>

#include <fmt/format.h>

#include "log.hpp"
#include "turn/protocol.hpp"

namespace reef_client {

namespace msg = reef_msg;
using coral_msg::MessageClass;

namespace {

// A peer can sit in three lists: pending_tcp_turn while a CONNECT is unanswered,
// pending_tcp_allocate while the caller still has to open a socket, and tcp_data once that socket
// exists. include_connects decides whether the first list counts. tcp_connect passes true, so a
// second CONNECT to the same peer is refused; handle_connection_attempt passes false, so a peer
// may connect in while our own CONNECT to it is still in flight.
bool has_peer(const Allocation& a, const SocketAddr& peer, bool include_connects) {
    return std::any_of(a.tcp_data.begin(), a.tcp_data.end(),
                       [&](const TcpDataChannel& c) { return c.peer_addr == peer; }) ||
           std::any_of(a.pending_tcp_allocate.begin(), a.pending_tcp_allocate.end(),
                       [&](const PendingTcpAllocate& p) { return p.peer_addr == peer; }) ||
           (include_connects &&
            std::any_of(a.pending_tcp_turn.begin(), a.pending_tcp_turn.end(),
                        [&](const PendingTcpTurn& c) { return c.peer == peer; }));
}

}  // namespace

// Checks run from the allocation down to the single peer, and the first failure decides the error.
// Success means only that the CONNECT is queued; the outcome arrives through
// handle_connect_response.
support::Result<void, TcpConnectError> TurnClientProtocol::tcp_connect(const SocketAddr& peer,
                                                                       Instant now) {
    const auto& log = reef_log::protocol();
    REEF_SPAN(span, log, Info, "turn_client_tcp_connect", "peer_addr=" + peer.to_string());
    auto refuse = [&](TcpConnectError e) -> support::Result<void, TcpConnectError> {
        REEF_LOG(log, Error, "error={}", to_string(e));
        return support::fail(e);
    };
    // The relayed address must share the peer's family, so an IPv6 peer is not served by an IPv4
    // allocation. The first match is taken.
    auto alloc = std::find_if(allocations_.begin(), allocations_.end(), [&](const Allocation& a) {
        return a.transport == TransportType::Tcp && a.relayed_address.family == peer.family;
    });
    if (alloc == allocations_.end()) {
        REEF_LOG(log, Warn, "No allocation available to connect to this peer");
        return refuse(TcpConnectError::NoAllocation);
    }
    // The expiry instant itself already counts as expired. The flag is set here as well, so the
    // allocation is marked even if nothing else has noticed the deadline yet.
    if (now >= alloc->expires_at) {
        alloc->expired = true;
        return refuse(TcpConnectError::NoAllocation);
    }
    if (state_ != AuthStateKind::Authenticated) return refuse(TcpConnectError::NoAllocation);
    if (!alloc->has_permission(IpAddr::of(peer))) return refuse(TcpConnectError::NoPermission);
    if (has_peer(*alloc, peer, true)) return refuse(TcpConnectError::AlreadyExists);
    auto [t, id] = send_connect(peer, now);
    // The transaction id is the key by which handle_connect_response later finds this peer, since
    // it looks nowhere else in the response for it.
    alloc->pending_tcp_turn.push_back({peer, id});
    queue(std::move(t), true);
    return {};
}

// Finds the CONNECT by transaction id in whichever allocation holds it. The presence of a
// connection id, not the message class, decides between moving on to the socket stage and
// reporting failure.
TurnRecvRet TurnClientProtocol::handle_connect_response(const Message& m) {
    const auto id = m.transaction_id();
    for (auto& a : allocations_) {
        auto it = std::find_if(a.pending_tcp_turn.begin(), a.pending_tcp_turn.end(),
                               [&](const PendingTcpTurn& c) { return c.id == id; });
        if (it == a.pending_tcp_turn.end()) continue;
        request_count_ = 0;
        // Copied before the erase below, which invalidates the iterator.
        const auto peer = it->peer;
        a.pending_tcp_turn.erase(it);
        if (auto cid = m.attribute<msg::ConnectionId>()) {
            // The last field stays empty because this side began the connection.
            // allocated_tcp_socket answers the server only where a request id is stored, and here
            // there is no server request to answer.
            a.pending_tcp_allocate.push_back({cid->id(), peer, std::nullopt, std::nullopt});
        } else {
            pending_events_.push_back(TurnEvent::tcp_connect_failed(peer));
        }
        return TurnRecvRet::handled();
    }
    return TurnRecvRet::ignored();
}

// Records a connection that a peer opened to the relayed address. The server gets an immediate
// answer only on refusal; otherwise the answer waits until the caller reports its socket.
// Indications are processed alike but never answered.
TurnRecvRet TurnClientProtocol::handle_connection_attempt(const Message& m, bool is_request,
                                                          Instant now) {
    auto cid = m.attribute<msg::ConnectionId>();
    auto xpeer = m.attribute<msg::XorPeerAddress>();
    Allocation* alloc = nullptr;
    std::optional<SocketAddr> peer;
    // The address is XOR'ed, and for IPv6 the mask includes the transaction id, so it can be read
    // only together with this message.
    if (xpeer) peer = xpeer->addr(m.transaction_id());
    if (cid && peer && allocation_transport_ == TransportType::Tcp) {
        for (auto& a : allocations_) {
            if (a.transport == allocation_transport_ && a.relayed_address.family == peer->family) {
                alloc = &a;
                break;
            }
        }
    }
    // A missing attribute, a non-TCP allocation transport and the lack of an allocation in the
    // peer's family all end here, as each leaves the pointer null.
    if (alloc == nullptr) {
        if (is_request) queue(build_error_response(m, 400, now), false);
        return TurnRecvRet::handled();
    }
    // The pointer test above also guarantees that peer and cid hold values from here on.
    if (has_peer(*alloc, *peer, false)) {
        REEF_LOG(reef_log::protocol(), Warn,
                 "TURN-TCP connection already configured (or pending) for {}", peer->to_string());
        if (is_request) queue(build_error_response(m, 446, now), false);
        return TurnRecvRet::handled();
    }
    // Kept so that the response sent later, from allocated_tcp_socket, carries the id of the
    // server's request.
    std::optional<TransactionId> request;
    if (is_request) request = m.transaction_id();
    alloc->pending_tcp_allocate.push_back({cid->id(), *peer, std::nullopt, request});
    return TurnRecvRet::handled();
}

// Takes the caller's report on a data connection it was asked to open. The socket argument names
// the control connection, while local is the new connection's own address, or empty if none could
// be opened.
support::Result<void, TcpAllocateError> TurnClientProtocol::allocated_tcp_socket(
    std::uint32_t id, const Socket5Tuple& socket, const SocketAddr& peer,
    const std::optional<SocketAddr>& local, Instant now) {
    if (allocation_transport_ != TransportType::Tcp || socket.transport != transport() ||
        socket.from != local_addr() || socket.to != remote_addr() || allocations_.empty())
        return support::fail(TcpAllocateError::NoAllocation);
    Allocation* alloc = nullptr;
    std::optional<PendingTcpAllocate> pending;
    for (auto& a : allocations_) {
        // Both id and peer must match, so a report with the right id but another peer finds
        // nothing.
        auto it = std::find_if(a.pending_tcp_allocate.begin(), a.pending_tcp_allocate.end(),
                               [&](const PendingTcpAllocate& p) {
                                   return p.connection_id == id && p.peer_addr == peer;
                               });
        if (it == a.pending_tcp_allocate.end()) continue;
        if (state_ != AuthStateKind::Authenticated)
            return support::fail(TcpAllocateError::NoAllocation);
        pending = *it;
        // The entry is consumed before the outcome is examined, so each pending connection can be
        // reported once; a repeat ends in NoAllocation.
        a.pending_tcp_allocate.erase(it);
        alloc = &a;
        break;
    }
    if (!alloc) return support::fail(TcpAllocateError::NoAllocation);
    // Without a socket there is nothing to bind. The server is told if it is waiting for an
    // answer, and the report itself still counts as accepted.
    if (!local) {
        if (pending->request_transaction_id)
            queue(
                send_connection_attempt_response(*pending->request_transaction_id, peer, true, now),
                false);
        return {};
    }
    // Local addresses must be unique across all allocations, because incoming messages, broken
    // streams and removals find their channel by local address alone.
    for (const auto& a : allocations_)
        if (std::any_of(a.tcp_data.begin(), a.tcp_data.end(),
                        [&](const TcpDataChannel& c) { return c.local_addr == *local; }))
            return support::fail(TcpAllocateError::AlreadyExists);
    // An entry without an initiation time logs a zero duration, as now is then subtracted from
    // itself.
    REEF_LOG(
        reef_log::protocol(), Debug, "TCP socket allocate took {} producing tcp address {}",
        Instant::from_nanos(now.saturating_duration_since(pending->initiation_time.value_or(now))
                                .as_nanos_i64()
                                .value_or(0))
            .to_string(),
        local->to_string());
    if (pending->request_transaction_id)
        queue(send_connection_attempt_response(*pending->request_transaction_id, peer, false, now),
              false);
    auto [t, bind_id] = send_connection_bind(*local, id, now);
    // The channel enters tcp_data with its bind still in flight, and send_to skips it until that
    // marker is cleared. The connection id is stored too, so that the bind can be repeated.
    alloc->tcp_data.push_back(
        {ConnectionBindInFlight{bind_id, now.add(CONNECTION_BIND_DEADLINE), id}, *local, peer});
    queue(std::move(t), true);
    return {};
}

// Settles the CONNECTION-BIND of one data connection, found by the local address the message came
// in on. Outcomes are a repeated bind, a bound connection, or removal through
// fail_data_connection.
TurnRecvRet TurnClientProtocol::handle_data_connection_message(const Message& m,
                                                               const SocketAddr& from,
                                                               const SocketAddr& to, Instant now) {
    if (allocation_transport_ != TransportType::Tcp || !m.has_method(msg::CONNECTION_BIND))
        return TurnRecvRet::ignored();
    Allocation* alloc = nullptr;
    std::size_t index = 0;
    for (auto& a : allocations_) {
        auto it = std::find_if(a.tcp_data.begin(), a.tcp_data.end(),
                               [&](const TcpDataChannel& c) { return c.local_addr == to; });
        if (it == a.tcp_data.end()) continue;
        alloc = &a;
        index = static_cast<std::size_t>(it - a.tcp_data.begin());
        break;
    }
    if (!alloc) return TurnRecvRet::ignored();
    auto& channel = alloc->tcp_data[index];
    const auto peer = channel.peer_addr;
    if (channel.pending_transaction_id &&
        channel.pending_transaction_id->id == m.transaction_id()) {
        // A copy, because the reset on the next line destroys the original while the connection id
        // is still needed for a repeat.
        const auto in_flight = *channel.pending_transaction_id;
        channel.pending_transaction_id.reset();
        if (m.is_response()) {
            auto v = stun_auth_.client_validate_incoming_message(m);
            if (v && !v->validated) {
                (void)coral_agent::stun_handle_message(stun_agent_, m, from);
                auto [t, nid] =
                    send_connection_bind(channel.local_addr, in_flight.connection_id, now);
                // The repeat has a new transaction id and a full new deadline, but names the same
                // connection id.
                channel.pending_transaction_id = ConnectionBindInFlight{
                    nid, now.add(CONNECTION_BIND_DEADLINE), in_flight.connection_id};
                queue(std::move(t), true);
                return TurnRecvRet::handled();
            }
            if (v && coral_agent::stun_handle_message(stun_agent_, m, from) &&
                m.has_class(MessageClass::Success)) {
                // The in-flight marker was cleared above and is not set again, which is what opens
                // this channel to send_to.
                pending_events_.push_back(TurnEvent::tcp_connected(peer));
                return TurnRecvRet::tcp_connection_bound(peer);
            }
        }
    }
    // Reached by an error response, a failed validation, a message that is not a response, or a
    // transaction id other than the awaited one.
    fail_data_connection(*alloc, index);
    return TurnRecvRet::handled();
}

void TurnClientProtocol::fail_data_connection(Allocation& a, std::size_t index) {
    // Copied, since the erase shifts later elements and a reference would no longer denote this
    // channel when its local address is read below.
    const auto channel = a.tcp_data[index];
    pending_events_.push_back(TurnEvent::tcp_connect_failed(channel.peer_addr));
    a.tcp_data.erase(a.tcp_data.begin() + static_cast<std::ptrdiff_t>(index));
    pending_socket_removal_.push_back({TransportType::Tcp, channel.local_addr, remote_addr()});
}

// Framing cannot be regained on a broken stream. On the control connection that ends the whole
// protocol; on a data connection only that channel is given up.
void TurnClientProtocol::tcp_stream_broken(const SocketAddr& local) {
    REEF_LOG(reef_log::protocol(), Warn, "TCP stream from {} to {} cannot be framed",
             local.to_string(), remote_addr().to_string());
    if (local == local_addr()) {
        protocol_error();
        return;
    }
    for (auto& a : allocations_) {
        auto it = std::find_if(a.tcp_data.begin(), a.tcp_data.end(),
                               [&](const TcpDataChannel& c) { return c.local_addr == local; });
        if (it == a.tcp_data.end()) continue;
        fail_data_connection(a, static_cast<std::size_t>(it - a.tcp_data.begin()));
        return;
    }
}

// Drops a data connection at the caller's request. Unlike fail_data_connection it queues no event,
// and it returns false if no channel uses the address.
bool TurnClientProtocol::remove_tcp_socket(const SocketAddr& local, const SocketAddr& remote) {
    if (transport() != TransportType::Tcp || remote != remote_addr()) return false;
    for (auto& a : allocations_) {
        auto it = std::find_if(a.tcp_data.begin(), a.tcp_data.end(),
                               [&](const TcpDataChannel& c) { return c.local_addr == local; });
        if (it == a.tcp_data.end()) continue;
        REEF_LOG(reef_log::protocol(), Info, "Removed tcp socket with local: {}, peer: {}",
                 local.to_string(), it->peer_addr.to_string());
        *it = a.tcp_data.back();
        // The last element has just been copied over the removed one, so dropping the tail
        // completes the removal. The order of channels is not preserved.
        a.tcp_data.pop_back();
        pending_socket_removal_.push_front({TransportType::Tcp, local, remote_addr()});
        return true;
    }
    return false;
}

support::Result<PendingTurnTransmit, SendError> TurnClientProtocol::send_to(
    TransportType transport_, const SocketAddr& peer, Data payload, Instant now) {
    (void)now;
    if (!have_permission(transport_, IpAddr::of(peer)))
        return support::fail(SendError::NoPermission);
    // With a UDP allocation the payload is wrapped for the peer and leaves through the control
    // connection, so it must fit the size limit.
    if (allocation_transport_ == TransportType::Udp) {
        if (payload.size() > max_send_payload(peer)) return support::fail(SendError::TooLarge);
        return PendingTurnTransmit{TurnTransmit::send(peer, std::move(payload)), transport(),
                                   local_addr(), remote_addr()};
    }
    for (const auto& a : allocations_) {
        if (a.transport != transport_) continue;
        for (const auto& c : a.tcp_data) {
            // A channel whose bind is unanswered is passed over, as its stream still carries STUN
            // messages rather than peer data.
            if (c.peer_addr != peer || c.pending_transaction_id) continue;
            REEF_LOG(reef_log::protocol(), Trace,
                     "sending {} bytes from {} to {} over TCP for TCP peer", payload.size(),
                     c.local_addr.to_string(), remote_addr().to_string());
            // After the bind the connection itself identifies the peer, so the bytes go out raw,
            // from the channel's own local address.
            return PendingTurnTransmit{TurnTransmit::raw(std::move(payload)), TransportType::Tcp,
                                       c.local_addr, remote_addr()};
        }
    }
    return support::fail(SendError::NoTcpSocket);
}

}  // namespace reef_client
