// Valid list, regular nomination, the choice of a pair's check, the triggered queue, failed
// checks and the events of selected pairs.
#include <gtest/gtest.h>

#include "conncheck_fixture.hpp"
#include "log_capture.hpp"

namespace kelp_ice::testing {
namespace {

// Components 1 and 2, each with one local and one remote host candidate.
struct TwoComponents {
    // The first argument puts this end in the controlling role, the one that nominates; the list
    // in braces gives the component ids.
    OneList l{true, false, {1, 2}};

    TwoComponents() {
        // Component 1 gets local port 1001 and remote port 2010, component 2 gets 1002 and 2020.
        // Each component thus has a single pair, and the tests below name a pair by its component
        // and remote port.
        for (std::size_t comp : {1, 2}) {
            l.add_local({.address = "192.0.2.1:100" + std::to_string(comp),
                         .component = comp,
                         .priority = 1000});
            l.add_remote({.address = "198.51.100.1:20" + std::to_string(comp) + "0",
                          .component = comp,
                          .priority = 50});
        }
    }
    ConnCheckList& list() { return l.list(); }
    // Marks the component's check towards `remote_port` Succeeded and valid.
    ConnCheckId make_valid(std::size_t comp, int remote_port) {
        // The port must be one the constructor gave to this component, 2010 for component 1 or
        // 2020 for component 2; other combinations have no check to find.
        const auto* c = l.check_of("192.0.2.1:100" + std::to_string(comp),
                                   "198.51.100.1:" + std::to_string(remote_port));
        EXPECT_TRUE(c);
        // check_of hands out a const check, so the id is used to look up the same check in a form
        // that can be changed.
        auto* m = list().find_check(c->conncheck_id);
        ConnCheckList::set_check_state(*m, CheckState::Succeeded);
        list().add_valid(m->conncheck_id, m->pair);
        return m->conncheck_id;
    }
    // The pointers lead into the list's own checks, so read them before the next call that adds or
    // drops a check.
    std::vector<const ConnCheck*> nominating() {
        std::vector<const ConnCheck*> out;
        for (const auto& c : list().checks())
            if (c.nominate) out.push_back(&c);
        return out;
    }
};

// Every check of the list Succeeded and valid.
void make_all_valid(OneList& l) {
    // The loop walks the live list while changing it, so it relies on both calls below leaving the
    // number and order of checks alone.
    for (const auto& c : l.list().checks()) {
        ConnCheckList::set_check_state(*l.list().find_check(c.conncheck_id), CheckState::Succeeded);
        l.list().add_valid(c.conncheck_id, c.pair);
    }
}

// Nomination is all or nothing across components: with only component 1 valid, nominate() marks
// and queues nothing. Once component 2 is valid too, one call creates a nominating check for each,
// both Waiting and queued in component order.
TEST(ConncheckNomination, NominatesEveryComponentOnceAllAreValid) {
    TwoComponents t;
    t.make_valid(1, 2010);
    t.list().nominate();
    EXPECT_TRUE(t.nominating().empty());
    t.make_valid(2, 2020);
    t.list().nominate();
    auto noms = t.nominating();
    ASSERT_EQ(noms.size(), 2u);
    for (const auto* n : noms) EXPECT_EQ(n->state, CheckState::Waiting);
    ASSERT_EQ(t.list().triggered().size(), 2u);
    EXPECT_EQ(t.list().find_check(t.list().triggered()[0])->pair.local.component_id, 1u);
    EXPECT_EQ(t.list().find_check(t.list().triggered()[1])->pair.local.component_id, 2u);
    // A repeated nominate() must add neither checks nor queue entries, since the nominations from
    // the first call are still pending.
    const auto checks = t.list().checks().size();
    t.list().nominate();
    EXPECT_EQ(t.list().checks().size(), checks);
    EXPECT_EQ(t.list().triggered().size(), 2u);
}

// Of several valid pairs the controlling agent nominates the best, not the first or the worst
// (a relayed pair over a host one).
TEST(ConncheckNomination, ChoosesTheHighestPriorityValidPair) {
    OneList l(true);
    l.add_local({.priority = 1000});
    // The remote priorities are 10, 30, 20 in the order of adding, so the best pair is neither the
    // first nor the last to be added. Taking either end of that order would give 10 or 20 instead
    // of the expected 30.
    l.add_remote({.address = "198.51.100.1:1", .foundation = "a", .priority = 10});
    l.add_remote({.address = "198.51.100.1:3", .foundation = "b", .priority = 30});
    l.add_remote({.address = "198.51.100.1:2", .foundation = "c", .priority = 20});
    make_all_valid(l);
    l.list().nominate();
    ASSERT_EQ(l.list().triggered().size(), 1u);
    EXPECT_EQ(l.list().find_check(l.list().triggered()[0])->pair.remote.priority, 30u);
}

// Port 9 is the placeholder an active TCP candidate advertises, as its real port is known only
// once it connects. A pair that still shows it may sit in the valid list, but nominate() has to
// pass it over: with this as the only valid pair, the triggered queue stays empty.
TEST(ConncheckNomination, PlaceholderTcpPortIsNeverNominated) {
    OneList l(true);
    l.add_local(
        {.address = "192.0.2.1:9", .transport = TransportType::Tcp, .tcp = TcpType::Active});
    l.add_remote(
        {.address = "198.51.100.1:7", .transport = TransportType::Tcp, .tcp = TcpType::Passive});
    // A copy, so its pair can still be used for building the passive pair after the list has
    // changed.
    auto c = l.list().checks()[0];
    l.list().add_valid(c.conncheck_id, c.pair);
    EXPECT_EQ(l.list().valid().size(), 1u);
    l.list().nominate();
    EXPECT_TRUE(l.list().triggered().empty());

    // A passive local candidate on the placeholder port never becomes valid at all.
    CandidatePair passive{
        Cand{.address = "192.0.2.1:9", .transport = TransportType::Tcp, .tcp = TcpType::Passive}
            .build(),
        c.pair.remote};
    // The size stays at 1, the active pair from above: here add_valid itself turns the pair down,
    // whereas the active one was accepted and only skipped by nominate().
    l.list().add_valid(99, passive);
    EXPECT_EQ(l.list().valid().size(), 1u);
}

// Selection is published for the whole list at once. Component 1's nomination succeeds first and
// yields no event and no change of list state; when component 2 follows, the events of both come
// out together, ordered by component, and the list completes.
TEST(ConncheckNomination, SelectionWaitsForEveryComponent) {
    TwoComponents t;
    t.make_valid(1, 2010);
    t.make_valid(2, 2020);
    t.list().nominate();
    // Plays the peer's answer to a nominating check: marks it Succeeded, records its pair as valid
    // and reports the pair as nominated. The pair has to be valid before nominated_pair is called,
    // as on the path of a real response.
    auto nominate_succeeds = [&](std::size_t comp) {
        for (const auto& c : t.list().checks())
            if (c.nominate && c.pair.local.component_id == comp) {
                auto* m = t.list().find_check(c.conncheck_id);
                ConnCheckList::set_check_state(*m, CheckState::Succeeded);
                t.list().add_valid(m->conncheck_id, m->pair);
                // Copied because nominated_pair drops the component's other checks, and a
                // reference into the list might not survive that.
                const auto pair = m->pair;
                t.list().nominated_pair(pair);
                // Leaves at once: the loop is iterating over the very checks that nominated_pair
                // has just thinned out.
                return;
            }
        ADD_FAILURE() << "no nominating check for " << comp;
    };
    nominate_succeeds(1);
    EXPECT_TRUE(t.list().events().empty());
    // The plain check that first made component 1 valid must be gone, so whatever is left for that
    // component is nominating.
    for (const auto& c : t.list().checks())
        if (c.pair.local.component_id == 1) {
            EXPECT_TRUE(c.nominate);
        }
    // Component 1's entry has left the queue together with its finished nomination; component 2's
    // is untouched and still has to run.
    EXPECT_EQ(t.list().triggered().size(), 1u);
    EXPECT_EQ(t.list().find_check(t.list().triggered()[0])->pair.local.component_id, 2u);
    EXPECT_EQ(t.list().state(), CheckListState::Running);

    nominate_succeeds(2);
    const auto& ev = t.list().events();
    ASSERT_EQ(ev.size(), 4u);
    const std::pair<ConnCheckEvent::Kind, std::size_t> expected[] = {
        {ConnCheckEvent::Kind::SelectedPair, 1},
        {ConnCheckEvent::Kind::ComponentState, 1},
        {ConnCheckEvent::Kind::SelectedPair, 2},
        {ConnCheckEvent::Kind::ComponentState, 2}};
    // Each SelectedPair comes directly before the ComponentState of the same component, so an
    // application knows the pair by the time it hears that the component is connected.
    for (std::size_t i = 0; i < 4; ++i) {
        EXPECT_EQ(ev[i].kind, expected[i].first) << i;
        EXPECT_EQ(ev[i].component_id, expected[i].second) << i;
    }
    EXPECT_EQ(ev[1].state, ComponentConnectionState::Connected);
    ASSERT_TRUE(ev[0].selected);
    EXPECT_EQ(ev[0].selected->candidate_pair.remote.address, addr("198.51.100.1:2010"));
    EXPECT_EQ(ev[2].selected->candidate_pair.remote.address, addr("198.51.100.1:2020"));
    // Both ends are host candidates, so no TURN relay is attached, and the agent is the one of
    // component 1's local candidate, the first that was added.
    EXPECT_FALSE(ev[0].selected->turn);
    EXPECT_EQ(ev[0].selected->local_stun_agent, t.list().local_candidates()[0].variant.agent);
    EXPECT_EQ(t.list().state(), CheckListState::Completed);
}

// A valid pair is not enough: nominated_pair also needs a check for the pair that carries the
// nomination. The only check here is a plain one, so the call selects nothing, leaves the valid
// list alone and raises no event.
TEST(ConncheckNomination, NominationOfANonNominatingPairIsIgnored) {
    OneList l(true);
    l.add_local({});
    l.add_remote({.address = "198.51.100.1:1"});
    const auto c = l.list().checks()[0];
    l.list().add_valid(c.conncheck_id, c.pair);
    l.list().nominated_pair(c.pair);
    EXPECT_TRUE(l.list().nominated().empty());
    EXPECT_EQ(l.list().valid().size(), 1u);
    EXPECT_TRUE(l.list().events().empty());
}

// Among several checks for one pair the state decides first: an InProgress check beats a
// nominating one that is still Waiting. The nomination only breaks a tie between equal states, as
// with the two Frozen checks, and if that is equal too, the check nearer the front of the list
// wins.
TEST(ConncheckNomination, MatchingCheckPrefersNominationThenState) {
    struct Entry {
        CheckState state;
        bool nominate;
    };
    struct Case {
        const char* name;
        std::vector<Entry> entries;
        // Index into entries of the check that has to be found.
        std::size_t expected;
    };
    const Case cases[] = {
        {"failed then succeeded", {{CheckState::Failed, false}, {CheckState::Succeeded, false}}, 1},
        {"nominating waiting then in progress",
         {{CheckState::Waiting, true}, {CheckState::InProgress, false}},
         1},
        {"two waiting", {{CheckState::Waiting, false}, {CheckState::Waiting, false}}, 0},
        {"nomination wins over equal state",
         {{CheckState::Frozen, false}, {CheckState::Frozen, true}},
         1},
    };
    for (const auto& k : cases) {
        OneList l(true);
        l.add_local({});
        l.add_remote({.address = "198.51.100.1:1"});
        const auto pair = l.list().checks()[0].pair;
        // Equal priority: each insert goes before the existing one, so insert in reverse.
        std::vector<ConnCheckId> ids(k.entries.size());
        l.list().remove_valid(pair);
        // Copied for its variant only. The check it comes from stays in the list behind the
        // inserted ones, and its id is not in ids, so the test fails if the lookup ever picks it.
        auto base = l.list().checks()[0];
        // Counts down without wrapping the unsigned index: for two entries i is 1, then 0, so
        // entry 0 is inserted last and ends up in front, which gives the list the order written in
        // the case.
        for (std::size_t i = k.entries.size(); i-- > 0;) {
            auto c = ConnCheck::create(l.list().checklist_id(), pair, base.variant,
                                       k.entries[i].nominate, true, kRemote);
            // The state is set before the insert, and the id noted before the move, because the
            // check belongs to the list afterwards.
            c.state = k.entries[i].state;
            ids[i] = c.conncheck_id;
            l.list().insert_check(std::move(c));
        }
        auto idx = l.list().matching_check_idx(pair);
        ASSERT_TRUE(idx) << k.name;
        EXPECT_EQ(l.list().checks()[*idx].conncheck_id, ids[k.expected]) << k.name;
    }
}

// Queueing the same plain check again changes nothing, but a nominating check for the same pair
// takes the plain one's place. Otherwise the pair would be checked once without the nomination and
// then again with it.
TEST(ConncheckNomination, TriggeredQueueKeepsOneEntryPerPair) {
    OneList l(true);
    l.add_local({});
    l.add_remote({.address = "198.51.100.1:1"});
    const auto plain = l.list().checks()[0];
    l.list().add_triggered(plain);
    l.list().add_triggered(plain);
    EXPECT_EQ(l.list().triggered(), std::deque<ConnCheckId>{plain.conncheck_id});
    // This check is never inserted into the list: the queue keeps ids, and the test looks at
    // nothing else.
    auto nominating =
        ConnCheck::create(l.list().checklist_id(), plain.pair, plain.variant, true, true, kRemote);
    l.list().add_triggered(nominating);
    EXPECT_EQ(l.list().triggered(), std::deque<ConnCheckId>{nominating.conncheck_id});
}

// A failed nomination is not the end while another pair works: the controlling agent nominates
// the next best valid pair, and the list fails only once nothing is left.
TEST(ConncheckNomination, FailedNominationMovesOnToTheNextValidPair) {
    OneList l(true);
    l.add_local({.priority = 1000});
    l.add_remote({.address = "198.51.100.1:1", .foundation = "a", .priority = 10});
    l.add_remote({.address = "198.51.100.1:3", .foundation = "b", .priority = 30});
    make_all_valid(l);
    // With both ends of the candidates announced, no new pair can turn up, so the list is free to
    // fail once its pairs are used up.
    l.list().end_of_local_candidates();
    l.list().end_of_remote_candidates();
    const auto window = Duration::from_secs(1);
    // The first round nominates the pair with remote priority 30 and fails it, the second has only
    // the pair with priority 10 left. The queue must hold exactly one entry each time, so the
    // failed nomination's entry has to be gone by the second round.
    for (const std::uint32_t remote_priority : {30u, 10u}) {
        l.list().nominate();
        const auto queued = l.list().triggered();
        ASSERT_EQ(queued.size(), 1u) << remote_priority;
        auto* nominating = l.list().find_check(queued.front());
        ASSERT_TRUE(nominating->nominate);
        EXPECT_EQ(nominating->pair.remote.priority, remote_priority);
        // Puts the check where a sent nomination would be, so that check_failed ends a running
        // check rather than a queued one.
        ConnCheckList::set_check_state(*nominating, CheckState::InProgress);
        l.list().check_failed(nominating->conncheck_id);
        l.list().check_for_failure(ms(0), window);
        // Still Running after the second round too, although no valid pair is left: at 0 ms the
        // window has only just begun.
        EXPECT_EQ(l.list().state(), CheckListState::Running) << remote_priority;
    }
    l.list().nominate();
    EXPECT_TRUE(l.list().triggered().empty());
    EXPECT_TRUE(l.list().valid().empty());
    // At 1000 ms the one-second window from 0 ms is over, and the list fails with a single event.
    l.list().check_for_failure(ms(1000), window);
    EXPECT_EQ(l.list().state(), CheckListState::Failed);
    ASSERT_EQ(l.list().events().size(), 1u);
    EXPECT_EQ(l.list().events()[0].state, ComponentConnectionState::Failed);
}

// The controlled agent cannot nominate: with its pair valid and nothing left to check, it waits
// for the peer's nomination one check-transaction window after the peer's last check (any check
// starts the window again), then fails as the silent controlling end does. A nomination that
// comes in time selects the pair for good. The default retransmissions: a 39.5 s window.
TEST(ConncheckNomination, ControlledEndWaitsOneWindowForTheNomination) {
    struct Case {
        const char* name;
        std::vector<std::int64_t> peer_checks_ms;  // the peer's checks, after our pair became valid
        bool last_nominates = false;
    };
    // In the second case the gaps are 19 s and then 20 s, each below the 39.5 s window, while the
    // whole run lasts about two windows; it fails early if a check does not restart the window.
    // The third case puts the nomination in the peer's last check, at 60 s.
    const Case cases[] = {
        {"the peer stops once the pair is valid", {1000}},
        {"the peer keeps checking past a window", {1000, 20000, 40000, 60000, 80000}},
        {"the peer nominates late", {1000, 30000, 60000}, true},
    };
    const auto local = addr("192.0.2.1:5000"), remote = addr("198.51.100.1:6000");
    for (const auto& k : cases) {
        OneList l(false);
        l.add_local({});
        l.add_remote({.address = "198.51.100.1:6000"});
        l.list().end_of_local_candidates();
        l.list().end_of_remote_candidates();
        const auto window = l.set.peer_check_window();
        // Pins the default, because the gaps between the peer's checks and the duration expected
        // in the log line both depend on it.
        ASSERT_EQ(window, Duration::from_millis(39500));
        std::vector<ConnCheckEvent> events;
        // Counts over everything collected so far; each poll appends to events, so an early
        // failure would still show in later counts.
        auto failures = [&] {
            return std::count_if(events.begin(), events.end(), [](const ConnCheckEvent& e) {
                return e.kind == ConnCheckEvent::Kind::ComponentState &&
                       e.state == ComponentConnectionState::Failed;
            });
        };
        l.poll_until_wait(ms(0), &events);
        auto sent = l.drain(ms(0));
        ASSERT_EQ(sent.size(), 1u) << k.name;
        // The bytes are a view into sent[0], so sent has to outlive the building of the response.
        // The response is protected with the peer's password, as the request was.
        auto b = sent[0].data.bytes();
        ASSERT_TRUE(l.set
                        .handle_incoming_data(
                            l.id, 1, TransportType::Udp, remote, local,
                            success_response({b.begin(), b.end()}, local, kRemote.passwd), ms(10))
                        .ok());
        ASSERT_EQ(l.list().valid().size(), 1u) << k.name;

        Instant last = ms(0);
        for (std::size_t i = 0; i < k.peer_checks_ms.size(); ++i) {
            last = ms(k.peer_checks_ms[i]);
            // Stops 1 ms short of the peer's check, at 999 ms for a check at 1000 ms, to show that
            // the wait has not run out just before the check restarts it.
            l.poll_until_wait(last.sub(Duration::from_millis(1)), &events);
            EXPECT_EQ(failures(), 0) << k.name << " before the check at " << last.to_string();
            const bool nominate = k.last_nominates && i + 1 == k.peer_checks_ms.size();
            auto req = PeerRequest{.nominate = nominate}.build();
            auto r = l.set.handle_incoming_data(l.id, 1, TransportType::Udp, remote, local,
                                                req.bytes, last);
            ASSERT_TRUE(r.ok() && r->handled) << k.name;
            // Takes out the replies to the peer's check, so they don't pile up in the set.
            l.drain(last);
        }
        // Counted from the peer's last check: 1000 + 39500 = 40500 ms in the first case, 119500 ms
        // in the second and 99500 ms in the third.
        const auto deadline = last.add(window);
        // The application is woken for the deadline, not later.
        const auto wake = l.poll_until_wait(last, &events).wait_until;
        // After a nomination there is no deadline left to wake for, so the bound applies to the
        // silent peers only.
        if (!k.last_nominates) {
            EXPECT_LE(wake, deadline) << k.name;
        }
        l.poll_until_wait(deadline.sub(Duration::from_millis(1)), &events);
        EXPECT_EQ(failures(), 0) << k.name;
        // Capturing starts after the poll 1 ms before the deadline, so the message found below can
        // only come from the deadline or later.
        LogCapture log("kelp_proto::conncheck");
        l.poll_until_wait(deadline, &events);
        // Polling far past the deadline shows that the failure is reported once and not repeated,
        // and that a selected pair is not failed afterwards.
        l.poll_until_wait(deadline.add(Duration::from_secs(100)), &events);
        if (k.last_nominates) {
            EXPECT_EQ(failures(), 0) << k.name;
            EXPECT_EQ(l.list().state(), CheckListState::Completed) << k.name;
            ASSERT_FALSE(events.empty());
            EXPECT_EQ(events.back().state, ComponentConnectionState::Connected) << k.name;
        } else {
            EXPECT_EQ(failures(), 1) << k.name;
            EXPECT_EQ(l.list().state(), CheckListState::Failed) << k.name;
            EXPECT_TRUE(log.contains(
                "info component 1 failed: 1 of its pairs is valid but the peer nominated none, "
                "and the peer sent no check for 39.5"))
                << k.name << ::testing::PrintToString(log.lines());
        }
    }
}

// The set hands out one item per poll: the selected pair, then Connected, then Completed a single
// time, and after that only a time to wait for.
TEST(ConncheckNomination, SelectedPairEventsComeOutOfThePollInOrder) {
    OneList l(true);
    l.add_local({.priority = 1000});
    l.add_remote({.address = "198.51.100.1:1"});
    const auto c = l.list().checks()[0];
    auto nominating =
        ConnCheck::create(l.list().checklist_id(), c.pair, c.variant, true, true, kRemote);
    nominating.state = CheckState::Succeeded;
    // Noted before the move below, since add_valid needs the id of the nominating check and not
    // that of the plain one.
    const auto nid = nominating.conncheck_id;
    l.list().insert_check(std::move(nominating));
    l.list().add_valid(nid, c.pair);
    l.list().nominated_pair(c.pair);
    EXPECT_EQ(l.list().checks().size(), 1u);  // the component's other check is gone
    auto r = l.set.check_set_poll(ms(0));
    ASSERT_EQ(r.kind, CheckListSetPollRet::Kind::Event);
    EXPECT_EQ(r.event.kind, ConnCheckEvent::Kind::SelectedPair);
    r = l.set.check_set_poll(ms(0));
    ASSERT_EQ(r.kind, CheckListSetPollRet::Kind::Event);
    EXPECT_EQ(r.event.state, ComponentConnectionState::Connected);
    EXPECT_EQ(l.set.check_set_poll(ms(0)).kind, CheckListSetPollRet::Kind::Completed);
    EXPECT_EQ(l.set.check_set_poll(ms(0)).kind, CheckListSetPollRet::Kind::WaitUntil);
}

// Three checks on two local sockets. Port 1 has a succeeded and a failed check, port 2 only a
// failed one. Purging drops both failed checks, yet only port 2 loses its last user, so exactly
// one RemoveSocket may come out.
TEST(ConncheckNomination, PurgedFailedCheckReleasesAnUnusedSocketOnly) {
    OneList l(true, false, {1, 2});
    l.add_local({.address = "192.0.2.1:1", .component = 1});
    l.add_local({.address = "192.0.2.1:2", .component = 2});
    l.add_remote({.address = "198.51.100.1:1", .component = 1, .foundation = "x"});
    l.add_remote({.address = "198.51.100.1:5", .component = 1, .foundation = "y"});
    l.add_remote({.address = "198.51.100.1:2", .component = 2});
    auto set_state = [&](const char* local, const char* remote, CheckState s) {
        ConnCheckList::set_check_state(
            *l.list().find_check(l.check_of(local, remote)->conncheck_id), s);
    };
    // :1 still has a succeeded check on its socket; nothing else uses :2.
    set_state("192.0.2.1:1", "198.51.100.1:1", CheckState::Succeeded);
    set_state("192.0.2.1:1", "198.51.100.1:5", CheckState::Failed);
    set_state("192.0.2.1:2", "198.51.100.1:2", CheckState::Failed);
    l.list().set_checklist_state(CheckListState::Completed);
    l.set.purge_failed_checks(0, ms(0));
    EXPECT_EQ(l.list().checks().size(), 1u);
    auto r = l.poll_until_wait(ms(0));
    ASSERT_EQ(r.kind, CheckListSetPollRet::Kind::RemoveSocket);
    EXPECT_EQ(r.checklist_id, l.id);
    EXPECT_EQ(r.component_id, 2u);
    EXPECT_EQ(r.transport, TransportType::Udp);
    EXPECT_EQ(r.local_addr, addr("192.0.2.1:2"));
    // A UDP socket serves all remote addresses, so the request names none and carries the
    // unspecified address.
    EXPECT_EQ(r.remote_addr, addr("0.0.0.0:0"));
    // No second RemoveSocket follows: the succeeded check still needs the socket on port 1.
    EXPECT_EQ(l.poll_until_wait(ms(0)).kind, CheckListSetPollRet::Kind::WaitUntil);
}

// Once a component's pair is nominated its other checks go, and so must the sockets that only
// they used; the selected pair's socket stays.
TEST(ConncheckNomination, NominationReleasesTheSocketsOfDroppedChecks) {
    OneList l(true);
    l.add_local({.address = "192.0.2.1:5000", .foundation = "1", .priority = 1000});
    l.add_local({.address = "192.0.2.1:5002", .foundation = "2", .priority = 900});
    l.add_remote({.address = "198.51.100.1:6000", .foundation = "r"});
    std::vector<Transmit> sent;
    // Checks are paced, so one poll doesn't release both; polling at 0 and 60 ms gives each its
    // turn. The transmissions are made owning because they are kept beyond later polls.
    for (int i = 0; i < 2; ++i) {
        l.poll_until_wait(ms(60 * i));
        for (auto& t : l.drain(ms(60 * i))) sent.push_back(std::move(t).into_owned());
    }
    ASSERT_EQ(sent.size(), 2u);
    // The local candidate with priority 1000 goes out first, so the answer below validates the
    // pair on port 5000 and leaves the check from port 5002 unanswered.
    ASSERT_EQ(sent[0].from, addr("192.0.2.1:5000"));
    peer_answers(l, sent[0], ms(100));  // valid: the nominating check follows
    l.poll_until_wait(ms(120));
    auto nominating = l.drain(ms(120));
    ASSERT_EQ(nominating.size(), 1u);
    peer_answers(l, nominating[0], ms(130));
    ASSERT_EQ(l.list().state(), CheckListState::Completed);
    // The unanswered check from port 5002 was dropped by the nomination, not by a timeout: only
    // 130 ms have passed.
    ASSERT_EQ(l.list().checks().size(), 1u);

    std::vector<ConnCheckEvent> events;
    auto r = l.poll_until_wait(ms(140), &events);
    EXPECT_EQ(events.size(), 2u);  // SelectedPair, Connected
    ASSERT_EQ(r.kind, CheckListSetPollRet::Kind::RemoveSocket);
    EXPECT_EQ(r.checklist_id, l.id);
    EXPECT_EQ(r.component_id, 1u);
    EXPECT_EQ(r.transport, TransportType::Udp);
    EXPECT_EQ(r.local_addr, addr("192.0.2.1:5002"));
    // Nothing further is released, so the socket of the selected pair on port 5000 stays open.
    EXPECT_EQ(l.poll_until_wait(ms(150)).kind, CheckListSetPollRet::Kind::WaitUntil);
}

}  // namespace
}  // namespace kelp_ice::testing
