/*
 * Binds the listening sockets, accepts connections and answers HTTP requests until a signal stops
 * it. The calling thread runs one context for accepting and signals, while each worker has a
 * context and a thread of its own. A Listener gives every new socket to the next worker, where an
 * HttpSession loops through read, answer and after_write until the connection closes or its stream
 * moves into a ClientSession. All sessions share one App, which is complete before the first
 * accept and const from then on.
 */
#include "http_server.hpp"

#include <fcntl.h>

#include <system_error>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include "client_session.hpp"
#include "host_names.hpp"
#include "mrw_dots.hpp"
#include "static_files.hpp"
#include "viewer_log.hpp"

namespace beast = boost::beast;
namespace http = beast::http;
namespace net = boost::asio;
using tcp = net::ip::tcp;

namespace viewer {

namespace {

// Keeps the socket from being inherited by a program this process starts, which would otherwise
// hold the port or connection open. The existing flags are read first so that they are kept.
void set_cloexec(int fd) {
    const int flags = ::fcntl(fd, F_GETFD);
    if (flags >= 0) ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
}

struct App {
    std::shared_ptr<MrwDots> dots;
    web::EmbeddedFileTable files;
    AllowedHosts hosts;
};

// IPv6 gets brackets so that the port stands apart from the address, as in "[::1]:8080".
std::string endpoint_text(const tcp::endpoint& ep) {
    const auto ip = ep.address();
    return ip.is_v6() ? fmt::format("[{}]:{}", ip.to_string(), ep.port())
                      : fmt::format("{}:{}", ip.to_string(), ep.port());
}

// One HTTP/1.1 connection: reads requests, answers them from the file table, or moves its socket
// into a client session on an upgrade to "/ws/" or "/snapshot/".
class HttpSession : public std::enable_shared_from_this<HttpSession> {
public:
    HttpSession(tcp::socket socket, std::shared_ptr<const App> app)
        : stream_(std::move(socket)), app_(std::move(app)) {
        beast::error_code ec;
        // Taken now because the peer's address can no longer be asked for once the connection is
        // gone, which is when the log needs it.
        const auto peer = stream_.socket().remote_endpoint(ec);
        peer_ = ec ? std::string("HTTP connection") : "HTTP connection from " + endpoint_text(peer);
    }

    // Called on the accepting thread; dispatch moves the work to the worker that owns the stream's
    // executor. It is separate from the constructor because shared_from_this needs an owning
    // shared_ptr to exist already.
    void run() {
        net::dispatch(stream_.get_executor(),
                      beast::bind_front_handler(&HttpSession::do_read, shared_from_this()));
    }

private:
    void do_read() {
        // A parser serves one message, so each request gets a new one. buffer_ stays, since it may
        // already hold the start of the next request.
        parser_.emplace();
        // A body over 64 KiB makes the read fail, and on_read then ends the connection.
        parser_->body_limit(64 * 1024);
        // Runs from the start of the wait, so an idle kept-alive connection also ends after 60
        // seconds. It is not renewed before the write, which shares the same deadline.
        stream_.expires_after(std::chrono::seconds(60));
        http::async_read(stream_, buffer_, *parser_,
                         beast::bind_front_handler(&HttpSession::on_read, shared_from_this()));
    }

    void on_read(beast::error_code ec, std::size_t) {
        if (ec) {
            // The client closing between two requests is the normal end of a connection.
            if (ec != http::error::end_of_stream) log_failure(peer_, "read", ec.message());
            beast::error_code ignored;
            stream_.socket().shutdown(tcp::socket::shutdown_send, ignored);
            return;
        }
        auto req = parser_->release();
        // Comes before any routing, so files and both upgrade routes are subject to the same
        // check.
        if (!host_allowed(req)) {
            write_refusal(req, {403, "Forbidden"});
            return;
        }
        // path is a view into req, so the route is settled here as two flags, before req is moved
        // away. The query is cut first: "/ws/?a=1" matches "/ws/".
        std::string_view path = req.target();
        if (auto q = path.find('?'); q != std::string_view::npos) path = path.substr(0, q);
        const bool ws_route = path == "/ws/";
        const bool snapshot_route = path == "/snapshot/";
        if ((ws_route || snapshot_route) && req.method() == http::verb::get) {
            // Status 0 means the handshake is acceptable; otherwise the refusal is sent as an
            // ordinary response and the connection may go on.
            if (auto refusal = check_handshake(req); refusal.status != 0) {
                write_refusal(req, refusal);
                return;
            }
            // With the stream moved out and no operation pending, nothing holds this object any
            // more, and it is destroyed when the handler returns.
            ClientSession::start(std::move(stream_), std::move(req),
                                 ws_route ? ClientType::Viewer : ClientType::Snapshot, app_->dots);
            return;
        }
        // The response must outlive the asynchronous write, so the completion handler holds it
        // along with the session.
        auto res = std::make_shared<FileResponse>(serve_embedded_file(app_->files, req));
        res->keep_alive(req.keep_alive());
        http::async_write(stream_, *res,
                          [self = shared_from_this(), res](beast::error_code wec, std::size_t) {
                              self->after_write(wec, res->need_eof());
                          });
    }

    void write_refusal(const ClientSession::Request& req, const HandshakeRefusal& refusal) {
        auto res = std::make_shared<http::response<http::string_body>>(
            static_cast<http::status>(refusal.status), req.version());
        res->reason(refusal.reason);
        res->set(http::field::content_type, "text/plain; charset=utf-8");
        res->body() = refusal.reason;
        res->keep_alive(req.keep_alive());
        // Sets the length from the body, so it has to follow the assignment of the body.
        res->prepare_payload();
        http::async_write(stream_, *res,
                          [self = shared_from_this(), res](beast::error_code wec, std::size_t) {
                              self->after_write(wec, res->need_eof());
                          });
    }

    bool host_allowed(const ClientSession::Request& req) const {
        // A missing Host header is refused, and so is a repeated one, where it would be unclear
        // which value counts.
        if (req.count(http::field::host) != 1) return false;
        return app_->hosts.allows(req[http::field::host]);
    }

    // Closes the loop: unless the response requires the end of the connection, the next request is
    // read.
    void after_write(beast::error_code ec, bool close) {
        if (ec) {
            log_failure(peer_, "write", ec.message());
            return;
        }
        if (close) {
            beast::error_code ignored;
            stream_.socket().shutdown(tcp::socket::shutdown_send, ignored);
            return;
        }
        do_read();
    }

    beast::tcp_stream stream_;
    beast::flat_buffer buffer_;
    std::optional<http::request_parser<http::string_body>> parser_;
    std::shared_ptr<const App> app_;
    std::string peer_;  // who this is, for the log
};

// Hands every accepted connection to the next worker in turn; a connection and its client
// session then live on that worker's own thread, as one actor.
class Listener : public std::enable_shared_from_this<Listener> {
public:
    Listener(tcp::acceptor acceptor, std::vector<net::io_context*> workers,
             std::shared_ptr<const App> app)
        : acceptor_(std::move(acceptor)), workers_(std::move(workers)), app_(std::move(app)) {}

    void run() { do_accept(); }

private:
    void do_accept() {
        // With four workers, the first five accepts go to workers 0, 1, 2, 3 and 0. Only the
        // accepting thread uses next_, so it is a plain counter.
        net::io_context& worker = *workers_[next_++ % workers_.size()];
        // The new socket is tied to the worker's executor, but on_accept itself runs on the
        // acceptor's context.
        acceptor_.async_accept(worker.get_executor(),
                               beast::bind_front_handler(&Listener::on_accept, shared_from_this()));
    }

    void on_accept(beast::error_code ec, tcp::socket socket) {
        if (ec == net::error::operation_aborted) return;  // the server is stopping
        if (ec) log_failure("Listener", "accept", ec.message());
        if (!ec) {
            set_cloexec(socket.native_handle());
            beast::error_code ignored;
            socket.set_option(tcp::no_delay(true), ignored);
            // Nobody keeps this pointer: the session lives through the handlers of its pending
            // operations.
            std::make_shared<HttpSession>(std::move(socket), app_)->run();
        } else if (ec == net::error::no_descriptors || ec == net::error::no_buffer_space) {
            // Out of descriptors: give the others a moment to close instead of spinning.
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        // Reached after errors too, so one failed accept does not end the listener.
        do_accept();
    }

    tcp::acceptor acceptor_;
    std::vector<net::io_context*> workers_;
    std::size_t next_ = 0;
    std::shared_ptr<const App> app_;
};

std::shared_ptr<const App> build_app(std::shared_ptr<MrwDots> dots) {
    auto app =
        std::make_shared<App>(App{dots, {}, AllowedHosts(dots->args.address, machine_host_name())});
    web::register_embedded_files(app->files);
    return app;
}

struct BoundAddress {
    std::vector<tcp::acceptor> acceptors;
    std::uint16_t port = 0;
};

// A listening socket for every address the text resolves to; success when at least one is bound.
// With port 0 the first bind picks the port and the others take the same one.
support::Result<BoundAddress> bind_address(net::io_context& ioc, const std::string& address,
                                           std::uint16_t port) {
    beast::error_code ec;
    tcp::resolver resolver(ioc);
    auto endpoints = resolver.resolve(address, std::to_string(port),
                                      tcp::resolver::passive | tcp::resolver::numeric_service, ec);
    if (ec)
        return support::fail(support::Error(
            "Couldn't bind adresss", {fmt::format("resolve {}: {}", address, ec.message())}));
    if (endpoints.empty()) return support::fail(support::Error("Could not bind to address"));
    BoundAddress bound;
    bound.port = port;
    std::string last_failure;
    for (const auto& entry : endpoints) {
        tcp::endpoint ep = entry.endpoint();
        // With port 0, if the first bind is given 40001, the remaining addresses are tried on
        // 40001 as well. With a fixed port this changes nothing.
        if (bound.port != 0) ep.port(bound.port);
        tcp::acceptor acceptor(ioc);
        // Names the operation under way, so that a failure says which one it was.
        const char* step = "open";
        acceptor.open(ep.protocol(), ec);
        if (!ec) {
            set_cloexec(acceptor.native_handle());
            step = "set reuse_address on";
            acceptor.set_option(net::socket_base::reuse_address(true), ec);
        }
        // Without this, an IPv6 wildcard socket could take the port for IPv4 as well, and the
        // separate IPv4 bind would fail.
        if (!ec && ep.protocol() == tcp::v6()) {
            step = "set v6_only on";
            acceptor.set_option(net::ip::v6_only(true), ec);
        }
        if (!ec) {
            step = "bind";
            acceptor.bind(ep, ec);
        }
        if (!ec) {
            step = "listen on";
            acceptor.listen(net::socket_base::max_listen_connections, ec);
        }
        // One address that fails does not stop the others; its acceptor closes on leaving this
        // pass. Only the last failure is reported, and only if none could be bound.
        if (ec) {
            last_failure = fmt::format("{} {}: {}", step, endpoint_text(ep), ec.message());
            log()->debug("Could not listen: {}", last_failure);
            continue;
        }
        if (bound.port == 0) bound.port = acceptor.local_endpoint(ec).port();
        bound.acceptors.push_back(std::move(acceptor));
    }
    if (bound.acceptors.empty())
        return support::fail(support::Error("Couldn't bind adresss", {last_failure}));
    return bound;
}

}  // namespace

support::Result<void> run_server(std::shared_ptr<MrwDots> dots) {
    auto running = dots->check_running();
    if (!running) return support::fail(std::move(running).error());
    // Another instance has taken over, so this one ends successfully without binding.
    if (*running) return {};

    // A fixed port is announced before the bind, so that the line is there when the bind fails;
    // a port of the system's choosing once it is known.
    const std::uint16_t port = dots->args.port;
    if (port != 0) log()->info("Starting server on {}", dots->http_address());

    // One single-threaded context per worker: a post to a session wakes only its own thread.
    const unsigned worker_count = std::max(1u, std::thread::hardware_concurrency());
    net::io_context ioc(1);  // accepting and signals
    std::vector<std::unique_ptr<net::io_context>> workers;
    std::vector<net::io_context*> worker_ptrs;
    for (unsigned i = 0; i < worker_count; ++i) {
        workers.push_back(std::make_unique<net::io_context>(1));
        worker_ptrs.push_back(workers.back().get());
    }

    auto bound = bind_address(ioc, dots->args.address, port);
    if (port == 0) {
        // Must precede the log line, whose address would otherwise lack the chosen port.
        if (bound) dots->set_bound_port(bound->port);
        log()->info("Starting server on {}", dots->http_address());
    }
    if (!bound) return support::fail(std::move(bound).error());
    // Done after the bind: the sockets are already listening, so the system queues a browser's
    // early connection until accepting begins.
    if (dots->args.dot_file || dots->args.open) {
        if (auto opening = open_after_delay(dots); !opening) return opening;
    }

    auto app = build_app(dots);
    std::vector<std::shared_ptr<Listener>> listeners;
    for (auto& acceptor : bound->acceptors) {
        listeners.push_back(std::make_shared<Listener>(std::move(acceptor), worker_ptrs, app));
    }
    // Only queues the first accepts; nothing is handled until ioc.run() below.
    for (auto& l : listeners) l->run();

    // A console interrupt ends the server, and with it the program, successfully.
    net::signal_set signals(ioc);
    beast::error_code ec;
    signals.add(SIGINT, ec);
    if (!ec) signals.add(SIGTERM, ec);
    if (ec)
        return support::fail(
            support::Error("Couldn't run server", {fmt::format("signals: {}", ec.message())}));
    // The handler refers to locals of this function, which stay valid because the function waits
    // in ioc.run() until the handler has stopped it.
    signals.async_wait([&](beast::error_code, int) {
        ioc.stop();
        for (auto* w : worker_ptrs) w->stop();
    });

    std::vector<std::thread> threads;
    threads.reserve(worker_count);
    try {
        for (auto* w : worker_ptrs) {
            threads.emplace_back([w] {
                // Without the guard, run would return at once on a worker that has no connection
                // yet. Only stop ends it.
                auto guard = net::make_work_guard(*w);
                w->run();
            });
        }
    } catch (const std::system_error& e) {
        // Threads already started are stopped and joined before the return, because destroying a
        // joinable std::thread terminates the program.
        for (auto* w : worker_ptrs) w->stop();
        for (auto& t : threads) t.join();
        return support::fail(
            support::Error("Couldn't run server", {fmt::format("worker threads: {}", e.what())}));
    }
    // Blocks the calling thread until a signal stops the contexts; the workers are then joined
    // before the contexts they use are destroyed.
    ioc.run();
    for (auto& t : threads) t.join();
    return {};
}

}  // namespace viewer
