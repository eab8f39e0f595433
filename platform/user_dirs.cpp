/*
 * Answers with fixed values, except for the home directory, which is read from the user database.
 */
#include "platform/user_dirs.hpp"

#include <pwd.h>
#include <unistd.h>

#include <vector>

namespace platform {

std::optional<std::string> internet_cache_dir() {
    return std::nullopt;
}

std::optional<std::string> user_database_home() {
    long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    // sysconf gives -1 when it has no suggested size.
    std::vector<char> buf(size > 0 ? static_cast<std::size_t>(size) : 16384);
    passwd pw{};
    passwd* result = nullptr;
    if (::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &result) != 0 || result == nullptr)
        return std::nullopt;
    if (pw.pw_dir == nullptr || *pw.pw_dir == '\0') return std::nullopt;
    // Copied because pw_dir points into buf, which is gone after the return.
    return std::string(pw.pw_dir);
}

std::string filesystem_root() {
    return "/";
}

}  // namespace platform
