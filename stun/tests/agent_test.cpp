// The transaction agent on a simulated clock: schedules, polling order, cancellation, matching.
#include <gtest/gtest.h>

#include "log_capture.hpp"
#include "stun/agent.hpp"
#include "stun/writer.hpp"

using namespace coral_agent;
using coral_msg::MessageClass;

namespace {

using ByteVec = std::vector<std::uint8_t>;

// Exercises the agent by passing it explicit instants, so hours of retransmission run without
// waiting. Small helpers build bare requests and matching responses, and drive jumps the clock
// from one requested wake-up to the next until a request ends. The tests then check transmission
// times, timeouts, cancellation, response matching, peer validation and refused sends, and finally
// the saturating arithmetic and text form of Instant.
const SocketAddr local = SocketAddr::parse("127.0.0.1:1000").value();
const SocketAddr remote = SocketAddr::parse("127.0.0.1:2000").value();

Instant ms(std::int64_t v) {
    return Instant::from_nanos(v * 1000000);
}

// A bare header with no attributes. The caller picks the id, so a test can look the request up
// again or build a response to it.
ByteVec request_bytes(TransactionId id) {
    return Message::builder(
               coral_msg::MessageType::from_class_method(MessageClass::Request, coral_msg::BINDING),
               id)
        .finish();
}

// Sets only the last byte, so ids made here differ in that byte alone and sort by n, which the
// timeout order test relies on.
TransactionId id_n(std::uint8_t n) {
    TransactionId id;
    id.bytes[11] = n;
    return id;
}

// The request is parsed back first because the response builders take a Message, from which they
// copy the method and id. A class other than Success gives an error response.
ByteVec response_bytes(const ByteVec& request, MessageClass cls = MessageClass::Success) {
    auto req = coral_msg::message_from_bytes(request).value();
    return (cls == MessageClass::Success ? Message::builder_success_response(req)
                                         : Message::builder_error_response(req))
        .finish();
}

// Drives an agent as its owner would: transmits whatever is due, then polls, recording the
// transmission times until the request ends.
struct Run {
    // Holds only what stun_agent_poll_transmit hands out. The first transmission comes from
    // stun_agent_send_request and is missing here.
    std::vector<std::int64_t> sends_ms;
    StunAgentPollRet end;
    std::int64_t end_ms = 0;
};

Run drive(StunAgent& agent, Instant start) {
    Run r;
    Instant now = start;
    // The bound turns an endless wait into a test failure: an agent with nothing outstanding keeps
    // answering WaitUntil.
    for (int guard = 0; guard < 1000; ++guard) {
        // Transmits are drained before polling, because while one is overdue poll only answers
        // with the current instant and the clock would not move.
        while (auto t = stun_agent_poll_transmit(agent, now))
            r.sends_ms.push_back(now.nanos / 1000000);
        auto p = stun_agent_poll(agent, now);
        if (p.kind != StunAgentPollRet::Kind::WaitUntil) {
            r.end = p;
            r.end_ms = now.nanos / 1000000;
            return r;
        }
        // Jumps straight to the requested time, so the recorded times are exactly those the agent
        // asked for.
        now = p.wait_until;
    }
    ADD_FAILURE() << "request never ended";
    return r;
}

}  // namespace

TEST(AgentScheduleTest, SchedulesPerTransportAndSettings) {
    struct Case {
        const char* name;
        TransportType transport;
        RequestRto rto;
        std::vector<std::int64_t> sends_ms;
        std::int64_t timeout_ms;
    };
    // Limits the doubling: the gaps become 500, 1000, 2000, 3000, 3000 and 3000 ms, so the last
    // send is at 12500. The final wait stays 8000 ms despite the limit, giving 20500.
    RequestRto capped;
    capped.max = Duration::from_secs(3);
    // Both values lead to a single send and an 8000 ms timeout: the count includes the first
    // transmission, and zero behaves like one.
    RequestRto zero, one;
    zero.retransmits = 0;
    one.retransmits = 1;
    RequestRto huge;  // waits that would overflow saturate to the cap
    huge.initial = Duration::from_secs(UINT64_MAX / 2);
    huge.retransmits = 3;
    // With the defaults the gaps double from 500 to 16000 ms, putting the seventh send at 31500,
    // and a final 8000 ms wait ends at 39500. TCP sends once but waits the same total time.
    const Case cases[] = {
        {"udp defaults", TransportType::Udp, {}, {0, 500, 1500, 3500, 7500, 15500, 31500}, 39500},
        {"tcp defaults", TransportType::Tcp, {}, {0}, 39500},
        {"udp max 3s", TransportType::Udp, capped, {0, 500, 1500, 3500, 6500, 9500, 12500}, 20500},
        {"udp 0 retransmits", TransportType::Udp, zero, {0}, 8000},
        {"udp 1 retransmit", TransportType::Udp, one, {0}, 8000},
        {"tcp 0 retransmits", TransportType::Tcp, zero, {0}, 8000},
        {"tcp 1 retransmit", TransportType::Tcp, one, {0}, 8000},
    };
    for (const auto& c : cases) {
        // Names the table row in any failure below, since all rows share the same checks.
        SCOPED_TRACE(c.name);
        auto agent = StunAgent::builder(c.transport, local).request_retransmits(c.rto).build();
        const auto id = TransactionId::generate();
        auto first = stun_agent_send_request(agent, request_bytes(id), remote, ms(0));
        ASSERT_TRUE(first.ok());
        // The transmit refers to bytes it does not own. A caller that needs to keep them turns it
        // into an owned one with into_owned.
        EXPECT_TRUE(first->data.is_borrowed());
        EXPECT_EQ(first->from, local);
        EXPECT_EQ(first->to, remote);
        EXPECT_EQ(first->transport, c.transport);
        auto run = drive(agent, ms(0));
        // Adds the send at 0 that stun_agent_send_request returned itself, so the list can be
        // compared with the full schedule.
        run.sends_ms.insert(run.sends_ms.begin(), 0);
        EXPECT_EQ(run.sends_ms, c.sends_ms);
        EXPECT_EQ(run.end.kind, StunAgentPollRet::Kind::TimedOut);
        EXPECT_EQ(run.end.transaction_id, id);
        EXPECT_EQ(run.end_ms, c.timeout_ms);
        // Reporting the timeout also removes the request.
        EXPECT_FALSE(StunRequestMut::lookup(agent, id));
    }
    // Saturating back-off: no overflow, the waits stay at the largest duration.
    for (auto transport : {TransportType::Udp, TransportType::Tcp}) {
        auto agent = StunAgent::builder(transport, local).request_retransmits(huge).build();
        ASSERT_TRUE(
            stun_agent_send_request(agent, request_bytes(TransactionId::generate()), remote, ms(0))
                .ok());
        auto p = stun_agent_poll(agent, ms(0));
        EXPECT_EQ(p.kind, StunAgentPollRet::Kind::WaitUntil);
        // One poll never asks for more than an hour here, though the request's own wait is far
        // longer. An idle agent gives the same 3600 s.
        EXPECT_EQ(p.wait_until, ms(0).add(Duration::from_secs(3600)));
        EXPECT_FALSE(stun_agent_poll_transmit(agent, ms(1000000)));
    }
    const auto s = RetransmitSchedule::compute(huge, TransportType::Tcp);
    EXPECT_EQ(s.last_retransmit_timeout, Duration::max());
    RequestRto many;
    many.retransmits = UINT32_MAX;
    // Doubling 500 ms 200 times is far beyond 64 bits, so the wait must stop at the maximum
    // instead of wrapping round to a short one.
    EXPECT_EQ(RetransmitSchedule::compute(many, TransportType::Udp).wait(200), Duration::max());
    EXPECT_EQ(RetransmitSchedule::compute(many, TransportType::Tcp).last_retransmit_timeout,
              Duration::max());
}

TEST(AgentScheduleTest, PollingTimesOnTheWay) {
    auto agent = StunAgent::builder(TransportType::Udp, local).build();
    // With no request outstanding, the wake-up is one hour after the given instant.
    EXPECT_EQ(stun_agent_poll(agent, ms(7)).wait_until, ms(7).add(Duration::from_secs(3600)));
    const auto id = TransactionId::generate();
    ASSERT_TRUE(stun_agent_send_request(agent, request_bytes(id), remote, ms(0)).ok());
    EXPECT_EQ(stun_agent_poll(agent, ms(0)).wait_until, ms(500));
    // 100 ms before the retransmission is due, so nothing is handed out.
    EXPECT_FALSE(stun_agent_poll_transmit(agent, ms(400)));
    // Overdue: poll asks for now until the transmit is taken.
    EXPECT_EQ(stun_agent_poll(agent, ms(600)).wait_until, ms(600));
    EXPECT_TRUE(stun_agent_poll_transmit(agent, ms(600)));
    // The next wait of 1000 ms runs from the actual send at 600, not from the planned 500, so the
    // answer is 1600 and not 1500.
    EXPECT_EQ(stun_agent_poll(agent, ms(600)).wait_until, ms(1600));
}

TEST(AgentScheduleTest, TimedOutRequestsReportedOnePerPollInIdOrder) {
    auto agent = StunAgent::builder(TransportType::Tcp, local).build();
    // Sent with the higher id first, so the order checked below cannot come from the order of
    // sending.
    ASSERT_TRUE(stun_agent_send_request(agent, request_bytes(id_n(9)), remote, ms(0)).ok());
    ASSERT_TRUE(stun_agent_send_request(agent, request_bytes(id_n(3)), remote, ms(0)).ok());
    // A duplicate id is refused while the first request is outstanding, and the first keeps its
    // own deadline: the next poll still names 39500, not 39501.
    EXPECT_EQ(stun_agent_send_request(agent, request_bytes(id_n(3)), remote, ms(1)).error(),
              StunError::of(StunError::Kind::AlreadyInProgress));
    EXPECT_EQ(stun_agent_poll(agent, ms(39499)).wait_until, ms(39500));
    // Both requests expire at the same instant, but one poll reports one of them. An owner has to
    // keep polling until it gets WaitUntil.
    auto a = stun_agent_poll(agent, ms(39500));
    auto b = stun_agent_poll(agent, ms(39500));
    EXPECT_EQ(a, (StunAgentPollRet{StunAgentPollRet::Kind::TimedOut, id_n(3), {}}));
    EXPECT_EQ(b, (StunAgentPollRet{StunAgentPollRet::Kind::TimedOut, id_n(9), {}}));
    EXPECT_EQ(stun_agent_poll(agent, ms(39500)).kind, StunAgentPollRet::Kind::WaitUntil);
    // Once gone, the id may be used again.
    EXPECT_TRUE(stun_agent_send_request(agent, request_bytes(id_n(3)), remote, ms(40000)).ok());
}

TEST(AgentCancelTest, CancelVariants) {
    // cancel: gone from matching at once, reported Cancelled at the next poll.
    {
        auto agent = StunAgent::builder(TransportType::Udp, local).build();
        const auto req = request_bytes(id_n(1));
        ASSERT_TRUE(stun_agent_send_request(agent, req, remote, ms(0)).ok());
        // The request is still waiting to be reported, but lookup, matching and retransmission
        // already treat it as gone.
        StunRequestMut::lookup(agent, id_n(1))->cancel();
        EXPECT_FALSE(StunRequestMut::lookup(agent, id_n(1)));
        const auto resp = response_bytes(req);
        EXPECT_FALSE(
            stun_handle_message(agent, coral_msg::message_from_bytes(resp).value(), remote));
        // The unmatched response must not validate its sender either.
        EXPECT_FALSE(agent.is_validated_peer(remote));
        EXPECT_FALSE(stun_agent_poll_transmit(agent, ms(500)));
        EXPECT_EQ(stun_agent_poll(agent, ms(500)),
                  (StunAgentPollRet{StunAgentPollRet::Kind::Cancelled, id_n(1), {}}));
        EXPECT_EQ(agent.outstanding_count(), 0u);
    }
    // cancel_retransmissions: silent schedule, then Cancelled after the last scheduled send.
    {
        auto agent = StunAgent::builder(TransportType::Udp, local).build();
        ASSERT_TRUE(stun_agent_send_request(agent, request_bytes(id_n(2)), remote, ms(0)).ok());
        StunRequestMut::lookup(agent, id_n(2))->cancel_retransmissions();
        auto run = drive(agent, ms(0));
        EXPECT_TRUE(run.sends_ms.empty());
        EXPECT_EQ(run.end.kind, StunAgentPollRet::Kind::Cancelled);
        // The end comes at the time of the last scheduled send, without the final 8000 ms wait
        // that would lead to 39500.
        EXPECT_EQ(run.end_ms, 31500);
    }
    // ... a caller that polls only after the final timeout gets TimedOut instead.
    {
        auto agent = StunAgent::builder(TransportType::Udp, local).build();
        ASSERT_TRUE(stun_agent_send_request(agent, request_bytes(id_n(3)), remote, ms(0)).ok());
        StunRequestMut::lookup(agent, id_n(3))->cancel_retransmissions();
        // Each call uses up one step of the silent schedule. With no poll in between, the
        // Cancelled result at 31500 is never collected.
        for (std::int64_t t : {500, 1500, 3500, 7500, 15500, 31500})
            EXPECT_FALSE(stun_agent_poll_transmit(agent, ms(t)));
        // At 39500 the final wait is over as well, and the timeout takes precedence over the
        // cancellation.
        EXPECT_EQ(stun_agent_poll(agent, ms(39500)).kind, StunAgentPollRet::Kind::TimedOut);
    }
    // ... and a response still matches meanwhile.
    {
        auto agent = StunAgent::builder(TransportType::Udp, local).build();
        const auto req = request_bytes(id_n(4));
        ASSERT_TRUE(stun_agent_send_request(agent, req, remote, ms(0)).ok());
        StunRequestMut::lookup(agent, id_n(4))->cancel_retransmissions();
        EXPECT_FALSE(stun_agent_poll_transmit(agent, ms(500)));
        // An error response ends the request just as a success does.
        const auto resp = response_bytes(req, MessageClass::Error);
        EXPECT_TRUE(
            stun_handle_message(agent, coral_msg::message_from_bytes(resp).value(), remote));
        // A match removes the request at once, with no poll needed.
        EXPECT_EQ(agent.outstanding_count(), 0u);
    }
}

TEST(AgentCancelTest, NewRtoKeepsTheTransmissionCount) {
    auto agent = StunAgent::builder(TransportType::Udp, local).build();
    ASSERT_TRUE(stun_agent_send_request(agent, request_bytes(id_n(1)), remote, ms(0)).ok());
    // Moves the request on to its second wait. Under the old settings the next send would be due
    // at 500 + 1000 = 1500.
    ASSERT_TRUE(stun_agent_poll_transmit(agent, ms(500)));  // second transmission
    RequestRto rto;
    rto.initial = Duration::from_secs(1);
    rto.max = Duration::from_millis(1800);
    StunRequestMut::lookup(agent, id_n(1))->set_request_rto(rto);
    // The wait with index 1 of the new schedule: 1 s x 2, capped at 1.8 s.
    EXPECT_EQ(stun_agent_poll(agent, ms(500)).wait_until, ms(2300));
    rto.max = Duration::max();
    StunRequestMut::lookup(agent, id_n(1))->set_request_rto(rto);
    // Without the limit the same wait is the full 2 s, counted from the send at 500: 500 + 2000 =
    // 2500. Changing the settings twice does not advance the schedule.
    EXPECT_EQ(stun_agent_poll(agent, ms(500)).wait_until, ms(2500));
}

TEST(AgentMatchTest, ResponsesIndicationsAndValidatedPeers) {
    auto agent = StunAgent::builder(TransportType::Udp, local).remote_addr(remote).build();
    EXPECT_EQ(agent.remote_addr(), remote);
    const auto req = request_bytes(id_n(1));
    ASSERT_TRUE(stun_agent_send_request(agent, req, remote, ms(0)).ok());
    const auto resp = response_bytes(req);
    const auto msg = coral_msg::message_from_bytes(resp).value();
    EXPECT_TRUE(stun_handle_message(agent, msg, remote));
    EXPECT_TRUE(agent.is_validated_peer(remote));
    // The first match removed the request, so the same bytes now find nothing to answer.
    EXPECT_FALSE(stun_handle_message(agent, msg, remote));  // matched once only

    const auto stray_from = SocketAddr::parse("127.0.0.9:9").value();
    // No request with this id was sent, so the response is dropped and its sender stays
    // unvalidated.
    const auto stray = response_bytes(request_bytes(id_n(7)));
    EXPECT_FALSE(
        stun_handle_message(agent, coral_msg::message_from_bytes(stray).value(), stray_from));
    EXPECT_FALSE(agent.is_validated_peer(stray_from));

    // Starts after remote was validated, so only lines from the indications below are captured.
    LogCapture log("coral_agent::agent");
    const auto other = SocketAddr::parse("[::1]:5").value();
    const auto ind =
        Message::builder(coral_msg::MessageType::from_class_method(MessageClass::Indication, 1),
                         id_n(2))
            .finish();
    // An indication answers no request, so it is accepted without an outstanding one, and its
    // sender becomes a validated peer.
    EXPECT_TRUE(stun_handle_message(agent, coral_msg::message_from_bytes(ind).value(), other));
    EXPECT_TRUE(stun_handle_message(agent, coral_msg::message_from_bytes(ind).value(), other));
    EXPECT_TRUE(agent.is_validated_peer(other));
    int logged = 0;
    for (const auto& l : log.lines())
        logged += l.find("validated peer [::1]:5") != std::string::npos;
    // Two indications from the same address give one line: only the first validation is logged.
    EXPECT_EQ(logged, 1);
}

TEST(AgentMatchTest, TheOwnersCheckRunsBeforeTheRequestGoes) {
    auto agent = StunAgent::builder(TransportType::Udp, local).build();
    const auto req = request_bytes(id_n(1));
    ASSERT_TRUE(stun_agent_send_request(agent, req, remote, ms(0)).ok());
    const auto forged = response_bytes(req);
    const auto msg = coral_msg::message_from_bytes(forged).value();
    const SocketAddr attacker = SocketAddr::parse("127.0.0.66:66").value();
    // The check receives the request that the response matched. Returning false must leave that
    // request outstanding and the sender unvalidated.
    const MessageCheck refuse = [&](const Message&, const StunRequestState* r) {
        EXPECT_NE(r, nullptr);
        EXPECT_EQ(r->transaction_id(), id_n(1));
        return false;
    };
    EXPECT_FALSE(stun_handle_message(agent, msg, attacker, refuse));
    EXPECT_TRUE(StunRequestMut::lookup(agent, id_n(1)));  // the real transaction goes on
    EXPECT_FALSE(agent.is_validated_peer(attacker));
    const MessageCheck accept = [](const Message&, const StunRequestState*) { return true; };
    // The same bytes still match, which shows that the refusal did not use up the request.
    EXPECT_TRUE(stun_handle_message(agent, msg, remote, accept));
    EXPECT_FALSE(StunRequestMut::lookup(agent, id_n(1)));

    const auto ind =
        Message::builder(coral_msg::MessageType::from_class_method(MessageClass::Indication, 1),
                         id_n(2))
            .finish();
    // For an indication there is no request, so r is null and this returns false. If a request
    // were passed, it would accept the message and the expectation below would fail.
    const MessageCheck refuse_any = [](const Message&, const StunRequestState* r) {
        return r != nullptr;
    };
    EXPECT_FALSE(stun_handle_message(agent, coral_msg::message_from_bytes(ind).value(), attacker,
                                     refuse_any));
    EXPECT_FALSE(agent.is_validated_peer(attacker));
}

TEST(AgentSendTest, RefusalsAndOwnedTransmits) {
    auto agent = StunAgent::builder(TransportType::Udp, local).build();
    const ByteVec garbage(10, 0);
    // Ten bytes are shorter than the 20-byte header, and the parse error is passed on inside the
    // StunError.
    EXPECT_EQ(stun_agent_send_request(agent, garbage, remote, ms(0)).error(),
              StunError::from(coral_msg::StunParseError::truncated(20, 10)));
    const auto ind =
        Message::builder(coral_msg::MessageType::from_class_method(MessageClass::Indication, 1),
                         id_n(2))
            .finish();
    // Only requests may start a transaction. The refused message leaves nothing outstanding.
    EXPECT_FALSE(stun_agent_send_request(agent, ind, remote, ms(0)).ok());
    EXPECT_EQ(agent.outstanding_count(), 0u);
    // The reverse refusal: a request must go through stun_agent_send_request, where it is tracked.
    // The indication below is sent without being counted.
    EXPECT_FALSE(stun_agent_send(agent, Data::owned(request_bytes(id_n(1))), remote, ms(0)).ok());
    auto sent = stun_agent_send(agent, Data::owned(ind), remote, ms(0));
    ASSERT_TRUE(sent.ok());
    EXPECT_EQ(agent.outstanding_count(), 0u);

    // The integrity algorithm the request carries is recorded (the last one when both).
    auto w = Message::builder(coral_msg::MessageType::from_class_method(MessageClass::Request, 1),
                              id_n(5));
    const std::uint8_t pw[] = {'p'};
    // SHA-1 has to be added first, because the writer refuses it once SHA-256 is present.
    ASSERT_TRUE(
        w.add_message_integrity(coral_msg::IntegrityKey::create(pw), IntegrityAlgorithm::Sha1)
            .ok());
    ASSERT_TRUE(
        w.add_message_integrity(coral_msg::IntegrityKey::create(pw), IntegrityAlgorithm::Sha256)
            .ok());
    auto t = stun_agent_send_request(agent, std::move(w).finish(), remote, ms(0));
    ASSERT_TRUE(t.ok());
    // After the conversion the transmit carries its own bytes and no longer depends on where they
    // were borrowed from.
    auto owned = std::move(*t).into_owned();
    EXPECT_FALSE(owned.data.is_borrowed());
    EXPECT_EQ(StunRequestMut::lookup(agent, id_n(5))->request_integrity(),
              IntegrityAlgorithm::Sha256);
    const auto other = StunAgent::builder(TransportType::Udp, local).build();
    // Agent ids count upwards as agents are built. This holds only while no other agent is built
    // between these two.
    EXPECT_EQ(other.id(), agent.id() + 1);
}

TEST(InstantTest, ArithmeticAndDisplay) {
    EXPECT_EQ(Instant{}.add(Duration::from_secs(1)).nanos, 1000000000);
    // An earlier instant minus a later one, 1 s - 3 s, gives zero instead of a negative or wrapped
    // duration.
    EXPECT_EQ(
        Instant::from_nanos(1000000000).saturating_duration_since(Instant::from_nanos(3000000000)),
        Duration::zero());
    EXPECT_EQ(
        Instant::from_nanos(3000000000).saturating_duration_since(Instant::from_nanos(1000000000)),
        Duration::from_secs(2));
    // Both ends of the range clamp: a step of 5 s from one nanosecond inside the limit stops at
    // the limit.
    EXPECT_EQ(Instant::from_nanos(INT64_MAX - 1).add(Duration::from_secs(5)).nanos, INT64_MAX);
    EXPECT_EQ(Instant::from_nanos(INT64_MIN + 1).sub(Duration::from_secs(5)).nanos, INT64_MIN);
    struct Case {
        std::int64_t nanos;
        const char* text;
    };
    // The magnitude picks the unit: below one second the text is in milliseconds with six
    // decimals, from there on in seconds with nine. Zero and whole seconds drop the decimals, and
    // the sign is kept.
    const Case cases[] = {{0, "0s"},
                          {1500000, "1.500000ms"},
                          {-500000000, "-500.000000ms"},
                          {31500000000, "31.500000000s"},
                          {-1500000000, "-1.500000000s"},
                          {2000000000, "2s"}};
    for (const auto& c : cases) EXPECT_EQ(Instant::from_nanos(c.nanos).to_string(), c.text);
    EXPECT_EQ(Instant::from_nanos(5).debug_string(), "Instant { nanos: 5 }");
    EXPECT_EQ(StunError::of(StunError::Kind::TimedOut).to_string(), "An operation timed out");
}
