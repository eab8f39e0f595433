// The data path on a selected host pair: 200,000 datagrams of 1,200 bytes each way between two
// agents on loopback, a sending and a receiving thread each. User CPU per datagram of the sending
// thread (kelp_component_send, sendto, kelp_transmit_clear) and of the receiving thread
// (recvfrom, kelp_stream_handle_incoming_data) against bare sendto and recvfrom loops measured in
// the same run.
//
// With --callgrind N it only makes N hand-outs and N hand-ins without sockets, for counting the
// library's instructions per datagram under callgrind (see README.md).
#include <sys/resource.h>
#include <sys/socket.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "capi_agent_peer.hpp"

namespace {

using capi_peer::Peer;

constexpr size_t PAYLOAD = 1200;

double user_ns() {
    rusage u{};
    getrusage(RUSAGE_THREAD, &u);
    return u.ru_utime.tv_sec * 1e9 + u.ru_utime.tv_usec * 1e3;
}

// User and system CPU of the thread, at nanosecond resolution (rusage's user time is sampled).
double thread_ns() {
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return ts.tv_sec * 1e9 + static_cast<double>(ts.tv_nsec);
}

struct Side {
    Peer* peer;
    int fd;
    sockaddr_in local;
};

struct Result {
    double send_ns = 0;      // user CPU per datagram sent
    double recv_ns = 0;      // user CPU per datagram received
    double send_cpu_ns = 0;  // user and system CPU per datagram sent
    double recv_cpu_ns = 0;
    long received = 0;
};

// One direction, `count` datagrams; through the agents when `library`, else bare.
Result one_way(const Side& from, const Side& to, long count, bool library) {
    Result r;
    std::atomic<bool> sending{true};
    std::thread receiver([&] {
        std::vector<uint8_t> buf(65536);
        KelpAddress* at = capi_peer::to_kelp(to.local);
        timeval tv{0, 200'000};
        setsockopt(to.fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        const double start = user_ns();
        const double start_cpu = thread_ns();
        long got = 0;
        while (got < count) {
            sockaddr_in src{};
            socklen_t len = sizeof src;
            const ssize_t n =
                recvfrom(to.fd, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&src), &len);
            if (n < 0) {
                if (!sending) break;  // the rest was dropped
                continue;
            }
            if (library) {
                KelpAddress* peer = capi_peer::to_kelp(src);
                KelpStreamIncomingData reply;
                kelp_stream_handle_incoming_data(to.peer->stream, 1, KELP_TRANSPORT_TYPE_UDP, peer,
                                                 at, buf.data(), static_cast<size_t>(n),
                                                 capi_peer::now_ns(), &reply);
                kelp_address_free(peer);
                if (reply.data) ++got;
            } else {
                ++got;
            }
        }
        const double used = user_ns() - start;
        const double used_cpu = thread_ns() - start_cpu;
        kelp_address_free(at);
        r.received = got;
        r.recv_ns = got ? used / static_cast<double>(got) : 0;
        r.recv_cpu_ns = got ? used_cpu / static_cast<double>(got) : 0;
    });
    std::vector<uint8_t> payload(PAYLOAD);
    for (size_t i = 0; i < PAYLOAD; ++i)
        payload[i] = static_cast<uint8_t>(0x80 | (i & 0x3F));  // never STUN
    const double start = user_ns();
    const double start_cpu = thread_ns();
    for (long i = 0; i < count; ++i) {
        if (library) {
            KelpTransmit t;
            kelp_transmit_init(&t);
            if (kelp_component_send(from.peer->component, payload.data(), payload.size(),
                                    capi_peer::now_ns(), &t) != 0)
                std::abort();
            const sockaddr_in dest = capi_peer::from_kelp(t.to);
            sendto(from.fd, t.data, t.data_len, 0, reinterpret_cast<const sockaddr*>(&dest),
                   sizeof dest);
            kelp_transmit_clear(&t);
        } else {
            sendto(from.fd, payload.data(), payload.size(), 0,
                   reinterpret_cast<const sockaddr*>(&to.local), sizeof to.local);
        }
        // Stay within what the receiver's buffer holds.
        if (i % 2048 == 2047) std::this_thread::yield();
    }
    r.send_ns = (user_ns() - start) / static_cast<double>(count);
    r.send_cpu_ns = (thread_ns() - start_cpu) / static_cast<double>(count);
    sending = false;
    receiver.join();
    return r;
}

// The median of each figure on its own (the system's noise differs from run to run).
Result medians(std::vector<Result> runs) {
    auto median = [&](double Result::*field) {
        std::vector<double> v;
        for (const auto& r : runs) v.push_back(r.*field);
        std::sort(v.begin(), v.end());
        return v[v.size() / 2];
    };
    Result m;
    m.send_ns = median(&Result::send_ns);
    m.recv_ns = median(&Result::recv_ns);
    m.send_cpu_ns = median(&Result::send_cpu_ns);
    m.recv_cpu_ns = median(&Result::recv_cpu_ns);
    m.received = runs.back().received;
    return m;
}

Side side_of(Peer& p) {
    const int size = 16 << 20;
    for (auto& s : p.sockets) {
        setsockopt(s.fd, SOL_SOCKET, SO_RCVBUFFORCE, &size, sizeof size);
        setsockopt(s.fd, SOL_SOCKET, SO_SNDBUFFORCE, &size, sizeof size);
        const int flags = fcntl(s.fd, F_GETFL);
        fcntl(s.fd, F_SETFL, flags & ~O_NONBLOCK);
    }
    return Side{&p, p.sockets[0].fd, p.sockets[0].local};
}

// Hand-outs and hand-ins without sockets, for callgrind.
int callgrind(Peer& a, Peer& b, long n) {
    std::vector<uint8_t> payload(PAYLOAD, 0x80);
    KelpAddress* from = capi_peer::to_kelp(a.sockets[0].local);
    KelpAddress* to = capi_peer::to_kelp(b.sockets[0].local);
    for (long i = 0; i < n; ++i) {
        KelpTransmit t;
        kelp_transmit_init(&t);
        kelp_component_send(a.component, payload.data(), payload.size(), 1, &t);
        kelp_transmit_clear(&t);
    }
    for (long i = 0; i < n; ++i) {
        KelpStreamIncomingData reply;
        kelp_stream_handle_incoming_data(b.stream, 1, KELP_TRANSPORT_TYPE_UDP, from, to,
                                         payload.data(), payload.size(), 1, &reply);
        if (!reply.data) std::abort();
    }
    kelp_address_free(from);
    kelp_address_free(to);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    Peer a(true, "benchufa", "password-of-data-bench-a1");
    Peer b(false, "benchufb", "password-of-data-bench-b1");
    a.add_udp_host();
    b.add_udp_host();
    capi_peer::connect_pair(a, b);
    if (!capi_peer::connected(a) || !capi_peer::connected(b)) {
        std::fprintf(stderr, "data_bench: the agents did not connect\n");
        return 1;
    }
    if (argc > 2 && std::string(argv[1]) == "--callgrind")
        return callgrind(a, b, std::atol(argv[2]));
    const long count = argc > 1 ? std::atol(argv[1]) : 200'000;
    const int repeats = argc > 2 ? std::atoi(argv[2]) : 5;
    const Side sa = side_of(a), sb = side_of(b);
    std::printf("%ld datagrams of %zu bytes each way, medians of %d runs; CPU per datagram\n",
                count, PAYLOAD, repeats);
    std::printf("%-8s %10s %10s %10s %10s %10s %10s %9s\n", "way", "send bare", "send lib",
                "overhead", "recv bare", "recv lib", "overhead", "received");
    for (const auto& [from, to, name] :
         {std::tuple{&sa, &sb, "a -> b"}, std::tuple{&sb, &sa, "b -> a"}}) {
        std::vector<Result> bares, libs;
        for (int i = 0; i < repeats; ++i) {
            bares.push_back(one_way(*from, *to, count, false));
            libs.push_back(one_way(*from, *to, count, true));
        }
        const Result bare = medians(bares), lib = medians(libs);
        std::printf("%-8s %7.0f ns %7.0f ns %7.0f ns %7.0f ns %7.0f ns %7.0f ns %9ld  user\n", name,
                    bare.send_ns, lib.send_ns, lib.send_ns - bare.send_ns, bare.recv_ns,
                    lib.recv_ns, lib.recv_ns - bare.recv_ns, lib.received);
        std::printf("%-8s %7.0f ns %7.0f ns %7.0f ns %7.0f ns %7.0f ns %7.0f ns %9s  user+system\n",
                    "", bare.send_cpu_ns, lib.send_cpu_ns, lib.send_cpu_ns - bare.send_cpu_ns,
                    bare.recv_cpu_ns, lib.recv_cpu_ns, lib.recv_cpu_ns - bare.recv_cpu_ns, "");
    }
    return 0;
}
