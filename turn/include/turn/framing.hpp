// Relayed data on the wire: ChannelData frames as received, the framing of STUN messages and
// ChannelData frames out of a TCP (or TLS plaintext) byte stream, and the transmissions whose
// bytes are built on the way out (SEND indications, raw bytes on RFC 6062 data connections).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "stun/agent.hpp"
#include "stun/types.hpp"
#include "turn/events.hpp"

namespace reef_msg {

// A ChannelData frame: channel 0x4000 to 0xFFFE and its data, borrowed.
struct ChannelData {
    std::uint16_t channel = 0;
    Bytes data;

    static Result<ChannelData, StunParseError> parse(Bytes bytes);
};

// One complete item cut from a stream, or the reason there is none.
struct FramedItem {
    enum class Kind {
        None,  // more bytes are needed
        Stun,
        Channel,
        // The stored bytes can never form an item again: the stream is unusable.
        Broken,
    };
    Kind kind = Kind::None;
    // Borrowed items are the first `end` bytes of the chunk just received; owned items hold
    // exactly the item (a ChannelData frame without its padding).
    bool owned = false;
    std::size_t end = 0;
    std::vector<std::uint8_t> bytes;

    bool has_item() const { return kind == Kind::Stun || kind == Kind::Channel; }
    Bytes item(Bytes chunk) const { return owned ? Bytes(bytes) : chunk.first(end); }
};

// The bytes of one TCP connection that do not yet form a complete item.
class TurnTcpBuffer {
public:
    // The next complete item stored, as an owned item.
    FramedItem poll_recv();
    std::size_t buffered_len() const { return tcp_buffer_.size() - start_; }
    Bytes remaining() const { return Bytes(tcp_buffer_).subspan(start_); }
    std::vector<std::uint8_t> take_remaining();

private:
    friend FramedItem incoming_tcp(TurnTcpBuffer& buffer, Bytes chunk, const SocketAddr& from);
    void append(Bytes b);
    void consume(std::size_t n);

    std::vector<std::uint8_t> tcp_buffer_;
    std::size_t start_ = 0;  // consumed prefix, dropped lazily to keep appends cheap
};

// Frames one chunk received on a TCP connection to the server.
FramedItem incoming_tcp(TurnTcpBuffer& buffer, Bytes chunk, const SocketAddr& from);

}  // namespace reef_msg

namespace reef_client {

using coral_agent::Transmit;
using coral_msg::Bytes;
using coral_msg::Data;

// Where a relayed payload lies: a range of the received bytes, or an owned buffer of its own.
class ReceivedData {
public:
    // The range must lie within the bytes: anything else is a programming error.
    static ReceivedData range(Data bytes, std::size_t start, std::size_t end);
    static ReceivedData owned(std::vector<std::uint8_t> payload);
    Bytes as_slice() const;
    // The payload as an owned buffer: a sub-range is copied, a whole owned buffer moved.
    Data into_data() &&;

private:
    ReceivedData(Data d, std::size_t s, std::size_t e) : data_(std::move(d)), start_(s), end_(e) {}
    Data data_;
    std::size_t start_ = 0, end_ = 0;
};

// A transmission whose wire bytes are still to be made.
struct TurnTransmit {
    enum class Kind { Send, Raw };
    Kind kind = Kind::Send;
    SocketAddr peer;  // Send
    Data payload;

    static TurnTransmit send(SocketAddr peer, Data payload) {
        return {Kind::Send, peer, std::move(payload)};
    }
    static TurnTransmit raw(Data payload) { return {Kind::Raw, {}, std::move(payload)}; }
};

// A TurnTransmit with the connection it leaves on.
struct PendingTurnTransmit {
    TurnTransmit data;
    TransportType transport = TransportType::Udp;
    SocketAddr from;
    SocketAddr to;
};

// The largest payload one SEND indication to this peer can carry (the STUN length is 16 bits).
std::size_t max_send_payload(const SocketAddr& peer);

// The wire bytes: a SEND indication with a fresh transaction id, or the raw bytes. A payload
// too large for one SEND indication is TooLarge.
support::Result<std::vector<std::uint8_t>, SendError> build_turn_transmit(TurnTransmit t);
support::Result<Transmit, SendError> build_turn_transmit(PendingTurnTransmit t);

}  // namespace reef_client
