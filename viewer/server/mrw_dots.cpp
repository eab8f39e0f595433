// The shared viewer state: construction, the hand-over to a running instance, and the client
// registry with the listing that every new viewer receives.
#include "mrw_dots.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <set>
#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "client_session.hpp"
#include "dot_files.hpp"
#include "dot_watcher.hpp"
#include "host_names.hpp"
#include "messages.hpp"
#include "platform/open_url.hpp"
#include "platform/user_dirs.hpp"
#include "support/logging.hpp"
#include "viewer_log.hpp"

namespace fs = std::filesystem;

namespace viewer {

// ---- directories -------------------------------------------------------------------------

fs::path default_cache_dir() {
    // An empty variable counts as unset. This and the platform's cache directory are returned as
    // they are; only a home directory found below gets .cache added.
    if (const char* xdg = std::getenv("XDG_CACHE_HOME"); xdg && *xdg) return fs::path(xdg);
    if (auto cache = platform::internet_cache_dir()) return fs::path(*cache);
    fs::path home;
    if (const char* h = std::getenv("HOME")) {
        home = h;
    } else if (const char* profile = std::getenv("USERPROFILE")) {
        home = profile;
    } else if (auto db_home = platform::user_database_home()) {
        home = *db_home;
    } else {
        log()->warn(
            "Could not find home directory: $HOME is not set, and user database could not be "
            "read.");
        home = platform::filesystem_root();
    }
    return home / ".cache";
}

fs::path default_dot_dir() {
    return default_cache_dir() / "morwen-dots";
}

// Works byte by byte: "a b#.dot" becomes a%20b%23.dot, and a two-byte UTF-8 character gives two
// escapes. Only the name is encoded; http_address goes in unchanged.
std::string pipeline_page_address(const std::string& http_address, const std::string& file_name) {
    // Percent-encode everything but the unreserved characters, so that "#", "+", "&" or a blank
    // in a file name cannot change what the address means.
    std::string encoded;
    for (unsigned char c : file_name) {
        if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
            encoded += static_cast<char>(c);
        } else {
            encoded += fmt::format("%{:02X}", c);
        }
    }
    return fmt::format("{}?pipeline={}", http_address, encoded);
}

// ---- construction ------------------------------------------------------------------------

MrwDots::MrwDots(fs::path dir, Args a, platform::InstanceLock lock)
    : mrwdot_path(std::move(dir)),
      args(std::move(a)),
      id(fmt::format("mrwdots-{}-{}", args.address, args.port)),
      exit_on_socket_close(args.dot_file.has_value() || args.open),
      instance_lock(std::move(lock)),
      http_address_(fmt::format("http://{}:{}", page_host(args.address), args.port)) {}

// Only the page address follows the bound port. args.port and id keep the port asked for, so
// check_running() still sees 0 after --port 0.
void MrwDots::set_bound_port(std::uint16_t port) {
    http_address_ = fmt::format("http://{}:{}", page_host(args.address), port);
}

// The order counts: the directory has to exist before it is watched, and the lock comes before the
// object because the constructor takes it over. Not being the only instance is no failure here;
// check_running() deals with it later.
support::Result<std::shared_ptr<MrwDots>> MrwDots::create(Args args) {
    fs::path dir = args.dotdir ? fs::path(*args.dotdir) : default_dot_dir();
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (!ec && !fs::is_directory(dir, ec)) ec = std::make_error_code(std::errc::not_a_directory);
    if (ec) {
        return support::fail(support::Error("Failed to create dot directory",
                                            {fmt::format("{}: {}", dir.string(), ec.message())}));
    }
    // Built in the same form as the id member, so that the lock is held under the name the object
    // reports. This has to come before args is moved from.
    const std::string id = fmt::format("mrwdots-{}-{}", args.address, args.port);
    auto lock = platform::InstanceLock::acquire(id);
    if (!lock) return support::fail(std::move(lock).error());
    log()->info("Instance {} is single: {}", id, lock->single());

    // The constructor is private, so make_shared cannot reach it. A shared_ptr must own the object
    // before weak_from_this() can give a usable pointer.
    std::shared_ptr<MrwDots> dots(new MrwDots(std::move(dir), std::move(args), std::move(*lock)));
    if (auto started = start_dot_watcher(dots); !started)
        return support::fail(std::move(started).error());
    return dots;
}

// Takes the registry mutexes in turn, never both at once, so the two lists may come from slightly
// different moments. The mutexes are not recursive: a caller holding either one would block
// itself.
std::string MrwDots::debug() const {
    auto list = [](const std::vector<ClientAddress>& clients) {
        std::string out = "[";
        for (std::size_t i = 0; i < clients.size(); ++i) {
            if (i) out += ", ";
            out += clients[i].debug();
        }
        return out + "]";
    };
    std::string viewers, snapshots;
    {
        std::lock_guard lock(viewer_mutex_);
        viewers = list(viewer_clients_);
    }
    {
        std::lock_guard lock(snapshot_mutex_);
        snapshots = list(snapshot_clients_);
    }
    return fmt::format(
        "MrwDots {{ mrwdot_path: {}, viewer_clients: {}, snapshot_clients: {}, dot_watcher: {}, "
        "args: {}, id: {}, http_address: {}, exit_on_socket_close: {} }}",
        debug_quoted(mrwdot_path.string()), viewers, snapshots, "DotWatcher", args.debug(),
        debug_quoted(id), debug_quoted(http_address_), exit_on_socket_close);
}

// ---- hand-over ---------------------------------------------------------------------------

support::Result<bool> MrwDots::check_running() const {
    // A start on port 0 gets a port of its own, so no other start can hand its page over to it.
    if (instance_lock.single() || args.port == 0) return false;
    log()->info("Server already running, trying to open dot file");
    return open();
}

// Runs in two places: through check_running() in a second process, and on the thread of
// open_after_delay(). The copy is made first and the browser called last, so that the file is in
// place when the page asks for it.
support::Result<bool> MrwDots::open() const {
    if (!args.dot_file && !args.open) return false;
    const fs::path dir = args.dotdir ? fs::path(*args.dotdir) : default_dot_dir();
    std::string page = http_address_;
    if (args.dot_file) {
        const fs::path source(*args.dot_file);
        const fs::path name = source.filename();
        // A path such as graphs/ has an empty file name; joined to dir, that or .. would name the
        // directory or its parent instead of a file in it.
        if (name.empty() || name == "." || name == "..") {
            return support::fail(
                support::Error("Failed to copy .dot file",
                               {fmt::format("{} does not name a file", source.string())}));
        }
        const fs::path destination = dir / name;
        log()->info("Copying {} to {}", source.string(), destination.string());
        std::error_code ec;
        // Copying a file onto itself would truncate it; it is refused with its bytes untouched.
        if (fs::equivalent(source, destination, ec)) {
            return support::fail(support::Error(
                "Failed to copy .dot file",
                {fmt::format("{} is already the file in the dot directory", source.string())}));
        }
        // An error from equivalent, as when the destination is not there yet, is no reason to
        // stop. If the source is what could not be found, copy_file reports it.
        ec.clear();
        fs::copy_file(source, destination, fs::copy_options::overwrite_existing, ec);
        if (ec) return support::fail(support::Error("Failed to copy .dot file", {ec.message()}));
        const std::string file_name = name.string();
        if (!is_valid_utf8(file_name)) {
            return support::fail(support::Error("Failed to open dot file",
                                                {"the file name is not valid UTF-8 text"}));
        }
        page = pipeline_page_address(http_address_, file_name);
    }
    log()->info("Openning {}", page);
    if (auto opened = platform::open_url(page); !opened) {
        support::Error e = std::move(opened).error();
        // The opener's message becomes the first cause under "IO error": message M with causes A
        // and B ends as M, A, B.
        std::vector<std::string> causes;
        causes.push_back(e.message);
        for (auto& c : e.causes) causes.push_back(std::move(c));
        return support::fail(support::Error("IO error", std::move(causes)));
    }
    return true;
}

// The result covers only the start of the thread; a failure to open a second later is just logged.
// The thread owns a shared_ptr, so the state lives until it has finished.
support::Result<void> open_after_delay(std::shared_ptr<MrwDots> dots) {
    try {
        std::thread([dots = std::move(dots)] {
            std::this_thread::sleep_for(std::chrono::seconds(1));
            if (auto r = dots->open(); !r)
                log()->error("Error opening dot file: {}", r.error().message);
        }).detach();
    } catch (const std::system_error& e) {
        return support::fail(support::Error("Could not start the delayed opening", {e.what()}));
    }
    return {};
}

// ---- registry ----------------------------------------------------------------------------

// Span fields are formatted only when the span is enabled: the record's form lists every client.
#define TRACE_FIELDS(...) \
    (log()->should_log(spdlog::level::trace) ? fmt::format(__VA_ARGS__) : std::string())

void MrwDots::add_client(const ClientAddress& client, ClientType type) {
    // The span comes before the lock: with tracing on, debug() takes both registry mutexes and
    // would block for good if one were held.
    support::logging::Span span(log(), support::LogLevel::Trace, "add_client",
                                TRACE_FIELDS("self={} client={} client_type={}", debug(),
                                             client.debug(), client_type_name(type)));
    {
        std::lock_guard lock(type == ClientType::Snapshot ? snapshot_mutex_ : viewer_mutex_);
        log()->info("{} Client added: {}", client_type_name(type), client.debug());
        if (type == ClientType::Snapshot) {
            snapshot_clients_.push_back(client);
        } else {
            viewer_clients_.push_back(client);
            // Counts arrivals, not departures, so that a waiting countdown can tell that a viewer
            // came even if it has left again.
            ++viewer_generation_;
        }
    }
}

void MrwDots::remove_client(const ClientAddress& client) {
    support::logging::Span span(log(), support::LogLevel::Trace, "remove_client",
                                TRACE_FIELDS("self={} addr={}", debug(), client.debug()));
    log()->info("Client removed: {}", client.debug());
    // Both lists are searched, since the client's type is not known here. The countdown thread
    // takes the two mutexes in this same order; swapping them in one place could deadlock.
    std::lock_guard snapshot_lock(snapshot_mutex_);
    std::lock_guard viewer_lock(viewer_mutex_);
    std::erase(snapshot_clients_, client);
    std::erase(viewer_clients_, client);
    // Called with viewer_mutex_ held, which start_exit_countdown() needs to read the generation.
    // The test looks at viewers alone, so a leaving snapshot client can also start a countdown
    // when no viewer is there.
    if (exit_on_socket_close && viewer_clients_.empty()) start_exit_countdown();
}

// A page that reloads, or moves on to the stand-alone page, leaves and comes back within moments:
// the process ends only when no viewer has registered during the grace period.
namespace {
// _Exit runs no destructors and no exit handlers, so threads still running do not meet
// half-destroyed objects; logs and stdio buffers have to be flushed by hand first.
[[noreturn]] void exit_for_no_clients() {
    log()->info("No more clients, exiting");
    support::logging::flush_all();
    std::fflush(nullptr);
    std::_Exit(0);
}
}  // namespace

// Say the last viewer leaves at generation 3. A reload makes it 4; if that page leaves too, the
// list is empty again, but the first thread finds 4 instead of 3 and returns, and the countdown
// started at 4 decides. Several of these threads can be waiting at once.
void MrwDots::start_exit_countdown() {
    const std::uint64_t generation = viewer_generation_;
    std::weak_ptr<MrwDots> weak = weak_from_this();
    const auto grace = exit_grace;
    try {
        std::thread([weak, generation, grace] {
            std::this_thread::sleep_for(grace);
            // self is declared before the locks and so released after them: the mutexes cannot be
            // destroyed while held.
            auto self = weak.lock();
            if (!self) return;
            std::lock_guard snapshot_lock(self->snapshot_mutex_);
            std::lock_guard viewer_lock(self->viewer_mutex_);
            if (!self->viewer_clients_.empty() || self->viewer_generation_ != generation) return;
            exit_for_no_clients();
        }).detach();
    } catch (const std::system_error& e) {
        // No thread to wait with: end now, as if there were no grace period.
        log()->warn("Could not wait for a returning page: {}", e.what());
        exit_for_no_clients();
    }
}

// The lock is held through the whole loop so that the list cannot change under it; send() must
// therefore not call back into the registry on this thread.
void MrwDots::send_to_clients(std::string text, bool to_snapshot) {
    const SharedText shared = std::make_shared<const std::string>(std::move(text));
    std::lock_guard lock(to_snapshot ? snapshot_mutex_ : viewer_mutex_);
    for (const auto& client : to_snapshot ? snapshot_clients_ : viewer_clients_)
        client.send(shared);
}

std::string MrwDots::relative_dot_name(const fs::path& path) const {
    return viewer::relative_dot_name(mrwdot_path, path);
}

// Needs no lock: it reads only the constant directory path and the client's own text.
DotListing MrwDots::list_dots(const ClientAddress& client) const {
    return DotListing(mrwdot_path, client.debug());
}

}  // namespace viewer
