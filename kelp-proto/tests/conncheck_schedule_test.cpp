// The poll step on a simulated clock: Ta pacing, the triggered queue, unfreezing, TCP sockets,
// timeouts, Completed and the request each started check sends.
#include <gtest/gtest.h>

#include <algorithm>

#include "conncheck_fixture.hpp"

namespace kelp_ice::testing {
namespace {

using Kind = CheckListSetPollRet::Kind;

// One local host candidate and `remotes` remote ones of distinct foundations.
OneList with_checks(int remotes, bool same_foundation = false) {
    // The argument makes this agent the controlling one; a test that needs the other role calls
    // set_controlling(false) on the set afterwards.
    OneList l(true);
    // The small priority is easy to find again in a sent request, where it shows up in the low 24
    // bits of PRIORITY.
    l.add_local({.priority = 1000});
    // Ports count up from 6000 while priorities fall from 100, so with_checks(3) gives :6000 at
    // 100, :6001 at 99 and :6002 at 98. Tests rely on this: checks()[0] is the pair with :6000 and
    // the best one. The priority is unsigned, so more than 101 remotes would wrap it round.
    for (int i = 0; i < remotes; ++i)
        l.add_remote({.address = "198.51.100.1:" + std::to_string(6000 + i),
                      .foundation = same_foundation ? "r" : "r" + std::to_string(i),
                      .priority = static_cast<std::uint32_t>(100 - i)});
    return l;
}

// With no list in the set there is nothing to time, yet a poll must still return a deadline. It
// gives one far ahead, counted from the time passed in: 7 ms plus 99999 s. After close() the next
// poll says Closed instead of a new wait.
TEST(ConncheckSchedule, EmptySetWaitsOrCloses) {
    ConnCheckListSet set(true, 1);
    auto r = set.check_set_poll(ms(7));
    EXPECT_EQ(r.kind, Kind::WaitUntil);
    EXPECT_EQ(r.wait_until, ms(7).add(Duration::from_secs(99999)));
    set.close(ms(7));
    EXPECT_EQ(set.check_set_poll(ms(8)).kind, Kind::Closed);
}

// Follows one check through its first Ta. The first poll starts it and returns the component's
// change to Connecting, while the request itself waits in outgoing() until the caller drains it.
TEST(ConncheckSchedule, FirstCheckStartsThenIsPacedByTa) {
    auto l = with_checks(1);
    auto r = l.set.check_set_poll(ms(0));
    ASSERT_EQ(r.kind, Kind::Event);
    EXPECT_EQ(r.checklist_id, l.id);
    EXPECT_EQ(r.event.kind, ConnCheckEvent::Kind::ComponentState);
    EXPECT_EQ(r.event.state, ComponentConnectionState::Connecting);
    EXPECT_EQ(l.list().checks()[0].state, CheckState::InProgress);
    ASSERT_EQ(l.set.outgoing().size(), 1u);

    // The request has not been drained yet, so the wait ends at the current time: the caller has
    // to send before it sleeps.
    r = l.set.check_set_poll(ms(0));
    EXPECT_EQ(r.kind, Kind::WaitUntil);
    EXPECT_EQ(r.wait_until, ms(0));

    auto sent = l.drain(ms(0));
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].from, addr("192.0.2.1:5000"));
    EXPECT_EQ(sent[0].to, addr("198.51.100.1:6000"));
    // Ta is 50 ms and counts from the request at 0, not from this poll, so polling at 10 gives 50
    // and not 60.
    r = l.set.check_set_poll(ms(10));
    EXPECT_EQ(r.kind, Kind::WaitUntil);
    EXPECT_EQ(r.wait_until, ms(50));
}

// Two pairs of one foundation: the better one starts and the other stays Frozen for as long as the
// first has no result. The second half repeats the steps with distinct foundations to show that
// the foundation, and not the pacing, held the check back.
TEST(ConncheckSchedule, OneCheckPerFoundationIsUnfrozen) {
    auto l = with_checks(2, true);
    ASSERT_EQ(l.set.check_set_poll(ms(0)).kind, Kind::Event);
    EXPECT_EQ(l.check_of("192.0.2.1:5000", "198.51.100.1:6000")->state, CheckState::InProgress);
    EXPECT_EQ(l.check_of("192.0.2.1:5000", "198.51.100.1:6001")->state, CheckState::Frozen);
    l.drain(ms(0));
    // At 100 ms two Ta have passed, so a check that was merely waiting its turn would have started
    // by now.
    l.poll_until_wait(ms(100));
    EXPECT_EQ(l.check_of("192.0.2.1:5000", "198.51.100.1:6001")->state, CheckState::Frozen);

    auto other = with_checks(2, false);
    other.set.check_set_poll(ms(0));
    other.drain(ms(0));
    other.poll_until_wait(ms(100));
    EXPECT_EQ(other.check_of("192.0.2.1:5000", "198.51.100.1:6001")->state, CheckState::InProgress);
}

// Queues two triggered checks, the first of which already has a request under way. One poll must
// drop the first from the queue without sending it again and go on to the second, rather than
// spend its turn on nothing.
TEST(ConncheckSchedule, TriggeredCheckWithOutstandingRequestIsSkipped) {
    auto l = with_checks(3);
    auto& list = l.list();
    const auto a = list.checks()[0].conncheck_id, b = list.checks()[1].conncheck_id;
    // Setting a transaction id by hand makes the check look as if its request had been sent and
    // not yet answered.
    list.find_check(a)->stun_request = coral_msg::TransactionId::generate();
    list.add_triggered(*list.find_check(a));
    list.add_triggered(*list.find_check(b));
    l.set.check_set_poll(ms(0));
    EXPECT_EQ(list.find_check(b)->state, CheckState::InProgress);
    EXPECT_TRUE(list.find_check(b)->stun_request);
    EXPECT_TRUE(list.triggered().empty());
    // The third check was never queued. It is still Frozen because the poll gave its one start to
    // the triggered queue and did not reach the ordinary checks.
    EXPECT_EQ(list.checks()[2].state, CheckState::Frozen);
}

// A TCP check cannot send until a connection exists, so the poll returns AllocateSocket with both
// addresses and the caller connects. handle_allocated_socket() then reports the address the socket
// really got, and the request leaves from there.
TEST(ConncheckSchedule, TcpCheckAsksForASocket) {
    OneList l(true);
    l.add_local(
        {.address = "192.0.2.1:9", .transport = TransportType::Tcp, .tcp = TcpType::Active});
    l.add_remote(
        {.address = "198.51.100.1:6000", .transport = TransportType::Tcp, .tcp = TcpType::Passive});
    auto r = l.set.check_set_poll(ms(0));
    ASSERT_EQ(r.kind, Kind::AllocateSocket);
    EXPECT_EQ(r.checklist_id, l.id);
    EXPECT_EQ(r.component_id, 1u);
    EXPECT_EQ(r.transport, TransportType::Tcp);
    // This is the candidate's address with its port 9, the discard port that active TCP candidates
    // advertise. The port really used, 40000 below, is not known before the connection is made.
    EXPECT_EQ(r.local_addr, addr("192.0.2.1:9"));
    EXPECT_EQ(r.remote_addr, addr("198.51.100.1:6000"));
    EXPECT_TRUE(l.set.outgoing().empty());
    EXPECT_EQ(l.set.check_set_poll(ms(0)).kind,
              Kind::Event);  // Connecting, queued behind the socket

    // The connection comes up: a TCP agent on the new socket sends the request, framed.
    l.set.handle_allocated_socket(l.id, 1, TransportType::Tcp, addr("192.0.2.1:9"),
                                  addr("198.51.100.1:6000"), addr("192.0.2.1:40000"), ms(1));
    // Still one check: the one that waited for the socket now runs on a STUN agent, and no second
    // check for the same pair was left beside it.
    ASSERT_EQ(l.list().checks().size(), 1u);
    EXPECT_TRUE(l.list().checks()[0].stun_request);
    EXPECT_EQ(l.list().checks()[0].variant.kind, ConnCheckVariant::Kind::Agent);
    auto sent = l.drain(ms(1));
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].transport, TransportType::Tcp);
    EXPECT_EQ(sent[0].from, addr("192.0.2.1:40000"));
    const auto bytes = sent[0].data.bytes();
    // A STUN header takes 20 bytes and the frame length before it 2, so more than 22 bytes means
    // that the message also carries attributes.
    ASSERT_GT(bytes.size(), 22u);
    // The first two bytes hold the length of the message in network order, without themselves. A
    // message of 100 bytes is sent as 102, starting with 0 and 100.
    EXPECT_EQ((std::size_t{bytes[0]} << 8 | bytes[1]), bytes.size() - 2);
}

// Passing std::nullopt for the new socket's address tells the set that the connection could not be
// made. The check fails at once instead of waiting for a timeout, and no STUN agent is created for
// it.
TEST(ConncheckSchedule, FailedTcpConnectionFailsItsCheck) {
    OneList l(true);
    l.add_local(
        {.address = "192.0.2.1:9", .transport = TransportType::Tcp, .tcp = TcpType::Active});
    l.add_remote(
        {.address = "198.51.100.1:6000", .transport = TransportType::Tcp, .tcp = TcpType::Passive});
    ASSERT_EQ(l.set.check_set_poll(ms(0)).kind, Kind::AllocateSocket);
    l.set.handle_allocated_socket(l.id, 1, TransportType::Tcp, addr("192.0.2.1:9"),
                                  addr("198.51.100.1:6000"), std::nullopt, ms(1));
    EXPECT_EQ(l.list().checks()[0].state, CheckState::Failed);
    EXPECT_TRUE(l.list().agents().empty());
}

// Lets a request run out of retransmissions. With these settings it is sent at 0 and again at 100
// ms, then waits a last 100 ms, so the check cannot fail before 200 ms.
TEST(ConncheckSchedule, UnansweredRequestFailsTheCheck) {
    auto l = with_checks(1);
    l.set.set_request_rto(
        RequestRto{Duration::from_millis(100), Duration::max(), 2, Duration::from_millis(100)});
    std::vector<ConnCheckEvent> events;
    std::size_t sends = 0;
    Instant now = ms(0);
    // The bound of 50 rounds ends the test with a failed expectation, not a hang, should the check
    // never reach Failed.
    for (int i = 0; i < 50 && l.list().checks()[0].state != CheckState::Failed; ++i) {
        auto r = l.poll_until_wait(now, &events);
        sends += l.drain(now).size();
        // Jumps to the next deadline but by at least 1 ms, so a deadline that is already due
        // cannot make the loop poll the same instant over and over.
        now = std::max(r.wait_until, now.add(Duration::from_millis(1)));
    }
    EXPECT_EQ(l.list().checks()[0].state, CheckState::Failed);
    EXPECT_EQ(sends, 2u);
    EXPECT_GE(now, ms(200));
}

// The peer answers the plain check but never the nominating one: the list must give up, with
// its component failed and Completed reported, instead of running for ever.
TEST(ConncheckSchedule, UnansweredNominatingRequestFailsTheList) {
    auto l = with_checks(1);
    // Both sides are declared finished, so this single pair is all the list has left to decide on.
    l.list().end_of_local_candidates();
    l.list().end_of_remote_candidates();
    l.set.set_request_rto(
        RequestRto{Duration::from_millis(100), Duration::max(), 2, Duration::from_millis(100)});
    l.poll_until_wait(ms(0));
    auto sent = l.drain(ms(0));
    ASSERT_EQ(sent.size(), 1u);
    auto b = sent[0].data.bytes();
    // The answer travels the other way, so the request's two addresses change places. It is signed
    // with the remote password, as ICE has a response use the password of the request it answers,
    // and it reports our own address back, so no new candidate is learnt.
    auto answered = l.set.handle_incoming_data(
        l.id, 1, TransportType::Udp, sent[0].to, sent[0].from,
        success_response({b.begin(), b.end()}, sent[0].from, kRemote.passwd), ms(10));
    ASSERT_TRUE(answered.ok());
    ASSERT_TRUE(answered->handled);

    std::vector<ConnCheckEvent> events;
    bool completed = false;
    // 60 ms is past the first Ta, so pacing no longer holds back the nominating check.
    Instant now = ms(60);
    // Polls step by step because Completed is a result of its own that has to be caught here. Time
    // moves on WaitUntil alone; after an event the same instant is polled again, so that
    // everything due then comes out.
    for (int i = 0; i < 100 && !completed; ++i) {
        auto r = l.set.check_set_poll(now);
        if (r.kind == Kind::Event) events.push_back(r.event);
        completed = r.kind == Kind::Completed;
        // What is drained is thrown away, which is how the peer stays silent from here on.
        l.drain(now);
        if (r.kind == Kind::WaitUntil)
            now = std::max(r.wait_until, now.add(Duration::from_millis(1)));
    }
    EXPECT_TRUE(completed);
    // Completed can be returned while events are still queued, so these are fetched before the
    // last one is examined.
    l.poll_until_wait(now, &events);
    EXPECT_EQ(l.list().state(), CheckListState::Failed);
    // Nomination runs as a check of its own, next to the plain one that has already succeeded for
    // the same pair. It is therefore found by its flag and not by its place in the list.
    const auto nominating = std::find_if(l.list().checks().begin(), l.list().checks().end(),
                                         [](const ConnCheck& c) { return c.nominate; });
    ASSERT_NE(nominating, l.list().checks().end());
    EXPECT_EQ(nominating->state, CheckState::Failed);
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events.back().kind, ConnCheckEvent::Kind::ComponentState);
    EXPECT_EQ(events.back().state, ComponentConnectionState::Failed);
}

// The list's state is set directly, without running a check. The first poll reports Completed and
// the next three must go back to WaitUntil; otherwise a caller that loops until WaitUntil would
// never get out.
TEST(ConncheckSchedule, CompletedIsReportedOnce) {
    auto l = with_checks(1);
    l.list().set_checklist_state(CheckListState::Completed);
    EXPECT_EQ(l.set.check_set_poll(ms(0)).kind, Kind::Completed);
    for (int i = 1; i < 4; ++i) EXPECT_EQ(l.set.check_set_poll(ms(i)).kind, Kind::WaitUntil);
}

// The first list has no candidates and the second has one running check. The set returns one
// deadline for both, so the idle list must not hide the time at which the busy one needs a poll.
TEST(ConncheckSchedule, EarliestDeadlineOfAnyListWins) {
    OneList l(true);
    auto second = l.set.add_list(ConnCheckList(next_checklist_id(), true, false, kLocal, kRemote));
    auto& list2 = *l.set.list_by_id(second);
    list2.add_component(1);
    ASSERT_TRUE(
        list2.add_local_gathered_candidate(Cand{.address = "192.0.2.1:7000"}.build(), std::nullopt)
            .ok());
    list2.add_remote_candidate(Cand{.address = "198.51.100.1:7000"}.build());
    auto r = l.poll_until_wait(ms(0));
    ASSERT_EQ(r.kind, Kind::WaitUntil);
    l.drain(ms(0));
    // The request goes out at 0 and is due again at 500 ms; nothing else is due.
    r = l.poll_until_wait(ms(100));
    EXPECT_EQ(r.wait_until, ms(500));
    // The deadline is an absolute time: polling 100 ms later must return the same 500, not push it
    // back to 600.
    r = l.poll_until_wait(ms(200));
    EXPECT_EQ(r.wait_until, ms(500));
}

// The peer's check from `from` to the list's local candidate, as the controlled side sends it.
HandleRecvReply peer_checks(OneList& l, const char* from, Instant now, bool nominate = false) {
    // The lists used with this helper are controlling, so the peer has to claim the controlled
    // role; two controlling sides would cause a role conflict and not an ordinary check.
    auto req = PeerRequest{.nominate = nominate, .controlling = false}.build();
    auto r = l.set.handle_incoming_data(l.id, 1, TransportType::Udp, addr(from),
                                        addr("192.0.2.1:5000"), req.bytes, now);
    EXPECT_TRUE(r.ok());
    // GoogleTest's ASSERT macros return without a value and cannot be used here, so a failed
    // result is recorded by the EXPECT above and an empty reply is returned in place of reading
    // it.
    return r.ok() ? *r : HandleRecvReply{};
}

bool nominates(const Transmit& t) {
    // Parses the bytes as a bare STUN message, so it suits UDP transmits; one sent over TCP starts
    // with a frame length. Bytes that do not parse count as not nominating.
    auto m = coral_msg::message_from_bytes(t.data.bytes());
    return m.ok() && m->raw_attribute(coral_msg::USE_CANDIDATE);
}

// RFC 8445 6.1.4.2: Ta paces our requests only. Answering a peer that checks every 10 ms must
// not push our own next check back.
TEST(ConncheckSchedule, AnsweringThePeerDoesNotDelayOurChecks) {
    auto l = with_checks(2);
    l.poll_until_wait(ms(0));
    ASSERT_EQ(l.drain(ms(0)).size(), 1u);
    // Four peer checks arrive at 10, 20, 30 and 40 ms. If an answer took a pacing slot, the next
    // start would slide with each one, from 60 up to 90, rather than stay at 50.
    for (int t = 10; t < 50; t += 10) {
        EXPECT_TRUE(peer_checks(l, "198.51.100.9:7000", ms(t)).handled);
        EXPECT_EQ(l.drain(ms(t)).size(), 1u);  // the answer
        EXPECT_EQ(l.poll_until_wait(ms(t)).wait_until, ms(50)) << t;
    }
    l.poll_until_wait(ms(50));
    auto sent = l.drain(ms(50));
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_TRUE(coral_msg::message_from_bytes(sent[0].data.bytes())
                    ->has_class(coral_msg::MessageClass::Request));
}

// A nomination decides the connection: its check is sent before the triggered checks queued
// ahead of it.
TEST(ConncheckSchedule, NominatingCheckGoesAheadOfTriggeredChecks) {
    auto l = with_checks(3);
    auto& list = l.list();
    // The two worse checks go into the triggered queue first. They are Waiting and have no
    // request, so either of them could start at the next poll.
    for (std::size_t i = 1; i < 3; ++i) {
        auto* c = list.find_check(list.checks()[i].conncheck_id);
        ConnCheckList::set_check_state(*c, CheckState::Waiting);
        list.add_triggered(*c);
    }
    auto* best = list.find_check(list.checks()[0].conncheck_id);
    // Marks the best pair as succeeded and valid by hand, which gives nominate() a pair to choose
    // without any traffic.
    ConnCheckList::set_check_state(*best, CheckState::Succeeded);
    list.add_valid(best->conncheck_id, best->pair);
    list.nominate();
    const auto queued = list.triggered();
    // The two triggered checks plus the nominating one, which has to be at the front although it
    // was added last.
    ASSERT_EQ(queued.size(), 3u);
    EXPECT_TRUE(list.find_check(queued[0])->nominate);
    l.poll_until_wait(ms(0));
    auto sent = l.drain(ms(0));
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_TRUE(nominates(sent[0]));
    EXPECT_EQ(sent[0].to, addr("198.51.100.1:6000"));
}

// The controlling agent nominates the best valid pair once no better one can still succeed
// soon: a better pair that succeeds a little later wins; one that stays silent holds the
// nomination back by no more than three Ta.
TEST(ConncheckSchedule, NominationWaitsBrieflyForABetterPair) {
    for (const bool better_answers : {true, false}) {
        auto l = with_checks(2);  // the better remote at :6000, checked first
        std::vector<Transmit> requests;
        // Two Ta slots: the request to :6000 goes out at 0 and the one to :6001 at 50. Both are
        // kept with their own copy of the bytes, so that they can be answered later and in the
        // other order.
        for (int t : {0, 50}) {
            l.poll_until_wait(ms(t));
            for (auto& x : l.drain(ms(t))) requests.push_back(std::move(x).into_owned());
        }
        ASSERT_EQ(requests.size(), 2u);
        ASSERT_EQ(requests[1].to, addr("198.51.100.1:6001"));
        peer_answers(l, requests[1], ms(60));  // the worse pair first
        std::optional<Transmit> nomination;
        std::int64_t now = 60;
        // Steps of 10 ms hit both expected times exactly, and the end at 300 leaves room beyond
        // the later one, 210. The break below keeps now at the step in which the nomination was
        // sent.
        for (; now <= 300; now += 10) {
            // The answer is handed in before the poll of the same step, so that this poll already
            // knows the better pair has succeeded.
            if (better_answers && now == 80) peer_answers(l, requests[0], ms(now));
            l.poll_until_wait(ms(now));
            for (auto& x : l.drain(ms(now)))
                if (nominates(x)) nomination = std::move(x).into_owned();
            if (nomination) break;
        }
        ASSERT_TRUE(nomination) << better_answers;
        if (better_answers) {
            EXPECT_EQ(nomination->to, addr("198.51.100.1:6000"));
            // The better pair succeeds at 80, but the last request left at 50 and Ta is 50 ms, so
            // the nomination has to wait for 100.
            EXPECT_EQ(now, 100);  // paced: the last request went at 50
        } else {
            EXPECT_EQ(nomination->to, addr("198.51.100.1:6001"));
            // The wait counts from the worse pair's success at 60 and lasts three Ta of 50 ms: 60
            // + 150 = 210. No request was sent after 50, so pacing adds nothing.
            EXPECT_EQ(now, 60 + 150);
        }
    }
}

// Builds requests without a list and reads them back. The order matters at the end:
// MESSAGE-INTEGRITY covers what stands before it, and FINGERPRINT has to be the last attribute.
TEST(ConncheckRequest, AttributesInOrder) {
    using namespace coral_msg;
    struct Case {
        bool nominate, controlling;
        std::vector<AttributeType> types;
    };
    const Case cases[] = {
        {true,
         true,
         {PRIORITY, ICE_CONTROLLING, USE_CANDIDATE, USERNAME, MESSAGE_INTEGRITY, FINGERPRINT}},
        {false, false, {PRIORITY, ICE_CONTROLLED, USERNAME, MESSAGE_INTEGRITY, FINGERPRINT}},
    };
    for (const auto& c : cases) {
        auto req = build_check_request(4242, c.nominate, c.controlling, 77, "lufr", kRemote);
        ASSERT_TRUE(req.ok());
        auto m = message_from_bytes(req->bytes);
        ASSERT_TRUE(m.ok());
        EXPECT_EQ(attribute_types(*m), c.types);
        EXPECT_EQ(m->attribute<Priority>()->priority(), 4242u);
        // The receiver's name comes first: the remote fragment, then ours. The peer builds the
        // same two parts the other way round for its own checks.
        EXPECT_EQ(m->attribute<Username>()->text(), "remo:lufr");
        EXPECT_EQ(m->transaction_id(), req->transaction_id);
        coral_agent::ShortTermAuth auth;
        // The request is signed with the remote password, so that the peer can verify it with the
        // password it handed out itself.
        auth.set_credentials(ShortTermCredentials{kRemote.passwd}, IntegrityAlgorithm::Sha1);
        auto v = auth.validate_incoming_message(*m);
        ASSERT_TRUE(v.ok());
        EXPECT_TRUE(*v);
        if (c.controlling) {
            EXPECT_EQ(m->attribute<IceControlling>()->tie_breaker(), 77u);
        } else {
            EXPECT_EQ(m->attribute<IceControlled>()->tie_breaker(), 77u);
        }
    }
    // The user name would be 600 + 1 + 1 = 602 bytes, more than STUN allows for USERNAME. The
    // builder has to return an error and not send a shortened name.
    Credentials huge{std::string(600, 'x'), "p"};
    EXPECT_FALSE(build_check_request(100, false, true, 1, "a", huge).ok());
}

// Role and credentials change after the check was made but before it starts. The request must be
// built from the values at the time of sending; one prepared earlier would carry the old name and
// the wrong role attribute.
TEST(ConncheckRequest, StartedCheckUsesCurrentRoleAndCredentials) {
    auto l = with_checks(1);
    const Credentials fresh{"newr", "newremotepasswordnewre"};
    l.list().set_remote_credentials(fresh);
    l.set.set_controlling(false);
    l.poll_until_wait(ms(0));
    auto sent = l.drain(ms(0));
    ASSERT_EQ(sent.size(), 1u);
    auto m = coral_msg::message_from_bytes(sent[0].data.bytes());
    ASSERT_TRUE(m.ok());
    EXPECT_EQ(m->attribute<coral_msg::Username>()->text(), "newr:loca");
    EXPECT_TRUE(m->attribute<coral_msg::IceControlled>().ok());
    EXPECT_FALSE(m->attribute<coral_msg::IceControlling>().ok());
    // The top byte becomes 110, the type preference of a peer-reflexive candidate, and the low 24
    // bits keep the local candidate's 1000: 1845493760 + 1000 = 1845494760.
    EXPECT_EQ(m->attribute<coral_msg::Priority>()->priority(), (110u << 24) + 1000u);
    coral_agent::ShortTermAuth auth;
    auth.set_credentials(coral_msg::ShortTermCredentials{fresh.passwd},
                         coral_msg::IntegrityAlgorithm::Sha1);
    EXPECT_TRUE(auth.validate_incoming_message(*m).ok());
    // The role is updated in the stored check as well, not just in the message that went out.
    EXPECT_FALSE(l.list().checks()[0].controlling);
}

// RFC 8445 7.1.1: PRIORITY is the local candidate's priority with the type preference of a
// peer-reflexive candidate (RFC 6544: and its direction preference), so that a peer learning us
// from the check ranks the pair as we do.
TEST(ConncheckRequest, PriorityCarriesThePeerReflexiveTypePreference) {
    struct Case {
        const char* name;
        CandidateType type;
        TransportType transport;
        std::optional<TcpType> tcp;
        std::uint32_t other;
        std::size_t component;
    };
    const Case cases[] = {
        {"udp host", CandidateType::Host, TransportType::Udp, std::nullopt, 6, 1},
        {"udp host, component 2", CandidateType::Host, TransportType::Udp, std::nullopt, 2, 2},
        {"udp server-reflexive", CandidateType::ServerReflexive, TransportType::Udp, std::nullopt,
         4, 1},
        {"udp relayed", CandidateType::Relayed, TransportType::Udp, std::nullopt, 2, 1},
        {"tcp active host", CandidateType::Host, TransportType::Tcp, TcpType::Active, 3, 1},
        {"tcp passive host", CandidateType::Host, TransportType::Tcp, TcpType::Passive, 3, 1},
        {"tcp so host", CandidateType::Host, TransportType::Tcp, TcpType::So, 3, 2},
    };
    for (const auto& c : cases) {
        Candidate local =
            Cand{.component = c.component, .transport = c.transport, .tcp = c.tcp, .type = c.type}
                .build();
        // The priority is worked out with the candidate's own type. The expected value below
        // differs from this call in the type alone, so a match shows that the transport, the other
        // preference and the component all survive the change.
        local.priority = candidate_priority(c.type, c.transport, c.tcp, c.other, c.component);
        EXPECT_EQ(peer_reflexive_priority(local),
                  candidate_priority(CandidateType::PeerReflexive, c.transport, c.tcp, c.other,
                                     c.component))
            << c.name;
    }

    // What the started checks send: a UDP one, and a TCP one once its connection is up.
    auto sent_priority = [](const Transmit& t) {
        auto bytes = t.data.bytes();
        // Over TCP a two-byte frame length comes first and has to be skipped before the STUN
        // message can be parsed.
        if (t.transport == TransportType::Tcp) bytes = bytes.subspan(2);
        auto m = coral_msg::message_from_bytes(bytes);
        EXPECT_TRUE(m.ok());
        return m->attribute<coral_msg::Priority>()->priority();
    };
    const auto udp =
        candidate_priority(CandidateType::Host, TransportType::Udp, std::nullopt, 6, 1);
    OneList u(true);
    u.add_local({.priority = udp});
    u.add_remote({.address = "198.51.100.1:6000"});
    u.poll_until_wait(ms(0));
    auto sent = u.drain(ms(0));
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent_priority(sent[0]), candidate_priority(CandidateType::PeerReflexive,
                                                         TransportType::Udp, std::nullopt, 6, 1));

    const auto tcp =
        candidate_priority(CandidateType::Host, TransportType::Tcp, TcpType::Active, 3, 1);
    OneList t(true);
    t.add_local({.address = "192.0.2.1:9",
                 .transport = TransportType::Tcp,
                 .tcp = TcpType::Active,
                 .priority = tcp});
    t.add_remote(
        {.address = "198.51.100.1:6000", .transport = TransportType::Tcp, .tcp = TcpType::Passive});
    ASSERT_EQ(t.set.check_set_poll(ms(0)).kind, Kind::AllocateSocket);
    // The socket's port 40000 differs from the candidate's port 9, yet PRIORITY must still follow
    // from the candidate's priority, with its type Active.
    t.set.handle_allocated_socket(t.id, 1, TransportType::Tcp, addr("192.0.2.1:9"),
                                  addr("198.51.100.1:6000"), addr("192.0.2.1:40000"), ms(1));
    sent = t.drain(ms(1));
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent_priority(sent[0]),
              candidate_priority(CandidateType::PeerReflexive, TransportType::Tcp, TcpType::Active,
                                 3, 1));
}

// Checks made for the old credentials cannot go on, because the peer would no longer accept their
// requests. Each is replaced by a new check of the same pair, and the request still under way is
// cancelled.
TEST(ConncheckRequest, NewRemoteCredentialsReplaceRunningChecks) {
    auto l = with_checks(1);
    l.poll_until_wait(ms(0));
    l.drain(ms(0));
    // A copy, since the list drops this check when the credentials change and its id and agent are
    // needed afterwards.
    const auto old = l.list().checks()[0];
    ASSERT_TRUE(old.stun_request);
    const Credentials fresh{"newr", "newremotepasswordnewre"};
    l.list().set_remote_credentials(fresh);
    ASSERT_EQ(l.list().checks().size(), 1u);
    const auto& now_check = l.list().checks()[0];
    EXPECT_NE(now_check.conncheck_id, old.conncheck_id);
    // The new check starts from the beginning: Frozen, without a request, until a later poll picks
    // it.
    EXPECT_EQ(now_check.state, CheckState::Frozen);
    EXPECT_FALSE(now_check.stun_request);
    EXPECT_EQ(now_check.remote_credentials, fresh);
    const auto* agent = l.list().stun_agent_by_id(*old.agent_id());
    EXPECT_EQ(agent->agent.outstanding_count(), 1u);  // cancelled, reported by its next poll
    // Polls a copy of the agent, so the cancellation can be looked at while the list's own agent
    // still has it to report.
    auto agent_copy = agent->agent;
    EXPECT_EQ(coral_agent::stun_agent_poll(agent_copy, ms(1)).kind,
              coral_agent::StunAgentPollRet::Kind::Cancelled);

    l.list().set_remote_credentials(fresh);
    EXPECT_EQ(l.list().checks()[0].conncheck_id, now_check.conncheck_id);
}

// The new setting has to apply to a request that is already out, not just to later ones. Sent at
// 0, it now becomes due again at 20 ms.
TEST(ConncheckRequest, NewRetransmitSettingReachesOutstandingRequest) {
    auto l = with_checks(1);
    l.poll_until_wait(ms(0));
    l.drain(ms(0));
    l.set.set_request_rto(
        RequestRto{Duration::from_millis(20), Duration::max(), 7, Duration::from_millis(20)});
    auto r = l.poll_until_wait(ms(10));
    EXPECT_EQ(r.wait_until, ms(50));  // the retransmission at 20 ms is held back by Ta
    // This is where the new setting shows: with the 500 ms used by default nothing would be due at
    // 50, whereas now the held-back retransmission leaves, once.
    r = l.poll_until_wait(ms(50));
    EXPECT_EQ(l.drain(ms(50)).size(), 1u);
}

}  // namespace
}  // namespace kelp_ice::testing
