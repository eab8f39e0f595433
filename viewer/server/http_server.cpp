#include "http_server.hpp"

#include <fcntl.h>

#include <thread>
#include <vector>

#include <boost/asio/dispatch.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <fmt/format.h>

#include "client_session.hpp"
#include "mrw_dots.hpp"
#include "static_files.hpp"
#include "viewer_log.hpp"

namespace beast = boost::beast;
namespace http = beast::http;
namespace net = boost::asio;
using tcp = net::ip::tcp;

namespace viewer {

namespace {

void set_cloexec(int fd) {
    const int flags = ::fcntl(fd, F_GETFD);
    if (flags >= 0) ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
}

struct App {
    std::shared_ptr<MrwDots> dots;
    web::EmbeddedFileTable files;
};

// One HTTP/1.1 connection: reads requests, answers them from the file table, or moves its socket
// into a client session on an upgrade to "/ws/" or "/snapshot/".
class HttpSession : public std::enable_shared_from_this<HttpSession> {
public:
    HttpSession(tcp::socket socket, std::shared_ptr<const App> app)
        : stream_(std::move(socket)), app_(std::move(app)) {}

    void run() {
        net::dispatch(stream_.get_executor(),
                      beast::bind_front_handler(&HttpSession::do_read, shared_from_this()));
    }

private:
    void do_read() {
        parser_.emplace();
        parser_->body_limit(64 * 1024);
        stream_.expires_after(std::chrono::seconds(60));
        http::async_read(stream_, buffer_, *parser_,
                         beast::bind_front_handler(&HttpSession::on_read, shared_from_this()));
    }

    void on_read(beast::error_code ec, std::size_t) {
        if (ec) {
            beast::error_code ignored;
            stream_.socket().shutdown(tcp::socket::shutdown_send, ignored);
            return;
        }
        auto req = parser_->release();
        std::string_view path = req.target();
        if (auto q = path.find('?'); q != std::string_view::npos) path = path.substr(0, q);
        const bool ws_route = path == "/ws/";
        const bool snapshot_route = path == "/snapshot/";
        if ((ws_route || snapshot_route) && req.method() == http::verb::get) {
            if (auto refusal = check_handshake(req); refusal.status != 0) {
                write_refusal(req, refusal);
                return;
            }
            ClientSession::start(std::move(stream_), std::move(req),
                                 ws_route ? ClientType::Viewer : ClientType::Snapshot, app_->dots);
            return;
        }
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
        res->prepare_payload();
        http::async_write(stream_, *res, [self = shared_from_this(), res](beast::error_code wec, std::size_t) {
            self->after_write(wec, res->need_eof());
        });
    }

    void after_write(beast::error_code ec, bool close) {
        if (ec) return;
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
};

// Hands every accepted connection to the next worker in turn; a connection and its client
// session then live on that worker's own thread, as one actor.
class Listener : public std::enable_shared_from_this<Listener> {
public:
    Listener(tcp::acceptor acceptor, std::vector<net::io_context*> workers, std::shared_ptr<const App> app)
        : acceptor_(std::move(acceptor)), workers_(std::move(workers)), app_(std::move(app)) {}

    void run() { do_accept(); }

private:
    void do_accept() {
        net::io_context& worker = *workers_[next_++ % workers_.size()];
        acceptor_.async_accept(worker.get_executor(),
                               beast::bind_front_handler(&Listener::on_accept, shared_from_this()));
    }

    void on_accept(beast::error_code ec, tcp::socket socket) {
        if (ec == net::error::operation_aborted) return;
        if (!ec) {
            set_cloexec(socket.native_handle());
            beast::error_code ignored;
            socket.set_option(tcp::no_delay(true), ignored);
            std::make_shared<HttpSession>(std::move(socket), app_)->run();
        } else if (ec == net::error::no_descriptors || ec == net::error::no_buffer_space) {
            // Out of descriptors: give the others a moment to close instead of spinning.
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        do_accept();
    }

    tcp::acceptor acceptor_;
    std::vector<net::io_context*> workers_;
    std::size_t next_ = 0;
    std::shared_ptr<const App> app_;
};

std::shared_ptr<const App> build_app(std::shared_ptr<MrwDots> dots) {
    auto app = std::make_shared<App>();
    app->dots = std::move(dots);
    web::register_embedded_files(app->files);
    return app;
}

}  // namespace

support::Result<void> run_server(std::shared_ptr<MrwDots> dots) {
    auto running = dots->check_running();
    if (!running) return support::fail(std::move(running).error());
    if (*running) return {};

    const std::string bind_text = fmt::format("{}:{}", dots->args.address, dots->args.port);
    log()->info("Starting server on http://{}", bind_text);
    if (dots->args.dot_file || dots->args.open) open_after_delay(dots);

    // One single-threaded context per worker: a post to a session wakes only its own thread.
    const unsigned worker_count = std::max(1u, std::thread::hardware_concurrency());
    net::io_context ioc(1);  // accepting and signals
    std::vector<std::unique_ptr<net::io_context>> workers;
    std::vector<net::io_context*> worker_ptrs;
    for (unsigned i = 0; i < worker_count; ++i) {
        workers.push_back(std::make_unique<net::io_context>(1));
        worker_ptrs.push_back(workers.back().get());
    }

    beast::error_code ec;
    tcp::resolver resolver(ioc);
    auto endpoints = resolver.resolve(dots->args.address, std::to_string(dots->args.port),
                                      tcp::resolver::passive | tcp::resolver::numeric_service, ec);
    if (ec || endpoints.empty()) {
        if (ec) return support::fail(support::Error("Couldn't bind adresss", {ec.message()}));
        return support::fail(support::Error("Could not bind to address"));
    }
    auto app = build_app(dots);
    std::vector<std::shared_ptr<Listener>> listeners;
    beast::error_code last_error;
    for (const auto& entry : endpoints) {
        tcp::acceptor acceptor(ioc);
        beast::error_code aec;
        acceptor.open(entry.endpoint().protocol(), aec);
        if (!aec) set_cloexec(acceptor.native_handle());
        if (!aec) acceptor.set_option(net::socket_base::reuse_address(true), aec);
        if (!aec && entry.endpoint().protocol() == tcp::v6()) acceptor.set_option(net::ip::v6_only(true), aec);
        if (!aec) acceptor.bind(entry.endpoint(), aec);
        if (!aec) acceptor.listen(net::socket_base::max_listen_connections, aec);
        if (aec) {
            last_error = aec;
            continue;
        }
        listeners.push_back(std::make_shared<Listener>(std::move(acceptor), worker_ptrs, app));
    }
    if (listeners.empty()) return support::fail(support::Error("Couldn't bind adresss", {last_error.message()}));
    for (auto& l : listeners) l->run();

    // A console interrupt ends the server, and with it the program, successfully.
    net::signal_set signals(ioc, SIGINT, SIGTERM);
    signals.async_wait([&](beast::error_code, int) {
        ioc.stop();
        for (auto* w : worker_ptrs) w->stop();
    });

    std::vector<std::thread> threads;
    threads.reserve(worker_count);
    for (auto* w : worker_ptrs) {
        threads.emplace_back([w] {
            auto guard = net::make_work_guard(*w);
            w->run();
        });
    }
    ioc.run();
    for (auto& t : threads) t.join();
    return {};
}

}  // namespace viewer
