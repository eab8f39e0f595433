// TURN over TLS and DTLS through OpenSSL against coturn with a certificate from a test-made
// authority, which the client trusts through the standard OpenSSL setting (SSL_CERT_FILE).
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <random>

#include "harness.hpp"
#include "log_capture.hpp"
#include "pki.hpp"

using namespace reef_client;
using namespace turn_test;
using coturn_test::Coturn;
using coturn_test::CoturnOptions;

namespace {

// The port 0 is filler: only the address is kept, and a TURN permission covers a peer's address
// whatever its port.
const IpAddr loopback = IpAddr::of(SocketAddr::v4({127, 0, 0, 1}, 0));

// The argument picks the transport between the relay and its peers, not the one between client and
// server. The first retransmission wait is 100 ms, small against the waits of several seconds
// below, so one lost request does not use up a test's time limit.
TurnConfig config(TransportType allocation) {
    TurnConfig c(TurnCredentials("alice", "wonderland"));
    c.set_allocation_transport(allocation);
    RequestRto rto;
    rto.initial = coral_agent::Duration::from_millis(100);
    rto.retransmits = 4;
    rto.final_retransmit_timeout = coral_agent::Duration::from_millis(800);
    c.set_request_rto(rto);
    return c;
}

// Each start() makes a fresh authority, server certificate and coturn process, so a test can
// choose which names the certificate carries and whether the client trusts its issuer.
class TlsCoturnTest : public ::testing::Test {
protected:
    void start(const std::string& names, bool untrusted = false) {
        char tmpl[] = "/tmp/kelp-pki-XXXXXX";
        dir_ = mkdtemp(tmpl);
        pki_ = make_test_pki(dir_, names, untrusted);
        // Has to come before the test makes an OpenSSL client, which picks up its trusted
        // authorities from this variable. The final 1 overwrites the value left by an earlier
        // start() in the same process, whose authority file is gone by then.
        setenv("SSL_CERT_FILE", pki_.ca_cert.c_str(), 1);
        CoturnOptions options;
        options.cert = pki_.server_cert.string();
        options.pkey = pki_.server_key.string();
        // coturn turns away peers on loopback addresses by default, and the echo peers here live
        // on 127.0.0.1.
        options.extra = {"allow-loopback-peers"};
        server_ = std::make_unique<Coturn>(options);
        ASSERT_TRUE(server_->started());
        ASSERT_TRUE(server_->wait_ready()) << server_->log_text();
    }
    // Stops the server before removing the directory that holds its certificate and key. Running
    // it twice is harmless, which the refusal test relies on: it calls this by hand and the
    // framework calls it again. The second time there is no server to reset, and a missing
    // directory is no error to remove_all.
    void TearDown() override {
        server_.reset();
        std::error_code ec;
        if (!dir_.empty()) std::filesystem::remove_all(dir_, ec);
    }

    void allocate_and_permit(Driver& d) {
        // Waiting for closed as well ends the wait at once when the connection is refused, instead
        // of after 8 seconds; the assertion below then tells the two outcomes apart.
        ASSERT_TRUE(d.run_until([&] { return d.relayed().has_value() || d.closed; }, 8000))
            << server_->log_text();
        ASSERT_TRUE(d.relayed()) << server_->log_text();
        ASSERT_TRUE(d.client()
                        .create_permission(d.client().protocol().allocation_transport(), loopback,
                                           coturn_test::now())
                        .ok());
        ASSERT_TRUE(
            d.run_until([&] { return d.has_event(TurnEvent::Kind::PermissionCreated); }, 5000))
            << server_->log_text();
    }

    // A burst of payloads, several larger than 2 KB, then nothing but waiting.
    void echo_burst(Driver& d, const SocketAddr& peer, std::size_t max_size) {
        // A fixed seed gives the same sizes and bytes on every run, so a failure can be repeated.
        std::mt19937 rng(5);
        std::vector<ByteVec> sent;
        for (int i = 0; i < 40; ++i) {
            // Every fourth payload is within 99 bytes of max_size, the rest are 4 to 1003 bytes.
            // With 6000, payloads 0, 4, 8 and so on have 5901 to 6000 bytes. max_size must be at
            // least 100, or the unsigned subtraction could wrap.
            ByteVec p(i % 4 == 0 ? max_size - pick(rng, 100) : 4 + pick(rng, 1000));
            for (auto& b : p) b = static_cast<std::uint8_t>(rng());
            // The first byte carries the index, so an echo can be matched to its original even if
            // datagrams arrive in another order. Forty payloads fit easily in one byte.
            p[0] = static_cast<std::uint8_t>(i);
            sent.push_back(p);
            ASSERT_TRUE(d.send_to(peer, p));
            // Bursts of eight, each waited for with no further traffic of ours.
            if (sent.size() % 8 == 0) {
                // Data that the client had decrypted but not handed on would stay stuck here, as
                // nothing else is sent that could push it out, and the wait would time out.
                ASSERT_TRUE(d.run_until([&] { return d.datagrams.size() >= sent.size(); }, 3000))
                    << d.datagrams.size();
            }
        }
        // The result is kept rather than asserted at once, so that the list of index:size pairs
        // can be built first and shown in the failure message.
        const bool all = d.run_until([&] { return d.datagrams.size() >= sent.size(); }, 5000);
        std::string got;
        for (const auto& [from, bytes] : d.datagrams)
            got += std::to_string(bytes[0]) + ":" + std::to_string(bytes.size()) + " ";
        ASSERT_TRUE(all) << d.datagrams.size() << " of " << sent.size() << ": " << got;
        std::size_t intact = 0;
        for (const auto& [from, bytes] : d.datagrams)
            if (bytes[0] < sent.size() && sent[bytes[0]] == bytes) ++intact;
        EXPECT_EQ(intact, sent.size());
    }
    // Gives 0 to n - 1; n must not be zero.
    static std::size_t pick(std::mt19937& rng, std::size_t n) { return rng() % n; }

    // No close is asked for: deleting the allocations has to be enough for the connection to end
    // by itself.
    void delete_and_close(Driver& d) {
        ASSERT_TRUE(d.client().delete_allocations(coturn_test::now()).ok());
        ASSERT_TRUE(d.run_until([&] { return d.closed; }, 5000));
    }

    std::filesystem::path dir_;
    TestPki pki_;
    std::unique_ptr<Coturn> server_;
};

}  // namespace

// The same scenario through both TLS libraries, with the same events.
TEST_F(TlsCoturnTest, TlsAllocationRelaysLargePayloadsAndDeletesThroughBothLibraries) {
    start("IP:127.0.0.1,DNS:localhost");
    UdpEchoPeer peer;
    std::vector<std::vector<TurnEvent::Kind>> sequences;
    // OpenSSL runs first and fills sequences[0], the built-in library second. The built-in client
    // is handed the authority's file directly, while the OpenSSL one finds it through the
    // environment variable set in start().
    for (bool builtin : {false, true}) {
        auto d = builtin ? Driver::builtin(server_->tls_address(), config(TransportType::Udp),
                                           "127.0.0.1", pki_.ca_cert.string())
                         : Driver::openssl(TransportType::Tcp, server_->tls_address(),
                                           config(TransportType::Udp));
        ASSERT_TRUE(d && d->refusal.empty()) << d->refusal;
        allocate_and_permit(*d);
        echo_burst(*d, peer.address(), 6000);
        delete_and_close(*d);
        EXPECT_FALSE(d->sent_plain_stun);
        std::vector<TurnEvent::Kind> kinds;
        for (const auto& e : d->events) kinds.push_back(e.kind);
        sequences.push_back(kinds);
    }
    EXPECT_EQ(sequences[0], sequences[1]);
    // Deleting and closing must add no event, so the whole list is the allocation followed by the
    // permission.
    EXPECT_EQ(sequences[0], (std::vector<TurnEvent::Kind>{TurnEvent::Kind::AllocationCreated,
                                                          TurnEvent::Kind::PermissionCreated}));
}

TEST_F(TlsCoturnTest, DtlsAllocationRelaysPayloads) {
    start("IP:127.0.0.1,DNS:localhost");
    UdpEchoPeer peer;
    // Passing a name makes the client check the certificate's DNS entry instead of the address it
    // dials.
    auto d = Driver::openssl(TransportType::Udp, server_->tls_address(), config(TransportType::Udp),
                             std::string("localhost"));
    ASSERT_TRUE(d && d->refusal.empty()) << d->refusal;
    allocate_and_permit(*d);
    // DTLS does not split application data over several datagrams, so the payload plus the TURN
    // and DTLS framing must fit into one. That is why the limit is far below the 6000 used over
    // TLS.
    echo_burst(*d, peer.address(), 1300);
    delete_and_close(*d);
}

TEST_F(TlsCoturnTest, DtlsHandshakeSurvivesALostFirstDatagram) {
    start("IP:127.0.0.1,DNS:localhost");
    LossyUdpRelay relay(server_->tls_address());
    // The client sees the relay as its server; the certificate names the address it dials.
    auto d = Driver::openssl(TransportType::Udp, relay.address(), config(TransportType::Udp));
    ASSERT_TRUE(d && d->refusal.empty()) << d->refusal;
    // The client has to resend its first handshake message on its own timer, hence the longer
    // limit of 10 seconds.
    ASSERT_TRUE(d->run_until([&] { return d->relayed().has_value() || d->closed; }, 10000))
        << server_->log_text();
    EXPECT_TRUE(d->relayed());
    // Shows that a datagram really was lost, without which the allocation would prove nothing
    // about recovery.
    EXPECT_EQ(relay.dropped(), 1);
}

TEST_F(TlsCoturnTest, RefusedCertificatesSendNothingInClear) {
    struct Case {
        const char* names;
        bool untrusted;
        std::optional<std::string> server_name;
    };
    const std::vector<Case> cases = {
        {"IP:127.0.0.1,DNS:localhost", true, {}},  // an issuer nobody trusts
        {"DNS:other.example", false, {}},          // the right issuer, not this address
        {"IP:127.0.0.1", false, "localhost"},      // the right issuer, not this name
    };
    for (const auto& c : cases) {
        for (bool builtin : {false, true}) {
            // Every case and library gets its own server, since the certificate differs from case
            // to case.
            start(c.names, c.untrusted);
            // The built-in client always takes a name, so without one the address is written out.
            // The OpenSSL client gets the empty optional and checks the address itself.
            auto d = builtin ? Driver::builtin(server_->tls_address(), config(TransportType::Udp),
                                               c.server_name.value_or("127.0.0.1"),
                                               pki_.ca_cert.string())
                             : Driver::openssl(TransportType::Tcp, server_->tls_address(),
                                               config(TransportType::Udp), c.server_name);
            ASSERT_TRUE(d && d->refusal.empty()) << d->refusal;
            // Set up before the first run_until, which drives the handshake, so that the messages
            // about the refusal are captured.
            LogCapture log(builtin ? "reef_client_builtin" : "reef_client_openssl");
            ASSERT_TRUE(d->run_until([&] { return d->closed; }, 5000))
                << c.names << " builtin " << builtin;
            EXPECT_FALSE(d->relayed());
            EXPECT_TRUE(log.contains(builtin ? "Error processing TLS" : "Failure during ssl setup"))
                << c.names;
            // The library's own reason, not only our headline.
            EXPECT_TRUE(log.contains(builtin ? "The certificate is NOT trusted"
                                             : "certificate verify failed"))
                << c.names;
            if (!builtin) {
                EXPECT_TRUE(
                    log.contains("Openssl produced error: Failure to setup SSL parameters: error:"))
                    << c.names;
            }
            EXPECT_FALSE(log.contains("SSL handshake completed")) << c.names;
            EXPECT_FALSE(d->sent_plain_stun) << c.names;
            // Has to happen before the next start() overwrites dir_, or this round's directory
            // would be left behind.
            TearDown();
        }
    }
}

// The parameter is false for OpenSSL and true for the built-in library.
class TcpOverTls : public TlsCoturnTest, public ::testing::WithParamInterface<bool> {};

// Two data connections at once: the second is asked for while the first one's session is still
// shaking hands, and neither waits for the other.
TEST_P(TcpOverTls, TcpAllocationCarriesTwoDataConnectionsAtOnce) {
    start("IP:127.0.0.1,DNS:localhost");
    TcpEchoPeer first, second;
    auto d = GetParam() ? Driver::builtin(server_->tls_address(), config(TransportType::Tcp),
                                          "localhost", pki_.ca_cert.string())
                        : Driver::openssl(TransportType::Tcp, server_->tls_address(),
                                          config(TransportType::Tcp));
    ASSERT_TRUE(d && d->refusal.empty()) << d->refusal;
    allocate_and_permit(*d);
    ASSERT_TRUE(d->client().tcp_connect(first.address(), coturn_test::now()).ok());
    ASSERT_TRUE(d->client().tcp_connect(second.address(), coturn_test::now()).ok());
    auto connected = [&] {
        return std::count_if(d->events.begin(), d->events.end(), [](const TurnEvent& e) {
            return e.kind == TurnEvent::Kind::TcpConnected;
        });
    };
    // A failed connect also ends the wait; the count asserted afterwards then fails without
    // waiting out the 8 seconds.
    ASSERT_TRUE(d->run_until(
        [&] { return connected() == 2 || d->has_event(TurnEvent::Kind::TcpConnectFailed); }, 8000))
        << server_->log_text();
    ASSERT_EQ(connected(), 2);
    ByteVec data(100000);
    std::mt19937 rng(3);
    for (auto& b : data) b = static_cast<std::uint8_t>(rng());
    // The first peer gets the ten chunks in order, the second gets them from the back: at off 0 it
    // is sent bytes 90000 to 99999, at off 90000 bytes 0 to 9999. Data that crossed between the
    // two connections would therefore show up in the comparison.
    for (std::size_t off = 0; off < data.size(); off += 10000) {
        ASSERT_TRUE(d->send_to(first.address(), coral_msg::Bytes(data).subspan(off, 10000)));
        ASSERT_TRUE(d->send_to(second.address(),
                               coral_msg::Bytes(data).subspan(data.size() - off - 10000, 10000)));
        d->step(0);
    }
    // TCP keeps no message boundaries, so completion is judged by the total number of bytes
    // echoed, not by the number of reads.
    ASSERT_TRUE(d->run_until(
        [&] {
            return d->stream_data[first.address()].size() >= data.size() &&
                   d->stream_data[second.address()].size() >= data.size();
        },
        8000))
        << d->stream_data[first.address()].size() << " " << d->stream_data[second.address()].size();
    EXPECT_TRUE(d->stream_data[first.address()] == data);
    ByteVec reversed_chunks;
    // Rebuilds what the second peer was sent: whole chunks in reverse order, with the bytes inside
    // each chunk still running forward.
    for (std::size_t off = 0; off < data.size(); off += 10000)
        reversed_chunks.insert(reversed_chunks.end(),
                               data.end() - static_cast<std::ptrdiff_t>(off + 10000),
                               data.end() - static_cast<std::ptrdiff_t>(off));
    EXPECT_TRUE(d->stream_data[second.address()] == reversed_chunks);
    delete_and_close(*d);
}

INSTANTIATE_TEST_SUITE_P(BothLibraries, TcpOverTls, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Builtin" : "Openssl"; });

TEST(TlsClients, RefusedConstructionsAreErrorValues) {
    // No server is needed at these addresses, as every construction here must fail before any
    // traffic.
    const auto local = SocketAddr::v4({127, 0, 0, 1}, 5000),
               server = SocketAddr::v4({127, 0, 0, 1}, 5349);
    auto dtls_tcp = TurnClientOpensslTls::allocate(TransportType::Udp, local, server,
                                                   config(TransportType::Tcp),
                                                   make_openssl_client_context(TransportType::Udp));
    ASSERT_FALSE(dtls_tcp.ok());
    EXPECT_EQ(dtls_tcp.error(),
              "Cannot create a TCP allocation with a UDP connection to the TURN server");
    // 300 characters are more than the 255 a host name may have.
    auto bad_name = TurnClientOpensslTls::allocate(
        TransportType::Tcp, local, server, config(TransportType::Udp),
        make_openssl_client_context(TransportType::Tcp), std::string(300, 'x'));
    EXPECT_FALSE(bad_name.ok());
    auto tls = BuiltinTlsConfig::create();
    ASSERT_TRUE(tls.ok()) << tls.error();
    // The explicit length 3 keeps the zero byte inside the last name; built from the literal
    // alone, the string would end after "a".
    for (const std::string& name : {std::string(), std::string(300, 'x'), std::string("a\0b", 3)}) {
        auto builtin =
            TurnClientBuiltinTls::allocate(local, server, config(TransportType::Udp), name, *tls);
        EXPECT_FALSE(builtin.ok());
    }
}
