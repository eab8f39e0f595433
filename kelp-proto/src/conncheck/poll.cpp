// The check-list set's poll step: it runs each list's parts in turn (TURN upkeep, events, timers
// of checks in progress, nomination), paces the lists' deadlines by Ta, chooses the next check
// across lists and sends it; and the check-list half of the transmit step.
#include <algorithm>
#include <map>
#include <set>
#include <string>

#include <fmt/format.h>

#include "conncheck/checklist_set.hpp"
#include "conncheck/log.hpp"
#include "conncheck/request.hpp"

namespace kelp_ice {

namespace {

// The wait used when no list has a deadline, so that a poll result still carries a real instant.
constexpr Duration kNothingDue = Duration::from_secs(99999);

// An empty t changes nothing, and an empty wake counts as later than any instant.
void keep_earliest(std::optional<Instant>& wake, const std::optional<Instant>& t) {
    if (t && (!wake || *t < *wake)) wake = t;
}

}  // namespace

// Adds up the waits between the transmissions of a UDP request and the final timeout, which is how
// long a request with these settings can stay unanswered. Waits of 500, 1000 and 2000 ms with a
// last timeout of 8000 ms would give 11500 ms. The default RTO is used when none is configured.
Duration ConnCheckListSet::peer_check_window() const {
    const auto schedule = coral_agent::RetransmitSchedule::compute(
        request_rto_.value_or(RequestRto{}), TransportType::Udp);
    Duration total = schedule.last_retransmit_timeout;
    for (std::size_t i = 0; i < schedule.count; ++i) total = total.saturating_add(schedule.wait(i));
    return total;
}

// The hold is a multiple of Ta, so it grows with the pace at which checks can be sent.
Duration ConnCheckListSet::nomination_hold() const {
    return timing_advance_.saturating_mul(kNominationHoldTas);
}

// Before the first send there is nothing to keep a distance from, so now is allowed. The result
// can lie in the past when the last send is more than Ta ago.
Instant ConnCheckListSet::earliest_send(Instant now) const {
    return last_send_time_ ? last_send_time_->add(timing_advance_) : now;
}

// Waking before Ta allows a send would be useless, so an earlier deadline is pushed back to that
// moment. With a last send at 100, Ta of 50 and t at 110, the wait becomes 150.
void ConnCheckListSet::lower_wait(Instant& wait, Instant t, Instant now) const {
    if (t < wait) wait = std::max(t, earliest_send(now));
}

// Serves the lists in turn until one of them produces a result, and only after a full round
// without one decides about completion, socket removal and closing. The caller has to empty
// poll_transmit() first: while anything is queued there, the answer is to come back at once.
CheckListSetPollRet ConnCheckListSet::check_set_poll(Instant now) {
    if (!outgoing_.empty() || !ready_.empty()) {
        CC_LOG(Trace, "have pending transmits/messages");
        return CheckListSetPollRet::wait(now);
    }
    if (lists_.empty())
        return closing_ ? CheckListSetPollRet::closed()
                        : CheckListSetPollRet::wait(now.add(kNothingDue));

    // Ta paces checks, not TURN traffic: a client with something to send is served at once.
    bool transmit_due = false;
    // Only the wait time is changed; events and socket requests pass through as they are.
    auto unpaced = [&](CheckListSetPollRet r) {
        if (transmit_due && r.kind == CheckListSetPollRet::Kind::WaitUntil) r.wait_until = now;
        return r;
    };
    const auto start = last_served_;
    Instant wait = now.add(kNothingDue);
    std::size_t n_running = 0;
    bool all_failed = true;
    bool turn_closed = closing_;
    while (true) {
        // Goes on after the list served last, so one busy list cannot starve the others. With
        // three lists and last_served_ at 1 the order is 2, 0, 1, and reaching the starting list
        // ends the round.
        auto pos = last_served_ + 1;
        if (pos >= lists_.size()) pos = 0;
        last_served_ = pos;
        auto served = serve_list(pos, now);
        transmit_due = transmit_due || served.transmit_due;
        // Leaves the round early, so the totals used below are only ever judged after each list
        // has been served.
        if (served.result) return unpaced(std::move(*served.result));
        if (served.wake) lower_wait(wait, *served.wake, now);
        if (served.running) ++n_running;
        if (!served.failed) all_failed = false;
        if (served.turn_active) turn_closed = false;
        if (pos == start) break;
    }
    CC_LOG(Debug, "nothing to do yet n-running:{} completed:{} all-failed:{} turn-closed:{}",
           n_running, completed_, all_failed, turn_closed);
    // The flag makes this a single report; later polls pass on to the steps below, which could not
    // be reached otherwise.
    if (n_running == 0 && !completed_) {
        completed_ = true;
        return CheckListSetPollRet::completed();
    }
    if (!remove_sockets_.empty()) {
        auto r = remove_sockets_.front();
        remove_sockets_.pop_front();
        return CheckListSetPollRet::socket(CheckListSetPollRet::Kind::RemoveSocket, r);
    }
    // turn_closed starts out as closing_, so this needs a set that is being closed, with every
    // list Failed and no TURN client active.
    if (all_failed && turn_closed) return CheckListSetPollRet::closed();
    return unpaced(CheckListSetPollRet::wait(wait));
}

CheckListSetPollRet ConnCheckListSet::hand_out_event(std::size_t position, ConnCheckEvent event,
                                                     Instant now) {
    if (event.kind == ConnCheckEvent::Kind::SelectedPair) purge_failed_checks(position, now);
    return CheckListSetPollRet::of_event(lists_[position].checklist_id(), std::move(event));
}

// Runs the parts of one list in a fixed order and stops at the first that yields a result. On such
// an early return failed and running may still be unset, which does no harm because
// check_set_poll() returns the result without reading them.
ConnCheckListSet::ListServed ConnCheckListSet::serve_list(std::size_t position, Instant now) {
    auto& list = lists_[position];
    const auto list_id = list.checklist_id();
    ListServed served;
    // A part that ends the poll step ends serving the list; what it found counts otherwise.
    auto take = [&](ListPollPart part) {
        keep_earliest(served.wake, part.wake);
        served.transmit_due = served.transmit_due || part.transmit_due;
        served.turn_active = served.turn_active || part.turn_active;
        if (part.result) served.result = std::move(part.result);
        return served.result.has_value();
    };

    list.request_turn_permissions(now);
    auto turn = list.poll_turn_clients(now);
    // Checks whose TCP connection through TURN came up send their requests now.
    for (const auto& [check_id, client_id] : turn.connected)
        if (auto* check = list.find_check(check_id))
            queue_check_request(position, *check, client_id);
    if (take(std::move(turn)) || take(list.poll_closing_turn_clients(now))) return served;

    // One event is handed out per step, and before a new check is started, so waiting events are
    // not delayed by further sends.
    if (auto event = list.take_event()) {
        served.result = hand_out_event(position, std::move(*event), now);
        return served;
    }

    // Read before the steps below, which may change the state. A list that fails during this step
    // then counts as failed and not as running.
    const bool was_running = list.state() == CheckListState::Running;
    if (was_running) {
        if (take(list.poll_checks_in_progress(now))) return served;
        // Nomination, when it waits for a better pair or a failed one left a component without.
        if (controlling_) keep_earliest(served.wake, list.nominate(now, nomination_hold()));
        if (last_send_time_) {
            CC_LOG(Trace, "last send time {}", last_send_time_->to_string());
            // last_send_time_ is shared by the lists, so a send for one delays the next check of
            // them all, and the whole poll step can end here. With a last send at 100 and Ta of
            // 50, a poll at 120 waits until 150 and a poll at 150 goes on. Timers and nomination
            // come earlier and are not held up.
            if (last_send_time_->add(timing_advance_) > now) {
                CC_LOG(Trace, "last send time too close to the past, waiting");
                served.result = CheckListSetPollRet::wait(last_send_time_->add(timing_advance_));
                return served;
            }
        }
    }

    keep_earliest(served.wake, list.check_for_failure(now, peer_check_window()));
    CC_LOG(Trace, "checklist id:{} state: {}", list_id, to_string(list.state()));
    served.failed = list.state() == CheckListState::Failed;
    served.running = was_running && !served.failed;

    std::optional<ConnCheckId> next;
    {
        CC_SPAN(span, Info, "next_check", fmt::format("checklist_id={}", list_id));
        next = choose_next_check(position);
        CC_LOG(Info, "next check {}", next ? std::to_string(*next) : std::string("none"));
    }
    // start_check() may return nothing; the result then stays empty and the round moves on to the
    // next list.
    if (next) served.result = start_check(position, *next, now);
    return served;
}

// Triggered checks come first, then waiting ones, and only when this list has neither are frozen
// checks released. A list that is not Running gets no check.
std::optional<ConnCheckId> ConnCheckListSet::choose_next_check(std::size_t position) {
    auto& list = lists_[position];
    if (list.state() != CheckListState::Running) return std::nullopt;
    list.dump_check_state();

    if (auto id = list.next_triggered()) return id;
    if (auto* c = list.next_waiting()) {
        CC_LOG(Trace, "next check was a waiting check {}", c->conncheck_id);
        return c->conncheck_id;
    }

    // Unfreeze the first check of every foundation that nothing is working on, in any list.
    std::map<std::string, bool> busy;
    // A foundation counts as busy when any list uses it. If one list is working on a foundation
    // and another only has it frozen, it stays frozen in both.
    for (const auto& l : lists_)
        for (const auto& [foundation, in_use] : l.foundation_use()) {
            auto& b = busy[foundation];
            b = b || in_use;
        }
    std::set<std::string> qualifying;
    for (const auto& [foundation, in_use] : busy)
        if (!in_use) qualifying.insert(foundation);
    CC_LOG(Trace, "current foundations not waiting or in progress: {}", qualifying.size());
    // Erasing what a list has released keeps later lists from releasing a second check of the same
    // foundation. The walk starts at the first list, not at this one, so the released check may
    // belong to another list; the call then ends without a check for this one.
    for (auto& l : lists_)
        for (const auto& f : l.unfreeze_first_of(qualifying)) qualifying.erase(f);
    if (auto* c = list.next_waiting()) {
        CC_LOG(Trace, "next check was a frozen check {}", c->conncheck_id);
        return c->conncheck_id;
    }
    CC_LOG(Trace, "no next check for stream");
    return std::nullopt;
}

// Builds the binding request and queues it for poll_transmit(); nothing is sent here. The check
// must already have its STUN agent. The priority in the request is the one the local candidate
// would have as a peer reflexive candidate, as RFC 8445 asks.
void ConnCheckListSet::queue_check_request(std::size_t position, ConnCheck& check,
                                           std::optional<StunAgentId> turn_id) {
    auto& list = lists_[position];
    // The controlled agent never sends USE-CANDIDATE (RFC 8445 7.1.1); its nominate flag only
    // records that the peer nominated the pair.
    auto req = build_check_request(peer_reflexive_priority(check.pair.local),
                                   check.nominate && controlling_, controlling_, tie_breaker_,
                                   list.local_credentials().ufrag, list.remote_credentials());
    if (!req) {
        // Nothing can ever be sent for it (credentials too long for USERNAME): fail it.
        CC_LOG(Warn, "failed to build the request of check {}: {}", check.conncheck_id,
               req.error().to_string());
        ConnCheckList::set_check_state(check, CheckState::Failed);
        return;
    }
    list.set_check_request(check, req->transaction_id);
    // Keeps the role that was written into this request with the check itself.
    check.controlling = controlling_;
    outgoing_.push_back(OutgoingStunMessage{list.checklist_id(), *check.agent_id(), true,
                                            std::move(req->bytes), check.pair.remote.address,
                                            turn_id});
}

// Returns nothing when the list did not start the check. Otherwise it ends the poll step with a
// socket request, an event raised by the start, or a wait until now that sends the caller straight
// on to the queued request.
std::optional<CheckListSetPollRet> ConnCheckListSet::start_check(std::size_t position,
                                                                 ConnCheckId id, Instant now) {
    auto& list = lists_[position];
    const auto started = list.start_check(id, now);
    if (!started) return std::nullopt;
    switch (started->kind) {
        case CheckStart::Kind::Request:
            queue_check_request(position, *list.find_check(id), started->turn_id);
            break;
        case CheckStart::Kind::AllocateSocket:
            return CheckListSetPollRet::socket(CheckListSetPollRet::Kind::AllocateSocket,
                                               started->socket);
        // No request yet: serve_list() queues it once poll_turn_clients() reports the connection
        // as up.
        case CheckStart::Kind::TurnConnect:
            break;
    }
    if (auto event = list.take_event()) return hand_out_event(position, std::move(*event), now);
    return CheckListSetPollRet::wait(now);
}

// Turns an agent's message into what goes on the wire, directly or through a TURN client. Nothing
// is returned when the client is gone, refuses the data or has no transmit to give.
std::optional<Transmit> ConnCheckListSet::relay_or_frame(ConnCheckList& list,
                                                         TransportType transport, Transmit t,
                                                         std::optional<StunAgentId> turn_id,
                                                         Instant now) {
    // Framing comes before relaying, so the TURN client carries the bytes already framed for the
    // peer.
    if (transport == TransportType::Tcp) t.data = coral_msg::Data::owned(tcp_frame(t.data.bytes()));
    if (!turn_id) return std::move(t).into_owned();
    auto* tc = list.turn_client_by_id(*turn_id);
    if (!tc) return std::nullopt;
    auto r = tc->client.send_to(transport, t.to, std::move(t.data), now);
    if (!r) {
        CC_LOG(Warn, "error sending: {}", reef_client::to_string(r.error()));
        return std::nullopt;
    }
    if (!*r) return std::nullopt;
    return std::move(**r).into_owned();
}

// Hands out at most one transmit per call, in this order: ready ones, queued checks and responses,
// TURN traffic, then what the agents have due themselves.
std::optional<CheckListTransmit> ConnCheckListSet::poll_transmit(Instant now) {
    if (!ready_.empty()) {
        auto t = std::move(ready_.front());
        ready_.pop_front();
        CC_LOG(Trace, "pending {} {} -> {} transmit of {} bytes",
               coral_msg::to_string(t.transmit.transport), t.transmit.from.to_string(),
               t.transmit.to.to_string(), t.transmit.data.size());
        return t;
    }
    while (!outgoing_.empty()) {
        auto m = std::move(outgoing_.front());
        outgoing_.pop_front();
        auto* list = list_by_id(m.checklist_id);
        // The list or agent may have gone since the message was queued; the message is dropped and
        // the loop tries the next.
        if (!list) continue;
        auto* agent = list->stun_agent_by_id(m.agent_id);
        if (!agent) continue;
        std::optional<Transmit> sent;
        if (m.is_request) {
            CC_LOG(Debug, "Sending request {} bytes to {} using agent: {} and turn id {}",
                   m.data.size(), m.to.to_string(), m.agent_id,
                   m.turn_id ? std::to_string(*m.turn_id) : std::string("None"));
            // Read before m.data is moved into the send call, because the transaction id is needed
            // afterwards to find the request.
            auto tid = coral_msg::MessageHeader::from_bytes(m.data);
            auto r =
                coral_agent::stun_agent_send_request(agent->agent, std::move(m.data), m.to, now);
            if (!r) {
                CC_LOG(Warn, "error sending: {}", r.error().to_string());
                continue;
            }
            if (request_rto_) {
                auto req =
                    tid ? coral_agent::StunRequestMut::lookup(agent->agent, tid->transaction_id)
                        : std::nullopt;
                // The send has just succeeded, so the agent must know the request; a failed lookup
                // is treated as an internal error.
                if (!req) log::programming_error("Just sent request does not exist!");
                req->set_request_rto(*request_rto_);
            }
            sent = std::move(*r).into_owned();
        } else {
            CC_LOG(Debug, "Sending response {} bytes to {}", m.data.size(), m.to.to_string());
            auto r = coral_agent::stun_agent_send(
                agent->agent, coral_msg::Data::owned(std::move(m.data)), m.to, now);
            if (!r) {
                CC_LOG(Warn, "error sending: {}", r.error().to_string());
                continue;
            }
            sent = std::move(*r).into_owned();
        }
        auto out =
            relay_or_frame(*list, agent->agent.transport(), std::move(*sent), m.turn_id, now);
        // A message that could not be relayed is dropped without touching last_send_time_, so it
        // does not use up a Ta slot.
        if (!out) continue;
        // Ta paces our requests (RFC 8445 6.1.4.2): answering a peer that checks faster must not
        // push our own checks back.
        if (m.is_request) last_send_time_ = now;
        return CheckListTransmit{m.checklist_id, std::move(*out)};
    }

    // TURN clients pace their own requests; their traffic does not hold back the checks.
    for (auto& list : lists_)
        if (auto t = list.poll_turn_transmit(now))
            return CheckListTransmit{list.checklist_id(), std::move(*t)};

    // Transmits from the agents share the Ta slot with the new checks. A call at exactly the last
    // send plus Ta is let through.
    if (last_send_time_ && now < last_send_time_->add(timing_advance_)) return std::nullopt;
    for (auto& list : lists_) {
        auto t = list.poll_agent_transmit(now);
        if (!t) continue;
        last_send_time_ = now;
        auto out = relay_or_frame(list, t->transport, std::move(t->transmit), t->turn, now);
        // The slot was taken just above, even though nothing goes out, so no other list is asked
        // in this call.
        if (!out) return std::nullopt;
        return CheckListTransmit{list.checklist_id(), std::move(*out)};
    }
    return std::nullopt;
}

}  // namespace kelp_ice
