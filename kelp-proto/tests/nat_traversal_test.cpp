// Two of our agents behind NAT routers (the kernel's masquerading), each in a private network
// namespace, with the test's coturn as STUN and TURN server in a public one; all made by the test.
// Each agent gathers host, server-reflexive and relayed candidates; the pair they select depends
// on the NATs, and both ends must agree on it.
//
//   hostA 10.1.0.2 -- 10.1.0.1 natA 203.0.113.2 --+
//                                                 pub (coturn 198.51.100.10) -- 192.0.2.2 beyond
//   hostB 10.2.0.2 -- 10.2.0.1 natB 203.0.113.6 --+
#include <gtest/gtest.h>

#include <memory>
#include <ostream>
#include <string>

#include "capi_agent_peer.hpp"
#include "coturn_server.hpp"
#include "netns.hpp"

namespace {

using capi_peer::Peer;
using netns_test::Inside;
using netns_test::Namespace;

constexpr const char* TURN_IP = "198.51.100.10";

enum class Mapping {
    EndpointIndependent,  // masquerading keeps one public port per private socket; only the
                          // addresses and ports it sent to may answer
    Symmetric,            // a new random public port for every destination
    FullCone,             // one public port per private socket, open to anyone
};

struct Site {
    const char* host_ip;
    const char* router_private;
    const char* router_public;
    const char* pub_side;
};
constexpr Site SITE_A{"10.1.0.2", "10.1.0.1", "203.0.113.2", "203.0.113.1"};
constexpr Site SITE_B{"10.2.0.2", "10.2.0.1", "203.0.113.6", "203.0.113.5"};

class Network {
public:
    Network(Mapping a, Mapping b)
        : pub_("pub"),
          beyond_("beyond"),
          nat_a_("nata"),
          nat_b_("natb"),
          host_a_("hosta"),
          host_b_("hostb") {
        ok_ = pub_.ok() && beyond_.ok() && nat_a_.ok() && nat_b_.ok() && host_a_.ok() &&
              host_b_.ok() && pub_.add_loopback_address(std::string(TURN_IP) + "/32") &&
              pub_.set_forwarding() && rest_of_internet() && site(nat_a_, host_a_, SITE_A, a) &&
              site(nat_b_, host_b_, SITE_B, b);
    }
    bool ok() const { return ok_; }
    Namespace& pub() { return pub_; }
    Namespace& host_a() { return host_a_; }
    Namespace& host_b() { return host_b_; }

private:
    // The public network routes every address, as on the internet, and what it sends to private
    // addresses is lost on the way without a word: the relays' checks towards the peer's host
    // candidates go there. Without a route the server's send would fail at once, and coturn
    // closes an allocation whose send failed at the next datagram it relays: neither end could
    // then use that relay.
    bool rest_of_internet() {
        // Not forwarding, `beyond` drops what is not addressed to itself.
        return !pub_.link_to(beyond_, "192.0.2.1/30", "192.0.2.2/30").empty() &&
               pub_.default_route("192.0.2.2");
    }

    bool site(Namespace& nat, Namespace& host, const Site& s, Mapping mapping) {
        const std::string p30 = "/30", p24 = "/24";
        const std::string public_end =
            pub_.link_to(nat, std::string(s.pub_side) + p30, std::string(s.router_public) + p30);
        if (public_end.empty()) return false;
        if (nat.link_to(host, std::string(s.router_private) + p24, std::string(s.host_ip) + p24)
                .empty())
            return false;
        if (!nat.set_forwarding() || !nat.default_route(s.pub_side) ||
            !host.default_route(s.router_private))
            return false;
        std::vector<std::string> rule = {"iptables",   "-t", "nat",      "-A", "POSTROUTING", "-s",
                                         "10.0.0.0/8", "-o", public_end, "-j", "MASQUERADE"};
        if (mapping == Mapping::Symmetric) rule.push_back("--random");
        if (!nat.exec(rule)) return false;
        if (mapping == Mapping::FullCone)
            return nat.exec({"iptables", "-t", "nat", "-A", "PREROUTING", "-i", public_end, "-p",
                             "udp", "-j", "DNAT", "--to-destination", s.host_ip});
        // Unsolicited datagrams are dropped before their connection-tracking entry is kept: an
        // entry left by the peer's first, early check would make the router map our own later
        // check to that peer to another port.
        return nat.exec({"iptables", "-A", "INPUT", "-i", public_end, "-p", "udp", "-m",
                         "conntrack", "--ctstate", "NEW", "-j", "DROP"});
    }

    Namespace pub_, beyond_, nat_a_, nat_b_, host_a_, host_b_;
    bool ok_ = false;
};

struct Case {
    const char* name;
    Mapping a, b;
    bool expect_relayed;           // no direct path: the pair goes through the relay
    bool expect_server_reflexive;  // both ends through their routers' known mappings
};

KelpTurnConfig* turn_config(const coturn_test::Coturn& server) {
    KelpAddress* addr = kelp_address_new_from_string(server.address().to_string().c_str());
    KelpCredentials* creds = kelp_credentials_new("alice", "wonderland");
    KelpTurnConfig* config = kelp_turn_config_new(KELP_TRANSPORT_TYPE_UDP, addr, creds);
    kelp_address_free(addr);
    kelp_credentials_free(creds);
    return config;
}

// Host, server-reflexive and relayed candidates for one agent, its sockets opened in `ns`.
void gather(Peer& p, Namespace& ns, const char* ip, const coturn_test::Coturn& server) {
    Inside inside(ns);
    ASSERT_TRUE(inside.ok());
    KelpAddress* host = capi_peer::to_kelp(p.open_udp(ip));
    KelpAddress* turn_local = capi_peer::to_kelp(p.open_udp(ip));
    KelpAddress* stun = kelp_address_new_from_string(server.address().to_string().c_str());
    kelp_agent_add_stun_server(p.agent, KELP_TRANSPORT_TYPE_UDP, stun);
    kelp_address_free(stun);
    const uint32_t udp = KELP_TRANSPORT_TYPE_UDP;
    KelpTurnConfig* config = turn_config(server);
    ASSERT_EQ(
        kelp_component_gather_candidates(p.component, 1, &host, &udp, 1, &turn_local, &config),
        KELP_ERROR_SUCCESS);
    kelp_address_free(host);
    kelp_address_free(turn_local);
}

bool is_relayed(const KelpCandidate& c) {
    return c.candidate_type == KELP_CANDIDATE_TYPE_RELAYED;
}

// Test names carry the case's name, not its bytes.
void PrintTo(const Case& c, std::ostream* os) {
    *os << c.name;
}

class NatTraversal : public ::testing::TestWithParam<Case> {};

TEST_P(NatTraversal, BothEndsSelectTheSamePair) {
    if (auto why = netns_test::unavailable()) GTEST_SKIP() << *why;
    const Case& c = GetParam();
    Network net(c.a, c.b);
    ASSERT_TRUE(net.ok());
    std::unique_ptr<coturn_test::Coturn> server;
    {
        Inside inside(net.pub());
        ASSERT_TRUE(inside.ok());
        coturn_test::CoturnOptions options;
        options.listen_ip = TURN_IP;
        server = std::make_unique<coturn_test::Coturn>(options);
        ASSERT_TRUE(server->started());
        ASSERT_TRUE(server->wait_ready());
    }
    Peer a(true, "natufa", "password-of-nat-side-a-1");
    Peer b(false, "natufb", "password-of-nat-side-b-1");
    ASSERT_NO_FATAL_FAILURE(gather(a, net.host_a(), SITE_A.host_ip, *server));
    ASSERT_NO_FATAL_FAILURE(gather(b, net.host_b(), SITE_B.host_ip, *server));
    ASSERT_TRUE(capi_peer::drive(
        {&a, &b}, [&] { return a.gathering_complete && b.gathering_complete; }, 10000));
    for (Peer* p : {&a, &b}) {
        // A host, a server-reflexive (from the router's public address) and a relayed candidate.
        ASSERT_EQ(p->gathered_sdp.size(), 3u) << ::testing::PrintToString(p->gathered_sdp);
    }

    a.introduce_to(b);
    b.introduce_to(a);
    for (Peer* p : {&a, &b}) {
        kelp_stream_end_of_local_candidates(p->stream);
        kelp_stream_end_of_remote_candidates(p->stream);
    }
    ASSERT_TRUE(capi_peer::drive(
        {&a, &b}, [&] { return capi_peer::connected(a) && capi_peer::connected(b); }, 15000))
        << "states " << a.state << " " << b.state;

    char* a_local = kelp_candidate_to_sdp_string(&a.selected_local);
    char* a_remote = kelp_candidate_to_sdp_string(&a.selected_remote);
    SCOPED_TRACE(std::string("A selected ") + a_local + " -> " + a_remote);
    kelp_string_free(a_local);
    kelp_string_free(a_remote);

    // Both ends see the same two transport addresses, and the same candidate types.
    EXPECT_EQ(kelp_address_cmp(a.selected_local.address, b.selected_remote.address), 0);
    EXPECT_EQ(kelp_address_cmp(a.selected_remote.address, b.selected_local.address), 0);
    EXPECT_EQ(a.selected_local.candidate_type, b.selected_remote.candidate_type);
    EXPECT_EQ(a.selected_remote.candidate_type, b.selected_local.candidate_type);
    const bool relayed = is_relayed(a.selected_local) || is_relayed(a.selected_remote);
    EXPECT_EQ(relayed, c.expect_relayed);
    if (!c.expect_relayed && !c.expect_server_reflexive) {
        // The symmetric side's mapping towards the peer is known only from the checks.
        EXPECT_EQ(a.selected_local.candidate_type, KELP_CANDIDATE_TYPE_PEER_REFLEXIVE);
        EXPECT_EQ(b.selected_remote.candidate_type, KELP_CANDIDATE_TYPE_PEER_REFLEXIVE);
    }
    if (c.expect_server_reflexive) {
        // Through the routers' mappings: each local candidate is the one the peer sees.
        for (Peer* p : {&a, &b}) {
            EXPECT_EQ(p->selected_local.candidate_type, KELP_CANDIDATE_TYPE_SERVER_REFLEXIVE);
            EXPECT_EQ(p->selected_remote.candidate_type, KELP_CANDIDATE_TYPE_SERVER_REFLEXIVE);
        }
    }
    ASSERT_NO_FATAL_FAILURE(capi_peer::exchange(a, b, "across both routers"));
    ASSERT_NO_FATAL_FAILURE(capi_peer::exchange(b, a, "and back"));
}

INSTANTIATE_TEST_SUITE_P(
    Routers, NatTraversal,
    ::testing::Values(Case{"BothEndpointIndependent", Mapping::EndpointIndependent,
                           Mapping::EndpointIndependent, false, true},
                      Case{"SymmetricFacingPortRestricted", Mapping::Symmetric,
                           Mapping::EndpointIndependent, true, false},
                      // The symmetric side's check opens the way: a peer-reflexive pair.
                      Case{"SymmetricFacingFullCone", Mapping::Symmetric, Mapping::FullCone, false,
                           false}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
