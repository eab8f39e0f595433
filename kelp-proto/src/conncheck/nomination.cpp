// The valid and nominated lists, regular nomination, pair selection and the triggered queue.
#include <algorithm>
#include <ranges>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "conncheck/checklist.hpp"
#include "conncheck/log.hpp"

namespace kelp_ice {

namespace {

std::string pair_fields(const CandidatePair& p) {
    return fmt::format(
        "ttype={} local.address={} remote.address={} local.ctype={} remote.ctype={} foundation={}",
        coral_msg::to_string(p.local.transport_type), p.local.address.to_string(),
        p.remote.address.to_string(), to_sdp_name(p.local.candidate_type),
        to_sdp_name(p.remote.candidate_type), pair_foundation(p));
}

// Highest first: Succeeded, InProgress, Waiting, Frozen, Failed.
int state_rank(CheckState s) {
    switch (s) {
        case CheckState::Succeeded:
            return 4;
        case CheckState::InProgress:
            return 3;
        case CheckState::Waiting:
            return 2;
        case CheckState::Frozen:
            return 1;
        case CheckState::Failed:
            return 0;
    }
    // Reached only when s holds a value outside the five enumerators; it then ranks like Failed.
    return 0;
}

// ICE over TCP (RFC 6544) gives active candidates port 9, the discard port, because the real port
// is not known before the connection is made.
bool is_placeholder_tcp(const Candidate& local) {
    return local.transport_type == TransportType::Tcp && local.address.port == 9;
}

}  // namespace

// valid_ keeps the order of arrival and valid_count_ the number of entries per id. The two must
// change together, because is_valid reads only the count. Adding the same id twice gives two
// entries and a count of 2.
void ConnCheckList::add_valid(ConnCheckId id, const CandidatePair& pair) {
    CC_SPAN(span, Debug, "add_valid",
            fmt::format("conncheck_id={} checklist_id={}", id, checklist_id_));
    if (pair.local.transport_type == TransportType::Tcp &&
        pair.local.tcp_type == TcpType::Passive && pair.local.address.port == 9) {
        CC_LOG(Warn, "not adding local passive tcp candidate without a valid port");
        return;
    }
    CC_LOG(Trace, "adding valid {} {}", id, pair_fields(pair));
    valid_.push_back(id);
    ++valid_count_[id];
}

// Drops the entries of every check on this pair, not just one id, and also entries whose check is
// no longer in the list.
void ConnCheckList::remove_valid(const CandidatePair& pair) {
    CC_SPAN(span, Debug, "remove_valid", fmt::format("checklist_id={}", checklist_id_));
    valid_.erase(std::remove_if(valid_.begin(), valid_.end(),
                                [&](ConnCheckId id) {
                                    const auto* c = find_check(id);
                                    const bool gone = !c || pair_matches(c->pair, pair);
                                    // The whole count can go at once: each entry of this id gets
                                    // the same answer in this pass, so none stays behind. For an
                                    // id listed twice, the second erase finds nothing and does no
                                    // harm.
                                    if (gone) valid_count_.erase(id);
                                    return gone;
                                }),
                 valid_.end());
}

bool ConnCheckList::is_valid(ConnCheckId id) const {
    return valid_count_.count(id) != 0;
}

const ConnCheck* ConnCheckList::nominated_check_of(std::size_t component_id) const {
    for (auto n : nominated_) {
        const auto* c = find_check(n);
        if (c && c->pair.local.component_id == component_id) return c;
    }
    return nullptr;
}

// True for a pair already selected or for a nominating check that may still succeed. Failed
// nominations do not count, which lets nominate() pick another pair for the component after
// check_failed().
bool ConnCheckList::has_nomination(std::size_t component_id) const {
    if (nominated_check_of(component_id)) return true;
    return std::any_of(checks_.begin(), checks_.end(), [&](const ConnCheck& c) {
        return c.nominate && c.state != CheckState::Failed &&
               c.pair.local.component_id == component_id;
    });
}

// Picks the highest priority pair among the component's valid checks, or null when there is none.
// Suppose check 5 on a base and check 6 on the reflexive address of the same path are both valid:
// valid_check_of_path() returns 6, so 5 is skipped. With 5 alone it returns 5, which then counts.
const ConnCheck* ConnCheckList::best_valid_check(std::size_t component_id) const {
    const ConnCheck* best = nullptr;
    for (auto id : valid_) {
        const auto* c = find_check(id);
        if (!c || c->pair.local.component_id != component_id || is_placeholder_tcp(c->pair.local))
            continue;
        // A check on a base whose path came back with a reflexive address stands for that path
        // only through the reflexive pair.
        if (c->pair.local.address == c->pair.local.base_address &&
            c->pair.local.candidate_type != CandidateType::Relayed &&
            valid_check_of_path(c->pair) != c)
            continue;
        // The comparison is strict, so of two equal priorities the one that became valid first
        // stays.
        if (!best || pair_priority(c->pair, controlling_) > pair_priority(best->pair, controlling_))
            best = c;
    }
    return best;
}

// Tells whether a check of the same component with a higher priority than best could still
// succeed. With best at 100 and others at 120 Failed and 110 Waiting the answer is true; once 110
// has failed too, the walk stops at 100 and the answer is false. The early break depends on
// checks_ staying sorted by priority.
bool ConnCheckList::higher_check_pending(const ConnCheck& best) const {
    const auto floor = pair_priority(best.pair, controlling_);
    for (const auto& c : checks_) {
        if (pair_priority(c.pair, controlling_) <= floor) break;  // checks are highest first
        if (c.pair.local.component_id != best.pair.local.component_id ||
            is_placeholder_tcp(c.pair.local))
            continue;
        if (c.state == CheckState::Waiting || c.state == CheckState::InProgress ||
            c.state == CheckState::Frozen)
            return true;
    }
    return false;
}

// Queues a nominating check for each component that lacks one, and does so for all of them
// together or not at all. A returned instant is when to call again because the hold is running;
// nullopt means either that nothing could be nominated yet or that the checks were queued.
std::optional<Instant> ConnCheckList::nominate(Instant now, Duration hold) {
    std::vector<std::pair<std::size_t, std::optional<ConnCheckId>>> choices;
    for (const auto& [component_id, state] : components_) {
        if (has_nomination(component_id)) {
            CC_LOG(Trace, "already have nominate check for component {}", component_id);
            continue;
        }
        const auto* best = best_valid_check(component_id);
        choices.emplace_back(component_id, best ? std::optional(best->conncheck_id) : std::nullopt);
    }
    CC_LOG(Trace, "retriggered {}",
           fmt::join(choices | std::views::transform([](const auto& c) {
                         return c.second ? std::to_string(*c.second) : std::string("none");
                     }),
                     ", "));
    // One component without a valid pair holds back the rest: with check 4 for component 1 and
    // none for component 2, neither is nominated. This return leaves a hold that has already begun
    // untouched, so its deadline still stands on the next call.
    if (choices.empty() ||
        std::any_of(choices.begin(), choices.end(), [](const auto& c) { return !c.second; }))
        return std::nullopt;

    // RFC 8445 8.1.1 leaves the moment to the agent: a better pair still being checked gets a
    // short while to succeed before the best valid one is taken.
    const bool pending = std::any_of(choices.begin(), choices.end(), [&](const auto& c) {
        return higher_check_pending(*find_check(*c.second));
    });
    if (pending && hold > Duration::zero()) {
        // The deadline is set once and not moved by later calls, so new better pairs cannot put
        // nomination off forever. With a hold of 200 ms first asked for at 1000, a call at 1150
        // still gets 1200, and a call at 1200 goes on to nominate.
        if (!nomination_hold_until_) nomination_hold_until_ = now.add(hold);
        if (now < *nomination_hold_until_) {
            CC_LOG(Trace, "holding nomination until {}", nomination_hold_until_->to_string());
            return nomination_hold_until_;
        }
    }
    nomination_hold_until_.reset();

    dump_check_state();
    CC_LOG(Info, "all components have successful connchecks");
    std::vector<ConnCheck> new_checks;
    for (const auto& [component_id, choice] : choices) {
        const auto* chosen = find_check(*choice);
        const auto agent = chosen->agent_id();
        if (!agent) log::programming_error("nominated check without a STUN agent");
        // Nomination runs a fresh check on the same pair and agent with the nominate flag set. The
        // check that made the pair valid keeps its place in valid_ meanwhile.
        auto check =
            ConnCheck::create(checklist_id_, chosen->pair, ConnCheckVariant::of_agent(*agent), true,
                              controlling_, remote_credentials_);
        set_check_state(check, CheckState::Waiting);
        CC_LOG(Debug, "attempting nomination with check {}", check.conncheck_id);
        new_checks.push_back(std::move(check));
    }
    for (auto& check : new_checks) {
        // add_triggered() reads the check's id and pair, so it has to run before the check is
        // moved into the list.
        add_triggered(check);
        insert_check(std::move(check));
    }
    return std::nullopt;
}

// Only a valid check that carries the nominate flag counts here; an ordinary valid check of the
// same pair is passed over. Returns the checks that selecting the pair removed, and an empty
// vector when no check fits.
std::vector<ConnCheck> ConnCheckList::nominated_pair(const CandidatePair& pair) {
    dump_check_state();
    auto valid_it = std::find_if(valid_.begin(), valid_.end(), [&](ConnCheckId id) {
        const auto* c = find_check(id);
        return c && c->nominate && pair_matches(c->pair, pair);
    });
    if (valid_it == valid_.end()) {
        CC_LOG(Warn, "unknown nomination for pair {}", pair_fields(pair));
        dump_check_state();
        return {};
    }
    return select_nominated(*valid_it);
}

// Moves the check from the valid to the nominated list and takes the component's other checks out
// of the list, handing them to the caller. When this was the last component without a nomination,
// the selected pairs are announced and the list becomes Completed.
std::vector<ConnCheck> ConnCheckList::select_nominated(ConnCheckId id) {
    auto* check = find_check(id);
    if (!check) log::programming_error(fmt::format("selection of unknown check {}", id));
    check->nominate = true;
    // Copied, because take_checks() below removes entries from the list and check may then no
    // longer point at this one.
    const auto pair = check->pair;
    const auto component = pair.local.component_id;
    CC_SPAN(span, Debug, "nominated_pair", fmt::format("component.id={}", component));
    CC_LOG(Info, "nominated {}", pair_fields(pair));
    if (auto v = std::find(valid_.begin(), valid_.end(), id); v != valid_.end()) {
        valid_.erase(v);
        // Only one entry was erased, so the count drops by one; an id that was added twice stays
        // valid through its other entry.
        if (--valid_count_[id] == 0) valid_count_.erase(id);
    }
    // Must come before take_checks() and the test over all components: the first spares the ids in
    // nominated_, the second looks for the component there.
    nominated_.push_back(id);

    // Erasing the sequence number is enough to cancel a queued check. The entry in triggered_
    // stays as a stale one, so the container being walked is not changed.
    for (const auto& [t, seq] : triggered_) {
        const auto* c = find_check(t);
        if (!c || c->pair.local.component_id == component) triggered_seq_.erase(t);
    }
    auto dropped = take_checks([&](const ConnCheck& c) {
        return c.pair.local.component_id == component &&
               std::find(nominated_.begin(), nominated_.end(), c.conncheck_id) == nominated_.end();
    });

    const bool all = std::all_of(components_.begin(), components_.end(), [&](const auto& c) {
        return nominated_check_of(c.first) != nullptr;
    });
    if (all) {
        CC_LOG(Info, "all {} component/s nominated, setting selected pair/s", components_.size());
        for (const auto& [comp, state] : components_) {
            // Not null here, since the test above has just found a nominated check for each
            // component.
            const auto* c = nominated_check_of(comp);
            const auto agent = c->agent_id();
            if (!agent) log::programming_error("selected check without a STUN agent");
            SelectedPair selected{c->pair, *agent, std::nullopt};
            if (c->pair.local.candidate_type == CandidateType::Relayed)
                CC_LOG(Trace, "turn clients: {}", turn_clients_.size());
            if (const auto* tc = turn_client_for_relayed(c->pair.local.transport_type,
                                                         c->pair.local.base_address))
                selected.turn = SelectedTurn{tc->client.transport(), tc->client.local_addr(),
                                             tc->client.remote_addr()};
            // The pair is queued ahead of the Connected state of the same component, so the event
            // list names the pair to use before it reports the connection.
            events_.push_back(ConnCheckEvent::selected_pair(comp, std::move(selected)));
            CC_LOG(Debug, "trying to signal component {}", comp);
            events_.push_back(
                ConnCheckEvent::component_state(comp, ComponentConnectionState::Connected));
        }
        set_checklist_state(CheckListState::Completed);
    }
    dump_check_state();
    return dropped;
}

// Several checks can exist for one pair, for example an ordinary one and its nominating one. Among
// checks with the same nominate flag the higher state_rank() wins: Waiting at position 2 loses to
// Succeeded at 5, and another Succeeded at 8 changes nothing because ties keep the earlier
// position.
std::optional<std::size_t> ConnCheckList::matching_check_idx(const CandidatePair& pair) const {
    CC_SPAN(span, Trace, "matching_check_idx", pair_fields(pair));
    // The pair's checks in list order; the walk below ranks them.
    std::vector<std::size_t> positions;
    for_each_check_of_path(pair, [&](std::size_t position) {
        if (pair_matches(checks_[position].pair, pair)) positions.push_back(position);
    });
    // The visit order of for_each_check_of_path() is not relied on; sorting makes ties fall to the
    // check that stands first in the list.
    std::sort(positions.begin(), positions.end());
    std::optional<std::size_t> best;
    for (const auto i : positions) {
        const auto& c = checks_[i];
        if (!best) {
            best = i;
            continue;
        }
        const auto& b = checks_[*best];
        CC_LOG(Trace, "comparing current best {} with {}", b.conncheck_id, c.conncheck_id);
        if (c.nominate && !b.nominate) {
            CC_LOG(Trace, "better because of nomination");
            best = i;
        } else if (state_rank(c.state) > state_rank(b.state)) {
            CC_LOG(Trace, "better because of state");
            best = i;
        }
    }
    if (best)
        CC_LOG(Trace, "found check {}", checks_[*best].conncheck_id);
    else
        CC_LOG(Trace, "could not find check");
    return best;
}

// The pointer leads into checks_, so use it before checks are inserted or removed.
ConnCheck* ConnCheckList::matching_check(const CandidatePair& pair) {
    auto idx = matching_check_idx(pair);
    return idx ? &checks_[*idx] : nullptr;
}

// Looks for a check that has succeeded and is still on the valid list. The first one found is kept
// unless it sits on a base address and a later one has a reflexive address, which then replaces
// it.
const ConnCheck* ConnCheckList::valid_check_of_path(const CandidatePair& pair) const {
    const ConnCheck* best = nullptr;
    for_each_check_of_path(pair, [&](std::size_t position) {
        const auto& c = checks_[position];
        if (c.state != CheckState::Succeeded || !is_valid(c.conncheck_id)) return;
        const bool reflexive = c.pair.local.address != c.pair.local.base_address;
        if (!best || (reflexive && best->pair.local.address == best->pair.local.base_address))
            best = &c;
    });
    return best;
}

const ConnCheck* ConnCheckList::succeeded_check_of_pair(const CandidatePair& pair) const {
    const ConnCheck* found = nullptr;
    for_each_check_of_path(pair, [&](std::size_t at) {
        const auto& c = checks_[at];
        if (!found && c.state == CheckState::Succeeded && pair_matches(c.pair, pair)) found = &c;
    });
    return found;
}

// With several waiting checks of the pair the last one visited is returned, whereas
// succeeded_check_of_pair() keeps the first.
ConnCheck* ConnCheckList::waiting_check_of_pair(const CandidatePair& pair) {
    ConnCheck* found = nullptr;
    for_each_check_of_path(pair, [&](std::size_t at) {
        auto& c = checks_[at];
        if (c.state == CheckState::Waiting && pair_matches(c.pair, pair)) found = &c;
    });
    return found;
}

// triggered_ holds the order and triggered_seq_ the current sequence number of each queued id; an
// entry counts only when both agree. If check 7 is queued with 3, cancelled and queued again with
// 9, the entry (7, 3) is stale and (7, 9) is live. At most one live entry per pair is aimed for.
void ConnCheckList::add_triggered(const ConnCheck& check) {
    CC_SPAN(span, Debug, "add_triggered",
            fmt::format("self.checklist_id={} check.conncheck_id={}", checklist_id_,
                        check.conncheck_id));
    // The queued check of the same pair, if any.
    std::optional<ConnCheckId> queued;
    for_each_check_of_path(check.pair, [&](std::size_t position) {
        const auto& c = checks_[position];
        if (!queued && triggered_seq_.count(c.conncheck_id) && pair_matches(c.pair, check.pair))
            queued = c.conncheck_id;
    });
    // An ordinary check that is queued already keeps its place instead of moving to the back.
    if (queued && *queued == check.conncheck_id && !check.nominate) {
        CC_LOG(Debug, "not adding duplicate triggered check");
        return;
    }
    if (queued) {
        const auto* existing = find_check(*queued);
        // The queued check gives way to a nomination when it is an ordinary one, when it has
        // failed, or when it is this same check, now nominating, which must move forward.
        // Otherwise the queued one stays and the new one is not added.
        if ((check.nominate && !existing->nominate) || existing->state == CheckState::Failed ||
            *queued == check.conncheck_id) {
            CC_LOG(Debug, "removing existing triggered {}", existing->conncheck_id);
            triggered_seq_.erase(*queued);
        } else {
            CC_LOG(Debug, "not adding duplicate triggered check");
            return;
        }
    }
    CC_LOG(Debug, "adding triggered check {}", check.conncheck_id);
    // Entries left behind by removals go when they reach the front, or here when they pile up.
    if (triggered_.size() > 2 * triggered_seq_.size() + 16) {
        std::erase_if(triggered_, [&](const auto& e) {
            auto live = triggered_seq_.find(e.first);
            return live == triggered_seq_.end() || live->second != e.second;
        });
    }
    const auto seq = next_triggered_seq_++;
    triggered_seq_[check.conncheck_id] = seq;
    if (!check.nominate) {
        triggered_.emplace_back(check.conncheck_id, seq);
        return;
    }
    // A nomination decides the connection: it goes ahead of the ordinary triggered checks, behind
    // the nominations queued before it.
    auto it = triggered_.begin();
    // Walks past stale entries and earlier nominations and stops at the first live ordinary check.
    // In a queue of stale, nomination A, ordinary B, a new nomination lands between A and B.
    while (it != triggered_.end()) {
        auto live = triggered_seq_.find(it->first);
        const auto* c = find_check(it->first);
        const bool stale = live == triggered_seq_.end() || live->second != it->second || !c;
        if (!stale && !c->nominate) break;
        ++it;
    }
    triggered_.emplace(it, check.conncheck_id, seq);
}

// Marks the check Failed, cancels its queued entry and takes its pair off the valid list. An id
// that is not in the list is treated as an internal error and ends the process.
void ConnCheckList::check_failed(ConnCheckId id) {
    auto* check = find_check(id);
    if (!check) log::programming_error(fmt::format("conncheck failure for unknown id {}", id));
    CC_LOG(Warn, "conncheck failure for id {}", id);
    set_check_state(*check, CheckState::Failed);
    triggered_seq_.erase(id);
    // A failed nomination leaves the component to its other pairs: the controlling agent
    // nominates the next valid one, and the component fails only when nothing is left.
    const auto pair = check->pair;
    // Clears the whole pair, including the earlier ordinary check that had made it valid.
    // Otherwise best_valid_check() could choose the same pair again right after its nomination
    // failed.
    remove_valid(pair);
}

// Decides whether a nomination by the peer may stand for the component. Once a pair is selected,
// only its own path is accepted. Before that, a first nomination or a repeat on the same path is
// accepted, and a different path only when the earlier one has failed.
bool ConnCheckList::takes_peer_nomination(const CandidatePair& pair) const {
    const auto component = pair.local.component_id;
    if (const auto* n = nominated_check_of(component)) return same_path(n->pair, pair);
    auto it = peer_nominations_.find(component);
    if (it == peer_nominations_.end() || same_path(it->second, pair)) return true;
    // The earlier nomination is over when none of its checks can succeed any more.
    bool alive = false;
    // If no check is left on the earlier path, alive stays false and the new nomination is
    // accepted.
    for_each_check_of_path(it->second, [&](std::size_t position) {
        alive = alive || checks_[position].state != CheckState::Failed;
    });
    return !alive;
}

// Keeps one pair per component and overwrites the earlier one without asking;
// takes_peer_nomination() is the test for whether that is allowed.
void ConnCheckList::note_peer_nomination(const CandidatePair& pair) {
    peer_nominations_.insert_or_assign(pair.local.component_id, pair);
}

bool ConnCheckList::peer_nominated(const CandidatePair& pair) const {
    auto it = peer_nominations_.find(pair.local.component_id);
    return it != peer_nominations_.end() && same_path(it->second, pair);
}

}  // namespace kelp_ice
