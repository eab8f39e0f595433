// Per-user folders as the operating system reports them.
#pragma once

#include <optional>
#include <string>

namespace platform {

// The per-user Internet-cache folder. Linux has none, so callers fall through to their next rule.
std::optional<std::string> internet_cache_dir();

// The home directory recorded for the current user in the user database.
std::optional<std::string> user_database_home();

// The root under which a per-user folder goes when no home directory can be found at all.
std::string filesystem_root();

}  // namespace platform
