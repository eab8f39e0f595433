// The TLS and DTLS client kinds on a simulated clock without sockets: an OpenSSL server session
// per connection over memory, a certificate from a test-made authority, and a scripted TURN
// server behind the sessions.
#pragma once

#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <ostream>
#include <set>
#include <string>
#include <vector>

#include "pki.hpp"
#include "sim.hpp"

struct ssl_st;
struct ssl_ctx_st;
struct bio_st;

namespace turn_sim {

// The server's side of one connection: a TLS or DTLS session over memory buffers, or a peer
// that answers anything with bytes that are no TLS at all.
class ServerSession {
public:
    ServerSession(ssl_ctx_st* ctx, bool datagram, bool garbage);
    ~ServerSession();
    ServerSession(const ServerSession&) = delete;
    ServerSession& operator=(const ServerSession&) = delete;

    // Bytes from the client (one datagram for DTLS), then the session runs on them.
    void feed(coral_msg::Bytes bytes);
    // What the server wrote since the last call.
    ByteVec take_output();
    void write(coral_msg::Bytes plaintext);
    void close_notify();
    // The server name the client sent, if any.
    std::optional<std::string> sni() const;

    bool established = false;
    bool failed = false;
    bool got_close_notify = false;
    ByteVec plaintext;  // application bytes read and not yet taken

private:
    ssl_st* ssl_ = nullptr;
    bio_st* out_ = nullptr;
    bool garbage_;
    bool sent_garbage_ = false;
    ByteVec garbage_out_;
};

enum class TlsKind { Openssl, Builtin, Dtls };
inline void PrintTo(TlsKind k, std::ostream* os) {
    *os << (k == TlsKind::Builtin ? "Builtin" : k == TlsKind::Dtls ? "Dtls" : "Openssl");
}

struct ServerIdentity {
    std::string names = "IP:198.51.100.1,DNS:turn.test";
    bool untrusted_issuer = false;
    bool garbage = false;  // the server speaks no TLS
};

class TlsSim : public Responder {
public:
    // `server_name`: the name the client checks; none checks the server's address (OpenSSL) or
    // uses it written out (the second library, which always takes a name).
    explicit TlsSim(TlsKind kind, TransportType allocation = TransportType::Udp,
                    ServerIdentity identity = {}, std::optional<std::string> server_name = {});
    ~TlsSim();

    Instant now{1'000'000'000};
    void advance(Duration d) { now = now.add(d); }
    TurnClient& client() { return *client_; }
    TurnClientProtocol& protocol() { return client_->protocol(); }
    TransportType transport() const {
        return kind_ == TlsKind::Dtls ? TransportType::Udp : TransportType::Tcp;
    }

    // Moves bytes both ways until neither side has more; the client is never polled here.
    void pump();
    // Delivers whatever the server wrote on that connection; the client's answer.
    std::optional<TurnClientRecvRet> deliver_server_output(const SocketAddr& local = LOCAL);
    // Hands the client's pending transmits to the server without answering.
    int send_client_output();
    void to_server(const Transmit& t);
    ServerSession* server(const SocketAddr& local = LOCAL);
    // The next complete STUN message the server read on that connection.
    std::optional<ByteVec> request(const SocketAddr& local = LOCAL);
    // The server writes `plaintext` on that connection; the next pump delivers it.
    void reply(const ByteVec& plaintext, const SocketAddr& local = LOCAL);

    std::vector<TurnEvent> events();
    // Through the handshake to an allocation at RELAYED.
    void allocate();
    void permit(const SocketAddr& peer = PEER);

    std::set<SocketAddr> held;        // connections whose server output pump() leaves for later
    std::set<SocketAddr> garbage_on;  // connections whose server speaks no TLS
    std::vector<TurnPeerData> peer_data;
    std::vector<TurnClientRecvRet::Kind> answers;  // of every delivery, in order

private:
    TlsKind kind_;
    ServerIdentity identity_;
    std::filesystem::path dir_;
    turn_test::TestPki pki_;
    std::shared_ptr<ssl_ctx_st> server_ctx_;
    std::optional<TurnClient> client_;
    std::map<SocketAddr, std::unique_ptr<ServerSession>> sessions_;
};

}  // namespace turn_sim
