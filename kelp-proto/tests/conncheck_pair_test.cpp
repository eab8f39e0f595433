// Two check-list sets wired to each other in memory on a simulated clock: every transmission of
// one is handed to the other, until both have selected pairs and data flows both ways.
#include <gtest/gtest.h>

#include <algorithm>
#include <ostream>

#include "conncheck_fixture.hpp"

namespace kelp_ice::testing {
namespace {

using Kind = CheckListSetPollRet::Kind;

// The defaults describe the plain case: UDP, one component, candidates known from the start and
// opposite roles. The name also becomes part of the test's name, so it may hold only letters,
// digits and underscores and must be unique.
struct Scenario {
    const char* name;
    bool trickle = false;
    std::size_t components = 1;
    bool tcp = false;
    bool a_learns_remote = true;  // false: A only learns B's addresses from B's checks
    bool both_controlling = false;
};

// GoogleTest finds this by argument lookup; without it a failing case would be printed as raw
// bytes.
void PrintTo(const Scenario& s, std::ostream* os) {
    *os << s.name;
}

// Data that doesn't parse as a STUN message counts as carrying no nomination.
bool carries_use_candidate(const Transmit& t) {
    auto m = coral_msg::message_from_bytes(t.data.bytes());
    return m.ok() && m->raw_attribute(coral_msg::USE_CANDIDATE);
}

class ConncheckPair : public ::testing::TestWithParam<Scenario> {};

// Sets up both sides, swaps their candidates, then alternates polling and delivery on one
// simulated clock until both are connected. Afterwards it checks the roles and list states and
// sends data each way over every selected pair.
TEST_P(ConncheckPair, BothSidesConnectAndExchangeData) {
    const auto& sc = GetParam();
    // Each side gets the other's credentials as its remote ones. The fragments have 4 and the
    // passwords 22 characters, the shortest that ICE allows.
    const Credentials ca{"aaaa", "apasswordapasswordapas"}, cb{"bbbb", "bpasswordbpasswordbpas"};
    Side a(true, sc.trickle, 1000, ca, cb, sc.components);
    Side b(sc.both_controlling, sc.trickle, 5, cb, ca, sc.components);

    std::vector<Cand> cands_a, cands_b;
    for (std::size_t c = 1; c <= sc.components; ++c) {
        const auto port = std::to_string(4000 + c);
        if (sc.tcp) {
            // An active TCP candidate has no listening port, so each component uses placeholder
            // port 9; only b's passive ones get real ports, 4001 and 4002.
            cands_a.push_back(
                {.address = "10.0.0.1:9",
                 .component = c,
                 .transport = TransportType::Tcp,
                 .tcp = TcpType::Active,
                 .foundation = "a" + std::to_string(c),
                 .priority = candidate_priority(CandidateType::Host, TransportType::Tcp,
                                                TcpType::Active, 0, c)});
            cands_b.push_back(
                {.address = "10.0.0.2:" + port,
                 .component = c,
                 .transport = TransportType::Tcp,
                 .tcp = TcpType::Passive,
                 .foundation = "b" + std::to_string(c),
                 .priority = candidate_priority(CandidateType::Host, TransportType::Tcp,
                                                TcpType::Passive, 0, c)});
        } else {
            cands_a.push_back({.address = "10.0.0.1:" + port,
                               .component = c,
                               .foundation = "a" + std::to_string(c),
                               .priority = candidate_priority(
                                   CandidateType::Host, TransportType::Udp, std::nullopt, 0, c)});
            cands_b.push_back({.address = "10.0.0.2:" + port,
                               .component = c,
                               .foundation = "b" + std::to_string(c),
                               .priority = candidate_priority(
                                   CandidateType::Host, TransportType::Udp, std::nullopt, 0, c)});
        }
    }
    // B learns A's candidates in every scenario. When A is not to learn B's, its remote candidates
    // are not declared complete either, so A keeps waiting for B's checks to reveal the address.
    auto exchange = [&] {
        for (const auto& c : cands_a) b.list().add_remote_candidate(c.build());
        if (sc.a_learns_remote) {
            for (const auto& c : cands_b) a.list().add_remote_candidate(c.build());
            a.list().end_of_remote_candidates();
        }
        b.list().end_of_remote_candidates();
    };
    for (const auto& c : cands_a) a.add_local(c);
    for (const auto& c : cands_b) b.add_local(c);
    a.list().end_of_local_candidates();
    b.list().end_of_local_candidates();
    if (!sc.trickle) exchange();

    Instant now = ms(0);
    int rounds = 0;
    // The round limit ends a run in which the two never agree; the assertions below then report
    // how many rounds it took.
    for (; rounds < 400 && !(a.connected(sc.components) && b.connected(sc.components)); ++rounds) {
        // Rounds 0 to 2 each move the clock by 10 ms, so the candidates arrive at 30 ms, when both
        // sides have already been polled without any.
        if (sc.trickle && rounds == 3) exchange();
        const auto wa = a.poll(now), wb = b.poll(now);
        // Polling is what delivers the connected events, so the condition may have become true
        // since the top of the loop.
        if (a.connected(sc.components) && b.connected(sc.components)) break;
        bool moved = false;
        // A's queue is emptied into B first, so B's replies leave in the same round and at the
        // same instant. What A answers to B waits for the next round.
        while (auto t = a.set.poll_transmit(now)) {
            EXPECT_TRUE(deliver(b, t->transmit, now));
            moved = true;
        }
        while (auto t = b.set.poll_transmit(now)) {
            EXPECT_TRUE(deliver(a, t->transmit, now));
            moved = true;
        }
        if (sc.trickle && rounds < 3)
            now = now.add(Duration::from_millis(10));  // the peer's candidates are on their way
        else if (!moved)
            now = std::max(now.add(Duration::from_millis(1)), std::min(wa, wb));
    }
    ASSERT_TRUE(a.connected(sc.components)) << sc.name << " after " << rounds << " rounds";
    ASSERT_TRUE(b.connected(sc.components)) << sc.name;
    EXPECT_LT(now, ms(5000)) << sc.name;
    // Exactly one side may be controlling at the end, including where both started that way and
    // one had to give in.
    EXPECT_TRUE(a.set.controlling() != b.set.controlling()) << sc.name;
    EXPECT_EQ(a.list().state(), CheckListState::Completed);
    EXPECT_EQ(b.list().state(), CheckListState::Completed);

    for (std::size_t c = 1; c <= sc.components; ++c) {
        const auto& pa = a.selected.at(c);
        const auto& pb = b.selected.at(c);
        EXPECT_EQ(pa.candidate_pair.local.component_id, c);
        EXPECT_EQ(pa.candidate_pair.remote.base_address.ip,
                  pb.candidate_pair.local.base_address.ip);
        // Data both ways over the selected pairs.
        const std::vector<std::uint8_t> ping{'p', 'i', 'n', 'g', static_cast<std::uint8_t>(c)};
        // Runs once from A to B and once from B to A. The last byte of the data is the component
        // number, so data that ended up in another component would not match.
        for (auto [from, to, pair] : {std::tuple{&a, &b, &pa}, std::tuple{&b, &a, &pb}}) {
            auto t = from->set.send_data(from->id, *pair, ping, now);
            ASSERT_TRUE(t.ok()) << sc.name;
            // The sender's source is the receiver's remote address and its destination the
            // receiver's local one, hence from before to.
            auto r = to->set.handle_incoming_data(to->id, c, t->transport, t->from, t->to,
                                                  t->data.bytes(), now);
            ASSERT_TRUE(r.ok());
            // Not handled means the set recognised no STUN in it and leaves it to the application.
            EXPECT_FALSE(r->handled);
            // TCP is a byte stream, so messages are put together inside the list and fetched with
            // poll_recv; a UDP datagram is whole already and comes back in the result itself.
            if (sc.tcp) {
                EXPECT_TRUE(r->have_more_data);
                auto got = to->list().poll_recv();
                ASSERT_TRUE(got) << sc.name;
                EXPECT_EQ(got->data, ping);
                EXPECT_EQ(got->component_id, c);
            } else {
                ASSERT_TRUE(r->data) << sc.name;
                EXPECT_EQ(std::vector<std::uint8_t>(r->data->begin(), r->data->end()), ping);
            }
        }
    }
}

// Both ends reach the same end: connected together on the same pair, or failed together, at
// about the same time. The cases are those where one end once had nothing left to try while the
// other could still reach it, and those where the wire is cut once pairs are valid on both ends,
// as the controlling end sends its nomination (its relay died, it went quiet): a better pair
// that never answers holds that nomination back until the controlled end has finished its own
// checks. Checks time out here after the window a component waits for the peer's checks.
TEST(ConncheckAgreement, BothEndsConnectOrFailTogether) {
    enum class Expect { Connected, Failed };
    struct Case {
        const char* name;
        bool a_controlling;
        bool a_knows_b;             // a has b's candidate; otherwise a bogus address only
        bool b_knows_a;             // b has a's candidate (else none at all)
        Instant b_from;             // b starts late
        bool network_down = false;  // nothing arrives anywhere
        // Lets a report Failed on the way to being connected; its failures are then not counted.
        bool a_may_fail_first = false;
        Expect expect = Expect::Connected;
        bool cut_at_nomination = false;  // nothing arrives from the first USE-CANDIDATE on
    };
    // Where b starts at 1000 ms, a has only the bogus address to try until then, and the pair can
    // come about only through b's checks. In the last two cases the roles are swapped and the rest
    // is equal, so the cut is tried with either side nominating.
    const Case cases[] = {
        {"controlled end without remote candidates", true, true, false, ms(0)},
        {"controlling end without remote candidates", false, true, false, ms(0)},
        {"controlled end whose only check failed", false, false, true, ms(1000), false, true},
        {"controlling end whose only check failed", true, false, true, ms(1000), false, true},
        {"nothing gets through", true, true, true, ms(0), true, true, Expect::Failed},
        {"wire cut before the nomination, a controlling", true, true, true, ms(0), false, true,
         Expect::Failed, true},
        {"wire cut before the nomination, b controlling", false, true, true, ms(0), false, true,
         Expect::Failed, true},
    };
    const Credentials ca{"aaaa", "apasswordapasswordapas"}, cb{"bbbb", "bpasswordbpasswordbpas"};
    // Much shorter than the default, so that timeouts and the window derived from them fit into
    // the 10 s of simulated time.
    const RequestRto quick{Duration::from_millis(100), Duration::max(), 2,
                           Duration::from_millis(100)};
    for (const auto& k : cases) {
        Side a(k.a_controlling, false, 1000, ca, cb, 1);
        Side b(!k.a_controlling, false, 5, cb, ca, 1);
        // Both sides need the same timing, as the window read from a below is also applied to b.
        for (auto* s : {&a, &b}) s->set.set_request_rto(quick);
        // The usual priority of a host candidate for component 1: 126 * 2^24 + 65535 * 2^8 + 255 =
        // 2130706431.
        const Cand host_a{.address = "10.0.0.1:4001", .foundation = "a", .priority = 2130706431};
        const Cand host_b{.address = "10.0.0.2:4001", .foundation = "b", .priority = 2130706431};
        a.add_local(host_a);
        b.add_local(host_b);
        a.list().add_remote_candidate(k.a_knows_b ? host_b.build()
                                                  : Cand{.address = "10.9.9.9:9999"}.build());
        if (k.b_knows_a) b.list().add_remote_candidate(host_a.build());
        Side& controlling = k.a_controlling ? a : b;
        Side& controlled = k.a_controlling ? b : a;
        // The extra remote never answers, and its priority of 2147483000 lies above the 2130706431
        // of the real host. Its pair therefore ranks higher and delays the nomination of the
        // working one while its check is still running.
        if (k.cut_at_nomination)
            controlling.list().add_remote_candidate(
                Cand{.address = "10.9.9.8:9998", .foundation = "x", .priority = 2147483000}
                    .build());
        // Everything is announced before the first poll, so neither side can put off a failure by
        // waiting for more candidates.
        for (auto* s : {&a, &b}) {
            s->list().end_of_local_candidates();
            s->list().end_of_remote_candidates();
        }
        Wire wire{a, b, k.b_from};
        bool cut = k.network_down;
        // Where the controlled end stood when the wire was cut: a valid pair, no check left to run.
        bool controlled_settled = false;
        // Asked for each transmission; true drops it. The flag is set before the return, so the
        // first message with USE-CANDIDATE is lost itself, and everything after it in both
        // directions as well.
        wire.lost = [&](const Transmit& t) {
            if (!cut && k.cut_at_nomination && carries_use_candidate(t)) {
                cut = true;
                // Looked at in this moment only, since the controlled end's checks can change
                // later on. Settled means at least one valid pair and no check that is Frozen,
                // Waiting or InProgress.
                const auto& checks = controlled.list().checks();
                controlled_settled =
                    !controlled.list().valid().empty() &&
                    std::all_of(checks.begin(), checks.end(), [](const ConnCheck& c) {
                        return c.state == CheckState::Succeeded || c.state == CheckState::Failed;
                    });
            }
            return cut;
        };
        // Stops early only when both sides agree. If one is connected and the other failed, the
        // run goes on to 10 s, and the checks below report the disagreement.
        wire.run(ms(0), ms(10000),
                 [&] { return (a.connected() && b.connected()) || (a.failed() && b.failed()); });
        if (k.cut_at_nomination) {
            EXPECT_TRUE(cut) << k.name;
            EXPECT_TRUE(controlled_settled) << k.name;
        }
        const auto window = a.set.peer_check_window();
        // 4 * 50 ms = 200 ms.
        const auto margin = Duration::from_millis(50).saturating_mul(4);  // a few Ta
        if (k.expect == Expect::Connected) {
            EXPECT_TRUE(a.connected()) << k.name;
            EXPECT_TRUE(b.connected()) << k.name;
            // Counts the recorded changes and not the current state, so a side that failed and
            // then recovered is still noticed.
            auto failures = [](const Side& s) {
                return std::count(s.state_changes.begin(), s.state_changes.end(),
                                  ComponentConnectionState::Failed);
            };
            if (!k.a_may_fail_first) {
                EXPECT_EQ(failures(a), 0) << k.name;
            }
            EXPECT_EQ(failures(b), 0) << k.name;
            if (a.connected() && b.connected()) {
                // The same pair seen from both ends: one side's local address has to be the
                // other's remote address, in both directions.
                EXPECT_EQ(a.selected.at(1).candidate_pair.local.address,
                          b.selected.at(1).candidate_pair.remote.address)
                    << k.name;
                EXPECT_EQ(b.selected.at(1).candidate_pair.local.address,
                          a.selected.at(1).candidate_pair.remote.address)
                    << k.name;
            }
        } else {
            EXPECT_TRUE(a.failed()) << k.name;
            EXPECT_TRUE(b.failed()) << k.name;
            EXPECT_TRUE(a.selected.empty() && b.selected.empty()) << k.name;
            if (a.failed_at && b.failed_at) {
                // Whichever side fails first, the other must follow within the 200 ms margin.
                const auto [first, last] = std::minmax(*a.failed_at, *b.failed_at);
                EXPECT_LE(last, first.add(margin)) << k.name << ": " << a.failed_at->to_string()
                                                   << " and " << b.failed_at->to_string();
            }
            // The controlled end waits for the nomination one window after the peer's last check,
            // not less, not much more.
            if (k.cut_at_nomination && controlled.failed_at && controlled.last_request_in) {
                // With the last request in at time t, the failure must fall between t + window and
                // t + window + 200 ms. Failing sooner would give up on a nomination that could
                // still arrive.
                EXPECT_GE(*controlled.failed_at, controlled.last_request_in->add(window)) << k.name;
                EXPECT_LE(*controlled.failed_at,
                          controlled.last_request_in->add(window).add(margin))
                    << k.name;
            }
        }
    }
}

// Each scenario changes one thing against plain UDP, except for the one that combines trickling
// with two components. The function at the end names the tests after the scenarios instead of
// numbering them.
INSTANTIATE_TEST_SUITE_P(
    Wired, ConncheckPair,
    ::testing::Values(Scenario{.name = "udp"}, Scenario{.name = "udp_trickle", .trickle = true},
                      Scenario{.name = "udp_two_components", .components = 2},
                      Scenario{
                          .name = "udp_trickle_two_components", .trickle = true, .components = 2},
                      Scenario{.name = "peer_reflexive_only", .a_learns_remote = false},
                      Scenario{.name = "role_conflict", .both_controlling = true},
                      Scenario{.name = "tcp", .tcp = true}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace kelp_ice::testing
