// A GnuTLS client session driven without a socket: the operations the built-in TLS client needs
// and nothing more.
#pragma once

#include <gnutls/gnutls.h>

#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "support/result.hpp"
#include "turn/builtin_client.hpp"

namespace reef_client {

struct GnutlsIoState {
    std::size_t tls_bytes_to_write = 0;
    std::size_t plaintext_bytes_to_read = 0;
    bool peer_has_closed = false;
};

class GnutlsSession {
public:
    // A client session for `server_name` (DNS name or IP address), checked against it.
    static support::Result<std::unique_ptr<GnutlsSession>, std::string> create(
        const std::shared_ptr<BuiltinTlsConfig>& config, const std::string& server_name);
    ~GnutlsSession();
    GnutlsSession(const GnutlsSession&) = delete;
    GnutlsSession& operator=(const GnutlsSession&) = delete;

    void read_tls(const std::uint8_t* data, std::size_t len);
    support::Result<GnutlsIoState, std::string> process_new_packets();
    std::vector<std::uint8_t> take_plaintext();
    // Kept until the handshake is over, then encrypted.
    support::Result<void, std::string> write_plaintext(const std::uint8_t* data, std::size_t len);
    bool wants_write() const { return !outgoing_.empty(); }
    std::vector<std::uint8_t> write_tls();
    void send_close_notify();
    bool is_handshaking() const { return handshaking_; }

private:
    GnutlsSession() = default;
    static ssize_t push(gnutls_transport_ptr_t self, const void* data, size_t len);
    static ssize_t pull(gnutls_transport_ptr_t self, void* data, size_t len);
    support::Result<void, std::string> flush_early();
    std::size_t unread() const { return incoming_.size() - incoming_offset_; }

    gnutls_session_t session_ = nullptr;
    std::shared_ptr<BuiltinTlsConfig> config_;
    std::string server_name_;  // GnuTLS keeps a pointer to it for the session's life
    std::vector<std::uint8_t> incoming_;
    std::size_t incoming_offset_ = 0;
    std::vector<std::uint8_t> outgoing_;
    std::vector<std::uint8_t> plaintext_;
    std::vector<std::uint8_t> early_;
    std::optional<std::string> failure_;
    bool handshaking_ = true;
    bool peer_closed_ = false;
};

}  // namespace reef_client
