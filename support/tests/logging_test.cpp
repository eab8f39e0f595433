// Where the shared log output goes and when it is coloured: a child process logs one record with
// its standard error on a pipe or on a terminal (a pty), and the parent reads both streams.
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include <gtest/gtest.h>

#include "support/logging.hpp"

namespace {

struct Output {
    std::string out;
    std::string err;
};

std::string read_all(int fd) {
    std::string text;
    char buf[4096];
    while (true) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 5000) <= 0) break;
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n <= 0) break;  // EOF, or EIO once a pty's other end is closed
        text.append(buf, static_cast<std::size_t>(n));
    }
    return text;
}

// Runs one logging set-up in a child, its standard error on a pty when `terminal` is set.
Output log_in_child(bool terminal, const char* no_color) {
    int out_pipe[2];
    EXPECT_EQ(pipe(out_pipe), 0);
    int err_read = -1, err_write = -1;
    if (terminal) {
        EXPECT_EQ(openpty(&err_read, &err_write, nullptr, nullptr, nullptr), 0);
    } else {
        int p[2];
        EXPECT_EQ(pipe(p), 0);
        err_read = p[0];
        err_write = p[1];
    }
    const pid_t pid = fork();
    if (pid == 0) {
        dup2(out_pipe[1], STDOUT_FILENO);
        dup2(err_write, STDERR_FILENO);
        if (no_color)
            setenv("NO_COLOR", no_color, 1);
        else
            unsetenv("NO_COLOR");
        support::logging::install(*support::LogFilter::parse("info"),
                                  support::logging::color_wanted());
        support::logging::get("logging_test")->error("one record");
        support::logging::flush_all();
        std::fflush(nullptr);
        _exit(0);
    }
    close(out_pipe[1]);
    close(err_write);
    Output o;
    o.out = read_all(out_pipe[0]);
    o.err = read_all(err_read);
    close(out_pipe[0]);
    close(err_read);
    int status = 0;
    waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    return o;
}

struct Case {
    const char* name;
    bool terminal;
    const char* no_color;  // NULL: unset
    bool coloured;
};

TEST(Logging, RecordsGoToStandardErrorColouredOnlyOnATerminalWithoutNoColor) {
    const Case cases[] = {
        {"pipe", false, nullptr, false},
        {"pipe, NO_COLOR empty", false, "", false},
        {"terminal", true, nullptr, true},
        {"terminal, NO_COLOR empty", true, "", true},
        {"terminal, NO_COLOR set", true, "1", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto o = log_in_child(c.terminal, c.no_color);
        EXPECT_EQ(o.out, "");
        EXPECT_NE(o.err.find(" logging_test: one record"), std::string::npos) << o.err;
        EXPECT_EQ(o.err.find("\033[") != std::string::npos, c.coloured) << o.err;
    }
}

}  // namespace
