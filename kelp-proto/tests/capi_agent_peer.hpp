// A test peer around one agent with one stream and one component, driven only through the public
// header: it owns real loopback sockets, runs the poll and transmit loops with the monotonic
// clock, opens the TCP connections the agent asks for and feeds every received byte back in.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kelp_proto.h"

namespace capi_peer {

// Runs a real agent against loopback sockets and mirrors what it reports in fields that tests can
// read. Peer::step polls the agent, turns each event into a field change or a socket action, then
// sends what the agent wants sent. drive steps all its peers, waits on their sockets and passes
// readable ones to on_readable, which feeds the agent and fills received. Host candidates are
// added first, connect_pair then swaps them and waits for a selected pair, and exchange works only
// after that. Times are monotonic nanoseconds, so values from different peers can be compared.
inline int64_t now_ns() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

// sin_addr already holds the bytes in network order and is passed as it is, while the port is
// converted. The result is a new object: on_readable frees its two, whereas add_host and allocate
// hand theirs on and don't free them.
inline KelpAddress* to_kelp(const sockaddr_in& sa) {
    return kelp_address_new_from_bytes(KELP_ADDRESS_FAMILY_IPV4,
                                       reinterpret_cast<const uint8_t*>(&sa.sin_addr),
                                       ntohs(sa.sin_port));
}

// Works for IPv4 only. The buffer has room for a 16-byte address, but only the first four bytes
// reach the result.
inline sockaddr_in from_kelp(const KelpAddress* a) {
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    uint8_t bytes[16];
    kelp_address_get_address_bytes(a, bytes);
    std::memcpy(&sa.sin_addr, bytes, 4);
    sa.sin_port = htons(kelp_address_get_port(a));
    return sa;
}

// Both sides are in network byte order, so they compare without conversion. The family and the
// padding are ignored.
inline bool same(const sockaddr_in& a, const sockaddr_in& b) {
    return a.sin_addr.s_addr == b.sin_addr.s_addr && a.sin_port == b.sin_port;
}

// Port 0 lets bind pick a free port, which keeps tests from colliding; local_of then reads back
// the number that was chosen.
inline sockaddr_in loopback(uint16_t port = 0, const char* ip = "127.0.0.1") {
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    inet_pton(AF_INET, ip, &sa.sin_addr);
    sa.sin_port = htons(port);
    return sa;
}

// Must run after bind or connect, because before that the system has not yet assigned the port.
inline sockaddr_in local_of(int fd) {
    sockaddr_in sa{};
    socklen_t len = sizeof sa;
    getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
    return sa;
}

// A plain record that does not close its descriptor, so copies are harmless; ~Peer closes those
// held in sockets. send_transmit finds the way out by comparing local, and for connections remote
// as well.
struct Socket {
    enum class Kind { Udp, TcpListener, TcpConnection };
    Kind kind;
    // Becomes -1 once the remote end has closed. The entry itself stays, so the indices that drive
    // collected remain valid.
    int fd;
    sockaddr_in local;
    sockaddr_in remote{};  // TcpConnection
};

class Peer {
public:
    Peer(bool controlling, const char* ufrag, const char* passwd) {
        agent = kelp_agent_new(controlling, false);
        stream = kelp_agent_add_stream(agent);
        component = kelp_stream_add_component(stream);
        credentials = kelp_credentials_new(ufrag, passwd);
        // The same credentials object is kept for introduce_to, which gives it to the other peer,
        // and is freed only in the destructor.
        kelp_stream_set_local_credentials(stream, credentials);
        // Both records are cleared before the first copy and again in the destructor, so they must
        // hold null pointers until a pair is selected.
        std::memset(&selected_local, 0, sizeof selected_local);
        std::memset(&selected_remote, 0, sizeof selected_remote);
    }
    ~Peer() {
        kelp_candidate_clear(&selected_local);
        kelp_candidate_clear(&selected_remote);
        for (auto& s : sockets)
            if (s.fd >= 0) close(s.fd);
        // The handles are released from the inside out: component, stream, and the agent last.
        kelp_credentials_free(credentials);
        kelp_component_unref(component);
        kelp_stream_unref(stream);
        kelp_agent_unref(agent);
    }
    // A copy would close the same descriptors and release the same handles twice.
    Peer(const Peer&) = delete;
    Peer& operator=(const Peer&) = delete;

    // A UDP socket on loopback (or `ip`) with a host candidate for it.
    sockaddr_in add_udp_host(const char* ip = "127.0.0.1") {
        const sockaddr_in local = open_udp(ip);
        // This priority is higher than both TCP priorities in add_tcp_host, so UDP ranks first
        // when a peer offers both.
        add_host(KELP_TRANSPORT_TYPE_UDP, local, KELP_TCP_TYPE_NONE, 2130706431u);
        return local;
    }
    // Opens and records the socket without telling the agent about it, so no candidate exists for
    // it until somebody adds one.
    sockaddr_in open_udp(const char* ip = "127.0.0.1") {
        int fd = socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in sa = loopback(0, ip);
        EXPECT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
        // Non-blocking, so that a read with nothing waiting returns at once and cannot stall
        // drive, which serves all peers on one thread.
        fcntl(fd, F_SETFL, O_NONBLOCK);
        sockets.push_back({Socket::Kind::Udp, fd, local_of(fd)});
        return local_of(fd);
    }
    // A listening TCP socket with a passive host candidate, and an active one (port 9).
    void add_tcp_host() {
        int fd = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in sa = loopback();
        EXPECT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
        EXPECT_EQ(listen(fd, 8), 0);
        fcntl(fd, F_SETFL, O_NONBLOCK);
        const sockaddr_in local = local_of(fd);
        sockets.push_back({Socket::Kind::TcpListener, fd, local});
        add_host(KELP_TRANSPORT_TYPE_TCP, local, KELP_TCP_TYPE_PASSIVE, 2122318847u);
        // No socket stands behind the active candidate. A connection is opened in allocate only
        // when the agent asks for one.
        add_host(KELP_TRANSPORT_TYPE_TCP, loopback(9), KELP_TCP_TYPE_ACTIVE, 2126512895u);
    }

    void add_host(KelpTransportType transport, const sockaddr_in& at, KelpTcpType tcp_type,
                  uint32_t priority) {
        KelpGatheredCandidate g;
        // kelp_candidate_init is given only the candidate part, so the rest of the record has to
        // be zeroed here.
        std::memset(&g, 0, sizeof g);
        // The counter gives each host candidate of this peer its own foundation: "1", then "2",
        // and so on.
        const std::string foundation = std::to_string(next_foundation_++);
        ASSERT_EQ(kelp_candidate_init(&g.candidate, 1, KELP_CANDIDATE_TYPE_HOST, transport,
                                      foundation.c_str(), to_kelp(at)),
                  KELP_ERROR_SUCCESS);
        kelp_candidate_set_priority(&g.candidate, priority);
        kelp_candidate_set_tcp_type(&g.candidate, tcp_type);
        EXPECT_TRUE(kelp_stream_add_local_gathered_candidate(stream, &g));
        EXPECT_EQ(g.candidate.foundation, nullptr);  // taken over
    }

    // Tells `other` our credentials and every local candidate.
    void introduce_to(Peer& other) {
        // Works in one direction only: our local side becomes the remote side of the other peer.
        // connect_pair calls it once each way.
        kelp_stream_set_remote_credentials(other.stream, credentials);
        size_t n = 0;
        // A null array asks for the count alone. The second call takes n as the capacity and fills
        // that many entries.
        kelp_stream_get_local_candidates(stream, &n, nullptr);
        std::vector<KelpCandidate> cands(n);
        kelp_stream_get_local_candidates(stream, &n, cands.data());
        for (auto& c : cands) {
            kelp_stream_add_remote_candidate(other.stream, &c);
            // The listed candidates belong to the caller, and the other stream doesn't need them
            // after the add, so each is released here.
            kelp_candidate_clear(&c);
        }
    }

    // Poll and transmit until the agent asks to wait.
    void step(int64_t now) {
        KelpAgentPoll p;
        kelp_agent_poll_init(&p);
        // The limit ends the loop if the agent keeps producing events and never asks to wait, so a
        // test fails instead of hanging.
        for (int guard = 0; guard < 1000; ++guard) {
            kelp_agent_poll(agent, now, &p);
            // Read before the clear, because kelp_agent_poll_clear resets the tag to CLOSED and
            // the loop would otherwise stop after its first event.
            const uint32_t tag = p.tag;
            handle_poll(p, now);
            kelp_agent_poll_clear(&p);
            if (tag == KELP_AGENT_POLL_WAIT_UNTIL || tag == KELP_AGENT_POLL_CLOSED) break;
        }
        // Comes after polling, since that is what creates new checks and requests. It also runs
        // after a CLOSED tag, so parting messages still go out.
        flush(now);
    }

    void flush(int64_t now) {
        KelpTransmit t;
        kelp_transmit_init(&t);
        for (int guard = 0; guard < 1000; ++guard) {
            kelp_agent_poll_transmit(agent, now, &t);
            // A null destination means that nothing is left to send at this time.
            if (t.to == nullptr) break;
            send_transmit(t);
            kelp_transmit_clear(&t);
        }
    }

    // Picks the socket by transport and source address. TCP also needs the destination: two
    // connections accepted by one listener share its local address and port and differ only in
    // remote. A transmission without a matching socket fails the test.
    void send_transmit(const KelpTransmit& t) {
        const sockaddr_in from = from_kelp(t.from), to = from_kelp(t.to);
        ++transmits_sent;
        if (watch) watch(true, t.data, t.data_len);
        for (auto& s : sockets) {
            if (t.transport == KELP_TRANSPORT_TYPE_UDP && s.kind == Socket::Kind::Udp &&
                same(s.local, from)) {
                sendto(s.fd, t.data, t.data_len, 0, reinterpret_cast<const sockaddr*>(&to),
                       sizeof to);
                return;
            }
            if (t.transport == KELP_TRANSPORT_TYPE_TCP && s.kind == Socket::Kind::TcpConnection &&
                same(s.local, from) && same(s.remote, to)) {
                // MSG_NOSIGNAL turns a write to a closed connection into an error the check
                // reports, where SIGPIPE would end the whole test program. A short write counts as
                // a failure too, as it would cut a frame.
                EXPECT_EQ(send(s.fd, t.data, t.data_len, MSG_NOSIGNAL),
                          static_cast<ssize_t>(t.data_len));
                return;
            }
        }
        ADD_FAILURE() << "no socket for a transmission";
    }

    // Reads what is waiting on `s` and hands it to the agent.
    void on_readable(Socket& s, int64_t now) {
        // Large enough for any UDP datagram. TCP bytes beyond it stay in the kernel, and the next
        // pass of drive finds the socket readable again.
        uint8_t buf[65536];
        if (s.kind == Socket::Kind::TcpListener) {
            int fd = accept(s.fd, nullptr, nullptr);
            if (fd < 0) return;
            fcntl(fd, F_SETFL, O_NONBLOCK);
            sockaddr_in remote{};
            socklen_t len = sizeof remote;
            getpeername(fd, reinterpret_cast<sockaddr*>(&remote), &len);
            // Parked instead of added to sockets, because s refers into that vector and growing it
            // could move the element. drive adopts the connection at the end of its pass.
            pending_sockets_.push_back({Socket::Kind::TcpConnection, fd, local_of(fd), remote});
            return;
        }
        sockaddr_in from{};
        socklen_t len = sizeof from;
        ssize_t n;
        if (s.kind == Socket::Kind::Udp) {
            n = recvfrom(s.fd, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
        } else {
            n = recv(s.fd, buf, sizeof buf, 0);
            // recv on a connection does not report a sender, so the address stored at accept or
            // connect time stands in for it.
            from = s.remote;
        }
        // Zero means a closed connection for TCP only; for UDP it is an empty datagram, and the
        // socket stays open.
        if (n == 0 && s.kind == Socket::Kind::TcpConnection) {
            close(s.fd);
            s.fd = -1;  // the peer closed; poll skips it
        }
        if (n <= 0) return;
        if (watch) watch(false, buf, static_cast<size_t>(n));
        KelpAddress* f = to_kelp(from);
        KelpAddress* t = to_kelp(s.local);
        KelpStreamIncomingData reply;
        kelp_stream_handle_incoming_data(
            stream, 1,
            s.kind == Socket::Kind::Udp ? KELP_TRANSPORT_TYPE_UDP : KELP_TRANSPORT_TYPE_TCP, f, t,
            buf, static_cast<size_t>(n), now, &reply);
        kelp_address_free(f);
        kelp_address_free(t);
        if (reply.data != nullptr) {
            // UDP data is handed back as the caller's own datagram.
            EXPECT_EQ(reply.data, buf);
            EXPECT_EQ(reply.data_len, static_cast<size_t>(n));
            // Copied, because the data lies in the stack buffer of this call.
            received.emplace_back(reply.data, reply.data + reply.data_len);
        }
        // Set when the stream holds data of its own, such as several messages that arrived in one
        // TCP read.
        if (reply.have_more_data) drain_recv();
    }

    // Reads until the stream returns null. Each buffer is the caller's to release with
    // kelp_free_data once it has been copied.
    void drain_recv() {
        size_t cid = 0, len = 0;
        while (uint8_t* data = kelp_stream_poll_recv(stream, &cid, &len)) {
            received.emplace_back(data, data + len);
            kelp_free_data(data);
        }
    }

    void adopt_pending_sockets() {
        for (auto& s : pending_sockets_) sockets.push_back(s);
        pending_sockets_.clear();
    }

    KelpAgent* agent;
    KelpStream* stream;
    KelpComponent* component;
    KelpCredentials* credentials;
    std::vector<Socket> sockets;
    uint32_t state = KELP_COMPONENT_CONNECTION_STATE_NEW;
    std::vector<uint32_t> states;
    // Counts selections, not distinct pairs, so a change to another pair raises it again.
    int selected_pairs = 0;
    KelpCandidate selected_local;
    KelpCandidate selected_remote;
    uint32_t selected_turn_transport = 0;
    bool selected_relayed = false;
    // The last time the agent asked to be polled again, on the clock of now_ns; drive sleeps no
    // longer than the earliest of these.
    int64_t wake = 0;
    // Counts before a socket is looked up and includes the messages that exchange sends directly.
    int transmits_sent = 0;
    // Holds application data only, one entry per message. What the agent consumes itself does not
    // show up here.
    std::vector<std::vector<uint8_t>> received;
    std::vector<std::string> gathered_sdp;
    bool gathering_complete = false;
    bool closed = false;
    // Gathered candidates go to the stream unless this is cleared, after this sees them.
    bool add_gathered = true;
    std::function<void(KelpGatheredCandidate&)> adjust_gathered;
    // Sees every datagram or segment sent (true) and received (false), before the agent does.
    std::function<void(bool sent, const uint8_t* data, size_t len)> watch;

private:
    // The record is valid only until step clears it, so whatever must outlast this call is copied.
    void handle_poll(KelpAgentPoll& p, int64_t now) {
        switch (p.tag) {
            case KELP_AGENT_POLL_WAIT_UNTIL:
                wake = p.data.wait_until;
                break;
            case KELP_AGENT_POLL_CLOSED:
                closed = true;
                break;
            case KELP_AGENT_POLL_ALLOCATE_SOCKET:
                allocate(p.data.allocate_socket, now);
                break;
            // Ignored: the socket stays open and is closed by the destructor.
            case KELP_AGENT_POLL_REMOVE_SOCKET:
                break;
            case KELP_AGENT_POLL_SELECTED_PAIR: {
                auto& sp = p.data.selected_pair;
                ++selected_pairs;
                // The previous pair is released first, because the copy overwrites the pointers it
                // owns.
                kelp_candidate_clear(&selected_local);
                kelp_candidate_clear(&selected_remote);
                kelp_candidate_copy_into(&sp.local, &selected_local);
                kelp_candidate_copy_into(&sp.remote, &selected_remote);
                selected_turn_transport = sp.turn_transport;
                selected_relayed = sp.turn_local_addr != nullptr;
                break;
            }
            case KELP_AGENT_POLL_COMPONENT_STATE_CHANGE:
                state = p.data.component_state.state;
                states.push_back(state);
                break;
            case KELP_AGENT_POLL_GATHERED_CANDIDATE: {
                // The text is taken first, so gathered_sdp shows the candidate as the agent made
                // it. Adjusting follows, and adding comes last because it takes over the contents.
                char* sdp =
                    kelp_candidate_to_sdp_string(&p.data.gathered_candidate.gathered.candidate);
                gathered_sdp.emplace_back(sdp);
                kelp_string_free(sdp);
                if (adjust_gathered) adjust_gathered(p.data.gathered_candidate.gathered);
                if (add_gathered)
                    kelp_stream_add_local_gathered_candidate(stream,
                                                             &p.data.gathered_candidate.gathered);
                break;
            }
            case KELP_AGENT_POLL_GATHERING_COMPLETE:
                gathering_complete = true;
                break;
            default:
                break;
        }
    }

    void allocate(const KelpAgentSocket& s, int64_t now) {
        int fd = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in from = from_kelp(s.from);
        from.sin_port = 0;  // the agent names the local IP; the port is the system's choice
        bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from);
        const sockaddr_in to = from_kelp(s.to);
        KelpAddress* local = nullptr;
        // connect runs while the socket still blocks, so its result is known before the agent is
        // told. On failure local stays null, which is how the agent learns that no connection
        // exists.
        if (connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to) == 0) {
            fcntl(fd, F_SETFL, O_NONBLOCK);
            sockets.push_back({Socket::Kind::TcpConnection, fd, local_of(fd), to});
            local = to_kelp(local_of(fd));
        } else {
            close(fd);
        }
        // The addresses of the request are repeated unchanged so the agent can match the answer.
        // The port really in use travels separately in local.
        kelp_stream_handle_allocated_socket(stream, s.component_id, s.transport, s.from, s.to,
                                            local, now);
    }

    int next_foundation_ = 1;
    std::vector<Socket> pending_sockets_;
};

// Steps both peers on the monotonic clock and delivers what their sockets receive, until `done`
// holds or `timeout_ms` have passed.
inline bool drive(std::vector<Peer*> peers, const std::function<bool()>& done,
                  int timeout_ms = 5000) {
    const int64_t deadline = now_ns() + static_cast<int64_t>(timeout_ms) * 1'000'000;
    while (now_ns() < deadline) {
        int64_t now = now_ns();
        for (auto* p : peers) p->step(now);
        // Checked right after stepping, since poll events are what change most of the fields that
        // callers test.
        if (done()) return true;
        int64_t wake = deadline;
        for (auto* p : peers) wake = std::min(wake, p->wake);
        // Whole milliseconds between 0 and 20: a wake time 7.9 ms ahead gives 7, one 500 ms ahead
        // gives 20, and one already past gives 0. Arriving data ends the wait early.
        int wait_ms = static_cast<int>(std::clamp<int64_t>((wake - now_ns()) / 1'000'000, 0, 20));
        // Rebuilt on each pass, because stepping and adopting add sockets and a closed one changes
        // its descriptor to -1.
        std::vector<pollfd> fds;
        std::vector<std::pair<Peer*, size_t>> owner;
        for (auto* p : peers)
            for (size_t i = 0; i < p->sockets.size(); ++i) {
                fds.push_back({p->sockets[i].fd, POLLIN, 0});
                // An index is stored, not a pointer, so it stays correct if the vector is
                // reallocated.
                owner.emplace_back(p, i);
            }
        if (::poll(fds.data(), fds.size(), wait_ms) > 0) {
            now = now_ns();
            for (size_t i = 0; i < fds.size(); ++i)
                if (fds[i].revents & POLLIN)
                    owner[i].first->on_readable(owner[i].first->sockets[owner[i].second], now);
        }
        // Done only after the loop over owner, so the sockets do not change under it. New
        // connections are polled from the next pass on.
        for (auto* p : peers) p->adopt_pending_sockets();
    }
    // The last pass may have delivered data after its own check, so the condition gets one more
    // try.
    return done();
}

// Asks for both, because the state change and the selected pair arrive as separate poll events.
inline bool connected(const Peer& p) {
    return p.state == KELP_COMPONENT_CONNECTION_STATE_CONNECTED && p.selected_pairs > 0;
}

// Sends `text` from `from` over its selected pair and waits until `to` has received it.
inline void exchange(Peer& from, Peer& to, const std::string& text) {
    KelpTransmit t;
    kelp_transmit_init(&t);
    const auto* bytes = reinterpret_cast<const uint8_t*>(text.data());
    ASSERT_EQ(kelp_component_send(from.component, bytes, text.size(), now_ns(), &t),
              KELP_ERROR_SUCCESS);
    ASSERT_NE(t.data, nullptr);
    // kelp_component_send only fills the record and puts nothing on the wire, so the message must
    // be sent here.
    from.send_transmit(t);
    kelp_transmit_clear(&t);
    // Taking the count after sending is fine, since sockets are read only inside drive.
    const size_t before = to.received.size();
    ASSERT_TRUE(drive(
        {&from, &to}, [&] { return to.received.size() > before; }, 3000));
    EXPECT_EQ(std::string(to.received.back().begin(), to.received.back().end()), text);
}

// Closes `p`'s agent and waits for Closed; a relayed agent first tells its server to release
// the allocation, so something is sent on the way.
inline void close_relayed(Peer& p) {
    const int sent_before = p.transmits_sent;
    kelp_agent_close(p.agent, now_ns());
    EXPECT_TRUE(drive(
        {&p}, [&] { return p.closed; }, 3000));
    EXPECT_GT(p.transmits_sent, sent_before);
}

inline void connect_pair(Peer& a, Peer& b) {
    a.introduce_to(b);
    b.introduce_to(a);
    // Both introductions come before this, because it declares that no further candidates will
    // follow on either side.
    for (Peer* p : {&a, &b}) {
        kelp_stream_end_of_local_candidates(p->stream);
        kelp_stream_end_of_remote_candidates(p->stream);
    }
    ASSERT_TRUE(drive({&a, &b}, [&] { return connected(a) && connected(b); }))
        << "states " << a.state << " " << b.state;
    for (Peer* p : {&a, &b}) {
        EXPECT_EQ(kelp_component_get_state(p->component),
                  KELP_COMPONENT_CONNECTION_STATE_CONNECTED);
        ASSERT_FALSE(p->states.empty());
        // The first reported change must be CONNECTING; NEW is only the starting value and is not
        // expected as an event.
        EXPECT_EQ(p->states.front(), (uint32_t)KELP_COMPONENT_CONNECTION_STATE_CONNECTING);
    }
}

}  // namespace capi_peer
