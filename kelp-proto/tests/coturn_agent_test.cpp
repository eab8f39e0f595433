// Gathering against Debian's coturn started by the test on loopback, and a pair relayed through
// it, driven through the C interface with real sockets and the monotonic clock. Everything runs
// inside a network namespace of the test's own, so nothing reaches another address.
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>

#include "capi_agent_peer.hpp"
#include "coturn_server.hpp"
#include "netns.hpp"

namespace {

using capi_peer::Peer;

// Host and server-reflexive candidates leave loopback addresses out, so gathering needs another
// address: a test address on the namespace's loopback interface. The STUN and TURN server
// listens on the namespace's 127.0.0.1.
constexpr const char* HOST_IP = "10.99.0.1";

// The address goes through its text form, which carries both IP and port. The caller owns the
// result and must release it with kelp_address_free.
KelpAddress* kelp_of(const coral_msg::SocketAddr& a) {
    return kelp_address_new_from_string(a.to_string().c_str());
}

// SetUp builds namespace, entry into it and server in that order, since each step relies on the
// one before. A skip or fatal failure there keeps the test body from running, so the tests use
// server_ without checking it.
class CoturnAgent : public ::testing::Test {
protected:
    void SetUp() override {
        if (auto why = netns_test::unavailable()) GTEST_SKIP() << *why;
        ns_.emplace("coturn");
        ASSERT_TRUE(ns_->ok());
        ASSERT_TRUE(ns_->add_loopback_address(std::string(HOST_IP) + "/32"));
        inside_.emplace(*ns_);
        ASSERT_TRUE(inside_->ok());
        coturn_test::CoturnOptions options;
        // coturn turns down loopback peers by default, while these tests run their relayed traffic
        // on loopback. The option has to be in place before the server is constructed.
        options.extra = {"allow-loopback-peers"};
        server_.emplace(options);
        ASSERT_TRUE(server_->started());
        ASSERT_TRUE(server_->wait_ready());
    }
    // Address and credentials are released as soon as the configuration is built, so the caller
    // holds only the returned pointer. The server's address is read here, so SetUp must have
    // started it.
    KelpTurnConfig* turn_config(uint32_t client_transport) {
        KelpAddress* addr = kelp_of(server_->address());
        KelpCredentials* creds = kelp_credentials_new("alice", "wonderland");
        KelpTurnConfig* config = kelp_turn_config_new(client_transport, addr, creds);
        kelp_address_free(addr);
        kelp_credentials_free(creds);
        return config;
    }
    // Members are destroyed in reverse order: the server goes first, then inside_, and last the
    // namespace that inside_ was built from. Keep this order.
    std::optional<netns_test::Namespace> ns_;
    std::optional<netns_test::Inside> inside_;
    std::optional<coturn_test::Coturn> server_;
};

// Matches a substring within a single line, so the parts of a needle must stand next to each other
// in one candidate. Spaces around a number in the needle keep it from matching inside a longer
// one.
bool has_line(const Peer& p, const std::string& needle) {
    for (const auto& l : p.gathered_sdp)
        if (l.find(needle) != std::string::npos) return true;
    return false;
}

TEST_F(CoturnAgent, UdpGatheringFindsHostServerReflexiveAndRelayedCandidates) {
    const std::optional<std::string> ip = HOST_IP;
    Peer a(true, "ufg1", "password-of-gatherer-01");
    // The host socket is on HOST_IP and the TURN client's socket on loopback, so the raddr in a
    // gathered line tells which socket it came from.
    const auto host = a.open_udp(ip->c_str());
    const auto turn_local = a.open_udp();
    KelpAddress* stun = kelp_of(server_->address());
    kelp_agent_add_stun_server(a.agent, KELP_TRANSPORT_TYPE_UDP, stun);
    kelp_address_free(stun);

    KelpAddress* sock = capi_peer::to_kelp(host);
    KelpAddress* turn_sock = capi_peer::to_kelp(turn_local);
    const uint32_t udp = KELP_TRANSPORT_TYPE_UDP;
    KelpTurnConfig* config = turn_config(KELP_TRANSPORT_TYPE_UDP);
    // Each count covers a pair of parallel arrays: the first sock and udp, the second turn_sock
    // and config. With a count of 1, the address of a single variable serves as the array.
    ASSERT_EQ(kelp_component_gather_candidates(a.component, 1, &sock, &udp, 1, &turn_sock, &config),
              KELP_ERROR_SUCCESS);
    kelp_address_free(sock);
    kelp_address_free(turn_sock);

    ASSERT_TRUE(capi_peer::drive({&a}, [&] { return a.gathering_complete; }));
    const std::string port = std::to_string(ntohs(host.sin_port));
    // Host priority is type preference 126 x 2^24, plus local preference 57348 x 256, plus 255 for
    // component 1: 2113929216 + 14681088 + 255 = 2128610559.
    EXPECT_TRUE(has_line(a, " UDP 2128610559 " + *ip + " " + port + " typ host"))
        << ::testing::PrintToString(a.gathered_sdp);
    // The related address of a server-reflexive candidate is its base (RFC 8839 5.1).
    EXPECT_TRUE(has_line(a, " typ srflx raddr " + *ip + " rport " + port))
        << ::testing::PrintToString(a.gathered_sdp);
    // A relayed candidate has type preference 0, so only the local part remains: 57346 x 256 + 255
    // = 14680831.
    EXPECT_TRUE(has_line(a, " UDP 14680831 127.0.0.1 "))
        << ::testing::PrintToString(a.gathered_sdp);
    EXPECT_TRUE(has_line(
        a, "typ relay raddr 127.0.0.1 rport " + std::to_string(ntohs(turn_local.sin_port))))
        << ::testing::PrintToString(a.gathered_sdp);
    // With one line of each type found above, a total of three rules out duplicates and extras.
    EXPECT_EQ(a.gathered_sdp.size(), 3u);

    size_t n = 0;
    // With a null array the call only reports the count. Three candidates were gathered, but the
    // stream keeps two.
    kelp_stream_get_local_candidates(a.stream, &n, nullptr);
    EXPECT_EQ(n, 2u);  // the server-reflexive one is redundant with the host candidate
}

TEST_F(CoturnAgent, TcpStunGatheringAsksForASocketAndFindsTcpServerReflexiveCandidates) {
    const std::optional<std::string> ip = HOST_IP;
    Peer a(true, "ufg2", "password-of-gatherer-02");
    KelpAddress* stun = kelp_of(server_->address());
    kelp_agent_add_stun_server(a.agent, KELP_TRANSPORT_TYPE_TCP, stun);
    kelp_address_free(stun);
    // The test opens no socket itself and only names the address. The fixed port lets the passive
    // host line be checked exactly, and the private namespace keeps other programs off it.
    KelpAddress* sock = kelp_address_new_from_string((*ip + ":40000").c_str());
    const uint32_t tcp = KELP_TRANSPORT_TYPE_TCP;
    a.add_gathered = false;
    ASSERT_EQ(kelp_component_gather_candidates(a.component, 1, &sock, &tcp, 0, nullptr, nullptr),
              KELP_ERROR_SUCCESS);
    kelp_address_free(sock);
    ASSERT_TRUE(capi_peer::drive({&a}, [&] { return a.gathering_complete; }));
    // An active TCP candidate does not listen, so it carries the discard port 9 in place of a real
    // one.
    EXPECT_TRUE(has_line(a, *ip + " 9 typ host tcptype active"))
        << ::testing::PrintToString(a.gathered_sdp);
    EXPECT_TRUE(has_line(a, *ip + " 40000 typ host tcptype passive"));
    EXPECT_TRUE(has_line(a, *ip + " 9 typ srflx raddr " + *ip + " rport 9 tcptype active"))
        << ::testing::PrintToString(a.gathered_sdp);
    // Both conditions must hold for the same line. Two has_line calls would not do, because the
    // active server-reflexive line also contains the raddr part.
    EXPECT_TRUE(std::any_of(a.gathered_sdp.begin(), a.gathered_sdp.end(),
                            [&](const std::string& l) {
                                return l.find("typ srflx raddr " + *ip + " rport ") !=
                                           std::string::npos &&
                                       l.ends_with(" tcptype passive");
                            }))
        << ::testing::PrintToString(a.gathered_sdp);
    // Host and server-reflexive, each once as active and once as passive.
    EXPECT_EQ(a.gathered_sdp.size(), 4u);
}

TEST_F(CoturnAgent, EveryAllocationIsHandedOutWithItsOwnPreference) {
    Peer a(true, "ufg4", "password-of-gatherer-04");
    a.add_gathered = false;
    // A TURN server tells allocations apart by the client's address and port, so two allocations
    // on one server need two sockets.
    KelpAddress* locals[2] = {capi_peer::to_kelp(a.open_udp()), capi_peer::to_kelp(a.open_udp())};
    KelpTurnConfig* configs[2] = {turn_config(KELP_TRANSPORT_TYPE_UDP),
                                  turn_config(KELP_TRANSPORT_TYPE_UDP)};
    ASSERT_EQ(
        kelp_component_gather_candidates(a.component, 0, nullptr, nullptr, 2, locals, configs),
        KELP_ERROR_SUCCESS);
    for (auto* l : locals) kelp_address_free(l);
    ASSERT_TRUE(capi_peer::drive({&a}, [&] { return a.gathering_complete; }));
    ASSERT_EQ(a.gathered_sdp.size(), 2u) << ::testing::PrintToString(a.gathered_sdp);
    // Other preference 2 x (2 - j) for the j-th TURN server.
    EXPECT_TRUE(has_line(a, " UDP 14681343 127.0.0.1 "))
        << ::testing::PrintToString(a.gathered_sdp);
    // For j = 1 the other preference is 2, giving 57346 x 256 + 255 = 14680831. For j = 0 it is 4,
    // which adds 2 x 256 and gives the 14681343 above.
    EXPECT_TRUE(has_line(a, " UDP 14680831 127.0.0.1 "))
        << ::testing::PrintToString(a.gathered_sdp);
}

// With default retransmissions a refusal that is waited out takes 39.5 s; a 401 to the signed
// ALLOCATE ends that server's gathering at once.
TEST_F(CoturnAgent, WrongTurnPasswordEndsGatheringAtOnce) {
    Peer a(true, "ufg5", "password-of-gatherer-05");
    a.add_gathered = false;
    KelpAddress* local = capi_peer::to_kelp(a.open_udp());
    KelpAddress* addr = kelp_of(server_->address());
    // The user exists but the password differs from the one in turn_config, so the refusal comes
    // only once the request is signed.
    KelpCredentials* creds = kelp_credentials_new("alice", "looking-glass");
    KelpTurnConfig* config = kelp_turn_config_new(KELP_TRANSPORT_TYPE_UDP, addr, creds);
    kelp_address_free(addr);
    kelp_credentials_free(creds);
    ASSERT_EQ(
        kelp_component_gather_candidates(a.component, 0, nullptr, nullptr, 1, &local, &config),
        KELP_ERROR_SUCCESS);
    kelp_address_free(local);
    // The limit of 8000 must stay well below the 39.5 s of a full wait, or the test could no
    // longer tell the two apart.
    EXPECT_TRUE(capi_peer::drive(
        {&a}, [&] { return a.gathering_complete; }, 8000));
    EXPECT_TRUE(a.gathered_sdp.empty()) << ::testing::PrintToString(a.gathered_sdp);
}

TEST_F(CoturnAgent, TurnOverTcpAsksForTheServerConnectionAndGetsARelayedCandidate) {
    Peer a(true, "ufg3", "password-of-gatherer-03");
    // Port 0 leaves the local port open until the connection is made, which is why the rport check
    // below names no number.
    KelpAddress* turn_sock = kelp_address_new_from_string("127.0.0.1:0");
    KelpTurnConfig* config = turn_config(KELP_TRANSPORT_TYPE_TCP);
    a.add_gathered = false;
    ASSERT_EQ(
        kelp_component_gather_candidates(a.component, 0, nullptr, nullptr, 1, &turn_sock, &config),
        KELP_ERROR_SUCCESS);
    kelp_address_free(turn_sock);
    ASSERT_TRUE(capi_peer::drive({&a}, [&] { return a.gathering_complete; }));
    ASSERT_EQ(a.gathered_sdp.size(), 1u);
    // TCP is only the leg from client to server. The allocation itself is still UDP, with the same
    // priority as for a UDP client.
    EXPECT_TRUE(has_line(a, " UDP 14680831 127.0.0.1 ")) << a.gathered_sdp[0];
    EXPECT_TRUE(has_line(a, "typ relay raddr 127.0.0.1 rport ")) << a.gathered_sdp[0];
    // The test opened no socket, so the one connection counted here was made at the agent's
    // request.
    const auto tcp =
        std::count_if(a.sockets.begin(), a.sockets.end(), [](const capi_peer::Socket& s) {
            return s.kind == capi_peer::Socket::Kind::TcpConnection;
        });
    EXPECT_EQ(tcp, 1);
}

// The relayed candidate's client reaches its server over UDP or over TCP.
class CoturnRelayedPair : public CoturnAgent, public ::testing::WithParamInterface<uint32_t> {};

TEST_P(CoturnRelayedPair, ConnectsAndCarriesDataBothWays) {
    Peer a(true, "ufr1", "password-of-relayed-a1");
    Peer b(false, "ufr2", "password-of-relayed-b1");
    const uint32_t client_transport = GetParam();
    // Over UDP the test supplies an open socket; over TCP it gives only a local address and the
    // agent asks for the connection.
    KelpAddress* turn_sock = client_transport == KELP_TRANSPORT_TYPE_UDP
                                 ? capi_peer::to_kelp(a.open_udp())
                                 : kelp_address_new_from_string("127.0.0.1:0");
    KelpTurnConfig* config = turn_config(client_transport);
    ASSERT_EQ(
        kelp_component_gather_candidates(a.component, 0, nullptr, nullptr, 1, &turn_sock, &config),
        KELP_ERROR_SUCCESS);
    kelp_address_free(turn_sock);
    ASSERT_TRUE(capi_peer::drive({&a}, [&] { return a.gathering_complete; }));
    // The relayed candidate is the only one a has, so a connection cannot come about over a direct
    // host pair.
    ASSERT_EQ(a.gathered_sdp.size(), 1u);
    b.add_udp_host();

    // A fatal assertion inside a helper returns only from that helper; the wrapper makes it end
    // this test too.
    ASSERT_NO_FATAL_FAILURE(capi_peer::connect_pair(a, b));
    EXPECT_EQ(a.selected_local.candidate_type, KELP_CANDIDATE_TYPE_RELAYED);
    EXPECT_TRUE(a.selected_relayed);
    // This is the transport between client and server, so it follows the parameter.
    EXPECT_EQ(a.selected_turn_transport, client_transport);
    EXPECT_EQ(b.selected_remote.candidate_type, KELP_CANDIDATE_TYPE_RELAYED);

    ASSERT_NO_FATAL_FAILURE(capi_peer::exchange(a, b, "through the relay"));
    ASSERT_NO_FATAL_FAILURE(capi_peer::exchange(b, a, "and back again"));

    // Closing releases the allocation on the server before the agent reports Closed.
    capi_peer::close_relayed(a);
}

INSTANTIATE_TEST_SUITE_P(ClientTransports, CoturnRelayedPair,
                         ::testing::Values(uint32_t{KELP_TRANSPORT_TYPE_UDP},
                                           uint32_t{KELP_TRANSPORT_TYPE_TCP}),
                         [](const auto& info) {
                             // The returned text becomes the suffix of the test name, so it must
                             // be unique per value and free of spaces and punctuation.
                             return info.param == KELP_TRANSPORT_TYPE_UDP ? "Udp" : "Tcp";
                         });

}  // namespace
