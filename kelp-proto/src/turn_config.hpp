// What the application tells the agent about one TURN server: the TURN client's own settings, how
// the connection to the server is made (UDP or TCP, optionally inside TLS or DTLS) and the
// server's address; and which kind of TURN client that configuration makes.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "stun/types.hpp"
#include "support/result.hpp"
#include "turn/builtin_client.hpp"
#include "turn/config.hpp"
#include "turn/turn_client.hpp"

struct ssl_ctx_st;

namespace kelp_ice {

using coral_msg::SocketAddr;
using coral_msg::TransportType;

// The name the TURN server's certificate must carry: a DNS name or an IP address.
struct TlsServerName {
    enum class Kind { Dns, Ip };
    Kind kind = Kind::Dns;
    std::string dns;  // Kind::Dns
    SocketAddr ip;    // Kind::Ip; the port is unused

    static TlsServerName of_ip(const SocketAddr& addr);
    // A valid DNS name, else an IPv4 or IPv6 literal, else none.
    static std::optional<TlsServerName> parse(std::string_view text);
    // The text the TLS library checks the certificate against.
    std::string text() const;
    bool operator==(const TlsServerName&) const = default;
};

// True for 1 to 253 characters of labels of 1 to 63 letters, digits, '-' or '_', the last label
// not all digits.
bool is_valid_dns_name(std::string_view text);

struct BuiltinTlsTurnConfig {
    TlsServerName server_name;
    std::shared_ptr<reef_client::BuiltinTlsConfig> config;
};

struct OpensslTurnConfig {
    std::shared_ptr<ssl_ctx_st> ssl;
};

using TurnTlsConfig = std::variant<BuiltinTlsTurnConfig, OpensslTurnConfig>;

// An OpenSSL client context for TLS (TCP) or DTLS (UDP), verifying the server; none when OpenSSL
// refuses a step.
std::optional<OpensslTurnConfig> make_openssl_turn_config(TransportType transport);
// The built-in TLS client's configuration checking servers against the system store; on failure
// the error's text.
support::Result<BuiltinTlsTurnConfig, std::string> make_builtin_turn_config(
    TlsServerName server_name);

struct TurnServerConfig {
    reef_client::TurnConfig turn_config;
    TransportType client_transport = TransportType::Udp;
    SocketAddr turn_server;
    std::optional<TurnTlsConfig> tls_config;
};

enum class TurnClientKind {
    Udp,          // plain TURN over UDP
    OpensslDtls,  // DTLS over UDP
    Tcp,          // plain TURN over TCP, once the TCP connection is up
    OpensslTls,   // TLS over TCP through OpenSSL, once the TCP connection is up
    BuiltinTls,   // TLS over TCP through the built-in client, once the TCP connection is up
    None,         // the configuration cannot give a relayed candidate
};

// UDP with built-in TLS, and a TCP allocation over UDP, give None.
TurnClientKind select_turn_client(const TurnServerConfig& config);

// The TURN client for `config` from `local` (for TCP kinds, the local address of the connected
// socket); an error text when the configuration gives none or the client refuses it.
support::Result<reef_client::TurnClient, std::string> create_turn_client(
    const TurnServerConfig& config, const SocketAddr& local);

}  // namespace kelp_ice
