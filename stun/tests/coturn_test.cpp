// A real peer: the coturn server, started on loopback with a generated configuration, answering
// requests built, sent, retransmitted and checked by the STUN layer over a real UDP socket.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <thread>

#include "stun/agent.hpp"
#include "stun/auth.hpp"
#include "stun/writer.hpp"

extern char** environ;

using namespace coral_agent;
using namespace coral_msg;

namespace {

using ByteVec = std::vector<std::uint8_t>;
namespace fs = std::filesystem;

constexpr std::uint16_t ALLOCATE = 0x003;
constexpr std::uint16_t REFRESH = 0x004;
const AttributeType REQUESTED_TRANSPORT{0x0019};
const AttributeType LIFETIME{0x000D};
const AttributeType XOR_RELAYED_ADDRESS{0x0016};
const ByteVec udp_transport = {17, 0, 0, 0};
const ByteVec ten_minutes = {0, 0, 0x02, 0x58};

Instant now() {
    return Instant::from_nanos(
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch()).count());
}

SocketAddr from_sockaddr(const sockaddr_in& sa) {
    std::array<std::uint8_t, 4> ip{};
    std::memcpy(ip.data(), &sa.sin_addr, 4);
    return SocketAddr::v4(ip, ntohs(sa.sin_port));
}

sockaddr_in to_sockaddr(const SocketAddr& a) {
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(a.port);
    std::memcpy(&sa.sin_addr, a.ip.data(), 4);
    return sa;
}

class UdpSocket {
public:
    UdpSocket() {
        fd_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (fd_ < 0 || bind(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) std::abort();
        socklen_t len = sizeof sa;
        getsockname(fd_, reinterpret_cast<sockaddr*>(&sa), &len);
        local_ = from_sockaddr(sa);
    }
    ~UdpSocket() { close(fd_); }
    UdpSocket(const UdpSocket&) = delete;
    UdpSocket& operator=(const UdpSocket&) = delete;

    const SocketAddr& local() const { return local_; }
    void send(const Transmit& t) {
        const auto sa = to_sockaddr(t.to);
        const auto b = t.data.bytes();
        ::sendto(fd_, b.data(), b.size(), 0, reinterpret_cast<const sockaddr*>(&sa), sizeof sa);
    }
    std::optional<std::pair<ByteVec, SocketAddr>> recv(int timeout_ms) {
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, timeout_ms) <= 0) return std::nullopt;
        ByteVec buf(2048);
        sockaddr_in sa{};
        socklen_t len = sizeof sa;
        const auto n = ::recvfrom(fd_, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&sa), &len);
        if (n < 0) return std::nullopt;
        buf.resize(static_cast<std::size_t>(n));
        return std::pair(std::move(buf), from_sockaddr(sa));
    }

private:
    int fd_ = -1;
    SocketAddr local_;
};

// A free loopback port for the server, for both UDP and TCP.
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

// One coturn process for one test, stopped and cleaned up at the end.
class Coturn {
public:
    explicit Coturn(int stale_nonce_secs) {
        char tmpl[] = "/tmp/kelp-coturn-XXXXXX";
        dir_ = mkdtemp(tmpl);
        port_ = free_port();
        const auto conf = dir_ / "turnserver.conf";
        std::ofstream(conf) << "listening-port=" << port_ << "\n"
                            << "relay-ip=127.0.0.1\n"
                            << "no-tls\nno-dtls\nno-rfc5780\nfingerprint\n"
                            << "stale-nonce=" << stale_nonce_secs << "\n"
                            << "pidfile=" << (dir_ / "turnserver.pid").string() << "\n";
        log_ = dir_ / "turnserver.log";
        std::vector<std::string> args = {"/usr/bin/turnserver",
                                         "-c",
                                         conf.string(),
                                         "--no-cli",
                                         "--listening-ip=127.0.0.1",
                                         "--lt-cred-mech",
                                         "--user=alice:wonderland",
                                         "--realm=kelp.test",
                                         "--log-file=" + log_.string(),
                                         "--simple-log",
                                         "--no-stdout-log"};
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
        if (posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ) != 0) pid_ = -1;
        posix_spawn_file_actions_destroy(&actions);
    }
    ~Coturn() {
        if (pid_ > 0) {
            kill(pid_, SIGTERM);
            for (int i = 0; i < 50 && waitpid(pid_, nullptr, WNOHANG) == 0; ++i)
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
            if (waitpid(pid_, nullptr, WNOHANG) == 0) {
                kill(pid_, SIGKILL);
                waitpid(pid_, nullptr, 0);
            }
        }
        std::error_code ec;
        fs::remove_all(dir_, ec);
    }
    Coturn(const Coturn&) = delete;
    Coturn& operator=(const Coturn&) = delete;

    bool started() const { return pid_ > 0; }
    SocketAddr address() const { return SocketAddr::v4({127, 0, 0, 1}, port_); }
    std::string log_text() const {
        std::ifstream in(log_);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }

private:
    fs::path dir_;
    fs::path log_;
    std::uint16_t port_ = 0;
    pid_t pid_ = -1;
};

struct Exchange {
    std::optional<ByteVec> response;  // accepted by the agent
    bool timed_out = false;
    bool refused = false;  // an answer to the request that the check turned down
    int transmissions = 0;
};

// Sends one request through the agent and waits, retransmitting as the agent asks, until a
// response passes `check` (and ends the transaction) or the request times out.
Exchange transact(StunAgent& agent, UdpSocket& sock, const ByteVec& request, const SocketAddr& server,
                  const MessageCheck& check) {
    Exchange ex;
    auto first = stun_agent_send_request_borrowed(agent, request, server, now());
    EXPECT_TRUE(first.ok());
    if (!first.ok()) return ex;
    sock.send(*first);
    ++ex.transmissions;
    while (true) {
        while (auto t = stun_agent_poll_transmit(agent, now())) {
            sock.send(*t);
            ++ex.transmissions;
        }
        const auto p = stun_agent_poll(agent, now());
        if (p.kind != StunAgentPollRet::Kind::WaitUntil) {
            ex.timed_out = p.kind == StunAgentPollRet::Kind::TimedOut;
            return ex;
        }
        const auto wait = p.wait_until.saturating_duration_since(now());
        const int timeout_ms = static_cast<int>(std::min<std::uint64_t>(wait.secs * 1000 + wait.nanos / 1000000 + 1, 1000));
        auto got = sock.recv(timeout_ms);
        if (!got) continue;
        auto msg = message_from_bytes(got->first);
        if (!msg.ok()) continue;
        if (stun_handle_message(agent, *msg, got->second, check)) {
            ex.response = std::move(got->first);
            return ex;
        }
        if (msg->is_response() && msg->transaction_id() == message_from_bytes(request)->transaction_id()) {
            ex.refused = true;
            return ex;
        }
    }
}

// A fast schedule so that an unresponsive server fails the test in seconds, not 39.5 s.
StunAgent fast_agent(const UdpSocket& sock) {
    RequestRto rto;
    rto.initial = Duration::from_millis(100);
    rto.final_retransmit_timeout = Duration::from_millis(800);
    return StunAgent::builder(TransportType::Udp, sock.local()).request_retransmits(rto).build();
}

ByteVec binding_request() {
    auto w = Message::builder_request(BINDING);
    EXPECT_TRUE(w.add_fingerprint().ok());
    return std::move(w).finish();
}

// Waits until the server answers BINDING requests.
bool wait_ready(const Coturn& server) {
    for (int attempt = 0; attempt < 50; ++attempt) {
        UdpSocket sock;
        auto agent = fast_agent(sock);
        const auto accept = MessageCheck([](const Message&, const StunRequestState*) { return true; });
        const auto req = binding_request();
        if (transact(agent, sock, req, server.address(), accept).response) return true;
    }
    return false;
}

// The long-term client's answer decides whether a response may end its request.
struct AuthCheck {
    LongTermClientAuth& auth;
    std::optional<Result<LongTermValidation, LongTermClientAuthError>> last;
    MessageCheck check() {
        return [this](const Message& msg, const StunRequestState* request) {
            if (request == nullptr) return false;  // the client expects nothing unasked
            last = auth.client_validate_incoming_message(msg);
            return last->ok();
        };
    }
};

ByteVec allocate_request(const LongTermClientAuth& auth) {
    auto w = Message::builder_request(ALLOCATE);
    EXPECT_TRUE(w.add_attribute(RawAttribute::create(REQUESTED_TRANSPORT, udp_transport)).ok());
    auto s = auth.client_sign_outgoing_message(std::move(w));
    EXPECT_TRUE(s.ok());
    EXPECT_TRUE(s->add_fingerprint().ok());
    return std::move(*s).finish();
}

ByteVec refresh_request(const LongTermClientAuth& auth) {
    auto w = Message::builder_request(REFRESH);
    EXPECT_TRUE(w.add_attribute(RawAttribute::create(LIFETIME, ten_minutes)).ok());
    auto s = auth.client_sign_outgoing_message(std::move(w));
    EXPECT_TRUE(s.ok());
    return std::move(*s).finish();
}

class CoturnTest : public ::testing::Test {
protected:
    void start(int stale_nonce_secs) {
        server_ = std::make_unique<Coturn>(stale_nonce_secs);
        ASSERT_TRUE(server_->started());
        ASSERT_TRUE(wait_ready(*server_)) << server_->log_text();
    }
    std::unique_ptr<Coturn> server_;
};

}  // namespace

TEST_F(CoturnTest, BindingReportsTheSocketsOwnAddress) {
    start(600);
    UdpSocket sock;
    auto agent = fast_agent(sock);
    const auto req = binding_request();
    const auto accept = MessageCheck([](const Message&, const StunRequestState* r) { return r != nullptr; });
    auto ex = transact(agent, sock, req, server_->address(), accept);
    ASSERT_TRUE(ex.response) << server_->log_text();
    auto msg = message_from_bytes(*ex.response);
    ASSERT_TRUE(msg.ok());
    EXPECT_TRUE(msg->has_class(MessageClass::Success));
    EXPECT_EQ(msg->transaction_id(), message_from_bytes(req)->transaction_id());
    auto mapped = msg->xor_mapped_address();
    ASSERT_TRUE(mapped.ok()) << msg->to_string();
    EXPECT_EQ(mapped->addr(msg->transaction_id()), sock.local());
    EXPECT_TRUE(agent.is_validated_peer(server_->address()));
    EXPECT_EQ(agent.outstanding_count(), 0u);
}

TEST_F(CoturnTest, LongTermCredentialsAnswerTheChallenge) {
    start(600);
    UdpSocket sock;
    auto agent = fast_agent(sock);
    LongTermClientAuth auth;
    auth.set_credentials({"alice", "wonderland"});
    AuthCheck check{auth, {}};

    auto ex = transact(agent, sock, allocate_request(auth), server_->address(), check.check());
    ASSERT_TRUE(ex.response) << server_->log_text();
    ASSERT_TRUE(check.last && check.last->ok());
    EXPECT_FALSE((*check.last)->validated);  // the 401 challenge
    EXPECT_EQ(message_from_bytes(*ex.response)->error_code()->code(), 401);
    ASSERT_EQ(auth.state(), LongTermClientAuth::State::Authenticating);
    EXPECT_EQ(auth.request_auth()->realm, "kelp.test");

    auto ok = transact(agent, sock, allocate_request(auth), server_->address(), check.check());
    ASSERT_TRUE(ok.response) << server_->log_text();
    auto msg = message_from_bytes(*ok.response);
    EXPECT_TRUE(msg->has_class(MessageClass::Success)) << msg->to_string();
    EXPECT_TRUE((*check.last)->validated);
    EXPECT_EQ(auth.state(), LongTermClientAuth::State::Authenticated);
    EXPECT_TRUE(msg->raw_attribute(XOR_RELAYED_ADDRESS));
}

TEST_F(CoturnTest, WrongPasswordEndsAfterTheSecond401) {
    start(600);
    UdpSocket sock;
    auto agent = fast_agent(sock);
    LongTermClientAuth auth;
    auth.set_credentials({"alice", "looking-glass"});
    AuthCheck check{auth, {}};
    auto first = transact(agent, sock, allocate_request(auth), server_->address(), check.check());
    ASSERT_TRUE(first.response) << server_->log_text();
    ASSERT_EQ(auth.state(), LongTermClientAuth::State::Authenticating);

    const auto second_req = allocate_request(auth);
    auto second = transact(agent, sock, second_req, server_->address(), check.check());
    EXPECT_FALSE(second.response);
    EXPECT_TRUE(second.refused);
    ASSERT_TRUE(check.last);
    ASSERT_FALSE(check.last->ok());
    EXPECT_EQ(check.last->error().reason, LongTermClientAuthError::Reason::Unauthorized);
    // The refused answer did not end the transaction: the owner decides to give up.
    auto pending = StunRequestMut::lookup(agent, message_from_bytes(second_req)->transaction_id());
    ASSERT_TRUE(pending);
    pending->cancel();
    EXPECT_EQ(stun_agent_poll(agent, now()).kind, StunAgentPollRet::Kind::Cancelled);
}

TEST_F(CoturnTest, StaleNonceIsAnsweredWith438Handling) {
    start(1);
    UdpSocket sock;
    auto agent = fast_agent(sock);
    LongTermClientAuth auth;
    auth.set_credentials({"alice", "wonderland"});
    AuthCheck check{auth, {}};
    ASSERT_TRUE(transact(agent, sock, allocate_request(auth), server_->address(), check.check()).response);
    ASSERT_TRUE(transact(agent, sock, allocate_request(auth), server_->address(), check.check()).response);
    ASSERT_EQ(auth.state(), LongTermClientAuth::State::Authenticated) << server_->log_text();
    const std::string old_nonce = auth.request_auth()->nonce;

    std::this_thread::sleep_for(std::chrono::milliseconds(2500));
    auto stale = transact(agent, sock, refresh_request(auth), server_->address(), check.check());
    ASSERT_TRUE(stale.response) << server_->log_text();
    EXPECT_EQ(message_from_bytes(*stale.response)->error_code()->code(), 438);
    EXPECT_FALSE((*check.last)->validated);
    EXPECT_NE(auth.request_auth()->nonce, old_nonce);
    EXPECT_EQ(auth.state(), LongTermClientAuth::State::Authenticated);

    auto refreshed = transact(agent, sock, refresh_request(auth), server_->address(), check.check());
    ASSERT_TRUE(refreshed.response) << server_->log_text();
    auto msg = message_from_bytes(*refreshed.response);
    EXPECT_TRUE(msg->has_class(MessageClass::Success)) << msg->to_string();
    EXPECT_TRUE((*check.last)->validated);
}
