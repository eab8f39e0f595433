/*
 * Exercises the lock within one process and across a fork, covering a taken name, release by scope
 * and by a killed holder, and a refused name.
 */
#include "platform/instance_lock.hpp"

#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>

namespace platform {
namespace {

// The process id keeps test runs going on at the same time from taking each other's names.
std::string unique_name(const char* tag) {
    return std::string("test-") + tag + "-" + std::to_string(::getpid());
}

TEST(InstanceLock, SecondHolderOfSameNameIsNotSingle) {
    const auto name = unique_name("same");
    auto first = InstanceLock::acquire(name);
    ASSERT_TRUE(first.ok());
    EXPECT_TRUE(first->single());
    auto second = InstanceLock::acquire(name);
    // A taken name is a successful result holding no lock, so ok() alone does not tell whether the
    // lock was obtained.
    ASSERT_TRUE(second.ok());
    EXPECT_FALSE(second->single());
    auto other = InstanceLock::acquire(name + "-other");
    ASSERT_TRUE(other.ok());
    EXPECT_TRUE(other->single());
}

TEST(InstanceLock, ReleasedWhenHolderGoesAway) {
    const auto name = unique_name("release");
    {
        auto held = InstanceLock::acquire(name);
        ASSERT_TRUE(held.ok() && held->single());
    }
    auto again = InstanceLock::acquire(name);
    ASSERT_TRUE(again.ok());
    EXPECT_TRUE(again->single());
}

TEST(InstanceLock, ReleasedWhenHolderProcessIsKilled) {
    const auto name = unique_name("killed");
    // The child writes to the pipe only after trying to take the lock, so the parent's read also
    // waits for that attempt to finish.
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        auto held = InstanceLock::acquire(name);
        char c = held.ok() && held->single() ? 'y' : 'n';
        (void)!::write(ready[1], &c, 1);
        ::pause();
        ::_exit(0);
    }
    char c = 0;
    ASSERT_EQ(::read(ready[0], &c, 1), 1);
    EXPECT_EQ(c, 'y');
    auto while_held = InstanceLock::acquire(name);
    ASSERT_TRUE(while_held.ok());
    EXPECT_FALSE(while_held->single());
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
    // The child has been reaped by now, so its descriptors are closed and the name is free;
    // without the wait this could run too early.
    auto after = InstanceLock::acquire(name);
    ASSERT_TRUE(after.ok());
    EXPECT_TRUE(after->single());
    ::close(ready[0]);
    ::close(ready[1]);
}

TEST(InstanceLock, OverlongNameIsAnError) {
    // 1 + 16 + 200 = 217 bytes, more than a socket name can hold.
    auto r = InstanceLock::acquire(std::string(200, 'x'));
    ASSERT_FALSE(r.ok());
    EXPECT_FALSE(r.error().causes.empty());
}

}  // namespace
}  // namespace platform
