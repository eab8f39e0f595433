// The library's random generator: strings over the ICE alphabet and unbiased bounded draws.
#include <gtest/gtest.h>

#include <array>
#include <set>
#include <thread>

#include "random.hpp"

namespace {

// Length and membership are checked on every string, while the set gathers characters across all
// 200 strings, so coverage is judged on the 4400 draws together.
TEST(Random, StringsUseOnlyTheAlphabetAndReachAllOfIt) {
    std::set<char> seen;
    for (int i = 0; i < 200; ++i) {
        const auto s = kelp_ice::random_string(kelp_ice::ICE_ALPHABET, 22);
        ASSERT_EQ(s.size(), 22u);
        for (char c : s) {
            ASSERT_NE(kelp_ice::ICE_ALPHABET.find(c), std::string_view::npos) << c;
            seen.insert(c);
        }
    }
    // 4400 draws from 64 characters miss one with probability far below 1e-20.
    EXPECT_EQ(seen.size(), 64u);
    EXPECT_TRUE(kelp_ice::random_string(kelp_ice::ICE_ALPHABET, 0).empty());
    EXPECT_EQ(kelp_ice::random_string("z", 5), "zzzzz");
}

TEST(Random, BoundedDrawsStayBelowTheBoundAndCoverIt) {
    std::array<int, 3> hits{};
    for (int i = 0; i < 3000; ++i) {
        const auto v = kelp_ice::random_below(3);
        ASSERT_LT(v, 3u);
        ++hits[v];
    }
    // Even draws give about 1000 hits for each value with a standard deviation near 26, so 800
    // leaves over seven deviations of room and still catches a skewed draw.
    for (int h : hits) EXPECT_GT(h, 800);
    EXPECT_EQ(kelp_ice::random_below(1), 0u);
}

TEST(Random, ThreadsDrawDifferentValues) {
    std::uint64_t a = 0, b = 0;
    std::thread t1([&] { a = kelp_ice::random_u64(); });
    std::thread t2([&] { b = kelp_ice::random_u64(); });
    // Both joins come before the comparison, since the threads write a and b.
    t1.join();
    t2.join();
    EXPECT_NE(a, b);
}

}  // namespace
