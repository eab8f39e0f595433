// The check-list set's lists and agent-wide settings, closing, and the release of what dropped
// checks used.
#include "conncheck/checklist_set.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "conncheck/log.hpp"

namespace kelp_ice {

// Keeps the check lists and the settings they share, and works out which sockets and TURN clients
// can go once checks are dropped. Checks are first taken out of their list, then passed one by one
// to release_check_resources, which looks at the checks still listed to see whether anything else
// needs the same agent. What is left over either becomes a TURN client release or a RemoveSocket
// entry queued in remove_sockets_. Role and retransmission settings are stored here and also
// pushed down into the lists.
ConnCheckListSet::ConnCheckListSet(bool controlling, std::uint64_t tie_breaker)
    : tie_breaker_(tie_breaker), controlling_(controlling) {}

std::size_t ConnCheckListSet::add_list(ConnCheckList list) {
    // Read the id before the move, since list is moved from afterwards.
    const auto id = list.checklist_id();
    lists_.push_back(std::move(list));
    return id;
}

// Null for an unknown id. The pointer goes into the lists_ vector, so a later add_list can
// invalidate it.
ConnCheckList* ConnCheckListSet::list_by_id(std::size_t checklist_id) {
    auto pos = position_of(checklist_id);
    return pos ? &lists_[*pos] : nullptr;
}

const ConnCheckList* ConnCheckListSet::list_by_id(std::size_t checklist_id) const {
    auto pos = position_of(checklist_id);
    return pos ? &lists_[*pos] : nullptr;
}

// Turns an id into an index in lists_; the two are separate numbers and must not be mixed.
std::optional<std::size_t> ConnCheckListSet::position_of(std::size_t checklist_id) const {
    for (std::size_t i = 0; i < lists_.size(); ++i)
        if (lists_[i].checklist_id() == checklist_id) return i;
    return std::nullopt;
}

void ConnCheckListSet::set_controlling(bool controlling) {
    controlling_ = controlling;
    for (auto& l : lists_) l.set_controlling(controlling);
}

void ConnCheckListSet::set_timing_advance(Duration ta) {
    const auto min = Duration::from_millis(5);
    // For example, 20 ms is kept as given while 3 ms becomes 5 ms.
    timing_advance_ = ta > min ? ta : min;
}

void ConnCheckListSet::set_request_rto(const RequestRto& rto) {
    for (auto& list : lists_) {
        std::vector<std::pair<StunAgentId, TransactionId>> outstanding;
        // Only checks with both an agent and a sent request have a transaction to adjust.
        for (const auto& c : list.checks())
            if (c.agent_id() && c.stun_request)
                outstanding.emplace_back(*c.agent_id(), *c.stun_request);
        // An agent or transaction that is no longer found is skipped.
        for (const auto& [agent_id, tid] : outstanding)
            if (auto* a = list.stun_agent_by_id(agent_id))
                if (auto req = coral_agent::StunRequestMut::lookup(a->agent, tid))
                    req->set_request_rto(rto);
    }
    request_rto_ = rto;
}

void ConnCheckListSet::close(Instant now) {
    CC_LOG(Info, "closing agent");
    for (std::size_t pos = 0; pos < lists_.size(); ++pos) {
        // The predicate takes every check, so none stays behind to count as a user of an agent in
        // this list.
        release_checks(pos, lists_[pos].take_checks([](const ConnCheck&) { return true; }), now);
        lists_[pos].close(now);
    }
    closing_ = true;
}

// The position indexes lists_ unchecked, so it must be valid.
void ConnCheckListSet::purge_failed_checks(std::size_t position, Instant now) {
    release_checks(position, lists_[position].take_checks([](const ConnCheck& c) {
        return c.state == CheckState::Failed;
    }),
                   now);
}

void ConnCheckListSet::release_checks(std::size_t position, std::vector<ConnCheck> checks,
                                      Instant now) {
    for (auto& c : checks) release_check_resources(position, std::move(c), now);
}

void ConnCheckListSet::release_check_resources(std::size_t position, ConnCheck check, Instant now) {
    if (check.variant.kind != ConnCheckVariant::Kind::Agent || !check.variant.agent) return;
    auto& list = lists_[position];
    const auto id = *check.variant.agent;
    // The dropped check is already out of the list, so a match here is another check that still
    // needs the agent.
    if (std::any_of(list.checks().begin(), list.checks().end(), [&](const ConnCheck& c) {
            return c.variant.kind == ConnCheckVariant::Kind::Agent && c.variant.agent == id;
        }))
        return;
    const auto* agent = list.stun_agent_by_id(id);
    if (!agent) return;
    const auto transport = agent->agent.transport();
    const auto local = agent->agent.local_addr();
    const auto remote = agent->agent.remote_addr();
    CC_LOG(Debug, "found agent {}: {} -> {} to maybe remove", coral_msg::to_string(transport),
           local.to_string(), remote ? remote->to_string() : std::string("None"));

    // Relayed candidates end in this branch: their base address belongs to a TURN client, so no
    // socket removal is queued for them.
    if (auto* tc = list.turn_client_for_relayed_any(transport, check.pair.local.base_address)) {
        // Looks through every list, not just this one, for relayed checks on the same base
        // address.
        const bool still_used =
            std::any_of(lists_.begin(), lists_.end(), [&](const ConnCheckList& l) {
                return std::any_of(l.checks().begin(), l.checks().end(), [&](const ConnCheck& c) {
                    return c.pair.local.candidate_type == CandidateType::Relayed &&
                           c.pair.local.base_address == check.pair.local.base_address;
                });
            });
        if (still_used) {
            CC_LOG(Warn, "should remove {} permission from {} to {}",
                   coral_msg::to_string(transport), local.to_string(),
                   IpAddr::of(check.pair.remote.address).to_string());
            return;
        }
        list.release_turn_client(tc->id, now);
        return;
    }

    // A socket that also carries a TURN client's traffic must stay, even when that client is
    // already closing.
    for (const auto* clients : {&list.turn_clients(), &list.closing_turn_clients()})
        for (const auto& c : *clients)
            if (turn_client_uses_5tuple(c.client, transport, local, remote)) return;
    // Only TCP records the remote address. Two UDP checks from one local address to different
    // remotes therefore give equal entries, and the second is not queued.
    RemoveSocket r{
        list.checklist_id(), check.pair.local.component_id, transport, local,
        transport == TransportType::Tcp && remote ? *remote : SocketAddr::v4({0, 0, 0, 0}, 0)};
    // Several checks of one socket can be dropped at once (closing): ask to close it once.
    if (std::find(remove_sockets_.begin(), remove_sockets_.end(), r) == remove_sockets_.end())
        remove_sockets_.push_back(r);
}

}  // namespace kelp_ice
