// TURN over TLS on TCP through GnuTLS: one session per connection, the receive and send paths,
// polling and close_notify.
#include "turn/builtin_client.hpp"

#include <fmt/format.h>

#include "gnutls_session.hpp"
#include "log.hpp"

namespace reef_client {

namespace {

// Runs a TURN client over TLS by placing one GnuTLS session per connection between the network and
// the plain TCP client. Received ciphertext goes into the session that matches its address pair,
// and the plaintext that comes out is handed to the inner client as if it had arrived over TCP.
// Outgoing protocol data is written into a session as plaintext and leaves later as ciphertext.
// The control connection and the data connections share one list, but losing the control
// connection ends the client. A poll that answers with the current time often means ciphertext is
// waiting for poll_transmit.
const std::shared_ptr<spdlog::logger>& tls_log() {
    static const auto l = support::logging::get("reef_client_builtin");
    return l;
}

// Once per session, with the reason (an untrusted or misnamed certificate, say): the receive
// step and the poll both meet the same failure.
void log_failure(BuiltinTlsSocket& s, const std::string& why) {
    if (s.failure_logged) return;
    s.failure_logged = true;
    REEF_LOG(tls_log(), Warn, "Error processing TLS: {}", why);
}

}  // namespace

// Leaves the session list empty; allocate adds the control connection's session before handing the
// client out.
TurnClientBuiltinTls::TurnClientBuiltinTls(TurnClientTcp inner,
                                           std::shared_ptr<BuiltinTlsConfig> cfg, std::string name)
    : inner_(std::move(inner)), tls_config_(std::move(cfg)), server_name_(std::move(name)) {}
// Defaulted here, after gnutls_session.hpp is included, so the code that moves and destroys the
// sessions is generated where their type is complete.
TurnClientBuiltinTls::TurnClientBuiltinTls(TurnClientBuiltinTls&&) noexcept = default;
TurnClientBuiltinTls& TurnClientBuiltinTls::operator=(TurnClientBuiltinTls&&) noexcept = default;
TurnClientBuiltinTls::~TurnClientBuiltinTls() = default;

support::Result<TurnClientBuiltinTls, std::string> TurnClientBuiltinTls::allocate(
    const SocketAddr& local, const SocketAddr& remote, TurnConfig config, std::string server_name,
    std::shared_ptr<BuiltinTlsConfig> tls_config) {
    if (!tls_config) return support::fail(std::string("Cannot create a TLS session"));
    auto inner = turn_client_tcp_allocate(local, remote, std::move(config));
    if (!inner) return support::fail(std::move(inner).error());
    TurnClientBuiltinTls client(std::move(*inner), std::move(tls_config), std::move(server_name));
    // The first session belongs to the control connection. If it cannot be created the whole
    // client is discarded and the caller gets the reason.
    if (auto r = client.add_session(local); !r) return support::fail(std::move(r).error());
    return client;
}

support::Result<void, std::string> TurnClientBuiltinTls::add_session(const SocketAddr& local) {
    auto s = GnutlsSession::create(tls_config_, server_name_);
    if (!s) return support::fail(std::move(s).error());
    // Each session talks to the TURN server, so entries differ by local address only. Both close
    // flags start false. Growing the list may move the entries, so a pointer from find must not be
    // kept across this call.
    sockets_.push_back(
        BuiltinTlsSocket{std::move(*s), local, protocol().remote_addr(), false, false});
    return {};
}

std::string TurnClientBuiltinTls::debug_string() const {
    return fmt::format("TurnClientBuiltinTls {{ protocol: {}, server_name: {}, sockets: {} }}",
                       protocol().debug_string(), server_name_, sockets_.size());
}

// Matches the exact address pair, local first. The pointer is good only until sockets_ changes.
BuiltinTlsSocket* TurnClientBuiltinTls::find(const SocketAddr& local, const SocketAddr& remote) {
    for (auto& s : sockets_)
        if (s.local_addr == local && s.remote_addr == remote) return &s;
    return nullptr;
}

void TurnClientBuiltinTls::write_protocol_transmits(Instant now) {
    // Empties the protocol's queue into the sessions without sending anything; poll_transmit
    // collects the ciphertext afterwards. A transmit with no matching session is dropped with a
    // warning and the loop goes on.
    while (auto t = protocol().poll_transmit(now)) {
        auto* s = find(t->from, t->to);
        if (!s) {
            REEF_LOG(tls_log(), Warn, "no socket for transmit from {} to {}", t->from.to_string(),
                     t->to.to_string());
            continue;
        }
        const auto b = t->data.bytes();
        if (auto w = s->session->write_plaintext(b.data(), b.size()); !w) {
            REEF_LOG(tls_log(), Warn, "Error when writing plaintext: {}", w.error());
            // Only a failed control connection is fatal to the protocol; a failed write on a data
            // connection is just logged.
            if (is_control(*s)) protocol().protocol_error();
        }
    }
}

TurnClientRecvRet TurnClientBuiltinTls::recv(Transmit transmit, Instant now) {
    REEF_SPAN(span, tls_log(), Info, "turn_builtin_recv",
              fmt::format("from={} data_len={}", transmit.from.to_string(), transmit.data.size()));
    if (transmit.transport != TransportType::Tcp)
        return TurnClientRecvRet::ignore(std::move(transmit));
    // The addresses swap roles for incoming data: its destination is our local address and its
    // source is the server.
    auto* s = find(transmit.to, transmit.from);
    if (!s) {
        REEF_LOG(tls_log(), Trace, "received data not directed at us ({}) but for {}!",
                 protocol().local_addr().to_string(), transmit.to.to_string());
        return TurnClientRecvRet::ignore(std::move(transmit));
    }
    const auto bytes = transmit.data.bytes();
    if (bytes.empty()) {
        // The connection ended under the session.
        for (auto& p : sockets_) {
            if (&p != s) continue;
            // The last entry fills the gap, so list order is not kept, and s no longer points at
            // the ended connection from here on.
            p = std::move(sockets_.back());
            sockets_.pop_back();
            break;
        }
        (void)inner_recv(std::move(transmit), now);
        // The inner client was given the empty data as well, since that is its own sign to drop
        // the connection's buffer and tell the protocol.
        return TurnClientRecvRet::handled();
    }
    s->session->read_tls(bytes.data(), bytes.size());
    auto state = s->session->process_new_packets();
    if (!state) {
        protocol().protocol_error();
        log_failure(*s, state.error());
        return TurnClientRecvRet::ignore(std::move(transmit));
    }
    // Normal for handshake traffic or a record that is still incomplete. Anything the session
    // wants to say in reply goes out through poll_transmit.
    if (state->plaintext_bytes_to_read == 0) return TurnClientRecvRet::handled();
    // All the plaintext there is, so nothing is left waiting inside the session.
    auto plain = s->session->take_plaintext();
    // The decrypted bytes keep the original address pair, because the inner client uses it to find
    // the right stream buffer.
    return inner_recv(
        Transmit{Data::owned(std::move(plain)), TransportType::Tcp, transmit.from, transmit.to},
        now);
}

support::Result<std::optional<Transmit>, SendError> TurnClientBuiltinTls::send_to(
    TransportType t, const SocketAddr& to, Data data, Instant now) {
    // The protocol picks the route: its answer names the address pair, and so decides whether the
    // control session or a data connection's session encrypts the bytes.
    auto p = protocol().send_to(t, to, std::move(data), now);
    if (!p) return support::fail(p.error());
    const auto from = p->from, dest = p->to;
    auto bytes = build_turn_transmit(std::move(p->data));
    if (!bytes) return support::fail(bytes.error());
    auto* s = find(from, dest);
    // Once close_notify has been sent, TLS allows no more application data on that session, so it
    // counts as gone.
    if (!s || s->sent_close) {
        REEF_LOG(tls_log(), Warn, "no socket for transmit from {} to {}", from.to_string(),
                 dest.to_string());
        return support::fail(SendError::NoTcpSocket);
    }
    auto fail = [&]() -> support::Result<std::optional<Transmit>, SendError> {
        // A broken data connection costs the caller that connection only, while a broken control
        // connection takes the allocation with it, hence the different errors.
        if (!is_control(*s)) return support::fail(SendError::NoTcpSocket);
        protocol().protocol_error();
        return support::fail(SendError::NoAllocation);
    };
    if (auto w = s->session->write_plaintext(bytes->data(), bytes->size()); !w) {
        REEF_LOG(tls_log(), Warn, "Error when writing plaintext: {}", w.error());
        return fail();
    }
    // An empty result is success, not failure: the session has accepted the bytes and
    // poll_transmit sends them when it can.
    if (!s->session->wants_write()) return std::optional<Transmit>{};
    return std::optional<Transmit>(Transmit{Data::owned(s->session->write_tls()),
                                            TransportType::Tcp, s->local_addr, s->remote_addr});
}

std::optional<Transmit> TurnClientBuiltinTls::poll_transmit(Instant now) {
    REEF_SPAN(span, tls_log(), Info, "turn_builtin_poll_transmit", "now=" + now.to_string());
    for (auto& s : sockets_) {
        // Handshakes go first. A data connection waiting for its reply is passed over, so it does
        // not hold up the others.
        if (!s.session->is_handshaking()) continue;
        if (s.session->wants_write())
            return Transmit{Data::owned(s.session->write_tls()), TransportType::Tcp, s.local_addr,
                            s.remote_addr};
        // With the control handshake waiting on the server, the protocol's messages are left in
        // its own queue and not pulled out yet.
        if (is_control(s)) return std::nullopt;
    }
    write_protocol_transmits(now);
    // Returns one connection's output per call, so the caller repeats until nothing comes back.
    for (auto& s : sockets_) {
        if (s.session->wants_write())
            return Transmit{Data::owned(s.session->write_tls()), TransportType::Tcp, s.local_addr,
                            s.remote_addr};
    }
    return std::nullopt;
}

TurnPollRet TurnClientBuiltinTls::poll(Instant now) {
    TurnPollRet answer = TurnPollRet::closed();
    bool handshaking = false, control_handshaking = false, have_control = false;
    for (std::size_t i = 0; i < sockets_.size(); ++i) {
        auto& s = sockets_[i];
        auto state = s.session->process_new_packets();
        if (!state) {
            log_failure(s, state.error());
            if (is_control(s)) {
                protocol().protocol_error();
                return TurnPollRet::closed();
            }
            continue;
        }
        if (state->peer_has_closed) {
            s.received_close = true;
            // The server's close is answered once. Returning the current time makes the caller
            // fetch the close_notify through poll_transmit straight away.
            if (!s.sent_close) {
                s.session->send_close_notify();
                s.sent_close = true;
                REEF_LOG(tls_log(), Trace, "sending close notify");
                return TurnPollRet::wait(now);
            }
        }
        // Must come before the removal below: it keeps the session alive until its last bytes, the
        // close_notify included, have been taken.
        if (state->tls_bytes_to_write > 0) {
            REEF_LOG(tls_log(), Trace, "have {} bytes to write", state->tls_bytes_to_write);
            return TurnPollRet::wait(now);
        }
        if (s.received_close && s.sent_close) {
            // Copied out because the next lines overwrite this slot with the last entry.
            const auto local = s.local_addr, remote = s.remote_addr;
            const bool control = is_control(s);
            sockets_[i] = std::move(sockets_.back());
            sockets_.pop_back();
            // The protocol learns that a data connection the server closed is gone (else its peer
            // could never be connected again); then its own TcpClose for it is the one reported.
            if (!control && inner_.connection_closed(local, remote)) return TurnPollRet::wait(now);
            return TurnPollRet::tcp_close(local, remote);
        }
        if (is_control(s)) have_control = true;
        if (s.session->is_handshaking()) {
            handshaking = true;
            if (is_control(s)) control_handshaking = true;
        }
    }
    // Data connections cannot outlive the control connection, so the client is finished even if
    // some remain.
    if (!have_control) {
        REEF_LOG(tls_log(), Debug, "Closed");
        return TurnPollRet::closed();
    }
    // A ceiling on the wait while a handshake is running: with a data connection still
    // handshaking, a protocol wait of 90 seconds is cut to 60, while one of 10 stays 10.
    const auto retry = now.add(Duration::from_secs(60));
    // Nothing of the protocol can move before the control connection's handshake is over.
    if (control_handshaking) {
        REEF_LOG(tls_log(), Debug, "Currently handshaking, waiting for reply");
        return TurnPollRet::wait(retry);
    }
    answer = protocol().poll(now);
    // The protocol wants a connection closed, but TLS should say goodbye first, so the request
    // becomes a close_notify and an immediate wake-up. Without a session for the address pair, the
    // close passes to the caller unchanged.
    if (answer.kind == TurnPollRet::Kind::TcpClose) {
        if (auto* s = find(answer.local_addr, answer.remote_addr)) {
            if (!s->sent_close) {
                s->session->send_close_notify();
                s->sent_close = true;
            }
            return TurnPollRet::wait(now);
        }
    }
    // A data connection's handshake holds back none of the protocol's own wake-ups or requests.
    if (handshaking && answer.kind == TurnPollRet::Kind::WaitUntil)
        return TurnPollRet::wait(std::min(answer.wait_until, retry));
    return answer;
}

}  // namespace reef_client
