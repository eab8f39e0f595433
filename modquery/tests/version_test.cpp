// Version comparison: digits, letters, separators, and the operators built on it.
#include "flags.h"

#include <gtest/gtest.h>

namespace {

struct CompareCase {
  const char *a;
  const char *b;
  int expected;
};

const CompareCase compare_cases[] = {
    {"1.10", "1.9", 1},    // numbers, not text
    {"2.0", "2.00", 0},    // leading zeros do not count
    {"010", "9", 1},       // nor do they make a number longer
    {"1.0", "1.0.1", -1},  // more segments are newer
    {"1.0", "1.0a", -1},   // a trailing letter segment is newer than nothing
    {"1.0", "1.0.", -1},   // a trailing separator still counts as something left
    {"1.a", "1.1", -1},    // a letter segment is older than a number segment
    {"1.0a", "1.0.1", -1}, //   likewise after skipping separators
    {"abc", "abd", -1},    // letters compare byte-wise
    {"a", "ab", -1},       //   a shorter run is older
    {"B", "a", -1},        //   upper case sorts first
    {"1.0~rc1", "1.0", 1}, // "~" is an ordinary separator
    {"1~0", "1.0", 0},     // separators of any kind are equivalent
    {"1_2-3", "1.2.3", 0}, {"1..0", "1.0", 0}, // a run of separators is one gap
    {"2.74.6", "2.74", 1}, {"24.3.18", "21.0.15", 1}, {"1.2.13", "2", -1}, {"", "", 0},
    {"", "0", -1}, // an empty version is older than any other
    {"0", "", 1},          {"...", "1", -1},          {"1.0", "1.0", 0},
};

class ModqueryVersionCompare : public ::testing::TestWithParam<CompareCase> {};

TEST_P(ModqueryVersionCompare, OrdersLikeTheRules)
{
  const CompareCase &c = GetParam();
  EXPECT_EQ(version_compare(c.a, c.b), c.expected) << c.a << " vs " << c.b;
  EXPECT_EQ(version_compare(c.b, c.a), -c.expected) << c.b << " vs " << c.a;
}

INSTANTIATE_TEST_SUITE_P(Table, ModqueryVersionCompare, ::testing::ValuesIn(compare_cases));

TEST(ModqueryVersionTest, EveryOperatorOnOlderEqualAndNewer)
{
  struct {
    ComparisonType comparison;
    bool older, equal, newer; // result for a older than, equal to, newer than b
  } cases[] = {
      {LESS_THAN, true, false, false},      {GREATER_THAN, false, false, true},
      {LESS_THAN_EQUAL, true, true, false}, {GREATER_THAN_EQUAL, false, true, true},
      {EQUAL, false, true, false},          {NOT_EQUAL, true, false, true},
      {ALWAYS_MATCH, true, true, true},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(comparison_to_str(c.comparison));
    EXPECT_EQ(version_test(c.comparison, "1.9", "1.10"), c.older);
    EXPECT_EQ(version_test(c.comparison, "1.10", "1.010"), c.equal);
    EXPECT_EQ(version_test(c.comparison, "1.10", "1.9"), c.newer);
  }
}

TEST(ModqueryVersionTest, OperatorTexts)
{
  const char *expected[] = {"<", ">", "<=", ">=", "=", "!=", "(any)"};
  for (int i = LESS_THAN; i <= ALWAYS_MATCH; i++)
    EXPECT_STREQ(comparison_to_str(static_cast<ComparisonType>(i)), expected[i]);
}

} // namespace
