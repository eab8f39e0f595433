// TURN over TLS and DTLS with OpenSSL: memory BIOs, one session per connection, handshakes,
// early data, close_notify, and the receive and send paths through the sessions.
#include "turn/openssl_client.hpp"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <cstring>

#include <fmt/format.h>

#include "log.hpp"

namespace reef_client {

namespace {

// The logger is looked up on the first call and kept in a function-local static, so later calls
// only return the reference.
const std::shared_ptr<spdlog::logger>& tls_log() {
    static const auto l = support::logging::get("reef_client_openssl");
    return l;
}

// DTLS records above this are not sent; reads take at least one full record.
constexpr long DTLS_MTU = 1472;
constexpr std::size_t READ_BUFFER = 16384 + 2048;

// Valid once the OpensslSocket constructor has stored its OsslBio with BIO_set_data. The read,
// write and ctrl callbacks depend on that, while bio_create runs earlier and must not call this.
OsslBio* state_of(BIO* b) {
    return static_cast<OsslBio*>(BIO_get_data(b));
}

// Nothing reaches the network here. Each call adds one chunk to the outgoing queue, so for DTLS
// one write stays one datagram, and pop_outgoing later takes the chunks in the same order. A write
// with data is accepted whole, so OpenSSL is not asked to retry one.
int bio_write(BIO* b, const char* data, int len) {
    BIO_clear_retry_flags(b);
    if (len <= 0) return 0;
    state_of(b)->outgoing.emplace_back(data, data + len);
    return len;
}

// An empty queue must return -1 with the retry flag set, which OpenSSL reports as
// SSL_ERROR_WANT_READ; without the flag it would look like a broken connection. For TLS, a
// 100-byte chunk read with len 5 and then 95 moves incoming_offset to 5, then to 100, and is
// popped. For DTLS, a 100-byte datagram read with len 60 loses its last 40 bytes.
int bio_read(BIO* b, char* out, int len) {
    BIO_clear_retry_flags(b);
    auto* s = state_of(b);
    if (s->incoming.empty()) {
        BIO_set_retry_read(b);
        return -1;
    }
    auto& front = s->incoming.front();
    const std::size_t avail = front.size() - s->incoming_offset;
    const std::size_t n = std::min(avail, static_cast<std::size_t>(std::max(len, 0)));
    std::memcpy(out, front.data() + s->incoming_offset, n);
    s->incoming_offset += n;
    // A datagram is read whole or not at all.
    if (s->datagram || s->incoming_offset == front.size()) {
        s->incoming.pop_front();
        s->incoming_offset = 0;
    }
    return static_cast<int>(n);
}

int bio_puts(BIO* b, const char* text) {
    return bio_write(b, text, static_cast<int>(std::strlen(text)));
}

long bio_ctrl(BIO* b, int cmd, long num, void*) {
    switch (cmd) {
        case BIO_CTRL_FLUSH:
            return 1;
        // Unread bytes across all chunks. Chunks of 100 and 50 bytes with incoming_offset at 5
        // give 145, because the offset applies to the front chunk alone.
        case BIO_CTRL_PENDING: {
            long n = 0;
            for (const auto& c : state_of(b)->incoming) n += static_cast<long>(c.size());
            return n - static_cast<long>(state_of(b)->incoming_offset);
        }
        // Writes are already accepted into the outgoing queue, so OpenSSL has nothing to wait for
        // or flush again.
        case BIO_CTRL_WPENDING:
            return 0;
        case BIO_CTRL_DGRAM_QUERY_MTU:
        case BIO_CTRL_DGRAM_GET_FALLBACK_MTU:
            return DTLS_MTU;
        // The value is acknowledged but not stored; a later MTU query still answers DTLS_MTU.
        case BIO_CTRL_DGRAM_SET_MTU:
            return num;
        // OpenSSL subtracts this per-datagram overhead from a link MTU to find the room for a
        // record: 1500 would leave 1472, the value of DTLS_MTU.
        case BIO_CTRL_DGRAM_GET_MTU_OVERHEAD:
            return 28;
        // The deadline is accepted and dropped, since this BIO never blocks. Retransmission is
        // driven from handshake(), which calls DTLSv1_handle_timeout whenever a datagram session
        // is still shaking hands.
        case BIO_CTRL_DGRAM_SET_NEXT_TIMEOUT:
            return 1;
        case BIO_CTRL_DGRAM_MTU_EXCEEDED:
            return 0;
        default:
            return 0;
    }
}

// OpenSSL refuses reads and writes on a BIO whose init flag is unset, so it is set here even
// though the queues are attached later.
int bio_create(BIO* b) {
    BIO_set_init(b, 1);
    return 1;
}

// The queues belong to OpensslSocket through its unique_ptr, so freeing the BIO must leave them
// alone.
int bio_destroy(BIO*) {
    return 1;
}

// One method table is built on first use and shared by every session. It is kept for the life of
// the process, because each BIO refers to it.
BIO_METHOD* bio_method() {
    static BIO_METHOD* m = [] {
        auto* method = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "turn memory bio");
        BIO_meth_set_write(method, bio_write);
        BIO_meth_set_read(method, bio_read);
        BIO_meth_set_puts(method, bio_puts);
        BIO_meth_set_ctrl(method, bio_ctrl);
        BIO_meth_set_create(method, bio_create);
        BIO_meth_set_destroy(method, bio_destroy);
        return method;
    }();
    return m;
}

// Drains OpenSSL's error queue of this thread into one line, with the certificate check's
// verdict when that is what failed.
std::string openssl_errors(ssl_st* ssl) {
    std::string out;
    const char* data = nullptr;
    int flags = 0;
    // Each call removes one entry from the queue. The text in data belongs to OpenSSL, so it is
    // copied into out before the next call.
    while (const unsigned long e = ERR_get_error_all(nullptr, nullptr, nullptr, &data, &flags)) {
        char text[256];
        ERR_error_string_n(e, text, sizeof text);
        if (!out.empty()) out += "; ";
        out += text;
        if ((flags & ERR_TXT_STRING) && data && *data) out += fmt::format(" ({})", data);
    }
    if (ssl) {
        // The verdict is kept in the session rather than in the error queue, so it can be added
        // even when the queue is empty. It gives the actual reason, such as an expired certificate
        // or a name mismatch, next to OpenSSL's general handshake error.
        const long v = SSL_get_verify_result(ssl);
        if (v != X509_V_OK)
            out += fmt::format("{}certificate verify: {}", out.empty() ? "" : "; ",
                               X509_verify_cert_error_string(v));
    }
    return out.empty() ? "unknown error" : out;
}

// Outgoing traffic runs from the session's local address to its remote one. The chunk is moved in,
// so the Transmit owns its bytes and does not depend on the session staying alive.
Transmit chunk_transmit(std::vector<std::uint8_t> chunk, TransportType t, const OpensslSocket& s) {
    return Transmit{Data::owned(std::move(chunk)), t, s.local_addr, s.remote_addr};
}

// Takes the oldest chunk first. For TLS the chunks are pieces of one byte stream, so sending them
// in another order would break the session.
std::optional<std::vector<std::uint8_t>> pop_outgoing(OpensslSocket& s) {
    if (s.bio->outgoing.empty()) return std::nullopt;
    auto c = std::move(s.bio->outgoing.front());
    s.bio->outgoing.pop_front();
    return c;
}

}  // namespace

// Returns null when OpenSSL cannot make a context, which allocate() turns into an error. The
// context holds what sessions share; the expected server name is set on each session in
// add_session.
std::shared_ptr<ssl_ctx_st> make_openssl_client_context(TransportType transport) {
    SSL_CTX* ctx =
        SSL_CTX_new(transport == TransportType::Tcp ? TLS_client_method() : DTLS_client_method());
    if (!ctx) return nullptr;
    // SSL_OP_ALL would switch off the empty fragments that protect CBC ciphers in old TLS
    // versions, so that one bit is taken out of it.
    SSL_CTX_set_options(ctx, (SSL_OP_ALL & ~SSL_OP_DONT_INSERT_EMPTY_FRAGMENTS) |
                                 SSL_OP_NO_COMPRESSION | SSL_OP_NO_SSLv3);
    // With partial writes a successful SSL_write_ex may have taken just part of the data, which is
    // why write_plain loops. The moving-buffer mode lets a repeated write use another address for
    // the same bytes.
    SSL_CTX_set_mode(ctx, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER |
                              SSL_MODE_AUTO_RETRY | SSL_MODE_RELEASE_BUFFERS);
    SSL_CTX_set_default_verify_paths(ctx);
    // This list governs TLS 1.2 and below; OpenSSL configures the TLS 1.3 suites separately.
    SSL_CTX_set_cipher_list(
        ctx, "DEFAULT:!aNULL:!eNULL:!MD5:!3DES:!DES:!RC4:!IDEA:!SEED:!aDSS:!SRP:!PSK");
    // On a client this makes the handshake fail when the certificate chain does not verify against
    // the default trust store loaded above.
    SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
    return std::shared_ptr<ssl_ctx_st>(ctx, SSL_CTX_free);
}

// Takes ownership of s. The BIO gets a raw pointer to the OsslBio, so both must live equally long.
// Passing the same BIO for reading and writing hands over a single reference, which SSL_free later
// releases. The connect state makes SSL_do_handshake play the client.
OpensslSocket::OpensslSocket(ssl_st* s, bool datagram, SocketAddr local, SocketAddr remote)
    : local_addr(local), remote_addr(remote), ssl(s), bio(std::make_unique<OsslBio>()) {
    bio->datagram = datagram;
    BIO* b = BIO_new(bio_method());
    BIO_set_data(b, bio.get());
    SSL_set_bio(ssl, b, b);
    SSL_set_connect_state(ssl);
}

// SSL_free also frees the BIO. The destructor body runs before the members are destroyed, so the
// queues still exist if OpenSSL calls bio_ctrl on the way out.
OpensslSocket::~OpensslSocket() {
    SSL_free(ssl);
}

// The transport to the server chooses the inner client: TCP for TLS, UDP for DTLS. Over DTLS the
// allocation itself must be UDP too. The first session can be added only after the inner client
// exists, because add_session reads the server address from its protocol. That session goes to
// sockets_[0], which poll() treats as the control session.
support::Result<TurnClientOpensslTls, std::string> TurnClientOpensslTls::allocate(
    TransportType transport, const SocketAddr& local, const SocketAddr& remote, TurnConfig config,
    std::shared_ptr<ssl_ctx_st> context, std::optional<std::string> server_name) {
    if (!context) return support::fail(std::string("Cannot create ssl structure"));
    std::optional<Inner> inner;
    if (transport == TransportType::Tcp) {
        auto c = turn_client_tcp_allocate(local, remote, std::move(config));
        if (!c) return support::fail(std::move(c).error());
        inner.emplace(std::move(*c));
    } else {
        if (config.allocation_transport() != TransportType::Udp)
            return support::fail(std::string(
                "Cannot create a TCP allocation with a UDP connection to the TURN server"));
        auto c = turn_client_allocate(local, remote, std::move(config));
        if (!c) return support::fail(std::move(c).error());
        inner.emplace(std::move(*c));
    }
    TurnClientOpensslTls client(std::move(*inner), std::move(context), std::move(server_name));
    if (auto r = client.add_session(local); !r) return support::fail(std::move(r).error());
    return client;
}

// Prepares a session without starting its handshake; the next handshake() call does that. The
// OpensslSocket owns ssl from its construction, so the error returns below free it without further
// work.
support::Result<void, std::string> TurnClientOpensslTls::add_session(const SocketAddr& local) {
    SSL* ssl = SSL_new(ctx_.get());
    if (!ssl) return support::fail(std::string("Cannot create ssl structure"));
    auto s = std::make_unique<OpensslSocket>(ssl, datagram(), local, protocol().remote_addr());
    // The certificate must name the server: its DNS name (sent as SNI too) or its address.
    if (server_name_) {
        // Both calls are needed: the first only sends the name to the server, the second makes
        // verification compare the certificate with it.
        if (SSL_set_tlsext_host_name(ssl, server_name_->c_str()) != 1 ||
            SSL_set1_host(ssl, server_name_->c_str()) != 1)
            return support::fail("The server name is not usable for TLS: " + *server_name_);
    } else {
        // No SNI is sent in this branch, since TLS defines it for DNS names and not for addresses.
        // The certificate must then list this address itself.
        auto ip = IpAddr::of(protocol().remote_addr()).to_string();
        if (X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), ip.c_str()) != 1)
            return support::fail("The server address is not usable for TLS: " + ip);
    }
    // A wildcard counts only when it fills a whole label, so "*." can match a host while a form
    // such as "tu*." cannot.
    SSL_set_hostflags(ssl, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
    sockets_.push_back(std::move(s));
    return {};
}

TurnClientProtocol& TurnClientOpensslTls::protocol() {
    return visit_inner([](auto& c) -> TurnClientProtocol& { return c.protocol(); });
}

const TurnClientProtocol& TurnClientOpensslTls::protocol() const {
    return std::visit([](const auto& c) -> const TurnClientProtocol& { return c.protocol(); },
                      inner_);
}

std::string TurnClientOpensslTls::debug_string() const {
    return fmt::format("TurnClientOpensslTls {{ protocol: {}, sockets: {} }}",
                       protocol().debug_string(), sockets_.size());
}

// Both addresses must match, in the local, remote order. Received data has them the other way
// round, so recv passes to and then from. The pointer survives growth of sockets_, but not removal
// of its session.
OpensslSocket* TurnClientOpensslTls::find(const SocketAddr& local, const SocketAddr& remote) {
    for (auto& s : sockets_)
        if (s->local_addr == local && s->remote_addr == remote) return s.get();
    return nullptr;
}

// Moves the handshake as far as the received bytes allow, and may be called at any time: finished
// and failed sessions return their stored state without touching OpenSSL. Messages it produces
// land in bio->outgoing, so callers must look there even after WouldBlock.
TurnClientOpensslTls::Step TurnClientOpensslTls::handshake(OpensslSocket& s) {
    if (s.state == OpensslSocket::State::Established) return Step::Established;
    if (s.state == OpensslSocket::State::Failed) return Step::Failed;
    // Resends the last handshake messages if OpenSSL's DTLS timer has run out, and does nothing
    // before that. It is skipped until a first step has set Handshaking, as there is nothing to
    // resend yet.
    if (s.state == OpensslSocket::State::Handshaking && datagram()) DTLSv1_handle_timeout(s.ssl);
    // SSL_get_error also looks at this thread's error queue, so an entry left by some other call
    // would turn a plain "want read" into a failure.
    ERR_clear_error();
    const int r = SSL_do_handshake(s.ssl);
    if (r == 1) {
        const SSL_CIPHER* cipher = SSL_get_current_cipher(s.ssl);
        REEF_LOG(
            tls_log(), Info, "SSL handshake completed with version {} cipher: {}",
            SSL_get_version(s.ssl),
            cipher ? fmt::format("Some({})", SSL_CIPHER_get_name(cipher)) : std::string("None"));
        s.state = OpensslSocket::State::Established;
        return Step::Established;
    }
    const int e = SSL_get_error(s.ssl, r);
    if (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE) {
        s.state = OpensslSocket::State::Handshaking;
        return Step::WouldBlock;
    }
    const auto why = openssl_errors(s.ssl);
    // Once per connection, with the reason (an untrusted or misnamed certificate, say): the
    // steps after this one only meet the failure again.
    REEF_LOG(tls_log(), Warn, "Failure during ssl setup: {}", why);
    // Later steps meet the same failure; they say it again, OpenSSL's queue being drained now.
    s.failure = "Failure to setup SSL parameters: " + why;
    s.state = OpensslSocket::State::Failed;
    return Step::Failed;
}

// Encrypts all of b into the session's outgoing queue; the session must be established. Over TLS,
// 20000 bytes go in as 16384 and then 3616. Empty input returns true without a write. After false,
// earlier parts may already be queued as records.
bool TurnClientOpensslTls::write_plain(OpensslSocket& s, coral_msg::Bytes b) {
    std::size_t off = 0;
    while (off < b.size()) {
        std::size_t written = 0;
        ERR_clear_error();
        if (SSL_write_ex(s.ssl, b.data() + off, b.size() - off, &written) != 1) {
            REEF_LOG(tls_log(), Warn, "Error when writing plaintext: {}", openssl_errors(s.ssl));
            return false;
        }
        off += written;
    }
    return true;
}

// Call this once the session is established and before writing anything newer, or the stored
// messages would be overtaken. A piece is removed before it is written, so a failed one is
// reported to the protocol and not tried again.
void TurnClientOpensslTls::write_early_data(OpensslSocket& s) {
    while (!s.early_data.empty()) {
        auto data = std::move(s.early_data.front());
        s.early_data.pop_front();
        REEF_LOG(tls_log(), Debug, "write early data, {} bytes", data.size());
        if (!write_plain(s, data)) protocol().protocol_error();
    }
}

// Empties the protocol's own send queue into the sessions. The encrypted chunks stay in each
// session's outgoing queue for poll_transmit to collect. A transmit with no matching session is
// dropped with a warning.
void TurnClientOpensslTls::write_protocol_transmits(Instant now) {
    while (auto t = protocol().poll_transmit(now)) {
        auto* s = find(t->from, t->to);
        if (!s) {
            REEF_LOG(tls_log(), Warn, "no socket for transmit from {} to {}", t->from.to_string(),
                     t->to.to_string());
            continue;
        }
        const auto bytes = t->data.bytes();
        switch (handshake(*s)) {
            case Step::WouldBlock:
                REEF_LOG(tls_log(), Debug, "early data ({} bytes), storing", bytes.size());
                // The bytes are copied because t owns them and is gone after this iteration.
                s->early_data.emplace_back(bytes.begin(), bytes.end());
                break;
            case Step::Failed:
                REEF_LOG(tls_log(), Debug, "Failure to send data: {}", s->failure);
                break;
            case Step::Established:
                write_early_data(*s);
                if (!write_plain(*s, bytes)) protocol().protocol_error();
                break;
        }
    }
}

// Gives out one chunk per call, so the caller repeats until it gets nothing. Chunks that are
// already encrypted go first, then handshake output, then stored early data, and new protocol
// messages last.
std::optional<Transmit> TurnClientOpensslTls::poll_transmit(Instant now) {
    REEF_SPAN(span, tls_log(), Info, "turn_openssl_poll_transmit", "now=" + now.to_string());
    // A data session still shaking hands holds back only its own traffic; the control session
    // holds back everything, so the protocol's first request is made once it can be sent.
    for (auto& s : sockets_) {
        if (auto c = pop_outgoing(*s)) return chunk_transmit(std::move(*c), transport(), *s);
        const auto step = handshake(*s);
        if (step != Step::Established) {
            REEF_LOG(tls_log(), Debug, "handshake error: {}",
                     step == Step::WouldBlock ? std::string("Would Block") : s->failure);
            // The handshake step may just have queued output, such as the first ClientHello or an
            // alert, which has to leave even though the session is not established.
            if (auto c = pop_outgoing(*s)) return chunk_transmit(std::move(*c), transport(), *s);
            if (is_control(*s)) return std::nullopt;
            continue;
        }
        write_early_data(*s);
    }
    write_protocol_transmits(now);
    for (auto& s : sockets_)
        if (auto c = pop_outgoing(*s)) return chunk_transmit(std::move(*c), transport(), *s);
    return std::nullopt;
}

// Works in two stages: first the sessions, for failures, waiting output and finished closes, then
// the protocol's own timers. A failed session closes the whole client.
TurnPollRet TurnClientOpensslTls::poll(Instant now) {
    bool handshaking = false, output = false;
    for (std::size_t i = 0; i < sockets_.size(); ++i) {
        auto& s = *sockets_[i];
        const auto step = handshake(s);
        if (step == Step::Failed) {
            REEF_LOG(tls_log(), Debug, "Openssl produced error: {}", s.failure);
            return TurnPollRet::closed();
        }
        if (step == Step::WouldBlock) {
            handshaking = true;
            // Handshake output is waiting, so the caller is woken at once to fetch it through
            // poll_transmit.
            output = output || !s.bio->outgoing.empty();
            continue;
        }
        s.shutdown_flags = SSL_get_shutdown(s.ssl);
        // Waiting output is checked before the shutdown flags, so our own close_notify leaves
        // before the session is removed.
        if (!s.bio->outgoing.empty()) {
            output = true;
        } else if ((s.shutdown_flags & (SSL_SENT_SHUTDOWN | SSL_RECEIVED_SHUTDOWN)) ==
                   (SSL_SENT_SHUTDOWN | SSL_RECEIVED_SHUTDOWN)) {
            // The addresses are copied because s dangles once the session is replaced below.
            const auto local = s.local_addr, remote = s.remote_addr;
            // Removal moves the last session into the gap, so the order of sockets_ may change.
            // When i is already the last, the self-move leaves it intact and pop_back drops it.
            sockets_[i] = std::move(sockets_.back());
            sockets_.pop_back();
            return datagram() ? TurnPollRet::wait(now) : TurnPollRet::tcp_close(local, remote);
        }
    }
    if (output) return TurnPollRet::wait(now);
    // An upper limit on the sleep while a handshake is open. It brings the caller back often
    // enough for handshake() to serve the DTLS retransmission timer.
    const auto retry = now.add(Duration::from_millis(200));
    // Nothing can leave before the control session is up.
    if (sockets_.empty() || sockets_[0]->state != OpensslSocket::State::Established)
        return TurnPollRet::wait(retry);
    auto r = protocol().poll(now);
    if (r.kind == TurnPollRet::Kind::TcpClose) {
        auto* s = find(r.local_addr, r.remote_addr);
        if (!s) return r;
        if (handshake(*s) == Step::Established) {
            // A TLS connection is not closed right away. This queues close_notify and the caller
            // is told to poll again, so the chunk can be sent. When the peer's close_notify has
            // arrived as well, the loop above sees both flags and reports the close.
            SSL_shutdown(s->ssl);
            s->shutdown_flags = SSL_get_shutdown(s->ssl);
        } else {
            for (auto& p : sockets_) {
                if (p.get() != s) continue;
                p = std::move(sockets_.back());
                sockets_.pop_back();
                break;
            }
        }
        return TurnPollRet::wait(now);
    }
    // If the protocol would sleep for 9999 seconds while a data session is shaking hands, the
    // caller still comes back after 200 milliseconds.
    if (handshaking && r.kind == TurnPollRet::Kind::WaitUntil)
        return TurnPollRet::wait(std::min(r.wait_until, retry));
    return r;
}

// Feeds the received bytes to the session, decrypts what it can and passes the plaintext to the
// inner client. Data for another transport or an unknown address pair goes back to the caller as
// ignored, so some other receiver can try it.
TurnClientRecvRet TurnClientOpensslTls::recv(Transmit transmit, Instant now) {
    REEF_SPAN(
        span, tls_log(), Info, "turn_openssl_recv",
        fmt::format("transport={} from={} data_len={}", coral_msg::to_string(transmit.transport),
                    transmit.from.to_string(), transmit.data.size()));
    if (transmit.transport != transport()) return TurnClientRecvRet::ignore(std::move(transmit));
    auto* s = find(transmit.to, transmit.from);
    if (!s) {
        REEF_LOG(tls_log(), Trace, "received data not directed at us ({} {}) but for {} {}!",
                 coral_msg::to_string(transport()), protocol().local_addr().to_string(),
                 coral_msg::to_string(transmit.transport), transmit.to.to_string());
        return TurnClientRecvRet::ignore(std::move(transmit));
    }
    const auto bytes = transmit.data.bytes();
    // On TCP an empty transmit stands for the end of the connection: the session is removed and
    // the inner client is told by the same empty transmit. An empty datagram ends nothing and is
    // just accepted.
    if (bytes.empty()) {
        if (datagram()) return TurnClientRecvRet::handled();
        // The connection ended under the session.
        for (auto& p : sockets_) {
            if (p.get() != s) continue;
            p = std::move(sockets_.back());
            sockets_.pop_back();
            break;
        }
        (void)inner_recv(std::move(transmit), now);
        return TurnClientRecvRet::handled();
    }
    s->bio->incoming.emplace_back(bytes.begin(), bytes.end());
    const auto step = handshake(*s);
    // The bytes were used by the handshake. Any reply it produced waits in the outgoing queue for
    // the next poll_transmit.
    if (step == Step::WouldBlock) return TurnClientRecvRet::handled();
    if (step == Step::Failed) return TurnClientRecvRet::ignore(std::move(transmit));

    // Every record that arrived is read now, so nothing waits inside the session.
    std::vector<std::vector<std::uint8_t>> records;
    bool closed = false;
    std::vector<std::uint8_t> buf(READ_BUFFER);
    while (true) {
        std::size_t n = 0;
        ERR_clear_error();
        if (SSL_read_ex(s->ssl, buf.data(), buf.size(), &n) == 1) {
            // DTLS keeps message boundaries and TLS does not. Reads of 100 and 50 bytes become two
            // records for DTLS, but one buffer of 150 for TLS, which the inner client receives as
            // a stream.
            if (datagram() || records.empty()) records.emplace_back();
            records.back().insert(records.back().end(), buf.begin(),
                                  buf.begin() + static_cast<std::ptrdiff_t>(n));
            continue;
        }
        const int e = SSL_get_error(s->ssl, 0);
        if (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE) break;
        // A close_notify gives ZERO_RETURN; a SYSCALL error with an empty error queue is treated
        // as the end too. What was decrypted before the end is still delivered below.
        if (e == SSL_ERROR_ZERO_RETURN || (e == SSL_ERROR_SYSCALL && ERR_peek_error() == 0)) {
            closed = true;
            break;
        }
        REEF_LOG(tls_log(), Warn, "Error: {}", openssl_errors(s->ssl));
        protocol().protocol_error();
        return TurnClientRecvRet::ignore(std::move(transmit));
    }
    s->shutdown_flags = SSL_get_shutdown(s->ssl);
    const auto from = transmit.from, to = transmit.to;
    const auto t = transmit.transport;
    std::optional<TurnClientRecvRet> first;
    // One packet may hold several messages but recv returns one result. With peer data A, B and C,
    // A is returned while B and C wait in pending_peer_data_ for poll_recv.
    auto take = [&](TurnClientRecvRet r) {
        if (!first && r.kind != TurnClientRecvRet::Kind::Handled) {
            first = std::move(r);
        } else if (r.kind == TurnClientRecvRet::Kind::PeerData) {
            pending_peer_data_.push_back(std::move(*r.data));
        }
    };
    for (auto& rec : records)
        take(inner_recv(Transmit{Data::owned(std::move(rec)), t, from, to}, now));
    // The inner client learns of the close after the last data, through the same empty transmit
    // that marks a closed connection.
    if (closed && !datagram()) take(inner_recv(Transmit{Data::owned({}), t, from, to}, now));
    if (first) return std::move(*first);
    if (records.empty() && !closed) return TurnClientRecvRet::ignore(std::move(transmit));
    return TurnClientRecvRet::handled();
}

// Data left over from recv comes before anything the inner TCP client still holds, which keeps
// arrival order. The caller repeats the call until it returns nothing.
std::optional<TurnPeerData> TurnClientOpensslTls::poll_recv(Instant now) {
    if (!pending_peer_data_.empty()) {
        auto d = std::move(pending_peer_data_.front());
        pending_peer_data_.pop_front();
        return d;
    }
    if (auto* tcp = std::get_if<TurnClientTcp>(&inner_)) return tcp->poll_recv(now);
    return std::nullopt;
}

// The protocol wraps the data for the peer and names the address pair to use; that pair then
// selects the session that encrypts it. An empty optional is a success with nothing to send at
// this moment.
support::Result<std::optional<Transmit>, SendError> TurnClientOpensslTls::send_to(
    TransportType t, const SocketAddr& to, Data data, Instant now) {
    auto p = protocol().send_to(t, to, std::move(data), now);
    if (!p) return support::fail(p.error());
    const auto from = p->from, dest = p->to;
    auto bytes = build_turn_transmit(std::move(p->data));
    if (!bytes) return support::fail(bytes.error());
    auto* s = find(from, dest);
    // After our close_notify TLS allows no more application data, so such a session counts as
    // missing.
    if (!s || (s->shutdown_flags & SSL_SENT_SHUTDOWN)) {
        REEF_LOG(tls_log(), Warn, "no socket for transmit from {} to {}", from.to_string(),
                 dest.to_string());
        return support::fail(SendError::NoTcpSocket);
    }
    if (handshake(*s) != Step::Established) {
        // Kept as plaintext, since there are no keys to encrypt it with yet; write_early_data
        // sends it after the handshake.
        s->early_data.push_back(std::move(*bytes));
        return std::optional<Transmit>{};
    }
    write_early_data(*s);
    if (!write_plain(*s, *bytes)) {
        protocol().protocol_error();
        return support::fail(SendError::NoAllocation);
    }
    // This is the oldest waiting chunk, which may belong to an earlier write. The remaining ones
    // come out through poll_transmit.
    if (auto c = pop_outgoing(*s))
        return std::optional<Transmit>(chunk_transmit(std::move(*c), transport(), *s));
    return std::optional<Transmit>{};
}

}  // namespace reef_client
