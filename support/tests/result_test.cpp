/*
 * Exercises Result through a small function that can fail, and the error report with no cause, one
 * cause and two. The expected strings are exact, down to blank lines and indentation.
 */
#include "support/result.hpp"

#include <gtest/gtest.h>

namespace support {
namespace {

// Yields a value for even n and an error for odd n, so one function covers both states of Result.
Result<int> half(int n) {
    if (n % 2) return fail(Error("odd number"));
    return n / 2;
}

TEST(Result, CarriesValueOrError) {
    auto a = half(4);
    ASSERT_TRUE(a.ok());
    EXPECT_EQ(*a, 2);
    auto b = half(3);
    ASSERT_FALSE(b.ok());
    EXPECT_EQ(b.error().message, "odd number");
    EXPECT_EQ(b.value_or(7), 7);
}

TEST(ErrorReport, FormatsMessageAndCauses) {
    EXPECT_EQ(format_error_report(Error("plain")), "Error: plain\n");
    EXPECT_EQ(format_error_report(Error("Couldn't bind adresss", {"Address already in use"})),
              "Error: Couldn't bind adresss\n\nCaused by:\n    Address already in use\n");
    // Adding context makes "outer" the message and moves "inner" to the front of the causes, ahead
    // of "root".
    Error chained = Error("inner", {"root"}).context("outer");
    EXPECT_EQ(format_error_report(chained),
              "Error: outer\n\nCaused by:\n    0: inner\n    1: root\n");
}

}  // namespace
}  // namespace support
