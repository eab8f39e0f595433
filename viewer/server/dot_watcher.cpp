/*
 * Turns inotify events on a directory tree into messages for the connected viewers.
 * start_dot_watcher scans and watches the tree on the caller's thread, then starts one thread that
 * blocks in read and passes each batch to handle_buffer, which sorts the events by kind. Arrivals
 * pass a filter for repeats, departures update the bookkeeping, and both end in handle_dot_event,
 * which builds and sends the messages. The maps and sets are filled before the thread starts and
 * touched by that thread alone afterwards, so they need no lock.
 */
#include "dot_watcher.hpp"

#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "client_address.hpp"
#include "dot_files.hpp"
#include "messages.hpp"
#include "mrw_dots.hpp"
#include "viewer_log.hpp"

namespace fs = std::filesystem;

namespace viewer {

namespace {
// Modify and close events are left out: text written into an existing file raises nothing, and a
// file is announced when it is renamed into place.
constexpr std::uint32_t kDirMask =
    IN_MOVED_TO | IN_MOVED_FROM | IN_DELETE | IN_CREATE | IN_DELETE_SELF | IN_MOVE_SELF;

std::string quoted_path(const fs::path& p) {
    return debug_quoted(p.string());
}
}  // namespace

support::Result<void> start_dot_watcher(const std::shared_ptr<MrwDots>& dots) {
    const int fd = ::inotify_init1(IN_CLOEXEC);
    if (fd < 0) {
        return support::fail(
            support::Error("Could not create dot_watcher", {std::strerror(errno)}));
    }
    // The constructor is private and this function is a friend, so std::make_unique could not call
    // it.
    std::unique_ptr<DotWatcher> watcher(new DotWatcher(fd, dots));
    log()->info("Watching dot files in {}", quoted_path(dots->mrwdot_path));
    // Files found by this first scan are recorded but not announced. It has to finish before the
    // thread starts, since both use the same unlocked maps.
    if (auto r = watcher->watch_tree(dots->mrwdot_path, false); !r) return r;
    // The thread gets the raw address, which stays valid when the unique_ptr moves into the record
    // below: the move changes the owner, not the object.
    watcher->thread_ = std::thread([w = watcher.get()] { w->run(); });
    std::lock_guard lock(dots->watcher_mutex_);
    dots->dot_watcher_ = std::move(watcher);
    return {};
}

// Only a weak reference is kept, because the record owns this watcher through dot_watcher_ and a
// strong one would close a cycle that frees neither.
DotWatcher::DotWatcher(int fd, std::shared_ptr<MrwDots> dots) : fd_(fd), dots_(dots) {}

DotWatcher::~DotWatcher() {
    // The watcher lives as long as the process; the thread is never joined.
    if (thread_.joinable()) thread_.detach();
}

// Adds watches for `dir` and every directory below it (links followed, loops not). With
// `announce_files`, the .dot files found there are announced: they arrived with their directory.
support::Result<void> DotWatcher::watch_tree(const fs::path& root, bool announce_files) {
    std::vector<fs::path> pending{root};
    // stat follows links, so a link back to a parent gives a device and inode pair that is already
    // in this set, and the walk does not go round.
    std::set<std::pair<dev_t, ino_t>> seen;
    std::vector<fs::path> arrived;
    bool first = true;
    while (!pending.empty()) {
        fs::path dir = std::move(pending.back());
        pending.pop_back();
        struct stat st {};
        if (::stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) continue;
        if (!seen.insert({st.st_dev, st.st_ino}).second) continue;
        // The watch is set before the directory is read. A file arriving in between is then seen
        // by the scan, the watch or both; in the other order it could be seen by neither.
        const int wd = ::inotify_add_watch(fd_, dir.c_str(), kDirMask | IN_ONLYDIR);
        if (wd < 0) {
            // Without a watch on the starting directory the call fails. Further down, a directory
            // that cannot be watched is logged and left unscanned, and the walk goes on.
            if (first) {
                return support::fail(
                    support::Error("Could not watch dot directory",
                                   {fmt::format("{}: {}", dir.string(), std::strerror(errno))}));
            }
            log()->error("watch error: {}",
                         fmt::format("Io {{ path: {}, error: {} }}", quoted_path(dir),
                                     debug_quoted(std::strerror(errno))));
            continue;
        }
        first = false;
        // inotify gives one descriptor per inode, so a directory watched again under another path
        // returns the same number and the newest path replaces the old one.
        dirs_[wd] = dir;
        std::error_code ec;
        for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
            // Kept apart from ec, which ends the loop: one entry with an unreadable status must
            // not cut the scan short.
            std::error_code sec;
            const auto status = fs::status(it->path(), sec);
            if (sec) continue;
            if (fs::is_directory(status)) {
                pending.push_back(it->path());
            } else if (is_dot_path(it->path())) {
                known_.insert(it->path());
                if (announce_files) arrived.push_back(it->path());
            }
        }
    }
    if (!arrived.empty()) {
        if (auto dots = dots_.lock()) announce_arrivals(*dots, std::move(arrived));
    }
    return {};
}

// A path is a repeat when its inode and modification time both match a recent announcement. A new
// file renamed over the same name has another inode, so it is announced.
void DotWatcher::announce_arrivals(MrwDots& dots, std::vector<fs::path> paths) {
    const auto now = std::chrono::steady_clock::now();
    std::erase_if(recent_, [&](const auto& entry) {
        return now - entry.second.seen > std::chrono::seconds(5);
    });
    std::vector<fs::path> fresh;
    for (auto& path : paths) {
        // When stat fails the path is still passed on; handle_dot_event tries to read it and logs
        // a failure.
        struct stat st {};
        if (::stat(path.c_str(), &st) == 0) {
            // Whole nanoseconds, so that two writes within one second still differ: 2 s and 5 ns
            // become 2000000005.
            const std::int64_t mtime =
                std::int64_t(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
            auto it = recent_.find(path);
            if (it != recent_.end() && it->second.inode == st.st_ino &&
                it->second.mtime_ns == mtime)
                continue;
            recent_[path] = {st.st_ino, mtime, now};
        }
        fresh.push_back(std::move(path));
    }
    if (!fresh.empty()) handle_dot_event(dots, {DotEvent::Kind::Rename, std::move(fresh), {}});
}

void DotWatcher::run() {
    // Events are cast in place, hence the alignment. One read returns whole events, so nothing is
    // carried over to the next.
    alignas(inotify_event) char buf[64 * 1024];
    for (;;) {
        const ssize_t n = ::read(fd_, buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            log()->error("watch error: {}",
                         fmt::format("Io({})", debug_quoted(std::strerror(errno))));
            return;
        }
        handle_buffer(buf, static_cast<std::size_t>(n));
    }
}

void DotWatcher::handle_buffer(const char* data, std::size_t len) {
    // Locked once per batch, which keeps the record alive until the last event in the buffer is
    // handled.
    auto dots = dots_.lock();
    if (!dots) return;
    for (std::size_t off = 0; off + sizeof(inotify_event) <= len;) {
        const auto* ev = reinterpret_cast<const inotify_event*>(data + off);
        // ev->len counts the name with its padding zeros: a 16-byte header with len 16 advances 32
        // bytes. Advancing here lets every continue below go straight to the next event.
        off += sizeof(inotify_event) + ev->len;
        // An overflow event carries descriptor -1, so it must be caught before the lookup, which
        // would drop it.
        if (ev->mask & IN_Q_OVERFLOW) {
            handle_dot_event(*dots, {DotEvent::Kind::Error,
                                     {},
                                     "Generic(\"inotify queue overflow: events were lost\")"});
            continue;
        }
        auto dir = dirs_.find(ev->wd);
        if (dir == dirs_.end()) continue;  // a watch already dropped (its directory left)
        if (ev->mask & (IN_IGNORED | IN_DELETE_SELF | IN_MOVE_SELF)) {
            // A copy, because handle_self_event erases the map entry that holds the original.
            const fs::path dir_path = dir->second;
            handle_self_event(*dots, ev->mask, ev->wd, dir_path);
            continue;
        }
        if (ev->len == 0) continue;
        const fs::path path = dir->second / ev->name;
        if (!(ev->mask & IN_ISDIR)) {
            handle_file_event(*dots, ev->mask, path);
        } else if (ev->mask & (IN_CREATE | IN_MOVED_TO)) {
            // A new directory is watched and scanned at once, so that a file renamed into it a
            // moment after it was made is not lost; one renamed in brings its files along.
            (void)watch_tree(path, true);
        } else if (ev->mask & (IN_MOVED_FROM | IN_DELETE)) {
            // Renamed (its new name, if inside the tree, comes as a directory of its own) or moved
            // out: what the pages know under its old name goes.
            withdraw_tree(*dots, path);
        }
    }
}

void DotWatcher::handle_file_event(MrwDots& dots, std::uint32_t mask, const fs::path& path) {
    if (!is_dot_path(path)) return;
    if (mask & IN_CREATE) {
        known_.insert(path);  // written in place: not announced, but listed from now on
    } else if (mask & IN_MOVED_TO) {
        known_.insert(path);
        announce_arrivals(dots, {path});
    } else if (mask & (IN_MOVED_FROM | IN_DELETE)) {
        known_.erase(path);
        // Forgotten so that a file moved out and back within five seconds, its inode and time
        // unchanged, is announced again.
        recent_.erase(path);
        handle_dot_event(dots, {DotEvent::Kind::Remove, {path}, {}});
    }
}

void DotWatcher::handle_self_event(MrwDots& dots, std::uint32_t mask, int wd, const fs::path& dir) {
    const bool root = dir == dots.mrwdot_path;
    if (mask & IN_IGNORED) {
        // The kernel sends IN_IGNORED once a watch is gone, so no later event needs this entry.
        dirs_.erase(wd);
    } else if (root) {
        // Nothing more can arrive under the directory's name: say so once.
        log()->warn("The dot directory {} was {}: new .dot files are no longer seen",
                    quoted_path(dir), (mask & IN_DELETE_SELF) ? "removed" : "moved away");
    } else {
        // Gone or renamed; its entries no longer live at this path (its parent's event has
        // already withdrawn them).
        ::inotify_rm_watch(fd_, wd);
        dirs_.erase(wd);
    }
}

namespace {
// True only strictly below dir. The slash check keeps /d/ab out of /d/a.
bool is_within(const fs::path& path, const fs::path& dir) {
    const auto& p = path.native();
    const auto& d = dir.native();
    return p.size() > d.size() && p.compare(0, d.size(), d) == 0 && p[d.size()] == '/';
}
}  // namespace

void DotWatcher::withdraw_tree(MrwDots& dots, const fs::path& dir) {
    // The watches below it would report, under old names, what happens wherever it is now.
    for (auto it = dirs_.begin(); it != dirs_.end();) {
        if (it->second == dir || is_within(it->second, dir)) {
            ::inotify_rm_watch(fd_, it->first);
            it = dirs_.erase(it);
        } else {
            ++it;
        }
    }
    std::erase_if(recent_, [&](const auto& entry) { return is_within(entry.first, dir); });
    std::vector<fs::path> gone;
    // Paths compare element by element, so everything below dir stands together right after it.
    // Compared as plain strings, /d/a-b would fall between /d/a and /d/a/x and end the loop early.
    for (auto it = known_.lower_bound(dir); it != known_.end() && is_within(*it, dir);) {
        gone.push_back(*it);
        it = known_.erase(it);
    }
    if (!gone.empty()) handle_dot_event(dots, {DotEvent::Kind::Remove, std::move(gone), {}});
}

void handle_dot_event(MrwDots& dots, const DotEvent& event) {
    if (event.kind == DotEvent::Kind::Error) {
        log()->error("watch error: {}", event.error);
        return;
    }
    bool any_dot = false;
    for (const auto& p : event.paths) any_dot = any_dot || is_dot_path(p);
    if (!any_dot) return;

    if (event.kind == DotEvent::Kind::Rename) {
        for (const auto& path : event.paths) {
            log()->debug("File created: {}", quoted_path(path));
            if (!is_dot_path(path)) continue;
            const std::string name = dots.relative_dot_name(path);
            log()->debug("Sending {}", name);
            std::string message;
            {
                auto text = read_dot_file(path);
                if (!text) {
                    log()->error(
                        "Could not read file {}: {}", quoted_path(path),
                        fmt::format("Error {{ message: {} }}", debug_quoted(text.error())));
                    continue;
                }
                message = new_dot_message(*text, dot_creation_time(path), name);
            }
            // The file's text is gone by now: only the message itself is held, once for all
            // viewers.
            dots.send_to_clients(std::move(message), false);
        }
        return;
    }

    std::string list = "[";
    for (std::size_t i = 0; i < event.paths.size(); ++i) {
        if (i) list += ", ";
        list += quoted_path(event.paths[i]);
    }
    log()->debug("File removed: {}", list + "]");
    for (const auto& path : event.paths) {
        log()->debug("File removed: {}", quoted_path(path));
        if (!is_dot_path(path)) continue;
        // Guards the client list while one message, built once per file, is shared among its
        // clients; the lock is released between files.
        std::lock_guard lock(dots.viewer_mutex_);
        const SharedText text = std::make_shared<const std::string>(
            dot_removed_message(dots.relative_dot_name(path), dot_creation_time(path)));
        for (const auto& client : dots.viewer_clients_) {
            log()->debug("Sending {} to client: {}", *text, client.debug());
            client.send(text);
        }
    }
}

}  // namespace viewer
