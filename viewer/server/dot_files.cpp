/*
 * Finds .dot files under a directory, derives the names they are shown by, and reads their text.
 * The walk yields paths with modification times; naming and reading then work on a single path and
 * keep no state between calls. One UTF-8 decoder serves two policies: file contents with a bad
 * byte are rejected, while names have bad bytes replaced.
 */
#include "dot_files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <set>
#include <utility>

namespace fs = std::filesystem;

namespace viewer {

bool is_dot_path(const fs::path& path) {
    const std::string name = path.filename().string();
    if (name.empty() || name == "." || name == "..") return false;
    const auto dot = name.rfind('.');
    // The last dot starts the extension, so "a.dot.txt" has "txt" and is refused. A name whose
    // last dot comes first, such as ".dot", has no extension.
    if (dot == std::string::npos || dot == 0) return false;
    return name.compare(dot + 1, std::string::npos, "dot") == 0;
}

namespace {

using DirKey = std::pair<dev_t, ino_t>;

// on_path holds the device and inode of the directories between the start and the current one, not
// of all visited. That cuts loops made by links, while a directory reached by two separate routes
// is listed under both.
void walk(const fs::path& dir, std::vector<DotFileEntry>& out, std::set<DirKey>& on_path) {
    struct stat st {};
    if (::stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return;
    const DirKey key{st.st_dev, st.st_ino};
    if (!on_path.insert(key).second) return;  // a link back up the tree
    std::error_code ec;
    fs::directory_iterator it(dir, ec), end;
    // A failure to open or advance ends this directory only; entries found so far stay in out.
    for (; !ec && it != end; it.increment(ec)) {
        const fs::path& p = it->path();
        std::error_code sec;
        const auto status = fs::status(p, sec);  // follows links
        if (sec) continue;
        if (fs::is_directory(status)) {
            walk(p, out, on_path);
            continue;
        }
        if (!is_dot_path(p) || !fs::is_regular_file(status)) continue;
        const auto modified = fs::last_write_time(p, sec);
        if (sec) continue;
        out.push_back({p, modified});
    }
    on_path.erase(key);
}

}  // namespace

void collect_dot_files(const fs::path& dir, std::vector<DotFileEntry>& out) {
    std::set<DirKey> on_path;
    walk(dir, out, on_path);
}

std::string relative_dot_name(const fs::path& root, const fs::path& path) {
    // Compares whole components, so "dots" is no prefix of "dots2/x.dot". On success rest holds
    // what follows the base.
    auto strip = [](const fs::path& base, const fs::path& p, fs::path& rest) {
        auto b = base.begin(), pi = p.begin();
        for (; b != base.end(); ++b) {
            if (b->empty()) continue;  // trailing separator of "dir/"
            if (pi == p.end() || *b != *pi) return false;
            ++pi;
        }
        rest.clear();
        for (; pi != p.end(); ++pi) rest /= *pi;
        return true;
    };
    fs::path rest;
    // Differently spelled paths get a second try in absolute, normalised form: root "./dots" and
    // path "dots/x.dot" differ at first but then give "x.dot". If that fails too, the bare file
    // name is used.
    if (!strip(root, path, rest)) {
        std::error_code ec;
        const fs::path abs_root = fs::absolute(root, ec).lexically_normal();
        const fs::path abs_path = fs::absolute(path, ec).lexically_normal();
        if (!strip(abs_root, abs_path, rest)) rest = path.filename();
    }
    std::string name;
    for (const auto& part : rest) {
        if (part.empty()) continue;
        if (!name.empty()) name += '/';
        name += utf8_lossy(part.string());
    }
    return name;
}

std::uint64_t dot_creation_time(const fs::path& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return 0;
    // A negative value would wrap to a huge number in the unsigned cast below.
    if (st.st_mtim.tv_sec < 0) return 0;
    return static_cast<std::uint64_t>(st.st_mtim.tv_sec) * 1000u +
           static_cast<std::uint64_t>(st.st_mtim.tv_nsec) / 1000000u;
}

support::Result<std::string, std::string> read_dot_file(const fs::path& path) {
    // O_NONBLOCK: opening a FIFO for reading must not wait for a writer.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (fd < 0) return support::fail(std::string(std::strerror(errno)));
    struct stat st {};
    // Checking the open descriptor rather than the path means the file tested is the one read,
    // even if the path is replaced meanwhile.
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        return support::fail(std::string("not a regular file"));
    }
    std::string text;
    // The size is only a hint for the allocation; the loop reads to end of file, so a file that
    // grows or shrinks meanwhile does no harm.
    text.reserve(static_cast<std::size_t>(st.st_size));
    char buf[65536];
    for (;;) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n == 0) break;
        if (n < 0) {
            if (errno == EINTR) continue;
            // Saved because close() may overwrite errno.
            const int err = errno;
            ::close(fd);
            return support::fail(std::string(std::strerror(err)));
        }
        text.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fd);
    // Checked on the whole text, since a multi-byte sequence may straddle two reads.
    if (!is_valid_utf8(text))
        return support::fail(std::string("stream did not contain valid UTF-8"));
    return text;
}

namespace {

// Length of the valid UTF-8 sequence at `i`, or 0.
std::size_t utf8_sequence(std::string_view s, std::size_t i) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) return 1;
    std::size_t len;
    // lo and hi bound the second byte only. They exclude overlong forms (after E0 and F0),
    // surrogates (after ED) and values above U+10FFFF (after F4). For ED A0 80, hi is 0x9F, so A0
    // is refused.
    unsigned lo = 0x80, hi = 0xBF;
    if (c >= 0xC2 && c <= 0xDF) {
        len = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
        len = 3;
        if (c == 0xE0) lo = 0xA0;
        if (c == 0xED) hi = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
        len = 4;
        if (c == 0xF0) lo = 0x90;
        if (c == 0xF4) hi = 0x8F;
    } else {
        return 0;
    }
    // A sequence cut off by the end of the text counts as invalid.
    if (i + len > s.size()) return 0;
    for (std::size_t k = 1; k < len; ++k) {
        const auto b = static_cast<unsigned char>(s[i + k]);
        if (b < (k == 1 ? lo : 0x80) || b > (k == 1 ? hi : 0xBF)) return 0;
    }
    return len;
}

}  // namespace

bool is_valid_utf8(std::string_view text) {
    for (std::size_t i = 0; i < text.size();) {
        // Plain ASCII runs are the common case.
        if (static_cast<unsigned char>(text[i]) < 0x80) {
            ++i;
            continue;
        }
        const std::size_t n = utf8_sequence(text, i);
        if (n == 0) return false;
        i += n;
    }
    return true;
}

std::string utf8_lossy(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size();) {
        const std::size_t n = utf8_sequence(text, i);
        if (n == 0) {
            out += "\xEF\xBF\xBD";
            // Skips one byte only, so a valid character right after a bad byte survives. A
            // truncated E2 82 gives two replacement characters.
            ++i;
        } else {
            out.append(text.substr(i, n));
            i += n;
        }
    }
    return out;
}

}  // namespace viewer
