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
    return fmt::format("ttype={} local.address={} remote.address={} local.ctype={} remote.ctype={} foundation={}",
                       coral_msg::to_string(p.local.transport_type), p.local.address.to_string(),
                       p.remote.address.to_string(), to_sdp_name(p.local.candidate_type),
                       to_sdp_name(p.remote.candidate_type), pair_foundation(p));
}

// Highest first: Succeeded, InProgress, Waiting, Frozen, Failed.
int state_rank(CheckState s) {
    switch (s) {
        case CheckState::Succeeded: return 4;
        case CheckState::InProgress: return 3;
        case CheckState::Waiting: return 2;
        case CheckState::Frozen: return 1;
        case CheckState::Failed: return 0;
    }
    return 0;
}

bool is_placeholder_tcp(const Candidate& local) {
    return local.transport_type == TransportType::Tcp && local.address.port == 9;
}

}  // namespace

void ConnCheckList::add_valid(ConnCheckId id, const CandidatePair& pair) {
    CC_SPAN(span, Debug, "add_valid", fmt::format("conncheck_id={} checklist_id={}", id, checklist_id_));
    if (pair.local.transport_type == TransportType::Tcp && pair.local.tcp_type == TcpType::Passive &&
        pair.local.address.port == 9) {
        CC_LOG(Warn, "not adding local passive tcp candidate without a valid port");
        return;
    }
    CC_LOG(Trace, "adding valid {} {}", id, pair_fields(pair));
    valid_.push_back(id);
}

void ConnCheckList::remove_valid(const CandidatePair& pair) {
    CC_SPAN(span, Debug, "remove_valid", fmt::format("checklist_id={}", checklist_id_));
    valid_.erase(std::remove_if(valid_.begin(), valid_.end(),
                                [&](ConnCheckId id) {
                                    const auto* c = find_check(id);
                                    return !c || pair_matches(c->pair, pair);
                                }),
                 valid_.end());
}

void ConnCheckList::nominate() {
    const ConnCheck* first_nominating = nullptr;
    for (const auto& c : checks_)
        if (c.nominate) {
            first_nominating = &c;
            break;
        }

    std::vector<std::optional<ConnCheckId>> choices;
    for (const auto& [component_id, state] : components_) {
        if (first_nominating) {
            choices.push_back(first_nominating->conncheck_id);
            continue;
        }
        std::vector<const ConnCheck*> candidates;
        for (auto id : valid_) {
            const auto* c = find_check(id);
            if (!c || c->pair.local.component_id != component_id || is_placeholder_tcp(c->pair.local)) continue;
            candidates.push_back(c);
        }
        std::stable_sort(candidates.begin(), candidates.end(), [&](const ConnCheck* a, const ConnCheck* b) {
            return pair_priority(a->pair, controlling_) < pair_priority(b->pair, controlling_);
        });
        choices.push_back(candidates.empty() ? std::nullopt : std::optional(candidates.front()->conncheck_id));
    }
    CC_LOG(Trace, "retriggered {}", fmt::join(choices | std::views::transform([](const auto& c) {
                                                  return c ? std::to_string(*c) : std::string("none");
                                              }),
                                              ", "));
    if (std::any_of(choices.begin(), choices.end(), [](const auto& c) { return !c; })) return;

    dump_check_state();
    CC_LOG(Info, "all components have successful connchecks");
    std::vector<ConnCheck> new_checks;
    for (const auto& choice : choices) {
        const auto* chosen = find_check(*choice);
        if (chosen->nominate) {
            CC_LOG(Trace, "already have nominate check for component {}", chosen->pair.local.component_id);
            continue;
        }
        const auto agent = chosen->agent_id();
        if (!agent) log::programming_error("nominated check without a STUN agent");
        auto check = ConnCheck::create(checklist_id_, chosen->pair, ConnCheckVariant::of_agent(*agent), true, controlling_,
                                       remote_credentials_);
        set_check_state(check, CheckState::Waiting);
        CC_LOG(Debug, "attempting nomination with check {}", check.conncheck_id);
        new_checks.push_back(std::move(check));
    }
    for (auto& check : new_checks) {
        add_triggered(check);
        insert_check(std::move(check));
    }
}

std::vector<ConnCheck> ConnCheckList::nominated_pair(const CandidatePair& pair) {
    const auto component = pair.local.component_id;
    CC_SPAN(span, Debug, "nominated_pair", fmt::format("component.id={}", component));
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
    CC_LOG(Info, "nominated {}", pair_fields(pair));
    const auto id = *valid_it;
    valid_.erase(valid_it);
    nominated_.push_back(id);

    triggered_.erase(std::remove_if(triggered_.begin(), triggered_.end(),
                                    [&](ConnCheckId t) {
                                        const auto* c = find_check(t);
                                        return !c || c->pair.local.component_id == component;
                                    }),
                     triggered_.end());
    auto dropped = take_checks([&](const ConnCheck& c) {
        return c.pair.local.component_id == component &&
               std::find(nominated_.begin(), nominated_.end(), c.conncheck_id) == nominated_.end();
    });

    auto nominated_check_of = [&](std::size_t comp) -> const ConnCheck* {
        for (auto n : nominated_) {
            const auto* c = find_check(n);
            if (c && c->pair.local.component_id == comp) return c;
        }
        return nullptr;
    };
    const bool all = std::all_of(components_.begin(), components_.end(),
                                 [&](const auto& c) { return nominated_check_of(c.first) != nullptr; });
    if (all) {
        CC_LOG(Info, "all {} component/s nominated, setting selected pair/s", components_.size());
        std::vector<std::size_t> done;
        for (auto n : nominated_) {
            const auto* c = find_check(n);
            if (!c) continue;
            const auto comp = c->pair.local.component_id;
            if (std::find(done.begin(), done.end(), comp) != done.end()) continue;
            done.push_back(comp);
            const auto agent = c->agent_id();
            if (!agent) log::programming_error("selected check without a STUN agent");
            SelectedPair selected{c->pair, *agent, std::nullopt};
            if (c->pair.local.candidate_type == CandidateType::Relayed)
                CC_LOG(Trace, "turn clients: {}", turn_clients_.size());
            if (const auto* tc = turn_client_for_relayed(c->pair.local.transport_type, c->pair.local.base_address))
                selected.turn = SelectedTurn{tc->client.transport(), tc->client.local_addr(), tc->client.remote_addr()};
            events_.push_back(ConnCheckEvent::selected_pair(comp, std::move(selected)));
            CC_LOG(Debug, "trying to signal component {}", comp);
            events_.push_back(ConnCheckEvent::component_state(comp, ComponentConnectionState::Connected));
        }
        set_checklist_state(CheckListState::Completed);
    }
    dump_check_state();
    return dropped;
}

std::optional<std::size_t> ConnCheckList::matching_check_idx(const CandidatePair& pair) const {
    CC_SPAN(span, Trace, "matching_check_idx", pair_fields(pair));
    std::optional<std::size_t> best;
    for (std::size_t i = 0; i < checks_.size(); ++i) {
        const auto& c = checks_[i];
        if (!pair_matches(c.pair, pair)) continue;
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

void ConnCheckList::add_triggered(const ConnCheck& check) {
    CC_SPAN(span, Debug, "add_triggered",
            fmt::format("self.checklist_id={} check.conncheck_id={}", checklist_id_, check.conncheck_id));
    auto it = std::find_if(triggered_.begin(), triggered_.end(), [&](ConnCheckId id) {
        const auto* c = find_check(id);
        return c && pair_matches(c->pair, check.pair);
    });
    if (it != triggered_.end()) {
        const auto* existing = find_check(*it);
        if ((check.nominate && !existing->nominate) || existing->state == CheckState::Failed) {
            CC_LOG(Debug, "removing existing triggered {}", existing->conncheck_id);
            triggered_.erase(it);
        } else {
            CC_LOG(Debug, "not adding duplicate triggered check");
            return;
        }
    }
    CC_LOG(Debug, "adding triggered check {}", check.conncheck_id);
    triggered_.push_back(check.conncheck_id);
}

void ConnCheckList::check_failed(ConnCheckId id) {
    auto* check = find_check(id);
    if (!check) log::programming_error(fmt::format("conncheck failure for unknown id {}", id));
    CC_LOG(Warn, "conncheck failure for id {}", id);
    set_check_state(*check, CheckState::Failed);
    if (check->nominate) {
        // No check runs on a failed list, so its components can never connect: say so rather
        // than leave them connecting for ever. (A running list has announced no component
        // connected yet.)
        if (state_ == CheckListState::Running)
            for (auto& [component_id, state] : components_)
                if (state != ComponentConnectionState::Failed) {
                    state = ComponentConnectionState::Failed;
                    events_.push_back(ConnCheckEvent::component_state(component_id, ComponentConnectionState::Failed));
                }
        set_checklist_state(CheckListState::Failed);
    }
    const auto pair = check->pair;
    remove_valid(pair);
    if (local_end_of_candidates_ && remote_end_of_candidates_) check_for_failure();
}

}  // namespace kelp_ice
