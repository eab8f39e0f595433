/*
 * Runs a TURN client over TLS or DTLS against OpenSSL server sessions held in memory, on a clock
 * that moves only when a test advances it. What the client transmits is fed to the session for its
 * local address, which decrypts it into plaintext; request() cuts STUN messages out of that,
 * reply() encrypts an answer, and pump() carries it back to the client. Sessions come into being
 * with the first transmit from an address and share one server context. allocate() has to succeed
 * before permit(), which needs an authenticated client.
 */
#include "tls_sim.hpp"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/ssl.h>

#include <cstdlib>

#include "turn/attributes.hpp"

namespace turn_sim {

ServerSession::ServerSession(ssl_ctx_st* ctx, bool datagram, bool garbage) : garbage_(garbage) {
    ssl_ = SSL_new(ctx);
    BIO* in = BIO_new(BIO_s_mem());
    out_ = BIO_new(BIO_s_mem());
    // Makes an empty input buffer read as "try again later" instead of end of file, so a handshake
    // waiting for more bytes is not taken for a broken connection.
    BIO_set_mem_eof_return(in, -1);
    // The session now owns both buffers; out_ stays only as a borrowed pointer for take_output().
    SSL_set_bio(ssl_, in, out_);
    SSL_set_accept_state(ssl_);
    if (datagram) {
        // A memory buffer has no path MTU to ask for, so the query is turned off and a fixed 1400
        // bytes is set.
        SSL_set_options(ssl_, SSL_OP_NO_QUERY_MTU);
        DTLS_set_link_mtu(ssl_, 1400);
    }
    // Something that is no TLS record: an answer of another protocol.
    const std::string text = "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\n\r\n";
    garbage_out_.assign(text.begin(), text.end());
}

ServerSession::~ServerSession() {
    // Frees the two buffers as well, so out_ must not be freed separately.
    SSL_free(ssl_);
}

void ServerSession::feed(coral_msg::Bytes bytes) {
    if (garbage_) {
        // Input only arms the answer; take_output() hands it out once and disarms it until more
        // bytes arrive.
        sent_garbage_ = sent_garbage_ || !bytes.empty();
        return;
    }
    BIO_write(SSL_get_rbio(ssl_), bytes.data(), static_cast<int>(bytes.size()));
    // SSL_get_error also looks at the thread's error queue, where an entry left by the client or
    // another session would make a mere wait for data look like a failure.
    ERR_clear_error();
    if (!established && !failed) {
        const int r = SSL_do_handshake(ssl_);
        if (r == 1) {
            established = true;
        } else {
            const int e = SSL_get_error(ssl_, r);
            if (e != SSL_ERROR_WANT_READ && e != SSL_ERROR_WANT_WRITE) failed = true;
        }
    }
    // No return right after the handshake completes: the same bytes may already hold application
    // data, which has to be read now.
    if (!established) return;
    std::uint8_t buf[16384];
    // One feed may bring several records, so reading goes on until OpenSSL has no more to give.
    while (true) {
        std::size_t n = 0;
        if (SSL_read_ex(ssl_, buf, sizeof buf, &n) == 1) {
            plaintext.insert(plaintext.end(), buf, buf + n);
            continue;
        }
        if (SSL_get_error(ssl_, 0) == SSL_ERROR_ZERO_RETURN) got_close_notify = true;
        break;
    }
}

ByteVec ServerSession::take_output() {
    if (garbage_) {
        if (!sent_garbage_) return {};
        sent_garbage_ = false;
        return garbage_out_;
    }
    // Takes everything pending as one chunk. For DTLS this may join several records in one
    // datagram, which the protocol allows.
    ByteVec out(static_cast<std::size_t>(BIO_ctrl_pending(out_)));
    if (!out.empty()) BIO_read(out_, out.data(), static_cast<int>(out.size()));
    return out;
}

void ServerSession::write(coral_msg::Bytes b) {
    std::size_t n = 0;
    ASSERT_EQ(SSL_write_ex(ssl_, b.data(), b.size(), &n), 1);
    ASSERT_EQ(n, b.size());
}

void ServerSession::close_notify() {
    // Only queues the alert in out_, without waiting for the client's own.
    SSL_shutdown(ssl_);
}

std::optional<std::string> ServerSession::sni() const {
    const char* name = SSL_get_servername(ssl_, TLSEXT_NAMETYPE_host_name);
    if (!name) return std::nullopt;
    return std::string(name);
}

namespace {

TurnConfig config(TransportType allocation) {
    TurnConfig c(TurnCredentials("alice", "secret"));
    c.set_allocation_transport(allocation);
    return c;
}

}  // namespace

TlsSim::TlsSim(TlsKind kind, TransportType allocation, ServerIdentity identity,
               std::optional<std::string> server_name)
    : kind_(kind), identity_(std::move(identity)) {
    char tmpl[] = "/tmp/kelp-tls-sim-XXXXXX";
    dir_ = mkdtemp(tmpl);
    pki_ = turn_test::make_test_pki(dir_, identity_.names, identity_.untrusted_issuer);

    SSL_CTX* server =
        SSL_CTX_new(kind == TlsKind::Dtls ? DTLS_server_method() : TLS_server_method());
    SSL_CTX_use_certificate_file(server, pki_.server_cert.c_str(), SSL_FILETYPE_PEM);
    SSL_CTX_use_PrivateKey_file(server, pki_.server_key.c_str(), SSL_FILETYPE_PEM);
    // The deleter is given here because the header only forward-declares the context type.
    server_ctx_.reset(server, SSL_CTX_free);

    if (kind == TlsKind::Builtin) {
        auto tls = BuiltinTlsConfig::create(pki_.ca_cert);
        EXPECT_TRUE(tls.ok());
        auto c = TurnClientBuiltinTls::allocate(
            LOCAL, SERVER, config(allocation), server_name.value_or(IpAddr::of(SERVER).to_string()),
            *tls);
        EXPECT_TRUE(c.ok()) << c.error();
        client_.emplace(std::move(*c));
    } else {
        auto ctx = make_openssl_client_context(transport());
        // Trusted in addition to the default paths, as the system store would be.
        SSL_CTX_load_verify_locations(ctx.get(), pki_.ca_cert.c_str(), nullptr);
        auto c = TurnClientOpensslTls::allocate(transport(), LOCAL, SERVER, config(allocation), ctx,
                                                std::move(server_name));
        EXPECT_TRUE(c.ok()) << c.error();
        client_.emplace(std::move(*c));
    }
}

TlsSim::~TlsSim() {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
}

// Null until the client has transmitted something from that address.
ServerSession* TlsSim::server(const SocketAddr& local) {
    auto it = sessions_.find(local);
    return it == sessions_.end() ? nullptr : it->second.get();
}

int TlsSim::send_client_output() {
    int n = 0;
    while (auto t = client_->poll_transmit(now)) {
        ++n;
        to_server(*t);
    }
    return n;
}

void TlsSim::to_server(const Transmit& t) {
    EXPECT_EQ(t.to, SERVER);
    EXPECT_EQ(t.transport, transport());
    // Nothing of TURN ever leaves in clear.
    EXPECT_FALSE(coral_msg::message_from_bytes(t.data.bytes()).ok());
    // The session is made on the first transmit from an address, and whether it speaks TLS is
    // settled then. A test must therefore fill garbage_on before that connection sends anything.
    auto& s = sessions_[t.from];
    if (!s)
        s = std::make_unique<ServerSession>(server_ctx_.get(), kind_ == TlsKind::Dtls,
                                            identity_.garbage || garbage_on.count(t.from));
    s->feed(t.data.bytes());
}

std::optional<TurnClientRecvRet> TlsSim::deliver_server_output(const SocketAddr& local) {
    auto* s = server(local);
    if (!s) return std::nullopt;
    auto out = s->take_output();
    if (out.empty()) return std::nullopt;
    auto r = client_->recv(
        Transmit{coral_msg::Data::owned(std::move(out)), transport(), SERVER, local}, now);
    answers.push_back(r.kind);
    // recv() returns at most one piece of peer data, so whatever else the same bytes held is
    // drained through poll_recv().
    if (r.kind == TurnClientRecvRet::Kind::PeerData) peer_data.push_back(*r.data);
    while (auto pd = client_->poll_recv(now)) peer_data.push_back(std::move(*pd));
    return r;
}

void TlsSim::pump() {
    // A quiet round ends the loop; the limit of 100 turns an endless exchange into a test failure
    // instead of a hang.
    for (int guard = 0; guard < 100; ++guard) {
        bool moved = send_client_output() > 0;
        std::vector<SocketAddr> locals;
        for (const auto& [local, s] : sessions_)
            if (!held.count(local)) locals.push_back(local);
        // The delivery stands left of the || on purpose: the other way round, a true moved would
        // skip it.
        for (const auto& local : locals) moved = deliver_server_output(local).has_value() || moved;
        if (!moved) return;
    }
    ADD_FAILURE() << "the client and the server never went quiet";
}

std::optional<ByteVec> TlsSim::request(const SocketAddr& local) {
    auto* s = server(local);
    if (!s || s->plaintext.size() < 20) return std::nullopt;
    // A STUN header has 20 bytes and holds the body length, big-endian, in bytes 2 and 3. With
    // 0x00 and 0x24 there, the body is 36 bytes and the message 56. An incomplete message stays in
    // plaintext for a later call.
    const std::size_t len = 20 + (static_cast<std::size_t>(s->plaintext[2]) << 8 | s->plaintext[3]);
    if (s->plaintext.size() < len) return std::nullopt;
    ByteVec m(s->plaintext.begin(), s->plaintext.begin() + static_cast<std::ptrdiff_t>(len));
    s->plaintext.erase(s->plaintext.begin(),
                       s->plaintext.begin() + static_cast<std::ptrdiff_t>(len));
    return m;
}

void TlsSim::reply(const ByteVec& plaintext, const SocketAddr& local) {
    auto* s = server(local);
    ASSERT_TRUE(s);
    s->write(plaintext);
}

std::vector<TurnEvent> TlsSim::events() {
    std::vector<TurnEvent> out;
    while (auto e = client_->poll_event()) out.push_back(*e);
    return out;
}

void TlsSim::allocate() {
    pump();
    auto initial = request();
    ASSERT_TRUE(initial) << "no ALLOCATE reached the server";
    ASSERT_EQ(parse(*initial).method(), reef_msg::ALLOCATE);
    // The first ALLOCATE is answered with a 401 and a nonce, which makes the client ask again with
    // its credentials.
    reply(challenge(*initial, 401, nonce));
    pump();
    advance(Duration::from_millis(50));
    pump();
    auto auth = request();
    ASSERT_TRUE(auth) << "no authenticated ALLOCATE reached the server";
    reply(allocated(*auth, 1800, {RELAYED}));
    pump();
    ASSERT_EQ(protocol().state(), AuthStateKind::Authenticated);
    (void)events();
}

void TlsSim::permit(const SocketAddr& peer) {
    ASSERT_TRUE(
        client_->create_permission(protocol().allocation_transport(), IpAddr::of(peer), now).ok());
    advance(Duration::from_millis(50));
    pump();
    auto req = request();
    ASSERT_TRUE(req);
    ASSERT_EQ(parse(*req).method(), reef_msg::CREATE_PERMISSION);
    reply(respond(*req, MessageClass::Success));
    pump();
    auto e = events();
    ASSERT_EQ(e.size(), 1u);
    ASSERT_EQ(e[0].kind, TurnEvent::Kind::PermissionCreated);
}

}  // namespace turn_sim
