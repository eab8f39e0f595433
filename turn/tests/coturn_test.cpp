// A real server: coturn on loopback with long-term credentials and a generated configuration,
// with UDP and TCP echo peers, driven through the TURN client over real sockets.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>

#include "harness.hpp"
#include "log_capture.hpp"

using namespace reef_client;
using namespace turn_test;
using coturn_test::Coturn;
using coturn_test::CoturnOptions;

namespace {

// Permissions are granted per IP address, so the port 0 is only a filler that IpAddr::of drops.
const IpAddr loopback = IpAddr::of(SocketAddr::v4({127, 0, 0, 1}, 0));

// The default password is the one that the tests expecting success use; the failure test passes
// another.
TurnConfig config(TransportType allocation, const std::string& password = "wonderland") {
    TurnConfig c(TurnCredentials("alice", password));
    c.set_allocation_transport(allocation);
    // A short schedule so that refused or lost requests fail in seconds.
    RequestRto rto;
    rto.initial = coral_agent::Duration::from_millis(100);
    rto.retransmits = 4;
    rto.final_retransmit_timeout = coral_agent::Duration::from_millis(800);
    c.set_request_rto(rto);
    return c;
}

// Each test calls start first, since the fixture does not launch a server by itself. The helpers
// then follow the life of an allocation: allocate_and_permit, traffic, delete_and_close.
class TurnCoturnTest : public ::testing::Test {
protected:
    // Options are taken by value, so a test can add its own settings and the two common ones below
    // are appended to a copy.
    void start(CoturnOptions options = {}) {
        // The echo peers live on loopback, which the server must be told to accept as a peer
        // address. The single denied address serves the refusal test.
        options.extra.push_back("allow-loopback-peers");
        options.extra.push_back("denied-peer-ip=127.0.0.77");
        server_ = std::make_unique<Coturn>(options);
        ASSERT_TRUE(server_->started());
        // Waiting for readiness keeps the first client request from racing the server's startup;
        // the server log is attached to explain a failure.
        ASSERT_TRUE(server_->wait_ready()) << server_->log_text();
    }

    void allocate_and_permit(Driver& d) {
        // Closing also ends the wait, so a refused allocation fails at the next assertion without
        // using up the five seconds.
        ASSERT_TRUE(d.run_until([&] { return d.relayed().has_value() || d.closed; }, 5000))
            << server_->log_text();
        ASSERT_TRUE(d.relayed()) << server_->log_text();
        // The permission has to be asked for with the allocation's own transport, which may differ
        // from that of the control connection.
        const auto transport = d.client().protocol().allocation_transport();
        ASSERT_TRUE(d.client().create_permission(transport, loopback, coturn_test::now()).ok());
        ASSERT_TRUE(
            d.run_until([&] { return d.has_event(TurnEvent::Kind::PermissionCreated); }, 5000))
            << server_->log_text();
    }

    // A thousand payloads of random sizes, each numbered, sent a window at a time and echoed.
    void echo_datagrams(Driver& d, const SocketAddr& peer) {
        // A fixed seed gives the same payloads on every run, so a failure can be repeated.
        std::mt19937 rng(1234);
        std::vector<ByteVec> sent;
        for (int i = 0; i < 1000; ++i) {
            // Sizes run from 4 to 1203 bytes, which leaves room for the two-byte number even in
            // the smallest payload.
            ByteVec p(4 + rng() % 1200);
            for (auto& b : p) b = static_cast<std::uint8_t>(rng());
            // The number is stored high byte first: 300 becomes 0x01 0x2C and is read back below
            // as 1 * 256 + 44.
            p[0] = static_cast<std::uint8_t>(i >> 8);
            p[1] = static_cast<std::uint8_t>(i);
            sent.push_back(std::move(p));
        }
        std::size_t next = 0;
        while (next < sent.size()) {
            for (int k = 0; k < 25 && next < sent.size(); ++k)
                ASSERT_TRUE(d.send_to(peer, sent[next++]));
            // Up to two echoes may be outstanding before the next window starts: after the first
            // 25 sends, 23 replies are enough. This bounds the data in flight without stopping for
            // a slow reply.
            ASSERT_TRUE(d.run_until([&] { return d.datagrams.size() + 2 >= next; }, 3000));
        }
        ASSERT_TRUE(d.run_until([&] { return d.datagrams.size() >= sent.size(); }, 3000))
            << d.datagrams.size();
        std::size_t intact = 0;
        for (const auto& [from, bytes] : d.datagrams) {
            EXPECT_EQ(from, peer);
            // The payload's own number selects the original to compare with, so echoes may arrive
            // in any order.
            const std::size_t i = (std::size_t{bytes[0]} << 8) | bytes[1];
            if (i < sent.size() && sent[i] == bytes) ++intact;
        }
        EXPECT_EQ(intact, sent.size());
    }

    void delete_and_close(Driver& d) {
        ASSERT_TRUE(d.client().delete_allocations(coturn_test::now()).ok());
        // The capture starts after the request is made but before the client is driven, which is
        // when the server's answer is received and logged.
        LogCapture log("reef_client::protocol");
        ASSERT_TRUE(d.run_until([&] { return d.closed; }, 5000));
        EXPECT_TRUE(log.contains("Successfully deleted allocation"));
        EXPECT_TRUE(d.client().relayed_addresses().empty());
    }

    // GoogleTest builds a new fixture for every test, so each test has its own server, released
    // along with the fixture.
    std::unique_ptr<Coturn> server_;
};

}  // namespace

TEST_F(TurnCoturnTest, UdpAllocationRelaysEchoedPayloadsAndDeletes) {
    start();
    UdpEchoPeer peer;
    auto d = Driver::udp(server_->address(), config(TransportType::Udp));
    ASSERT_TRUE(d);
    allocate_and_permit(*d);
    EXPECT_EQ(d->client().permissions_for_relayed(TransportType::Udp, *d->relayed()),
              std::vector<IpAddr>{loopback});
    echo_datagrams(*d, peer.address());
    delete_and_close(*d);
}

// Only the control connection is TCP here. The relayed side is still UDP, so the same datagram
// helper applies while the client has to recover message boundaries from a stream.
TEST_F(TurnCoturnTest, UdpAllocationOverTcpControlConnectionRelaysFramedData) {
    start();
    UdpEchoPeer peer;
    auto d = Driver::tcp(server_->address(), config(TransportType::Udp));
    ASSERT_TRUE(d);
    allocate_and_permit(*d);
    echo_datagrams(*d, peer.address());
    delete_and_close(*d);
}

TEST_F(TurnCoturnTest, ForbiddenPeerIsRefused) {
    start();
    auto d = Driver::udp(server_->address(), config(TransportType::Udp));
    ASSERT_TRUE(d);
    allocate_and_permit(*d);
    LogCapture log("reef_client::protocol");
    const auto forbidden = IpAddr::of(SocketAddr::v4({127, 0, 0, 77}, 0));
    // Success here means only that the request was accepted for sending. The server's refusal
    // comes later, as an event.
    ASSERT_TRUE(
        d->client().create_permission(TransportType::Udp, forbidden, coturn_test::now()).ok());
    ASSERT_TRUE(
        d->run_until([&] { return d->has_event(TurnEvent::Kind::PermissionCreateFailed); }, 5000));
    EXPECT_TRUE(log.contains("Received error response to create permission request for 127.0.0.77"))
        << server_->log_text();
    // Without a granted permission the client refuses the send by itself, before anything reaches
    // the server.
    EXPECT_FALSE(d->send_to(SocketAddr::v4({127, 0, 0, 77}, 9), ByteVec{1, 2, 3}));
}

TEST_F(TurnCoturnTest, WrongPasswordEndsInAReportedFailure) {
    start();
    auto d = Driver::udp(server_->address(), config(TransportType::Udp, "looking-glass"));
    ASSERT_TRUE(d);
    ASSERT_TRUE(d->run_until([&] { return d->closed; }, 10000));
    // Exactly one event is expected: the failure must be reported once and not again when the
    // client closes.
    ASSERT_EQ(d->events.size(), 1u);
    EXPECT_EQ(d->events[0], TurnEvent::allocation_create_failed(AddressFamily::IPV4));
    EXPECT_FALSE(d->relayed());
}

// The server grants 20 s and lets nonces go stale after 4 s: the refresh 10 s in meets a 438,
// is resent, and the allocation outlives its first lifetime.
TEST_F(TurnCoturnTest, RefreshSurvivesStaleNonceAndShortLifetime) {
    CoturnOptions options;
    options.stale_nonce_secs = 4;
    options.extra.push_back("max-allocate-lifetime=20");
    start(options);
    UdpEchoPeer peer;
    // Installed before the client exists, so that no message about the refresh can be missed.
    LogCapture log("reef_client::protocol");
    auto d = Driver::udp(server_->address(), config(TransportType::Udp));
    ASSERT_TRUE(d);
    allocate_and_permit(*d);
    const auto t0 = coturn_test::now();
    // The allocation was granted before t0, so 24 seconds after it the first 20-second lifetime
    // has certainly run out. The 30-second limit leaves slack for the wait itself.
    ASSERT_TRUE(d->run_until(
        [&] { return coturn_test::now() >= t0.add(coral_agent::Duration::from_secs(24)); }, 30000));
    EXPECT_TRUE(log.contains("Received STALE_NONCE in response to REFRESH")) << server_->log_text();
    EXPECT_FALSE(d->closed);
    EXPECT_FALSE(d->has_event(TurnEvent::Kind::AllocationExpired));
    ASSERT_EQ(d->client().relayed_addresses().size(), 1u);
    // An echo shows that the relay and the permission still work on the server, beyond what the
    // client believes about its allocation.
    ASSERT_TRUE(d->send_to(peer.address(), ByteVec{7, 7, 7}));
    ASSERT_TRUE(d->run_until([&] { return !d->datagrams.empty(); }, 3000)) << server_->log_text();
    EXPECT_EQ(d->datagrams[0].second, (ByteVec{7, 7, 7}));
    delete_and_close(*d);
}

TEST_F(TurnCoturnTest, TcpAllocationCarriesAMegabyteBothWays) {
    start();
    TcpEchoPeer echo;
    auto d = Driver::tcp(server_->address(), config(TransportType::Tcp));
    ASSERT_TRUE(d);
    allocate_and_permit(*d);
    const auto relayed = *d->relayed();

    std::mt19937 rng(99);
    // One mebibyte, 1048576 bytes, which makes 64 chunks of 16384 below.
    ByteVec megabyte(1 << 20);
    for (auto& b : megabyte) b = static_cast<std::uint8_t>(rng());

    // Started by the client: CONNECT, a data connection, CONNECTION-BIND, then echoed bytes.
    ASSERT_TRUE(d->client().tcp_connect(echo.address(), coturn_test::now()).ok());
    // Either outcome ends the wait, and the assertion after it tells them apart.
    ASSERT_TRUE(d->run_until(
        [&] {
            return d->has_event(TurnEvent::Kind::TcpConnected) ||
                   d->has_event(TurnEvent::Kind::TcpConnectFailed);
        },
        5000))
        << server_->log_text();
    ASSERT_TRUE(d->has_event(TurnEvent::Kind::TcpConnected)) << server_->log_text();
    for (std::size_t off = 0; off < megabyte.size(); off += 16384) {
        ASSERT_TRUE(d->send_to(echo.address(), coral_msg::Bytes(megabyte).subspan(off, 16384)));
        // Driving the client after every chunk lets echoed bytes be read while sending continues,
        // so they do not pile up until the end.
        d->step(0);
    }
    ASSERT_TRUE(d->run_until(
        [&] { return d->stream_data[echo.address()].size() >= megabyte.size(); }, 10000))
        << d->stream_data[echo.address()].size();
    EXPECT_TRUE(d->stream_data[echo.address()] == megabyte);

    // Started by the peer: it connects to the relayed address and the client answers.
    auto outside = TcpConn::connect_to(relayed);
    ASSERT_TRUE(outside);
    // The client sees the connecting socket's local address as the peer address, which makes it
    // the key for stream_data and send_to.
    const auto outside_addr = outside->local();
    ASSERT_TRUE(d->run_until(
        [&] {
            // The event from the client's own connection is still in the list, so the second one
            // marks the peer's connection as bound.
            return std::count_if(d->events.begin(), d->events.end(), [](const TurnEvent& e) {
                       return e.kind == TurnEvent::Kind::TcpConnected;
                   }) == 2;
        },
        5000))
        << server_->log_text();
    ByteVec back;
    std::size_t off = 0;
    // Each round writes a chunk from outside, drives the client, sends back what it received and
    // reads the echo. Interleaving these steps in one thread keeps a full buffer in one direction
    // from blocking the other.
    while (back.size() < megabyte.size()) {
        // Writing stops after 64 rounds, while the loop goes on until the remaining echoes have
        // come back.
        if (off < megabyte.size()) {
            ASSERT_TRUE(outside->write_all(coral_msg::Bytes(megabyte).subspan(off, 16384)));
            off += 16384;
        }
        d->step(5);
        auto& got = d->stream_data[outside_addr];
        if (!got.empty()) {
            ASSERT_TRUE(d->send_to(outside_addr, got));
            // Cleared once sent, so the next round echoes only new bytes.
            got.clear();
        }
        bool eof = false;
        auto bytes = outside->read_some(eof);
        back.insert(back.end(), bytes.begin(), bytes.end());
        // The stream must stay open until the whole megabyte has returned; an earlier end means
        // bytes were lost.
        ASSERT_FALSE(eof);
    }
    EXPECT_TRUE(back == megabyte);
    delete_and_close(*d);
}
