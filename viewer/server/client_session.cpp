/*
 * Runs one WebSocket client from the opening handshake until it is taken out of the registry.
 * Pending handlers hold the session, so it lives as long as some operation refers to it. After the
 * accept, a read loop and a write chain run side by side: texts from other threads are posted to
 * the session's executor, join the outbox and go out one at a time, and each finished write lets a
 * viewer's listing add more. stopped_ marks the end for handlers that still arrive.
 * check_handshake only judges a request; start does not call it.
 */
#include "client_session.hpp"

#include <atomic>

#include <fmt/format.h>
#include <boost/algorithm/string/predicate.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>

#include "messages.hpp"
#include "mrw_dots.hpp"
#include "viewer_log.hpp"

namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace net = boost::asio;

namespace viewer {

namespace {
// The atomic increment gives sessions built on different threads different ids, which matters
// because ClientAddress compares nothing but the id.
std::atomic<std::uint64_t> next_session_id{1};

// Looks for one token in a comma-separated header value, ignoring case and surrounding blanks. For
// "keep-alive, Upgrade" the first part fails, then " Upgrade" is trimmed and matches "upgrade".
bool header_has_token(const ClientSession::Request& req, http::field field,
                      std::string_view token) {
    auto it = req.find(field);
    if (it == req.end()) return false;
    std::string_view value = it->value();
    while (!value.empty()) {
        auto comma = value.find(',');
        std::string_view part = value.substr(0, comma);
        while (!part.empty() && (part.front() == ' ' || part.front() == '\t'))
            part.remove_prefix(1);
        while (!part.empty() && (part.back() == ' ' || part.back() == '\t')) part.remove_suffix(1);
        if (boost::iequals(part, token)) return true;
        if (comma == std::string_view::npos) break;
        value.remove_prefix(comma + 1);
    }
    return false;
}

// An Origin header, when present, must name the host the request was sent to: a page from
// another site must not read the graphs or ask for snapshots. Programs send no Origin.
bool origin_allowed(const ClientSession::Request& req) {
    auto origin = req.find(http::field::origin);
    if (origin == req.end()) return true;
    std::string_view o = origin->value();
    const auto scheme = o.find("://");
    // An opaque origin is sent as the word "null", which has no scheme separator and is refused
    // here.
    if (scheme == std::string_view::npos) return false;
    o.remove_prefix(scheme + 3);
    while (!o.empty() && o.back() == '/') o.remove_suffix(1);
    auto host = req.find(http::field::host);
    if (host == req.end()) return false;
    return boost::iequals(o, host->value());
}
}  // namespace

const char* client_type_name(ClientType type) {
    return type == ClientType::Viewer ? "Viewer" : "Snapshot";
}

void ClientAddress::send(SharedText text) const {
    // The lock fails once the session is destroyed. A session that has stopped but is still held
    // by a handler does get the text, and enqueue() discards it.
    if (auto s = session_.lock()) s->post_text(std::move(text));
}

std::string ClientAddress::debug() const {
    return fmt::format("Addr(#{})", id_);
}

// The first failed test decides the answer, so a malformed request gets its 400 before its origin
// is looked at. Status 0 means acceptable.
HandshakeRefusal check_handshake(const ClientSession::Request& req) {
    if (req.method() != http::verb::get) return {405, "Method Not Allowed"};
    if (!header_has_token(req, http::field::upgrade, "websocket")) {
        return {400, "No WebSocket Upgrade header found"};
    }
    if (!header_has_token(req, http::field::connection, "upgrade"))
        return {400, "No Connection upgrade"};
    auto version = req.find(http::field::sec_websocket_version);
    if (version == req.end()) return {400, "WebSocket version header is required"};
    if (version->value() != "13" && version->value() != "8" && version->value() != "7") {
        return {400, "Unsupported WebSocket version"};
    }
    if (req.find(http::field::sec_websocket_key) == req.end()) return {400, "Handshake error"};
    if (!origin_allowed(req)) return {403, "Forbidden"};
    return {};
}

void ClientSession::start(beast::tcp_stream stream, Request request, ClientType type,
                          std::shared_ptr<MrwDots> dots) {
    auto session = std::make_shared<ClientSession>(std::move(stream), type, std::move(dots));
    // No idle timeout and no heartbeat: a quiet connection keeps its session.
    beast::get_lowest_layer(session->ws_).expires_never();
    session->ws_.set_option(websocket::stream_base::timeout{websocket::stream_base::none(),
                                                            websocket::stream_base::none(), false});
    session->ws_.set_option(websocket::stream_base::decorator(
        [](websocket::response_type& res) { res.set(http::field::server, "mrw-dots-viewer"); }));
    session->ws_.auto_fragment(false);
    session->ws_.text(true);
    // Control frames are seen only while a read is in flight, which holds the session.
    session->ws_.control_callback(
        [raw = session.get()](websocket::frame_type kind, beast::string_view) {
            // A shared pointer in this callback would form a cycle, because the session owns the
            // stream that stores it.
            raw->on_control_frame(kind);
        });
    // Taken before session is moved into the accept handler, which from then on keeps the object
    // alive.
    auto* raw = session.get();
    raw->ws_.async_accept(request,
                          beast::bind_front_handler(&ClientSession::on_accept, std::move(session)));
}

// Members are initialised in declaration order and close_timer_ takes its executor from ws_, so
// ws_ must stay declared before it.
ClientSession::ClientSession(beast::tcp_stream stream, ClientType type,
                             std::shared_ptr<MrwDots> dots)
    : ws_(std::move(stream)),
      close_timer_(ws_.get_executor()),
      type_(type),
      dots_(std::move(dots)),
      id_(next_session_id++) {}

ClientSession::~ClientSession() = default;

std::string ClientSession::who() const {
    return "Client " + ClientAddress({}, id_).debug();
}

// Closing the socket makes a pending read or write complete with an error. Errors are ignored
// because the connection may already be gone.
void ClientSession::drop_connection() {
    beast::error_code ignored;
    beast::get_lowest_layer(ws_).socket().shutdown(net::ip::tcp::socket::shutdown_both, ignored);
    beast::get_lowest_layer(ws_).socket().close(ignored);
}

void ClientSession::on_accept(beast::error_code ec) {
    if (ec) {
        // No session: the registry is untouched.
        log_failure(who(), "handshake", ec.message());
        return;
    }
    // From here on stop() has a registration to undo; while this is false it returns without
    // calling remove_client.
    started_ = true;
    // The start hook runs before any frame or queued text is handled; texts posted meanwhile
    // wait in the worker's queue in their order.
    const ClientAddress self(weak_from_this(), id_);
    dots_->add_client(self, type_);
    if (type_ == ClientType::Viewer) {
        listing_.emplace(dots_->list_dots(self));
        fill_from_listing();
    }
    do_read();
}

void ClientSession::do_read() {
    ws_.async_read(buffer_, beast::bind_front_handler(&ClientSession::on_read, shared_from_this()));
}

void ClientSession::on_control_frame(websocket::frame_type kind) {
    if (kind != websocket::frame_type::close) return;
    if (ws_.reason().code == websocket::close_code::none)
        ws_.next_layer().answer_close_without_code();
    // The close is answered next; a client that then keeps its end open is not waited for long.
    close_timer_.expires_after(kCloseWait);
    // The wait holds the session weakly: a session that ends in time is freed at once.
    close_timer_.async_wait([weak = weak_from_this()](beast::error_code ec) {
        auto self = weak.lock();
        // ec is set when the timer was cancelled; otherwise the session may have been freed, or
        // have stopped while a handler still holds it.
        if (ec || !self || self->stopped_) return;
        log_failure(self->who(), "close",
                    "the client kept the connection open after its close frame");
        // stop() is not called here: the closed socket fails the pending read, and on_read() then
        // ends the session.
        self->drop_connection();
    });
}

void ClientSession::on_read(beast::error_code ec, std::size_t) {
    if (ec) {
        // The closing handshake ended normally (the client's close frame was answered), or the
        // connection failed: either way the session is over.
        if (ec != websocket::error::closed) log_failure(who(), "read", ec.message());
        stop();
        return;
    }
    if (ws_.got_text()) handle_text(beast::buffers_to_string(buffer_.data()));
    // async_read appends to what the buffer holds, so without this the next message would arrive
    // joined to this one. It also discards binary messages, which are not handled.
    buffer_.consume(buffer_.size());
    do_read();
}

void ClientSession::handle_text(const std::string& text) {
    auto parsed = parse_incoming_message(text);
    if (!parsed) {
        log()->error("Failed to parse message `{}`: {}", escape_for_log(text),
                     escape_for_log(parsed.error()));
        return;
    }
    if (*parsed == IncomingMessageType::Hello) {
        log()->debug("Got Hello message");
        return;
    }
    // Any type other than Hello ends up here, so a new IncomingMessageType needs its own branch
    // above.
    dots_->send_to_clients(snapshot_message(), true);
}

void ClientSession::post_text(SharedText text) {
    // post, unlike dispatch, does not run the handler inside the caller, so a sender cannot enter
    // enqueue(), and through it stop() and MrwDots, within its own call.
    net::post(ws_.get_executor(), [self = shared_from_this(), text = std::move(text)]() mutable {
        self->enqueue(std::move(text));
    });
}

void ClientSession::enqueue(SharedText text) {
    if (stopped_) return;
    // The count covers the text being written too, since that stays at the front of the outbox
    // until on_write(). Exactly 64 MiB is still accepted; one byte more ends the session.
    queued_bytes_ += text->size();
    outbox_.push_back(std::move(text));
    if (queued_bytes_ > kMaxQueuedBytes) {
        log()->warn("Client {} does not read its messages, closing it",
                    ClientAddress(weak_from_this(), id_).debug());
        drop_connection();
        stop();
        return;
    }
    // The stream allows one write at a time; when one is in flight, on_write() carries on with the
    // queue.
    if (!writing_) do_write();
}

void ClientSession::fill_from_listing() {
    // enqueue() may stop the session, which also resets listing_, so both are tested again each
    // round. The window can be overshot by one text: with 1,000,000 bytes queued a 5 MB message is
    // still added, then reading pauses. Texts are waiting at that point, so a later on_write()
    // resumes it.
    while (listing_ && !stopped_ && queued_bytes_ < kListingWindow) {
        SharedText text = listing_->next();
        if (!text) {
            listing_.reset();
            return;
        }
        enqueue(std::move(text));
    }
}

void ClientSession::do_write() {
    writing_ = true;
    // The handler holds the text, so that a stop while the write is in flight cannot free it.
    SharedText text = outbox_.front();
    ws_.async_write(net::buffer(*text),
                    [self = shared_from_this(), text](beast::error_code ec, std::size_t n) {
                        self->on_write(ec, n);
                    });
}

void ClientSession::on_write(beast::error_code ec, std::size_t) {
    writing_ = false;
    // Must come before the outbox is touched: stop() has emptied it, and front() on an empty deque
    // is undefined.
    if (stopped_) return;
    if (ec) {
        log_failure(who(), "write", ec.message());
        drop_connection();
        stop();
        return;
    }
    queued_bytes_ -= outbox_.front()->size();
    outbox_.pop_front();
    fill_from_listing();
    // Filling from the listing may already have started the next write through enqueue(), hence
    // the second test.
    if (!outbox_.empty() && !writing_) do_write();
}

// Safe to repeat: only the first call after a successful accept has an effect. It leaves the
// socket alone, so callers that give up on a live connection call drop_connection() first.
void ClientSession::stop() {
    if (stopped_ || !started_) return;
    stopped_ = true;
    outbox_.clear();
    queued_bytes_ = 0;
    listing_.reset();
    dots_->remove_client(ClientAddress(weak_from_this(), id_));
}

}  // namespace viewer
