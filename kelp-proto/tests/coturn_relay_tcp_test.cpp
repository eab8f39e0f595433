// A pair relayed through a TCP allocation on Debian's coturn started by the test on loopback.
// The relayed candidate is gathered as passive; it is handed to the stream as active so that the
// check list itself starts the check through the allocation: the TURN client connects to the
// peer, the agent asks through its poll for a data connection to the server, binds it, and the
// check and the application data then travel framed over that connection.
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>

#include "capi_agent_peer.hpp"
#include "coturn_server.hpp"

namespace {

using capi_peer::Peer;

bool has_line(const Peer& p, const std::string& needle) {
    return std::any_of(p.gathered_sdp.begin(), p.gathered_sdp.end(),
                       [&](const std::string& l) { return l.find(needle) != std::string::npos; });
}

size_t tcp_connections(const Peer& p) {
    return static_cast<size_t>(
        std::count_if(p.sockets.begin(), p.sockets.end(), [](const capi_peer::Socket& s) {
            return s.kind == capi_peer::Socket::Kind::TcpConnection && s.fd >= 0;
        }));
}

TEST(CoturnRelayedTcpPair, ConnectsThroughATcpAllocationAndCarriesDataBothWays) {
    coturn_test::CoturnOptions options;
    options.extra = {"allow-loopback-peers"};
    coturn_test::Coturn server(options);
    ASSERT_TRUE(server.started());
    ASSERT_TRUE(server.wait_ready());

    Peer a(true, "uft1", "password-of-relayed-tcp-a1");
    Peer b(false, "uft2", "password-of-relayed-tcp-b1");
    KelpAddress* turn_server = kelp_address_new_from_string(server.address().to_string().c_str());
    KelpCredentials* creds = kelp_credentials_new("alice", "wonderland");
    KelpTurnConfig* config = kelp_turn_config_new(KELP_TRANSPORT_TYPE_TCP, turn_server, creds);
    kelp_address_free(turn_server);
    kelp_credentials_free(creds);
    kelp_turn_config_set_allocation_transport(config, KELP_TRANSPORT_TYPE_TCP);
    KelpAddress* turn_sock = kelp_address_new_from_string("127.0.0.1:0");
    // A passive relayed candidate would only wait for the peer's connection, which the agent
    // does not take up; as active it pairs with the other agent's passive host candidate.
    a.adjust_gathered = [](KelpGatheredCandidate& g) {
        kelp_candidate_set_tcp_type(&g.candidate, KELP_TCP_TYPE_ACTIVE);
    };
    ASSERT_EQ(
        kelp_component_gather_candidates(a.component, 0, nullptr, nullptr, 1, &turn_sock, &config),
        KELP_ERROR_SUCCESS);
    kelp_address_free(turn_sock);
    ASSERT_TRUE(capi_peer::drive({&a}, [&] { return a.gathering_complete; })) << server.log_text();
    ASSERT_EQ(a.gathered_sdp.size(), 1u) << server.log_text();
    EXPECT_TRUE(has_line(a, " TCP ")) << a.gathered_sdp[0];
    EXPECT_TRUE(has_line(a, " typ relay raddr 127.0.0.1 rport ")) << a.gathered_sdp[0];
    EXPECT_TRUE(has_line(a, " tcptype passive")) << a.gathered_sdp[0];
    ASSERT_EQ(tcp_connections(a), 1u);  // the control connection
    b.add_tcp_host();

    ASSERT_NO_FATAL_FAILURE(capi_peer::connect_pair(a, b)) << server.log_text();
    EXPECT_EQ(a.selected_local.candidate_type, KELP_CANDIDATE_TYPE_RELAYED);
    EXPECT_EQ(a.selected_local.transport_type, KELP_TRANSPORT_TYPE_TCP);
    EXPECT_TRUE(a.selected_relayed);
    EXPECT_EQ(a.selected_turn_transport, uint32_t{KELP_TRANSPORT_TYPE_TCP});
    EXPECT_EQ(b.selected_remote.candidate_type, KELP_CANDIDATE_TYPE_RELAYED);
    EXPECT_EQ(b.selected_local.tcp_type, KELP_TCP_TYPE_PASSIVE);
    // The data connection to the server, asked for through the poll, next to the control one.
    EXPECT_EQ(tcp_connections(a), 2u);

    ASSERT_NO_FATAL_FAILURE(capi_peer::exchange(a, b, "through the TCP relay"));
    ASSERT_NO_FATAL_FAILURE(capi_peer::exchange(b, a, "and back over the data connection"));

    // Closing releases the allocation on the server before the agent reports Closed.
    capi_peer::close_relayed(a);
}

}  // namespace
