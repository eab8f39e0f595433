// The reference-counted record behind the C handles: counts in front of the payload, one ref
// routine for every kind, weak references that outlive the payload but not the memory.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "capi/handle.hpp"

namespace {

using kelp_capi::StrongHandle;
using kelp_capi::WeakHandle;

// Checks the reference counting by watching when a payload is destroyed: each Tracked raises a
// counter owned by the test when it is built and lowers it when it dies. The tests create a
// payload with handle_new, move its counts through the raw ref and unref calls or the StrongHandle
// and WeakHandle wrappers, and compare the strong count and the live counter after each step.
// Every test has to give back the reference it got from handle_new, or the payload leaks. The
// counter must outlive the payload, because the destructor writes to it.
struct Tracked {
    explicit Tracked(int* live) : live_(live) { ++*live_; }
    ~Tracked() { --*live_; }
    int* live_;
    double value = 1.5;
};

TEST(Handle, PayloadLivesUntilTheLastStrongReference) {
    int live = 0;
    Tracked* h = kelp_capi::handle_new<Tracked>(&live);
    EXPECT_EQ(live, 1);
    EXPECT_EQ(kelp_capi::handle_strong_count(h), 1);
    // The generic routine serves any payload type and returns the same pointer.
    void* same = kelp_capi::handle_ref(static_cast<void*>(h));
    EXPECT_EQ(same, h);
    EXPECT_EQ(kelp_capi::handle_strong_count(h), 2);
    kelp_capi::handle_unref(h);
    EXPECT_EQ(live, 1);
    EXPECT_DOUBLE_EQ(h->value, 1.5);
    kelp_capi::handle_unref(h);
    EXPECT_EQ(live, 0);
}

TEST(Handle, CountsSitRightBeforeThePayload) {
    int live = 0;
    Tracked* h = kelp_capi::handle_new<Tracked>(&live);
    // The 16 bytes hold two 64-bit counts. This fixed distance lets a routine that gets only a
    // void pointer find them without knowing the payload's type.
    auto* counts =
        reinterpret_cast<kelp_capi::HandleCounts*>(reinterpret_cast<unsigned char*>(h) - 16);
    EXPECT_EQ(counts->strong.load(), 1);
    // Weak starts at 1 although no WeakHandle exists, so this count is not simply the number of
    // weak handles.
    EXPECT_EQ(counts->weak.load(), 1);
    kelp_capi::handle_unref(h);
}

TEST(Handle, WeakReferenceUpgradesOnlyWhileAlive) {
    int live = 0;
    Tracked* h = kelp_capi::handle_new<Tracked>(&live);
    WeakHandle<Tracked> weak(h);
    {
        // The upgraded handle lives only in this block. If it were still held at the unref below,
        // the payload would survive and the later upgrades would succeed.
        auto strong = weak.upgrade();
        ASSERT_TRUE(strong);
        EXPECT_EQ(strong.get(), h);
        EXPECT_EQ(kelp_capi::handle_strong_count(h), 2);
    }
    WeakHandle<Tracked> copy = weak;
    kelp_capi::handle_unref(h);
    EXPECT_EQ(live, 0);
    // The weak references still hold the memory, so this is no use after free.
    EXPECT_FALSE(weak.upgrade());
    EXPECT_FALSE(copy.upgrade());
}

TEST(Handle, StrongHandleAdoptsSharesAndReleases) {
    int live = 0;
    Tracked* h = kelp_capi::handle_new<Tracked>(&live);
    {
        auto shared = StrongHandle<Tracked>::share(h);
        std::vector<StrongHandle<Tracked>> list{shared, shared};
        // One reference from handle_new, one in `shared` and two copies in the vector make 4.
        EXPECT_EQ(kelp_capi::handle_strong_count(h), 4);
        // release hands the reference to the caller without lowering the count, so it needs its
        // own unref. That leaves 3, and the end of the block drops the other two.
        Tracked* out = list[0].release();
        EXPECT_EQ(out, h);
        kelp_capi::handle_unref(out);
    }
    EXPECT_EQ(kelp_capi::handle_strong_count(h), 1);
    // adopt takes over the existing reference without adding one, so assigning an empty handle
    // brings the count from 1 to 0.
    auto last = StrongHandle<Tracked>::adopt(h);
    last = StrongHandle<Tracked>();
    EXPECT_EQ(live, 0);
}

TEST(Handle, ConcurrentRefsUnrefsAndUpgradesBalance) {
    int live = 0;
    Tracked* h = kelp_capi::handle_new<Tracked>(&live);
    WeakHandle<Tracked> weak(h);
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        // Each round adds two references and drops two, the second when `up` goes out of scope.
        // The main thread keeps its own reference throughout, so the count cannot reach zero here
        // and the plain int `live` is never touched by a worker.
        threads.emplace_back([h, weak] {
            for (int i = 0; i < 20000; ++i) {
                kelp_capi::handle_ref(h);
                auto up = weak.upgrade();
                kelp_capi::handle_unref(h);
            }
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(kelp_capi::handle_strong_count(h), 1);
    EXPECT_EQ(live, 1);
    kelp_capi::handle_unref(h);
    EXPECT_EQ(live, 0);
}

// googletest runs suites whose names end in DeathTest first, before other tests have started
// threads, because a death test forks.
TEST(HandleDeathTest, OverflowingStrongCountAborts) {
    int live = 0;
    Tracked* h = kelp_capi::handle_new<Tracked>(&live);
    kelp_capi::handle_counts(h)->strong.store(INT64_MAX);
    kelp_capi::handle_ref(h);  // now negative; the next increment sees it
    // The aborting call runs in a child process, so this process still holds the negative count
    // and must reset it to 1 before the payload can be released normally.
    EXPECT_DEATH(kelp_capi::handle_ref(h), "reference count overflow");
    kelp_capi::handle_counts(h)->strong.store(1);
    kelp_capi::handle_unref(h);
}

}  // namespace
