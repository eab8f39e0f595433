// A named, process-wide lock that tells a second process that the name is taken. On Linux it is
// an abstract Unix socket bound to the name: the kernel releases it when the holder ends, crash
// included, and it leaves nothing on disk.
#pragma once

#include <string>
#include <string_view>

#include "support/result.hpp"

namespace platform {

class InstanceLock {
public:
    // Takes the lock named `name`, or finds that another process holds it (`single()` false).
    // A name the system refuses (too long for a socket name) is an error.
    static support::Result<InstanceLock> acquire(std::string_view name);

    InstanceLock(InstanceLock&& other) noexcept;
    InstanceLock& operator=(InstanceLock&& other) noexcept;
    InstanceLock(const InstanceLock&) = delete;
    InstanceLock& operator=(const InstanceLock&) = delete;
    ~InstanceLock();

    bool single() const { return fd_ >= 0; }

private:
    explicit InstanceLock(int fd) : fd_(fd) {}
    int fd_ = -1;
};

}  // namespace platform
