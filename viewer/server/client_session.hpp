// One WebSocket client (a viewer page or a snapshot client): an actor bound to one worker thread,
// with an outbox of shared texts. Anyone may queue a text; only that thread touches the socket.
// A viewer's listing is read into the outbox as the client drains it.
#pragma once

#include <deque>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include "client_address.hpp"
#include "dot_listing.hpp"
#include "session_stream.hpp"

namespace viewer {

class MrwDots;

class ClientSession : public std::enable_shared_from_this<ClientSession> {
public:
    using Request = boost::beast::http::request<boost::beast::http::string_body>;

    // Performs the opening handshake on `stream` and, if it succeeds, runs the session.
    static void start(boost::beast::tcp_stream stream, Request request, ClientType type,
                      std::shared_ptr<MrwDots> dots);

    // The outbox bound: a client that stops reading is closed rather than growing without end.
    static constexpr std::size_t kMaxQueuedBytes = 64u * 1024 * 1024;
    // The listing reads its next file only while less than this waits in the outbox.
    static constexpr std::size_t kListingWindow = 1024u * 1024;
    // How long a client that sent a close frame may keep its end of the connection open.
    static constexpr std::chrono::seconds kCloseWait{5};

    ClientSession(boost::beast::tcp_stream stream, ClientType type, std::shared_ptr<MrwDots> dots);
    ~ClientSession();

    // Called through ClientAddress from any thread.
    void post_text(SharedText text);

private:
    void on_accept(boost::beast::error_code ec);
    void on_control_frame(boost::beast::websocket::frame_type kind);
    void do_read();
    void on_read(boost::beast::error_code ec, std::size_t bytes);
    void handle_text(const std::string& text);
    void enqueue(SharedText text);
    void fill_from_listing();
    void do_write();
    void on_write(boost::beast::error_code ec, std::size_t bytes);
    void stop();
    void drop_connection();
    std::string who() const;

    boost::beast::websocket::stream<SessionStream> ws_;
    boost::asio::steady_timer close_timer_;
    ClientType type_;
    std::shared_ptr<MrwDots> dots_;
    std::uint64_t id_;
    boost::beast::flat_buffer buffer_;
    std::deque<SharedText> outbox_;
    std::size_t queued_bytes_ = 0;
    bool writing_ = false;
    std::optional<DotListing> listing_;
    bool started_ = false;
    bool stopped_ = false;
};

// The handshake's refusal, when the request is not an acceptable WebSocket opening (the reason
// phrase names the fault); empty when it is acceptable.
struct HandshakeRefusal {
    unsigned status = 0;
    std::string reason;
};
HandshakeRefusal check_handshake(const ClientSession::Request& request);

}  // namespace viewer
