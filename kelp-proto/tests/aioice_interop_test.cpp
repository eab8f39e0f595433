// Our agent, driven through the public header, against an independent ICE agent (Debian's
// python3-aioice) inside a network namespace of the test's own: both roles, a role conflict,
// peer-reflexive discovery each way, a pair relayed through the test's coturn, and 1,000
// datagrams each way that must arrive intact and in order.
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <ostream>
#include <string>
#include <vector>

#include "aioice_peer.hpp"
#include "capi_agent_peer.hpp"
#include "coturn_server.hpp"
#include "netns.hpp"

namespace {

using aioice_test::AioicePeer;
using aioice_test::payload;
using capi_peer::Peer;

constexpr const char* KELP_IP = "10.99.0.1";
constexpr const char* AIOICE_IP = "10.99.0.2";
constexpr const char* TURN_IP = "10.99.0.10";
constexpr int COUNT = 1000;

enum class Signalled {
    AsGathered,
    // The candidates one side hears of carry the wrong port, as behind a NAT: the real address is
    // learnt from the checks, as a peer-reflexive candidate.
    KelpHearsWrongPorts,
    AioiceHearsWrongPorts,
};

struct Case {
    const char* name;
    bool kelp_controlling;
    bool aioice_controlling;
    Signalled signalled;
    bool relayed;  // our side offers only a candidate relayed through coturn
    KelpCandidateType local_type;
    KelpCandidateType remote_type;
};

// A candidate's SDP text with its port moved by one (nothing listens there).
std::string with_wrong_port(const std::string& sdp) {
    KelpCandidate* c = kelp_candidate_new_from_sdp_string(sdp.c_str());
    EXPECT_NE(c, nullptr) << sdp;
    if (!c) return sdp;
    uint8_t ip[16];
    const size_t n = kelp_address_get_address_bytes(c->address, ip);
    KelpAddress* moved = kelp_address_new_from_bytes(
        n == 4 ? KELP_ADDRESS_FAMILY_IPV4 : KELP_ADDRESS_FAMILY_IPV6, ip,
        static_cast<uint16_t>(kelp_address_get_port(c->address) + 1));
    kelp_address_free(c->address);
    c->address = kelp_address_copy(moved);
    kelp_candidate_set_base_address(c, moved);
    char* text = kelp_candidate_to_sdp_string(c);
    std::string out(text);
    kelp_string_free(text);
    kelp_candidate_free(c);
    return out;
}

std::vector<std::string> local_sdp(Peer& p) {
    size_t n = 0;
    kelp_stream_get_local_candidates(p.stream, &n, nullptr);
    std::vector<KelpCandidate> cands(n);
    kelp_stream_get_local_candidates(p.stream, &n, cands.data());
    std::vector<std::string> out;
    for (auto& c : cands) {
        char* text = kelp_candidate_to_sdp_string(&c);
        out.emplace_back(text);
        kelp_string_free(text);
        kelp_candidate_clear(&c);
    }
    return out;
}

// Room for a burst of the peer's datagrams while the test is busy sending its own.
void widen_receive_buffers(Peer& p) {
    const int size = 4 << 20;
    for (auto& s : p.sockets) setsockopt(s.fd, SOL_SOCKET, SO_RCVBUFFORCE, &size, sizeof size);
}

// Test names carry the case's name, not its bytes.
void PrintTo(const Case& c, std::ostream* os) {
    *os << c.name;
}

class AioiceInterop : public ::testing::TestWithParam<Case> {
protected:
    void SetUp() override {
        if (auto why = netns_test::unavailable()) GTEST_SKIP() << *why;
        ns_.emplace("aioice");
        ASSERT_TRUE(ns_->ok());
        for (const char* ip : {KELP_IP, AIOICE_IP, TURN_IP})
            ASSERT_TRUE(ns_->add_loopback_address(std::string(ip) + "/32"));
        inside_.emplace(*ns_);
        ASSERT_TRUE(inside_->ok());
    }
    std::optional<netns_test::Namespace> ns_;
    std::optional<netns_test::Inside> inside_;
};

TEST_P(AioiceInterop, ConnectsAndCarriesAThousandDatagramsEachWay) {
    const Case& c = GetParam();
    Peer kelp(c.kelp_controlling, "kelpinterop", "password-of-the-kelp-side-01");
    std::optional<coturn_test::Coturn> turn;
    if (c.relayed) {
        coturn_test::CoturnOptions options;
        options.listen_ip = TURN_IP;
        turn.emplace(options);
        ASSERT_TRUE(turn->started());
        ASSERT_TRUE(turn->wait_ready());
        KelpAddress* local = capi_peer::to_kelp(kelp.open_udp(KELP_IP));
        KelpAddress* server = kelp_address_new_from_string(turn->address().to_string().c_str());
        KelpCredentials* creds = kelp_credentials_new("alice", "wonderland");
        KelpTurnConfig* config = kelp_turn_config_new(KELP_TRANSPORT_TYPE_UDP, server, creds);
        kelp_address_free(server);
        kelp_credentials_free(creds);
        ASSERT_EQ(kelp_component_gather_candidates(kelp.component, 0, nullptr, nullptr, 1, &local,
                                                   &config),
                  KELP_ERROR_SUCCESS);
        kelp_address_free(local);
        ASSERT_TRUE(capi_peer::drive({&kelp}, [&] { return kelp.gathering_complete; }));
        ASSERT_EQ(kelp.gathered_sdp.size(), 1u);
    } else {
        kelp.add_udp_host(KELP_IP);
    }
    widen_receive_buffers(kelp);

    AioicePeer aioice(c.aioice_controlling, COUNT);
    ASSERT_TRUE(aioice.started());
    auto offer = aioice.read_line(15000);
    ASSERT_TRUE(offer && offer->contains("candidates")) << "no offer from the aioice peer";

    // Its credentials and candidates to us ...
    KelpCredentials* theirs = kelp_credentials_new((*offer)["ufrag"].get<std::string>().c_str(),
                                                   (*offer)["pwd"].get<std::string>().c_str());
    kelp_stream_set_remote_credentials(kelp.stream, theirs);
    kelp_credentials_free(theirs);
    for (const auto& line : (*offer)["candidates"]) {
        std::string sdp = line.get<std::string>();
        if (c.signalled == Signalled::KelpHearsWrongPorts) sdp = with_wrong_port(sdp);
        KelpCandidate* cand = kelp_candidate_new_from_sdp_string(sdp.c_str());
        ASSERT_NE(cand, nullptr) << sdp;
        kelp_stream_add_remote_candidate(kelp.stream, cand);
        kelp_candidate_free(cand);
    }
    // ... and ours to it.
    std::vector<std::string> ours = local_sdp(kelp);
    if (c.signalled == Signalled::AioiceHearsWrongPorts)
        for (auto& sdp : ours) sdp = with_wrong_port(sdp);
    char ufrag[256];
    kelp_credentials_get_ufrag_bytes(kelp.credentials, ufrag);
    aioice.send({{"ufrag", ufrag}, {"pwd", "password-of-the-kelp-side-01"}, {"candidates", ours}});
    kelp_stream_end_of_local_candidates(kelp.stream);
    kelp_stream_end_of_remote_candidates(kelp.stream);

    // Its datagrams may come in while the last checks are still being answered.
    const size_t before = kelp.received.size();
    bool aioice_connected = false;
    std::optional<nlohmann::json> result;
    int progress = 0;  // of our datagrams, as it reports them
    auto watch = [&] {
        while (auto line = aioice.poll_line()) {
            if (line->contains("connected")) aioice_connected = true;
            if (line->contains("progress")) progress = (*line)["progress"].get<int>();
            if (line->contains("received")) result = *line;
        }
    };
    ASSERT_TRUE(capi_peer::drive(
        {&kelp},
        [&] {
            watch();
            return capi_peer::connected(kelp) && aioice_connected;
        },
        20000))
        << "kelp state " << kelp.state << ", aioice connected " << aioice_connected;
    EXPECT_EQ(kelp.selected_local.candidate_type, c.local_type);
    EXPECT_EQ(kelp.selected_remote.candidate_type, c.remote_type);
    EXPECT_EQ(kelp.selected_relayed, c.relayed);
    EXPECT_EQ(kelp.selected_pairs, 1);

    for (int i = 0; i < COUNT; ++i) {
        const std::string data = payload("kelp", i);
        KelpTransmit t;
        kelp_transmit_init(&t);
        ASSERT_EQ(kelp_component_send(kelp.component, reinterpret_cast<const uint8_t*>(data.data()),
                                      data.size(), capi_peer::now_ns(), &t),
                  KELP_ERROR_SUCCESS);
        kelp.send_transmit(t);
        kelp_transmit_clear(&t);
        // A window of 100 datagrams ahead of what it has taken in: well inside a default socket
        // buffer, which counts far more than the payload per datagram.
        if (i % 25 == 24) {
            ASSERT_TRUE(capi_peer::drive(
                {&kelp},
                [&] {
                    watch();
                    return i + 1 - progress <= 100 || result;
                },
                10000))
                << "it took in only " << progress;
        }
    }
    ASSERT_TRUE(capi_peer::drive(
        {&kelp},
        [&] {
            watch();
            return kelp.received.size() >= before + COUNT && result;
        },
        20000))
        << "received " << kelp.received.size() - before;
    for (int i = 0; i < COUNT; ++i) {
        const auto& got = kelp.received[before + static_cast<size_t>(i)];
        ASSERT_EQ(std::string(got.begin(), got.end()), payload("aioice", i)) << "datagram " << i;
    }
    EXPECT_EQ((*result)["received"].get<int>(), COUNT);
    EXPECT_TRUE((*result)["intact"].get<bool>());
    // Keep answering its last checks while it closes.
    capi_peer::drive(
        {&kelp}, [] { return false; }, 300);
    EXPECT_EQ(aioice.wait(5000), 0);
}

INSTANTIATE_TEST_SUITE_P(
    Peers, AioiceInterop,
    ::testing::Values(Case{"KelpControlling", true, false, Signalled::AsGathered, false,
                           KELP_CANDIDATE_TYPE_HOST, KELP_CANDIDATE_TYPE_HOST},
                      Case{"KelpControlled", false, true, Signalled::AsGathered, false,
                           KELP_CANDIDATE_TYPE_HOST, KELP_CANDIDATE_TYPE_HOST},
                      Case{"RoleConflictBothControlling", true, true, Signalled::AsGathered, false,
                           KELP_CANDIDATE_TYPE_HOST, KELP_CANDIDATE_TYPE_HOST},
                      Case{"RoleConflictBothControlled", false, false, Signalled::AsGathered, false,
                           KELP_CANDIDATE_TYPE_HOST, KELP_CANDIDATE_TYPE_HOST},
                      Case{"KelpLearnsPeerReflexive", true, false, Signalled::KelpHearsWrongPorts,
                           false, KELP_CANDIDATE_TYPE_HOST, KELP_CANDIDATE_TYPE_PEER_REFLEXIVE},
                      Case{"AioiceLearnsPeerReflexive", false, true,
                           Signalled::AioiceHearsWrongPorts, false, KELP_CANDIDATE_TYPE_HOST,
                           KELP_CANDIDATE_TYPE_HOST},
                      Case{"RelayedThroughCoturn", true, false, Signalled::AsGathered, true,
                           KELP_CANDIDATE_TYPE_RELAYED, KELP_CANDIDATE_TYPE_HOST}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
