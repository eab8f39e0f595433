// Responses to the agent's own checks: success, mapped addresses, errors, role conflicts, wrong
// sources and integrity.
#include <gtest/gtest.h>

#include <functional>

#include "conncheck_fixture.hpp"

namespace kelp_ice::testing {
namespace {

// Feeds crafted STUN responses to checks the agent has really sent, and tests what each does to
// the check, the valid pairs, the triggered queue and the role. Checking polls a list until its
// checks are out and keeps the request bytes; a test builds a response from one of them, so that
// the transaction matches, and passes it back through receive. Requests must therefore be sent and
// drained before any response is made. The two longer tests go on polling afterwards, to see the
// retries, the nomination and the final events.
const char* const kLocalAddr = "192.0.2.1:5000";
const char* const kPeerAddr = "198.51.100.1:6000";

// A list with one started check per remote; `requests` holds what was sent, in order.
struct Checking {
    OneList l;
    std::vector<std::vector<std::uint8_t>> requests;

    // Sends one check per remote, so that requests[i] belongs to port 6000 + i. The falling
    // priorities 100, 99 and so on fix the order, and the separate foundations keep one check from
    // being frozen behind another. Each remote gets its own poll, 60 ms after the one before,
    // which leaves room for the pacing of new checks.
    explicit Checking(bool controlling, int remotes = 1) : l(controlling) {
        l.add_local({.address = kLocalAddr, .priority = 1000});
        for (int i = 0; i < remotes; ++i)
            l.add_remote({.address = "198.51.100.1:" + std::to_string(6000 + i),
                          .foundation = "r" + std::to_string(i),
                          .priority = static_cast<std::uint32_t>(100 - i)});
        for (int i = 0; i < remotes; ++i) {
            l.poll_until_wait(ms(60 * i));
            for (auto& t : l.drain(ms(60 * i))) {
                // The bytes are copied because the drained transmits are gone when the loop ends,
                // while the tests need the requests later.
                auto b = t.data.bytes();
                requests.emplace_back(b.begin(), b.end());
            }
        }
    }
    // Delivers a datagram to component 1 at time 500, after the sends of the constructor. A
    // failing call is recorded as a test failure and gives a default reply, so the calling test
    // can carry on.
    HandleRecvReply receive(const std::vector<std::uint8_t>& bytes, const char* from = kPeerAddr) {
        auto r = l.set.handle_incoming_data(l.id, 1, TransportType::Udp, addr(from),
                                            addr(kLocalAddr), bytes, ms(500));
        EXPECT_TRUE(r.ok());
        return r.ok() ? *r : HandleRecvReply{};
    }
    // Looks the check up on each call. Tests copy its id before they pass in a response, because a
    // response can add checks to the list and a reference might not survive that.
    const ConnCheck& first() { return *l.check_of(kLocalAddr, kPeerAddr); }
};

TEST(ConncheckResponse, SuccessMakesThePairValidAndNominates) {
    Checking c(true);
    const auto id = c.first().conncheck_id;
    // The mapped address equals the local one, so no new candidate is discovered and the checked
    // pair itself becomes valid.
    auto r = c.receive(success_response(c.requests[0], addr(kLocalAddr), kRemote.passwd));
    EXPECT_TRUE(r.handled);
    EXPECT_EQ(c.l.list().find_check(id)->state, CheckState::Succeeded);
    EXPECT_EQ(c.l.list().valid(), std::vector<ConnCheckId>{id});
    ASSERT_EQ(c.l.list().triggered().size(), 1u);
    // Nomination is a second step: the check that succeeded is not turned into a nominating one,
    // but a check with the nominate flag is queued and still has to be sent and answered.
    const auto* nominating = c.l.list().find_check(c.l.list().triggered()[0]);
    ASSERT_TRUE(nominating);
    EXPECT_TRUE(nominating->nominate);
    EXPECT_EQ(nominating->state, CheckState::Waiting);
}

TEST(ConncheckResponse, ControlledSideOnlyRecordsTheValidPair) {
    Checking c(false);
    c.receive(success_response(c.requests[0], addr(kLocalAddr), kRemote.passwd));
    EXPECT_EQ(c.l.list().valid().size(), 1u);
    // Nominating is up to the controlling side, so a controlled agent queues nothing and waits for
    // the peer.
    EXPECT_TRUE(c.l.list().triggered().empty());
}

TEST(ConncheckResponse, FailuresOfTheCheck) {
    struct Case {
        const char* name;
        std::function<std::vector<std::uint8_t>(const std::vector<std::uint8_t>&)> response;
        const char* from;
    };
    // Each of these responses is properly signed and matches the request, so it is consumed, but
    // it fails the check. The first comes from port 6001 while the request went to 6000; the
    // second carries a mapped address, which in an error must not lead to a valid pair.
    const Case cases[] = {
        {"wrong port",
         [](const auto& req) { return success_response(req, addr(kLocalAddr), kRemote.passwd); },
         "198.51.100.1:6001"},
        {"error 400 with a mapped address",
         [](const auto& req) {
             return error_response(req, 400, kRemote.passwd, true, addr(kLocalAddr));
         },
         kPeerAddr},
        {"success without mapped address",
         [](const auto& req) {
             // Built by hand, because the missing mapped address has to be the only difference
             // from a good response: it has the same transaction, password and fingerprint.
             auto m = coral_msg::message_from_bytes(req);
             auto w = Message::builder_success_response(*m);
             coral_agent::ShortTermAuth auth;
             auth.set_credentials(coral_msg::ShortTermCredentials{kRemote.passwd},
                                  coral_msg::IntegrityAlgorithm::Sha1);
             // The signature comes before the fingerprint, since STUN requires FINGERPRINT to be
             // the last attribute.
             EXPECT_TRUE(auth.sign_outgoing_message(w).ok());
             EXPECT_TRUE(w.add_fingerprint().ok());
             return std::move(w).finish();
         },
         kPeerAddr},
    };
    for (const auto& k : cases) {
        Checking c(true);
        const auto id = c.first().conncheck_id;
        auto r = c.receive(k.response(c.requests[0]), k.from);
        EXPECT_TRUE(r.handled) << k.name;
        EXPECT_EQ(c.l.list().find_check(id)->state, CheckState::Failed) << k.name;
        EXPECT_TRUE(c.l.list().valid().empty()) << k.name;
        EXPECT_TRUE(c.l.list().triggered().empty()) << k.name;
    }
}

TEST(ConncheckResponse, ResponsesThatAreNotOursAreNotConsumed) {
    Checking c(true);
    const auto id = c.first().conncheck_id;
    // Signed with another password.
    EXPECT_FALSE(
        c.receive(success_response(c.requests[0], addr(kLocalAddr), "someotherpassword")).handled);
    // Another transaction.
    auto other = build_check_request(100, false, true, 1, "x", kRemote);
    EXPECT_FALSE(
        c.receive(success_response(other->bytes, addr(kLocalAddr), kRemote.passwd)).handled);
    // Neither response may touch the check. If a wrongly signed one could fail it or use up its
    // transaction, the genuine response below would come too late.
    EXPECT_EQ(c.l.list().find_check(id)->state, CheckState::InProgress);
    // The right one still counts afterwards.
    EXPECT_TRUE(
        c.receive(success_response(c.requests[0], addr(kLocalAddr), kRemote.passwd)).handled);
    EXPECT_EQ(c.l.list().find_check(id)->state, CheckState::Succeeded);
}

TEST(ConncheckResponse, RoleConflictSwitchesRoleOnce) {
    Checking c(true, 2);
    ASSERT_EQ(c.requests.size(), 2u);
    // The ids are taken now, because after the 487 a retry for the same addresses joins the list
    // and a lookup by address could find that one instead.
    const auto first = c.l.check_of(kLocalAddr, "198.51.100.1:6000")->conncheck_id;
    const auto second = c.l.check_of(kLocalAddr, "198.51.100.1:6001")->conncheck_id;
    c.receive(error_response(c.requests[0], 487, kRemote.passwd));
    EXPECT_FALSE(c.l.set.controlling());
    EXPECT_FALSE(c.l.list().controlling());
    EXPECT_EQ(c.l.list().find_check(first)->state, CheckState::Failed);
    ASSERT_EQ(c.l.list().triggered().size(), 1u);
    // The failed check is not reused. A new check of the same pair is queued under the controlled
    // role, without nomination, as only a controlling agent may nominate.
    const auto* retry = c.l.list().find_check(c.l.list().triggered()[0]);
    ASSERT_TRUE(retry);
    EXPECT_FALSE(retry->nominate);
    EXPECT_FALSE(retry->controlling);
    EXPECT_EQ(retry->state, CheckState::Waiting);
    EXPECT_EQ(retry->pair.remote.address, addr(kPeerAddr));

    // The second check was sent before the switch: the role stays, the check is retried under it.
    c.receive(error_response(c.requests[1], 487, kRemote.passwd), "198.51.100.1:6001");
    // Switching on every 487 would take the agent back to controlling here, into the very conflict
    // it has just settled.
    EXPECT_FALSE(c.l.set.controlling());
    EXPECT_EQ(c.l.list().find_check(second)->state, CheckState::Failed);
    ASSERT_EQ(c.l.list().triggered().size(), 2u);
    const auto* retry2 = c.l.list().find_check(c.l.list().triggered()[1]);
    ASSERT_TRUE(retry2);
    EXPECT_FALSE(retry2->controlling);
    EXPECT_EQ(retry2->state, CheckState::Waiting);
    EXPECT_EQ(retry2->pair.remote.address, addr("198.51.100.1:6001"));
}

// A 487 to a check sent before the role switched must not leave that check in progress with no
// request: the retries go out under the new role and the list can still conclude.
TEST(ConncheckResponse, StaleRoleConflictStillLetsTheListConclude) {
    Checking c(true, 2);
    // The list cannot fail while candidates may still come, so both ends are declared before the
    // conflicts are played.
    c.l.list().end_of_local_candidates();
    c.l.list().end_of_remote_candidates();
    c.receive(error_response(c.requests[0], 487, kRemote.passwd));
    c.receive(error_response(c.requests[1], 487, kRemote.passwd), "198.51.100.1:6001");

    std::vector<ConnCheckEvent> events;
    std::vector<std::vector<std::uint8_t>> retries;
    // Two retries are queued, so there are two polls, 60 ms apart. Each retry is answered with a
    // 400 from the address it was sent to, which fails it for good and, unlike a 487, queues no
    // other.
    for (int i = 0; i < 2; ++i) {
        c.l.poll_until_wait(ms(600 + 60 * i), &events);
        for (auto& t : c.l.drain(ms(600 + 60 * i))) {
            auto m = coral_msg::message_from_bytes(t.data.bytes());
            ASSERT_TRUE(m.ok());
            // The role is read from the bytes on the wire: a retry that still said controlling
            // would only bring another 487.
            EXPECT_TRUE(m->attribute<coral_msg::IceControlled>().ok());
            EXPECT_FALSE(m->attribute<coral_msg::IceControlling>().ok());
            auto b = t.data.bytes();
            c.receive(error_response({b.begin(), b.end()}, 400, kRemote.passwd),
                      t.to.to_string().c_str());
        }
    }
    for (const auto& k : c.l.list().checks())
        EXPECT_EQ(k.state, CheckState::Failed) << k.debug_string();
    // Nothing of ours is left; the component fails once the peer has been quiet for a window.
    c.l.poll_until_wait(ms(800), &events);
    EXPECT_EQ(c.l.list().state(), CheckListState::Running);
    // The list has failed by 600 plus the window, so the wait began no later than the first poll
    // of this test. It does not start anew when the last check fails.
    c.l.poll_until_wait(ms(600).add(c.l.set.peer_check_window()), &events);
    EXPECT_EQ(c.l.list().state(), CheckListState::Failed);
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events.back().kind, ConnCheckEvent::Kind::ComponentState);
    EXPECT_EQ(events.back().state, ComponentConnectionState::Failed);
}

TEST(ConncheckResponse, NewMappedAddressAddsPeerReflexivePair) {
    Checking c(false);
    const auto id = c.first().conncheck_id;
    c.receive(success_response(c.requests[0], addr("203.0.113.9:7777"), kRemote.passwd));
    EXPECT_EQ(c.l.list().find_check(id)->state, CheckState::Succeeded);
    const ConnCheck* mapped = nullptr;
    for (const auto& k : c.l.list().checks())
        if (k.pair.local.address == addr("203.0.113.9:7777")) mapped = &k;
    // The peer saw an address that is no local candidate, so a second check appears with that
    // address as its local side. It starts as Succeeded, with nothing sent for it, because the
    // response already proved the path. Its base stays the host address, from which packets really
    // leave.
    ASSERT_TRUE(mapped);
    EXPECT_EQ(mapped->state, CheckState::Succeeded);
    EXPECT_EQ(mapped->pair.local.base_address, addr(kLocalAddr));
    // Both pairs are valid, the one with the mapped address first and then the one that was
    // checked.
    EXPECT_EQ(c.l.list().valid(), (std::vector<ConnCheckId>{mapped->conncheck_id, id}));
    EXPECT_EQ(c.l.list().checks().size(), 2u);
}

TEST(ConncheckResponse, ResponseOfListNotRunningAddsNoValidPair) {
    Checking c(true);
    const auto id = c.first().conncheck_id;
    // The list is stopped between request and response. The check still records its success, but a
    // list that is not running must gain no valid pair from it.
    c.l.list().set_checklist_state(CheckListState::Failed);
    c.receive(success_response(c.requests[0], addr(kLocalAddr), kRemote.passwd));
    EXPECT_EQ(c.l.list().find_check(id)->state, CheckState::Succeeded);
    EXPECT_TRUE(c.l.list().valid().empty());
}

TEST(ConncheckResponse, CancellingDecidesWhetherALateResponseCounts) {
    for (bool whole : {true, false}) {
        Checking c(true);
        const auto id = c.first().conncheck_id;
        // Cancelling the whole check fails it at once and forgets its transaction, so the late
        // response is not even consumed. Cancelling only the retransmissions leaves it in
        // progress, and the same response still makes it succeed.
        if (whole)
            c.l.list().cancel_check(id);
        else
            c.l.list().cancel_check_retransmissions(id);
        EXPECT_EQ(c.l.list().find_check(id)->state,
                  whole ? CheckState::Failed : CheckState::InProgress);
        auto r = c.receive(success_response(c.requests[0], addr(kLocalAddr), kRemote.passwd));
        EXPECT_EQ(r.handled, !whole);
        EXPECT_EQ(c.l.list().find_check(id)->state,
                  whole ? CheckState::Failed : CheckState::Succeeded);
    }
}

// RFC 8445 7.2.5.3.2: the selected pair's local candidate is the one the peer sees. That is the
// gathered server-reflexive candidate of that address, else a peer-reflexive one (behind a
// symmetric NAT the peer sees another address than the STUN server did), never the host
// candidate with the NAT's address.
TEST(ConncheckResponse, SelectedLocalCandidateIsTheOneThePeerSees) {
    struct Case {
        const char* name;
        std::optional<const char*> gathered_srflx;
        CandidateType expected;
    };
    const char* const kSeen = "203.0.113.9:7777";
    const Case cases[] = {
        {"server-reflexive", kSeen, CandidateType::ServerReflexive},
        {"symmetric NAT", "203.0.113.9:4000", CandidateType::PeerReflexive},
        {"nothing gathered", std::nullopt, CandidateType::PeerReflexive},
    };
    for (const auto& k : cases) {
        OneList l(true);
        // The same 2 and 1 return in the peer-reflexive priority expected below, so the two
        // priorities differ by candidate type alone.
        const auto host_priority =
            candidate_priority(CandidateType::Host, TransportType::Udp, std::nullopt, 2, 1);
        l.add_local({.address = kLocalAddr, .foundation = "0", .priority = host_priority});
        std::optional<Candidate> srflx;
        if (k.gathered_srflx) {
            srflx = Cand{.address = *k.gathered_srflx,
                         .foundation = "1",
                         .priority = 1694498815,
                         .type = CandidateType::ServerReflexive}
                        .build();
            // Base and related address are the host's, which ties the gathered candidate to the
            // socket that sends the checks.
            srflx->base_address = addr(kLocalAddr);
            srflx->related_address = addr(kLocalAddr);
            ASSERT_TRUE(l.list().add_local_gathered_candidate(*srflx, std::nullopt).ok());
        }
        l.add_remote({.address = kPeerAddr, .priority = 2130706431});
        // Plays the peer for one round: polls, takes the single packet sent and answers it with a
        // success that reports kSeen, with source and destination swapped. It returns an empty
        // optional if there was not exactly one packet, because a gtest ASSERT cannot be used in a
        // lambda that returns a value; the caller asserts instead.
        auto answer = [&](Instant now) -> std::optional<Transmit> {
            l.poll_until_wait(now);
            auto sent = l.drain(now);
            if (sent.size() != 1) return std::nullopt;
            // The transmit is made to own its bytes, since the caller reads them after the agent
            // has been used again.
            auto t = std::move(sent[0]).into_owned();
            auto b = t.data.bytes();
            EXPECT_TRUE(l.set
                            .handle_incoming_data(
                                l.id, 1, TransportType::Udp, t.to, t.from,
                                success_response({b.begin(), b.end()}, addr(kSeen), kRemote.passwd),
                                now)
                            .ok());
            return t;
        };
        ASSERT_TRUE(answer(ms(0))) << k.name;
        // The first answer makes the pair valid and queues the nominating check. This poll sends
        // it, with USE-CANDIDATE and from the host address, and its success selects the pair.
        auto nomination = answer(ms(50));
        ASSERT_TRUE(nomination) << k.name;
        auto m = coral_msg::message_from_bytes(nomination->data.bytes());
        EXPECT_TRUE(m->raw_attribute(coral_msg::USE_CANDIDATE)) << k.name;
        EXPECT_EQ(nomination->from, addr(kLocalAddr)) << k.name;
        std::optional<SelectedPair> selected;
        for (const auto& e : l.list().events())
            if (e.kind == ConnCheckEvent::Kind::SelectedPair) selected = *e.selected;
        ASSERT_TRUE(selected) << k.name;
        const auto& local = selected->candidate_pair.local;
        EXPECT_EQ(local.candidate_type, k.expected) << k.name;
        EXPECT_EQ(local.address, addr(kSeen)) << k.name;
        EXPECT_EQ(local.base_address, addr(kLocalAddr)) << k.name;
        EXPECT_EQ(local.related_address, addr(kLocalAddr)) << k.name;
        if (k.expected == CandidateType::ServerReflexive) {
            // The gathered candidate is returned whole, with its own foundation and priority. In
            // the symmetric NAT row the gathered port is 4000 but the peer sees 7777, so that
            // candidate does not match and a peer-reflexive one is selected.
            EXPECT_EQ(local, *srflx) << k.name;
        } else {
            // What the checks announced, so the peer's peer-reflexive candidate of us agrees.
            EXPECT_EQ(local.priority, candidate_priority(CandidateType::PeerReflexive,
                                                         TransportType::Udp, std::nullopt, 2, 1))
                << k.name;
            EXPECT_EQ(m->attribute<coral_msg::Priority>()->priority(), local.priority) << k.name;
        }
    }
}

}  // namespace
}  // namespace kelp_ice::testing
