// An agent flooded with signed checks from thousands of source ports, as anyone who saw the
// signalling can send them, and then a real peer: both agents on loopback sockets, driven through
// the C interface only; the flood's requests are written with the STUN layer.
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <algorithm>
#include <string>
#include <vector>

#include "capi_agent_peer.hpp"
#include "stun/attributes.hpp"
#include "stun/ice_attributes.hpp"
#include "stun/message.hpp"
#include "stun/writer.hpp"

namespace {

using capi_peer::Peer;

constexpr int kFloodPorts = 2000;
// The documented limit of peer-reflexive remote candidates per component (kelp_proto.h).
constexpr size_t kMostPeerReflexive = 100;

std::vector<uint8_t> signed_check(const std::string& username, const std::string& password,
                                  uint64_t tie_breaker) {
    using namespace coral_msg;
    auto w = Message::builder_request(BINDING);
    EXPECT_TRUE(w.add_attribute(Priority(1845501695)).ok());
    EXPECT_TRUE(w.add_attribute(IceControlling(tie_breaker)).ok());
    EXPECT_TRUE(w.add_attribute(*Username::create(username)).ok());
    const auto key =
        to_key(IntegrityCredentials(ShortTermCredentials{password}), IntegrityAlgorithm::Sha1);
    EXPECT_TRUE(w.add_message_integrity(key, IntegrityAlgorithm::Sha1).ok());
    EXPECT_TRUE(w.add_fingerprint().ok());
    return std::move(w).finish();
}

// The stream's remote candidates, and how many of them are peer-reflexive.
size_t remote_candidates(Peer& p, size_t& peer_reflexive) {
    size_t n = 0;
    kelp_stream_get_remote_candidates(p.stream, &n, nullptr);
    std::vector<KelpCandidate> cands(n);
    kelp_stream_get_remote_candidates(p.stream, &n, cands.data());
    peer_reflexive = 0;
    for (auto& c : cands) {
        if (c.candidate_type == KELP_CANDIDATE_TYPE_PEER_REFLEXIVE) ++peer_reflexive;
        kelp_candidate_clear(&c);
    }
    return n;
}

TEST(PeerFlood, RealPeerConnectsAfterSignedChecksFromTwoThousandPorts) {
    rlimit files{};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &files), 0);
    const rlim_t wanted = kFloodPorts + 256;
    if (files.rlim_cur < wanted) {
        files.rlim_cur = std::min<rlim_t>(wanted, files.rlim_max);
        ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &files), 0);
    }
    ASSERT_GE(files.rlim_cur, wanted) << "too few file descriptors for the flood's sockets";

    Peer b(false, "flbb", "password-of-flooded-b01");
    const sockaddr_in b_addr = b.add_udp_host();
    Peer a(true, "flaa", "password-of-the-real-a1");
    a.add_udp_host();

    // Each port sends one check; the agent reads them as they come.
    std::vector<int> flood;
    flood.reserve(kFloodPorts);
    for (int i = 0; i < kFloodPorts; ++i) {
        int fd = socket(AF_INET, SOCK_DGRAM, 0);
        ASSERT_GE(fd, 0);
        sockaddr_in sa = capi_peer::loopback();
        ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
        flood.push_back(fd);
        const auto check = signed_check("flbb:flzz", "password-of-flooded-b01", 1000 + i);
        ASSERT_EQ(sendto(fd, check.data(), check.size(), 0,
                         reinterpret_cast<const sockaddr*>(&b_addr), sizeof b_addr),
                  static_cast<ssize_t>(check.size()));
        if (i % 50 == 49)
            capi_peer::drive(
                {&b}, [] { return false; }, 5);
    }
    capi_peer::drive(
        {&b}, [] { return false; }, 100);
    size_t learnt = 0;
    EXPECT_EQ(remote_candidates(b, learnt), kMostPeerReflexive);
    EXPECT_EQ(learnt, kMostPeerReflexive);

    // The real peer, told about by the signalling, connects all the same (in a few Ta; the bound
    // is generous for a loaded machine).
    a.introduce_to(b);
    b.introduce_to(a);
    for (Peer* p : {&a, &b}) {
        kelp_stream_end_of_local_candidates(p->stream);
        kelp_stream_end_of_remote_candidates(p->stream);
    }
    const int64_t start = capi_peer::now_ns();
    ASSERT_TRUE(capi_peer::drive(
        {&a, &b}, [&] { return capi_peer::connected(a) && capi_peer::connected(b); }, 5000))
        << "states " << a.state << " " << b.state;
    RecordProperty("connect_ms", std::to_string((capi_peer::now_ns() - start) / 1'000'000));
    EXPECT_EQ(remote_candidates(b, learnt), kMostPeerReflexive + 1);
    EXPECT_EQ(learnt, kMostPeerReflexive);
    capi_peer::exchange(a, b, "after the flood");
    capi_peer::exchange(b, a, "and back");
    for (int fd : flood) close(fd);
}

}  // namespace
