// The check-list set's poll step (TURN upkeep, events, timeouts, pacing, the choice and start of
// the next check) and the check-list half of the transmit step.
#include <algorithm>
#include <set>

#include <fmt/format.h>

#include "conncheck/checklist_set.hpp"
#include "conncheck/log.hpp"
#include "conncheck/request.hpp"

namespace kelp_ice {

using coral_agent::StunAgentPollRet;
using reef_client::TurnEvent;
using reef_client::TurnPollRet;

namespace {

constexpr Duration kNothingDue = Duration::from_secs(99999);
// A closing TURN client asking again and again for a TCP socket must not keep the poll busy.
constexpr int kMaxIgnoredSocketRequests = 16;

}  // namespace

Duration ConnCheckListSet::peer_check_window() const {
    const auto schedule = coral_agent::RetransmitSchedule::compute(request_rto_.value_or(RequestRto{}), TransportType::Udp);
    Duration total = schedule.last_retransmit_timeout;
    for (std::size_t i = 0; i < schedule.count; ++i) total = total.saturating_add(schedule.wait(i));
    return total;
}

Duration ConnCheckListSet::nomination_hold() const { return timing_advance_.saturating_mul(kNominationHoldTas); }

Instant ConnCheckListSet::earliest_send(Instant now) const {
    return last_send_time_ ? last_send_time_->add(timing_advance_) : now;
}

void ConnCheckListSet::lower_wait(Instant& wait, Instant t, Instant now) const {
    if (t < wait) wait = std::max(t, earliest_send(now));
}

CheckListSetPollRet ConnCheckListSet::check_set_poll(Instant now) {
    if (!outgoing_.empty() || !ready_.empty()) {
        CC_LOG(Trace, "have pending transmits/messages");
        return CheckListSetPollRet::wait(now);
    }
    if (lists_.empty()) return closing_ ? CheckListSetPollRet::closed() : CheckListSetPollRet::wait(now.add(kNothingDue));

    turn_transmit_due_ = false;
    // Ta paces checks, not TURN traffic: a client with something to send is served at once.
    auto unpaced = [&](CheckListSetPollRet r) {
        if (turn_transmit_due_ && r.kind == CheckListSetPollRet::Kind::WaitUntil) r.wait_until = now;
        return r;
    };
    const auto start = last_served_;
    Instant wait = now.add(kNothingDue);
    std::size_t n_running = 0;
    bool all_failed = true;
    bool turn_closed = closing_;
    while (true) {
        auto pos = last_served_ + 1;
        if (pos >= lists_.size()) pos = 0;
        last_served_ = pos;
        if (auto r = serve_list(pos, now, wait, n_running, all_failed, turn_closed)) return unpaced(std::move(*r));
        if (pos == start) break;
    }
    CC_LOG(Debug, "nothing to do yet n-running:{} completed:{} all-failed:{} turn-closed:{}", n_running, completed_,
           all_failed, turn_closed);
    if (n_running == 0 && !completed_) {
        completed_ = true;
        return CheckListSetPollRet::completed();
    }
    if (!remove_sockets_.empty()) {
        auto r = remove_sockets_.front();
        remove_sockets_.pop_front();
        return CheckListSetPollRet::socket(CheckListSetPollRet::Kind::RemoveSocket, r);
    }
    if (all_failed && turn_closed) return CheckListSetPollRet::closed();
    return unpaced(CheckListSetPollRet::wait(wait));
}

std::optional<CheckListSetPollRet> ConnCheckListSet::serve_list(std::size_t position, Instant now, Instant& wait,
                                                                std::size_t& n_running, bool& all_failed,
                                                                bool& turn_closed) {
    auto& list = lists_[position];
    const auto list_id = list.checklist_id_;
    auto remove_socket = [&](TransportType t, const SocketAddr& local, const SocketAddr& remote) {
        return CheckListSetPollRet::socket(CheckListSetPollRet::Kind::RemoveSocket, RemoveSocket{list_id, 1, t, local, remote});
    };

    // 1. TURN permissions pairing asked for.
    while (!list.pending_turn_permissions_.empty()) {
        auto p = list.pending_turn_permissions_.front();
        list.pending_turn_permissions_.pop_front();
        CC_LOG(Trace, "have pending turn permission for id {}, {}, {}", p.turn_id, coral_msg::to_string(p.transport),
               p.peer.to_string());
        auto* tc = list.turn_client_by_id(p.turn_id);
        if (!tc) continue;
        if (auto r = tc->client.create_permission(p.transport, p.peer, now); !r)
            CC_LOG(Warn, "received error trying to create a permission to {}: {}", p.peer.to_string(),
                   reef_client::to_string(r.error()));
    }

    // 2. Active TURN clients: their events, then their own poll.
    for (std::size_t i = 0; i < list.turn_clients_.size(); ++i) {
        const auto client_id = list.turn_clients_[i].id;
        while (auto ev = list.turn_clients_[i].client.poll_event()) {
            switch (ev->kind) {
                case TurnEvent::Kind::PermissionCreateFailed:
                    list.forget_permission(client_id, ev->transport, ev->peer_ip);
                    for (auto& c : list.checks_)
                        if (c.pair.local.candidate_type == CandidateType::Relayed &&
                            c.pair.local.transport_type == ev->transport && IpAddr::of(c.pair.remote.address) == ev->peer_ip) {
                            ConnCheckList::set_check_state(c, CheckState::Failed);
                            list.triggered_seq_.erase(c.conncheck_id);  // nothing to send it through
                        }
                    break;
                case TurnEvent::Kind::TcpConnected: {
                    auto it = std::find_if(list.pending_turn_tcp_.begin(), list.pending_turn_tcp_.end(),
                                           [&](const PendingTurnTcp& p) { return p.peer_addr == ev->addr && p.turn_id == client_id; });
                    if (it == list.pending_turn_tcp_.end()) break;
                    auto pending = *it;
                    *it = list.pending_turn_tcp_.back();
                    list.pending_turn_tcp_.pop_back();
                    auto* check = list.find_check(pending.conncheck_id);
                    if (!check) break;
                    StunAgentId agent_id;
                    if (auto* a = list.find_stun_agent(TransportType::Tcp, pending.relayed_addr, pending.peer_addr)) {
                        agent_id = a->id;
                    } else {
                        auto agent = StunAgent::builder(TransportType::Tcp, pending.relayed_addr)
                                         .remote_addr(pending.peer_addr)
                                         .build();
                        agent_id = list.add_stun_agent(std::move(agent), client_id).first;
                    }
                    check = list.find_check(pending.conncheck_id);
                    check->variant = ConnCheckVariant::of_agent(agent_id);
                    queue_check_request(position, *check, client_id);
                    break;
                }
                case TurnEvent::Kind::TcpConnectFailed: {
                    auto it = std::find_if(list.pending_turn_tcp_.begin(), list.pending_turn_tcp_.end(),
                                           [&](const PendingTurnTcp& p) { return p.peer_addr == ev->addr; });
                    if (it == list.pending_turn_tcp_.end()) break;
                    *it = list.pending_turn_tcp_.back();
                    list.pending_turn_tcp_.pop_back();
                    const auto peer = ev->addr;
                    list.take_checks([&](const ConnCheck& c) { return c.pair.remote.address == peer; });
                    break;
                }
                default: break;
            }
        }
        auto& tc = list.turn_clients_[i];
        const auto r = tc.client.poll(now);
        switch (r.kind) {
            case TurnPollRet::Kind::AllocateTcpSocket: {
                auto it = std::find_if(list.pending_turn_tcp_.begin(), list.pending_turn_tcp_.end(), [&](const PendingTurnTcp& p) {
                    return p.turn_id == client_id && p.peer_addr == r.peer_addr && p.turn_addr == r.socket.to;
                });
                if (it != list.pending_turn_tcp_.end()) {
                    it->turn_connect_id = r.id;
                    return CheckListSetPollRet::socket(CheckListSetPollRet::Kind::AllocateSocket,
                                                       RemoveSocket{list_id, 1, r.socket.transport, r.socket.from, r.socket.to});
                }
                break;
            }
            case TurnPollRet::Kind::WaitUntil:
                turn_closed = false;
                if (r.wait_until <= now)
                    turn_transmit_due_ = true;
                else
                    lower_wait(wait, r.wait_until, now);
                break;
            case TurnPollRet::Kind::TcpClose: return remove_socket(tc.client.transport(), r.local_addr, r.remote_addr);
            case TurnPollRet::Kind::Closed: break;
        }
    }

    // 3. TURN clients being released.
    for (std::size_t i = 0; i < list.closing_turn_clients_.size();) {
        auto& tc = list.closing_turn_clients_[i];
        while (tc.client.poll_event()) {
            // Nothing of a client being released matters any more; left queued, they would make
            // it ask to be polled again at once for ever.
        }
        auto r = tc.client.poll(now);
        for (int n = 0; r.kind == TurnPollRet::Kind::AllocateTcpSocket && n < kMaxIgnoredSocketRequests; ++n)
            r = tc.client.poll(now);
        if (r.kind == TurnPollRet::Kind::WaitUntil) {
            turn_closed = false;
            if (r.wait_until <= now)
                turn_transmit_due_ = true;
            else
                lower_wait(wait, r.wait_until, now);
            ++i;
        } else if (r.kind == TurnPollRet::Kind::TcpClose) {
            return remove_socket(tc.client.transport(), r.local_addr, r.remote_addr);
        } else if (r.kind == TurnPollRet::Kind::Closed) {
            const auto transport = tc.client.transport();
            const auto local = tc.client.local_addr();
            const auto server = tc.client.remote_addr();
            list.closing_turn_clients_.erase(list.closing_turn_clients_.begin() + static_cast<std::ptrdiff_t>(i));
            const bool used = std::any_of(list.agents_.begin(), list.agents_.end(), [&](const CheckListAgent& a) {
                return a.agent.transport() == transport && a.agent.local_addr() == local &&
                       (transport == TransportType::Udp || a.agent.remote_addr() == std::optional<SocketAddr>(server));
            });
            if (!used) return remove_socket(transport, local, server);
        } else {
            ++i;
        }
    }

    // 4. Queued component events.
    if (!list.events_.empty()) {
        auto ev = std::move(list.events_.front());
        list.events_.pop_front();
        if (ev.kind == ConnCheckEvent::Kind::SelectedPair) purge_failed_checks(position, now);
        return CheckListSetPollRet::of_event(list_id, std::move(ev));
    }

    // 5. Checks in progress.
    const bool was_running = list.state_ == CheckListState::Running;
    if (was_running) {
        ++n_running;
        // Each STUN agent once, however many checks it carries: it reports every request that
        // ended, then its next deadline.
        std::vector<StunAgentId> agents;
        for (const auto& c : list.checks_)
            if (c.state == CheckState::InProgress && c.agent_id() &&
                std::find(agents.begin(), agents.end(), *c.agent_id()) == agents.end())
                agents.push_back(*c.agent_id());
        for (const auto agent_id : agents) {
            if (auto* a = list.stun_agent_by_id(agent_id)) {
                CC_LOG(Trace, "polling existing stun requests of agent {}", agent_id);
                while (true) {
                    const auto r = coral_agent::stun_agent_poll(a->agent, now);
                    if (r.kind == StunAgentPollRet::Kind::WaitUntil) {
                        if (r.wait_until < wait) {
                            CC_LOG(Trace, "stun poll ret {}", r.wait_until.to_string());
                            lower_wait(wait, r.wait_until, now);
                        }
                        break;
                    }
                    if (auto* c = list.find_check_by_request(r.transaction_id)) {
                        list.cancel_check_retransmissions(c->conncheck_id);
                        list.check_failed(c->conncheck_id);
                    }
                }
            } else if (auto* tc = list.turn_client_by_id(agent_id)) {
                const auto r = tc->client.poll(now);
                if (r.kind == TurnPollRet::Kind::WaitUntil) lower_wait(wait, r.wait_until, now);
                if (r.kind == TurnPollRet::Kind::TcpClose)
                    return remove_socket(tc->client.transport(), r.local_addr, r.remote_addr);
            } else {
                CC_LOG(Error, "a check names no STUN agent or TURN client {}", agent_id);
            }
        }

        // Nomination, when it waits for a better pair or a failed one left a component without.
        if (controlling_)
            if (auto due = list.nominate(now, nomination_hold())) lower_wait(wait, *due, now);

        // 6. Pacing.
        if (last_send_time_) {
            CC_LOG(Trace, "last send time {}", last_send_time_->to_string());
            if (last_send_time_->add(timing_advance_) > now) {
                CC_LOG(Trace, "last send time too close to the past, waiting");
                return CheckListSetPollRet::wait(last_send_time_->add(timing_advance_));
            }
        }
    }

    // 7. Failure of the list.
    if (auto due = list.check_for_failure(now, peer_check_window())) lower_wait(wait, *due, now);
    CC_LOG(Trace, "checklist id:{} state: {}", list_id, to_string(list.state_));
    if (list.state_ == CheckListState::Failed && was_running) --n_running;
    if (list.state_ != CheckListState::Failed) all_failed = false;

    // 8. The next check.
    std::optional<ConnCheckId> next;
    {
        CC_SPAN(span, Info, "next_check", fmt::format("checklist_id={}", list_id));
        next = choose_next_check(position);
        CC_LOG(Info, "next check {}", next ? std::to_string(*next) : std::string("none"));
    }
    if (next) return start_check(position, *next, now);
    return std::nullopt;
}

std::optional<ConnCheckId> ConnCheckListSet::choose_next_check(std::size_t position) {
    auto& list = lists_[position];
    if (list.state_ != CheckListState::Running) return std::nullopt;
    list.dump_check_state();

    while (!list.triggered_.empty()) {
        const auto [id, seq] = list.triggered_.front();
        list.triggered_.pop_front();
        auto live = list.triggered_seq_.find(id);
        if (live == list.triggered_seq_.end() || live->second != seq) continue;
        list.triggered_seq_.erase(live);
        auto* c = list.find_check(id);
        if (!c || c->stun_request) continue;
        ConnCheckList::set_check_state(*c, CheckState::InProgress);
        CC_LOG(Trace, "next check was a triggered check {}", id);
        return id;
    }
    if (auto* c = list.next_waiting()) {
        CC_LOG(Trace, "next check was a waiting check {}", c->conncheck_id);
        return c->conncheck_id;
    }

    // Unfreeze the first check of every foundation that nothing is working on.
    std::set<std::string> foundations;
    for (const auto& l : lists_)
        for (const auto& c : l.checks_) foundations.insert(pair_foundation(c.pair));
    std::set<std::string> qualifying;
    for (const auto& f : foundations) {
        bool ok = true;
        for (const auto& l : lists_)
            for (const auto& c : l.checks_) {
                if (pair_foundation(c.pair) != f) continue;
                if (c.state == CheckState::Waiting || c.state == CheckState::InProgress || !l.permission_ready(c)) ok = false;
            }
        if (ok) qualifying.insert(f);
    }
    CC_LOG(Trace, "current foundations not waiting or in progress: {}", qualifying.size());
    std::set<std::string> unfrozen;
    for (auto& l : lists_)
        for (auto& c : l.checks_) {
            if (c.state != CheckState::Frozen) continue;
            auto f = pair_foundation(c.pair);
            if (!qualifying.count(f) || unfrozen.count(f)) continue;
            ConnCheckList::set_check_state(c, CheckState::Waiting);
            unfrozen.insert(std::move(f));
        }
    if (auto* c = list.next_waiting()) {
        CC_LOG(Trace, "next check was a frozen check {}", c->conncheck_id);
        return c->conncheck_id;
    }
    CC_LOG(Trace, "no next check for stream");
    return std::nullopt;
}

void ConnCheckListSet::queue_check_request(std::size_t position, ConnCheck& check, std::optional<StunAgentId> turn_id) {
    auto& list = lists_[position];
    // The controlled agent never sends USE-CANDIDATE (RFC 8445 7.1.1); its nominate flag only
    // records that the peer nominated the pair.
    auto req = build_check_request(peer_reflexive_priority(check.pair.local), check.nominate && controlling_,
                                   controlling_, tie_breaker_, list.local_credentials_.ufrag, list.remote_credentials_);
    if (!req) {
        // Nothing can ever be sent for it (credentials too long for USERNAME): fail it.
        CC_LOG(Warn, "failed to build the request of check {}: {}", check.conncheck_id, req.error().to_string());
        ConnCheckList::set_check_state(check, CheckState::Failed);
        return;
    }
    list.set_check_request(check, req->transaction_id);
    check.controlling = controlling_;
    outgoing_.push_back(OutgoingStunMessage{list.checklist_id_, *check.agent_id(), true, std::move(req->bytes),
                                            check.pair.remote.address, turn_id});
}

std::optional<CheckListSetPollRet> ConnCheckListSet::start_check(std::size_t position, ConnCheckId id, Instant now) {
    auto& list = lists_[position];
    auto* check = list.find_check(id);
    if (!check) return std::nullopt;
    CC_LOG(Trace, "starting conncheck");
    const auto& local = check->pair.local;
    std::optional<StunAgentId> turn_id;
    std::optional<SocketAddr> turn_server;
    if (local.candidate_type == CandidateType::Relayed)
        if (auto* tc = list.turn_client_for_relayed(local.transport_type, local.base_address)) {
            turn_id = tc->id;
            turn_server = tc->client.remote_addr();
        }

    if (auto* st = list.component_state(local.component_id);
        st && (*st == ComponentConnectionState::New || *st == ComponentConnectionState::Failed)) {
        *st = ComponentConnectionState::Connecting;
        list.events_.push_back(ConnCheckEvent::component_state(local.component_id, ComponentConnectionState::Connecting));
    }
    CC_LOG(Debug, "starting connectivity check {}", check->debug_string());
    if (check->stun_request) log::programming_error("Attempt was made to start an already started check");

    if (check->agent_id()) {
        queue_check_request(position, *check, turn_id);
    } else if (!turn_id) {
        return CheckListSetPollRet::socket(
            CheckListSetPollRet::Kind::AllocateSocket,
            RemoveSocket{list.checklist_id_, local.component_id, TransportType::Tcp, local.base_address, check->pair.remote.address});
    } else {
        list.pending_turn_tcp_.push_back(
            PendingTurnTcp{*turn_id, id, local.base_address, *turn_server, check->pair.remote.address, std::nullopt, false});
        const auto peer = check->pair.remote.address;
        if (auto r = list.turn_client_by_id(*turn_id)->client.tcp_connect(peer, now); !r)
            CC_LOG(Warn, "TURN client refused to connect to {}: {}", peer.to_string(), reef_client::to_string(r.error()));
    }

    if (!list.events_.empty()) {
        auto ev = std::move(list.events_.front());
        list.events_.pop_front();
        if (ev.kind == ConnCheckEvent::Kind::SelectedPair) purge_failed_checks(position, now);
        return CheckListSetPollRet::of_event(list.checklist_id_, std::move(ev));
    }
    return CheckListSetPollRet::wait(now);
}

std::optional<Transmit> ConnCheckListSet::relay_or_frame(ConnCheckList& list, const CheckListAgent& agent, Transmit t,
                                                         std::optional<StunAgentId> turn_id, Instant now) {
    if (agent.agent.transport() == TransportType::Tcp) t.data = coral_msg::Data::owned(tcp_frame(t.data.bytes()));
    if (!turn_id) return std::move(t).into_owned();
    auto* tc = list.turn_client_by_id(*turn_id);
    if (!tc) return std::nullopt;
    auto r = tc->client.send_to(agent.agent.transport(), t.to, std::move(t.data), now);
    if (!r) {
        CC_LOG(Warn, "error sending: {}", reef_client::to_string(r.error()));
        return std::nullopt;
    }
    if (!*r) return std::nullopt;
    return std::move(**r).into_owned();
}

std::optional<CheckListTransmit> ConnCheckListSet::poll_transmit(Instant now) {
    if (!ready_.empty()) {
        auto t = std::move(ready_.front());
        ready_.pop_front();
        CC_LOG(Trace, "pending {} {} -> {} transmit of {} bytes", coral_msg::to_string(t.transmit.transport),
               t.transmit.from.to_string(), t.transmit.to.to_string(), t.transmit.data.size());
        return t;
    }
    while (!outgoing_.empty()) {
        auto m = std::move(outgoing_.front());
        outgoing_.pop_front();
        auto* list = list_by_id(m.checklist_id);
        if (!list) continue;
        auto* agent = list->stun_agent_by_id(m.agent_id);
        if (!agent) continue;
        std::optional<Transmit> sent;
        if (m.is_request) {
            CC_LOG(Debug, "Sending request {} bytes to {} using agent: {} and turn id {}", m.data.size(), m.to.to_string(),
                   m.agent_id, m.turn_id ? std::to_string(*m.turn_id) : std::string("None"));
            auto tid = coral_msg::MessageHeader::from_bytes(m.data);
            auto r = coral_agent::stun_agent_send_request(agent->agent, std::move(m.data), m.to, now);
            if (!r) {
                CC_LOG(Warn, "error sending: {}", r.error().to_string());
                continue;
            }
            if (request_rto_) {
                auto req = tid ? coral_agent::StunRequestMut::lookup(agent->agent, tid->transaction_id) : std::nullopt;
                if (!req) log::programming_error("Just sent request does not exist!");
                req->set_request_rto(*request_rto_);
            }
            sent = std::move(*r).into_owned();
        } else {
            CC_LOG(Debug, "Sending response {} bytes to {}", m.data.size(), m.to.to_string());
            auto r = coral_agent::stun_agent_send(agent->agent, coral_msg::Data::owned(std::move(m.data)), m.to, now);
            if (!r) {
                CC_LOG(Warn, "error sending: {}", r.error().to_string());
                continue;
            }
            sent = std::move(*r).into_owned();
        }
        auto out = relay_or_frame(*list, *agent, std::move(*sent), m.turn_id, now);
        if (!out) continue;
        // Ta paces our requests (RFC 8445 6.1.4.2): answering a peer that checks faster must not
        // push our own checks back.
        if (m.is_request) last_send_time_ = now;
        return CheckListTransmit{m.checklist_id, std::move(*out)};
    }

    // TURN clients pace their own requests; their traffic does not hold back the checks.
    for (auto& list : lists_)
        for (auto* clients : {&list.turn_clients_, &list.closing_turn_clients_})
            for (auto& tc : *clients)
                if (auto t = tc.client.poll_transmit(now)) return CheckListTransmit{list.checklist_id_, std::move(*t).into_owned()};

    if (last_send_time_ && now < last_send_time_->add(timing_advance_)) return std::nullopt;
    for (auto& list : lists_) {
        for (auto& agent : list.agents_) {
            auto t = coral_agent::stun_agent_poll_transmit(agent.agent, now);
            if (!t) continue;
            last_send_time_ = now;
            auto out = relay_or_frame(list, agent, std::move(*t), agent.turn, now);
            if (!out) return std::nullopt;
            return CheckListTransmit{list.checklist_id_, std::move(*out)};
        }
    }
    return std::nullopt;
}

}  // namespace kelp_ice
