// The TURN client over TLS (on TCP) or DTLS (on UDP) through OpenSSL: a plain client inside, and
// one OpenSSL session per connection to the server, driven without sockets through a memory BIO.
// The server's certificate is checked against the configured host name (also sent as SNI) or,
// without one, against the server's IP address.
//
// DTLS retransmission timers inside OpenSSL read the system clock; everything else here runs on
// the caller's time.
#pragma once

#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "turn/client.hpp"
#include "turn/tls_forwarding.hpp"

struct ssl_st;
struct ssl_ctx_st;

namespace reef_client {

// The OpenSSL client context with the settings TURN clients use: the client method for the
// transport (TLS for TCP, DTLS for UDP), the default verify paths, peer verification.
std::shared_ptr<ssl_ctx_st> make_openssl_client_context(TransportType transport);

// The records OpenSSL reads from and writes to, without a socket.
struct OsslBio {
    std::deque<std::vector<std::uint8_t>> incoming;  // one entry per received chunk (datagram)
    std::size_t incoming_offset = 0;                 // consumed from the front entry
    std::deque<std::vector<std::uint8_t>> outgoing;  // one entry per OpenSSL write
    bool datagram = false;
};

class OpensslSocket {
public:
    enum class State { NotStarted, Handshaking, Established, Failed };
    OpensslSocket(ssl_st* ssl, bool datagram, SocketAddr local, SocketAddr remote);
    ~OpensslSocket();
    OpensslSocket(const OpensslSocket&) = delete;
    OpensslSocket& operator=(const OpensslSocket&) = delete;

    State state = State::NotStarted;
    std::deque<std::vector<std::uint8_t>> early_data;
    SocketAddr local_addr;
    SocketAddr remote_addr;
    int shutdown_flags = 0;
    std::string failure;  // why the handshake failed, OpenSSL's own words included
    ssl_st* ssl = nullptr;
    std::unique_ptr<OsslBio> bio;
};

class TurnClientOpensslTls : public TlsForwarding<TurnClientOpensslTls> {
public:
    // `server_name`: the DNS name the certificate must carry; none checks the server's address.
    // Refused: a DTLS client for a TCP allocation, a server name OpenSSL does not take.
    static support::Result<TurnClientOpensslTls, std::string> allocate(
        TransportType transport, const SocketAddr& local, const SocketAddr& remote,
        TurnConfig config, std::shared_ptr<ssl_ctx_st> context,
        std::optional<std::string> server_name = {});

    TurnClientProtocol& protocol();
    const TurnClientProtocol& protocol() const;
    TransportType transport() const { return protocol().transport(); }

    TurnClientRecvRet recv(Transmit transmit, Instant now);
    support::Result<PendingTurnTransmit, SendError> send_to_plain(TransportType t,
                                                                  const SocketAddr& to, Data data,
                                                                  Instant now) {
        return protocol().send_to(t, to, std::move(data), now);
    }
    // The relayed payload written into its session: the first record chunk, or none yet.
    support::Result<std::optional<Transmit>, SendError> send_to(TransportType t,
                                                                const SocketAddr& to, Data data,
                                                                Instant now);
    std::optional<Transmit> poll_transmit(Instant now);
    TurnPollRet poll(Instant now);
    std::optional<TurnPeerData> poll_recv(Instant now);
    void protocol_error() { protocol().protocol_error(); }
    std::string debug_string() const;

private:
    friend class TlsForwarding<TurnClientOpensslTls>;
    using Inner = std::variant<TurnClientTcp, TurnClientUdp>;
    TurnClientOpensslTls(Inner inner, std::shared_ptr<ssl_ctx_st> ctx,
                         std::optional<std::string> name)
        : inner_(std::move(inner)), ctx_(std::move(ctx)), server_name_(std::move(name)) {}
    template <class F>
    decltype(auto) visit_inner(F&& f) {
        return std::visit(std::forward<F>(f), inner_);
    }
    bool datagram() const { return std::holds_alternative<TurnClientUdp>(inner_); }
    support::Result<void, std::string> add_session(const SocketAddr& local);
    OpensslSocket* find(const SocketAddr& local, const SocketAddr& remote);
    // One handshake step: established, still running (would block), or failed.
    enum class Step { Established, WouldBlock, Failed };
    Step handshake(OpensslSocket& s);
    bool write_plain(OpensslSocket& s, coral_msg::Bytes b);
    void write_early_data(OpensslSocket& s);
    void write_protocol_transmits(Instant now);

    Inner inner_;
    std::shared_ptr<ssl_ctx_st> ctx_;
    std::optional<std::string> server_name_;
    std::vector<std::unique_ptr<OpensslSocket>> sockets_;
    std::deque<TurnPeerData> pending_peer_data_;
};

}  // namespace reef_client
