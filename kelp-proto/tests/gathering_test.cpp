// The gatherer on a simulated clock: host candidates and their priorities, the address filter,
// STUN requests over UDP and TCP with their answers and time-outs, and TURN requests that cannot
// be made.
#include <gtest/gtest.h>

#include "gathering.hpp"
#include "log_capture.hpp"
#include "stun/message.hpp"
#include "stun/writer.hpp"

namespace kelp_ice {
namespace {

using coral_agent::Duration;

// Drives a StunGatherer purely through its inputs and outputs, with no real sockets or waiting.
// Each test builds a gatherer from local sockets and servers, then calls poll for events and
// poll_transmit for datagrams to send, and feeds answers back through handle_data or
// allocated_socket. Time is whatever instant the test passes in, so retransmissions and time-outs
// happen only as the test moves it forward. Replies are built from the request that was actually
// sent, because an answer has to carry that request's transaction ID. The order of calls matters:
// events left in the gatherer by an earlier step show up in the next drain.
SocketAddr sa(const char* text) {
    return *SocketAddr::parse(text);
}
// Instants are built from nanoseconds, so at_ms(10) is 10,000,000 ns after the zero point that
// these tests share.
Instant at_ms(std::int64_t ms) {
    return Instant::from_nanos(ms * 1'000'000);
}

// Polls at one fixed instant until something other than a candidate comes out. That final event is
// consumed, so a caller that needs to know it must pass `last`. After 20 candidates the loop gives
// up and leaves `last` untouched, which keeps a gatherer that never stops from hanging the test.
std::vector<Candidate> drain_candidates(StunGatherer& g, Instant now,
                                        GatherPoll::Kind* last = nullptr) {
    std::vector<Candidate> out;
    for (int i = 0; i < 20; ++i) {
        auto p = g.poll(now);
        if (p.kind == GatherPoll::Kind::NewCandidate) {
            out.push_back(p.candidate->candidate);
            continue;
        }
        if (last) *last = p.kind;
        break;
    }
    return out;
}

// Plays the STUN server: parses the captured request and answers it with `mapped` as the address
// the server saw. The request's transaction ID goes into both the response header and the XOR step
// of the mapped address.
std::vector<std::uint8_t> binding_success(coral_msg::Bytes request, const SocketAddr& mapped) {
    auto req = coral_msg::message_from_bytes(request);
    EXPECT_TRUE(req.ok());
    auto w = coral_msg::Message::builder_success_response(*req);
    EXPECT_TRUE(
        w.add_attribute(coral_msg::XorMappedAddress::create(mapped, req->transaction_id())).ok());
    // STUN requires FINGERPRINT to be the last attribute, so it is added after the mapped address.
    EXPECT_TRUE(w.add_fingerprint().ok());
    return std::move(w).finish();
}

TEST(Gathering, HostCandidatesCarryPrioritiesByPositionAndTransport) {
    struct Case {
        const char* name;
        std::vector<StunGatherer::Socket> sockets;
        // One tuple for each expected candidate, in the order poll must deliver them: transport,
        // address, priority, TCP type, foundation.
        std::vector<std::tuple<TransportType, std::string, std::uint32_t, std::optional<TcpType>,
                               std::string>>
            want;
    };
    const Case cases[] = {
        {"one udp socket",
         {{TransportType::Udp, sa("192.0.2.1:5000")}},
         {{TransportType::Udp, "192.0.2.1:5000", 2128610047u, std::nullopt, "0"}}},
        {"one tcp socket",
         {{TransportType::Tcp, sa("192.0.2.1:5000")}},
         {{TransportType::Tcp, "192.0.2.1:9", 2126512895u, TcpType::Active, "0"},
          {TransportType::Tcp, "192.0.2.1:5000", 2122318847u, TcpType::Passive, "1"}}},
        // Unusable addresses give nothing but still count in the later sockets' preference.
        {"filtered sockets",
         {{TransportType::Udp, sa("127.0.0.1:1")},
          {TransportType::Udp, sa("169.254.1.1:1")},
          {TransportType::Udp, sa("0.0.0.0:1")},
          {TransportType::Udp, sa("[::1]:1")},
          {TransportType::Udp, sa("[fe80::1]:7")}},
         {{TransportType::Udp, "[fe80::1]:7", 2128610047u, std::nullopt, "0"}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Component 1, no STUN or TURN servers and default timing, so host candidates are the only
        // possible output and gathering can complete in the first drain.
        StunGatherer g(1, c.sockets, {}, {}, std::nullopt);
        GatherPoll::Kind last{};
        auto got = drain_candidates(g, at_ms(0), &last);
        ASSERT_EQ(got.size(), c.want.size());
        for (std::size_t i = 0; i < got.size(); ++i) {
            const auto& [transport, address, priority, tcp_type, foundation] = c.want[i];
            EXPECT_EQ(got[i].candidate_type, CandidateType::Host);
            EXPECT_EQ(got[i].transport_type, transport);
            EXPECT_EQ(got[i].address.to_string(), address);
            // A host candidate is its own base, even for active TCP, where both addresses carry
            // the placeholder port 9.
            EXPECT_EQ(got[i].base_address, got[i].address);
            // The values follow the ICE formula (type << 24) + (local << 8) + (256 - component),
            // with type 126 for host and component 1. UDP's 2128610047 has local preference 57346,
            // which is 7 * 8192 + 2. TCP active has 49154 (6 * 8192 + 2) and passive has 32770 (4
            // * 8192 + 2), so UDP ranks above active TCP and active above passive.
            EXPECT_EQ(got[i].priority, priority);
            EXPECT_EQ(got[i].tcp_type, tcp_type);
            EXPECT_EQ(got[i].foundation, foundation);
            EXPECT_FALSE(got[i].related_address);
        }
        EXPECT_EQ(last, GatherPoll::Kind::Complete);
        // Completion is reported once.
        EXPECT_EQ(g.poll(at_ms(1)).kind, GatherPoll::Kind::Finished);
        EXPECT_EQ(g.poll(at_ms(2)).kind, GatherPoll::Kind::Finished);
    }
}

TEST(Gathering, AnUnusableSocketSaysInTheDebugLogWhyItGivesNoHostCandidate) {
    // Capture starts before the gatherer exists, so a line is caught whether it is logged at
    // construction or while polling.
    LogCapture log("kelp_proto::gathering");
    StunGatherer g(
        1,
        {{TransportType::Udp, sa("127.0.0.1:4000")}, {TransportType::Tcp, sa("169.254.1.1:4001")}},
        {}, {}, std::nullopt);
    // Both sockets are refused, so the log is the only trace of them; each line names the
    // transport, the address and the reason.
    EXPECT_TRUE(drain_candidates(g, at_ms(0), nullptr).empty());
    EXPECT_TRUE(
        log.contains("debug no host candidate for UDP socket 127.0.0.1:4000: loopback address"))
        << ::testing::PrintToString(log.lines());
    EXPECT_TRUE(log.contains(
        "debug no host candidate for TCP socket 169.254.1.1:4001: link-local address"));
}

TEST(Gathering, UdpStunAnswerGivesAServerReflexiveCandidateRelatedToItsBase) {
    const auto base = sa("192.0.2.1:5000");
    const auto server = sa("198.51.100.1:3478");
    StunGatherer g(1, {{TransportType::Udp, base}}, {{TransportType::Udp, server}}, {},
                   std::nullopt);
    // Draining here also keeps the later drain down to the candidate that the STUN answer
    // produces.
    ASSERT_EQ(drain_candidates(g, at_ms(0)).size(), 1u);  // the host candidate

    auto t = g.poll_transmit(at_ms(0));
    ASSERT_TRUE(t);
    EXPECT_EQ(t->from, base);
    EXPECT_EQ(t->to, server);
    // The request must parse as plain STUN and carry a fingerprint.
    auto req = coral_msg::message_from_bytes(t->data.bytes());
    ASSERT_TRUE(req.ok());
    EXPECT_TRUE(req->has_method(coral_msg::BINDING));
    EXPECT_TRUE(req->raw_attribute(coral_msg::FINGERPRINT).has_value());

    // Bytes from somewhere else are not the gatherer's.
    const auto reply = binding_success(t->data.bytes(), sa("203.0.113.7:40000"));
    // The very same bytes are offered twice. Coming from another server address they are refused
    // without using up the pending request, so the second call, with the right source, still
    // succeeds.
    EXPECT_FALSE(
        g.handle_data(TransportType::Udp, sa("198.51.100.2:3478"), base, reply, at_ms(10)));
    EXPECT_TRUE(g.handle_data(TransportType::Udp, server, base, reply, at_ms(10)));

    auto srflx = drain_candidates(g, at_ms(10));
    ASSERT_EQ(srflx.size(), 1u);
    EXPECT_EQ(srflx[0].candidate_type, CandidateType::ServerReflexive);
    EXPECT_EQ(srflx[0].address, sa("203.0.113.7:40000"));
    EXPECT_EQ(srflx[0].base_address, base);
    EXPECT_EQ(srflx[0].related_address, base);  // RFC 8839 5.1, not the STUN server
    // The host candidate of a lone UDP socket has foundation "0"; this one has another type, so it
    // needs a different foundation.
    EXPECT_EQ(srflx[0].foundation, "1");
    EXPECT_EQ(srflx[0].priority, candidate_priority(CandidateType::ServerReflexive,
                                                    TransportType::Udp, std::nullopt, 2, 1));
}

TEST(Gathering, UnansweredStunRequestTimesOutAndGatheringCompletes) {
    // The timing is cut to 10 ms steps, with 2 as the count, so the whole exchange fits well
    // inside the simulated second below.
    StunGatherer g(1, {{TransportType::Udp, sa("192.0.2.1:5000")}},
                   {{TransportType::Udp, sa("198.51.100.1:3478")}}, {},
                   RequestRto{Duration::from_millis(10), Duration::from_millis(10), 2,
                              Duration::from_millis(10)});
    drain_candidates(g, at_ms(0));
    int sends = 0;
    GatherPoll::Kind kind{};
    // Steps the clock by 5 ms, finer than the 10 ms intervals. The 1000 ms bound turns a gatherer
    // that never completes into a failed expectation instead of an endless loop.
    for (std::int64_t ms = 0; ms < 1000 && kind != GatherPoll::Kind::Complete; ms += 5) {
        while (g.poll_transmit(at_ms(ms))) ++sends;
        kind = g.poll(at_ms(ms)).kind;
    }
    EXPECT_EQ(kind, GatherPoll::Kind::Complete);
    // The server never answers, so the first send and one repeat are expected, and completion must
    // come without any reply.
    EXPECT_EQ(sends, 2);
}

TEST(Gathering, StunServersOfAnotherFamilyOrTransportAreNotAsked) {
    // Two sockets and two servers make four combinations, but only the IPv4 UDP socket with the
    // UDP server matches in both family and transport. The TCP server has no TCP socket to go
    // with.
    StunGatherer g(1,
                   {{TransportType::Udp, sa("[2001:db8::1]:5000")},
                    {TransportType::Udp, sa("192.0.2.1:5000")}},
                   {{TransportType::Udp, sa("198.51.100.1:3478")},
                    {TransportType::Tcp, sa("198.51.100.1:3478")}},
                   {}, std::nullopt);
    drain_candidates(g, at_ms(0));
    auto t = g.poll_transmit(at_ms(0));
    ASSERT_TRUE(t);
    EXPECT_EQ(t->from, sa("192.0.2.1:5000"));
    // A second transmit at the same instant would mean that one of the mismatched combinations was
    // asked too.
    EXPECT_FALSE(g.poll_transmit(at_ms(0)));
}

TEST(Gathering, TcpStunServerAsksForASocketThenSendsFromIt) {
    const auto server = sa("198.51.100.1:3478");
    StunGatherer g(1, {{TransportType::Tcp, sa("192.0.2.1:5000")}}, {{TransportType::Tcp, server}},
                   {}, std::nullopt);
    // The socket request comes out ahead of the host candidates, which stay queued until the drain
    // at the end of the test.
    auto p = g.poll(at_ms(0));
    ASSERT_EQ(p.kind, GatherPoll::Kind::AllocateSocket);
    EXPECT_EQ(p.transport, TransportType::Tcp);
    // Port 9 stands for a local port that is not chosen yet, as in active TCP candidates; the
    // caller opens the connection and reports the real port.
    EXPECT_EQ(p.local_addr, sa("192.0.2.1:9"));
    EXPECT_EQ(p.remote_addr, server);
    // Nothing can be sent until the caller has supplied a connection.
    EXPECT_FALSE(g.poll_transmit(at_ms(0)));

    const auto local = sa("192.0.2.1:41000");
    // The first three arguments repeat what the AllocateSocket event asked for, which ties the
    // answer to that request. The last is the address the socket really got, and it becomes the
    // source of the transmit.
    g.allocated_socket(TransportType::Tcp, sa("192.0.2.1:9"), server, local);
    auto t = g.poll_transmit(at_ms(5));
    ASSERT_TRUE(t);
    EXPECT_EQ(t->transport, TransportType::Tcp);
    EXPECT_EQ(t->from, local);
    EXPECT_EQ(t->to, server);

    // The answer arrives in two segments; it gives an active and a passive server-reflexive
    // candidate.
    const auto reply = binding_success(t->data.bytes(), sa("203.0.113.7:40000"));
    const coral_msg::Bytes whole(reply);
    // 13 bytes is less than the 20-byte STUN header, so the first segment cannot be parsed alone.
    // It is still accepted as the gatherer's, and the message is completed by the second one.
    EXPECT_TRUE(g.handle_data(TransportType::Tcp, server, local, whole.first(13), at_ms(8)));
    EXPECT_TRUE(g.handle_data(TransportType::Tcp, server, local, whole.subspan(13), at_ms(10)));
    auto got = drain_candidates(g, at_ms(10));
    ASSERT_EQ(got.size(), 4u);  // two host candidates first
    EXPECT_EQ(got[2].tcp_type, TcpType::Active);
    // The active candidate takes only the IP from the mapped address and keeps port 9; the passive
    // one uses the full mapped address, with the allocated socket as its base.
    EXPECT_EQ(got[2].address, sa("203.0.113.7:9"));
    EXPECT_EQ(got[2].base_address, sa("192.0.2.1:9"));
    EXPECT_EQ(got[3].tcp_type, TcpType::Passive);
    EXPECT_EQ(got[3].address, sa("203.0.113.7:40000"));
    EXPECT_EQ(got[3].base_address, local);
    EXPECT_NE(got[2].foundation, got[3].foundation);
}

TEST(Gathering, TcpSocketThatCouldNotBeOpenedDropsTheRequest) {
    const auto server = sa("198.51.100.1:3478");
    StunGatherer h(1, {{TransportType::Tcp, sa("192.0.2.1:5000")}}, {{TransportType::Tcp, server}},
                   {}, std::nullopt);
    ASSERT_EQ(h.poll(at_ms(0)).kind, GatherPoll::Kind::AllocateSocket);
    // An empty local address reports that the connection failed. The request is given up without a
    // time-out: the two host candidates still come out, and completion follows at the same
    // instant.
    h.allocated_socket(TransportType::Tcp, sa("192.0.2.1:9"), server, std::nullopt);
    GatherPoll::Kind last{};
    EXPECT_EQ(drain_candidates(h, at_ms(1), &last).size(), 2u);
    EXPECT_EQ(last, GatherPoll::Kind::Complete);
}

TEST(Gathering, UdpTurnWithBuiltinTlsOrTcpAllocationMakesNoRequest) {
    // Builds a TURN server reached over UDP; the two parameters each add one setting that rules a
    // request out.
    auto config = [](bool builtin_tls, TransportType allocation) {
        TurnServerConfig c{reef_client::TurnConfig(reef_client::TurnCredentials("u", "p")),
                           TransportType::Udp, sa("198.51.100.1:3478"), std::nullopt};
        c.turn_config.set_allocation_transport(allocation);
        if (builtin_tls)
            c.tls_config = BuiltinTlsTurnConfig{*TlsServerName::parse("turn.example"), nullptr};
        return c;
    };
    // Each round tests one obstacle alone: first built-in TLS with a UDP allocation, then a TCP
    // allocation without TLS.
    for (bool builtin : {true, false}) {
        const auto allocation = builtin ? TransportType::Udp : TransportType::Tcp;
        StunGatherer g(1, {}, {}, {{sa("192.0.2.1:5000"), config(builtin, allocation)}},
                       std::nullopt);
        // With no sockets and no STUN servers there is nothing else to gather, so the very first
        // poll must report completion.
        EXPECT_EQ(g.poll(at_ms(0)).kind, GatherPoll::Kind::Complete);
        EXPECT_FALSE(g.poll_transmit(at_ms(0)));
    }
}

}  // namespace
}  // namespace kelp_ice
