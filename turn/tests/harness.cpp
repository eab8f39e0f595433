// The real-socket driver and echo peers of the TURN tests.
#include "harness.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>

namespace turn_test {

using coturn_test::from_sockaddr;
using coturn_test::now;
using coturn_test::to_sockaddr;
using namespace reef_client;

namespace {

// Asks the kernel for the address, as the port is usually one it picked itself. The buffer is IPv4
// only, like the sockets here.
SocketAddr local_of(int fd) {
    sockaddr_in sa{};
    socklen_t len = sizeof sa;
    getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
    return from_sockaddr(sa);
}

}  // namespace

// Connects with a blocking call and gives null on failure, after closing the descriptor if there
// was one. On success the TcpConn owns it.
std::unique_ptr<TcpConn> TcpConn::connect_to(const SocketAddr& to) {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const auto sa = to_sockaddr(to);
    if (fd < 0 || connect(fd, reinterpret_cast<const sockaddr*>(&sa), sizeof sa) != 0) {
        if (fd >= 0) close(fd);
        return nullptr;
    }
    return std::make_unique<TcpConn>(fd);
}

// Takes over the descriptor, which must already be connected, and closes it in the destructor.
TcpConn::TcpConn(int fd) : fd_(fd), local_(local_of(fd)) {
    const int one = 1;
    // Small writes leave at once instead of waiting for earlier data to be acknowledged.
    setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

TcpConn::~TcpConn() {
    close(fd_);
}

// One send may take only part of the data, so the loop continues from off until all of it is gone.
// False means the connection failed, possibly after some of the bytes were sent.
bool TcpConn::write_all(coral_msg::Bytes b) {
    std::size_t off = 0;
    while (off < b.size()) {
        // MSG_NOSIGNAL turns a write to a closed connection into an error return; otherwise
        // SIGPIPE would end the test process.
        const auto n = ::send(fd_, b.data() + off, b.size() - off, MSG_NOSIGNAL);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        off += static_cast<std::size_t>(n);
    }
    return true;
}

// Takes what has arrived, up to 64 KiB, without waiting. An empty result alone does not mean the
// end: the caller has to look at closed as well.
ByteVec TcpConn::read_some(bool& closed) {
    ByteVec buf(65536);
    const auto n = ::recv(fd_, buf.data(), buf.size(), MSG_DONTWAIT);
    // Zero bytes is an orderly end of the stream. Of the errors, those that only mean "nothing
    // right now" or "interrupted" leave the connection open.
    closed = n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR);
    buf.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
    return buf;
}

UdpEchoPeer::UdpEchoPeer() {
    thread_ = std::thread([this] {
        while (!stop_) {
            if (auto got = sock_.recv(20)) sock_.send_to(got->first, got->second);
        }
    });
}

// The flag is set before the join, which would otherwise wait forever. Joining here also keeps the
// socket alive until the thread has stopped using it.
UdpEchoPeer::~UdpEchoPeer() {
    stop_ = true;
    thread_.join();
}

// The port is left at zero, so the kernel picks a free one. The address is read after bind and
// before the thread starts, so it is ready once the constructor returns.
TcpEchoPeer::TcpEchoPeer() {
    listen_fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (listen_fd_ < 0 || bind(listen_fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 ||
        listen(listen_fd_, 8) != 0)
        std::abort();
    addr_ = local_of(listen_fd_);
    thread_ = std::thread([this] {
        // The connections belong to the thread and close when its function ends.
        std::vector<std::unique_ptr<TcpConn>> conns;
        while (!stop_) {
            // Slot 0 is the listener and slot i belongs to conns[i - 1]; the loop below depends on
            // this order.
            std::vector<pollfd> fds{{listen_fd_, POLLIN, 0}};
            for (auto& c : conns) fds.push_back({c->fd(), POLLIN, 0});
            // The 20 ms limit lets the thread notice stop_ even when nothing arrives.
            if (::poll(fds.data(), fds.size(), 20) <= 0) continue;
            if (fds[0].revents & POLLIN) {
                const int fd = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
                // The new connection has no slot in fds yet. The loop below runs over fds, so it
                // is served from the next round on.
                if (fd >= 0) conns.push_back(std::make_unique<TcpConn>(fd));
            }
            for (std::size_t i = 1; i < fds.size(); ++i) {
                if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
                bool closed = false;
                auto bytes = conns[i - 1]->read_some(closed);
                if (!bytes.empty()) conns[i - 1]->write_all(bytes);
            }
        }
    });
}

// The thread polls the listener, so that is closed only after the join.
TcpEchoPeer::~TcpEchoPeer() {
    stop_ = true;
    thread_.join();
    close(listen_fd_);
}

// The client talks to the front socket and the server sees the back socket. Just the first
// datagram from the client is lost, which forces a retransmission; everything after it is passed
// on in both directions.
LossyUdpRelay::LossyUdpRelay(const SocketAddr& server) : server_(server) {
    thread_ = std::thread([this] {
        std::optional<SocketAddr> client;
        while (!stop_) {
            pollfd fds[2] = {{front_.fd(), POLLIN, 0}, {back_.fd(), POLLIN, 0}};
            if (::poll(fds, 2, 20) <= 0) continue;
            if (fds[0].revents & POLLIN) {
                if (auto got = front_.recv(0)) {
                    // The sender is remembered even for the dropped datagram, and replies go to
                    // whichever address sent last.
                    client = got->second;
                    if (dropped_ == 0) {
                        ++dropped_;
                    } else {
                        back_.send_to(got->first, server_);
                    }
                }
            }
            // Until a client has been heard from, there is nowhere to send a reply.
            if ((fds[1].revents & POLLIN) && client) {
                if (auto got = back_.recv(0)) front_.send_to(got->first, *client);
            }
        }
    });
}

LossyUdpRelay::~LossyUdpRelay() {
    stop_ = true;
    thread_.join();
}

// The socket comes first because the client must be told its local address. Null means the client
// could not be created.
std::unique_ptr<Driver> Driver::udp(const SocketAddr& server, TurnConfig config) {
    std::unique_ptr<Driver> d(new Driver);
    d->server_ = server;
    d->udp_ = std::make_unique<coturn_test::UdpSocket>();
    auto c = turn_client_allocate(d->udp_->local(), server, std::move(config));
    if (!c) return nullptr;
    d->client_.emplace(std::move(*c));
    return d;
}

std::unique_ptr<Driver> Driver::tcp(const SocketAddr& server, TurnConfig config) {
    std::unique_ptr<Driver> d(new Driver);
    d->server_ = server;
    auto conn = TcpConn::connect_to(server);
    if (!conn) return nullptr;
    auto c = turn_client_tcp_allocate(conn->local(), server, std::move(config));
    if (!c) return nullptr;
    // conn->local() is read before the pointer moves: the move happens inside the assignment,
    // after both sides have been evaluated. The local address is the key by which send and step
    // find the connection.
    d->tcp_[conn->local()] = std::move(conn);
    d->client_.emplace(std::move(*c));
    return d;
}

// Null means that the TCP connection failed. If the client itself is refused, the driver is
// returned with refusal set and no client inside, so a test must look at refusal before it calls
// step or send_to.
std::unique_ptr<Driver> Driver::openssl(TransportType transport, const SocketAddr& server,
                                        TurnConfig config, std::optional<std::string> server_name) {
    std::unique_ptr<Driver> d(new Driver);
    d->server_ = server;
    SocketAddr local;
    if (transport == TransportType::Tcp) {
        auto conn = TcpConn::connect_to(server);
        if (!conn) return nullptr;
        // Copied out first, as conn is empty after the move on the next line.
        local = conn->local();
        d->tcp_[local] = std::move(conn);
    } else {
        d->udp_ = std::make_unique<coturn_test::UdpSocket>();
        local = d->udp_->local();
    }
    auto c = TurnClientOpensslTls::allocate(transport, local, server, std::move(config),
                                            make_openssl_client_context(transport),
                                            std::move(server_name));
    if (!c) {
        d->refusal = c.error();
        return d;
    }
    d->client_.emplace(std::move(*c));
    return d;
}

// The connection is made before the CA file is read, so an unreachable server gives null even if
// the file is bad. A bad file or a refused client is reported through refusal instead, on a driver
// without a client.
std::unique_ptr<Driver> Driver::builtin(const SocketAddr& server, TurnConfig config,
                                        const std::string& server_name,
                                        const std::string& ca_file) {
    std::unique_ptr<Driver> d(new Driver);
    d->server_ = server;
    auto conn = TcpConn::connect_to(server);
    if (!conn) return nullptr;
    const auto local = conn->local();
    d->tcp_[local] = std::move(conn);
    auto tls = BuiltinTlsConfig::create(std::filesystem::path(ca_file));
    if (!tls) {
        d->refusal = tls.error();
        return d;
    }
    auto c = TurnClientBuiltinTls::allocate(local, server, std::move(config), server_name, *tls);
    if (!c) {
        d->refusal = c.error();
        return d;
    }
    d->client_.emplace(std::move(*c));
    return d;
}

void Driver::send(const coral_agent::Transmit& t) {
    // Set once anything leaves in a form that parses as STUN, and never cleared here. With TLS or
    // DTLS it shows that a message went out unencrypted.
    if (coral_msg::message_from_bytes(t.data.bytes()).ok()) sent_plain_stun = true;
    if (t.transport == TransportType::Udp) {
        udp_->send(t);
        return;
    }
    // The sending address selects the connection. Data for one that has been closed meanwhile is
    // dropped.
    auto it = tcp_.find(t.from);
    if (it != tcp_.end()) it->second->write_all(t.data.bytes());
}

// TCP data is joined per peer, since chunk borders mean nothing in a stream, while each UDP
// payload stays an entry of its own. Both are copied, as the data may point into the caller's
// receive buffer.
void Driver::deliver(TurnClientRecvRet r) {
    if (r.kind != TurnClientRecvRet::Kind::PeerData) return;
    const auto b = r.data->data.as_slice();
    if (r.data->transport == TransportType::Tcp) {
        auto& s = stream_data[r.data->peer];
        s.insert(s.end(), b.begin(), b.end());
    } else {
        datagrams.emplace_back(r.data->peer, ByteVec(b.begin(), b.end()));
    }
}

// One turn of the event loop: send what is queued, act on what the client asks for, sleep until a
// socket is ready or a timer is due, then hand over what arrived. It waits for at most
// max_wait_ms.
void Driver::step(int max_wait_ms) {
    auto t0 = now();
    while (auto t = client_->poll_transmit(t0)) send(*t);
    coral_agent::Instant wake =
        t0.add(coral_agent::Duration::from_millis(static_cast<std::uint64_t>(max_wait_ms)));
    // Polling goes on until the client names a wake-up time or reports that it is closed; the
    // limit of 64 stops a client that never does either.
    for (int guard = 0; guard < 64; ++guard) {
        const auto r = client_->poll(t0);
        if (r.kind == TurnPollRet::Kind::WaitUntil) {
            wake = std::min(wake, r.wait_until);
            break;
        }
        if (r.kind == TurnPollRet::Kind::Closed) {
            closed = true;
            break;
        }
        if (r.kind == TurnPollRet::Kind::AllocateTcpSocket) {
            // A failed connection is reported as an empty address, so the client learns of it
            // instead of waiting.
            auto conn = TcpConn::connect_to(server_);
            std::optional<SocketAddr> local;
            if (conn) local = conn->local();
            (void)client_->allocated_tcp_socket(r.id, r.socket, r.peer_addr, local, t0);
            // Stored before the next sending loop, because whatever the client now wants to send
            // from this address needs the entry to be found.
            if (conn) tcp_[conn->local()] = std::move(conn);
        } else if (r.kind == TurnPollRet::Kind::TcpClose) {
            closed_sockets.push_back(r.local_addr);
            // Erasing the entry destroys the TcpConn and thereby closes the socket.
            tcp_.erase(r.local_addr);
        }
        while (auto t = client_->poll_transmit(t0)) send(*t);
    }
    while (auto t = client_->poll_transmit(t0)) send(*t);
    while (auto e = client_->poll_event()) events.push_back(*e);

    // The clock is read again because connecting above may have taken time. A wake-up time already
    // past gives a wait of zero.
    const auto wait = wake.saturating_duration_since(now());
    const int timeout = static_cast<int>(std::min<std::uint64_t>(
        wait.secs * 1000 + wait.nanos / 1000000, static_cast<std::uint64_t>(max_wait_ms)));
    // The UDP socket, if there is one, takes slot 0 and the TCP connections follow in the order of
    // keys, which is how the loops below match results to sockets.
    std::vector<pollfd> fds;
    std::vector<SocketAddr> keys;
    if (udp_) fds.push_back({udp_->fd(), POLLIN, 0});
    for (auto& [local, c] : tcp_) {
        fds.push_back({c->fd(), POLLIN, 0});
        keys.push_back(local);
    }
    if (::poll(fds.data(), fds.size(), timeout) <= 0) return;
    std::size_t i = 0;
    if (udp_) {
        if (fds[0].revents & POLLIN) {
            // Reads until nothing is left, so a burst of datagrams is handled in one step.
            while (auto got = udp_->recv(0)) {
                Transmit t{coral_msg::Data::borrowed(got->first), TransportType::Udp, got->second,
                           udp_->local()};
                deliver(client_->recv(std::move(t), now()));
            }
        }
        i = 1;
    }
    for (std::size_t k = 0; k < keys.size(); ++k, ++i) {
        if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
        // Looked up again by key, because entries are erased while this loop runs.
        auto it = tcp_.find(keys[k]);
        if (it == tcp_.end()) continue;
        bool eof = false;
        auto bytes = it->second->read_some(eof);
        // Nothing came and the connection is still open, so there is nothing to report. At the end
        // of the stream the client does get a call, even with no bytes.
        if (bytes.empty() && !eof) continue;
        Transmit t{coral_msg::Data::borrowed(bytes), TransportType::Tcp, server_, keys[k]};
        deliver(client_->recv(std::move(t), now()));
        // One read can hold several messages. recv returns at most one result, so the rest are
        // fetched here.
        while (auto pd = client_->poll_recv(now())) {
            TurnClientRecvRet r = TurnClientRecvRet::peer_data(std::move(*pd));
            deliver(std::move(r));
        }
        // Comes last, so bytes that arrived together with the end of the stream are delivered
        // before the socket closes.
        if (eof) tcp_.erase(keys[k]);
    }
    while (auto e = client_->poll_event()) events.push_back(*e);
}

// The condition is tested before the deadline, so one that already holds succeeds even with a
// timeout of zero. Each step waits at most 50 ms, which limits how late the timeout is noticed.
bool Driver::run_until(const std::function<bool()>& done, int timeout_ms) {
    const auto end =
        now().add(coral_agent::Duration::from_millis(static_cast<std::uint64_t>(timeout_ms)));
    while (!done()) {
        if (now() >= end) return false;
        step(50);
    }
    return true;
}

bool Driver::has_event(TurnEvent::Kind kind) const {
    return std::any_of(events.begin(), events.end(),
                       [&](const TurnEvent& e) { return e.kind == kind; });
}

// Gives the address of the first allocation; later ones are not considered.
std::optional<SocketAddr> Driver::relayed() const {
    for (const auto& e : events)
        if (e.kind == TurnEvent::Kind::AllocationCreated) return e.addr;
    return std::nullopt;
}

// False means that the client refused the payload. True does not promise that it has left: the
// client may accept it and return nothing to send yet.
bool Driver::send_to(const SocketAddr& peer, coral_msg::Bytes payload) {
    const auto transport = client_->protocol().allocation_transport();
    auto t = client_->send_to(transport, peer, coral_msg::Data::borrowed(payload), now());
    if (!t) return false;
    if (*t) send(**t);
    // Records held back for now, and any further chunks, leave with the next step.
    while (auto more = client_->poll_transmit(now())) send(*more);
    return true;
}

}  // namespace turn_test
