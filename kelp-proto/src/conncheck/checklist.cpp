// The check list proper: candidates, pairing, the priority-ordered checks and their states.
#include "conncheck/checklist.hpp"

#include <algorithm>
#include <set>

#include <fmt/format.h>

#include "conncheck/log.hpp"
#include "random.hpp"

namespace kelp_ice {

using support::LogLevel;

ConnCheck ConnCheck::create(std::size_t checklist_id, CandidatePair pair, ConnCheckVariant variant, bool nominate,
                            bool controlling, Credentials remote_credentials) {
    ConnCheck c;
    c.conncheck_id = next_conncheck_id();
    c.checklist_id = checklist_id;
    c.nominate = nominate;
    c.pair = std::move(pair);
    c.variant = variant;
    c.controlling = controlling;
    c.state = CheckState::Frozen;
    c.remote_credentials = std::move(remote_credentials);
    return c;
}

std::string ConnCheck::debug_string() const {
    return fmt::format("ConnCheck {{ id: {}, checklist: {}, nominate: {}, state: {}, local: {}, remote: {} }}",
                       conncheck_id, checklist_id, nominate, to_string(state), candidate_display(pair.local),
                       candidate_display(pair.remote));
}

std::string_view to_string(AddLocalCandidateError e) {
    switch (e) {
        case AddLocalCandidateError::Redundant: return "redundant candidate";
        case AddLocalCandidateError::AfterEndOfCandidates:
            return "Attempt made to add a local candidate after end-of-candidate received";
        case AddLocalCandidateError::UnknownComponent:
            return "Attempt made to add a local candidate without a corresponding add_component()";
        case AddLocalCandidateError::MissingTcpType: return "A TCP candidate needs a TCP type";
        case AddLocalCandidateError::MissingTurnClient: return "A relayed candidate needs its TURN client";
    }
    return "?";
}

namespace {

void key_auth(ShortTermAuth& auth, const Credentials& c) {
    auth.set_credentials(coral_msg::ShortTermCredentials{c.passwd}, coral_msg::IntegrityAlgorithm::Sha1);
}

// The base address of a local candidate for the redundancy rule.
const SocketAddr& pairing_base(const Candidate& c) {
    return c.candidate_type == CandidateType::Host ? c.address : c.base_address;
}

bool transports_pair(const Candidate& local, const Candidate& remote) {
    if (local.transport_type != remote.transport_type) return false;
    if (local.transport_type == TransportType::Udp) return true;
    if (!local.tcp_type || !remote.tcp_type) return false;
    const auto l = *local.tcp_type, r = *remote.tcp_type;
    return (l == TcpType::Active && r == TcpType::Passive) || (l == TcpType::Passive && r == TcpType::Active) ||
           (l == TcpType::So && r == TcpType::So);
}

}  // namespace

ConnCheckList::ConnCheckList(std::size_t checklist_id, bool controlling, bool trickle_ice, Credentials local_credentials,
                             Credentials remote_credentials)
    : local_credentials_(std::move(local_credentials)),
      remote_credentials_(std::move(remote_credentials)),
      checklist_id_(checklist_id),
      controlling_(controlling),
      trickle_ice_(trickle_ice) {
    key_auth(local_auth_, local_credentials_);
    key_auth(remote_auth_, remote_credentials_);
}

ConnCheckList ConnCheckList::create(bool controlling, bool trickle_ice) {
    const auto id = next_checklist_id();
    Credentials local{random_string(ICE_ALPHABET, 4), random_string(ICE_ALPHABET, 22)};
    Credentials remote{random_string(ICE_ALPHABET, 4), random_string(ICE_ALPHABET, 22)};
    return ConnCheckList(id, controlling, trickle_ice, std::move(local), std::move(remote));
}

bool ConnCheckList::has_component(std::size_t id) const {
    return std::any_of(components_.begin(), components_.end(), [&](const auto& c) { return c.first == id; });
}

ComponentConnectionState* ConnCheckList::component_state(std::size_t id) {
    for (auto& c : components_)
        if (c.first == id) return &c.second;
    return nullptr;
}

bool ConnCheckList::add_component(std::size_t component_id) {
    if (has_component(component_id)) {
        CC_LOG(Error, "Component with ID {} already exists in checklist!", component_id);
        return false;
    }
    components_.emplace_back(component_id, ComponentConnectionState::New);
    return true;
}

std::deque<ConnCheck>::iterator ConnCheckList::find_check_it(ConnCheckId id) {
    return std::find_if(checks_.begin(), checks_.end(), [&](const ConnCheck& c) { return c.conncheck_id == id; });
}

ConnCheck* ConnCheckList::find_check(ConnCheckId id) {
    auto it = find_check_it(id);
    return it == checks_.end() ? nullptr : &*it;
}

const ConnCheck* ConnCheckList::find_check(ConnCheckId id) const {
    auto it = std::find_if(checks_.begin(), checks_.end(), [&](const ConnCheck& c) { return c.conncheck_id == id; });
    return it == checks_.end() ? nullptr : &*it;
}

void ConnCheckList::set_checklist_state(CheckListState s) {
    CC_SPAN(span, Debug, "set_checklist_state",
            fmt::format("state={} self.checklist_id={}", to_string(s), checklist_id_));
    if (s == state_) return;
    CC_LOG(Trace, "changing state old_state={} new_state={}", to_string(state_), to_string(s));
    state_ = s;
}

void ConnCheckList::set_check_state(ConnCheck& check, CheckState s) {
    CC_SPAN(span, Debug, "set_check_state", fmt::format("self.conncheck_id={}", check.conncheck_id));
    if (s == check.state) return;
    CC_LOG(Debug, "updating state old_state={} new_state={}", to_string(check.state), to_string(s));
    check.state = s;
}

void ConnCheckList::dump_check_state() const {
    if (!support::logging::enabled(log::conncheck(), LogLevel::Debug)) return;
    CC_SPAN(span, Trace, "dump_check_state", std::string());
    std::string text = fmt::format("checklist {}", checklist_id_);
    for (const auto& c : checks_) {
        text += fmt::format(
            "\nID:{:<3} foundation:{:10} state:{:10} nom:{:5} con:{:5} priority:{:>10},{:>10} trans:{:4} local:{:5} "
            "{:32} remote:{:5} {:32}",
            c.conncheck_id, pair_foundation(c.pair), to_string(c.state), c.nominate, c.controlling,
            c.pair.local.priority, c.pair.remote.priority, coral_msg::to_string(c.pair.local.transport_type),
            to_sdp_name(c.pair.local.candidate_type), c.pair.local.base_address.to_string(),
            to_sdp_name(c.pair.remote.candidate_type), c.pair.remote.address.to_string());
    }
    CC_LOG(Debug, "{}", text);
}

void ConnCheckList::insert_check(ConnCheck check) {
    CC_LOG(Trace, "adding check {}", check.conncheck_id);
    const auto prio = pair_priority(check.pair, controlling_);
    // Descending order: the first check whose priority is not higher than the new one.
    auto it = std::partition_point(checks_.begin(), checks_.end(),
                                   [&](const ConnCheck& c) { return pair_priority(c.pair, controlling_) > prio; });
    checks_.insert(it, std::move(check));
    dump_check_state();
}

bool ConnCheckList::add_check(ConnCheck check) {
    auto it = std::find_if(checks_.begin(), checks_.end(),
                           [&](const ConnCheck& c) { return pair_matches(c.pair, check.pair); });
    if (it == checks_.end()) {
        insert_check(std::move(check));
        return true;
    }
    if ((check.nominate && !it->nominate) || it->state == CheckState::Failed) {
        CC_LOG(Debug, "removing existing check {}", it->debug_string());
        checks_.erase(it);
        insert_check(std::move(check));
        return true;
    }
    CC_LOG(Debug, "not adding duplicate check");
    return false;
}

void ConnCheckList::sort_checks() {
    std::stable_sort(checks_.begin(), checks_.end(), [&](const ConnCheck& a, const ConnCheck& b) {
        return pair_priority(a.pair, controlling_) > pair_priority(b.pair, controlling_);
    });
}

void ConnCheckList::set_controlling(bool controlling) {
    controlling_ = controlling;
    sort_checks();
}

void ConnCheckList::generate_checks() {
    CC_SPAN(span, Debug, "generate_checks", fmt::format("checklist_id={}", checklist_id_));
    std::vector<CandidatePair> pairs;
    for (const auto& c : checks_)
        if (c.state == CheckState::Waiting || c.state == CheckState::Frozen) pairs.push_back(c.pair);

    std::vector<ConnCheck> new_checks;
    std::vector<std::pair<StunAgentId, CandidatePair>> permissions;
    for (const auto& local : local_candidates_) {
        CC_LOG(Trace, "turn clients: {}", turn_clients_.size());
        std::optional<StunAgentId> turn_id;
        if (const auto* tc = turn_client_for_relayed(local.candidate.transport_type, local.candidate.base_address))
            turn_id = tc->id;
        if (local.candidate.candidate_type == CandidateType::Relayed && !turn_id) {
            CC_LOG(Warn, "No configured TURN client for candidate: {}, ignoring", candidate_display(local.candidate));
            continue;
        }
        for (const auto& remote : remote_candidates_) {
            CC_LOG(Debug, "local: {}", candidate_display(local.candidate));
            CC_LOG(Debug, "remote: {}", candidate_display(remote));
            if (!transports_pair(local.candidate, remote)) continue;
            if (local.candidate.component_id != remote.component_id) continue;
            if (local.candidate.base_address.family != remote.address.family) continue;
            if (!has_component(local.candidate.component_id))
                log::programming_error(fmt::format("No component {} for local candidate", local.candidate.component_id));

            CandidatePair pair{local.candidate, remote};
            const bool redundant = std::any_of(pairs.begin(), pairs.end(), [&](const CandidatePair& p) {
                return pairing_base(p.local) == pairing_base(pair.local) && p.remote == pair.remote;
            });
            if (redundant) continue;
            if (turn_id) permissions.emplace_back(*turn_id, pair);
            CC_LOG(Trace, "constructed pair: {} -> {}", pair.local.address.to_string(), pair.remote.address.to_string());
            pairs.push_back(pair);

            switch (local.variant.kind) {
                case LocalCandidateVariant::Kind::Agent:
                    new_checks.push_back(ConnCheck::create(checklist_id_, std::move(pair),
                                                           ConnCheckVariant::of_agent(local.variant.agent), false,
                                                           controlling_, remote_credentials_));
                    break;
                case LocalCandidateVariant::Kind::TcpActive:
                    new_checks.push_back(ConnCheck::create(checklist_id_, std::move(pair), ConnCheckVariant::tcp(), false,
                                                           controlling_, remote_credentials_));
                    break;
                case LocalCandidateVariant::Kind::TcpListener: break;
            }
        }
    }

    for (const auto& [turn_id, pair] : permissions) {
        CC_LOG(Debug, "Adding turn permission for {} using TURN allocation {} {}", pair.remote.address.to_string(),
               coral_msg::to_string(pair.local.transport_type), pair.local.base_address.to_string());
        pending_turn_permissions_.push_back(
            PendingTurnPermission{turn_id, pair.local.transport_type, IpAddr::of(pair.remote.address)});
    }

    std::set<std::string> foundations;
    if (trickle_ice_)
        for (const auto& c : checks_) foundations.insert(pair_foundation(c.pair));

    for (auto& check : new_checks) {
        if (trickle_ice_) {
            const auto f = pair_foundation(check.pair);
            if (!foundations.count(f) && permission_ready(check)) {
                set_check_state(check, CheckState::Waiting);
                foundations.insert(f);
            } else if (std::any_of(checks_.begin(), checks_.end(), [&](const ConnCheck& c) {
                           return c.state == CheckState::Succeeded && pair_foundation(c.pair) == f;
                       })) {
                set_check_state(check, CheckState::Waiting);
            }
        }
        add_check(std::move(check));
    }
}

void ConnCheckList::add_remote_candidate(Candidate candidate) {
    if (candidate.candidate_type != CandidateType::PeerReflexive && remote_end_of_candidates_) {
        CC_LOG(Error, "Attempt made to add a remote candidate after an end-of-candidates received");
        return;
    }
    if (!has_component(candidate.component_id)) components_.emplace_back(candidate.component_id, ComponentConnectionState::New);
    remote_candidates_.push_back(std::move(candidate));
    generate_checks();
    dump_check_state();
}

support::Result<bool, AddLocalCandidateError> ConnCheckList::add_local_gathered_candidate(Candidate candidate,
                                                                                          std::optional<TurnClient> turn) {
    CC_SPAN(span, Info, "add_local_gathered_candidate",
            fmt::format("checklist_id={} candidate={}", checklist_id_, candidate_display(candidate)));
    const bool relayed = candidate.candidate_type == CandidateType::Relayed;
    std::optional<StunAgentId> turn_id;
    if (relayed) turn_id = next_stun_agent_id();

    if (local_end_of_candidates_) {
        CC_LOG(Error, "{}", to_string(AddLocalCandidateError::AfterEndOfCandidates));
        return support::fail(AddLocalCandidateError::AfterEndOfCandidates);
    }
    if (!has_component(candidate.component_id)) {
        CC_LOG(Error, "{}", to_string(AddLocalCandidateError::UnknownComponent));
        return support::fail(AddLocalCandidateError::UnknownComponent);
    }
    if (candidate.transport_type == TransportType::Tcp && !candidate.tcp_type)
        return support::fail(AddLocalCandidateError::MissingTcpType);
    if (relayed && !turn) return support::fail(AddLocalCandidateError::MissingTurnClient);

    auto existing = std::find_if(local_candidates_.begin(), local_candidates_.end(), [&](const ConnCheckLocalCandidate& l) {
        const auto& c = l.candidate;
        return c.transport_type == candidate.transport_type &&
               (c.transport_type != TransportType::Tcp || c.tcp_type == candidate.tcp_type) &&
               c.address == candidate.address && c.base_address == candidate.base_address;
    });
    if (existing != local_candidates_.end()) {
        if (trickle_ice_ || existing->candidate.priority >= candidate.priority) {
            CC_LOG(Debug, "not adding redundant candidate");
            return false;
        }
        const Candidate removed = existing->candidate;
        *existing = std::move(local_candidates_.back());
        local_candidates_.pop_back();
        CC_LOG(Debug, "removing already existing redundant candidate {}", candidate_display(removed));
        checks_.erase(std::remove_if(checks_.begin(), checks_.end(),
                                     [&](const ConnCheck& c) { return c.pair.local == removed; }),
                      checks_.end());
    }

    CC_LOG(Info, "adding");
    LocalCandidateVariant variant;
    if (candidate.transport_type == TransportType::Tcp) {
        variant.kind = *candidate.tcp_type == TcpType::Passive ? LocalCandidateVariant::Kind::TcpListener
                                                               : LocalCandidateVariant::Kind::TcpActive;
    } else {
        auto agent = std::find_if(agents_.begin(), agents_.end(), [&](const CheckListAgent& a) {
            return a.agent.transport() == TransportType::Udp && a.agent.local_addr() == candidate.base_address;
        });
        if (agent != agents_.end()) {
            variant.agent = agent->id;
        } else {
            variant.agent =
                add_stun_agent(StunAgent::builder(TransportType::Udp, candidate.base_address).build(), turn_id).first;
        }
    }
    local_candidates_.push_back(ConnCheckLocalCandidate{std::move(candidate), variant});
    if (relayed) turn_clients_.push_back(CheckTurnClient{std::move(*turn), {}, *turn_id});
    generate_checks();
    return true;
}

void ConnCheckList::end_of_local_candidates() {
    CC_SPAN(span, Debug, "end_of_local_candidates", fmt::format("checklist_id={}", checklist_id_));
    CC_LOG(Info, "end of local candidates");
    local_end_of_candidates_ = true;
    if (remote_end_of_candidates_) check_for_failure();
    dump_check_state();
}

void ConnCheckList::end_of_remote_candidates() {
    CC_SPAN(span, Debug, "end_of_remote_candidates", fmt::format("checklist_id={}", checklist_id_));
    CC_LOG(Info, "end of remote candidates");
    remote_end_of_candidates_ = true;
    if (local_end_of_candidates_) check_for_failure();
    dump_check_state();
}

void ConnCheckList::set_local_credentials(Credentials credentials) {
    CC_LOG(Trace, "changing local credentials from {} to {}", local_credentials_.debug_string(), credentials.debug_string());
    key_auth(local_auth_, credentials);
    local_credentials_ = std::move(credentials);
}

void ConnCheckList::set_remote_credentials(Credentials credentials) {
    CC_LOG(Trace, "changing remote credentials from {} to {}", remote_credentials_.debug_string(),
           credentials.debug_string());
    key_auth(remote_auth_, credentials);
    std::vector<std::pair<StunAgentId, TransactionId>> cancels;
    for (auto& check : checks_) {
        if (check.remote_credentials == credentials) continue;
        const auto request = check.stun_request;
        check.stun_request.reset();
        const auto agent = check.agent_id();
        if (request && agent) {
            cancels.emplace_back(*agent, *request);
            auto replacement = ConnCheck::create(checklist_id_, check.pair, check.variant, check.nominate, check.controlling,
                                                 credentials);
            check = std::move(replacement);
        }
    }
    sort_checks();
    for (const auto& [agent_id, tid] : cancels) {
        if (auto* a = stun_agent_by_id(agent_id))
            if (auto req = coral_agent::StunRequestMut::lookup(a->agent, tid)) req->cancel();
    }
    remote_credentials_ = std::move(credentials);
}

std::optional<PendingRecv> ConnCheckList::poll_recv() {
    if (pending_recv_.empty()) return std::nullopt;
    auto r = std::move(pending_recv_.front());
    pending_recv_.pop_front();
    return r;
}

ConnCheck* ConnCheckList::next_waiting() {
    CC_SPAN(span, Debug, "next_waiting", fmt::format("checklist_id={}", checklist_id_));
    for (auto& c : checks_) {
        if (c.state == CheckState::Waiting) {
            set_check_state(c, CheckState::InProgress);
            return &c;
        }
    }
    return nullptr;
}

void ConnCheckList::check_for_failure() {
    CC_SPAN(span, Debug, "check_for_failure", fmt::format("checklist.id={}", checklist_id_));
    if (state_ == CheckListState::Completed || !local_end_of_candidates_ || !remote_end_of_candidates_) return;
    CC_LOG(Debug, "all candidates have arrived");
    bool any_alive = false;
    for (auto& [component_id, state] : components_) {
        // A passive TCP candidate forms no check of its own: its checks begin when the peer
        // connects, so the component is not dead while it has one.
        const bool alive = std::any_of(checks_.begin(), checks_.end(), [&, id = component_id](const ConnCheck& c) {
            return c.pair.local.component_id == id && c.state != CheckState::Failed;
        }) || std::any_of(local_candidates_.begin(), local_candidates_.end(), [&, id = component_id](const auto& l) {
            return l.candidate.component_id == id && l.variant.kind == LocalCandidateVariant::Kind::TcpListener;
        });
        if (alive) {
            CC_LOG(Trace, "component {} has any non-failed check", component_id);
            any_alive = true;
        } else if (state != ComponentConnectionState::Failed) {
            state = ComponentConnectionState::Failed;
            events_.push_back(ConnCheckEvent::component_state(component_id, ComponentConnectionState::Failed));
        }
    }
    if (!any_alive) set_checklist_state(CheckListState::Failed);
}

}  // namespace kelp_ice
