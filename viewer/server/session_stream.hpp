// The TCP stream under a client session's WebSocket. It passes everything through but one frame:
// the WebSocket layer answers a close frame that carries no status code with the code 1000, and a
// close frame without a code must be answered without one (RFC 6455, 5.5.1), so that answer is
// written as an empty close frame instead.
#pragma once

#include <array>
#include <cstdint>
#include <cstring>
#include <utility>

#include <boost/asio/async_result.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/role.hpp>
#include <boost/beast/core/tcp_stream.hpp>

namespace viewer {

class SessionStream {
public:
    using executor_type = boost::beast::tcp_stream::executor_type;

    explicit SessionStream(boost::beast::tcp_stream stream) : next_(std::move(stream)) {}

    executor_type get_executor() noexcept { return next_.get_executor(); }
    boost::beast::tcp_stream& next_layer() noexcept { return next_; }
    const boost::beast::tcp_stream& next_layer() const noexcept { return next_; }

    // A close frame without a status code has been read: its answer goes out without one.
    void answer_close_without_code() { empty_close_answer_ = true; }

    template <class MutableBufferSequence, class ReadHandler>
    auto async_read_some(const MutableBufferSequence& buffers, ReadHandler&& handler) {
        return next_.async_read_some(buffers, std::forward<ReadHandler>(handler));
    }

    template <class ConstBufferSequence, class WriteHandler>
    auto async_write_some(const ConstBufferSequence& buffers, WriteHandler&& handler) {
        return boost::asio::async_initiate<WriteHandler,
                                           void(boost::system::error_code, std::size_t)>(
            [this](auto&& h, const ConstBufferSequence& bufs) {
                if (empty_close_answer_ && is_code_1000_close(bufs)) {
                    empty_close_answer_ = false;
                    // Reported as the four bytes the layer asked for, so that it goes on as usual.
                    auto ex = boost::asio::get_associated_executor(h, next_.get_executor());
                    boost::asio::async_write(
                        next_, boost::asio::buffer(kEmptyClose),
                        boost::asio::bind_executor(
                            ex,
                            [h = std::move(h)](boost::system::error_code ec, std::size_t) mutable {
                                std::move(h)(ec, ec ? std::size_t{0} : kCode1000Close.size());
                            }));
                    return;
                }
                next_.async_write_some(bufs, std::move(h));
            },
            handler, buffers);
    }

private:
    static constexpr std::array<std::uint8_t, 2> kEmptyClose{0x88, 0x00};
    static constexpr std::array<std::uint8_t, 4> kCode1000Close{0x88, 0x02, 0x03, 0xE8};

    // The layer writes whole frames one at a time and its close answer as one write of its own, so
    // such a write is the answer. Nothing else can be these four bytes: our texts carry no raw
    // control character, and a pong is written in full before the next frame is read.
    template <class ConstBufferSequence>
    static bool is_code_1000_close(const ConstBufferSequence& buffers) {
        if (boost::asio::buffer_size(buffers) != kCode1000Close.size()) return false;
        std::array<std::uint8_t, 4> head{};
        boost::asio::buffer_copy(boost::asio::buffer(head), buffers);
        return head == kCode1000Close;
    }

    boost::beast::tcp_stream next_;
    bool empty_close_answer_ = false;
};

// The closing handshake's teardown is the TCP stream's own (it waits for the client's end of the
// connection; the session bounds that wait).
template <class TeardownHandler>
void async_teardown(boost::beast::role_type role, SessionStream& stream,
                    TeardownHandler&& handler) {
    async_teardown(role, stream.next_layer(), std::forward<TeardownHandler>(handler));
}

inline void teardown(boost::beast::role_type role, SessionStream& stream,
                     boost::system::error_code& ec) {
    teardown(role, stream.next_layer(), ec);
}

}  // namespace viewer
