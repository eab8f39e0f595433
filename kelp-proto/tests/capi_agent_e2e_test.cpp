// Two agents in one process on loopback, through the public header only: real UDP and TCP
// sockets owned by the test, credentials and candidates exchanged by hand, both driven by their
// poll and transmit loops on the monotonic clock until Connected, then application data both
// ways over the selected pair.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "capi_agent_peer.hpp"

namespace {

using capi_peer::Peer;

using capi_peer::connect_pair;
using capi_peer::exchange;

TEST(CapiAgentEndToEnd, UdpHostPairConnectsAndCarriesDataBothWays) {
    Peer a(true, "ufa1", "password-of-agent-a-01");
    Peer b(false, "ufb1", "password-of-agent-b-01");
    const auto a_local = a.add_udp_host();
    const auto b_local = b.add_udp_host();
    ASSERT_NO_FATAL_FAILURE(connect_pair(a, b));

    // The selected pair is the two sockets, and the exports read it back alike.
    for (auto [p, mine, theirs] :
         {std::tuple{&a, a_local, b_local}, std::tuple{&b, b_local, a_local}}) {
        EXPECT_TRUE(capi_peer::same(capi_peer::from_kelp(p->selected_local.address), mine));
        EXPECT_TRUE(capi_peer::same(capi_peer::from_kelp(p->selected_remote.address), theirs));
        EXPECT_FALSE(p->selected_relayed);
        KelpCandidate l, r;
        kelp_component_selected_pair(p->component, &l, &r);
        EXPECT_TRUE(kelp_candidate_eq(&l, &p->selected_local));
        EXPECT_TRUE(kelp_candidate_eq(&r, &p->selected_remote));
        kelp_candidate_clear(&l);
        kelp_candidate_clear(&r);
    }
    ASSERT_NO_FATAL_FAILURE(exchange(a, b, "hello from a"));
    ASSERT_NO_FATAL_FAILURE(exchange(b, a, "and back from b"));

    kelp_agent_close(a.agent, capi_peer::now_ns());
    EXPECT_TRUE(capi_peer::drive(
        {&a}, [&] { return a.closed; }, 2000));
    KelpTransmit t;
    kelp_transmit_init(&t);
    EXPECT_EQ(kelp_component_send(a.component, reinterpret_cast<const uint8_t*>("x"), 1,
                                  capi_peer::now_ns(), &t),
              KELP_ERROR_FAILED);  // closing let the pair's STUN agent go; the export still answers
    EXPECT_EQ(t.data, nullptr);
}

// The data path's records: a sent message is handed out exactly (empty included), its addresses
// are the pair's and copies of them outlive the record; received data that merely looks like
// STUN on the selected pair is still delivered.
TEST(CapiAgentEndToEnd, DataRecordsOnTheSelectedUdpPair) {
    Peer a(true, "ufa5", "password-of-agent-a-05");
    Peer b(false, "ufb5", "password-of-agent-b-05");
    const auto a_local = a.add_udp_host();
    const auto b_local = b.add_udp_host();
    ASSERT_NO_FATAL_FAILURE(connect_pair(a, b));
    for (size_t len : {size_t{0}, size_t{1}, size_t{1200}, size_t{65000}}) {
        SCOPED_TRACE(len);
        std::vector<uint8_t> payload(len);
        for (size_t i = 0; i < len; ++i) payload[i] = static_cast<uint8_t>(i * 7);
        KelpTransmit t;
        kelp_transmit_init(&t);
        ASSERT_EQ(kelp_component_send(a.component, payload.data(), len, capi_peer::now_ns(), &t),
                  KELP_ERROR_SUCCESS);
        ASSERT_EQ(t.data_len, len);
        EXPECT_TRUE(len == 0 ? t.data == nullptr
                             : std::equal(payload.begin(), payload.end(), t.data));
        EXPECT_TRUE(capi_peer::same(capi_peer::from_kelp(t.from), a_local));
        EXPECT_TRUE(capi_peer::same(capi_peer::from_kelp(t.to), b_local));
        KelpAddress* from = kelp_address_copy(t.from);
        KelpAddress* to = kelp_address_copy(t.to);
        kelp_address_free(t.from);  // the record's own addresses go with the record only
        kelp_transmit_clear(&t);
        EXPECT_EQ(t.from, nullptr);
        EXPECT_EQ(t.to, nullptr);
        EXPECT_EQ(t.data, nullptr);
        EXPECT_EQ(t.data_len, 0u);
        kelp_transmit_clear(&t);
        EXPECT_TRUE(capi_peer::same(capi_peer::from_kelp(from), a_local));
        EXPECT_TRUE(capi_peer::same(capi_peer::from_kelp(to), b_local));
        kelp_address_free(from);
        kelp_address_free(to);
    }
    // A STUN header whose body is not a message: application data all the same.
    std::string fake(40, 'x');
    const uint8_t header[8] = {0x00, 0x01, 0x00, 0x14, 0x21, 0x12, 0xA4, 0x42};
    std::copy(header, header + 8, fake.begin());
    ASSERT_NO_FATAL_FAILURE(capi_peer::exchange(a, b, fake));
    ASSERT_NO_FATAL_FAILURE(capi_peer::exchange(b, a, "plain"));
}

TEST(CapiAgentEndToEnd, TcpHostPairConnectsAndCarriesFramedDataBothWays) {
    Peer a(true, "ufa2", "password-of-agent-a-02");
    Peer b(false, "ufb2", "password-of-agent-b-02");
    a.add_tcp_host();
    b.add_tcp_host();
    ASSERT_NO_FATAL_FAILURE(connect_pair(a, b));
    for (Peer* p : {&a, &b}) {
        EXPECT_EQ(p->selected_local.transport_type, KELP_TRANSPORT_TYPE_TCP);
        EXPECT_EQ(p->selected_remote.transport_type, KELP_TRANSPORT_TYPE_TCP);
    }

    // Over TCP the transmission carries the RFC 4571 length before the payload.
    KelpTransmit t;
    kelp_transmit_init(&t);
    const uint8_t three[3] = {7, 8, 9};
    ASSERT_EQ(kelp_component_send(a.component, three, 3, capi_peer::now_ns(), &t),
              KELP_ERROR_SUCCESS);
    ASSERT_EQ(t.data_len, 5u);
    EXPECT_EQ(t.data[0], 0);
    EXPECT_EQ(t.data[1], 3);
    EXPECT_EQ(t.transport, (uint32_t)KELP_TRANSPORT_TYPE_TCP);
    kelp_transmit_clear(&t);

    ASSERT_NO_FATAL_FAILURE(exchange(a, b, "framed hello from a"));
    ASSERT_NO_FATAL_FAILURE(exchange(b, a, "framed reply from b"));

    // Queued data must be taken before more bytes arrive on the direct path.
    const auto peer = capi_peer::from_kelp(b.selected_remote.address);
    const capi_peer::Socket* conn = nullptr;
    for (const auto& s : b.sockets)
        if (s.kind == capi_peer::Socket::Kind::TcpConnection && capi_peer::same(s.remote, peer))
            conn = &s;
    ASSERT_NE(conn, nullptr);
    KelpAddress* from = capi_peer::to_kelp(conn->remote);
    KelpAddress* to = capi_peer::to_kelp(conn->local);
    const uint8_t frames[] = {0, 2, 'h', 'i', 0, 0};  // a message and an empty one
    KelpStreamIncomingData first, second;
    kelp_stream_handle_incoming_data(b.stream, 1, KELP_TRANSPORT_TYPE_TCP, from, to, frames,
                                     sizeof frames, capi_peer::now_ns(), &first);
    EXPECT_TRUE(first.have_more_data);
    EXPECT_EQ(first.data, nullptr);
    kelp_stream_handle_incoming_data(b.stream, 1, KELP_TRANSPORT_TYPE_TCP, from, to, frames,
                                     sizeof frames, capi_peer::now_ns(), &second);
    EXPECT_FALSE(second.handled);
    EXPECT_FALSE(second.have_more_data);
    const size_t before = b.received.size();
    b.drain_recv();
    ASSERT_EQ(b.received.size(), before + 2);  // the refused bytes were not queued
    EXPECT_EQ(std::string(b.received[before].begin(), b.received[before].end()), "hi");
    EXPECT_TRUE(b.received[before + 1].empty());
    kelp_address_free(from);
    kelp_address_free(to);
}

// Both sides start with the same role; the role conflict is resolved and exactly one ends up
// controlling.
TEST(CapiAgentEndToEnd, AgentsOfTheSameRoleResolveTheConflictAndConnect) {
    for (bool controlling : {true, false}) {
        SCOPED_TRACE(controlling ? "both controlling" : "both controlled");
        Peer a(controlling, "ufa4", "password-of-agent-a-04");
        Peer b(controlling, "ufb4", "password-of-agent-b-04");
        a.add_udp_host();
        b.add_udp_host();
        ASSERT_NO_FATAL_FAILURE(connect_pair(a, b));
        EXPECT_NE(kelp_agent_get_controlling(a.agent), kelp_agent_get_controlling(b.agent));
        ASSERT_NO_FATAL_FAILURE(exchange(a, b, "after the conflict"));
    }
}

TEST(CapiAgentEndToEnd, DataFromAnUncheckedAddressIsDropped) {
    Peer a(true, "ufa3", "password-of-agent-a-03");
    Peer b(false, "ufb3", "password-of-agent-b-03");
    const auto a_local = a.add_udp_host();
    b.add_udp_host();
    ASSERT_NO_FATAL_FAILURE(connect_pair(a, b));

    const uint8_t junk[4] = {0xde, 0xad, 0xbe, 0xef};
    KelpAddress* stranger = capi_peer::to_kelp(capi_peer::loopback(40999));
    KelpAddress* local = capi_peer::to_kelp(a_local);
    KelpStreamIncomingData reply;
    kelp_stream_handle_incoming_data(a.stream, 1, KELP_TRANSPORT_TYPE_UDP, stranger, local, junk, 4,
                                     capi_peer::now_ns(), &reply);
    EXPECT_FALSE(reply.handled);
    EXPECT_EQ(reply.data, nullptr);
    kelp_address_free(stranger);
    kelp_address_free(local);
}

}  // namespace
