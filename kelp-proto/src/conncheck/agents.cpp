// A check list's STUN agents and TURN clients, the lookups over them, permission readiness and
// the cancelling of check requests.
#include <algorithm>

#include <fmt/format.h>

#include "conncheck/checklist.hpp"
#include "conncheck/log.hpp"

namespace kelp_ice {

namespace {

std::string opt_addr(const std::optional<SocketAddr>& a) {
    return a ? a->to_string() : std::string("None");
}

// A client can hold several relayed addresses, so transport and address have to match on the same
// entry; a UDP and a TCP allocation with equal addresses stay distinct.
bool has_relayed(const TurnClient& client, TransportType transport, const SocketAddr& relayed) {
    for (const auto& [t, addr] : client.relayed_addresses())
        if (t == transport && addr == relayed) return true;
    return false;
}

// A template so that the const and the mutable lookups share one body: with a const list the
// returned pointer is const too. Null means that no client in the given list holds the relayed
// address.
template <class Clients>
auto* find_relayed(Clients& clients, TransportType transport, const SocketAddr& relayed) {
    auto it = std::find_if(clients.begin(), clients.end(), [&](const auto& c) {
        return has_relayed(c.client, transport, relayed);
    });
    return it == clients.end() ? nullptr : &*it;
}

}  // namespace

// The id stays valid as a key for stun_agent_by_id, while the index is merely the agent's position
// right after the append. The turn id ties the agent to a TURN client and is empty for an agent
// that has none.
std::pair<StunAgentId, std::size_t> ConnCheckList::add_stun_agent(StunAgent agent,
                                                                  std::optional<StunAgentId> turn) {
    const auto id = next_stun_agent_id();
    CC_LOG(Trace, "Adding STUN Agent with id {} for transport {}, remote:{}, local:{}, turn:{}", id,
           coral_msg::to_string(agent.transport()), opt_addr(agent.remote_addr()),
           agent.local_addr().to_string(), turn ? std::to_string(*turn) : std::string("None"));
    agents_.push_back(CheckListAgent{turn, std::move(agent), id});
    return {id, agents_.size() - 1};
}

// A TCP agent is bound to its one remote address, which find_stun_agent later compares. A UDP
// agent is built without one, since a single UDP socket serves many peers.
StunAgentId ConnCheckList::new_stun_agent_for(TransportType transport, const SocketAddr& local,
                                              const SocketAddr& remote) {
    auto builder = StunAgent::builder(transport, local);
    if (transport == TransportType::Tcp) builder.remote_addr(remote);
    return add_stun_agent(builder.build(), std::nullopt).first;
}

// For UDP the local address is enough and the remote is ignored. Two TCP connections may share a
// local address, so there the remote must match as well, and a TCP agent built without a remote is
// not found.
CheckListAgent* ConnCheckList::find_stun_agent(TransportType transport, const SocketAddr& local,
                                               const SocketAddr& remote) {
    for (auto& a : agents_) {
        if (a.agent.transport() != transport || a.agent.local_addr() != local) continue;
        if (transport == TransportType::Udp || a.agent.remote_addr() == remote) return &a;
    }
    return nullptr;
}

// The pointer is good only while the entry exists, and close clears agents_, so hold on to the id
// and look it up again.
CheckListAgent* ConnCheckList::stun_agent_by_id(StunAgentId id) {
    auto it = std::find_if(agents_.begin(), agents_.end(),
                           [&](const CheckListAgent& a) { return a.id == id; });
    return it == agents_.end() ? nullptr : &*it;
}

const CheckListAgent* ConnCheckList::stun_agent_by_id(StunAgentId id) const {
    auto it = std::find_if(agents_.begin(), agents_.end(),
                           [&](const CheckListAgent& a) { return a.id == id; });
    return it == agents_.end() ? nullptr : &*it;
}

// Gathered candidates are tried first, and for UDP they settle the answer. TCP then falls back on
// the locals of existing checks, by base address and after that by the local address of the agent
// a check runs on. The result is a copy, so later changes to the lists do not touch it.
std::optional<Candidate> ConnCheckList::find_local_candidate(TransportType transport,
                                                             const SocketAddr& local) const {
    for (const auto& l : local_candidates_)
        if (l.candidate.transport_type == transport && l.candidate.base_address == local)
            return l.candidate;
    if (transport == TransportType::Tcp)
        for (const auto& c : checks_)
            if (c.pair.local.transport_type == TransportType::Tcp &&
                c.pair.local.base_address == local)
                return c.pair.local;
    // An active TCP candidate's connection has a local port of its own (not the candidate's
    // placeholder 9): requests the peer sends back over it arrive there.
    if (transport == TransportType::Tcp)
        for (const auto& c : checks_) {
            // A TCP check has no agent id until its connection is made, so there is no local port
            // to compare yet.
            if (c.pair.local.transport_type != TransportType::Tcp || !c.agent_id()) continue;
            const auto* agent = stun_agent_by_id(*c.agent_id());
            if (agent && agent->agent.local_addr() == local) return c.pair.local;
        }
    return std::nullopt;
}

// Finds the local candidate that stands for a mapped address seen for this base: a gathered one if
// the address is known, else one learnt before, else a new peer-reflexive one. The base stays that
// of the local passed in, so the new candidate still shares its path.
Candidate ConnCheckList::mapped_local_candidate(const Candidate& local,
                                                const SocketAddr& mapped) const {
    auto same_base = [&](const Candidate& c) {
        return c.component_id == local.component_id && c.transport_type == local.transport_type &&
               c.tcp_type == local.tcp_type && c.base_address == local.base_address &&
               c.address == mapped;
    };
    for (const auto& l : local_candidates_)
        if (same_base(l.candidate)) return l.candidate;
    // One learnt earlier keeps its foundation and priority.
    for (const auto& c : checks_)
        if (c.pair.local.candidate_type == CandidateType::PeerReflexive && same_base(c.pair.local))
            return c.pair.local;
    Candidate c = local;
    c.candidate_type = CandidateType::PeerReflexive;
    // The prefix keeps the new foundation apart from that of the base: local foundation "1" gives
    // "prflx1".
    c.foundation = "prflx" + local.foundation;
    c.address = mapped;
    // What our checks from the base announced, so the peer learnt the same priority.
    c.priority = peer_reflexive_priority(local);
    c.related_address = local.base_address;
    c.extensions.clear();
    return c;
}

CheckTurnClient* ConnCheckList::turn_client_for_relayed(TransportType transport,
                                                        const SocketAddr& relayed) {
    return find_relayed(turn_clients_, transport, relayed);
}

const CheckTurnClient* ConnCheckList::turn_client_for_relayed(TransportType transport,
                                                              const SocketAddr& relayed) const {
    return find_relayed(turn_clients_, transport, relayed);
}

// Also searches clients that are being closed, which turn_client_for_relayed leaves out; live
// clients are preferred.
CheckTurnClient* ConnCheckList::turn_client_for_relayed_any(TransportType transport,
                                                            const SocketAddr& relayed) {
    if (auto* c = find_relayed(turn_clients_, transport, relayed)) return c;
    return find_relayed(closing_turn_clients_, transport, relayed);
}

bool turn_client_uses_5tuple(const TurnClient& client, TransportType transport,
                             const SocketAddr& local, const std::optional<SocketAddr>& remote) {
    if (client.transport() != transport || client.local_addr() != local) return false;
    // The remote is compared for TCP alone. An empty remote equals no address, so a TCP client
    // never matches without one.
    return transport == TransportType::Udp ||
           remote == std::optional<SocketAddr>(client.remote_addr());
}

// Matches traffic from the TURN server itself, so from is compared with the client's server
// address. The receiving address may be the client's own or one of the extra TCP sockets recorded
// by turn_tcp_socket_allocated. Closing clients are searched too, as they may still get answers to
// their deallocation.
CheckTurnClient* ConnCheckList::turn_client_for_incoming(TransportType transport,
                                                         const SocketAddr& from,
                                                         const SocketAddr& to) {
    auto matches = [&](const CheckTurnClient& c) {
        if (c.client.transport() != transport || c.client.remote_addr() != from) return false;
        return c.client.local_addr() == to ||
               std::find(c.local_tcp_sockets.begin(), c.local_tcp_sockets.end(), to) !=
                   c.local_tcp_sockets.end();
    };
    for (auto* list : {&turn_clients_, &closing_turn_clients_})
        for (auto& c : *list)
            if (matches(c)) return &c;
    return nullptr;
}

CheckTurnClient* ConnCheckList::turn_client_by_id(StunAgentId id) {
    for (auto* list : {&turn_clients_, &closing_turn_clients_})
        for (auto& c : *list)
            if (c.id == id) return &c;
    return nullptr;
}

// The new client draws its id from the same sequence as STUN agents, so one id type names either
// kind.
StunAgentId ConnCheckList::add_turn_client(TurnClient client) {
    const auto id = next_stun_agent_id();
    turn_clients_.push_back(CheckTurnClient{std::move(client), {}, id});
    return id;
}

// A check from a relayed candidate has to wait until the TURN server lets the peer through; other
// candidates need no permission. A relayed candidate whose client is gone or closing is never
// ready.
bool ConnCheckList::permission_ready(const ConnCheck& check) const {
    const auto& local = check.pair.local;
    if (local.candidate_type != CandidateType::Relayed) return true;
    const auto* tc = turn_client_for_relayed(local.transport_type, local.base_address);
    if (!tc) return false;
    // TURN permissions are per IP address, so the port is dropped: one permission covers all ports
    // of a peer.
    const auto peer = IpAddr::of(check.pair.remote.address);
    for (const auto& ip :
         tc->client.permissions_for_relayed(local.transport_type, local.base_address))
        if (ip == peer) return true;
    return false;
}

// generate_checks asks once per client, transport and peer and remembers it in
// requested_permissions_. Erasing the entry lets a later run ask again.
void ConnCheckList::forget_permission(StunAgentId turn_id, TransportType transport,
                                      const IpAddr& peer) {
    requested_permissions_.erase({turn_id, transport, peer});
}

// Moves the client to the closing list instead of destroying it, because the deallocation started
// here still has messages to exchange. From then on no new pair is formed through it, since
// pairing looks in turn_clients_ alone. An unknown id, or one that is closing already, does
// nothing.
void ConnCheckList::release_turn_client(StunAgentId id, Instant now) {
    auto it = std::find_if(turn_clients_.begin(), turn_clients_.end(),
                           [&](const CheckTurnClient& c) { return c.id == id; });
    if (it == turn_clients_.end()) return;
    auto client = std::move(*it);
    turn_clients_.erase(it);
    (void)client.client.delete_allocations(now);
    client.local_tcp_sockets.clear();
    closing_turn_clients_.push_back(std::move(client));
}

// Returns true when the socket belonged to a pending TURN connection, even if its client has gone
// since, and false when no pending entry waits for a socket to this server.
bool ConnCheckList::turn_tcp_socket_allocated(const SocketAddr& from, const SocketAddr& to,
                                              const std::optional<SocketAddr>& local, Instant now) {
    auto it = std::find_if(pending_turn_tcp_.begin(), pending_turn_tcp_.end(),
                           [&](const PendingTurnTcp& p) {
                               return p.turn_addr == to && p.turn_connect_id && !p.allocated;
                           });
    if (it == pending_turn_tcp_.end()) return false;
    CC_LOG(Debug, "allocated TURN TCP socket");
    // Set before the client is looked up, so the entry is used up in any case. With two
    // connections pending to one server, the first call takes the first entry and the second call
    // the other.
    it->allocated = true;
    auto tc = std::find_if(turn_clients_.begin(), turn_clients_.end(),
                           [&](const CheckTurnClient& c) { return c.id == it->turn_id; });
    if (tc == turn_clients_.end()) {
        CC_LOG(Warn, "no TURN client for allocated socket");
        return true;
    }
    auto r = tc->client.allocated_tcp_socket(
        *it->turn_connect_id, reef_client::Socket5Tuple{TransportType::Tcp, from, to},
        it->peer_addr, local, now);
    if (!r) CC_LOG(Warn, "TURN client refused the allocated socket");
    // Recorded so that turn_client_for_incoming recognises data arriving on this socket.
    if (local) tc->local_tcp_sockets.push_back(*local);
    return true;
}

// Finds the TCP check whose connection is still being opened: it is in progress, but no STUN
// request has been made for it yet. Once a request is set the check no longer matches, so a second
// socket for the same pair is not handed to it.
ConnCheck* ConnCheckList::check_awaiting_socket(std::size_t component_id, const SocketAddr& from,
                                                const SocketAddr& to) {
    auto it = std::find_if(checks_.begin(), checks_.end(), [&](const ConnCheck& c) {
        return c.pair.local.transport_type == TransportType::Tcp &&
               c.pair.local.base_address == from && c.pair.local.component_id == component_id &&
               c.pair.remote.address == to && !c.stun_request && c.state == CheckState::InProgress;
    });
    return it == checks_.end() ? nullptr : &*it;
}

// Acts only on a check with a request in flight; a waiting or frozen check is left as it is. The
// check is marked failed first, so it ends up failed even when the agent or the request can no
// longer be found.
void ConnCheckList::cancel_check(ConnCheckId id) {
    auto* check = find_check(id);
    if (!check || !check->agent_id() || !check->stun_request) return;
    CC_LOG(Debug, "cancelling conncheck conncheck.id={}", id);
    set_check_state(*check, CheckState::Failed);
    if (auto* a = stun_agent_by_id(*check->agent_id()))
        if (auto req = coral_agent::StunRequestMut::lookup(a->agent, *check->stun_request))
            req->cancel();
}

// Unlike cancel_check, this keeps the check's state and request id: nothing more is sent, but a
// late answer can still be matched to the check.
void ConnCheckList::cancel_check_retransmissions(ConnCheckId id) {
    auto* check = find_check(id);
    if (!check || !check->agent_id() || !check->stun_request) return;
    CC_LOG(Debug, "cancelling conncheck retransmissions conncheck.id={}", id);
    if (auto* a = stun_agent_by_id(*check->agent_id()))
        if (auto req = coral_agent::StunRequestMut::lookup(a->agent, *check->stun_request))
            req->cancel_retransmissions();
}

}  // namespace kelp_ice
