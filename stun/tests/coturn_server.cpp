// A coturn process on loopback for real-server tests.
#include "coturn_server.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <thread>

#include "stun/message.hpp"
#include "stun/writer.hpp"

// Runs a real TURN server as a child process with its files in a temporary directory, and supplies
// the clock, address conversions and UDP socket that tests use to talk to it. Construction picks
// ports, writes the configuration and spawns the server, but returns before it is listening, so
// callers check started() and then wait_ready(). Destruction stops and reaps the child before
// deleting its directory.
extern char** environ;

namespace coturn_test {

using coral_msg::SocketAddr;
namespace fs = std::filesystem;

// Reads the steady clock, so successive instants never go backwards when the system time is
// adjusted.
coral_agent::Instant now() {
    return coral_agent::Instant::from_nanos(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                                std::chrono::steady_clock::now().time_since_epoch())
                                                .count());
}

SocketAddr from_sockaddr(const sockaddr_in& sa) {
    std::array<std::uint8_t, 4> ip{};
    std::memcpy(ip.data(), &sa.sin_addr, 4);
    return SocketAddr::v4(ip, ntohs(sa.sin_port));
}

// IPv4 only: the family is fixed and just four address bytes are copied. They are already in
// network order, so only the port is swapped.
sockaddr_in to_sockaddr(const SocketAddr& a) {
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(a.port);
    std::memcpy(&sa.sin_addr, a.ip.data(), 4);
    return sa;
}

// The port is left at zero, so the kernel picks one and getsockname reads it back.
UdpSocket::UdpSocket() {
    fd_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd_ < 0 || bind(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) std::abort();
    socklen_t len = sizeof sa;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&sa), &len);
    local_ = from_sockaddr(sa);
}

UdpSocket::~UdpSocket() {
    close(fd_);
}

void UdpSocket::send(const coral_agent::Transmit& t) {
    send_to(t.data.bytes(), t.to);
}

void UdpSocket::send_to(coral_msg::Bytes b, const SocketAddr& to) {
    const auto sa = to_sockaddr(to);
    ::sendto(fd_, b.data(), b.size(), 0, reinterpret_cast<const sockaddr*>(&sa), sizeof sa);
}

// A timeout and a socket error both give nullopt; an empty datagram gives an empty buffer.
std::optional<std::pair<ByteVec, SocketAddr>> UdpSocket::recv(int timeout_ms) {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, timeout_ms) <= 0) return std::nullopt;
    // Larger than any UDP datagram, so nothing is cut off.
    ByteVec buf(65536);
    sockaddr_in sa{};
    socklen_t len = sizeof sa;
    const auto n =
        ::recvfrom(fd_, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&sa), &len);
    if (n < 0) return std::nullopt;
    buf.resize(static_cast<std::size_t>(n));
    return std::pair(std::move(buf), from_sockaddr(sa));
}

// The UDP probe stays bound while TCP is tried on the same number. Both are closed on return,
// which lets the server bind the port.
std::uint16_t free_port() {
    for (int attempt = 0; attempt < 50; ++attempt) {
        UdpSocket probe;
        const auto port = probe.local().port;
        if (port > 65000) continue;
        int tcp = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        auto sa = to_sockaddr(probe.local());
        const bool ok = bind(tcp, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
        close(tcp);
        if (ok) return port;
    }
    std::abort();
}

Coturn::Coturn(CoturnOptions options) {
    // mkdtemp writes the chosen name into this array, so it cannot be a string literal.
    char tmpl[] = "/tmp/kelp-coturn-XXXXXX";
    dir_ = mkdtemp(tmpl);
    port_ = free_port();
    ip_ = *SocketAddr::parse(options.listen_ip + ":0");
    const auto conf = dir_ / "turnserver.conf";
    {
        // The enclosing block closes the stream, so the whole configuration is on disk before the
        // server starts.
        std::ofstream out(conf);
        out << "listening-port=" << port_ << "\n"
            << "relay-ip=" << options.listen_ip << "\n"
            << "no-rfc5780\nfingerprint\n"
            << "stale-nonce=" << options.stale_nonce_secs << "\n"
            << "pidfile=" << (dir_ / "turnserver.pid").string() << "\n";
        if (options.cert.empty()) {
            out << "no-tls\nno-dtls\n";
        } else {
            // The first port is no longer held, so the probe could return it again.
            do {
                tls_port_ = free_port();
            } while (tls_port_ == port_);
            out << "tls-listening-port=" << tls_port_ << "\ncert=" << options.cert
                << "\npkey=" << options.pkey << "\n";
        }
        for (const auto& line : options.extra) out << line << "\n";
    }
    log_ = dir_ / "turnserver.log";
    std::vector<std::string> args = {"/usr/bin/turnserver",
                                     "-c",
                                     conf.string(),
                                     "--no-cli",
                                     "--listening-ip=" + options.listen_ip,
                                     "--lt-cred-mech",
                                     "--user=" + options.user,
                                     "--realm=" + options.realm,
                                     "--log-file=" + log_.string(),
                                     "--simple-log",
                                     "--no-stdout-log"};
    // These pointers refer into args, which must stay alive and unchanged until the spawn. The
    // list ends with a null.
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    // A pid of -1 makes started() false and tells the destructor there is no process to stop.
    if (posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
}

Coturn::~Coturn() {
    if (pid_ > 0) {
        kill(pid_, SIGTERM);
        // Allows about one second, 50 waits of 20 ms, for a clean exit.
        for (int i = 0; i < 50 && waitpid(pid_, nullptr, WNOHANG) == 0; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        // Zero means the child is still running. If the loop already reaped it, waitpid returns -1
        // and no signal goes to a pid that may have been reused.
        if (waitpid(pid_, nullptr, WNOHANG) == 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
    }
    std::error_code ec;
    // The error_code form keeps a failed removal from throwing out of the destructor.
    fs::remove_all(dir_, ec);
}

std::string Coturn::log_text() const {
    std::ifstream in(log_);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Tries for about five seconds, 50 waits of 100 ms. Each attempt uses a new socket and request,
// and only a response with that request's transaction id counts.
bool Coturn::wait_ready() const {
    for (int attempt = 0; attempt < 50; ++attempt) {
        UdpSocket sock;
        auto w = coral_msg::Message::builder_request(coral_msg::BINDING);
        (void)w.add_fingerprint();
        const auto req = std::move(w).finish();
        sock.send_to(req, address());
        if (auto got = sock.recv(100)) {
            auto m = coral_msg::message_from_bytes(got->first);
            if (m && m->is_response() &&
                m->transaction_id() == coral_msg::message_from_bytes(req)->transaction_id())
                return true;
        }
    }
    return false;
}

}  // namespace coturn_test
