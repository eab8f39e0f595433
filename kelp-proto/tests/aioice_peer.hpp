// The aioice peer process (aioice_peer.py) seen from a C++ test: started inside the calling
// thread's network namespace, spoken to in JSON lines over its standard input and output.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

// Starts a Python script as a child process and trades JSON values with it, one per line, over two
// pipes. Everything the child writes goes through one buffer, so the blocking and the non-blocking
// way of reading a line can be mixed without losing or reordering any. A caller checks started()
// before anything else and ends with wait(); a child that wait() has not seen end is killed and
// reaped by the destructor.
extern char** environ;

namespace aioice_test {

// A text head, then filler up to 200 bytes in all: "kelp" and 3 give the 7 bytes "kelp 3 " and 193
// more that count up 3, 4, 5 and so on, modulo 251. The head may not pass 200 bytes, because 200 -
// head is unsigned.
inline std::string payload(const std::string& prefix, int i) {
    std::string out = prefix + " " + std::to_string(i) + " ";
    const std::size_t head = out.size();
    for (std::size_t k = 0; k < 200 - head; ++k) out.push_back(static_cast<char>((i + k) % 251));
    return out;
}

class AioicePeer {
public:
    AioicePeer(bool controlling, int count) {
        int in[2], out[2];
        // Close-on-exec keeps the parent's pipe ends out of the child; the copies that adddup2
        // makes for its standard input and output do not carry the flag.
        if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) return;
        std::vector<std::string> args = {SYSTEM_PYTHON3,  AIOICE_PEER_SCRIPT,
                                         "--controlling", controlling ? "1" : "0",
                                         "--count",       std::to_string(count)};
        std::vector<char*> argv;
        // argv points into the strings of args, which must stay unchanged until the spawn is done.
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
        posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
        if (posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ) != 0) pid_ = -1;
        posix_spawn_file_actions_destroy(&actions);
        close(in[0]);
        close(out[1]);
        to_ = in[1];
        from_ = out[0];
        // poll_line reads until nothing is left, so that last read has to fail instead of block.
        fcntl(from_, F_SETFL, O_NONBLOCK);
    }
    ~AioicePeer() {
        if (to_ >= 0) close(to_);
        if (from_ >= 0) close(from_);
        // Once wait() has reaped the child its pid may belong to another process, so it must not
        // be signalled.
        if (pid_ > 0 && !exited_) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
    }
    AioicePeer(const AioicePeer&) = delete;
    AioicePeer& operator=(const AioicePeer&) = delete;

    bool started() const { return pid_ > 0; }

    void send(const nlohmann::json& message) {
        const std::string line = message.dump() + "\n";
        (void)!write(to_, line.data(), line.size());
    }

    // The next line if one has come in already (never blocks).
    std::optional<nlohmann::json> poll_line() {
        char buf[4096];
        ssize_t n;
        while ((n = read(from_, buf, sizeof buf)) > 0)
            pending_.append(buf, static_cast<std::size_t>(n));
        const auto nl = pending_.find('\n');
        if (nl == std::string::npos) return std::nullopt;
        const std::string line = pending_.substr(0, nl);
        pending_.erase(0, nl + 1);
        // Text that is not JSON gives a discarded value, not nullopt; contains() is false on it.
        return nlohmann::json::parse(line, nullptr, false);
    }

    // Waits up to `timeout_ms` for the next line.
    std::optional<nlohmann::json> read_line(int timeout_ms) {
        const auto deadline =
            std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
        while (true) {
            if (auto line = poll_line()) return line;
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) return std::nullopt;
            pollfd p{from_, POLLIN, 0};
            ::poll(&p, 1, static_cast<int>(left.count()));
        }
    }

    // The exit status, waiting up to `timeout_ms`; -1 when it did not end.
    int wait(int timeout_ms) {
        for (int waited = 0; waited <= timeout_ms; waited += 10) {
            int status = 0;
            if (waitpid(pid_, &status, WNOHANG) == pid_) {
                exited_ = true;
                // Death by a signal is told apart as 128 plus its number: SIGKILL gives 137.
                return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            }
            usleep(10'000);
        }
        return -1;
    }

private:
    pid_t pid_ = -1;
    int to_ = -1;
    int from_ = -1;
    bool exited_ = false;
    std::string pending_;
};

}  // namespace aioice_test
