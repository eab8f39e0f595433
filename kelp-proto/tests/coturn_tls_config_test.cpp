// Relayed candidates through TURN over TLS and DTLS, configured with the C TLS configuration
// exports, against coturn with a certificate from a test-made authority. The OpenSSL contexts
// trust that authority through the standard SSL_CERT_FILE setting; the built-in TLS client only
// trusts the system store, so it must refuse the server. Nothing is relayed from a server whose
// certificate does not check out.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

#include "capi_agent_peer.hpp"
#include "coturn_server.hpp"
#include "pki.hpp"

namespace {

using capi_peer::Peer;

class CoturnTlsConfig : public ::testing::Test {
protected:
    void start(const std::string& names, bool untrusted = false) {
        char tmpl[] = "/tmp/kelp-tls-config-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        pki_ = turn_test::make_test_pki(dir_, names, untrusted);
        // Read when an OpenSSL context loads its default verify paths.
        setenv("SSL_CERT_FILE", pki_.ca_cert.c_str(), 1);
        coturn_test::CoturnOptions options;
        options.cert = pki_.server_cert.string();
        options.pkey = pki_.server_key.string();
        server_.emplace(options);
        ASSERT_TRUE(server_->started());
        ASSERT_TRUE(server_->wait_ready()) << server_->log_text();
    }
    void TearDown() override {
        server_.reset();
        unsetenv("SSL_CERT_FILE");
        std::error_code ec;
        if (!dir_.empty()) std::filesystem::remove_all(dir_, ec);
    }

    KelpTurnConfig* config(uint32_t client_transport, KelpTlsConfig* tls) {
        KelpAddress* addr =
            kelp_address_new_from_string(server_->tls_address().to_string().c_str());
        KelpCredentials* creds = kelp_credentials_new("alice", "wonderland");
        KelpTurnConfig* c = kelp_turn_config_new(client_transport, addr, creds);
        kelp_address_free(addr);
        kelp_credentials_free(creds);
        // The configuration keeps its own copy.
        kelp_turn_config_set_tls_config(c, tls);
        kelp_tls_config_unref(tls);
        return c;
    }

    // Gathers from one TURN configuration only; the relayed lines found.
    std::vector<std::string> gather_relayed(uint32_t client_transport, KelpTlsConfig* tls) {
        Peer a(true, "uftl", "password-of-tls-gatherer");
        KelpAddress* local = nullptr;
        if (client_transport == KELP_TRANSPORT_TYPE_UDP) {
            local = capi_peer::to_kelp(a.open_udp());
        } else {
            // The agent asks for the TCP connection from this address to the server.
            local = kelp_address_new_from_string("127.0.0.1:0");
        }
        KelpTurnConfig* c = config(client_transport, tls);
        EXPECT_EQ(kelp_component_gather_candidates(a.component, 0, nullptr, nullptr, 1, &local, &c),
                  KELP_ERROR_SUCCESS);
        kelp_address_free(local);
        gathering_completed_ = capi_peer::drive(
            {&a}, [&] { return a.gathering_complete; }, 8000);
        std::vector<std::string> relayed;
        for (const auto& line : a.gathered_sdp)
            if (line.find(" typ relay ") != std::string::npos) relayed.push_back(line);
        return relayed;
    }

    std::filesystem::path dir_;
    turn_test::TestPki pki_;
    std::optional<coturn_test::Coturn> server_;
    bool gathering_completed_ = false;
};

TEST_F(CoturnTlsConfig, OpensslTlsOverTcpGivesARelayedCandidateFromAVerifiedServer) {
    start("IP:127.0.0.1");
    auto relayed = gather_relayed(KELP_TRANSPORT_TYPE_TCP,
                                  kelp_tls_config_new_openssl(KELP_TRANSPORT_TYPE_TCP));
    EXPECT_TRUE(gathering_completed_);
    ASSERT_EQ(relayed.size(), 1u) << server_->log_text();
    EXPECT_NE(relayed[0].find(" UDP "), std::string::npos) << relayed[0];
    EXPECT_NE(relayed[0].find(" 127.0.0.1 "), std::string::npos) << relayed[0];
}

TEST_F(CoturnTlsConfig, OpensslDtlsOverUdpGivesARelayedCandidateFromAVerifiedServer) {
    start("IP:127.0.0.1");
    auto relayed = gather_relayed(KELP_TRANSPORT_TYPE_UDP,
                                  kelp_tls_config_new_openssl(KELP_TRANSPORT_TYPE_UDP));
    EXPECT_TRUE(gathering_completed_);
    ASSERT_EQ(relayed.size(), 1u) << server_->log_text();
}

TEST_F(CoturnTlsConfig, UntrustedOrMisnamedCertificatesGiveNoRelayedCandidate) {
    struct Case {
        const char* names;
        bool untrusted;
        uint32_t transport;
    } cases[] = {
        {"IP:127.0.0.1", true, KELP_TRANSPORT_TYPE_TCP},  // issued by an authority nobody trusts
        {"DNS:elsewhere.test", false,
         KELP_TRANSPORT_TYPE_TCP},  // trusted, but not for this address
        {"IP:127.0.0.1", true, KELP_TRANSPORT_TYPE_UDP},
    };
    for (const auto& c : cases) {
        start(c.names, c.untrusted);
        auto relayed = gather_relayed(c.transport, kelp_tls_config_new_openssl(c.transport));
        EXPECT_TRUE(relayed.empty()) << c.names << " " << c.transport << ": " << relayed[0];
        // The refusal ends that server's part of gathering instead of leaving it hanging.
        EXPECT_TRUE(gathering_completed_) << c.names << " " << c.transport;
        TearDown();
    }
}

// A server whose certificate is refused is told once per connection, with the reason, as a
// warning that the default log filter lets through (not one line per step of the handshake).
TEST_F(CoturnTlsConfig, RefusedCertificateIsWarnedAboutOnceWithTheReason) {
    // The process's logging is set up at its first agent: with no KELP_LOG, the default.
    unsetenv("KELP_LOG");
    setenv("NO_COLOR", "1", 1);
    struct Case {
        const char* names;
        bool untrusted;
        bool builtin;
        const char* reason;
    } cases[] = {
        {"IP:127.0.0.1", true, false, "certificate verify failed"},
        {"DNS:elsewhere.test", false, false, "IP address mismatch"},
        {"IP:127.0.0.1,DNS:localhost", false, true, "NOT trusted"},
    };
    for (const auto& c : cases) {
        start(c.names, c.untrusted);
        ::testing::internal::CaptureStdout();
        ::testing::internal::CaptureStderr();
        auto relayed =
            gather_relayed(KELP_TRANSPORT_TYPE_TCP,
                           c.builtin ? kelp_tls_config_new_builtin_with_dns("localhost")
                                     : kelp_tls_config_new_openssl(KELP_TRANSPORT_TYPE_TCP));
        const std::string out =
            ::testing::internal::GetCapturedStdout() + ::testing::internal::GetCapturedStderr();
        EXPECT_TRUE(relayed.empty()) << c.names;
        std::size_t told = 0, noise = 0;
        std::size_t start_of_line = 0;
        while (start_of_line < out.size()) {
            auto end = out.find('\n', start_of_line);
            if (end == std::string::npos) end = out.size();
            const auto line = out.substr(start_of_line, end - start_of_line);
            if (line.find(c.reason) != std::string::npos) {
                ++told;
                EXPECT_NE(line.find("WARN"), std::string::npos) << line;
            }
            noise += line.find("Would Block") != std::string::npos;
            start_of_line = end + 1;
        }
        EXPECT_EQ(told, 1u) << c.names << "\n" << out;
        EXPECT_EQ(noise, 0u) << out;
        TearDown();
    }
}

TEST_F(CoturnTlsConfig, BuiltinTlsChecksTheSystemStoreAndTheName) {
    // The test authority is not in the system store, so the server is refused whatever the name.
    start("IP:127.0.0.1,DNS:localhost");
    for (KelpTlsConfig* tls : {kelp_tls_config_new_builtin_with_dns("localhost"),
                               kelp_tls_config_new_builtin_with_dns("127.0.0.1")}) {
        ASSERT_NE(tls, nullptr);
        auto relayed = gather_relayed(KELP_TRANSPORT_TYPE_TCP, tls);
        EXPECT_TRUE(relayed.empty()) << relayed[0];
        EXPECT_TRUE(gathering_completed_);
    }
}

TEST_F(CoturnTlsConfig, BuiltinTlsOverUdpMakesNoClient) {
    start("IP:127.0.0.1");
    auto relayed =
        gather_relayed(KELP_TRANSPORT_TYPE_UDP, kelp_tls_config_new_builtin_with_dns("localhost"));
    EXPECT_TRUE(relayed.empty());
    EXPECT_TRUE(gathering_completed_);
}

}  // namespace
