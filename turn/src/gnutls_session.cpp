// The GnuTLS session layer: memory transport, non-blocking handshake, records in and out.
#include "gnutls_session.hpp"

#include <gnutls/x509.h>

#include <arpa/inet.h>

#include <cerrno>
#include <cstring>

namespace reef_client {

namespace {

// Runs a GnuTLS client over memory buffers, with the caller moving bytes to and from the network.
// read_tls stores received bytes, process_new_packets advances the handshake and decrypts records,
// and take_plaintext hands out the result. Outgoing plaintext passes through write_plaintext, and
// write_tls yields the bytes to send. GnuTLS reaches the buffers through the push and pull
// callbacks. Call process_new_packets after read_tls, and collect write_tls after either of the
// calls that can produce output.
std::string error_text(int code) {
    return gnutls_strerror(code);
}

// Only the return value counts; the buffer is discarded, but needs 16 bytes for an IPv6 address.
bool is_ip_literal(const std::string& name) {
    unsigned char buf[16];
    return inet_pton(AF_INET, name.c_str(), buf) == 1 ||
           inet_pton(AF_INET6, name.c_str(), buf) == 1;
}

}  // namespace

support::Result<std::shared_ptr<BuiltinTlsConfig>, std::string> BuiltinTlsConfig::create(
    std::optional<std::filesystem::path> ca_file) {
    std::shared_ptr<BuiltinTlsConfig> c(new BuiltinTlsConfig);
    gnutls_certificate_credentials_t cred = nullptr;
    if (gnutls_certificate_allocate_credentials(&cred) < 0)
        return support::fail(std::string("Cannot create TLS credentials"));
    // Stored at once so that the destructor frees the credentials if loading the certificates
    // fails.
    c->credentials_ = cred;
    // Without a file the system's trust store is used. Both calls return a count of certificates,
    // or a negative code on failure.
    const int n = ca_file ? gnutls_certificate_set_x509_trust_file(cred, ca_file->c_str(),
                                                                   GNUTLS_X509_FMT_PEM)
                          : gnutls_certificate_set_x509_system_trust(cred);
    if (n < 0) return support::fail("Cannot load trusted certificates: " + error_text(n));
    return c;
}

BuiltinTlsConfig::~BuiltinTlsConfig() {
    if (credentials_)
        gnutls_certificate_free_credentials(
            static_cast<gnutls_certificate_credentials_t>(credentials_));
}

support::Result<std::unique_ptr<GnutlsSession>, std::string> GnutlsSession::create(
    const std::shared_ptr<BuiltinTlsConfig>& config, const std::string& server_name) {
    std::unique_ptr<GnutlsSession> s(new GnutlsSession);
    // GnuTLS keeps a pointer to the credentials, so the session shares ownership of the config.
    // The destructor ends the session before this member is released.
    s->config_ = config;
    if (gnutls_init(&s->session_, GNUTLS_CLIENT | GNUTLS_NONBLOCK) < 0)
        return support::fail(std::string("Cannot create a TLS session"));
    if (gnutls_set_default_priority(s->session_) < 0)
        return support::fail(std::string("Cannot set the TLS priorities"));
    if (gnutls_credentials_set(s->session_, GNUTLS_CRD_CERTIFICATE, config->credentials()) < 0)
        return support::fail(std::string("Cannot set the TLS credentials"));
    // 253 is the longest DNS name in text form. An embedded NUL would cut the name short at
    // c_str(), and a different name would then be verified.
    if (server_name.empty() || server_name.size() > 253 ||
        server_name.find('\0') != std::string::npos)
        return support::fail("The server name is not usable for TLS: " + server_name);
    // Names travel as SNI; addresses do not. Both are what the certificate must show.
    if (!is_ip_literal(server_name) &&
        gnutls_server_name_set(s->session_, GNUTLS_NAME_DNS, server_name.data(),
                               server_name.size()) < 0)
        return support::fail("The server name is not usable for TLS: " + server_name);
    s->server_name_ = server_name;
    // Makes the handshake itself check the certificate chain and the name; a mismatch comes back
    // as the verification error that process_new_packets spells out.
    gnutls_session_set_verify_cert(s->session_, s->server_name_.c_str(), 0);
    // The raw pointer stays valid when the unique_ptr is moved, since the object keeps its heap
    // address and cannot be copied.
    gnutls_transport_set_ptr(s->session_, s.get());
    gnutls_transport_set_push_function(s->session_, push);
    gnutls_transport_set_pull_function(s->session_, pull);
    // The ClientHello is ready from the start, for the first transmit to carry it.
    const int r = gnutls_handshake(s->session_);
    if (r < 0 && gnutls_error_is_fatal(r))
        return support::fail("Cannot start the TLS handshake: " + error_text(r));
    return s;
}

GnutlsSession::~GnutlsSession() {
    if (session_) gnutls_deinit(session_);
}

// Accepts all bytes each time, so GnuTLS sees neither a partial write nor a full transport.
ssize_t GnutlsSession::push(gnutls_transport_ptr_t self, const void* data, size_t len) {
    auto* s = static_cast<GnutlsSession*>(self);
    const auto* p = static_cast<const std::uint8_t*>(data);
    s->outgoing_.insert(s->outgoing_.end(), p, p + len);
    return static_cast<ssize_t>(len);
}

ssize_t GnutlsSession::pull(gnutls_transport_ptr_t self, void* data, size_t len) {
    auto* s = static_cast<GnutlsSession*>(self);
    const std::size_t avail = s->incoming_.size() - s->incoming_offset_;
    if (avail == 0) {
        // Tells GnuTLS to try later. Returning 0 instead would mean that the connection has ended.
        gnutls_transport_set_errno(s->session_, EAGAIN);
        return -1;
    }
    // May give less than was asked for: with 3 bytes here and 5 wanted, GnuTLS gets 3 and asks
    // again.
    const std::size_t n = std::min(avail, len);
    std::memcpy(data, s->incoming_.data() + s->incoming_offset_, n);
    s->incoming_offset_ += n;
    if (s->incoming_offset_ == s->incoming_.size()) {
        s->incoming_.clear();
        s->incoming_offset_ = 0;
    }
    return static_cast<ssize_t>(n);
}

// Only stores the bytes; nothing is decrypted until process_new_packets runs.
void GnutlsSession::read_tls(const std::uint8_t* data, std::size_t len) {
    incoming_.insert(incoming_.end(), data, data + len);
}

support::Result<void, std::string> GnutlsSession::flush_early() {
    // Emptied before writing, so the queued bytes are sent once. handshaking_ must already be
    // false, or write_plaintext would put them back in the queue.
    std::vector<std::uint8_t> early = std::move(early_);
    early_.clear();
    return write_plaintext(early.data(), early.size());
}

support::Result<GnutlsIoState, std::string> GnutlsSession::process_new_packets() {
    // A failed session stays failed: GnuTLS would otherwise start over or go quiet.
    if (failure_) return support::fail(*failure_);
    // Records the text by copy before moving it into the result, so that later calls return the
    // same error.
    auto failed = [this](std::string why) -> support::Result<GnutlsIoState, std::string> {
        failure_ = why;
        return support::fail(std::move(why));
    };
    if (handshaking_) {
        const int r = gnutls_handshake(session_);
        if (r == 0) {
            // Cleared before flush_early so that the queued plaintext is encrypted now.
            handshaking_ = false;
            if (auto w = flush_early(); !w) return failed(std::move(w).error());
        } else if (gnutls_error_is_fatal(r)) {
            std::string text = error_text(r);
            if (r == GNUTLS_E_CERTIFICATE_VERIFICATION_ERROR) {
                gnutls_datum_t out{};
                const auto type = gnutls_certificate_type_get(session_);
                // Adds the reasons for the rejection to the general text. GnuTLS allocates the
                // string, so it is released with gnutls_free.
                if (gnutls_certificate_verification_status_print(
                        gnutls_session_get_verify_cert_status(session_), type, &out, 0) == 0) {
                    text += std::string(": ") + reinterpret_cast<const char*>(out.data);
                    gnutls_free(out.data);
                }
            }
            return failed(std::move(text));
        }
    }
    // A second test rather than an else: the handshake may have ended just above, with application
    // records already waiting behind it.
    if (!handshaking_) {
        // 16384 bytes is the largest plaintext of a standard TLS record.
        std::uint8_t buf[16384];
        while (true) {
            const std::size_t unread_before = unread();
            const ssize_t n = gnutls_record_recv(session_, buf, sizeof buf);
            if (n > 0) {
                plaintext_.insert(plaintext_.end(), buf, buf + n);
                continue;
            }
            if (n == 0) {
                peer_closed_ = true;
                break;
            }
            // A post-handshake message (a session ticket) ends the call with "again" although
            // more records wait; go on while records are being taken.
            if (n == GNUTLS_E_AGAIN || n == GNUTLS_E_INTERRUPTED) {
                // Each repeat needs the unread count to have fallen, so the loop ends. If 300
                // bytes shrink to 50 it goes on; at 0 it stops.
                if (unread() > 0 && unread() < unread_before) continue;
                break;
            }
            // Non-fatal codes such as a warning alert leave the session usable, so the next record
            // is tried.
            if (!gnutls_error_is_fatal(static_cast<int>(n))) continue;
            return failed(error_text(static_cast<int>(n)));
        }
    }
    // These are totals still waiting in the buffers, not what this call added.
    return GnutlsIoState{outgoing_.size(), plaintext_.size(), peer_closed_};
}

std::vector<std::uint8_t> GnutlsSession::take_plaintext() {
    std::vector<std::uint8_t> out = std::move(plaintext_);
    plaintext_.clear();
    return out;
}

support::Result<void, std::string> GnutlsSession::write_plaintext(const std::uint8_t* data,
                                                                  std::size_t len) {
    // Success here means queued, not sent; an error in sending it surfaces later from
    // process_new_packets.
    if (handshaking_) {
        early_.insert(early_.end(), data, data + len);
        return {};
    }
    std::size_t off = 0;
    for (int retries = 0; off < len;) {
        // One call takes at most one record: with 16384-byte records, 40000 bytes go as 16384,
        // 16384 and 7232. Zero length sends nothing.
        const ssize_t n = gnutls_record_send(session_, data + off, len - off);
        // The push never blocks, so a retry can only be a passing state.
        if ((n == GNUTLS_E_AGAIN || n == GNUTLS_E_INTERRUPTED) && ++retries < 16) continue;
        if (n < 0) return support::fail(error_text(static_cast<int>(n)));
        off += static_cast<std::size_t>(n);
    }
    return {};
}

std::vector<std::uint8_t> GnutlsSession::write_tls() {
    std::vector<std::uint8_t> out = std::move(outgoing_);
    outgoing_.clear();
    return out;
}

// Sends the closing alert without waiting for the peer's. It lands in outgoing_, so write_tls must
// still be called to deliver it.
void GnutlsSession::send_close_notify() {
    (void)gnutls_bye(session_, GNUTLS_SHUT_WR);
}

}  // namespace reef_client
