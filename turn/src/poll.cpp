// Driving the protocol by time: the wake-up rule, request pacing, expiries and timeouts, events
// and the release of the allocations.
#include <algorithm>

#include <fmt/format.h>

#include "log.hpp"
#include "turn/protocol.hpp"

namespace reef_client {

namespace {

template <class T>
bool contains(const std::vector<T>& v, const T& x) {
    return std::find(v.begin(), v.end(), x) != v.end();
}

// False when no transaction has finished, so callers need no check of their own.
bool matches(const std::optional<TransactionId>& finished, const TransactionId& id) {
    return finished && *finished == id;
}

// Used for log text only. A time already past gives zero, and so does a span too long for 64-bit
// nanoseconds.
std::string time_left(Instant until, Instant now) {
    return Instant::from_nanos(until.saturating_duration_since(now).as_nanos_i64().value_or(0))
        .to_string();
}

}  // namespace

// Hands out one message per call, in a fixed order: the STUN agent's own transmits, the queued
// messages, then a new request if one is due. Sending from the agent, from the front of the queue
// or as a new request restarts the REQUEST_SPACING clock.
std::optional<Transmit> TurnClientProtocol::poll_transmit(Instant now) {
    REEF_SPAN(span, reef_log::protocol(), Info, "turn_client_poll_transmit",
              "now=" + now.to_string());
    if (auto t = coral_agent::stun_agent_poll_transmit(stun_agent_, now)) {
        last_send_time_ = now;
        return std::move(*t).into_owned();
    }
    // Inside the spacing window requests must wait, but other messages may overtake them. These do
    // not update last_send_time_, so a steady flow of them cannot hold back the requests.
    if (last_send_time_ && now < last_send_time_->add(REQUEST_SPACING)) {
        auto it = std::find_if(pending_transmits_.begin(), pending_transmits_.end(),
                               [](const QueuedTransmit& q) { return !q.is_request; });
        if (it == pending_transmits_.end()) return std::nullopt;
        auto t = std::move(it->transmit);
        pending_transmits_.erase(it);
        return t;
    }
    if (!pending_transmits_.empty()) {
        auto t = std::move(pending_transmits_.front().transmit);
        pending_transmits_.pop_front();
        last_send_time_ = now;
        return t;
    }
    std::optional<Transmit> out;
    if (state_ == AuthStateKind::Initial) {
        auto [t, id] = send_initial_allocate(now);
        set_state(AuthStateKind::InitialSent);
        // The id is remembered so that poll can tell a timeout of this request from that of any
        // other.
        state_ids_.push_back(id);
        out = std::move(t);
    } else if (state_ == AuthStateKind::Authenticated) {
        out = due_refresh(now);
    }
    if (out) last_send_time_ = now;
    return out;
}

// Starts at most one request per call and records its id at once, so the next call moves on to the
// next item instead of repeating it. An allocation's own refresh goes before those of its
// permissions.
std::optional<Transmit> TurnClientProtocol::due_refresh(Instant now) {
    for (auto& a : allocations_) {
        if (a.expired || a.expires_at < now) continue;
        if (a.pending_refresh.empty() && a.refresh_time() <= now) {
            auto [t, id] = send_refresh(ALLOCATION_LIFETIME_SECS, now);
            a.pending_refresh.push_back({id, ALLOCATION_LIFETIME_SECS});
            return std::move(t);
        }
        for (auto& p : a.permissions) {
            // A permission is due from PERMISSION_REFRESH_AHEAD before its expiry up to the expiry
            // itself. Past that, or with a request still open, it is left alone.
            if (p.expires_at < now || !p.pending_refresh.empty() ||
                p.expires_at.sub(PERMISSION_REFRESH_AHEAD) > now)
                continue;
            REEF_LOG(reef_log::protocol(), Info, "refreshing {} permission from {} to {}",
                     coral_msg::to_string(a.transport), a.relayed_address.to_string(),
                     p.ip.to_string());
            auto [t, id] = send_create_permission(p.ip, now);
            p.pending_refresh.push_back(id);
            return std::move(t);
        }
    }
    return std::nullopt;
}

std::optional<TurnEvent> TurnClientProtocol::poll_event() {
    REEF_SPAN(span, reef_log::protocol(), Info, "turn_client_poll_event", std::string());
    if (pending_events_.empty()) return std::nullopt;
    auto e = pending_events_.front();
    pending_events_.pop_front();
    REEF_LOG(reef_log::protocol(), Info, "return={}", e.debug_string());
    return e;
}

// Does the work that falls due by time and returns when to call again. The steps sit in a lambda
// so that its many return points share one log line. Waiting events come first: the caller is sent
// back at once until poll_event has emptied the queue.
TurnPollRet TurnClientProtocol::poll(Instant now) {
    const auto& log = reef_log::protocol();
    REEF_SPAN(span, log, Trace, "turn_client_poll", "now=" + now.to_string());
    auto ret = [&] {
        if (!pending_events_.empty()) return TurnPollRet::wait(now);
        // A far limit for when nothing is scheduled; each step below can only bring it nearer.
        Instant d = now.add(Duration::from_secs(9999));
        if (last_send_time_) {
            // The same rule as in poll_transmit: a queued message that is no request can leave
            // now, while a queued request waits for the end of the spacing.
            if (std::any_of(pending_transmits_.begin(), pending_transmits_.end(),
                            [](const QueuedTransmit& q) { return !q.is_request; }))
                return TurnPollRet::wait(now);
            if (!pending_transmits_.empty()) d = std::min(d, last_send_time_->add(REQUEST_SPACING));
        } else if (!pending_transmits_.empty()) {
            return TurnPollRet::wait(now);
        }
        std::optional<TransactionId> finished;
        // The agent reports either its next wake-up time or one finished transaction. The id in
        // finished is then compared with each kind of open request below, to find whose it was.
        const auto p = coral_agent::stun_agent_poll(stun_agent_, now);
        if (p.kind == coral_agent::StunAgentPollRet::Kind::WaitUntil) {
            d = std::min(d, p.wait_until);
        } else {
            finished = p.transaction_id;
            REEF_LOG(log, Trace, "STUN transaction {} was cancelled/timed out",
                     p.transaction_id.to_string());
        }
        TurnPollRet result = TurnPollRet::wait(d);
        switch (state_) {
            case AuthStateKind::Initial:
                // The first request is not made here but by poll_transmit, so the caller is sent
                // there at once.
                return TurnPollRet::wait(now);
            case AuthStateKind::Error:
                return TurnPollRet::closed();
            case AuthStateKind::InitialSent:
                if (finished && contains(state_ids_, *finished)) {
                    REEF_LOG(log, Info, "Initial transaction timed out or was cancelled");
                    fail_all_families(true);
                    set_state(AuthStateKind::Error);
                    return TurnPollRet::closed();
                }
                break;
            case AuthStateKind::Authenticating:
                if (finished && contains(state_ids_, *finished)) {
                    REEF_LOG(log, Info, "Authenticating transaction timed out or was cancelled");
                    // Reported like every other failed handshake.
                    fail_all_families(true);
                    set_state(AuthStateKind::Error);
                }
                break;
            case AuthStateKind::Authenticated: {
                if (allocation_transport_ == TransportType::Tcp) {
                    for (auto& a : allocations_) {
                        for (auto& pending : a.pending_tcp_allocate) {
                            // A set initiation_time means the caller has already been asked for
                            // this socket. Each poll asks for one, and the time stored here starts
                            // the TCP_ALLOCATE_DEADLINE checked in poll_allocation.
                            if (pending.initiation_time) continue;
                            pending.initiation_time = now;
                            return TurnPollRet::allocate_tcp_socket(
                                pending.connection_id, {transport(), local_addr(), remote_addr()},
                                pending.peer_addr);
                        }
                    }
                }
                // Allocations are only marked during the loop and dropped after it, so indexes and
                // references stay valid meanwhile.
                std::vector<bool> removed(allocations_.size(), false);
                for (std::size_t i = 0; i < allocations_.size(); ++i) {
                    auto& a = allocations_[i];
                    REEF_LOG(log, Trace, "alloc {} {} refresh time in {}",
                             coral_msg::to_string(a.transport), a.relayed_address.to_string(),
                             time_left(a.refresh_time(), now));
                    // The allocation's next wake-up time. If no case below sets it, the allocation
                    // is over and gets removed.
                    std::optional<Instant> v;
                    const bool deleting =
                        std::any_of(a.pending_refresh.begin(), a.pending_refresh.end(),
                                    [](const PendingRefresh& r) { return r.lifetime == 0; });
                    if (a.pending_refresh.empty()) {
                        if (a.expires_at > now) v = std::max(a.refresh_time(), now);
                    } else if (finished &&
                               std::any_of(
                                   a.pending_refresh.begin(), a.pending_refresh.end(),
                                   [&](const PendingRefresh& r) { return r.id == *finished; })) {
                        REEF_LOG(log, Warn, "Refresh timed out or was cancelled");
                        // A lost refresh does not end the allocation early; the server still holds
                        // it until the old expiry.
                        if (a.expires_at > now) v = a.expires_at;
                    } else if (a.expires_at > now) {
                        v = a.expires_at;
                    } else if (a.expired) {
                        v = d;
                    }
                    if (!v) {
                        REEF_LOG(log, Warn, "Allocation {} {} timed out",
                                 coral_msg::to_string(a.transport), a.relayed_address.to_string());
                        removed[i] = true;
                        // Running out is news to the caller; a requested deletion is not.
                        if (!deleting)
                            pending_events_.push_front(
                                TurnEvent::allocation_expired(a.transport, a.relayed_address));
                        continue;
                    }
                    d = std::min(d, poll_allocation(a, finished, now, *v));
                }
                std::vector<Allocation> kept;
                for (std::size_t i = 0; i < allocations_.size(); ++i)
                    if (!removed[i]) kept.push_back(std::move(allocations_[i]));
                allocations_ = std::move(kept);
                result = allocations_.empty() ? TurnPollRet::closed()
                                              : TurnPollRet::wait(std::max(d, now));
                break;
            }
        }
        // A socket waiting to be closed outranks the result worked out above, even a closed one.
        // One is reported per call.
        if (!pending_socket_removal_.empty()) {
            const auto s = pending_socket_removal_.front();
            pending_socket_removal_.pop_front();
            return TurnPollRet::tcp_close(s.from, s.to);
        }
        return result;
    }();
    REEF_LOG(log, Trace, "return={}", ret.debug_string());
    return ret;
}

// Checks everything that belongs to one allocation and returns the earliest wake-up time, starting
// from v. Failures are queued as events and the failed entries erased. Where v is set to now, the
// caller comes back at once to collect the event or the socket to close.
Instant TurnClientProtocol::poll_allocation(Allocation& a,
                                            const std::optional<TransactionId>& finished,
                                            Instant now, Instant v) {
    const auto& log = reef_log::protocol();
    for (auto it = a.pending_permissions.begin(); it != a.pending_permissions.end();) {
        if (finished && contains(it->transaction_ids, *finished)) {
            pending_events_.push_front(
                TurnEvent::permission_create_failed(a.transport, it->permission.ip));
            it = a.pending_permissions.erase(it);
        } else {
            ++it;
        }
    }
    for (auto& p : a.permissions) {
        // An expired permission has nothing left to wake up for.
        if (p.expired) continue;
        const auto refresh_at = p.expires_at.sub(PERMISSION_REFRESH_AHEAD);
        REEF_LOG(log, Trace, "permission {} {} refresh time in {}",
                 coral_msg::to_string(a.transport), p.ip.to_string(), time_left(refresh_at, now));
        if (p.pending_refresh.empty()) {
            // Clamped to now, so an overdue refresh asks for an immediate call instead of a time
            // in the past.
            v = std::min(v, std::max(refresh_at, now));
        } else if (finished && contains(p.pending_refresh, *finished)) {
            REEF_LOG(log, Warn, "permission {} from {} to {} refresh timed out or was cancelled",
                     coral_msg::to_string(a.transport), a.relayed_address.to_string(),
                     p.ip.to_string());
            // The request is lost but the permission still holds until it expires, so that is the
            // next moment of interest.
            v = std::min(v, p.expires_at);
        } else if (now < p.expires_at) {
            v = std::min(v, p.expires_at);
        } else {
            REEF_LOG(log, Info, "permission {} from {} to {} has expired",
                     coral_msg::to_string(a.transport), a.relayed_address.to_string(),
                     p.ip.to_string());
            // The mark makes later polls skip this permission, so the failure is reported once.
            p.expired = true;
            pending_events_.push_front(TurnEvent::permission_create_failed(a.transport, p.ip));
        }
    }
    for (auto it = a.pending_tcp_turn.begin(); it != a.pending_tcp_turn.end();) {
        if (matches(finished, it->id)) {
            REEF_LOG(log, Warn, "TCP CONNECT from relayed {} to peer {} timed out or was cancelled",
                     a.relayed_address.to_string(), it->peer.to_string());
            pending_events_.push_front(TurnEvent::tcp_connect_failed(it->peer));
            it = a.pending_tcp_turn.erase(it);
            v = now;
        } else {
            ++it;
        }
    }
    for (auto it = a.tcp_data.begin(); it != a.tcp_data.end();) {
        const auto& pending = it->pending_transaction_id;
        // An entry without a pending transaction waits for no answer and is passed over. Otherwise
        // it fails when its request ends in the agent or when its own deadline has passed,
        // whichever comes first.
        if (pending && (matches(finished, pending->id) || pending->deadline < now)) {
            REEF_LOG(log, Warn,
                     "TCP CONNECTION_BIND from local {} relayed {} to peer {} timed out or was "
                     "cancelled",
                     it->local_addr.to_string(), a.relayed_address.to_string(),
                     it->peer_addr.to_string());
            pending_events_.push_front(TurnEvent::tcp_connect_failed(it->peer_addr));
            // The data connection is already open at this point, so it must be closed too; poll
            // reports it as tcp_close.
            pending_socket_removal_.push_back({TransportType::Tcp, it->local_addr, remote_addr()});
            it = a.tcp_data.erase(it);
            v = now;
            continue;
        }
        if (pending) v = std::min(v, pending->deadline);
        ++it;
    }
    for (auto it = a.pending_tcp_allocate.begin(); it != a.pending_tcp_allocate.end();) {
        const bool request_ended =
            it->request_transaction_id && matches(finished, *it->request_transaction_id);
        // The caller gets a time limit to open the data connection.
        const bool too_late =
            it->initiation_time && now >= it->initiation_time->add(TCP_ALLOCATE_DEADLINE);
        if (request_ended || too_late) {
            REEF_LOG(log, Info, "TCP allocate for {} was cancelled/timed-out",
                     it->peer_addr.to_string());
            pending_events_.push_front(TurnEvent::tcp_connect_failed(it->peer_addr));
            // The request is answered here only if the time limit ran out and there is an id to
            // answer. It is queued as a non-request, so REQUEST_SPACING does not delay it.
            if (too_late && it->request_transaction_id)
                queue(send_connection_attempt_response(*it->request_transaction_id, it->peer_addr,
                                                       true, now),
                      false);
            it = a.pending_tcp_allocate.erase(it);
            v = now;
            continue;
        }
        if (it->initiation_time) v = std::min(v, it->initiation_time->add(TCP_ALLOCATE_DEADLINE));
        ++it;
    }
    return v;
}

// One refresh with lifetime 0 covers all allocations, so they share its transaction id. It is only
// queued here: the caller must go on with poll_transmit and poll until the allocations are gone.
support::Result<void, DeleteError> TurnClientProtocol::delete_allocations(Instant now) {
    const auto& log = reef_log::protocol();
    REEF_SPAN(span, log, Info, "turn_client_delete", "now=" + now.to_string());
    if (state_ != AuthStateKind::Authenticated) {
        REEF_LOG(log, Info, "return=Err(NoAllocation)");
        return support::fail(DeleteError::NoAllocation);
    }
    auto [t, id] = send_refresh(0, now);
    REEF_LOG(log, Info, "Deleting allocations");
    for (auto& a : allocations_) {
        a.permissions.clear();
        // Ending the lifetime at once stops due_refresh from renewing the allocation and makes
        // create_permission refuse it, while poll keeps the entry until the request has ended.
        a.expires_at = now;
        a.expired = true;
        // The lifetime of 0 stored with the id is how poll recognises a requested deletion and
        // leaves out the expiry event.
        a.pending_refresh.push_back({id, 0});
    }
    queue(std::move(t), true);
    REEF_LOG(log, Info, "return=Ok(())");
    return {};
}

}  // namespace reef_client
