// The TLS and DTLS client kinds of both libraries on a simulated clock, against an in-memory
// server: handshake pacing, early data, close_notify before TcpClose, handshake failures.
#include <gtest/gtest.h>

#include <openssl/ssl.h>

#include "log_capture.hpp"
#include "tls_sim.hpp"
#include "turn/attributes.hpp"

using namespace turn_sim;
namespace msg = reef_msg;

namespace {

const SocketAddr DATA_LOCAL = SocketAddr::v4({192, 0, 2, 1}, 5001);
const SocketAddr PEER2 = SocketAddr::v4({203, 0, 113, 5}, 6001);

std::string text(const TurnPollRet& r) {
    return r.debug_string();
}
std::string wait_until(Instant at) {
    return TurnPollRet::wait(at).debug_string();
}

const char* target(TlsKind kind) {
    return kind == TlsKind::Builtin ? "reef_client_builtin" : "reef_client_openssl";
}

// Answers the CONNECT to `peer` with `cid` and returns the poll's AllocateTcpSocket.
TurnPollRet connect(TlsSim& sim, const SocketAddr& peer, std::uint32_t cid) {
    sim.advance(Duration::from_millis(50));
    EXPECT_TRUE(sim.client().tcp_connect(peer, sim.now).ok());
    sim.pump();
    auto req = sim.request();
    EXPECT_TRUE(req);
    if (!req) return TurnPollRet::closed();
    EXPECT_EQ(parse(*req).method(), msg::CONNECT);
    sim.reply(sim.respond(*req, MessageClass::Success,
                          [cid](MessageWriter& w, const coral_msg::Message&) {
                              (void)w.add_attribute(msg::ConnectionId(cid));
                          }));
    sim.pump();
    return sim.client().poll(sim.now);
}

// A TCP allocation, a permission for PEER and a CONNECT to it: the socket request for it.
TurnPollRet socket_request(TlsSim& sim) {
    sim.allocate();
    sim.permit();
    const auto r = connect(sim, PEER, 0x1234);
    EXPECT_EQ(r.kind, TurnPollRet::Kind::AllocateTcpSocket) << text(r);
    return r;
}

// A TCP allocation with a data connection to PEER at DATA_LOCAL whose CONNECTION-BIND has
// reached the server through its own session; returns that request.
ByteVec bind_data_connection(TlsSim& sim) {
    const auto r = socket_request(sim);
    EXPECT_TRUE(
        sim.client().allocated_tcp_socket(r.id, r.socket, r.peer_addr, DATA_LOCAL, sim.now).ok());
    sim.advance(Duration::from_millis(50));
    sim.pump();
    auto bind = sim.request(DATA_LOCAL);
    EXPECT_TRUE(bind);
    if (!bind) return {};
    EXPECT_EQ(parse(*bind).method(), msg::CONNECTION_BIND);
    return *bind;
}

int count_tcp_closes(TlsSim& sim, int polls) {
    int n = 0;
    for (int i = 0; i < polls; ++i) {
        sim.pump();
        if (sim.client().poll(sim.now).kind == TurnPollRet::Kind::TcpClose) ++n;
    }
    return n;
}

}  // namespace

TEST(OpensslTlsClient, HandshakeComesFirstAndIsPacedAt200Milliseconds) {
    TlsSim sim(TlsKind::Openssl);
    LogCapture log("reef_client_openssl");
    auto hello = sim.client().poll_transmit(sim.now);
    ASSERT_TRUE(hello);
    EXPECT_EQ(hello->from, LOCAL);
    EXPECT_EQ(hello->data.bytes()[0], 0x16) << "a handshake record";
    EXPECT_TRUE(log.contains("handshake error: Would Block"));
    EXPECT_FALSE(sim.client().poll_transmit(sim.now))
        << "only the session's own records, no ALLOCATE yet";
    EXPECT_EQ(text(sim.client().poll(sim.now)),
              wait_until(sim.now.add(Duration::from_millis(200))));
    sim.to_server(*hello);
    sim.advance(Duration::from_millis(30));
    EXPECT_EQ(text(sim.client().poll(sim.now)),
              wait_until(sim.now.add(Duration::from_millis(200))));

    // The server's flight completes the handshake but holds no plaintext.
    auto flight = sim.deliver_server_output();
    ASSERT_TRUE(flight);
    EXPECT_EQ(flight->kind, TurnClientRecvRet::Kind::Ignored);
    EXPECT_TRUE(log.contains("SSL handshake completed with version TLSv1.3 cipher: Some(TLS_"))
        << ::testing::PrintToString(log.lines());
    EXPECT_EQ(text(sim.client().poll(sim.now)), wait_until(sim.now))
        << "the client's Finished waits";
    sim.pump();
    auto allocate = sim.request();
    ASSERT_TRUE(allocate);
    EXPECT_EQ(parse(*allocate).method(), msg::ALLOCATE);
    EXPECT_FALSE(log.contains("early data")) << "the ALLOCATE was made after the handshake";
    // From now on the protocol's own schedule, not the handshake's.
    const auto r = sim.client().poll(sim.now);
    EXPECT_EQ(text(r), text(sim.protocol().poll(sim.now)));
    EXPECT_NE(text(r), wait_until(sim.now.add(Duration::from_millis(200))));
}

// What arrives is read out of the session at once, whole, and not cut at 2048 bytes: 30 KB on a
// data connection in several records, or two 4000-byte DATA indications in one DTLS datagram.
class TlsPlaintext : public ::testing::TestWithParam<TlsKind> {};

TEST_P(TlsPlaintext, IsDrainedWholeAndNotCutAt2048Bytes) {
    const auto kind = GetParam();
    TlsSim sim(kind, kind == TlsKind::Dtls ? TransportType::Udp : TransportType::Tcp);
    ByteVec data(kind == TlsKind::Dtls ? 8000 : 30000);
    for (std::size_t i = 0; i < data.size(); ++i)
        data[i] = static_cast<std::uint8_t>(i * 7 + i / 256);
    if (kind == TlsKind::Dtls) {
        sim.allocate();
        sim.permit();
        sim.reply(data_indication(PEER, ByteVec(data.begin(), data.begin() + 4000)));
        sim.reply(data_indication(PEER, ByteVec(data.begin() + 4000, data.end())));
    } else {
        const auto bind = bind_data_connection(sim);
        sim.reply(sim.respond(bind, MessageClass::Success), DATA_LOCAL);
        sim.reply(data, DATA_LOCAL);
    }
    // One delivery: DTLS answers the first indication, the second waits in poll_recv; TLS
    // answers the bind response, and the bytes behind it wait in poll_recv.
    const auto before = sim.answers.size();
    sim.pump();
    EXPECT_EQ(sim.answers.size(), before + 1);
    EXPECT_EQ(sim.answers.back(), kind == TlsKind::Dtls ? TurnClientRecvRet::Kind::PeerData
                                                        : TurnClientRecvRet::Kind::Handled);
    ByteVec got;
    for (const auto& d : sim.peer_data) {
        EXPECT_EQ(d.peer, PEER);
        const auto b = d.data.as_slice();
        got.insert(got.end(), b.begin(), b.end());
    }
    EXPECT_EQ(got.size(), data.size());
    EXPECT_TRUE(got == data);
}

INSTANTIATE_TEST_SUITE_P(AllKinds, TlsPlaintext,
                         ::testing::Values(TlsKind::Openssl, TlsKind::Builtin, TlsKind::Dtls),
                         [](const auto& info) {
                             return info.param == TlsKind::Builtin ? "Builtin"
                                    : info.param == TlsKind::Dtls  ? "Dtls"
                                                                   : "Openssl";
                         });

// DTLS: the same handshake pacing, an allocation, and no TcpClose ever (there is no TCP).
TEST(OpensslDtlsClient, AllocatesThroughTheSessionAndNeverReportsTcpClose) {
    TlsSim sim(TlsKind::Dtls);
    LogCapture log("reef_client_openssl");
    EXPECT_EQ(text(sim.client().poll(sim.now)), wait_until(sim.now));
    sim.send_client_output();
    EXPECT_EQ(text(sim.client().poll(sim.now)),
              wait_until(sim.now.add(Duration::from_millis(200))));
    sim.allocate();
    EXPECT_TRUE(log.contains("SSL handshake completed with version DTLSv1.2"));
    sim.server()->close_notify();
    sim.pump();
    EXPECT_EQ(count_tcp_closes(sim, 3), 0);
}

// The connection's close: TcpClose comes only once both close_notify alerts have crossed,
// whichever side starts, through both libraries.
class TlsClosing : public ::testing::TestWithParam<std::tuple<TlsKind, bool>> {};

TEST_P(TlsClosing, CloseNotifyCrossesBeforeTcpClose) {
    const auto [kind, server_starts] = GetParam();
    TlsSim sim(kind, TransportType::Tcp);
    const auto bind = bind_data_connection(sim);
    LogCapture log(target(kind));
    if (server_starts) {
        sim.reply(sim.respond(bind, MessageClass::Success), DATA_LOCAL);
        sim.deliver_server_output(DATA_LOCAL);
        sim.server(DATA_LOCAL)->close_notify();
        sim.deliver_server_output(DATA_LOCAL);
        EXPECT_EQ(sim.events(), (std::vector<TurnEvent>{TurnEvent::tcp_connected(PEER)}));
    } else {
        // A refused CONNECTION-BIND makes the protocol close the data connection.
        sim.reply(sim.error(bind, 447), DATA_LOCAL);
        sim.deliver_server_output(DATA_LOCAL);
        EXPECT_EQ(sim.events(), (std::vector<TurnEvent>{TurnEvent::tcp_connect_failed(PEER)}));
    }
    // The client's close_notify is queued and waits for the next transmit.
    EXPECT_EQ(text(sim.client().poll(sim.now)), wait_until(sim.now));
    EXPECT_EQ(text(sim.client().poll(sim.now)), wait_until(sim.now));
    if (kind == TlsKind::Builtin) {
        EXPECT_TRUE(log.contains(server_starts ? "sending close notify" : "bytes to write"));
    }
    ASSERT_EQ(sim.send_client_output(), 1);
    EXPECT_TRUE(sim.server(DATA_LOCAL)->got_close_notify);
    if (!server_starts) {
        // Until the server's close_notify arrives, the connection stays.
        for (int i = 0; i < 3; ++i)
            EXPECT_NE(sim.client().poll(sim.now).kind, TurnPollRet::Kind::TcpClose);
        sim.advance(Duration::from_millis(300));
        EXPECT_NE(sim.client().poll(sim.now).kind, TurnPollRet::Kind::TcpClose);
        sim.server(DATA_LOCAL)->close_notify();
        sim.deliver_server_output(DATA_LOCAL);
    }
    // Now, or a poll later when the protocol reports it itself, and once.
    auto closed = sim.client().poll(sim.now);
    if (closed.kind == TurnPollRet::Kind::WaitUntil && closed.wait_until == sim.now)
        closed = sim.client().poll(sim.now);
    EXPECT_EQ(text(closed), text(TurnPollRet::tcp_close(DATA_LOCAL, SERVER)));
    EXPECT_EQ(count_tcp_closes(sim, 4), 0) << "reported once";
    // The protocol knows the data connection is gone: the peer can be connected again.
    EXPECT_TRUE(sim.client().tcp_connect(PEER, sim.now).ok());
    // The control connection goes on.
    EXPECT_NE(sim.client().poll(sim.now).kind, TurnPollRet::Kind::Closed);
    EXPECT_EQ(sim.protocol().state(), AuthStateKind::Authenticated);
}

INSTANTIATE_TEST_SUITE_P(
    BothLibraries, TlsClosing,
    ::testing::Combine(::testing::Values(TlsKind::Openssl, TlsKind::Builtin), ::testing::Bool()),
    [](const auto& info) {
        return std::string(std::get<0>(info.param) == TlsKind::Builtin ? "Builtin" : "Openssl") +
               (std::get<1>(info.param) ? "ServerStarts" : "ClientStarts");
    });

TEST(BuiltinTlsClient, HandshakeComesFirstAndIsPacedAt60Seconds) {
    TlsSim sim(TlsKind::Builtin);
    LogCapture log("reef_client_builtin");
    auto hello = sim.client().poll_transmit(sim.now);
    ASSERT_TRUE(hello);
    EXPECT_EQ(hello->data.bytes()[0], 0x16);
    EXPECT_FALSE(sim.client().poll_transmit(sim.now));
    EXPECT_EQ(text(sim.client().poll(sim.now)), wait_until(sim.now.add(Duration::from_secs(60))));
    EXPECT_TRUE(log.contains("Currently handshaking, waiting for reply"));
    sim.to_server(*hello);
    ASSERT_TRUE(sim.deliver_server_output());
    sim.pump();
    auto allocate = sim.request();
    ASSERT_TRUE(allocate);
    EXPECT_EQ(parse(*allocate).method(), msg::ALLOCATE);
    EXPECT_EQ(text(sim.client().poll(sim.now)), text(sim.protocol().poll(sim.now)));
}

// While a data connection's session shakes hands, the control connection goes on: socket
// requests are handed out and the protocol's earlier wake-ups (its 50 ms request spacing) are not
// hidden behind the handshake's own wait (200 ms for OpenSSL, 60 s for the second library).
class TlsDataConnection : public ::testing::TestWithParam<TlsKind> {};

TEST_P(TlsDataConnection, HandshakeHidesNeitherSocketRequestsNorEarlierWakeups) {
    const auto kind = GetParam();
    const auto handshake_wait =
        kind == TlsKind::Builtin ? Duration::from_secs(60) : Duration::from_millis(200);
    TlsSim sim(kind, TransportType::Tcp);
    const auto first = socket_request(sim);
    ASSERT_EQ(first.kind, TurnPollRet::Kind::AllocateTcpSocket);
    LogCapture log(target(kind));
    sim.advance(Duration::from_millis(50));
    ASSERT_TRUE(
        sim.client()
            .allocated_tcp_socket(first.id, first.socket, first.peer_addr, DATA_LOCAL, sim.now)
            .ok());
    // OpenSSL: the CONNECTION-BIND meets a session that has not shaken hands yet.
    std::string stored;
    for (const auto& l : log.lines())
        if (l.find("early data (") != std::string::npos) stored = l;
    if (kind == TlsKind::Openssl) {
        ASSERT_FALSE(stored.empty()) << ::testing::PrintToString(log.lines());
        EXPECT_EQ(text(sim.client().poll(sim.now)), wait_until(sim.now))
            << "the data session's ClientHello waits";
    }
    ASSERT_EQ(sim.send_client_output(), 1) << "the data session's ClientHello";
    sim.held.insert(DATA_LOCAL);
    const auto handshaking = sim.client().poll(sim.now);
    ASSERT_EQ(handshaking.kind, TurnPollRet::Kind::WaitUntil) << text(handshaking);
    EXPECT_EQ(handshaking.wait_until,
              std::min(sim.protocol().poll(sim.now).wait_until, sim.now.add(handshake_wait)));

    sim.advance(Duration::from_millis(50));
    const auto second = connect(sim, PEER2, 0x5678);
    EXPECT_EQ(second.kind, TurnPollRet::Kind::AllocateTcpSocket) << text(second);
    EXPECT_EQ(second.id, 0x5678u);
    ASSERT_TRUE(sim.client()
                    .create_permission(TransportType::Tcp,
                                       IpAddr::of(SocketAddr::v4({203, 0, 113, 9}, 1)), sim.now)
                    .ok());
    EXPECT_EQ(text(sim.client().poll(sim.now)), wait_until(sim.now.add(Duration::from_millis(50))));

    // The handshake completes; the CONNECTION-BIND kept until then follows it.
    ASSERT_TRUE(sim.deliver_server_output(DATA_LOCAL));
    sim.pump();
    auto bind = sim.request(DATA_LOCAL);
    ASSERT_TRUE(bind);
    EXPECT_EQ(parse(*bind).method(), msg::CONNECTION_BIND);
    if (kind == TlsKind::Openssl) {
        EXPECT_TRUE(log.contains("write early data, " + std::to_string(bind->size()) + " bytes"));
        EXPECT_NE(stored.find("early data (" + std::to_string(bind->size()) + " bytes), storing"),
                  std::string::npos)
            << stored;
    }
}

// A failed handshake on a data connection's session ends the client too.
TEST_P(TlsDataConnection, FailedHandshakeEndsTheClient) {
    const auto kind = GetParam();
    TlsSim sim(kind, TransportType::Tcp);
    const auto r = socket_request(sim);
    ASSERT_EQ(r.kind, TurnPollRet::Kind::AllocateTcpSocket);
    LogCapture log(target(kind));
    sim.garbage_on.insert(DATA_LOCAL);
    sim.advance(Duration::from_millis(50));
    ASSERT_TRUE(
        sim.client().allocated_tcp_socket(r.id, r.socket, r.peer_addr, DATA_LOCAL, sim.now).ok());
    sim.pump();
    EXPECT_FALSE(sim.request(DATA_LOCAL));
    (void)sim.events();
    EXPECT_EQ(sim.client().poll(sim.now).kind, TurnPollRet::Kind::Closed);
    EXPECT_TRUE(log.contains(kind == TlsKind::Builtin ? "Error processing TLS: "
                                                      : "Openssl produced error: "))
        << ::testing::PrintToString(log.lines());
}

INSTANTIATE_TEST_SUITE_P(BothLibraries, TlsDataConnection,
                         ::testing::Values(TlsKind::Openssl, TlsKind::Builtin),
                         [](const auto& info) {
                             return info.param == TlsKind::Builtin ? "Builtin" : "Openssl";
                         });

TEST(BuiltinTlsClient, ServerClosingTheControlConnectionEndsInClosed) {
    TlsSim sim(TlsKind::Builtin);
    sim.allocate();
    LogCapture log("reef_client_builtin");
    sim.server()->close_notify();
    sim.deliver_server_output();
    EXPECT_EQ(text(sim.client().poll(sim.now)), wait_until(sim.now));
    ASSERT_EQ(sim.send_client_output(), 1);
    EXPECT_TRUE(sim.server()->got_close_notify);
    EXPECT_EQ(text(sim.client().poll(sim.now)), text(TurnPollRet::tcp_close(LOCAL, SERVER)));
    EXPECT_EQ(sim.client().poll(sim.now).kind, TurnPollRet::Kind::Closed);
    EXPECT_TRUE(log.contains("debug Closed"));
}

TEST(TlsClients, OpensslContextsCarryTheClientSettings) {
    for (auto transport : {TransportType::Tcp, TransportType::Udp}) {
        const auto ctx = make_openssl_client_context(transport);
        ASSERT_TRUE(ctx);
        EXPECT_EQ(SSL_CTX_get_ssl_method(ctx.get()),
                  transport == TransportType::Tcp ? TLS_client_method() : DTLS_client_method());
        // All the work-arounds but the empty fragments, no compression, no SSLv3.
        EXPECT_EQ(SSL_CTX_get_options(ctx.get()) & 0x82020050u, 0x82020050u);
        EXPECT_EQ(SSL_CTX_get_options(ctx.get()) & SSL_OP_DONT_INSERT_EMPTY_FRAGMENTS, 0u);
        EXPECT_EQ(SSL_CTX_get_mode(ctx.get()) & 0x17, 0x17);
        EXPECT_EQ(SSL_CTX_get_verify_mode(ctx.get()), SSL_VERIFY_PEER);
        STACK_OF(SSL_CIPHER)* ciphers = SSL_CTX_get_ciphers(ctx.get());
        ASSERT_GT(sk_SSL_CIPHER_num(ciphers), 0);
        for (int i = 0; i < sk_SSL_CIPHER_num(ciphers); ++i) {
            const std::string name = SSL_CIPHER_get_name(sk_SSL_CIPHER_value(ciphers, i));
            for (const char* weak :
                 {"NULL", "MD5", "DES", "RC4", "IDEA", "SEED", "PSK", "SRP", "DSS"})
                EXPECT_EQ(name.find(weak), std::string::npos) << name;
        }
    }
}

// The client sends a name (SNI) only when it checks one.
TEST(TlsClients, ServerNameIndicationOnlyForNames) {
    struct Case {
        TlsKind kind;
        std::optional<std::string> name;
        std::optional<std::string> sni;
    };
    const std::vector<Case> cases = {
        {TlsKind::Openssl, {}, {}},
        {TlsKind::Openssl, "turn.test", "turn.test"},
        {TlsKind::Builtin, {}, {}},  // the address written out
        {TlsKind::Builtin, "turn.test", "turn.test"},
    };
    for (const auto& c : cases) {
        TlsSim sim(c.kind, TransportType::Udp, {}, c.name);
        sim.allocate();
        ASSERT_TRUE(sim.server());
        EXPECT_EQ(sim.server()->sni(), c.sni) << c.name.value_or("(address)");
    }
}

// A failed handshake ends the client with Closed and the log says why; nothing of TURN leaves.
TEST(TlsClients, HandshakeFailuresAreClosedWithTheReasonLogged) {
    struct Case {
        const char* what;
        ServerIdentity identity;
        std::optional<std::string> name;
        const char* openssl_reason;
        const char* builtin_reason;
    };
    const std::vector<Case> cases = {
        {"untrusted issuer",
         {"IP:198.51.100.1,DNS:turn.test", true, false},
         {},
         "certificate verify failed",
         "issuer is unknown"},
        {"wrong address",
         {"IP:198.51.100.2,DNS:turn.test", false, false},
         {},
         "certificate verify failed",
         "does not match"},
        {"wrong name",
         {"IP:198.51.100.1,DNS:turn.test", false, false},
         "other.test",
         "hostname mismatch",
         "does not match"},
        {"no TLS at all", {"IP:198.51.100.1", false, true}, {}, "wrong version number", "TLS"},
    };
    for (const auto& c : cases) {
        for (auto kind : {TlsKind::Openssl, TlsKind::Builtin}) {
            SCOPED_TRACE(std::string(c.what) +
                         (kind == TlsKind::Builtin ? " builtin" : " openssl"));
            TlsSim sim(kind, TransportType::Udp, c.identity, c.name);
            LogCapture log(target(kind));
            sim.pump();
            EXPECT_FALSE(sim.request()) << "no ALLOCATE reached the server";
            EXPECT_EQ(sim.client().poll(sim.now).kind, TurnPollRet::Kind::Closed);
            sim.advance(Duration::from_secs(5));
            sim.pump();
            EXPECT_EQ(sim.client().poll(sim.now).kind, TurnPollRet::Kind::Closed)
                << "and stays closed";
            EXPECT_FALSE(log.contains("SSL handshake completed"));
            const auto reason = kind == TlsKind::Builtin ? c.builtin_reason : c.openssl_reason;
            const auto headline =
                kind == TlsKind::Builtin ? "Error processing TLS: " : "Openssl produced error: ";
            bool found = false;
            for (const auto& l : log.lines())
                found = found || (l.find(headline) != std::string::npos &&
                                  l.find(reason) != std::string::npos);
            EXPECT_TRUE(found) << ::testing::PrintToString(log.lines());
            if (kind == TlsKind::Openssl) {
                // OpenSSL's own error queue reaches the log, not only a generic line.
                EXPECT_TRUE(log.contains("Failure during ssl setup: error:"))
                    << ::testing::PrintToString(log.lines());
            }
        }
    }
}
