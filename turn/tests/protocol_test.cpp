// The TURN state machine on a simulated clock against a scripted server: the handshake, the
// dual-stack fallback, challenges, pacing, refresh timing, permissions, expiry and deletion.
#include <gtest/gtest.h>

#include "log_capture.hpp"
#include "sim.hpp"
#include "turn/attributes.hpp"

using namespace turn_sim;
namespace msg = reef_msg;
using coral_msg::AttributeType;

namespace {

// Gives an attribute writer for `respond`; `secs` is captured by value because the writer runs
// after this function has returned.
Attrs lifetime(std::uint32_t secs) {
    return [secs](MessageWriter& w, const coral_msg::Message&) {
        (void)w.add_attribute(msg::Lifetime(secs));
    };
}

}  // namespace

// Checks the first, unsigned ALLOCATE on the wire. The sizes follow from the STUN layout: a
// 20-byte header, 8 bytes each for LIFETIME and REQUESTED_TRANSPORT, and 4 for DONT_FRAGMENT,
// which has no value, make 40. A family attribute adds 8 more, giving 48. IPv4 alone needs no
// family attribute, IPv6 alone uses the requested one, and both together use the additional one.
TEST(TurnHandshake, InitialAllocateLayoutPerFamilies) {
    struct Case {
        std::vector<AddressFamily> families;
        std::size_t size;
        std::vector<AttributeType> attrs;
    };
    const std::vector<Case> cases = {
        {{AddressFamily::IPV4}, 40, {msg::LIFETIME, msg::REQUESTED_TRANSPORT, msg::DONT_FRAGMENT}},
        {{AddressFamily::IPV4, AddressFamily::IPV6},
         48,
         {msg::LIFETIME, msg::REQUESTED_TRANSPORT, msg::DONT_FRAGMENT,
          msg::ADDITIONAL_ADDRESS_FAMILY}},
        {{AddressFamily::IPV6},
         48,
         {msg::LIFETIME, msg::REQUESTED_TRANSPORT, msg::DONT_FRAGMENT,
          msg::REQUESTED_ADDRESS_FAMILY}},
    };
    for (const auto& c : cases) {
        Sim sim(TransportType::Udp, TransportType::Udp, c.families);
        // A wait that ends at `now` means there is something to send at once.
        EXPECT_EQ(sim.client().poll(sim.now), TurnPollRet::wait(sim.now));
        auto initial = sim.take();
        ASSERT_TRUE(initial);
        EXPECT_EQ(initial->size(), c.size);
        EXPECT_EQ(attribute_types(*initial), c.attrs);
        EXPECT_EQ(parse(*initial).attribute<msg::Lifetime>()->seconds(), 1800u);
        EXPECT_FALSE(sim.take()) << "the retransmission is not due yet";
    }
}

// Walks the two-step handshake: the 401 supplies realm and nonce, the client answers with a signed
// ALLOCATE, and only a success for that second request creates the allocation.
TEST(TurnHandshake, ChallengeThenSignedAllocateCreatesTheAllocation) {
    Sim sim;
    auto initial = sim.take();
    ASSERT_EQ(sim.deliver(sim.challenge(*initial, 401, "n1")).kind,
              TurnClientRecvRet::Kind::Handled);
    EXPECT_EQ(sim.protocol().state(), AuthStateKind::Authenticating);
    // The signed ALLOCATE already counts as outstanding although pacing still holds it back.
    EXPECT_EQ(sim.protocol().request_count(), 1u);
    EXPECT_FALSE(sim.take()) << "paced 50 ms after the initial ALLOCATE";
    sim.advance(Duration::from_millis(50));
    auto auth = sim.take();
    ASSERT_TRUE(auth);
    EXPECT_FALSE(sim.take());
    const auto types = attribute_types(*auth);
    // Guards the index accesses below.
    ASSERT_GE(types.size(), 3u);
    EXPECT_EQ(types[0], msg::REQUESTED_TRANSPORT);
    EXPECT_EQ(types[1], msg::LIFETIME);
    EXPECT_EQ(std::count(types.begin(), types.end(), msg::DONT_FRAGMENT), 0);
    // MESSAGE_INTEGRITY comes last because it covers only the attributes before it.
    EXPECT_EQ(types.back(), coral_msg::MESSAGE_INTEGRITY);
    // A response nobody asked for changes nothing.
    EXPECT_EQ(sim.deliver(sim.respond(*initial, MessageClass::Success)).kind,
              TurnClientRecvRet::Kind::Handled);
    EXPECT_EQ(sim.protocol().state(), AuthStateKind::Authenticating);

    // The answer carries two IPv4 relayed addresses. The client takes the first and ignores the
    // second, so one event and one address result.
    sim.deliver(sim.respond(
        *auth, MessageClass::Success, [](MessageWriter& w, const coral_msg::Message& req) {
            (void)w.add_attribute(msg::XorRelayedAddress(RELAYED, req.transaction_id()));
            (void)w.add_attribute(
                msg::XorRelayedAddress(SocketAddr::v4({1, 2, 3, 4}, 5), req.transaction_id()));
            (void)w.add_attribute(msg::Lifetime(1800));
        }));
    EXPECT_EQ(sim.protocol().state(), AuthStateKind::Authenticated);
    EXPECT_EQ(sim.events(),
              (std::vector<TurnEvent>{TurnEvent::allocation_created(TransportType::Udp, RELAYED)}));
    EXPECT_EQ(sim.client().relayed_addresses().size(), 1u);
}

// Error 440 says that the server does not support the address family. With two families configured
// the client reports IPv4 as failed, drops it and tries again with the one that is left, without a
// new challenge.
TEST(TurnHandshake, DualStackFallsBackToIpv6On440) {
    Sim sim(TransportType::Udp, TransportType::Udp, {AddressFamily::IPV4, AddressFamily::IPV6});
    auto initial = sim.take();
    sim.deliver(sim.challenge(*initial, 401, "n1"));
    sim.advance(Duration::from_millis(50));
    auto auth = sim.take();
    sim.deliver(sim.error(*auth, 440));
    EXPECT_EQ(sim.events(),
              (std::vector<TurnEvent>{TurnEvent::allocation_create_failed(AddressFamily::IPV4)}));
    ASSERT_EQ(sim.protocol().families().size(), 1u);
    // The refused ALLOCATE left at this same simulated instant, so the retry has to wait out the
    // 50 ms spacing.
    sim.advance(Duration::from_millis(50));
    auto retry = sim.take();
    ASSERT_TRUE(retry);
    // With IPv6 alone the request must name its family, since a server otherwise assumes IPv4.
    EXPECT_TRUE(parse(*retry).raw_attribute(msg::REQUESTED_ADDRESS_FAMILY));
    sim.deliver(sim.respond(
        *retry, MessageClass::Success, [](MessageWriter& w, const coral_msg::Message& req) {
            (void)w.add_attribute(msg::XorRelayedAddress(RELAYED6, req.transaction_id()));
            (void)w.add_attribute(msg::Lifetime(1800));
        }));
    EXPECT_EQ(
        sim.events(),
        (std::vector<TurnEvent>{TurnEvent::allocation_created(TransportType::Udp, RELAYED6)}));
}

// Three ways for the signed ALLOCATE to fail. Each must give exactly one failure event for IPv4,
// after which `poll` reports the client closed.
TEST(TurnHandshake, FailuresAreReportedAndClose) {
    // Another error code.
    {
        Sim sim;
        auto initial = sim.take();
        sim.deliver(sim.challenge(*initial, 401, "n1"));
        sim.advance(Duration::from_millis(50));
        LogCapture log("reef_client::protocol");
        // Unlike in the dual-stack case there is no second family to try, so 440 ends the client.
        sim.deliver(sim.error(*sim.take(), 440));
        EXPECT_TRUE(log.contains("Unknown error code 440 returned while authenticating"));
        EXPECT_EQ(
            sim.events(),
            (std::vector<TurnEvent>{TurnEvent::allocation_create_failed(AddressFamily::IPV4)}));
        EXPECT_EQ(sim.client().poll(sim.now).kind, TurnPollRet::Kind::Closed);
    }
    // Refused credentials: a 401 to the signed ALLOCATE (without integrity, as servers send it)
    // ends the client at once, with the reason logged.
    {
        Sim sim;
        auto initial = sim.take();
        sim.deliver(sim.challenge(*initial, 401, "n1"));
        sim.advance(Duration::from_millis(50));
        auto auth = sim.take();
        LogCapture log("reef_client::protocol");
        // The same nonce comes back with the 401, so it can't be read as a stale nonce; the
        // credentials themselves were turned down.
        EXPECT_EQ(sim.deliver(sim.challenge(*auth, 401, "n1")).kind,
                  TurnClientRecvRet::Kind::Handled);
        EXPECT_EQ(sim.protocol().state(), AuthStateKind::Error);
        EXPECT_TRUE(log.contains("refused the credentials: 401"));
        EXPECT_EQ(
            sim.events(),
            (std::vector<TurnEvent>{TurnEvent::allocation_create_failed(AddressFamily::IPV4)}));
        EXPECT_EQ(sim.client().poll(sim.now).kind, TurnPollRet::Kind::Closed);
        // A 401 to nothing outstanding changes nothing.
        EXPECT_EQ(sim.deliver(sim.challenge(*auth, 401, "n1")).kind,
                  TurnClientRecvRet::Kind::Ignored);
    }
    // The signed ALLOCATE times out: reported like the others.
    {
        Sim sim;
        auto initial = sim.take();
        sim.deliver(sim.challenge(*initial, 401, "n1"));
        sim.advance(Duration::from_millis(50));
        (void)sim.take();
        // Lets up to 100 simulated seconds pass unanswered. Each round drains the retransmissions
        // and polls, so that the request can run through its schedule and time out; the bound
        // keeps a client that never gives up from hanging the test.
        for (int i = 0; i < 100 && sim.protocol().state() != AuthStateKind::Error; ++i) {
            sim.advance(Duration::from_secs(1));
            sim.take_all();
            (void)sim.client().poll(sim.now);
        }
        EXPECT_EQ(sim.protocol().state(), AuthStateKind::Error);
        EXPECT_EQ(
            sim.events(),
            (std::vector<TurnEvent>{TurnEvent::allocation_create_failed(AddressFamily::IPV4)}));
        EXPECT_EQ(sim.client().poll(sim.now).kind, TurnPollRet::Kind::Closed);
    }
}

// Every 438 brings a fresh nonce, so the client may retry each time. Rounds 0 to 8 must each
// produce a new request; the answer in round 9 is the tenth challenge and puts the client into the
// error state, so no request is taken after it.
TEST(TurnHandshake, TenthChallengeInARowBails) {
    Sim sim;
    auto req = sim.take();
    LogCapture log("reef_client::protocol");
    for (int i = 0; i < 10; ++i) {
        sim.deliver(sim.challenge(*req, 438, "nonce-" + std::to_string(i)));
        // Without this step the next request would be held back by pacing and `take` would return
        // nothing.
        sim.advance(Duration::from_millis(50));
        if (i < 9) {
            req = sim.take();
            ASSERT_TRUE(req) << i;
        }
    }
    EXPECT_TRUE(log.contains("Too many STALE NONCE replies received, bailing"));
    EXPECT_EQ(sim.protocol().state(), AuthStateKind::Error);
}

// Two permission requests are queued at the same moment but must leave 50 ms apart. `allocate`
// sent its signed request at the current time T, so the first goes at T+50 ms and the second at
// T+100 ms, not at T+99 ms.
TEST(TurnPolling, RequestsArePacedAndResponsesAreNot) {
    Sim sim;
    sim.allocate();
    const auto a = IpAddr::of(SocketAddr::v4({203, 0, 113, 1}, 0));
    const auto b = IpAddr::of(SocketAddr::v4({203, 0, 113, 2}, 0));
    ASSERT_TRUE(sim.client().create_permission(TransportType::Udp, a, sim.now).ok());
    ASSERT_TRUE(sim.client().create_permission(TransportType::Udp, b, sim.now).ok());
    // The signed ALLOCATE left less than 50 ms ago.
    EXPECT_FALSE(sim.take());
    EXPECT_EQ(sim.client().poll(sim.now),
              TurnPollRet::wait(sim.now.add(Duration::from_millis(50))));
    sim.advance(Duration::from_millis(50));
    EXPECT_TRUE(sim.take());
    // The second request is queued too, but the one just taken starts a new 50 ms interval.
    EXPECT_FALSE(sim.take());
    sim.advance(Duration::from_millis(49));
    EXPECT_FALSE(sim.take());
    sim.advance(Duration::from_millis(1));
    EXPECT_TRUE(sim.take());
    // Neither request has been answered yet: a permission still being made already blocks a
    // duplicate.
    EXPECT_EQ(sim.client().create_permission(TransportType::Udp, a, sim.now).error(),
              CreatePermissionError::AlreadyExists);
    const auto v6 = IpAddr::of(RELAYED6);
    // The only relayed address is IPv4, so a permission for an IPv6 peer has no allocation to
    // belong to.
    EXPECT_EQ(sim.client().create_permission(TransportType::Udp, v6, sim.now).error(),
              CreatePermissionError::NoAllocation);
}

// A 600 s allocation is refreshed 60 s before its end, at 540 s, while 100 s and 120 s ones are
// refreshed at half their time, 50 s and 60 s. Setting the clock one nanosecond before each due
// time shows that the request does not leave early.
TEST(TurnRefresh, DueTimesFollowTheLifetime) {
    struct Case {
        std::uint32_t lifetime;
        std::uint64_t refresh_after_secs;
    };
    for (const auto& c : std::vector<Case>{{600, 540}, {100, 50}, {120, 60}}) {
        Sim sim;
        sim.allocate(c.lifetime);
        const auto start = sim.now;
        sim.now = start.add(Duration::from_secs(c.refresh_after_secs)).sub(Duration::from_nanos(1));
        EXPECT_FALSE(sim.take()) << c.lifetime;
        sim.now = start.add(Duration::from_secs(c.refresh_after_secs));
        auto refresh = sim.take();
        ASSERT_TRUE(refresh) << c.lifetime;
        EXPECT_EQ(parse(*refresh).method(), msg::REFRESH);
        // The refresh asks for 1800 s again, not for the shorter lifetime the server granted last
        // time.
        EXPECT_EQ(parse(*refresh).attribute<msg::Lifetime>()->seconds(), 1800u);
    }
}

// Follows one allocation through a refresh that meets a stale nonce, a success with a short
// lifetime and a success with a full one.
TEST(TurnRefresh, AnswersMoveTheExpiryAndNeverBlockLaterRefreshes) {
    Sim sim;
    sim.allocate(600);
    sim.advance(Duration::from_secs(540));
    auto refresh = sim.take();
    ASSERT_TRUE(refresh);
    // A stale nonce: resent as a new transaction, the answer to either id counts.
    sim.deliver(sim.challenge(*refresh, 438, "nonce-2"));
    sim.advance(Duration::from_millis(50));
    auto resent = sim.take();
    ASSERT_TRUE(resent);
    EXPECT_NE(parse(*resent).transaction_id(), parse(*refresh).transaction_id());
    // A lifetime under 600 s is not taken at its word for the schedule's length, but the refresh
    // is over: the next one follows on the shorter schedule instead of never.
    sim.deliver(sim.respond(*resent, MessageClass::Success, lifetime(100)));
    // The success settles the whole refresh, the challenged first attempt included. An id left
    // behind here would make the client believe that a refresh is still under way.
    EXPECT_TRUE(sim.protocol().allocations()[0].pending_refresh.empty());
    EXPECT_EQ(sim.protocol().request_count(), 0u);
    // The new lifetime of 100 s makes the next refresh due at half of it, 50 s after the answer:
    // nothing at 49 s, the request at 50 s.
    sim.advance(Duration::from_secs(49));
    EXPECT_FALSE(sim.take());
    sim.advance(Duration::from_secs(1));
    auto next = sim.take();
    ASSERT_TRUE(next);
    sim.deliver(sim.respond(*next, MessageClass::Success, lifetime(600)));
    // The expiry counts from the moment the answer arrives, not from the old expiry or the time
    // the refresh was sent.
    EXPECT_EQ(sim.protocol().allocations()[0].expires_at, sim.now.add(Duration::from_secs(600)));
    EXPECT_FALSE(sim.client().poll(sim.now).kind == TurnPollRet::Kind::Closed);
}

// A refresh that gets no answer must not keep the allocation alive: it ends at its original 600 s,
// its relayed address disappears and the client closes, as no other allocation remains.
TEST(TurnRefresh, UnrefreshedAllocationExpiresAndIsReported) {
    Sim sim;
    sim.allocate(600);
    sim.advance(Duration::from_secs(540));
    ASSERT_TRUE(sim.take());  // the refresh, never answered
    LogCapture log("reef_client::protocol");
    // The loop starts at 540 s and may run for 70 s, which takes it past the expiry at 600 s.
    for (int i = 0; i < 70 && sim.client().poll(sim.now).kind != TurnPollRet::Kind::Closed; ++i) {
        sim.take_all();
        (void)sim.events();
        sim.advance(Duration::from_secs(1));
    }
    EXPECT_TRUE(log.contains("Allocation UDP 198.51.100.1:49152 timed out"));
    EXPECT_TRUE(sim.client().relayed_addresses().empty());
    // The expiry event was taken by the loop above; run it once more to see it.
    Sim again;
    again.allocate(600);
    // Jumps straight to the expiry without collecting the refresh, so a single `poll` finds the
    // allocation over and leaves its event for the check below.
    again.advance(Duration::from_secs(600));
    EXPECT_EQ(again.client().poll(again.now).kind, TurnPollRet::Kind::Closed);
    EXPECT_EQ(again.events(),
              (std::vector<TurnEvent>{TurnEvent::allocation_expired(TransportType::Udp, RELAYED)}));
}

// Takes a permission through its life: created for 300 s, refreshed at 240 s, refused with 403,
// reported, and made again.
TEST(TurnPermissions, RefreshFailureExpiryAndRecreation) {
    Sim sim;
    sim.allocate();
    sim.permit();
    const auto ip = IpAddr::of(PEER);
    EXPECT_EQ(sim.protocol().allocations()[0].permissions[0].expires_at,
              sim.now.add(Duration::from_secs(300)));
    sim.advance(Duration::from_secs(240));
    auto refresh = sim.take();
    ASSERT_TRUE(refresh);
    EXPECT_EQ(parse(*refresh).method(), msg::CREATE_PERMISSION);
    // An older event still waits; the failed refresh comes out first.
    ASSERT_TRUE(sim.client()
                    .create_permission(TransportType::Udp,
                                       IpAddr::of(SocketAddr::v4({203, 0, 113, 9}, 0)), sim.now)
                    .ok());
    // The second permission's request is paced behind the refresh that was just taken.
    sim.advance(Duration::from_millis(50));
    auto other = sim.take();
    // This success queues a created event before the 403 arrives, which sets up the order checked
    // below.
    sim.deliver(sim.respond(*other, MessageClass::Success));
    sim.deliver(sim.error(*refresh, 403));
    auto events = sim.events();
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0], TurnEvent::permission_create_failed(TransportType::Udp, ip));
    // The refusal drops the permission at once, although its 300 s are not over yet, and sending
    // to the peer fails from then on.
    EXPECT_FALSE(sim.protocol().have_permission(TransportType::Udp, ip));
    EXPECT_EQ(sim.client()
                  .send_to(TransportType::Udp, PEER, coral_msg::Data::owned({1}), sim.now)
                  .error(),
              SendError::NoPermission);
    // An expired permission does not keep waking the caller.
    EXPECT_GT(sim.client().poll(sim.now).wait_until, sim.now);
    // It can be made again.
    ASSERT_TRUE(sim.client().create_permission(TransportType::Udp, ip, sim.now).ok());
    sim.advance(Duration::from_millis(50));
    sim.deliver(sim.respond(*sim.take(), MessageClass::Success));
    EXPECT_EQ(sim.events(),
              (std::vector<TurnEvent>{TurnEvent::permission_created(TransportType::Udp, ip)}));
    EXPECT_TRUE(sim.protocol().have_permission(TransportType::Udp, ip));
}

// Here the refresh is lost rather than refused. The loop runs from 240 s to 320 s, across the
// expiry at 300 s, and counts failure events: the unanswered request and the expired permission
// together must give one, not two.
TEST(TurnPermissions, TimedOutRefreshReportsExpiryOnce) {
    Sim sim;
    sim.allocate();
    sim.permit();
    sim.advance(Duration::from_secs(240));
    ASSERT_TRUE(sim.take());
    int failures = 0;
    for (int i = 0; i < 80; ++i) {
        sim.take_all();
        (void)sim.client().poll(sim.now);
        for (const auto& e : sim.events())
            failures += e.kind == TurnEvent::Kind::PermissionCreateFailed;
        sim.advance(Duration::from_secs(1));
    }
    EXPECT_EQ(failures, 1);
}

// Peer data reaches the caller only when it comes from the server, names a peer with a permission
// and holds no unknown attribute that the receiver must understand.
TEST(TurnData, IndicationsOnlyFromPermittedPeers) {
    Sim sim;
    sim.allocate();
    const ByteVec payload = {1, 2, 3, 4, 5};
    EXPECT_EQ(sim.deliver(data_indication(PEER, payload)).kind, TurnClientRecvRet::Kind::Ignored);
    sim.permit();
    const auto ind = data_indication(PEER, payload);
    auto r = sim.deliver(ind);
    ASSERT_EQ(r.kind, TurnClientRecvRet::Kind::PeerData);
    EXPECT_EQ(r.data->peer, PEER);
    const auto got = r.data->data.as_slice();
    EXPECT_EQ(ByteVec(got.begin(), got.end()), payload);
    // The payload starts at byte 36: 20 bytes of STUN header, 12 of XOR-PEER-ADDRESS for an IPv4
    // peer and 4 of DATA attribute header. `deliver` lends the client `last_stream_bytes`, so the
    // pointers can be compared until the next delivery replaces that buffer.
    EXPECT_EQ(got.data(), sim.last_stream_bytes.data() + 20 + 12 + 4)
        << "no copy: a range of the received bytes";
    EXPECT_EQ(sim.deliver(data_indication(SocketAddr::v4({203, 0, 113, 6}, 1), payload)).kind,
              TurnClientRecvRet::Kind::Ignored);
    // STUN types below 0x8000 must be understood, so an unknown 0x7FFF voids the indication; types
    // from 0x8000 up are optional, so 0x8FFF is skipped and the data still arrives.
    EXPECT_EQ(sim.deliver(data_indication(PEER, payload, AttributeType{0x7FFF})).kind,
              TurnClientRecvRet::Kind::Ignored);
    EXPECT_EQ(sim.deliver(data_indication(PEER, payload, AttributeType{0x8FFF})).kind,
              TurnClientRecvRet::Kind::PeerData);
    // Not from the server, or not for this socket.
    const auto t = Transmit{coral_msg::Data::borrowed(ind), TransportType::Udp, PEER, LOCAL};
    EXPECT_EQ(sim.client().recv(t, sim.now).kind, TurnClientRecvRet::Kind::Ignored);
    // A ChannelData frame: channel 0x4000, length 1, the data byte 9 and three bytes of padding.
    // No channel is bound, so there is no peer to credit it to.
    const ByteVec channel = {0x40, 0, 0, 1, 9, 0, 0, 0};
    EXPECT_EQ(sim.deliver(channel).kind, TurnClientRecvRet::Kind::Ignored);
}

// Deletion is a refresh with a lifetime of zero. The allocation stays listed until the server
// answers.
TEST(TurnDelete, ReleasesTheAllocations) {
    Sim sim;
    EXPECT_EQ(sim.client().delete_allocations(sim.now).error(), DeleteError::NoAllocation);
    sim.allocate();
    sim.permit();
    ASSERT_TRUE(sim.client().delete_allocations(sim.now).ok());
    sim.advance(Duration::from_millis(50));
    auto del = sim.take();
    ASSERT_TRUE(del);
    EXPECT_EQ(attribute_types(*del).front(), msg::LIFETIME);
    EXPECT_EQ(parse(*del).attribute<msg::Lifetime>()->seconds(), 0u);
    // The client must stay open here, or the caller would stop before the answer arrives.
    EXPECT_EQ(sim.client().poll(sim.now).kind, TurnPollRet::Kind::WaitUntil);
    EXPECT_EQ(sim.protocol().allocations().size(), 1u);
    // 437 means that the server knows no such allocation. For a deletion that is as good as a
    // success, so the client closes and reports no failure.
    sim.deliver(sim.error(*del, 437));
    EXPECT_EQ(sim.client().poll(sim.now).kind, TurnPollRet::Kind::Closed);
    EXPECT_TRUE(sim.events().empty());
}
