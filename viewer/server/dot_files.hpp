// Finding, naming and reading the .dot files of the dot directory tree.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "support/result.hpp"

namespace viewer {

struct DotFileEntry {
    std::filesystem::path path;
    std::filesystem::file_time_type modified;
};

// True when the final component's extension is exactly "dot" (a.dot, a..dot; not .dot, a.DOT).
bool is_dot_path(const std::filesystem::path& path);

// Depth-first walk appending every regular .dot file with its modification time. Links to
// directories are followed, but a directory already on the way is never entered twice.
void collect_dot_files(const std::filesystem::path& dir, std::vector<DotFileEntry>& out);

// The path relative to `root`, components joined by "/", invalid UTF-8 replaced by U+FFFD.
std::string relative_dot_name(const std::filesystem::path& root, const std::filesystem::path& path);

// Last modification in whole milliseconds since the epoch; 0 when unknown or before 1970.
std::uint64_t dot_creation_time(const std::filesystem::path& path);

// The whole text of a regular file, which must be valid UTF-8. FIFOs and devices are refused
// without being opened for a blocking read.
support::Result<std::string, std::string> read_dot_file(const std::filesystem::path& path);

bool is_valid_utf8(std::string_view text);
std::string utf8_lossy(std::string_view text);

}  // namespace viewer
