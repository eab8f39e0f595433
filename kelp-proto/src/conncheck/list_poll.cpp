// A check list's share of the poll and transmit steps: the upkeep of its TURN clients, its
// queued events, the timers of its checks in progress, the choice among its triggered, waiting
// and frozen checks and the start of one, and the transmissions its clients and agents have.
#include <algorithm>

#include <fmt/format.h>

#include "conncheck/checklist.hpp"
#include "conncheck/log.hpp"

namespace kelp_ice {

using coral_agent::StunAgentPollRet;
using reef_client::TurnEvent;
using reef_client::TurnPollRet;

namespace {

// A closing TURN client asking again and again for a TCP socket must not keep the poll busy.
constexpr int kMaxIgnoredSocketRequests = 16;

// Wraps the addresses of a connection that is no longer needed into a poll result, so that the
// application closes the socket.
CheckListSetPollRet remove_socket(std::size_t checklist_id, TransportType t,
                                  const SocketAddr& local, const SocketAddr& remote) {
    return CheckListSetPollRet::socket(CheckListSetPollRet::Kind::RemoveSocket,
                                       RemoveSocket{checklist_id, 1, t, local, remote});
}

// A TURN client's wish to be polled again: now (it has something to send) or later.
void note_turn_wait(ListPollPart& part, Instant wait_until, Instant now) {
    // The two outcomes are kept apart. At time 100, a wait until 90 sets transmit_due, while a
    // wait until 150 lowers an existing wake of 200 to 150 and leaves an earlier one, such as 120,
    // alone.
    part.turn_active = true;
    if (wait_until <= now)
        part.transmit_due = true;
    else if (!part.wake || wait_until < *part.wake)
        part.wake = wait_until;
}

// Keeps the earliest deadline seen. Unlike note_turn_wait it does not compare with the current
// time, so a deadline already past is stored as it is.
void note_wake(ListPollPart& part, Instant t) {
    if (!part.wake || t < *part.wake) part.wake = t;
}

}  // namespace

// Hands the queued permission requests to their TURN clients. Each entry is removed before it is
// tried, so a refusal is logged and not repeated, and an entry whose client has gone is skipped.
void ConnCheckList::request_turn_permissions(Instant now) {
    while (!pending_turn_permissions_.empty()) {
        auto p = pending_turn_permissions_.front();
        pending_turn_permissions_.pop_front();
        CC_LOG(Trace, "have pending turn permission for id {}, {}, {}", p.turn_id,
               coral_msg::to_string(p.transport), p.peer.to_string());
        auto* tc = turn_client_by_id(p.turn_id);
        if (!tc) continue;
        if (auto r = tc->client.create_permission(p.transport, p.peer, now); !r)
            CC_LOG(Warn, "received error trying to create a permission to {}: {}",
                   p.peer.to_string(), reef_client::to_string(r.error()));
    }
}

// Applies one event of a TURN client to the checks. A value comes back only when a TCP connection
// to a peer is ready. It names the check that can now be sent and the TURN client that carries it.
std::optional<std::pair<ConnCheckId, StunAgentId>> ConnCheckList::handle_turn_event(
    StunAgentId client_id, const TurnEvent& ev) {
    switch (ev.kind) {
        case TurnEvent::Kind::PermissionCreateFailed:
            forget_permission(client_id, ev.transport, ev.peer_ip);
            // TURN permissions are given per IP address, so the port is left out of the
            // comparison. One refusal fails every relayed check of this transport towards that
            // address, whichever port it aims at.
            for (auto& c : checks_)
                if (c.pair.local.candidate_type == CandidateType::Relayed &&
                    c.pair.local.transport_type == ev.transport &&
                    IpAddr::of(c.pair.remote.address) == ev.peer_ip) {
                    set_check_state(c, CheckState::Failed);
                    // Only the map entry is erased. The id may still stand in triggered_, where
                    // next_triggered skips it because the map no longer knows it.
                    triggered_seq_.erase(c.conncheck_id);  // nothing to send it through
                }
            return std::nullopt;
        case TurnEvent::Kind::TcpConnected: {
            auto it = std::find_if(pending_turn_tcp_.begin(), pending_turn_tcp_.end(),
                                   [&](const PendingTurnTcp& p) {
                                       return p.peer_addr == ev.addr && p.turn_id == client_id;
                                   });
            if (it == pending_turn_tcp_.end()) return std::nullopt;
            // Copied before the removal, which overwrites this entry with the last one and drops
            // the tail. That is cheaper than shifting and fine here, as entries are searched for
            // by content and not by place.
            auto pending = *it;
            *it = pending_turn_tcp_.back();
            pending_turn_tcp_.pop_back();
            // The check can have been removed while the connection was being set up, in which case
            // nothing is left to start.
            if (!find_check(pending.conncheck_id)) return std::nullopt;
            StunAgentId agent_id;
            if (auto* a =
                    find_stun_agent(TransportType::Tcp, pending.relayed_addr, pending.peer_addr)) {
                agent_id = a->id;
            } else {
                auto agent = StunAgent::builder(TransportType::Tcp, pending.relayed_addr)
                                 .remote_addr(pending.peer_addr)
                                 .build();
                // Storing the client id with the agent marks its traffic as relayed.
                // poll_agent_transmit passes that id on with each transmission.
                agent_id = add_stun_agent(std::move(agent), client_id).first;
            }
            // From here the check has an agent, so starting it again takes the Request path in
            // start_check instead of asking for another connection.
            find_check(pending.conncheck_id)->variant = ConnCheckVariant::of_agent(agent_id);
            return std::pair{pending.conncheck_id, client_id};
        }
        case TurnEvent::Kind::TcpConnectFailed: {
            auto it = std::find_if(pending_turn_tcp_.begin(), pending_turn_tcp_.end(),
                                   [&](const PendingTurnTcp& p) { return p.peer_addr == ev.addr; });
            if (it == pending_turn_tcp_.end()) return std::nullopt;
            *it = pending_turn_tcp_.back();
            pending_turn_tcp_.pop_back();
            const auto peer = ev.addr;
            take_checks([&](const ConnCheck& c) { return c.pair.remote.address == peer; });
            return std::nullopt;
        }
        default:
            return std::nullopt;
    }
}

// Lets each TURN client report its events and then its next need. The earliest wait is collected
// over the clients. A socket to open or close ends the pass at once, because the result has room
// for one such request, and the clients further on get their turn at the next poll.
ListPollPart ConnCheckList::poll_turn_clients(Instant now) {
    ListPollPart part;
    for (std::size_t i = 0; i < turn_clients_.size(); ++i) {
        const auto client_id = turn_clients_[i].id;
        // Events are emptied before the client is polled, so checks and pending connections are up
        // to date when its answer is handled. Connections gathered here stay in the part even if
        // the pass ends early.
        while (auto ev = turn_clients_[i].client.poll_event())
            if (auto connected = handle_turn_event(client_id, *ev))
                part.connected.push_back(*connected);
        auto& tc = turn_clients_[i];
        const auto r = tc.client.poll(now);
        switch (r.kind) {
            case TurnPollRet::Kind::AllocateTcpSocket: {
                // The request is matched by client, peer and server address to the entry
                // start_check added. If the entry is gone, nobody needs the socket and the request
                // is passed over.
                auto it = std::find_if(pending_turn_tcp_.begin(), pending_turn_tcp_.end(),
                                       [&](const PendingTurnTcp& p) {
                                           return p.turn_id == client_id &&
                                                  p.peer_addr == r.peer_addr &&
                                                  p.turn_addr == r.socket.to;
                                       });
                if (it != pending_turn_tcp_.end()) {
                    // The client's id for this connection attempt is kept with the entry, so that
                    // the socket can be tied to the attempt once the application has opened it.
                    it->turn_connect_id = r.id;
                    part.result = CheckListSetPollRet::socket(
                        CheckListSetPollRet::Kind::AllocateSocket,
                        RemoveSocket{checklist_id_, 1, r.socket.transport, r.socket.from,
                                     r.socket.to});
                    return part;
                }
                break;
            }
            case TurnPollRet::Kind::WaitUntil:
                note_turn_wait(part, r.wait_until, now);
                break;
            case TurnPollRet::Kind::TcpClose:
                part.result = remove_socket(checklist_id_, tc.client.transport(), r.local_addr,
                                            r.remote_addr);
                return part;
            case TurnPollRet::Kind::Closed:
                break;
        }
    }
    return part;
}

// Drives the clients being released until they report Closed, then drops them. A socket is given
// up only when no STUN agent still uses it. The index moves on only past clients that stay, since
// an erased one lets the next slide into its place.
ListPollPart ConnCheckList::poll_closing_turn_clients(Instant now) {
    ListPollPart part;
    for (std::size_t i = 0; i < closing_turn_clients_.size();) {
        auto& tc = closing_turn_clients_[i];
        while (tc.client.poll_event()) {
            // Nothing of a client being released matters any more; left queued, they would make
            // it ask to be polled again at once for ever.
        }
        auto r = tc.client.poll(now);
        // Sockets for a closing client are never opened, so such requests are polled past, up to
        // the limit. A client that still asks after that is kept and tried again at the next poll.
        for (int n = 0;
             r.kind == TurnPollRet::Kind::AllocateTcpSocket && n < kMaxIgnoredSocketRequests; ++n)
            r = tc.client.poll(now);
        if (r.kind == TurnPollRet::Kind::WaitUntil) {
            note_turn_wait(part, r.wait_until, now);
            ++i;
        } else if (r.kind == TurnPollRet::Kind::TcpClose) {
            part.result =
                remove_socket(checklist_id_, tc.client.transport(), r.local_addr, r.remote_addr);
            return part;
        } else if (r.kind == TurnPollRet::Kind::Closed) {
            // The addresses are read before the erase, because tc refers to the element being
            // removed.
            const auto transport = tc.client.transport();
            const auto local = tc.client.local_addr();
            const auto server = tc.client.remote_addr();
            closing_turn_clients_.erase(closing_turn_clients_.begin() +
                                        static_cast<std::ptrdiff_t>(i));
            // A UDP socket serves many remotes, so the same local address is enough to count as
            // shared. A TCP connection has one remote, so the agent must also talk to this server.
            // A UDP host agent on the client's local port therefore keeps the socket open.
            const bool used =
                std::any_of(agents_.begin(), agents_.end(), [&](const CheckListAgent& a) {
                    return a.agent.transport() == transport && a.agent.local_addr() == local &&
                           (transport == TransportType::Udp ||
                            a.agent.remote_addr() == std::optional<SocketAddr>(server));
                });
            if (!used) {
                part.result = remove_socket(checklist_id_, transport, local, server);
                return part;
            }
        } else {
            ++i;
        }
    }
    return part;
}

// Hands out the queued events oldest first, one per call, so that the application sees state
// changes in the order they happened.
std::optional<ConnCheckEvent> ConnCheckList::take_event() {
    if (events_.empty()) return std::nullopt;
    auto ev = std::move(events_.front());
    events_.pop_front();
    return ev;
}

// Fails the checks whose requests ended without an answer and finds the next deadline of the rest.
// Only agents that carry a check in progress are polled.
ListPollPart ConnCheckList::poll_checks_in_progress(Instant now) {
    ListPollPart part;
    // Each STUN agent once, however many checks it carries: it reports every request that
    // ended, then its next deadline.
    std::vector<StunAgentId> agents;
    // The ids are gathered before any polling, because failing a check can change checks_ and must
    // not happen while it is being walked.
    for (const auto& c : checks_)
        if (c.state == CheckState::InProgress && c.agent_id() &&
            std::find(agents.begin(), agents.end(), *c.agent_id()) == agents.end())
            agents.push_back(*c.agent_id());
    for (const auto agent_id : agents) {
        if (auto* a = stun_agent_by_id(agent_id)) {
            CC_LOG(Trace, "polling existing stun requests of agent {}", agent_id);
            // Anything other than WaitUntil reports one ended request, and several may have ended
            // since the last poll. The loop goes on until the agent has only a deadline left.
            while (true) {
                const auto r = coral_agent::stun_agent_poll(a->agent, now);
                if (r.kind == StunAgentPollRet::Kind::WaitUntil) {
                    CC_LOG(Trace, "stun poll ret {}", r.wait_until.to_string());
                    note_wake(part, r.wait_until);
                    break;
                }
                // A request can outlive its check, for example after a cancel. In that case there
                // is nothing to fail and the loop moves on.
                if (auto* c = find_check_by_request(r.transaction_id)) {
                    cancel_check_retransmissions(c->conncheck_id);
                    check_failed(c->conncheck_id);
                }
            }
        } else if (auto* tc = turn_client_by_id(agent_id)) {
            const auto r = tc->client.poll(now);
            if (r.kind == TurnPollRet::Kind::WaitUntil) note_wake(part, r.wait_until);
            if (r.kind == TurnPollRet::Kind::TcpClose) {
                part.result = remove_socket(checklist_id_, tc->client.transport(), r.local_addr,
                                            r.remote_addr);
                return part;
            }
        } else {
            CC_LOG(Error, "a check names no STUN agent or TURN client {}", agent_id);
        }
    }
    return part;
}

// Takes the oldest triggered check that can still be started and marks it InProgress. Entries that
// are out of date are thrown away on the way.
std::optional<ConnCheckId> ConnCheckList::next_triggered() {
    while (!triggered_.empty()) {
        const auto [id, seq] = triggered_.front();
        triggered_.pop_front();
        auto live = triggered_seq_.find(id);
        // An entry counts only if its sequence number is the one the map holds for the id. If the
        // map says 5 for check 7, a queued pair (7, 3) is stale and skipped, while (7, 5) is
        // taken. A check can so be withdrawn or queued again without searching the deque.
        if (live == triggered_seq_.end() || live->second != seq) continue;
        triggered_seq_.erase(live);
        auto* c = find_check(id);
        // A check that has gone needs no start, and one that already has a request must not be
        // sent a second time.
        if (!c || c->stun_request) continue;
        set_check_state(*c, CheckState::InProgress);
        CC_LOG(Trace, "next check was a triggered check {}", id);
        return id;
    }
    return std::nullopt;
}

// Maps each foundation of the list to whether it is busy, which means that at least one of its
// checks is Waiting, InProgress or without its permission. With one Frozen and one Waiting check
// the value is true. With Frozen and Succeeded ones whose permissions are ready it is false.
std::map<std::string, bool> ConnCheckList::foundation_use() const {
    std::map<std::string, bool> use;
    for (const auto& c : checks_) {
        // A foundation seen for the first time starts as false, so one with only finished or
        // frozen checks still appears in the map.
        auto& busy = use[pair_foundation(c.pair)];
        busy = busy || c.state == CheckState::Waiting || c.state == CheckState::InProgress ||
               !permission_ready(c);
    }
    return use;
}

// Moves one Frozen check of each given foundation to Waiting, the first in list order, and returns
// the foundations where it found one. With frozen checks of foundations A, A and B and the set {A,
// C}, only the first A is released and {A} comes back.
std::set<std::string> ConnCheckList::unfreeze_first_of(const std::set<std::string>& foundations) {
    std::set<std::string> unfrozen;
    for (auto& c : checks_) {
        if (c.state != CheckState::Frozen) continue;
        auto f = pair_foundation(c.pair);
        if (!foundations.count(f) || unfrozen.count(f)) continue;
        set_check_state(c, CheckState::Waiting);
        unfrozen.insert(std::move(f));
    }
    return unfrozen;
}

// Prepares a check and says what has to happen next. Request means it has an agent and can be
// sent, AllocateSocket that the application must open a TCP socket, and TurnConnect that the TURN
// client is connecting to the peer. An unknown id gives nullopt.
std::optional<CheckStart> ConnCheckList::start_check(ConnCheckId id, Instant now) {
    auto* check = find_check(id);
    if (!check) return std::nullopt;
    CC_LOG(Trace, "starting conncheck");
    const auto& local = check->pair.local;
    std::optional<StunAgentId> turn_id;
    std::optional<SocketAddr> turn_server;
    if (local.candidate_type == CandidateType::Relayed)
        if (auto* tc = turn_client_for_relayed(local.transport_type, local.base_address)) {
            turn_id = tc->id;
            turn_server = tc->client.remote_addr();
        }

    // Only a component that is New or Failed goes to Connecting. One already connecting or
    // connected keeps its state, so starting more checks does not repeat the event.
    if (auto* st = component_state(local.component_id);
        st && (*st == ComponentConnectionState::New || *st == ComponentConnectionState::Failed)) {
        *st = ComponentConnectionState::Connecting;
        events_.push_back(ConnCheckEvent::component_state(local.component_id,
                                                          ComponentConnectionState::Connecting));
    }
    CC_LOG(Debug, "starting connectivity check {}", check->debug_string());
    if (check->stun_request)
        log::programming_error("Attempt was made to start an already started check");

    if (check->agent_id()) return CheckStart{CheckStart::Kind::Request, turn_id, {}};
    // Without an agent and without a TURN client this is a direct TCP check. It waits until
    // handle_allocated_socket brings the socket and replaces it with a check that has an agent.
    if (!turn_id)
        return CheckStart{CheckStart::Kind::AllocateSocket, std::nullopt,
                          RemoveSocket{checklist_id_, local.component_id, TransportType::Tcp,
                                       local.base_address, check->pair.remote.address}};
    // The entry is added before the client is told to connect, since the later socket request and
    // the TcpConnected event are both matched against it.
    pending_turn_tcp_.push_back(PendingTurnTcp{*turn_id, id, local.base_address, *turn_server,
                                               check->pair.remote.address, std::nullopt, false});
    const auto peer = check->pair.remote.address;
    if (auto r = turn_client_by_id(*turn_id)->client.tcp_connect(peer, now); !r)
        CC_LOG(Warn, "TURN client refused to connect to {}: {}", peer.to_string(),
               reef_client::to_string(r.error()));
    return CheckStart{CheckStart::Kind::TurnConnect, turn_id, {}};
}

// Returns the first transmission a TURN client has ready, those in use before those closing. It is
// made owned so that it does not depend on the client's buffers.
std::optional<Transmit> ConnCheckList::poll_turn_transmit(Instant now) {
    for (auto* clients : {&turn_clients_, &closing_turn_clients_})
        for (auto& tc : *clients)
            if (auto t = tc.client.poll_transmit(now)) return std::move(*t).into_owned();
    return std::nullopt;
}

// Returns one transmission per call, from the first agent that has one, so the caller repeats the
// call until nothing is left. The agent's TURN client id goes with it, since a relayed message has
// to be wrapped by that client before it is sent.
std::optional<StunAgentTransmit> ConnCheckList::poll_agent_transmit(Instant now) {
    for (auto& agent : agents_)
        if (auto t = coral_agent::stun_agent_poll_transmit(agent.agent, now))
            return StunAgentTransmit{std::move(*t), agent.agent.transport(), agent.turn};
    return std::nullopt;
}

}  // namespace kelp_ice
