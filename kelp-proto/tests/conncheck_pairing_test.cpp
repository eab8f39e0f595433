// Pair priority and foundation, pairing rules, the order of checks, freezing, duplicates, local
// candidate redundancy and the failure of a check list.
#include <gtest/gtest.h>

#include "conncheck_fixture.hpp"
#include "log_capture.hpp"

namespace kelp_ice::testing {
namespace {

// Drives a single check list through the OneList fixture and tests how candidates turn into
// checks. Candidates go in one at a time, each addition pairs them with what is already there, and
// the tests read back the list's candidates, checks, events and state. Check states are mostly set
// by hand, so no STUN traffic is needed to reach Failed or Succeeded. The order of calls matters:
// an end of candidates, a role change or a failed check alters what later additions do. Time is
// passed in as a plain value. The first and last tests call free functions without a list.
TEST(ConncheckPairPriority, FollowsTheControllingSide) {
    struct Case {
        std::uint32_t local, remote;
        bool controlling;
        std::uint64_t expected;
    };
    // The expected values follow RFC 8445: 2^32 times the smaller priority, plus twice the larger,
    // plus 1 when the controlling side has the larger. For 100 and 200 that is 429496729600 + 400
    // = 429496730000; when we are controlled, the controlling peer holds the 200, hence the extra
    // 1. Equal priorities get no extra 1, so 7 and 7 leave 14 in the low half. The last row
    // exceeds 64 bits and its expected expression wraps to 4294967294, so the function has to wrap
    // in the same way.
    const Case cases[] = {
        {100, 200, true, 429496730000ULL},
        {100, 200, false, 429496730001ULL},
        {200, 100, true, 429496730001ULL},
        {7, 7, true, (7ULL << 32) + 14},
        {0xFFFFFFFF, 0xFFFFFFFF, false, (0xFFFFFFFFULL << 32) + 2 * 0xFFFFFFFFULL},
    };
    for (const auto& c : cases) {
        CandidatePair p{Cand{.priority = c.local}.build(), Cand{.priority = c.remote}.build()};
        EXPECT_EQ(pair_priority(p, c.controlling), c.expected)
            << c.local << " " << c.remote << " " << c.controlling;
    }
}

TEST(ConncheckPairPriority, FoundationJoinsLocalAndRemote) {
    CandidatePair p{Cand{.foundation = "abc"}.build(), Cand{.foundation = "7"}.build()};
    EXPECT_EQ(pair_foundation(p), "abc:7");
}

TEST(ConncheckPairing, OnlyCompatibleCandidatesPair) {
    struct Case {
        const char* name;
        Cand local, remote;
        bool pairs;
    };
    const auto tcp = TransportType::Tcp;
    const Case cases[] = {
        {"udp-udp", {}, {.address = "198.51.100.1:6000"}, true},
        {"udp-tcp",
         {},
         {.address = "198.51.100.1:6000", .transport = tcp, .tcp = TcpType::Passive},
         false},
        {"active-passive",
         {.address = "192.0.2.1:9", .transport = tcp, .tcp = TcpType::Active},
         {.address = "198.51.100.1:6000", .transport = tcp, .tcp = TcpType::Passive},
         true},
        {"so-so",
         {.transport = tcp, .tcp = TcpType::So},
         {.address = "198.51.100.1:6000", .transport = tcp, .tcp = TcpType::So},
         true},
        {"active-active",
         {.address = "192.0.2.1:9", .transport = tcp, .tcp = TcpType::Active},
         {.address = "198.51.100.1:6000", .transport = tcp, .tcp = TcpType::Active},
         false},
        {"active-so",
         {.address = "192.0.2.1:9", .transport = tcp, .tcp = TcpType::Active},
         {.address = "198.51.100.1:6000", .transport = tcp, .tcp = TcpType::So},
         false},
        {"v4-v6", {}, {.address = "[2001:db8::1]:6000"}, false},
        {"component 1-2", {}, {.address = "198.51.100.1:6000", .component = 2}, false},
    };
    for (const auto& c : cases) {
        // Both components exist from the start, so in the last row it is the differing component
        // that prevents the check. A new list per row keeps candidates of one row from pairing
        // with those of the next.
        OneList l(true, false, {1, 2});
        l.add_local(c.local);
        l.add_remote(c.remote);
        EXPECT_EQ(l.list().checks().size(), c.pairs ? 1u : 0u) << c.name;
    }
}

// A passive candidate cannot open a connection, so even with a matching active peer there is
// nothing to send and no check is formed. The candidate is still kept, as a listener the peer can
// connect to.
TEST(ConncheckPairing, PassiveTcpLocalCandidateFormsNoCheck) {
    OneList l(true);
    l.add_local({.transport = TransportType::Tcp, .tcp = TcpType::Passive});
    l.add_remote(
        {.address = "198.51.100.1:9", .transport = TransportType::Tcp, .tcp = TcpType::Active});
    EXPECT_TRUE(l.list().checks().empty());
    ASSERT_EQ(l.list().local_candidates().size(), 1u);
    EXPECT_EQ(l.list().local_candidates()[0].variant.kind,
              LocalCandidateVariant::Kind::TcpListener);
}

TEST(ConncheckPairing, ActiveTcpCheckWaitsForItsConnection) {
    OneList l(true);
    l.add_local(
        {.address = "192.0.2.1:9", .transport = TransportType::Tcp, .tcp = TcpType::Active});
    l.add_remote(
        {.address = "198.51.100.1:6000", .transport = TransportType::Tcp, .tcp = TcpType::Passive});
    ASSERT_EQ(l.list().checks().size(), 1u);
    EXPECT_EQ(l.list().checks()[0].variant.kind, ConnCheckVariant::Kind::Tcp);
    // The check is listed at once but has no STUN agent, because no connection has been opened for
    // it yet. Code that walks the checks must expect an empty agent id.
    EXPECT_FALSE(l.list().checks()[0].agent_id());
}

TEST(ConncheckPairing, ChecksStayInDescendingPriority) {
    OneList l(true);
    // The local priority is above every remote one, so the remote priority is the smaller of each
    // pair and alone decides the order. The remotes are added as 10, 30, 20 to show that a check
    // is put in its place and not just appended or prepended.
    l.add_local({.priority = 1000});
    l.add_remote({.address = "198.51.100.1:1", .priority = 10});
    l.add_remote({.address = "198.51.100.1:3", .priority = 30});
    l.add_remote({.address = "198.51.100.1:2", .priority = 20});
    std::vector<std::uint32_t> order;
    for (const auto& c : l.list().checks()) order.push_back(c.pair.remote.priority);
    EXPECT_EQ(order, (std::vector<std::uint32_t>{30, 20, 10}));
}

TEST(ConncheckPairing, RoleChangeResortsChecks) {
    // A = (local 50, remote 10) and B = (local 10, remote 50) differ only in the tie bit, which
    // follows the role.
    OneList l(true);
    l.add_local({.address = "192.0.2.1:1", .foundation = "a", .priority = 50});
    l.add_local({.address = "192.0.2.1:2", .foundation = "b", .priority = 10});
    l.add_remote({.address = "198.51.100.1:1", .priority = 10});
    l.add_remote({.address = "198.51.100.1:2", .priority = 50});
    // Looks the check up afresh on each call, since a re-sort can move checks and make an earlier
    // pointer or index useless. The 99 means not found and lies beyond the four checks that two
    // locals and two remotes can form.
    auto position = [&](const char* local, const char* remote) {
        const auto* c = l.check_of(local, remote);
        for (std::size_t i = 0; i < l.list().checks().size(); ++i)
            if (&l.list().checks()[i] == c) return i;
        return std::size_t{99};
    };
    // Both pairs come to 10 * 2^32 + 100. While we are controlling, A has the larger priority on
    // the controlling side and gets the extra 1; once we are controlled, B gets it and moves ahead
    // of A.
    EXPECT_LT(position("192.0.2.1:1", "198.51.100.1:1"), position("192.0.2.1:2", "198.51.100.1:2"));
    // The role is changed on the set, and the list has to take it over and sort its checks again
    // without a new candidate arriving.
    l.set.set_controlling(false);
    EXPECT_FALSE(l.list().controlling());
    EXPECT_GT(position("192.0.2.1:1", "198.51.100.1:1"), position("192.0.2.1:2", "198.51.100.1:2"));
}

TEST(ConncheckPairing, SameRemoteCandidateTwiceMakesOneCheck) {
    OneList l(true);
    l.add_local({});
    l.add_remote({.address = "198.51.100.1:6000"});
    l.add_remote({.address = "198.51.100.1:6000"});
    // The repeated candidate is stored a second time; the duplicate is dropped only when checks
    // are formed, so the number of remote candidates says nothing about the number of checks.
    EXPECT_EQ(l.list().remote_candidates().size(), 2u);
    EXPECT_EQ(l.list().checks().size(), 1u);
}

TEST(ConncheckPairing, FailedCheckComesBackFrozenLiveOneStays) {
    struct Case {
        CheckState state;
        bool replaced;
    };
    for (const auto& c : {Case{CheckState::Failed, true}, Case{CheckState::InProgress, false},
                          Case{CheckState::Succeeded, false}}) {
        OneList l(true);
        l.add_local({});
        l.add_remote({.address = "198.51.100.1:6000"});
        auto* check = l.list().find_check(l.list().checks()[0].conncheck_id);
        // The id is copied because the check may be replaced or moved by the next addition, after
        // which the pointer must not be used.
        const auto old_id = check->conncheck_id;
        ConnCheckList::set_check_state(*check, c.state);
        // Adding an unrelated candidate forms the pairs of all candidates again. The pair to port
        // 6000 then meets its own existing check: a failed one gives way to a new frozen check
        // with a new id, while one in progress or succeeded is kept with its id and state. In each
        // case two checks remain, so the failed one does not linger.
        l.add_remote({.address = "198.51.100.1:7000"});
        const auto* again = l.check_of("192.0.2.1:5000", "198.51.100.1:6000");
        ASSERT_TRUE(again);
        EXPECT_EQ(again->conncheck_id != old_id, c.replaced) << to_string(c.state);
        EXPECT_EQ(again->state, c.replaced ? CheckState::Frozen : c.state);
        EXPECT_EQ(l.list().checks().size(), 2u);
    }
}

TEST(ConncheckPairing, TrickleUnfreezesFirstCheckOfNewFoundation) {
    for (bool trickle : {false, true}) {
        OneList l(true, trickle);
        // Both remotes share a foundation and are added before there is a local candidate, so the
        // one add_local below forms both checks together. With trickle only the better one,
        // priority 20, starts as Waiting and the other stays frozen behind it; without trickle
        // both stay Frozen.
        l.add_remote({.address = "198.51.100.1:1", .foundation = "r", .priority = 20});
        l.add_remote({.address = "198.51.100.1:2", .foundation = "r", .priority = 10});
        l.add_local({});
        ASSERT_EQ(l.list().checks().size(), 2u);
        EXPECT_EQ(l.check_of("192.0.2.1:5000", "198.51.100.1:1")->state,
                  trickle ? CheckState::Waiting : CheckState::Frozen);
        EXPECT_EQ(l.check_of("192.0.2.1:5000", "198.51.100.1:2")->state, CheckState::Frozen);
    }
}

TEST(ConncheckPairing, TrickleUnfreezesWhenFoundationSucceeded) {
    OneList l(true, true);
    l.add_local({});
    l.add_remote({.address = "198.51.100.1:1", .foundation = "r"});
    // The success is set before the second remote arrives, because the state of the foundation is
    // looked at when the new check is formed. Unlike the second check in the test above, this one
    // has no reason to stay frozen.
    ConnCheckList::set_check_state(*l.list().find_check(l.list().checks()[0].conncheck_id),
                                   CheckState::Succeeded);
    l.add_remote({.address = "198.51.100.1:2", .foundation = "r"});
    EXPECT_EQ(l.check_of("192.0.2.1:5000", "198.51.100.1:2")->state, CheckState::Waiting);
}

TEST(ConncheckPairing, RemoteCandidateAfterEndOfCandidatesOnlyPeerReflexive) {
    OneList l(true);
    l.add_local({});
    // After this call an ordinary remote candidate is dropped silently, neither stored nor paired.
    // A peer-reflexive one is learned from the peer's own traffic and not from signalling, so it
    // is still taken and gets its check.
    l.list().end_of_remote_candidates();
    l.add_remote({.address = "198.51.100.1:1"});
    EXPECT_TRUE(l.list().remote_candidates().empty());
    EXPECT_TRUE(l.list().checks().empty());
    l.add_remote({.address = "198.51.100.1:2", .type = CandidateType::PeerReflexive});
    EXPECT_EQ(l.list().remote_candidates().size(), 1u);
    EXPECT_EQ(l.list().checks().size(), 1u);
}

TEST(ConncheckPairing, RemoteCandidateOfUnknownComponentRegistersIt) {
    OneList l(true, false, {1});
    l.add_remote({.address = "198.51.100.1:1", .component = 2});
    ASSERT_EQ(l.list().components().size(), 2u);
    EXPECT_EQ(l.list().components()[1].first, 2u);
    // A false result means that the component was already there: the remote candidate registered
    // it. A local candidate of an unknown component is refused instead, as CallerErrorsAddNothing
    // shows.
    EXPECT_FALSE(l.list().add_component(2));
}

TEST(ConncheckPairing, NextWaitingTakesTheHighestWaitingCheck) {
    OneList l(true);
    EXPECT_EQ(l.list().next_waiting(), nullptr);
    l.add_local({.priority = 1000});
    l.add_remote({.address = "198.51.100.1:1", .priority = 10});
    l.add_remote({.address = "198.51.100.1:2", .priority = 20});
    // Frozen checks do not count as waiting, so a list with two of them yields nothing, just like
    // the empty list above.
    EXPECT_EQ(l.list().next_waiting(), nullptr);
    for (const auto& c : l.list().checks())
        ConnCheckList::set_check_state(*l.list().find_check(c.conncheck_id), CheckState::Waiting);
    auto* next = l.list().next_waiting();
    ASSERT_TRUE(next);
    EXPECT_EQ(next->pair.remote.priority, 20u);
    // Taking the check also moves it to InProgress, so a further call cannot hand out the same
    // one. The caller is therefore bound to send it.
    EXPECT_EQ(next->state, CheckState::InProgress);
}

TEST(ConncheckPairing, ListFailsWhenEveryComponentHasOnlyFailedChecks) {
    const auto window = Duration::from_secs(1);
    OneList l(true, false, {1, 2});
    l.add_local({.component = 1});
    l.add_local({.address = "192.0.2.1:5001", .component = 2});
    l.add_remote({.address = "198.51.100.1:1", .component = 1});
    l.add_remote({.address = "198.51.100.1:2", .component = 2});
    // Each component has exactly one check, since candidates of different components do not pair,
    // so one call leaves that component with failed checks only.
    auto fail_component = [&](std::size_t comp) {
        for (const auto& c : l.list().checks())
            if (c.pair.local.component_id == comp)
                ConnCheckList::set_check_state(*l.list().find_check(c.conncheck_id),
                                               CheckState::Failed);
    };
    fail_component(1);
    // As long as more candidates may come, failed checks prove nothing, and no wake-up time is
    // returned either.
    EXPECT_FALSE(l.list().check_for_failure(ms(0), window));  // end of candidates not yet given
    EXPECT_TRUE(l.list().events().empty());
    l.list().end_of_local_candidates();
    l.list().end_of_remote_candidates();
    // Nothing of ours is left for component 1, but the peer's checks can still make a pair.
    EXPECT_EQ(l.list().check_for_failure(ms(10), window), ms(1010));
    EXPECT_TRUE(l.list().events().empty());
    {
        LogCapture log("kelp_proto::conncheck");
        // The wait was counted from the call at 10, so 1010 is the first moment at which the
        // component fails. No further wake-up is returned: component 2 still has a check that has
        // not failed, and this also keeps the list Running.
        EXPECT_FALSE(l.list().check_for_failure(ms(1010), window));
        EXPECT_TRUE(log.contains(
            "info component 1 failed: all 1 of its checks failed, and the peer sent no check for"))
            << ::testing::PrintToString(log.lines());
    }
    ASSERT_EQ(l.list().events().size(), 1u);
    EXPECT_EQ(l.list().events()[0].component_id, 1u);
    EXPECT_EQ(l.list().events()[0].state, ComponentConnectionState::Failed);
    EXPECT_EQ(l.list().state(), CheckListState::Running);
    // A later call must not report the same failure again, so the event count stays at 1.
    l.list().check_for_failure(ms(1020), window);
    EXPECT_EQ(l.list().events().size(), 1u);
    fail_component(2);
    // Component 2 gets no second of its own after its check fails. The wait that began at 10 is
    // over, so this call reports it at once, and with no component left the whole list fails.
    l.list().check_for_failure(ms(1030), window);
    EXPECT_EQ(l.list().events().size(), 2u);
    EXPECT_EQ(l.list().state(), CheckListState::Failed);
}

TEST(ConncheckPairing, PassiveTcpCandidateKeepsItsComponentAliveForThePeerWindow) {
    // Its checks begin only when the peer connects; in either role, a peer that never does (and
    // sends nothing) must not keep the component waiting for ever.
    const auto window = Duration::from_secs(1);
    for (bool controlling : {false, true}) {
        SCOPED_TRACE(controlling ? "controlling" : "controlled");
        OneList l(controlling);
        l.add_local({.address = "192.0.2.1:7000",
                     .transport = TransportType::Tcp,
                     .tcp = TcpType::Passive});
        l.add_remote(
            {.address = "198.51.100.1:9", .transport = TransportType::Tcp, .tcp = TcpType::Active});
        l.list().end_of_local_candidates();
        l.list().end_of_remote_candidates();
        // Ending the candidates does not fail the list by itself, even though it holds no checks
        // at all; the decision is left to check_for_failure, which is given the time.
        EXPECT_EQ(l.list().state(), CheckListState::Running);
        EXPECT_TRUE(l.list().events().empty());
        EXPECT_EQ(l.list().check_for_failure(ms(10), window), ms(1010));
        // The deadline is fixed by the first call. Asking again at 1009 still gives 1010 and not
        // 2009, otherwise frequent polling would put the failure off for ever.
        EXPECT_EQ(l.list().check_for_failure(ms(1009), window), ms(1010));
        EXPECT_TRUE(l.list().events().empty());
        EXPECT_FALSE(l.list().check_for_failure(ms(1010), window));
        ASSERT_EQ(l.list().events().size(), 1u);
        EXPECT_EQ(l.list().events()[0].state, ComponentConnectionState::Failed);
        EXPECT_EQ(l.list().state(), CheckListState::Failed);
    }
}

TEST(ConncheckLocalCandidates, SameBaseSharesOneStunAgent) {
    OneList l(true);
    l.add_local({});
    Cand srflx{
        .address = "203.0.113.5:40000", .foundation = "2", .type = CandidateType::ServerReflexive};
    auto c = srflx.build();
    // The base makes this candidate share the host's socket. Its own address differs, so sharing
    // the agent has to go by the base: both candidates are listed, but one agent serves them.
    c.base_address = addr("192.0.2.1:5000");
    ASSERT_TRUE(l.list().add_local_gathered_candidate(c, std::nullopt).ok());
    ASSERT_EQ(l.list().local_candidates().size(), 2u);
    EXPECT_EQ(l.list().agents().size(), 1u);
    EXPECT_EQ(l.list().local_candidates()[0].variant.agent,
              l.list().local_candidates()[1].variant.agent);
}

TEST(ConncheckLocalCandidates, RedundantCandidateRules) {
    struct Case {
        bool trickle;
        std::uint32_t second_priority;
        bool added;
    };
    // Both candidates have the same address, and the first has priority 100. Without trickle an
    // equal priority is refused and a higher one, 200, takes the place of the first, in its check
    // as well. With trickle the first one stays even against 200. Refusal is an ok result holding
    // false, not an error.
    for (const auto& c :
         {Case{false, 100, false}, Case{false, 200, true}, Case{true, 200, false}}) {
        OneList l(true, c.trickle);
        l.add_local({.priority = 100});
        l.add_remote({.address = "198.51.100.1:1"});
        auto r = l.list().add_local_gathered_candidate(Cand{.priority = c.second_priority}.build(),
                                                       std::nullopt);
        ASSERT_TRUE(r.ok());
        EXPECT_EQ(*r, c.added);
        ASSERT_EQ(l.list().local_candidates().size(), 1u);
        EXPECT_EQ(l.list().local_candidates()[0].candidate.priority,
                  c.added ? c.second_priority : 100u);
        ASSERT_EQ(l.list().checks().size(), 1u);
        EXPECT_EQ(l.list().checks()[0].pair.local.priority, c.added ? c.second_priority : 100u);
    }
}

// Each refusal has its own error: an unregistered component, a relayed candidate with no TURN
// client in the second argument, and a candidate after the end. The end comes last so that it
// cannot be the cause of the first two. No refused call may leave a candidate or an agent behind.
TEST(ConncheckLocalCandidates, CallerErrorsAddNothing) {
    OneList l(true, false, {1});
    auto r = l.list().add_local_gathered_candidate(Cand{.component = 3}.build(), std::nullopt);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), AddLocalCandidateError::UnknownComponent);
    auto relayed = l.list().add_local_gathered_candidate(
        Cand{.type = CandidateType::Relayed}.build(), std::nullopt);
    ASSERT_FALSE(relayed.ok());
    EXPECT_EQ(relayed.error(), AddLocalCandidateError::MissingTurnClient);
    l.list().end_of_local_candidates();
    auto late = l.list().add_local_gathered_candidate(Cand{}.build(), std::nullopt);
    ASSERT_FALSE(late.ok());
    EXPECT_EQ(late.error(), AddLocalCandidateError::AfterEndOfCandidates);
    EXPECT_TRUE(l.list().local_candidates().empty());
    EXPECT_TRUE(l.list().agents().empty());
}

TEST(ConncheckTcpFraming, ReassemblesFramesAcrossSegments) {
    // A frame is a two-byte big-endian length followed by that many bytes. Here 5 bytes are
    // announced and 3 have come, so nothing is popped and the buffer must stay whole for the next
    // segment.
    std::vector<std::uint8_t> buf{0x00, 0x05, 1, 2, 3};
    EXPECT_FALSE(tcp_buffer_pop(buf));
    buf.insert(buf.end(), {4, 5, 0x00, 0x00, 0x00, 0x03, 9});
    EXPECT_EQ(tcp_buffer_pop(buf), (std::vector<std::uint8_t>{1, 2, 3, 4, 5}));
    // A zero length is a complete frame with no content. It comes back as an empty vector, which
    // differs from the empty optional that means more bytes are needed.
    EXPECT_EQ(tcp_buffer_pop(buf), std::vector<std::uint8_t>{});
    EXPECT_FALSE(tcp_buffer_pop(buf));
    EXPECT_EQ(buf, (std::vector<std::uint8_t>{0x00, 0x03, 9}));
    EXPECT_EQ(tcp_frame(std::vector<std::uint8_t>{7, 8, 9}),
              (std::vector<std::uint8_t>{0, 3, 7, 8, 9}));
}

TEST(ConncheckSrflx, UnusableMappedAddressesAreRefused) {
    // Unspecified, broadcast, loopback, link-local and multicast addresses cannot be where a peer
    // reaches us, so a STUN server reporting one yields no candidate.
    for (const char* a : {"0.0.0.0:1", "255.255.255.255:1", "127.0.0.1:1", "169.254.1.1:1",
                          "224.0.0.1:1", "[::]:1", "[::1]:1", "[ff02::1]:1"})
        EXPECT_FALSE(srflx_candidate_from_mapped(addr(a), TransportType::Udp, 0, 1, "f",
                                                 addr("192.0.2.1:5000"), std::nullopt,
                                                 std::nullopt))
            << a;
    auto ok =
        srflx_candidate_from_mapped(addr("203.0.113.7:4000"), TransportType::Udp, 0, 1, "f",
                                    addr("192.0.2.1:5000"), addr("192.0.2.1:5000"), std::nullopt);
    ASSERT_TRUE(ok);
    EXPECT_EQ(ok->candidate_type, CandidateType::ServerReflexive);
    // By the RFC 8445 formula this is 100 * 2^24 + 57344 * 2^8 + 255: type preference 100 for
    // server-reflexive, local preference 57344, and 256 minus component 1.
    EXPECT_EQ(ok->priority, 1692401919u);
    EXPECT_EQ(ok->base_address, addr("192.0.2.1:5000"));
    auto active =
        srflx_candidate_from_mapped(addr("203.0.113.7:4000"), TransportType::Tcp, 0, 1, "f",
                                    addr("192.0.2.1:9"), std::nullopt, TcpType::Active);
    ASSERT_TRUE(active);
    // The mapped port 4000 is replaced by 9, the placeholder port of active TCP candidates in RFC
    // 6544: nobody connects to an active candidate, so only its IP address matters.
    EXPECT_EQ(active->address.port, 9);
}

}  // namespace
}  // namespace kelp_ice::testing
