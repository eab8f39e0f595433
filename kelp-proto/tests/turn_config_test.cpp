// TURN server configurations: the server-name rules of built-in TLS, the OpenSSL context's
// settings, and which TURN client each combination of transport and TLS creates.
#include <gtest/gtest.h>
#include <openssl/ssl.h>

#include <variant>

#include "address.hpp"
#include "turn_config.hpp"

namespace {

using kelp_ice::TransportType;
using kelp_ice::TurnClientKind;
using kelp_ice::TurnServerConfig;

TEST(DnsName, FollowsLabelAndLengthRules) {
    const std::string l63(63, 'a');
    const std::string l64(64, 'a');
    // Three labels of 63, three dots and 61 more characters make 189 + 3 + 61 = 253. The case with
    // one more character has a last label of 62, still within the label limit, so only the total
    // length can refuse it.
    const std::string n253 = l63 + "." + l63 + "." + l63 + "." + std::string(61, 'b');
    ASSERT_EQ(n253.size(), 253u);
    struct Case {
        std::string name;
        bool valid;
    } cases[] = {
        {"turn.example.com", true},
        {"localhost", true},
        {"a-b_c.d", true},
        {"1.2.3.4a", true},
        {"x1.2", false},
        {"192.0.2.1", false},
        {"", false},
        {"a..b", false},
        {".a", false},
        {"a.", false},
        {"a b", false},
        {"a/b", false},
        {"\xc3\xa9t\xc3\xa9", false},
        {l63, true},
        {l64, false},
        {n253, true},
        {n253 + "a", false},
        {"123", false},
    };
    for (const auto& c : cases) EXPECT_EQ(kelp_ice::is_valid_dns_name(c.name), c.valid) << c.name;
}

// An IPv4 literal also looks like dotted labels, so its result as an address depends on the name
// rules refusing it. Text that fits neither form, such as "1.2.3.4.5" or an address in brackets,
// gives no server name.
TEST(ServerName, NameElseIpLiteralElseNone) {
    auto dns = kelp_ice::TlsServerName::parse("turn.example.com");
    ASSERT_TRUE(dns);
    EXPECT_EQ(dns->kind, kelp_ice::TlsServerName::Kind::Dns);
    EXPECT_EQ(dns->text(), "turn.example.com");
    auto v4 = kelp_ice::TlsServerName::parse("192.0.2.1");
    ASSERT_TRUE(v4);
    EXPECT_EQ(v4->kind, kelp_ice::TlsServerName::Kind::Ip);
    EXPECT_EQ(v4->text(), "192.0.2.1");
    auto v6 = kelp_ice::TlsServerName::parse("2001:DB8::1");
    ASSERT_TRUE(v6);
    EXPECT_EQ(v6->text(), "2001:db8::1");
    EXPECT_FALSE(kelp_ice::TlsServerName::parse(""));
    EXPECT_FALSE(kelp_ice::TlsServerName::parse("1.2.3.4.5"));
    EXPECT_FALSE(kelp_ice::TlsServerName::parse("[::1]"));
    EXPECT_FALSE(kelp_ice::TlsServerName::parse("host name"));
    // The port 3478 given with the literal must not survive in the server name, which stands for a
    // host alone.
    EXPECT_EQ(kelp_ice::TlsServerName::of_ip(*kelp_ice::parse_ip_literal("10.0.0.1", 3478)).ip.port,
              0);
}

TEST(OpensslConfig, ContextVerifiesThePeerWithTheClientMethodOfItsTransport) {
    for (auto transport : {TransportType::Tcp, TransportType::Udp}) {
        auto config = kelp_ice::make_openssl_turn_config(transport);
        ASSERT_TRUE(config);
        SSL_CTX* ctx = config->ssl.get();
        EXPECT_EQ(SSL_CTX_get_verify_mode(ctx), SSL_VERIFY_PEER);
        // Comparing the masked value with the mask requires every one of these bits and leaves
        // OpenSSL free to set others.
        EXPECT_EQ(SSL_CTX_get_options(ctx) & 0x82020050u, 0x82020050u);
        // Legacy renegotiation with unpatched servers stays refused.
        EXPECT_EQ(SSL_CTX_get_options(ctx) & SSL_OP_LEGACY_SERVER_CONNECT, 0u);
        EXPECT_EQ(SSL_CTX_get_mode(ctx) & 0x17, 0x17);
        // The protocol family is read from a connection made from the context: DTLS is expected
        // for UDP, TLS for TCP.
        SSL* ssl = SSL_new(ctx);
        ASSERT_NE(ssl, nullptr);
        EXPECT_EQ(SSL_is_dtls(ssl) == 1, transport == TransportType::Udp);
        SSL_free(ssl);
    }
}

// The client argument is the transport to the server, allocation the one requested for the relayed
// side; an empty tls means a plain connection.
TurnServerConfig config_for(TransportType client, std::optional<kelp_ice::TurnTlsConfig> tls = {},
                            TransportType allocation = TransportType::Udp) {
    reef_client::TurnConfig turn(reef_client::TurnCredentials("user", "secret"));
    turn.set_allocation_transport(allocation);
    return TurnServerConfig{std::move(turn), client, *kelp_ice::parse_ip_literal("127.0.0.1", 3478),
                            std::move(tls)};
}

TEST(ClientSelection, EachTransportAndTlsCombinationGivesItsClient) {
    auto openssl_tcp = *kelp_ice::make_openssl_turn_config(TransportType::Tcp);
    auto openssl_udp = *kelp_ice::make_openssl_turn_config(TransportType::Udp);
    auto builtin = kelp_ice::make_builtin_turn_config(*kelp_ice::TlsServerName::parse("localhost"));
    ASSERT_TRUE(builtin.ok()) << builtin.error();
    const auto local = *kelp_ice::parse_ip_literal("127.0.0.1", 40000);

    struct Case {
        TurnServerConfig config;
        TurnClientKind kind;
        int variant;  // index in reef_client::TurnClient::Kinds, -1 for none
    };
    // A TCP allocation is expected to work only over a TCP client, and built-in TLS only over TCP,
    // so the other pairings give None. OpenSSL over UDP and over TCP are different kinds but share
    // variant index 2.
    Case cases[] = {
        {config_for(TransportType::Udp), TurnClientKind::Udp, 0},
        {config_for(TransportType::Udp, openssl_udp), TurnClientKind::OpensslDtls, 2},
        {config_for(TransportType::Udp, *builtin), TurnClientKind::None, -1},
        {config_for(TransportType::Udp, {}, TransportType::Tcp), TurnClientKind::None, -1},
        {config_for(TransportType::Udp, openssl_udp, TransportType::Tcp), TurnClientKind::None, -1},
        {config_for(TransportType::Tcp), TurnClientKind::Tcp, 1},
        {config_for(TransportType::Tcp, {}, TransportType::Tcp), TurnClientKind::Tcp, 1},
        {config_for(TransportType::Tcp, openssl_tcp), TurnClientKind::OpensslTls, 2},
        {config_for(TransportType::Tcp, *builtin), TurnClientKind::BuiltinTls, 3},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(kelp_ice::select_turn_client(c.config), c.kind) << static_cast<int>(c.kind);
        auto client = kelp_ice::create_turn_client(c.config, local);
        // Selection and creation must agree: where select_turn_client gives None,
        // create_turn_client has to fail, and there is no client to look into.
        if (c.variant < 0) {
            EXPECT_FALSE(client.ok());
            continue;
        }
        ASSERT_TRUE(client.ok()) << client.error();
        EXPECT_EQ(static_cast<int>(client->kind().index()), c.variant);
        EXPECT_EQ(client->local_addr(), local);
        EXPECT_EQ(client->remote_addr(), c.config.turn_server);
        EXPECT_EQ(client->transport(), c.config.client_transport);
    }
}

}  // namespace
