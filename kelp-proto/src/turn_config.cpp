/*
 * Holds the TLS side of a TURN server's configuration and turns a finished configuration into a
 * client. Server names are parsed into a DNS name or an IP address, and the two config makers
 * build the OpenSSL or built-in TLS settings. Creation then depends on one selection step, which
 * maps client transport, TLS variant and allocation transport to a client kind; the switch relies
 * on that mapping when it unpacks the TLS variant.
 */
#include "turn_config.hpp"

#include <openssl/err.h>
#include <openssl/ssl.h>

#include "address.hpp"

namespace kelp_ice {

// Checks label by label, resetting the length and digit state at each dot. Empty labels fail, so
// "a..b" and a trailing dot as in "a." are both refused.
bool is_valid_dns_name(std::string_view text) {
    if (text.empty() || text.size() > 253) return false;
    std::size_t label_len = 0;
    bool label_all_digits = true;
    for (char c : text) {
        if (c == '.') {
            if (label_len == 0) return false;
            label_len = 0;
            label_all_digits = true;
            continue;
        }
        const bool digit = c >= '0' && c <= '9';
        const bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
        if (!digit && !letter && c != '-' && c != '_') return false;
        if (++label_len > 63) return false;
        label_all_digits = label_all_digits && digit;
    }
    // A last label of digits only would make an IPv4 address look like a name.
    return label_len > 0 && !label_all_digits;
}

TlsServerName TlsServerName::of_ip(const SocketAddr& addr) {
    TlsServerName n;
    n.kind = Kind::Ip;
    n.ip = addr;
    // The name identifies a host only, so two addresses differing just in port give the same name.
    n.ip.port = 0;
    return n;
}

std::optional<TlsServerName> TlsServerName::parse(std::string_view text) {
    if (is_valid_dns_name(text)) {
        TlsServerName n;
        n.kind = Kind::Dns;
        n.dns = std::string(text);
        return n;
    }
    if (auto ip = parse_ip_literal(text)) return of_ip(*ip);
    return std::nullopt;
}

std::string TlsServerName::text() const {
    return kind == Kind::Dns ? dns : ip_to_string(ip);
}

std::optional<OpensslTurnConfig> make_openssl_turn_config(TransportType transport) {
    // The options: TLSEXT padding, Safari ECDHE-ECDSA workaround, no compression, no SSLv3, and
    // the CryptoPro TLS extension workaround.
    constexpr std::uint64_t options = 0x82020050;
    // With partial and non-blocking writes, a retried write may pass the same bytes from a
    // different address, which OpenSSL rejects unless moving buffers are accepted. The bits are 1,
    // 2, 4 and 0x10, hence 0x17 below.
    constexpr long mode = SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER |
                          SSL_MODE_AUTO_RETRY | SSL_MODE_RELEASE_BUFFERS;
    static_assert(mode == 0x17);
    SSL_CTX* ctx =
        SSL_CTX_new(transport == TransportType::Tcp ? TLS_client_method() : DTLS_client_method());
    // Also serves a failed SSL_CTX_new, since SSL_CTX_free accepts null. Clearing the thread's
    // error queue keeps these errors from being mistaken for those of a later TLS call.
    auto refuse = [ctx]() -> std::optional<OpensslTurnConfig> {
        SSL_CTX_free(ctx);
        ERR_clear_error();
        return std::nullopt;
    };
    if (!ctx) return refuse();
    SSL_CTX_set_options(ctx, options);
    SSL_CTX_ctrl(ctx, SSL_CTRL_MODE, mode, nullptr);
    if (SSL_CTX_set_default_verify_paths(ctx) != 1) return refuse();
    // This list governs TLS 1.2 and older; OpenSSL configures TLS 1.3 suites separately.
    if (SSL_CTX_set_cipher_list(
            ctx, "DEFAULT:!aNULL:!eNULL:!MD5:!3DES:!DES:!RC4:!IDEA:!SEED:!aDSS:!SRP:!PSK") != 1) {
        return refuse();
    }
    SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
    // The shared pointer takes over the context here, so refuse must not run after this point.
    return OpensslTurnConfig{std::shared_ptr<ssl_ctx_st>(ctx, SSL_CTX_free)};
}

support::Result<BuiltinTlsTurnConfig, std::string> make_builtin_turn_config(
    TlsServerName server_name) {
    auto config = reef_client::BuiltinTlsConfig::create();
    if (!config) return support::fail(std::move(config).error());
    return BuiltinTlsTurnConfig{std::move(server_name), std::move(config).value()};
}

// Both flags test that tls_config is set before dereferencing it, so a plain configuration simply
// leaves them false.
TurnClientKind select_turn_client(const TurnServerConfig& config) {
    const bool openssl =
        config.tls_config && std::holds_alternative<OpensslTurnConfig>(*config.tls_config);
    const bool builtin =
        config.tls_config && std::holds_alternative<BuiltinTlsTurnConfig>(*config.tls_config);
    if (config.client_transport == TransportType::Udp) {
        // TCP allocations need a TCP connection to the server; built-in TLS has no DTLS.
        if (builtin || config.turn_config.allocation_transport() == TransportType::Tcp)
            return TurnClientKind::None;
        return openssl ? TurnClientKind::OpensslDtls : TurnClientKind::Udp;
    }
    // Over TCP the allocation transport is not examined; only the TLS variant decides.
    if (openssl) return TurnClientKind::OpensslTls;
    if (builtin) return TurnClientKind::BuiltinTls;
    return TurnClientKind::Tcp;
}

support::Result<reef_client::TurnClient, std::string> create_turn_client(
    const TurnServerConfig& config, const SocketAddr& local) {
    using reef_client::TurnClient;
    // Each allocate call has its own client type, so this generic lambda lifts a success into
    // TurnClient and passes the error on unchanged.
    auto wrap = [](auto r) -> support::Result<TurnClient, std::string> {
        if (!r) return support::fail(std::move(r).error());
        return TurnClient(std::move(r).value());
    };
    const auto& server = config.turn_server;
    switch (select_turn_client(config)) {
        case TurnClientKind::Udp:
            return wrap(reef_client::turn_client_allocate(local, server, config.turn_config));
        case TurnClientKind::Tcp:
            return wrap(reef_client::turn_client_tcp_allocate(local, server, config.turn_config));
        case TurnClientKind::OpensslDtls:
        case TurnClientKind::OpensslTls: {
            // Without a server name the client checks the certificate against the server's address.
            const auto& ossl = std::get<OpensslTurnConfig>(*config.tls_config);
            return wrap(reef_client::TurnClientOpensslTls::allocate(
                config.client_transport, local, server, config.turn_config, ossl.ssl));
        }
        case TurnClientKind::BuiltinTls: {
            // std::get cannot throw here, as this kind is selected only when the variant holds the
            // built-in configuration.
            const auto& builtin = std::get<BuiltinTlsTurnConfig>(*config.tls_config);
            return wrap(reef_client::TurnClientBuiltinTls::allocate(
                local, server, config.turn_config, builtin.server_name.text(), builtin.config));
        }
        case TurnClientKind::None:
            break;
    }
    return support::fail(std::string("This TURN configuration cannot create a TURN client"));
}

}  // namespace kelp_ice
