// Test network namespaces, made and removed with `ip`.
#include "netns.hpp"

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <mutex>

// Builds small virtual networks for tests by running the `ip` tool as a child process and reading
// success from its exit status. A Namespace owns one named network namespace from construction to
// destruction, and its methods run `ip` on it or a program inside it. Inside moves the calling
// thread into such a namespace for a scope, so that sockets opened there belong to it.
// Process-wide counters and the process ID keep names apart, and leftovers of dead processes are
// deleted before the first namespace is made.
extern char** environ;

namespace netns_test {

namespace fs = std::filesystem;

namespace {

std::atomic<int> next_namespace{0};
std::atomic<int> next_link{0};

// posix_spawn does not search PATH, so the usual system directories are tried here. A name that
// comes back without a slash was not found, which unavailable() relies on.
std::string find_program(const std::string& name) {
    if (name.find('/') != std::string::npos) return name;
    for (const char* dir : {"/usr/sbin", "/sbin", "/usr/bin", "/bin"}) {
        const auto path = std::string(dir) + "/" + name;
        if (access(path.c_str(), X_OK) == 0) return path;
    }
    return name;
}

// Namespaces of test processes that are gone (killed before their clean-up ran).
void remove_stale() {
    // With an error code, a missing /run/netns gives an empty loop instead of an exception.
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator("/run/netns", ec)) {
        const auto name = entry.path().filename().string();
        if (name.rfind("kelpt-", 0) != 0) continue;
        // kelpt-<tag>-<pid>-<n>
        const auto last = name.rfind('-');
        // Parsing from the end allows dashes in the tag: in kelpt-nata-4711-3 the last two dashes
        // enclose the process ID 4711.
        const auto before =
            last == std::string::npos ? std::string::npos : name.rfind('-', last - 1);
        if (before == std::string::npos) continue;
        const auto pid = std::atoi(name.substr(before + 1, last - before - 1).c_str());
        // Signal 0 only tests whether the process exists. EPERM means that it does but belongs to
        // someone else, so its namespace is kept.
        if (pid <= 0 || kill(pid, 0) == 0 || errno == EPERM) continue;
        run({"ip", "netns", "delete", name});
    }
}

}  // namespace

// Waits for the program to end; true means a normal exit with status 0, so a failed start or death
// by a signal counts as false. `argv` must not be empty.
bool run(const std::vector<std::string>& argv) {
    std::vector<std::string> args = argv;
    args[0] = find_program(args[0]);
    std::vector<char*> raw;
    for (auto& a : args) raw.push_back(a.data());
    raw.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // Sends the child's standard output to standard error, which keeps it out of the test's own
    // output.
    posix_spawn_file_actions_adddup2(&actions, STDERR_FILENO, STDOUT_FILENO);
    pid_t pid = -1;
    const int spawned = posix_spawn(&pid, raw[0], &actions, nullptr, raw.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) return false;
    int status = 0;
    if (waitpid(pid, &status, 0) != pid) return false;
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

std::optional<std::string> unavailable() {
    if (geteuid() != 0) return "network namespaces need root";
    if (find_program("ip").find('/') == std::string::npos) return "no `ip` program (iproute2)";
    return std::nullopt;
}

Namespace::Namespace(const std::string& tag) {
    static std::once_flag stale_once;
    std::call_once(stale_once, remove_stale);
    name_ =
        "kelpt-" + tag + "-" + std::to_string(getpid()) + "-" + std::to_string(next_namespace++);
    // A new namespace starts with its loopback interface down.
    ok_ = run({"ip", "netns", "add", name_}) && ip({"link", "set", "lo", "up"});
}

Namespace::~Namespace() {
    // Deleting the namespace removes its veth ends, and with them their peers elsewhere.
    run({"ip", "netns", "delete", name_});
}

bool Namespace::ip(const std::vector<std::string>& args) const {
    std::vector<std::string> argv = {"ip", "-n", name_};
    argv.insert(argv.end(), args.begin(), args.end());
    return run(argv);
}

bool Namespace::exec(const std::vector<std::string>& argv) const {
    std::vector<std::string> full = {"ip", "netns", "exec", name_};
    // The program is resolved to a full path here, because run() only looks up `ip` itself.
    full.push_back(find_program(argv[0]));
    full.insert(full.end(), argv.begin() + 1, argv.end());
    return run(full);
}

bool Namespace::add_loopback_address(const std::string& cidr) const {
    return ip({"address", "add", cidr, "dev", "lo"});
}

bool Namespace::set_forwarding() const {
    return exec({"sysctl", "-q", "-w", "net.ipv4.ip_forward=1"});
}

// Joins the two namespaces with a veth pair and returns the interface name at the far end, which
// callers need for firewall rules. An empty string means that a step failed.
std::string Namespace::link_to(const Namespace& other, const std::string& cidr_here,
                               const std::string& cidr_there) {
    const int n = next_link++;
    const std::string here = "e" + std::to_string(n) + "a";
    const std::string there = "e" + std::to_string(n) + "b";
    // The order matters: the link must exist before its ends can get addresses, and the first
    // failure stops the rest.
    const bool made =
        ip({"link", "add", here, "type", "veth", "peer", "name", there, "netns", other.name()}) &&
        ip({"address", "add", cidr_here, "dev", here}) && ip({"link", "set", here, "up"}) &&
        other.ip({"address", "add", cidr_there, "dev", there}) &&
        other.ip({"link", "set", there, "up"});
    return made ? there : std::string();
}

bool Namespace::default_route(const std::string& gateway) const {
    return ip({"route", "add", "default", "via", gateway});
}

Inside::Inside(const Namespace& ns) {
    // Namespace membership is per thread, so the thread's own entry is read; /proc/self would
    // describe the main thread. It has to be opened before the switch, as it is the way back.
    original_ = open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
    const int target = open(("/run/netns/" + ns.name()).c_str(), O_RDONLY | O_CLOEXEC);
    ok_ = original_ >= 0 && target >= 0 && setns(target, CLONE_NEWNET) == 0;
    // The switch does not depend on this descriptor staying open; `original_` is kept for the
    // destructor.
    if (target >= 0) close(target);
}

Inside::~Inside() {
    if (original_ < 0) return;
    if (setns(original_, CLONE_NEWNET) != 0) std::abort();  // the thread must not stay inside
    close(original_);
}

}  // namespace netns_test
