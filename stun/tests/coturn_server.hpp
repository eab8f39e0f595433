// Test support for real-server tests of the STUN and TURN layers: the wall clock as an Instant,
// a loopback UDP socket, free loopback ports, and one coturn process started on loopback from a
// generated configuration and stopped, with its files removed, when the object goes.
#pragma once

#include <netinet/in.h>
#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "stun/agent.hpp"

namespace coturn_test {

using ByteVec = std::vector<std::uint8_t>;

coral_agent::Instant now();
coral_msg::SocketAddr from_sockaddr(const sockaddr_in& sa);
sockaddr_in to_sockaddr(const coral_msg::SocketAddr& a);

class UdpSocket {
public:
    UdpSocket();
    ~UdpSocket();
    UdpSocket(const UdpSocket&) = delete;
    UdpSocket& operator=(const UdpSocket&) = delete;

    int fd() const { return fd_; }
    const coral_msg::SocketAddr& local() const { return local_; }
    void send(const coral_agent::Transmit& t);
    void send_to(coral_msg::Bytes bytes, const coral_msg::SocketAddr& to);
    std::optional<std::pair<ByteVec, coral_msg::SocketAddr>> recv(int timeout_ms);

private:
    int fd_ = -1;
    coral_msg::SocketAddr local_;
};

// A loopback port free for both UDP and TCP.
std::uint16_t free_port();

struct CoturnOptions {
    int stale_nonce_secs = 600;
    std::string user = "alice:wonderland";
    std::string realm = "kelp.test";
    // Further configuration lines, "name=value" or a bare flag.
    std::vector<std::string> extra;
    // With a certificate and key, TLS and DTLS listen on a port of their own.
    std::string cert;
    std::string pkey;
    // The address it listens and relays on (inside a test's network namespace it may be another).
    std::string listen_ip = "127.0.0.1";
};

class Coturn {
public:
    explicit Coturn(CoturnOptions options = {});
    explicit Coturn(int stale_nonce_secs)
        : Coturn(CoturnOptions{stale_nonce_secs, "alice:wonderland", "kelp.test", {}, {}, {}}) {}
    ~Coturn();
    Coturn(const Coturn&) = delete;
    Coturn& operator=(const Coturn&) = delete;

    bool started() const { return pid_ > 0; }
    coral_msg::SocketAddr address() const { return with_port(port_); }
    coral_msg::SocketAddr tls_address() const { return with_port(tls_port_); }
    std::string log_text() const;
    // Waits until the server answers BINDING requests over UDP.
    bool wait_ready() const;

private:
    coral_msg::SocketAddr with_port(std::uint16_t port) const {
        auto a = ip_;
        a.port = port;
        return a;
    }
    coral_msg::SocketAddr ip_;
    std::filesystem::path dir_;
    std::filesystem::path log_;
    std::uint16_t port_ = 0;
    std::uint16_t tls_port_ = 0;
    pid_t pid_ = -1;
};

}  // namespace coturn_test
