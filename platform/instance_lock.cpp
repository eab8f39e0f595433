/*
 * Implements the lock by binding a socket that never listens; the bound name is the lock, and the
 * descriptor owns it. Success, "taken" and failure are told apart by the result of bind, and moves
 * pass the descriptor on so that one object closes it.
 */
#include "platform/instance_lock.hpp"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstring>

namespace platform {

namespace {
constexpr std::string_view kPrefix = "morwen-instance/";
}

support::Result<InstanceLock> InstanceLock::acquire(std::string_view name) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // Abstract namespace: a leading NUL byte, then the name (not NUL-terminated).
    const std::size_t len = 1 + kPrefix.size() + name.size();
    // Checked before the copies below, which would otherwise run past sun_path. With its 108 bytes
    // on Linux, the NUL and the 16-byte prefix leave 91 for the name.
    if (len > sizeof(addr.sun_path)) {
        return support::fail(support::Error(
            "Failed to create instance lock " + std::string(name),
            {"the lock name is too long (" + std::to_string(name.size()) + " bytes)"}));
    }
    std::memcpy(addr.sun_path + 1, kPrefix.data(), kPrefix.size());
    std::memcpy(addr.sun_path + 1 + kPrefix.size(), name.data(), name.size());

    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        return support::fail(support::Error("Failed to create instance lock " + std::string(name),
                                            {std::strerror(errno)}));
    }
    // Every byte within the length belongs to an abstract name, so passing the full structure size
    // would make the trailing zeros part of it.
    const auto addr_len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + len);
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&addr), addr_len) == 0)
        return InstanceLock(fd);
    // Saved first because close may overwrite errno.
    const int err = errno;
    ::close(fd);
    if (err == EADDRINUSE) return InstanceLock(-1);
    return support::fail(support::Error("Failed to create instance lock " + std::string(name),
                                        {std::strerror(err)}));
}

InstanceLock::InstanceLock(InstanceLock&& other) noexcept : fd_(other.fd_) {
    // Keeps the destructor of the moved-from object from closing the descriptor and so releasing
    // the lock.
    other.fd_ = -1;
}

InstanceLock& InstanceLock::operator=(InstanceLock&& other) noexcept {
    if (this != &other) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = other.fd_;
        other.fd_ = -1;
    }
    return *this;
}

InstanceLock::~InstanceLock() {
    if (fd_ >= 0) ::close(fd_);
}

}  // namespace platform
