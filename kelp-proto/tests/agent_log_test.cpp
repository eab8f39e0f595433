// KELP_LOG: a strictly parsed filter, or errors only (with the TLS clients' warnings).
#include <gtest/gtest.h>

#include <cstdlib>

#include "agent_log.hpp"
#include "support/logging.hpp"

namespace {

using support::LogLevel;

TEST(AgentLog, KelpLogFilterOrErrorsOnly) {
    const struct {
        const char* value;
        LogLevel agent;
        LogLevel conncheck;
    } cases[] = {
        {nullptr, LogLevel::Error, LogLevel::Error},
        {"", LogLevel::Error, LogLevel::Error},
        {"debug", LogLevel::Debug, LogLevel::Debug},
        {"warn,kelp_proto::agent=trace", LogLevel::Trace, LogLevel::Warn},
        {"kelp_proto=info", LogLevel::Info, LogLevel::Info},
        {"kelp_proto::agent=loud", LogLevel::Error,
         LogLevel::Error},  // one bad directive refuses all
        {"info,,", LogLevel::Error, LogLevel::Error},
        {"\xff\xfe", LogLevel::Error, LogLevel::Error},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value ? c.value : "(unset)");
        const auto filter = kelp_log::filter_from_env(c.value);
        EXPECT_EQ(filter.level_for("kelp_proto::agent"), c.agent);
        EXPECT_EQ(filter.level_for("kelp_proto::conncheck"), c.conncheck);
    }
    // A refused TURN server certificate is told without KELP_LOG.
    for (const char* value : {static_cast<const char*>(nullptr), "", "info,,"}) {
        const auto filter = kelp_log::filter_from_env(value);
        EXPECT_EQ(filter.level_for("reef_client_openssl"), LogLevel::Warn);
        EXPECT_EQ(filter.level_for("reef_client_builtin"), LogLevel::Warn);
        EXPECT_EQ(filter.level_for("reef_client::protocol"), LogLevel::Error);
    }
}

// Each test runs in a process of its own, so the one-time set-up has not run yet here.
TEST(AgentLog, HostLoggingSetUpFirstIsKept) {
    ::setenv("KELP_LOG", "error", 1);
    support::logging::install(*support::LogFilter::parse("kelp_proto::agent=trace"), false);
    kelp_log::init_once();
    EXPECT_TRUE(kelp_log::agent()->should_log(spdlog::level::trace));
    ::unsetenv("KELP_LOG");
}

}  // namespace
