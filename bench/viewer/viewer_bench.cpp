// Viewer figures on loopback: delivery latency of renamed files to 1,000 viewers (renames 50 ms
// apart and back to back) with the server's memory, the listing of 10,000 files a new viewer
// receives, and the memory an idle viewer session costs the server.
//   viewer_bench <path to mrw-dots-viewer>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

namespace fs = std::filesystem;
namespace net = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = net::ip::tcp;
using Clock = std::chrono::steady_clock;

// Passed to the spawned server, so the log level set in this process reaches it.
extern char** environ;

namespace {

// A server process tied to this object's lifetime: the constructor returns once the port accepts
// connections, and the destructor stops the process and deletes its directory. Declared first in
// each measurement, it is destroyed last, after the client connections are gone.
struct ViewerProcess {
    pid_t pid = 0;
    int port = 0;
    fs::path dir;

    ViewerProcess(const std::string& binary, int p, fs::path d) : port(p), dir(std::move(d)) {
        fs::create_directories(dir);
        // argv points into these strings, so they must stay alive until posix_spawn returns.
        std::string port_text = std::to_string(port);
        std::string dir_text = dir.string();
        std::vector<char*> argv = {const_cast<char*>(binary.c_str()),
                                   const_cast<char*>("-a"),
                                   const_cast<char*>("127.0.0.1"),
                                   const_cast<char*>("-p"),
                                   port_text.data(),
                                   const_cast<char*>("-d"),
                                   dir_text.data(),
                                   nullptr};
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        // Discards the server's standard output; its standard error still reaches the terminal.
        posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
        ::setenv("SPDLOG_LEVEL", "error", 1);
        if (posix_spawn(&pid, binary.c_str(), &actions, nullptr, argv.data(), environ) != 0) {
            std::perror("spawn");
            std::exit(1);
        }
        posix_spawn_file_actions_destroy(&actions);
        // Up to 200 tries with 20 ms between them, about 4 s in all. A refused connection throws
        // and leads to another try; the first that succeeds is closed again on return.
        for (int i = 0; i < 200; ++i) {
            try {
                net::io_context ioc;
                tcp::socket s(ioc);
                s.connect({net::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port)});
                return;
            } catch (...) {
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
            }
        }
        std::fprintf(stderr, "viewer did not start\n");
        std::exit(1);
    }
    ~ViewerProcess() {
        ::kill(pid, SIGINT);
        ::waitpid(pid, nullptr, 0);
        // Runs after waitpid, so the server has exited and does not see its files vanish.
        fs::remove_all(dir);
    }
    // Reads one figure from the process's status file: for "VmRSS:   51200 kB" the prefix is cut
    // off and stol skips the blanks and stops at the unit, giving 51200. A field that is not
    // found, or a file that cannot be read, gives 0.
    long status_kib(const char* field) const {
        std::ifstream status("/proc/" + std::to_string(pid) + "/status");
        std::string line;
        const std::string prefix = std::string(field) + ":";
        while (std::getline(status, line)) {
            if (line.rfind(prefix, 0) == 0) return std::stol(line.substr(prefix.size()));
        }
        return 0;
    }
    // VmRSS is the memory resident now, VmHWM the highest it has been since the process started.
    long rss_kib() const { return status_kib("VmRSS"); }
    long peak_kib() const { return status_kib("VmHWM"); }
};

using Ws = websocket::stream<tcp::socket>;

// Connects and completes the WebSocket handshake before returning; a failure of either throws.
std::unique_ptr<Ws> connect_viewer(net::io_context& ioc, int port, const char* route = "/ws/") {
    auto ws = std::make_unique<Ws>(ioc);
    ws->next_layer().connect(
        {net::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port)});
    ws->handshake("127.0.0.1", route);
    return ws;
}

// Takes a copy to sort. The input must not be empty; for an even count this is the upper of the
// two middle values, such as index 100 of 200.
double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

// Clients read asynchronously on a few threads, so that what is measured is the server's
// fan-out rather than the waking of hundreds of client threads.
struct AsyncViewer : std::enable_shared_from_this<AsyncViewer> {
    explicit AsyncViewer(Ws ws_in) : ws(std::move(ws_in)) {}
    Ws ws;
    beast::flat_buffer buf;
    std::function<void()> on_message;
    // The handler's shared pointer keeps the viewer alive while a read is pending. The next read
    // starts only after on_message returns, so one viewer's callbacks never overlap, though
    // several threads run the context. An error ends the chain.
    void read() {
        ws.async_read(buf, [self = shared_from_this()](beast::error_code ec, std::size_t) {
            if (ec) return;
            self->buf.consume(self->buf.size());
            self->on_message();
            self->read();
        });
    }
};

// Renames `rounds` files into the tree, `gap` apart, while `viewers` viewers read; for each
// rename, the time until the last viewer has it. Viewers get the renames in order, so a viewer's
// k-th message is the k-th rename.
void fan_out(const std::string& binary, int port, int viewers, int rounds,
             std::chrono::milliseconds gap) {
    ViewerProcess proc(binary, port,
                       fs::temp_directory_path() / ("viewer-bench-fanout-" + std::to_string(port)));
    const long rss_start = proc.rss_kib();
    net::io_context ioc;
    // Per rename: how many viewers have it, and when the latest arrival was stored. Different
    // viewers update the same entry from different threads, hence the atomics.
    std::vector<std::atomic<int>> arrived(rounds);
    std::vector<std::atomic<long long>> last(rounds);
    for (auto& a : arrived) a = 0;
    std::vector<std::shared_ptr<AsyncViewer>> clients;
    // Plain ints are enough, as each entry belongs to one viewer and its reads do not overlap.
    std::vector<int> received(viewers, 0);
    for (int i = 0; i < viewers; ++i) {
        auto c = std::make_shared<AsyncViewer>(std::move(*connect_viewer(ioc, port)));
        c->on_message = [&, i] {
            const int k = received[i]++;
            if (k >= rounds) return;
            // The time is stored before the count goes up, so once arrived[k] equals the number of
            // viewers, each of them has written its time.
            last[k] = Clock::now().time_since_epoch().count();
            ++arrived[k];
        };
        c->read();
        clients.push_back(c);
    }
    // Gives the server time to settle before its memory is read with all viewers connected.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    const long rss_connected = proc.rss_kib();
    // Keeps the threads in run() even if no read is left pending.
    auto guard = net::make_work_guard(ioc);
    std::vector<std::thread> threads;
    for (int i = 0; i < 8; ++i) threads.emplace_back([&] { ioc.run(); });
    const std::string content = "digraph { a -> b }\n// " + std::string(2000, 'x') + "\n";
    // A sibling of the served directory: files are written out of the server's sight, then appear
    // complete in one rename, which needs both directories on one filesystem.
    const fs::path staging =
        proc.dir.parent_path() / ("viewer-bench-staging-" + std::to_string(port));
    fs::create_directories(staging);
    std::vector<long long> started(rounds);
    for (int r = 0; r < rounds; ++r) {
        const fs::path tmp = staging / ("g" + std::to_string(r) + ".dot");
        std::ofstream(tmp) << content;
    }
    const auto begin = Clock::now();
    for (int r = 0; r < rounds; ++r) {
        // Each start is counted from begin, so delays do not add up: with a 50 ms gap the last of
        // 200 renames is due at 9.95 s. A zero gap never waits.
        std::this_thread::sleep_until(begin + r * gap);
        // Taken before the rename, so the latency includes the call itself.
        started[r] = Clock::now().time_since_epoch().count();
        fs::rename(staging / ("g" + std::to_string(r) + ".dot"),
                   proc.dir / ("g" + std::to_string(r) + ".dot"));
    }
    // Waiting for the last rename is enough, because each viewer receives them in order. The
    // deadline ends the wait if some viewer never gets it.
    const auto deadline = Clock::now() + std::chrono::seconds(60);
    while (arrived[rounds - 1].load() < viewers && Clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    std::vector<double> latencies;
    int complete = 0;
    for (int r = 0; r < rounds; ++r) {
        // A rename that missed a viewer has no time to the last viewer, so it is left out of the
        // latencies and shows only in the complete count.
        if (arrived[r].load() < viewers) continue;
        ++complete;
        // Clock ticks are taken as nanoseconds: a difference of 3,500,000 becomes 3.5 ms.
        latencies.push_back((last[r].load() - started[r]) / 1e6);
    }
    // Read while the viewers are still connected, so the figure includes their sessions.
    const long rss_end = proc.rss_kib();
    const long peak = proc.peak_kib();
    for (auto& c : clients) {
        beast::error_code ec;
        c->ws.next_layer().close(ec);
    }
    guard.reset();
    ioc.stop();
    // The handlers refer to this function's local vectors, so the threads must finish before it
    // returns.
    for (auto& t : threads) t.join();
    fs::remove_all(staging);
    // median and max_element below need at least one value.
    if (latencies.empty()) {
        std::printf("fan-out: no rename reached all %d viewers\n", viewers);
        return;
    }
    std::printf(
        "fan-out: %d viewers, %d renames %s: rename to the last viewer median %.2f ms, worst %.2f "
        "ms "
        "(%d/%d complete); server RSS %.1f MiB idle, %.1f MiB with the viewers, %.1f MiB after, "
        "peak %.1f MiB\n",
        viewers, rounds,
        gap.count() ? ("every " + std::to_string(gap.count()) + " ms").c_str() : "back to back",
        median(latencies), *std::max_element(latencies.begin(), latencies.end()), complete, rounds,
        rss_start / 1024.0, rss_connected / 1024.0, rss_end / 1024.0, peak / 1024.0);
}

void listing(const std::string& binary, int port) {
    const int files = 10000;
    ViewerProcess proc(
        binary, port, fs::temp_directory_path() / ("viewer-bench-listing-" + std::to_string(port)));
    // 10 bytes before the filler, 10,228 of it and 2 after make exactly 10 KiB, so the 10,000
    // files come to 102.4 MB.
    std::string content = "digraph {\n" + std::string(10 * 1024 - 12, 'n') + "\n}";
    for (int i = 0; i < files; ++i)
        std::ofstream(proc.dir / ("f" + std::to_string(i) + ".dot")) << content;
    net::io_context ioc;
    std::vector<double> times;
    for (int round = 0; round < 5; ++round) {
        // The time covers the connection and handshake as well as the files.
        const auto start = Clock::now();
        auto ws = connect_viewer(ioc, port);
        beast::flat_buffer buf;
        // Counts one message per file and blocks until all 10,000 have come.
        for (int i = 0; i < files; ++i) {
            ws->read(buf);
            buf.consume(buf.size());
        }
        // Taken before the close, whose handshake is not part of the listing.
        times.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
        ws->close(websocket::close_code::normal);
    }
    std::printf(
        "listing: %d files (%.1f MB) to a new viewer: median %.1f ms, worst %.1f ms over %zu "
        "connections; server peak RSS %.1f MiB\n",
        files, files * content.size() / 1e6, median(times),
        *std::max_element(times.begin(), times.end()), times.size(), proc.peak_kib() / 1024.0);
}

// Divides the growth in resident memory by the number of sessions added: 20,000 KiB more over 1000
// sessions would print as 20.0 KiB per session.
void idle_memory(const std::string& binary, int port) {
    const int sessions = 1000;
    ViewerProcess proc(binary, port,
                       fs::temp_directory_path() / ("viewer-bench-idle-" + std::to_string(port)));
    net::io_context ioc;
    // A first batch warms up the allocator and the server's threads.
    std::vector<std::unique_ptr<Ws>> warm;
    for (int i = 0; i < 50; ++i) warm.push_back(connect_viewer(ioc, port));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    // The warm-up sessions stay open through both readings, so they cancel out of the difference.
    const long before = proc.rss_kib();
    std::vector<std::unique_ptr<Ws>> clients;
    for (int i = 0; i < sessions; ++i) clients.push_back(connect_viewer(ioc, port));
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    const long after = proc.rss_kib();
    std::printf("idle sessions: %d viewers add %ld KiB to the server: %.1f KiB per session\n",
                sessions, after - before, double(after - before) / sessions);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: viewer_bench <mrw-dots-viewer>\n");
        return 2;
    }
    // The process id spreads concurrent runs over ports 20000 to 39999: 54321 gives 34321. Each
    // measurement adds its own offset of up to 3, so no two in a run share a port or a directory.
    const int base_port = 20000 + (::getpid() % 20000);
    fan_out(argv[1], base_port, 1000, 200, std::chrono::milliseconds(50));
    fan_out(argv[1], base_port + 1, 1000, 200, std::chrono::milliseconds(0));
    listing(argv[1], base_port + 2);
    idle_memory(argv[1], base_port + 3);
    return 0;
}
