// Two agents in one process on loopback, through the public header only: real UDP and TCP
// sockets owned by the test, credentials and candidates exchanged by hand, both driven by their
// poll and transmit loops on the monotonic clock until Connected, then application data both
// ways over the selected pair.
#include <gtest/gtest.h>

#include <string>

#include "capi_agent_peer.hpp"

namespace {

using capi_peer::Peer;

bool connected(const Peer& p) { return p.state == KELP_COMPONENT_CONNECTION_STATE_CONNECTED && p.selected_pairs > 0; }

// Sends `text` from `from` over its selected pair and waits until `to` has received it.
void exchange(Peer& from, Peer& to, const std::string& text) {
    KelpTransmit t;
    kelp_transmit_init(&t);
    const auto* bytes = reinterpret_cast<const uint8_t*>(text.data());
    ASSERT_EQ(kelp_component_send(from.component, bytes, text.size(), capi_peer::now_ns(), &t), KELP_ERROR_SUCCESS);
    ASSERT_NE(t.data, nullptr);
    from.send_transmit(t);
    kelp_transmit_clear(&t);
    const size_t before = to.received.size();
    ASSERT_TRUE(capi_peer::drive({&from, &to}, [&] { return to.received.size() > before; }, 3000));
    EXPECT_EQ(std::string(to.received.back().begin(), to.received.back().end()), text);
}

void connect_pair(Peer& a, Peer& b) {
    a.introduce_to(b);
    b.introduce_to(a);
    for (Peer* p : {&a, &b}) {
        kelp_stream_end_of_local_candidates(p->stream);
        kelp_stream_end_of_remote_candidates(p->stream);
    }
    ASSERT_TRUE(capi_peer::drive({&a, &b}, [&] { return connected(a) && connected(b); }))
        << "states " << a.state << " " << b.state;
    for (Peer* p : {&a, &b}) {
        EXPECT_EQ(kelp_component_get_state(p->component), KELP_COMPONENT_CONNECTION_STATE_CONNECTED);
        ASSERT_FALSE(p->states.empty());
        EXPECT_EQ(p->states.front(), (uint32_t)KELP_COMPONENT_CONNECTION_STATE_CONNECTING);
    }
}

TEST(CapiAgentEndToEnd, UdpHostPairConnectsAndCarriesDataBothWays) {
    Peer a(true, "ufa1", "password-of-agent-a-01");
    Peer b(false, "ufb1", "password-of-agent-b-01");
    const auto a_local = a.add_udp_host();
    const auto b_local = b.add_udp_host();
    connect_pair(a, b);

    // The selected pair is the two sockets, and the exports read it back alike.
    for (auto [p, mine, theirs] : {std::tuple{&a, a_local, b_local}, std::tuple{&b, b_local, a_local}}) {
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
    exchange(a, b, "hello from a");
    exchange(b, a, "and back from b");
}

TEST(CapiAgentEndToEnd, TcpHostPairConnectsAndCarriesFramedDataBothWays) {
    Peer a(true, "ufa2", "password-of-agent-a-02");
    Peer b(false, "ufb2", "password-of-agent-b-02");
    a.add_tcp_host();
    b.add_tcp_host();
    connect_pair(a, b);
    for (Peer* p : {&a, &b}) {
        EXPECT_EQ(p->selected_local.transport_type, KELP_TRANSPORT_TYPE_TCP);
        EXPECT_EQ(p->selected_remote.transport_type, KELP_TRANSPORT_TYPE_TCP);
    }

    // Over TCP the transmission carries the RFC 4571 length before the payload.
    KelpTransmit t;
    kelp_transmit_init(&t);
    const uint8_t three[3] = {7, 8, 9};
    ASSERT_EQ(kelp_component_send(a.component, three, 3, capi_peer::now_ns(), &t), KELP_ERROR_SUCCESS);
    ASSERT_EQ(t.data_len, 5u);
    EXPECT_EQ(t.data[0], 0);
    EXPECT_EQ(t.data[1], 3);
    EXPECT_EQ(t.transport, (uint32_t)KELP_TRANSPORT_TYPE_TCP);
    kelp_transmit_clear(&t);

    exchange(a, b, "framed hello from a");
    exchange(b, a, "framed reply from b");
}

TEST(CapiAgentEndToEnd, DataFromAnUncheckedAddressIsDropped) {
    Peer a(true, "ufa3", "password-of-agent-a-03");
    Peer b(false, "ufb3", "password-of-agent-b-03");
    const auto a_local = a.add_udp_host();
    b.add_udp_host();
    connect_pair(a, b);

    const uint8_t junk[4] = {0xde, 0xad, 0xbe, 0xef};
    KelpAddress* stranger = capi_peer::to_kelp(capi_peer::loopback(40999));
    KelpAddress* local = capi_peer::to_kelp(a_local);
    KelpStreamIncomingData reply;
    kelp_stream_handle_incoming_data(a.stream, 1, KELP_TRANSPORT_TYPE_UDP, stranger, local, junk, 4, capi_peer::now_ns(),
                                     &reply);
    EXPECT_FALSE(reply.handled);
    EXPECT_EQ(reply.data, nullptr);
    kelp_address_free(stranger);
    kelp_address_free(local);
}

}  // namespace
