// The check list proper: candidates, pairing, the priority-ordered checks and their states.
#include "conncheck/checklist.hpp"

#include <algorithm>
#include <set>

#include <fmt/format.h>

#include "conncheck/log.hpp"
#include "random.hpp"

namespace kelp_ice {

using support::LogLevel;

// A check starts frozen and gets a new id each time, even for a pair checked before. State kept by
// id, such as the triggered queue and the valid list, therefore does not carry over to a
// replacement; replace_check moves what has to be kept.
ConnCheck ConnCheck::create(std::size_t checklist_id, CandidatePair pair, ConnCheckVariant variant,
                            bool nominate, bool controlling, Credentials remote_credentials) {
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
    return fmt::format(
        "ConnCheck {{ id: {}, checklist: {}, nominate: {}, state: {}, local: {}, remote: {} }}",
        conncheck_id, checklist_id, nominate, to_string(state), candidate_display(pair.local),
        candidate_display(pair.remote));
}

// The switch covers each error without a default, and the final "?" is reached only by a value
// outside the enumeration.
std::string_view to_string(AddLocalCandidateError e) {
    switch (e) {
        case AddLocalCandidateError::Redundant:
            return "redundant candidate";
        case AddLocalCandidateError::AfterEndOfCandidates:
            return "Attempt made to add a local candidate after end-of-candidate received";
        case AddLocalCandidateError::UnknownComponent:
            return "Attempt made to add a local candidate without a corresponding add_component()";
        case AddLocalCandidateError::MissingTcpType:
            return "A TCP candidate needs a TCP type";
        case AddLocalCandidateError::MissingTurnClient:
            return "A relayed candidate needs its TURN client";
    }
    return "?";
}

namespace {

// ICE uses the password alone as the message integrity key; the ufrag plays no part in it. Call it
// whenever stored credentials change, or messages are signed and verified with the old key.
void key_auth(ShortTermAuth& auth, const Credentials& c) {
    auth.set_credentials(coral_msg::ShortTermCredentials{c.passwd},
                         coral_msg::IntegrityAlgorithm::Sha1);
}

// The base address of a local candidate for the redundancy rule.
const SocketAddr& pairing_base(const Candidate& c) {
    // A reflexive candidate sends from the socket of its base, so it yields the same address as
    // the host candidate it came from, and their pairs with one remote count as redundant.
    return c.candidate_type == CandidateType::Host ? c.address : c.base_address;
}

// TCP ends must complement each other: active with passive, or both simultaneous-open. Two active
// ends, two passive ends or a missing TCP type never pair.
bool transports_pair(const Candidate& local, const Candidate& remote) {
    if (local.transport_type != remote.transport_type) return false;
    if (local.transport_type == TransportType::Udp) return true;
    if (!local.tcp_type || !remote.tcp_type) return false;
    const auto l = *local.tcp_type, r = *remote.tcp_type;
    return (l == TcpType::Active && r == TcpType::Passive) ||
           (l == TcpType::Passive && r == TcpType::Active) ||
           (l == TcpType::So && r == TcpType::So);
}

}  // namespace

// The keys are derived from the members in the body, after the arguments have been moved into
// them; reading the parameters there would find them empty.
ConnCheckList::ConnCheckList(std::size_t checklist_id, bool controlling, bool trickle_ice,
                             Credentials local_credentials, Credentials remote_credentials)
    : local_credentials_(std::move(local_credentials)),
      remote_credentials_(std::move(remote_credentials)),
      checklist_id_(checklist_id),
      controlling_(controlling),
      trickle_ice_(trickle_ice) {
    key_auth(local_auth_, local_credentials_);
    key_auth(remote_auth_, remote_credentials_);
}

// Both sides start with random credentials, 4 characters of ufrag and 22 of password being the
// shortest ICE allows. The remote ones are only a filler until set_remote_credentials is called:
// no peer knows them.
ConnCheckList ConnCheckList::create(bool controlling, bool trickle_ice) {
    const auto id = next_checklist_id();
    Credentials local{random_string(ICE_ALPHABET, 4), random_string(ICE_ALPHABET, 22)};
    Credentials remote{random_string(ICE_ALPHABET, 4), random_string(ICE_ALPHABET, 22)};
    return ConnCheckList(id, controlling, trickle_ice, std::move(local), std::move(remote));
}

bool ConnCheckList::has_component(std::size_t id) const {
    return std::any_of(components_.begin(), components_.end(),
                       [&](const auto& c) { return c.first == id; });
}

ComponentConnectionState* ConnCheckList::component_state(std::size_t id) {
    for (auto& c : components_)
        if (c.first == id) return &c.second;
    return nullptr;
}

// A repeated id is refused and the existing component keeps its state.
bool ConnCheckList::add_component(std::size_t component_id) {
    if (has_component(component_id)) {
        CC_LOG(Error, "Component with ID {} already exists in checklist!", component_id);
        return false;
    }
    components_.emplace_back(component_id, ComponentConnectionState::New);
    return true;
}

// Compares the base of the local candidates and not their address, so a host candidate and a
// reflexive one on the same base are one path: packets leave from the same socket either way.
// Type, priority and foundation of the local are ignored.
bool same_path(const CandidatePair& a, const CandidatePair& b) {
    return a.local.component_id == b.local.component_id &&
           a.local.transport_type == b.local.transport_type &&
           a.local.base_address == b.local.base_address && a.local.tcp_type == b.local.tcp_type &&
           candidate_matches(a.remote, b.remote);
}

// The key for looking up checks by path. As in same_path the local's own address is left out, so
// checks with different locals on one base share a key; add_check tells them apart afterwards.
ConnCheckList::PathKey ConnCheckList::path_key(const CandidatePair& p) {
    return {p.local.component_id,  p.local.transport_type, p.local.base_address, p.local.tcp_type,
            p.remote.base_address, p.remote.address,       p.remote.tcp_type};
}

// Enters one check into the three indexes. The position must be final: if checks move afterwards,
// the entries of those that moved have to be corrected, as insert_check does, or rebuilt with
// reindex. Several checks may share a path, as when a triggered check follows one still in
// progress.
void ConnCheckList::index_check(std::size_t position) {
    const auto& c = checks_[position];
    check_pos_[c.conncheck_id] = position;
    checks_by_path_.emplace(path_key(c.pair), c.conncheck_id);
    if (c.stun_request) checks_by_request_[*c.stun_request] = c.conncheck_id;
}

// Needed after an erase or a sort, when positions shift throughout. Rebuilding also drops request
// ids that no check uses any more.
void ConnCheckList::reindex() {
    check_pos_.clear();
    checks_by_path_.clear();
    checks_by_request_.clear();
    for (std::size_t i = 0; i < checks_.size(); ++i) index_check(i);
}

// Points into checks_, so the result must not be used after a check is inserted or removed or the
// list is sorted. Null for an id that is not in the list.
ConnCheck* ConnCheckList::find_check(ConnCheckId id) {
    auto it = check_pos_.find(id);
    return it == check_pos_.end() ? nullptr : &checks_[it->second];
}

const ConnCheck* ConnCheckList::find_check(ConnCheckId id) const {
    auto it = check_pos_.find(id);
    return it == check_pos_.end() ? nullptr : &checks_[it->second];
}

ConnCheck* ConnCheckList::find_check_by_request(const TransactionId& id) {
    auto it = checks_by_request_.find(id);
    if (it == checks_by_request_.end()) return nullptr;
    auto* c = find_check(it->second);
    // The index keeps an entry after a check has moved on to another request, so the check is
    // asked again. Otherwise an answer to an abandoned request would be credited to it.
    return c && c->stun_request == id ? c : nullptr;
}

// Change the request id of a listed check through here, or find_check_by_request misses the new
// request. The old entry is not erased; the lookup filters it out.
void ConnCheckList::set_check_request(ConnCheck& check, std::optional<TransactionId> id) {
    check.stun_request = id;
    if (id) checks_by_request_[*id] = check.conncheck_id;
}

// Hands the check back to the caller. The entry in triggered_ stays behind and goes stale once its
// sequence number is erased. The records of valid checks are left alone, so a caller for whom they
// matter has to tidy them, as replace_check does.
std::optional<ConnCheck> ConnCheckList::remove_check(ConnCheckId id) {
    auto it = check_pos_.find(id);
    if (it == check_pos_.end()) return std::nullopt;
    ConnCheck c = std::move(checks_[it->second]);
    checks_.erase(checks_.begin() + static_cast<std::ptrdiff_t>(it->second));
    triggered_seq_.erase(id);
    reindex();
    return c;
}

// An entry counts only while its sequence number is the one recorded for its check. If
// triggered_seq_ holds 4 for check 7, an entry (7, 1) is skipped and (7, 4) is returned. This
// allows removal or requeueing without searching the queue.
std::deque<ConnCheckId> ConnCheckList::triggered() const {
    std::deque<ConnCheckId> out;
    for (const auto& [id, seq] : triggered_) {
        auto it = triggered_seq_.find(id);
        if (it != triggered_seq_.end() && it->second == seq) out.push_back(id);
    }
    return out;
}

// Any state may follow any other: a failed list can be set running again when the peer's request
// triggers a check.
void ConnCheckList::set_checklist_state(CheckListState s) {
    CC_SPAN(span, Debug, "set_checklist_state",
            fmt::format("state={} self.checklist_id={}", to_string(s), checklist_id_));
    if (s == state_) return;
    CC_LOG(Trace, "changing state old_state={} new_state={}", to_string(state_), to_string(s));
    state_ = s;
}

// Touches nothing but the check, so it can be used on one that is not in a list yet. State is not
// part of the sort order or the indexes, so neither has to be updated.
void ConnCheckList::set_check_state(ConnCheck& check, CheckState s) {
    CC_SPAN(span, Debug, "set_check_state",
            fmt::format("self.conncheck_id={}", check.conncheck_id));
    if (s == check.state) return;
    CC_LOG(Debug, "updating state old_state={} new_state={}", to_string(check.state), to_string(s));
    check.state = s;
}

void ConnCheckList::dump_check_state() const {
    // Returns before any text is built, as this is called after each insert and formats every
    // check.
    if (!support::logging::enabled(log::conncheck(), LogLevel::Debug)) return;
    CC_SPAN(span, Trace, "dump_check_state", std::string());
    std::string text = fmt::format("checklist {}", checklist_id_);
    for (const auto& c : checks_) {
        text += fmt::format(
            "\nID:{:<3} foundation:{:10} state:{:10} nom:{:5} con:{:5} priority:{:>10},{:>10} "
            "trans:{:4} local:{:5} "
            "{:32} remote:{:5} {:32}",
            c.conncheck_id, pair_foundation(c.pair), to_string(c.state), c.nominate, c.controlling,
            c.pair.local.priority, c.pair.remote.priority,
            coral_msg::to_string(c.pair.local.transport_type),
            to_sdp_name(c.pair.local.candidate_type), c.pair.local.base_address.to_string(),
            to_sdp_name(c.pair.remote.candidate_type), c.pair.remote.address.to_string());
    }
    CC_LOG(Debug, "{}", text);
}

// Relies on checks_ being sorted by descending priority for the current role. Among equals the new
// check goes first: inserting 20 into 30, 20, 20, 10 puts it at index 1. It does not look for
// duplicates; callers that may have one use add_check.
void ConnCheckList::insert_check(ConnCheck check) {
    CC_LOG(Trace, "adding check {}", check.conncheck_id);
    const auto prio = pair_priority(check.pair, controlling_);
    // Descending order: the first check whose priority is not higher than the new one.
    auto it = std::partition_point(checks_.begin(), checks_.end(), [&](const ConnCheck& c) {
        return pair_priority(c.pair, controlling_) > prio;
    });
    const auto position = static_cast<std::size_t>(it - checks_.begin());
    checks_.insert(it, std::move(check));
    // Checks behind the new one have moved up by one, so their recorded positions are corrected
    // before the new check is indexed. This spares a full reindex on every insert.
    for (std::size_t i = position + 1; i < checks_.size(); ++i)
        check_pos_[checks_[i].conncheck_id] = i;
    index_check(position);
    dump_check_state();
}

// Adds the check unless the pair has one already that is as good. The return value tells whether
// the check went in, not whether the list grew, since it may have replaced another.
bool ConnCheckList::add_check(ConnCheck check) {
    // The first check of the pair in list order.
    std::optional<std::size_t> first;
    // The path index says nothing about list order and ignores the local's address, so the locals
    // are compared here and the lowest position is kept.
    for_each_check_of_path(check.pair, [&](std::size_t position) {
        if (candidate_matches(checks_[position].pair.local, check.pair.local) &&
            (!first || position < *first))
            first = position;
    });
    ConnCheck* existing = first ? &checks_[*first] : nullptr;
    if (!existing) {
        insert_check(std::move(check));
        return true;
    }
    // A nomination replaces a check without one, whatever that check's state, and any new check
    // replaces a failed one. In the remaining cases the existing check stays, so that a request in
    // flight or a success is not thrown away.
    if ((check.nominate && !existing->nominate) || existing->state == CheckState::Failed) {
        CC_LOG(Debug, "removing existing check {}", existing->debug_string());
        // After this call existing points at a removed slot and must not be read again.
        remove_check(existing->conncheck_id);
        insert_check(std::move(check));
        return true;
    }
    CC_LOG(Debug, "not adding duplicate check");
    return false;
}

// The sort is stable, so checks of equal priority keep their order. The indexes hold positions and
// are rebuilt afterwards.
void ConnCheckList::sort_checks() {
    std::stable_sort(checks_.begin(), checks_.end(), [&](const ConnCheck& a, const ConnCheck& b) {
        return pair_priority(a.pair, controlling_) > pair_priority(b.pair, controlling_);
    });
    reindex();
}

// Counts checks in every state, failed ones included, so those use up the component's limit as
// well.
std::size_t ConnCheckList::checks_of_component(std::size_t component_id) const {
    return static_cast<std::size_t>(std::count_if(
        checks_.begin(), checks_.end(),
        [&](const ConnCheck& c) { return c.pair.local.component_id == component_id; }));
}

// The role enters into pair_priority, so a change of role can reorder the list, and insert_check
// depends on the order being right.
void ConnCheckList::set_controlling(bool controlling) {
    controlling_ = controlling;
    sort_checks();
}

// Pairs every local candidate with every remote one from scratch and is run again whenever a
// candidate arrives. New pairs first go into a list of their own; then permissions are queued,
// start states chosen and the checks added. Pairs known already drop out through the redundancy
// rule or in add_check.
void ConnCheckList::generate_checks() {
    CC_SPAN(span, Debug, "generate_checks", fmt::format("checklist_id={}", checklist_id_));
    // Pairs of waiting and frozen checks, and those formed in this run, for the redundancy rule;
    // looked up by (local base, remote address) so that a run costs no more than its pairs.
    std::vector<CandidatePair> pairs;
    std::multimap<std::pair<SocketAddr, SocketAddr>, std::size_t> pairs_by_base;
    // The map stores an index into pairs and not a pointer, because pairs keeps growing during the
    // run.
    auto note_pair = [&](const CandidatePair& p) {
        pairs_by_base.emplace(std::pair{pairing_base(p.local), p.remote.address}, pairs.size());
        pairs.push_back(p);
    };
    // Pairs in progress, succeeded or failed are left out and so may be formed again below.
    // add_check then drops the new check if the old one is in progress or has succeeded, and puts
    // it in place of a failed one.
    for (const auto& c : checks_)
        if (c.state == CheckState::Waiting || c.state == CheckState::Frozen) note_pair(c.pair);

    std::vector<ConnCheck> new_checks;
    std::vector<std::pair<StunAgentId, CandidatePair>> permissions;
    for (const auto& local : local_candidates_) {
        CC_LOG(Trace, "turn clients: {}", turn_clients_.size());
        std::optional<StunAgentId> turn_id;
        if (const auto* tc = turn_client_for_relayed(local.candidate.transport_type,
                                                     local.candidate.base_address))
            turn_id = tc->id;
        // Happens once the candidate's client has been released: the candidate is still listed,
        // but nothing can send for it.
        if (local.candidate.candidate_type == CandidateType::Relayed && !turn_id) {
            CC_LOG(Warn, "No configured TURN client for candidate: {}, ignoring",
                   candidate_display(local.candidate));
            continue;
        }
        for (const auto& remote : remote_candidates_) {
            CC_LOG(Debug, "local: {}", candidate_display(local.candidate));
            CC_LOG(Debug, "remote: {}", candidate_display(remote));
            if (!transports_pair(local.candidate, remote)) continue;
            if (local.candidate.component_id != remote.component_id) continue;
            // An IPv4 socket cannot reach an IPv6 address or the other way round. The base is
            // compared because packets are sent from it.
            if (local.candidate.base_address.family != remote.address.family) continue;
            if (!has_component(local.candidate.component_id))
                log::programming_error(fmt::format("No component {} for local candidate",
                                                   local.candidate.component_id));

            CandidatePair pair{local.candidate, remote};
            auto [lo, hi] =
                pairs_by_base.equal_range(std::pair{pairing_base(pair.local), remote.address});
            // Example: a host candidate on port 5000 and a reflexive one based on it meet the same
            // remote. The host pair is noted first at index 0; the reflexive pair has the same
            // key, finds index 0 with an equal remote and is skipped.
            const bool redundant = std::any_of(
                lo, hi, [&](const auto& e) { return pairs[e.second].remote == remote; });
            if (redundant) continue;
            if (turn_id) permissions.emplace_back(*turn_id, pair);
            CC_LOG(Trace, "constructed pair: {} -> {}", pair.local.address.to_string(),
                   pair.remote.address.to_string());
            // Must come before the switch, which moves the pair into the check.
            note_pair(pair);

            switch (local.variant.kind) {
                case LocalCandidateVariant::Kind::Agent:
                    new_checks.push_back(
                        ConnCheck::create(checklist_id_, std::move(pair),
                                          ConnCheckVariant::of_agent(local.variant.agent), false,
                                          controlling_, remote_credentials_));
                    break;
                // The check is made without an agent, since an agent needs the local address of a
                // connection that is not open yet.
                case LocalCandidateVariant::Kind::TcpActive:
                    new_checks.push_back(ConnCheck::create(checklist_id_, std::move(pair),
                                                           ConnCheckVariant::tcp(), false,
                                                           controlling_, remote_credentials_));
                    break;
                // The pair has been noted for the redundancy rule, but no check is made: the peer
                // has to open the connection.
                case LocalCandidateVariant::Kind::TcpListener:
                    break;
            }
        }
    }

    // One permission per TURN client and peer address: a client that holds or is asking for one
    // already would refuse a second request.
    for (const auto& [turn_id, pair] : permissions) {
        const auto transport = pair.local.transport_type;
        const auto peer = IpAddr::of(pair.remote.address);
        // The emplace both tests and records. If the key was there already, the permission has
        // been asked for and is not queued twice, even over several runs; forget_permission clears
        // the key.
        if (!requested_permissions_.emplace(turn_id, transport, peer).second) continue;
        if (const auto* tc = turn_client_by_id(turn_id)) {
            const auto held =
                tc->client.permissions_for_relayed(transport, pair.local.base_address);
            if (std::find(held.begin(), held.end(), peer) != held.end()) continue;
        }
        CC_LOG(Debug, "Adding turn permission for {} using TURN allocation {} {}",
               pair.remote.address.to_string(), coral_msg::to_string(transport),
               pair.local.base_address.to_string());
        pending_turn_permissions_.push_back(PendingTurnPermission{turn_id, transport, peer});
    }

    // With trickle ICE one check per foundation may start at once, so foundations that already
    // have a check in any state are collected first. Without it the new checks stay frozen, as
    // create left them.
    std::set<std::string> foundations;
    if (trickle_ice_)
        for (const auto& c : checks_) foundations.insert(pair_foundation(c.pair));

    // Caches the count per component, because checks_of_component walks the whole list.
    std::map<std::size_t, std::size_t> per_component;
    for (auto& check : new_checks) {
        const auto component = check.pair.local.component_id;
        auto count = per_component.find(component);
        if (count == per_component.end())
            count = per_component.emplace(component, checks_of_component(component)).first;
        // At the limit a pair that has a check already is still let through, since add_check
        // either drops the new check or puts it in place of the old one, and the list does not
        // grow.
        if (count->second >= kMaxChecksPerComponent && !matching_check(check.pair)) {
            // The flag keeps the warning to one per check list, as each later candidate would run
            // into the limit again.
            if (!check_cap_logged_)
                CC_LOG(Warn,
                       "component {} holds {} checks, the most a component takes: further pairs "
                       "are not formed",
                       component, count->second);
            check_cap_logged_ = true;
            continue;
        }
        if (trickle_ice_) {
            const auto f = pair_foundation(check.pair);
            // Of two new checks with an unseen foundation, the first becomes waiting and the
            // second stays frozen. If the first lacks its TURN permission it stays frozen and the
            // foundation is not marked, so the second may start instead.
            if (!foundations.count(f) && permission_ready(check)) {
                set_check_state(check, CheckState::Waiting);
                foundations.insert(f);
            } else if (std::any_of(checks_.begin(), checks_.end(), [&](const ConnCheck& c) {
                           return c.state == CheckState::Succeeded && pair_foundation(c.pair) == f;
                       })) {
                set_check_state(check, CheckState::Waiting);
            }
        }
        // Worked out before the check is moved away. A check that replaces a failed one is added
        // but not fresh, so the count stays the same.
        const bool fresh = !matching_check(check.pair);
        if (add_check(std::move(check)) && fresh) ++count->second;
    }
}

// The index holds positions in remote_candidates_, which add_remote_candidate extends at the end.
// Adding a candidate may move the others, so copy the result if it has to outlast that.
const Candidate* ConnCheckList::find_remote_candidate(std::size_t component_id,
                                                      TransportType transport,
                                                      const SocketAddr& address) const {
    auto it = remote_by_address_.find({component_id, transport, address});
    return it == remote_by_address_.end() ? nullptr : &remote_candidates_[it->second];
}

// Returns false when the candidate is refused, either for coming after the end of candidates or
// for exceeding the peer-reflexive limit. Peer-reflexive ones are exempt from the first rule,
// because they are discovered from checks and not signalled. An unknown component is created here,
// whereas a local candidate for one is an error.
bool ConnCheckList::add_remote_candidate(Candidate candidate) {
    if (candidate.candidate_type != CandidateType::PeerReflexive && remote_end_of_candidates_) {
        CC_LOG(Error, "Attempt made to add a remote candidate after an end-of-candidates received");
        return false;
    }
    // Peer-reflexive candidates come from whoever can sign a check, so they are bounded; the
    // application's own candidates are always taken (the bound on checks limits their pairs).
    if (candidate.candidate_type == CandidateType::PeerReflexive) {
        auto& held = peer_reflexive_count_[candidate.component_id];
        if (held >= kMaxPeerReflexiveCandidatesPerComponent) {
            if (!remote_cap_logged_)
                CC_LOG(Warn,
                       "component {} holds {} peer-reflexive remote candidates, the most a "
                       "component takes: further "
                       "ones are refused",
                       candidate.component_id, held);
            remote_cap_logged_ = true;
            return false;
        }
        ++held;
    }
    if (!has_component(candidate.component_id))
        components_.emplace_back(candidate.component_id, ComponentConnectionState::New);
    // Recorded before the append, when the size is still the index the candidate will get and its
    // fields have not been moved away.
    remote_by_address_.emplace(
        std::tuple{candidate.component_id, candidate.transport_type, candidate.address},
        remote_candidates_.size());
    remote_candidates_.push_back(std::move(candidate));
    generate_checks();
    dump_check_state();
    return true;
}

// True means added and false that an equal or better candidate is there already; errors are kept
// for misuse by the caller. All checks come before the first change to the lists, so an error
// leaves them as they were.
support::Result<bool, AddLocalCandidateError> ConnCheckList::add_local_gathered_candidate(
    Candidate candidate, std::optional<TurnClient> turn) {
    CC_SPAN(
        span, Info, "add_local_gathered_candidate",
        fmt::format("checklist_id={} candidate={}", checklist_id_, candidate_display(candidate)));
    const bool relayed = candidate.candidate_type == CandidateType::Relayed;
    std::optional<StunAgentId> turn_id;
    // One id serves two places: the STUN agent made below refers to it as its TURN client, and the
    // client is stored under it.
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

    // Redundant means the same transport, address and base. For TCP the type must match too, so an
    // active and a passive candidate on one address can exist side by side.
    auto existing = std::find_if(
        local_candidates_.begin(), local_candidates_.end(), [&](const ConnCheckLocalCandidate& l) {
            const auto& c = l.candidate;
            return c.transport_type == candidate.transport_type &&
                   (c.transport_type != TransportType::Tcp || c.tcp_type == candidate.tcp_type) &&
                   c.address == candidate.address && c.base_address == candidate.base_address;
        });
    if (existing != local_candidates_.end()) {
        // With trickle ICE the first candidate stays whatever its priority, as it may have been
        // sent to the peer already. Otherwise the higher priority wins, and on a tie the existing
        // one stays.
        if (trickle_ice_ || existing->candidate.priority >= candidate.priority) {
            CC_LOG(Debug, "not adding redundant candidate");
            return false;
        }
        // A copy, because the slot is overwritten by the last element on the next line and the
        // value is still needed to find its checks.
        const Candidate removed = existing->candidate;
        *existing = std::move(local_candidates_.back());
        local_candidates_.pop_back();
        CC_LOG(Debug, "removing already existing redundant candidate {}",
               candidate_display(removed));
        // Checks built on the replaced candidate go as well; generate_checks below forms pairs
        // anew with its successor.
        take_checks([&](const ConnCheck& c) { return c.pair.local == removed; });
    }

    CC_LOG(Info, "adding");
    LocalCandidateVariant variant;
    // TCP candidates get no agent here, because an agent belongs to a connection and there is none
    // yet. A passive one waits as a listener; active and simultaneous-open ones are set to
    // connect.
    if (candidate.transport_type == TransportType::Tcp) {
        variant.kind = *candidate.tcp_type == TcpType::Passive
                           ? LocalCandidateVariant::Kind::TcpListener
                           : LocalCandidateVariant::Kind::TcpActive;
    } else {
        // UDP candidates on one base share an agent, so a reflexive candidate uses that of its
        // host candidate. A second agent on the same socket would not know the requests of the
        // first.
        auto agent = std::find_if(agents_.begin(), agents_.end(), [&](const CheckListAgent& a) {
            return a.agent.transport() == TransportType::Udp &&
                   a.agent.local_addr() == candidate.base_address;
        });
        if (agent != agents_.end()) {
            variant.agent = agent->id;
        } else {
            variant.agent =
                add_stun_agent(
                    StunAgent::builder(TransportType::Udp, candidate.base_address).build(), turn_id)
                    .first;
        }
    }
    local_candidates_.push_back(ConnCheckLocalCandidate{std::move(candidate), variant});
    // The client must be in the list before generate_checks runs, which would otherwise skip the
    // relayed candidate for want of a client.
    if (relayed) turn_clients_.push_back(CheckTurnClient{std::move(*turn), {}, *turn_id});
    generate_checks();
    return true;
}

// After this, further gathered candidates are refused. Nothing fails here: check_for_failure
// starts judging the list once both ends of candidates have been noted.
void ConnCheckList::end_of_local_candidates() {
    CC_SPAN(span, Debug, "end_of_local_candidates", fmt::format("checklist_id={}", checklist_id_));
    CC_LOG(Info, "end of local candidates");
    local_end_of_candidates_ = true;
    dump_check_state();
}

// Signalled candidates are refused from now on, but peer-reflexive ones are still taken.
void ConnCheckList::end_of_remote_candidates() {
    CC_SPAN(span, Debug, "end_of_remote_candidates", fmt::format("checklist_id={}", checklist_id_));
    CC_LOG(Info, "end of remote candidates");
    remote_end_of_candidates_ = true;
    dump_check_state();
}

void ConnCheckList::set_local_credentials(Credentials credentials) {
    CC_LOG(Trace, "changing local credentials from {} to {}", local_credentials_.debug_string(),
           credentials.debug_string());
    // Done before the credentials are moved into the member on the next line. Incoming requests
    // are verified against the new password from here on.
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
            auto replacement = ConnCheck::create(checklist_id_, check.pair, check.variant,
                                                 check.nominate, check.controlling, credentials);
            check = std::move(replacement);
        }
    }
    // Replacements sit in the old positions under new ids, so the indexes no longer fit. Sorting
    // rebuilds them.
    sort_checks();
    // The requests are cancelled on their agents after the loop, using the ids saved there,
    // because the checks no longer hold them.
    for (const auto& [agent_id, tid] : cancels) {
        if (auto* a = stun_agent_by_id(agent_id))
            if (auto req = coral_agent::StunRequestMut::lookup(a->agent, tid)) req->cancel();
    }
    remote_credentials_ = std::move(credentials);
}

// Gives the data in the order it was queued and nothing when the queue is empty.
std::optional<PendingRecv> ConnCheckList::poll_recv() {
    if (pending_recv_.empty()) return std::nullopt;
    auto r = std::move(pending_recv_.front());
    pending_recv_.pop_front();
    return r;
}

void ConnCheckList::queue_recv(std::size_t component_id, std::vector<std::uint8_t> data) {
    pending_recv_.push_back(PendingRecv{component_id, std::move(data)});
}

// TCP keeps no message boundaries, so bytes are gathered per connection, keyed by both addresses.
// A call may return no frame or several: if two frames and half of a third have arrived, two are
// returned and the rest waits in the buffer for the next call.
std::vector<std::vector<std::uint8_t>> ConnCheckList::take_tcp_frames(const SocketAddr& from,
                                                                      const SocketAddr& to,
                                                                      coral_msg::Bytes data) {
    auto& buffer = tcp_buffers_[{from, to}];
    buffer.insert(buffer.end(), data.begin(), data.end());
    std::vector<std::vector<std::uint8_t>> frames;
    while (auto frame = tcp_buffer_pop(buffer)) frames.push_back(std::move(*frame));
    return frames;
}

// Puts a new check in the place of an old one and passes on its spot among the triggered checks.
// The old id leaves the valid records, so the new check has to prove the pair again.
void ConnCheckList::replace_check(ConnCheckId old_id, ConnCheck check) {
    // Has to be read first, as remove_check erases the entry.
    const bool was_triggered = triggered_seq_.count(old_id) != 0;
    remove_check(old_id);
    valid_.erase(std::remove(valid_.begin(), valid_.end(), old_id), valid_.end());
    valid_count_.erase(old_id);
    if (was_triggered) add_triggered(check);
    insert_check(std::move(check));
}

// TURN clients move to the closing list because their allocations still have to be given up at the
// server, while candidates, agents and queued work are dropped at once. Events not yet collected
// are lost, and the list ends up failed.
void ConnCheckList::close(Instant now) {
    for (auto& tc : turn_clients_) {
        (void)tc.client.delete_allocations(now);
        closing_turn_clients_.push_back(std::move(tc));
    }
    turn_clients_.clear();
    set_checklist_state(CheckListState::Failed);
    components_.clear();
    local_candidates_.clear();
    remote_candidates_.clear();
    agents_.clear();
    triggered_.clear();
    triggered_seq_.clear();
    valid_count_.clear();
    valid_.clear();
    nominated_.clear();
    events_.clear();
    pending_turn_permissions_.clear();
    pending_turn_tcp_.clear();
}

// The list is sorted, so the first waiting check is the one with the highest priority. It is
// marked in progress before it is returned, so a second call gives the next one; the caller must
// start it, or it stays in progress with no request.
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

// Tells whether the component can still connect, or has connected, without a further check from
// the peer. A nominated check counts only once it has succeeded; after that, any check still to
// run is enough.
bool ConnCheckList::component_alive(std::size_t component_id) const {
    if (const auto* selected = nominated_check_of(component_id);
        selected && selected->state == CheckState::Succeeded)
        return true;
    const bool to_run = std::any_of(checks_.begin(), checks_.end(), [&](const ConnCheck& c) {
        return c.pair.local.component_id == component_id &&
               (c.state == CheckState::Waiting || c.state == CheckState::InProgress ||
                c.state == CheckState::Frozen);
    });
    if (to_run) return true;
    // The controlling agent can still nominate a valid pair. The controlled one cannot: its valid
    // pairs are worth only the peer window, or it would stay connecting for ever once the
    // controlling agent went quiet before its nomination came. A passive TCP candidate forms no
    // check of its own (its checks begin when the peer connects), so in either role it, too, is
    // worth only the peer window: a peer that never connects must not keep the component waiting.
    return controlling_ && valid_pair_count(component_id) > 0;
}

std::size_t ConnCheckList::valid_pair_count(std::size_t component_id) const {
    return static_cast<std::size_t>(
        std::count_if(valid_count_.begin(), valid_count_.end(), [&](const auto& v) {
            const auto* c = find_check(v.first);
            // valid_count_ may still hold ids of checks that have left the list, since
            // remove_check does not clear them; those are not counted.
            return c && c->pair.local.component_id == component_id;
        }));
}

// Keeps only the latest time, from which check_for_failure measures how long the peer has been
// quiet.
void ConnCheckList::note_peer_request(std::size_t component_id, Instant now) {
    last_peer_request_[component_id] = now;
}

// Fails components that can no longer connect, and returns the earliest time at which another one
// may run out of its window, so the caller knows when to ask again. Nothing is returned when no
// deadline is pending. Until both sides have ended their candidates no judgement is made, since a
// new one could still bring a working pair.
std::optional<Instant> ConnCheckList::check_for_failure(Instant now, Duration peer_window) {
    CC_SPAN(span, Debug, "check_for_failure", fmt::format("checklist.id={}", checklist_id_));
    if (state_ == CheckListState::Completed || !local_end_of_candidates_ ||
        !remote_end_of_candidates_)
        return std::nullopt;
    CC_LOG(Debug, "all candidates have arrived");
    // Set on the first call that finds both ends reached and kept after that, so repeated calls do
    // not push the deadline back.
    if (!candidates_complete_since_) candidates_complete_since_ = now;
    std::optional<Instant> next;
    bool any_alive = false;
    for (auto& [component_id, state] : components_) {
        if (component_alive(component_id)) {
            CC_LOG(Trace, "component {} has any non-failed check", component_id);
            any_alive = true;
            continue;
        }
        // Nothing of ours can succeed any more, but the peer's checks still can: they make a
        // pair of their own. Give up only once the peer has been quiet for a whole window.
        auto quiet_since = *candidates_complete_since_;
        // The later of the two times counts. With candidates complete at 10 s, a last request at
        // 12 s and a window of 5 s, the deadline is 17 s; a request at 8 s would leave it at 15 s.
        if (auto it = last_peer_request_.find(component_id); it != last_peer_request_.end())
            quiet_since = std::max(quiet_since, it->second);
        const auto deadline = quiet_since.add(peer_window);
        // At the deadline itself the window is over. Until then the component counts as alive and
        // keeps the list from failing.
        if (now < deadline) {
            any_alive = true;
            if (!next || deadline < *next) next = deadline;
            continue;
        }
        // The event is queued on the change to failed alone, so polling again does not repeat it.
        if (state != ComponentConnectionState::Failed) {
            // The application sees only the state: the log says why.
            const auto tried = checks_of_component(component_id);
            const auto valid = valid_pair_count(component_id);
            const std::string why =
                tried == 0   ? std::string("no candidate pair to check")
                : valid == 0 ? fmt::format("all {} of its checks failed", tried)
                             : fmt::format("{} of its pairs {} valid but the peer nominated none",
                                           valid, valid == 1 ? "is" : "are");
            // The duration is turned into an Instant just to print it. A window too long for
            // 64-bit nanoseconds shows as zero in the log, which does not affect the deadline.
            CC_LOG(Info, "component {} failed: {}, and the peer sent no check for {}", component_id,
                   why, Instant::from_nanos(peer_window.as_nanos_i64().value_or(0)).to_string());
            state = ComponentConnectionState::Failed;
            events_.push_back(
                ConnCheckEvent::component_state(component_id, ComponentConnectionState::Failed));
        }
    }
    // One component that is alive or within its window keeps the whole list going, even when
    // others have failed.
    if (!any_alive) set_checklist_state(CheckListState::Failed);
    return next;
}

}  // namespace kelp_ice
