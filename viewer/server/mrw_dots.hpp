// The viewer's one shared state: dot directory, command line, instance lock, page address,
// the client registry and the directory watcher slot.
#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "args.hpp"
#include "client_address.hpp"
#include "dot_listing.hpp"
#include "platform/instance_lock.hpp"
#include "support/result.hpp"

namespace viewer {

class DotWatcher;

class MrwDots : public std::enable_shared_from_this<MrwDots> {
public:
    // Creates the dot directory, takes the instance lock and starts the directory watcher.
    static support::Result<std::shared_ptr<MrwDots>> create(Args args);

    // False: this process may serve. True: another instance was asked to show the file or page.
    support::Result<bool> check_running() const;

    // Hands the dot file or the page to the default browser; false when there is nothing to hand.
    support::Result<bool> open() const;

    // Client registry. A text sent to several clients is built once and shared by all of them.
    void add_client(const ClientAddress& client, ClientType type);
    void remove_client(const ClientAddress& client);
    void send_to_clients(std::string text, bool to_snapshot);
    // The listing a new viewer is to receive; the session reads it as the viewer takes it.
    DotListing list_dots(const ClientAddress& client) const;

    // The "name" of a file inside the dot directory: its relative path joined with "/".
    std::string relative_dot_name(const std::filesystem::path& path) const;

    std::string debug() const;

    const std::filesystem::path mrwdot_path;
    const Args args;
    const std::string id;
    const bool exit_on_socket_close;

    // The page address: "http://<host>:<port>" with a host the browser can open (a wildcard bind
    // opens loopback, IPv6 is bracketed).
    const std::string& http_address() const { return http_address_; }
    // With --port 0 the port is known only once bound: run_server sets it before serving.
    void set_bound_port(std::uint16_t port);

    // Held for the whole process; not part of the diagnostic form.
    const platform::InstanceLock instance_lock;

    // How long the exit rule waits for a page that reloads or moves to the stand-alone page.
    std::chrono::milliseconds exit_grace{2000};

private:
    friend support::Result<void> start_dot_watcher(const std::shared_ptr<MrwDots>& dots);
    friend void handle_dot_event(MrwDots& dots, const struct DotEvent& event);
    MrwDots(std::filesystem::path dir, Args args, platform::InstanceLock lock);
    void start_exit_countdown();

    std::string http_address_;  // written once, before any other thread reads it

    mutable std::mutex snapshot_mutex_;
    std::vector<ClientAddress> snapshot_clients_;
    mutable std::mutex viewer_mutex_;
    std::vector<ClientAddress> viewer_clients_;
    std::uint64_t viewer_generation_ = 0;  // guarded by viewer_mutex_
    std::mutex watcher_mutex_;
    std::unique_ptr<DotWatcher> dot_watcher_;
};

// The per-user cache directory, and "morwen-dots" inside it.
std::filesystem::path default_cache_dir();
std::filesystem::path default_dot_dir();

// The page address for a dot file: "<http_address>?pipeline=<percent-encoded name>".
std::string pipeline_page_address(const std::string& http_address, const std::string& file_name);

// Waits one second (on a thread of its own), then hands the file or page to the browser once.
support::Result<void> open_after_delay(std::shared_ptr<MrwDots> dots);

}  // namespace viewer
