// The TURN client over TLS on TCP through the second TLS library (GnuTLS): a plain TCP client
// inside and one TLS session per connection to the server, without sockets. Certificates are
// checked against the system store (or a given authority file) and the configured server name.
#pragma once

#include <deque>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "turn/client.hpp"
#include "turn/tls_forwarding.hpp"

namespace reef_client {

class GnutlsSession;

// The shared client configuration: the trusted authorities.
class BuiltinTlsConfig {
public:
    // The system store, or the authorities in `ca_file` when one is given.
    static support::Result<std::shared_ptr<BuiltinTlsConfig>, std::string> create(
        std::optional<std::filesystem::path> ca_file = {});
    ~BuiltinTlsConfig();
    BuiltinTlsConfig(const BuiltinTlsConfig&) = delete;
    BuiltinTlsConfig& operator=(const BuiltinTlsConfig&) = delete;
    void* credentials() const { return credentials_; }

private:
    BuiltinTlsConfig() = default;
    void* credentials_ = nullptr;
};

struct BuiltinTlsSocket {
    std::unique_ptr<GnutlsSession> session;
    SocketAddr local_addr;
    SocketAddr remote_addr;
    bool received_close = false;
    bool sent_close = false;
    bool failure_logged = false;  // a refused session is reported once
};

class TurnClientBuiltinTls : public TlsForwarding<TurnClientBuiltinTls> {
public:
    // Refused: a server name the TLS library does not take.
    static support::Result<TurnClientBuiltinTls, std::string> allocate(
        const SocketAddr& local, const SocketAddr& remote, TurnConfig config,
        std::string server_name, std::shared_ptr<BuiltinTlsConfig> tls_config);
    TurnClientBuiltinTls(TurnClientBuiltinTls&&) noexcept;
    TurnClientBuiltinTls& operator=(TurnClientBuiltinTls&&) noexcept;
    ~TurnClientBuiltinTls();

    TurnClientProtocol& protocol() { return inner_.protocol(); }
    const TurnClientProtocol& protocol() const { return inner_.protocol(); }
    TransportType transport() const { return TransportType::Tcp; }

    TurnClientRecvRet recv(Transmit transmit, Instant now);
    support::Result<std::optional<Transmit>, SendError> send_to(TransportType t,
                                                                const SocketAddr& to, Data data,
                                                                Instant now);
    std::optional<Transmit> poll_transmit(Instant now);
    TurnPollRet poll(Instant now);
    std::optional<TurnPeerData> poll_recv(Instant now) { return inner_.poll_recv(now); }
    std::string debug_string() const;

private:
    friend class TlsForwarding<TurnClientBuiltinTls>;
    TurnClientBuiltinTls(TurnClientTcp inner, std::shared_ptr<BuiltinTlsConfig> cfg,
                         std::string name);
    template <class F>
    decltype(auto) visit_inner(F&& f) {
        return std::forward<F>(f)(inner_);
    }
    support::Result<void, std::string> add_session(const SocketAddr& local);
    BuiltinTlsSocket* find(const SocketAddr& local, const SocketAddr& remote);
    void write_protocol_transmits(Instant now);

    TurnClientTcp inner_;
    std::shared_ptr<BuiltinTlsConfig> tls_config_;
    std::string server_name_;
    std::vector<BuiltinTlsSocket> sockets_;
};

}  // namespace reef_client
