// Recursive inotify watch of the dot directory: a .dot file renamed into the tree is announced
// to every viewer, a removed one (or the old name of a renamed one) is withdrawn, and so is every
// file of a directory that is renamed or moved out of the tree.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "support/result.hpp"

namespace viewer {

class MrwDots;

// One change as the handler sees it.
struct DotEvent {
    enum class Kind { Rename, Remove, Error } kind;
    std::vector<std::filesystem::path> paths;  // Rename: names that arrived
    std::string error;                         // Error: what went wrong
};

class DotWatcher {
public:
    ~DotWatcher();
    DotWatcher(const DotWatcher&) = delete;
    DotWatcher& operator=(const DotWatcher&) = delete;

private:
    friend support::Result<void> start_dot_watcher(const std::shared_ptr<MrwDots>& dots);
    DotWatcher(int fd, std::shared_ptr<MrwDots> dots);

    support::Result<void> watch_tree(const std::filesystem::path& dir, bool announce_files);
    void run();
    void handle_buffer(const char* data, std::size_t len);
    void handle_file_event(MrwDots& dots, std::uint32_t mask, const std::filesystem::path& path);
    void handle_self_event(MrwDots& dots, std::uint32_t mask, int wd,
                           const std::filesystem::path& dir);
    void announce_arrivals(MrwDots& dots, std::vector<std::filesystem::path> paths);
    void withdraw_tree(MrwDots& dots, const std::filesystem::path& dir);

    int fd_;
    std::weak_ptr<MrwDots> dots_;
    std::map<int, std::filesystem::path> dirs_;  // watch descriptor -> directory

    // Every .dot file the tree holds as far as the watch has seen, listed or not: when a
    // directory leaves (or changes its name), these are the names the pages must drop.
    std::set<std::filesystem::path> known_;

    // The same file can be seen twice when a new directory is scanned while its own watch is
    // already reporting: what was announced in the last moments is not announced again.
    struct Arrival {
        ino_t inode;
        std::int64_t mtime_ns;
        std::chrono::steady_clock::time_point seen;
    };
    std::map<std::filesystem::path, Arrival> recent_;
    std::thread thread_;
};

// Sets up the watcher and stores it in the record; failures stop the start-up.
support::Result<void> start_dot_watcher(const std::shared_ptr<MrwDots>& dots);

// What the program does with one change (on the watcher's thread).
void handle_dot_event(MrwDots& dots, const DotEvent& event);

}  // namespace viewer
