/*
 * Checks the filter parser and the level lookup through the public LogFilter interface. One table
 * pairs texts with whether they must parse, and the other tests parse a filter and ask it for the
 * levels of chosen targets. The level tests assert that parsing succeeded before they dereference
 * the result.
 */
#include "support/log_filter.hpp"

#include <gtest/gtest.h>

namespace support {
namespace {

// One row of the parser table: a filter text and whether parse must return a filter for it. The
// resulting directives are not examined there.
struct FilterCase {
    const char* text;
    bool valid;
};

TEST(LogFilterParse, AcceptsOnlyWellFormedTexts) {
    const FilterCase cases[] = {
        {"debug", true},
        {"warn,mrw_dots_viewer=info", true},
        {"WARN,mrw_dots_viewer=TRACE", true},
        {"kelp_proto::agent=debug,error", true},
        {"mrw_dots_viewer", true},
        {" info , a=debug ", true},
        {"info,", true},
        {"", false},
        {"   ", false},
        {"verbose", true},  // a bare word is a target name
        {"a=verbose", false},
        {"=info", false},
        {"a=", false},
        {"info,,debug", false},
        {"a:b=info", false},
        {"a::=info", false},
        {"a[span]=info", false},
        {"a=info=debug", false},
        {"warn,mrw_dots_viewer=inf", false},
    };
    for (const auto& c : cases) {
        // The text is quoted in the failure message so that the empty and blank rows can be told
        // apart.
        EXPECT_EQ(LogFilter::parse(c.text).has_value(), c.valid) << '"' << c.text << '"';
    }
}

// The text holds a bare level, a target and a deeper target, so each lookup has to choose among up
// to three matching directives.
TEST(LogFilterLevels, MostSpecificTargetWins) {
    auto f = LogFilter::parse("warn,kelp_proto=info,kelp_proto::agent=trace");
    ASSERT_TRUE(f);
    EXPECT_EQ(f->level_for("other"), LogLevel::Warn);
    EXPECT_EQ(f->level_for("kelp_proto"), LogLevel::Info);
    EXPECT_EQ(f->level_for("kelp_proto::conncheck"), LogLevel::Info);
    EXPECT_EQ(f->level_for("kelp_proto::agent"), LogLevel::Trace);
    EXPECT_EQ(f->level_for("kelp_proto::agent::x"), LogLevel::Trace);
    EXPECT_EQ(f->level_for("kelp_protocol"), LogLevel::Warn);  // not a path prefix
}

TEST(LogFilterLevels, NoBareLevelMeansOtherTargetsAreOff) {
    auto f = LogFilter::parse("mrw_dots_viewer=debug");
    ASSERT_TRUE(f);
    EXPECT_EQ(f->level_for("mrw_dots_viewer"), LogLevel::Debug);
    EXPECT_EQ(f->level_for("beast"), LogLevel::Off);
    EXPECT_TRUE(f->enabled("mrw_dots_viewer", LogLevel::Info));
    EXPECT_FALSE(f->enabled("mrw_dots_viewer", LogLevel::Trace));
    // Without "=level" a target is fully open, so Trace is expected here, unlike the Debug set
    // explicitly above.
    auto bare = LogFilter::parse("mrw_dots_viewer");
    ASSERT_TRUE(bare);
    EXPECT_EQ(bare->level_for("mrw_dots_viewer"), LogLevel::Trace);
}

}  // namespace
}  // namespace support
