// Received bytes of a stream: TURN clients first, then STUN or application data; the responses
// to the agent's own checks; TCP connections opened for checks.
#include <algorithm>

#include <fmt/format.h>

#include "conncheck/checklist_set.hpp"
#include "conncheck/log.hpp"
#include "conncheck/request.hpp"

namespace kelp_ice {

using coral_msg::Bytes;
using coral_msg::MessageClass;

// Takes one length-prefixed frame off the front of the buffer. The buffer is changed only when a
// whole frame is there, so a caller can append more bytes and try again after nullopt.
std::optional<std::vector<std::uint8_t>> tcp_buffer_pop(std::vector<std::uint8_t>& buffer) {
    if (buffer.size() < 2) {
        CC_LOG(Trace, "running buffer is currently too small ({} bytes) to provide data",
               buffer.size());
        return std::nullopt;
    }
    // The length is big-endian and does not count its own two bytes. With 0x01 0x02 in front, len
    // is 258 and the buffer must hold at least 260 bytes. A length of 0 is a complete frame with
    // an empty payload.
    const std::size_t len = (std::size_t{buffer[0]} << 8) | buffer[1];
    if (buffer.size() < len + 2) {
        CC_LOG(Trace, "not enough data, buf length {} data specifies length {}", buffer.size(),
               len);
        return std::nullopt;
    }
    std::vector<std::uint8_t> payload(buffer.begin() + 2,
                                      buffer.begin() + static_cast<std::ptrdiff_t>(len + 2));
    // The payload was copied out first, because erasing shifts the bytes of the next frame to the
    // front.
    buffer.erase(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(len + 2));
    CC_LOG(Trace, "return {} bytes", len);
    return payload;
}

// The inverse of tcp_buffer_pop: two big-endian length bytes, then the payload. A payload of 300
// bytes gets the prefix 0x01 0x2C and makes 302 bytes. The prefix can express at most 65535, so
// longer input must be split before it comes here.
std::vector<std::uint8_t> tcp_frame(Bytes bytes) {
    std::vector<std::uint8_t> out;
    out.reserve(bytes.size() + 2);
    out.push_back(static_cast<std::uint8_t>(bytes.size() >> 8));
    out.push_back(static_cast<std::uint8_t>(bytes.size() & 0xFF));
    out.insert(out.end(), bytes.begin(), bytes.end());
    return out;
}

// Offers the bytes to a matching TURN client first and treats them as direct traffic only when no
// client claims them. In the reply, data views the caller's buffer for direct UDP data, while
// have_more_data says that bytes were queued on a list and must be fetched from there. An unknown
// checklist gives an empty reply, not an error.
support::Result<HandleRecvReply, AgentError> ConnCheckListSet::handle_incoming_data(
    std::size_t checklist_id, std::size_t component_id, TransportType transport,
    const SocketAddr& from, const SocketAddr& to, Bytes data, Instant now) {
    const auto pos = position_of(checklist_id);
    if (!pos) {
        CC_LOG(Warn, "no such checklist with id {}", checklist_id);
        return HandleRecvReply{};
    }
    // The TURN client of the bytes: this list's clients first, then every other list's.
    std::optional<std::size_t> turn_pos;
    // The list that owns the client is remembered in turn_pos, since peer data has to be
    // classified against that list's agents and checks, which may not be the list the caller
    // named.
    CheckTurnClient* tc = lists_[*pos].turn_client_for_incoming(transport, from, to);
    if (tc) turn_pos = pos;
    for (std::size_t i = 0; !tc && i < lists_.size(); ++i) {
        if (i == *pos) continue;
        tc = lists_[i].turn_client_for_incoming(transport, from, to);
        if (tc) turn_pos = i;
    }

    std::optional<Transmit> ignored;
    if (tc) {
        auto r =
            tc->client.recv(Transmit{coral_msg::Data::borrowed(data), transport, from, to}, now);
        switch (r.kind) {
            case reef_client::TurnClientRecvRet::Kind::Handled:
                CC_LOG(Trace, "TURN client handled the incoming data");
                return HandleRecvReply{true, false, std::nullopt};
            case reef_client::TurnClientRecvRet::Kind::PeerIcmp:
                CC_LOG(Debug, "conncheck received ICMP(type:{}, code:{}) over TURN from {}",
                       r.icmp.icmp_type, r.icmp.icmp_code, r.icmp.peer.to_string());
                return HandleRecvReply{true, false, std::nullopt};
            case reef_client::TurnClientRecvRet::Kind::PeerData: {
                // Only the id is kept. Handling a message can change the lists, so the client is
                // looked up again by id each time instead of relying on tc.
                const auto turn_id = tc->id;
                bool handled = false;
                auto classify =
                    [&](reef_client::TurnPeerData& d) -> support::Result<void, AgentError> {
                    // The bytes count as received on the client's relayed address for the
                    // transport.
                    auto* client = lists_[*turn_pos].turn_client_by_id(turn_id);
                    // The relayed address stands in for the local address the bytes arrived at, so
                    // the agent is searched for by relayed address and peer, just as a direct
                    // agent is searched for by socket address and sender.
                    std::optional<SocketAddr> relayed;
                    for (const auto& [t, a] : client->client.relayed_addresses())
                        if (t == d.transport) {
                            relayed = a;
                            break;
                        }
                    // Without a relayed address for this transport there is nothing to match the
                    // data against, so it is dropped without an error.
                    if (!relayed) return {};
                    auto bytes = d.data.as_slice();
                    auto res = incoming_data_or_stun(*turn_pos, component_id, d.transport, d.peer,
                                                     *relayed, bytes, turn_id, now);
                    if (!res) return support::fail(res.error());
                    handled = handled || res->handled;
                    // res->data is only a view into the peer data handled in this call, so the
                    // bytes are copied into the queue. TCP frames don't pass here, as
                    // incoming_data_or_stun queues them itself.
                    if (res->data)
                        lists_[*turn_pos].queue_recv(
                            component_id,
                            std::vector<std::uint8_t>(res->data->begin(), res->data->end()));
                    return {};
                };
                if (auto c = classify(*r.data); !c) return support::fail(c.error());
                // One read from a TCP connection to the TURN server can complete several messages,
                // while recv gave back just the first. The rest are drained here until the client
                // has none left. With UDP to the server the loop ends at once.
                while (true) {
                    auto* client = lists_[*turn_pos].turn_client_by_id(turn_id);
                    if (!client || client->client.transport() != TransportType::Tcp) break;
                    auto more = client->client.poll_recv(now);
                    if (!more) break;
                    if (auto c = classify(*more); !c) return support::fail(c.error());
                }
                // have_more_data is set even if everything was STUN, so the caller has to cope
                // with an empty queue when it asks for the data.
                return HandleRecvReply{handled, true, std::nullopt};
            }
            case reef_client::TurnClientRecvRet::Kind::Ignored:
                ignored = std::move(r.ignored);
                break;
        }
    }

    // This may view bytes owned by the local variable ignored, which lives until the function
    // returns. That is enough for the classification below, but the view itself must not be
    // returned, so data is put in its place.
    Bytes direct = ignored ? ignored->data.bytes() : data;
    // Direct UDP data is returned at once, so it would overtake anything still queued. The caller
    // must therefore empty the queue first. The test comes after the TURN branch, so data a TURN
    // client claims is accepted even while the queue is filled.
    if (lists_[*pos].has_pending_recv())
        return support::fail(
            AgentError{ErrorKind::Failed, "Previous data has not been complete handled yet"});
    auto res =
        incoming_data_or_stun(*pos, component_id, transport, from, to, direct, std::nullopt, now);
    if (!res) return support::fail(res.error());
    std::optional<Bytes> out;
    // Hand back the caller's own bytes (the TURN client gave them back unchanged).
    if (res->data) out = ignored ? std::optional<Bytes>(data) : res->data;
    return HandleRecvReply{res->handled, res->have_more_data, out};
}

// Sorts bytes into STUN messages and application data. STUN goes to conncheck_incoming_data. Other
// bytes are kept only if the sender is a validated peer of the agent and are otherwise dropped,
// which leaves the result empty. turn_id is set when the bytes came through a TURN client.
support::Result<IncomingDataResult, AgentError> ConnCheckListSet::incoming_data_or_stun(
    std::size_t position, std::size_t component_id, TransportType transport, const SocketAddr& from,
    const SocketAddr& to, Bytes data, std::optional<StunAgentId> turn_id, Instant now) {
    CC_SPAN(span, Trace, "incoming_data_or_stun",
            fmt::format("component_id={} transport={} from={} to={}", component_id,
                        coral_msg::to_string(transport), from.to_string(), to.to_string()));
    // The STUN agent of the 5-tuple; another list's agent moves the handling to that list.
    const CheckListAgent* agent = lists_[position].find_stun_agent(transport, to, from);
    // position is a by-value parameter and is moved along with the agent, so from here on the
    // checks, the credentials and the receive queue all belong to the list that owns the agent.
    for (std::size_t i = 0; !agent && i < lists_.size(); ++i) {
        if (auto* a = lists_[i].find_stun_agent(transport, to, from)) {
            agent = a;
            position = i;
        }
    }
    StunAgentId agent_id;
    if (agent) {
        agent_id = agent->id;
    } else {
        // An unknown sender still gets an agent, because a peer's first check may arrive from an
        // address no candidate has named.
        agent_id = lists_[position].new_stun_agent_for(transport, to, from);
    }
    // Looked up anew on each call, since handling a message may both add agents and validate the
    // peer. In a TCP read that holds a STUN message followed by data, the data is therefore judged
    // by the state the message left behind.
    auto validated = [&] {
        const auto* a = lists_[position].stun_agent_by_id(agent_id);
        return a && a->agent.is_validated_peer(from);
    };

    IncomingDataResult result;
    if (transport == TransportType::Tcp) {
        // A read need not end on a frame boundary, so the list cuts the stream of this address
        // pair into frames. One call may yield none, one or several, which is why data goes to the
        // queue instead of into result.data, which can hold a single piece.
        for (auto& frame : lists_[position].take_tcp_frames(from, to, data)) {
            if (auto msg = coral_msg::message_from_bytes(frame)) {
                if (conncheck_incoming_data(position, *msg, transport, from, to, agent_id, turn_id,
                                            now))
                    result.handled = true;
            } else if (validated()) {
                lists_[position].queue_recv(component_id, std::move(frame));
                result.have_more_data = true;
            }
        }
        return result;
    }
    if (auto msg = coral_msg::message_from_bytes(data)) {
        result.handled =
            conncheck_incoming_data(position, *msg, transport, from, to, agent_id, turn_id, now);
    } else if (validated()) {
        // One datagram is one piece of data, so the view is handed back without a copy and handled
        // stays false.
        result.data = data;
    }
    return result;
}

// Routes one parsed STUN message and tells whether it was consumed. Requests go to the binding
// request handler, success and error responses are matched to a check of ours, and indications are
// left unhandled.
bool ConnCheckListSet::conncheck_incoming_data(std::size_t position, const Message& msg,
                                               TransportType transport, const SocketAddr& from,
                                               const SocketAddr& to, StunAgentId agent_id,
                                               std::optional<StunAgentId> turn_id, Instant now) {
    CC_LOG(Debug, "received STUN message {}", msg.to_string());
    if (msg.has_class(MessageClass::Request))
        return handle_binding_request_entry(position, msg, transport, from, to, agent_id, turn_id,
                                            now);
    if (!msg.has_class(MessageClass::Success) && !msg.has_class(MessageClass::Error)) return false;

    auto& list = lists_[position];
    // The message is checked against the remote credentials before the agent or any check sees it,
    // so a response that fails validation can't end a request or change a check's state.
    auto v = list.remote_auth().validate_incoming_message(msg);
    if (!v || !*v) return false;
    auto* agent = list.stun_agent_by_id(agent_id);
    if (!agent) return false;
    // The agent has to accept the response before the check list acts on it. From then on the
    // message counts as handled, even if handle_stun_response finds no check for it.
    if (!coral_agent::stun_handle_message(agent->agent, msg, from)) return false;
    handle_stun_response(position, msg, from, now);
    return true;
}

// Concludes the check that sent the request with this transaction id. A wrong source address, an
// error or a missing mapped address fails it, and a role conflict replaces it with a fresh one.
// Success adds valid pairs and may select the nominated pair or start a nomination. The response
// must already have passed validation and the agent.
void ConnCheckListSet::handle_stun_response(std::size_t position, const Message& response,
                                            const SocketAddr& from, Instant now) {
    auto& list = lists_[position];
    CC_SPAN(span, Info, "handle_stun_response",
            fmt::format("checklist_i={} from={} checklist_id={}", position, from.to_string(),
                        list.checklist_id()));
    const auto tid = response.transaction_id();
    auto* found = list.find_check_by_request(tid);
    if (!found) {
        list.dump_check_state();
        CC_LOG(Debug, "No existing check available, ignoring");
        return;
    }
    const ConnCheck checked = *found;  // a copy: the list changes below
    // The answer has to come from the very address the request was sent to. Otherwise the path is
    // not symmetric and the pair fails, whatever the response says.
    if (from != checked.pair.remote.address) {
        CC_LOG(Debug, "response came from different ip {} than candidate {}", from.to_string(),
               checked.pair.remote.address.to_string());
        list.check_failed(checked.conncheck_id);
        return;
    }

    if (response.has_class(MessageClass::Error)) {
        auto code = response.error_code();
        if (code && code->code() == coral_msg::ErrorCode::ROLE_CONFLICT) {
            CC_LOG(Info, "Role conflict received {}", response.to_string());
            // The new role is the opposite of the one this check was sent with, not of the current
            // one. If two checks sent as controlling both meet a conflict, the first turns
            // controlling_ to false. The second also computes false, finds it already set and does
            // not flip the role back.
            const bool new_role = !checked.controlling;
            CC_LOG(Info, "Role Conflict changing controlling from old_role={} new_role={}",
                   controlling_, new_role);
            // A check sent before an earlier conflict switched the role: its request is answered
            // and gone, so left InProgress it would never conclude. Retry it under the current
            // role.
            if (controlling_ != new_role) set_controlling(new_role);
            // A new check is made because the role is part of it. It reuses the pair and the agent
            // but drops the nomination.
            auto check = ConnCheck::create(list.checklist_id(), checked.pair,
                                           ConnCheckVariant::of_agent(*checked.agent_id()), false,
                                           new_role, list.remote_credentials());
            ConnCheckList::set_check_state(check, CheckState::Waiting);
            list.cancel_check(checked.conncheck_id);
            // add_triggered reads the check and insert_check then moves it away, so the two can't
            // be swapped. next_triggered looks the check up by id later, when it is already in the
            // list.
            list.add_triggered(check);
            list.insert_check(std::move(check));
            // The pair has to prove itself again under the new role, so it no longer counts as
            // valid.
            list.remove_valid(checked.pair);
            return;
        }
        CC_LOG(Debug, "error response {}", response.to_string());
        list.check_failed(checked.conncheck_id);
        return;
    }

    // The mapped address is the one the peer saw the request come from. Without it the valid pair
    // can't be worked out, so the check fails even though the response was a success.
    auto xma = response.xor_mapped_address();
    if (!xma) {
        list.check_failed(checked.conncheck_id);
        return;
    }
    const auto mapped = xma->addr(tid);
    list.cancel_check_retransmissions(checked.conncheck_id);
    CC_LOG(Info,
           "succeeded in finding a connection component.id={} nominate={} ttype={} "
           "local.base_address={} "
           "remote.address={} foundation={} xor_mapped_address={}",
           checked.pair.local.component_id, checked.nominate,
           coral_msg::to_string(checked.pair.local.transport_type),
           checked.pair.local.base_address.to_string(), checked.pair.remote.address.to_string(),
           pair_foundation(checked.pair), mapped.to_string());
    // The check is looked up again because checked is a copy and the state must change on the
    // list's own entry.
    ConnCheckList::set_check_state(*list.find_check(checked.conncheck_id), CheckState::Succeeded);
    // The check keeps its Succeeded state, but a list that has finished or failed gains no valid
    // pairs and nominates nothing.
    if (list.state() != CheckListState::Running) {
        CC_LOG(Debug, "checklist is not running, ignoring check response");
        return;
    }

    // The valid pair of the check (RFC 8445 7.2.5.3.2): the checked pair itself, or the pair of
    // the local candidate the peer saw (server- or peer-reflexive) with the same remote.
    const CandidatePair& p = checked.pair;
    ConnCheckId valid_id = checked.conncheck_id;
    // The peer saw the candidate's own address, so nothing translated it on the way and the
    // checked pair is itself the valid pair.
    if (mapped == p.local.address) {
        CC_LOG(Debug, "found existing check existing.id={}", checked.conncheck_id);
        list.add_valid(checked.conncheck_id, p);
    } else {
        const CandidatePair q{list.mapped_local_candidate(p.local, mapped), p.remote};
        // Several checks can map to the same address, for instance from one socket to different
        // candidates. Reusing a succeeded check of the same pair avoids a duplicate entry.
        if (const auto* existing = list.succeeded_check_of_pair(q)) {
            CC_LOG(Debug, "found existing check existing.id={}", existing->conncheck_id);
            valid_id = existing->conncheck_id;
        } else {
            CC_LOG(Debug, "no existing check");
            // This check exists only to represent the mapped pair. It is created as Succeeded and
            // never sent, because the exchange that proves it has just taken place.
            auto n = ConnCheck::create(list.checklist_id(), q,
                                       ConnCheckVariant::of_agent(*checked.agent_id()), false,
                                       controlling_, list.remote_credentials());
            ConnCheckList::set_check_state(n, CheckState::Succeeded);
            valid_id = n.conncheck_id;
            list.insert_check(std::move(n));
        }
        // Both pairs become valid, but valid_id names the mapped one, and that is the id handed to
        // the selection below.
        list.add_valid(valid_id, q);
        list.add_valid(checked.conncheck_id, p);
    }
    // Nominated: by our USE-CANDIDATE as the controlling agent, or by the peer's on this path
    // (then any check of the path that succeeds makes it valid, and so selected).
    const bool nominated = checked.controlling ? checked.nominate : list.peer_nominated(p);
    if (nominated) {
        // The first nomination of a component wins. A later success for the same component leaves
        // the selected pair as it is.
        if (!list.nominated_check_of(p.local.component_id))
            release_checks(position, list.select_nominated(valid_id), now);
    } else if (controlling_) {
        (void)list.nominate(now, nomination_hold());
    }
}

// Takes the answer to an AllocateSocket request. local is the address of the opened socket, or
// empty if it could not be opened. The socket is offered first to a pending TURN TCP connection
// and then to a check waiting for the same component and addresses. If neither wants it, nothing
// changes.
void ConnCheckListSet::handle_allocated_socket(std::size_t checklist_id, std::size_t component_id,
                                               TransportType transport, const SocketAddr& from,
                                               const SocketAddr& to,
                                               const std::optional<SocketAddr>& local,
                                               Instant now) {
    auto* list = list_by_id(checklist_id);
    if (!list) {
        CC_LOG(Debug, "no checklist with id {}", checklist_id);
        return;
    }
    CC_SPAN(span, Debug, "allocated_socket",
            fmt::format("transport={} from={} to={} checklist.id={} component.id={}",
                        coral_msg::to_string(transport), from.to_string(), to.to_string(),
                        checklist_id, component_id));
    CC_LOG(Debug, "pending TURN TCP sockets: {}", list->pending_turn_tcp().size());
    if (transport == TransportType::Tcp && list->turn_tcp_socket_allocated(from, to, local, now))
        return;

    // Addresses that already have an agent are refused, since lookups by transport and addresses
    // could not tell two agents apart.
    if (list->find_stun_agent(TransportType::Tcp, from, to)) {
        CC_LOG(Error, "Adding an agent with the same 5-tuple multiple times is not supported");
        return;
    }
    auto* waiting = list->check_awaiting_socket(component_id, from, to);
    if (!waiting) return;
    CC_LOG(Trace, "found check with id {} to set agent", waiting->conncheck_id);
    // No socket means this TCP pair can't be tried at all, so the waiting check fails at once.
    if (!local) {
        ConnCheckList::set_check_state(*waiting, CheckState::Failed);
        return;
    }
    // A copy, because the waiting entry is replaced at the end while its pair, id and nomination
    // are still needed.
    const ConnCheck old = *waiting;
    // The agent is bound to the address the socket really got, which can differ from the
    // candidate's base address, for example in its port.
    auto agent =
        StunAgent::builder(TransportType::Tcp, *local).remote_addr(old.pair.remote.address).build();
    // The nomination is sent only while this side is controlling. A check marked nominate that is
    // started after a switch to the controlled role goes out as an ordinary check.
    auto req = build_check_request(peer_reflexive_priority(old.pair.local),
                                   old.nominate && controlling_, controlling_, tie_breaker_,
                                   list->local_credentials().ufrag, list->remote_credentials());
    if (!req) {
        CC_LOG(Warn, "failed to generate stun request for new tcp agent");
        return;
    }
    const auto agent_id = list->add_stun_agent(std::move(agent), std::nullopt).first;
    outgoing_.push_front(OutgoingStunMessage{checklist_id, agent_id, true, req->bytes,
                                             old.pair.remote.address, std::nullopt});

    // The waiting check had no agent, so a new one that names the agent takes its place. It starts
    // as InProgress because its request is already queued.
    auto check = ConnCheck::create(checklist_id, old.pair, ConnCheckVariant::of_agent(agent_id),
                                   old.nominate, controlling_, list->remote_credentials());
    check.state = CheckState::InProgress;
    // handle_stun_response finds a check by this transaction id. Without it the peer's answer
    // would be ignored as belonging to no check.
    check.stun_request = req->transaction_id;
    list->replace_check(old.conncheck_id, std::move(check));
}

}  // namespace kelp_ice
