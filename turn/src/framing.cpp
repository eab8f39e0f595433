// ChannelData parsing, stream framing and the building of relayed transmissions.
#include "turn/framing.hpp"

#include <cstdio>
#include <cstdlib>

#include <fmt/format.h>

#include "log.hpp"
#include "stun/writer.hpp"

namespace reef_msg {

namespace {

// Cuts a TCP stream from the TURN server into STUN messages and ChannelData frames, and wraps
// outgoing payloads in SEND indications. With nothing buffered, incoming_tcp reads the chunk in
// place and reports the frame as an end offset into it; otherwise the chunk joins the buffer and
// poll_recv returns an owned copy. Bytes behind a frame stay buffered, so the caller goes on with
// poll_recv to get further frames. The first two bytes decide between the two framings.
// ReceivedData pairs bytes with the range that counts.
std::uint16_t be16(const std::uint8_t* p) {
    return static_cast<std::uint16_t>((p[0] << 8) | p[1]);
}
// Accepts 0x4000 to 0xFFFE. STUN messages start with two zero bits and so stay below 0x4000, which
// keeps the two framings apart.
bool is_channel_number(std::uint16_t v) {
    return v >= 0x4000 && v != 0xFFFF;
}
// Size on a stream: the 4-byte header plus the payload rounded up to a multiple of 4. A length of
// 5 gives 4 + 8 = 12. The caller must have checked that 4 bytes are present.
std::size_t channel_frame_size(Bytes b) {
    return 4 + ((std::size_t{be16(b.data() + 2)} + 3) & ~std::size_t{3});
}

// Empty means either too few bytes or not STUN. Callers do not learn which, so they try
// ChannelData next and leave the verdict to never_framable.
std::optional<coral_msg::MessageHeader> stun_header(Bytes b) {
    if (b.size() < coral_msg::HEADER_LEN || be16(b.data()) >= 0x4000) return std::nullopt;
    auto h = coral_msg::MessageHeader::from_bytes(b);
    if (!h) return std::nullopt;
    return *h;
}

// Bytes that no more input can turn into a STUN header or a ChannelData frame.
bool never_framable(Bytes b) {
    // One byte does not settle the framing yet, so wait for the second.
    if (b.size() < 2) return false;
    const auto first = be16(b.data());
    if (first == 0xFFFF) return true;
    // A channel number can be followed by any length, so more input can complete the frame.
    if (first >= 0x4000) return false;
    // A STUN header: the magic cookie must match as far as it has arrived.
    static constexpr std::uint8_t cookie[4] = {0x21, 0x12, 0xA4, 0x42};
    // Compares just the cookie bytes that are here: with 6 bytes, indexes 4 and 5; with 4 or
    // fewer, none.
    for (std::size_t i = 4; i < std::min<std::size_t>(b.size(), 8); ++i) {
        if (b[i] != cookie[i - 4]) return true;
    }
    return false;
}

}  // namespace

// Does not ask for padding: a length of 5 is accepted with 9 bytes, although the stream form takes
// 12. Stream callers check channel_frame_size themselves. The returned data is a view into the
// input and lives no longer than it.
Result<ChannelData, StunParseError> ChannelData::parse(Bytes bytes) {
    if (bytes.size() < 4) return support::fail(StunParseError::truncated(4, bytes.size()));
    const auto channel = be16(bytes.data());
    if (!is_channel_number(channel))
        return support::fail(StunParseError::of(StunParseError::Kind::InvalidAttributeData));
    const std::size_t len = be16(bytes.data() + 2);
    if (bytes.size() < len + 4)
        return support::fail(StunParseError::truncated(len + 4, bytes.size()));
    return ChannelData{channel, bytes.subspan(4, len)};
}

// New bytes go behind the unread ones and the read position stays. The vector may reallocate, so
// views taken from remaining() before this call must not be used after it.
void TurnTcpBuffer::append(Bytes b) {
    if (start_ > 0 && start_ == tcp_buffer_.size()) {
        tcp_buffer_.clear();
        start_ = 0;
    }
    tcp_buffer_.insert(tcp_buffer_.end(), b.begin(), b.end());
}

// Moves the read offset instead of shifting bytes for each frame. The read part is erased once the
// offset passes 65536: with 70000 bytes stored and an offset of 65540, 4460 are moved to the
// front. n must not exceed buffered_len().
void TurnTcpBuffer::consume(std::size_t n) {
    start_ += n;
    if (start_ == tcp_buffer_.size()) {
        tcp_buffer_.clear();
        start_ = 0;
    } else if (start_ > 65536) {
        tcp_buffer_.erase(tcp_buffer_.begin(),
                          tcp_buffer_.begin() + static_cast<std::ptrdiff_t>(start_));
        start_ = 0;
    }
}

// Copies out the unread part and leaves the buffer empty, ready for reuse.
std::vector<std::uint8_t> TurnTcpBuffer::take_remaining() {
    std::vector<std::uint8_t> out(tcp_buffer_.begin() + static_cast<std::ptrdiff_t>(start_),
                                  tcp_buffer_.end());
    tcp_buffer_.clear();
    start_ = 0;
    return out;
}

// Takes at most one frame. An item left at its defaults means more bytes are needed, and the
// buffer is then unchanged.
FramedItem TurnTcpBuffer::poll_recv() {
    const auto& log = reef_log::tcp_framing();
    REEF_SPAN(span, log, Trace, "poll_recv", fmt::format("buffered_len={}", buffered_len()));
    const Bytes stored = remaining();
    FramedItem out;
    if (auto h = stun_header(stored)) {
        // The length in a STUN header leaves out the header itself: a length of 8 makes a 28-byte
        // message.
        const std::size_t size = coral_msg::HEADER_LEN + h->length;
        if (stored.size() < size) {
            REEF_LOG(log, Trace,
                     "need more bytes to complete STUN message buffered.len={} required={}",
                     stored.size(), size);
            return out;
        }
        out.kind = FramedItem::Kind::Stun;
        out.owned = true;
        out.bytes.assign(stored.begin(), stored.begin() + static_cast<std::ptrdiff_t>(size));
        // Must follow the copy, because consume can clear or shift the storage that stored looks
        // into. The header was returned by value and stays usable for the log line.
        consume(size);
        REEF_LOG(log, Debug,
                 "stored data contains a message msg.transaction={} msg.len={} remaining={}",
                 h->transaction_id.to_string(), size, buffered_len());
        return out;
    }
    // All 4 header bytes are needed, since the length sits in bytes 2 and 3.
    if (stored.size() >= 4 && is_channel_number(be16(stored.data()))) {
        const std::size_t size = channel_frame_size(stored);
        if (stored.size() < size) {
            REEF_LOG(log, Trace,
                     "need more bytes to complete channel data buffered.len={} required={}",
                     stored.size(), size);
            return out;
        }
        // The copy leaves out the padding while consume skips it: a length of 5 copies 9 bytes and
        // removes 12.
        const std::size_t len = 4 + be16(stored.data() + 2);
        out.kind = FramedItem::Kind::Channel;
        out.owned = true;
        out.bytes.assign(stored.begin(), stored.begin() + static_cast<std::ptrdiff_t>(len));
        // Logged before consume because it still reads stored; the remaining count is therefore
        // worked out by subtraction.
        REEF_LOG(log, Debug,
                 "buffered data contains a channel channel.id={} channel.len={} remaining={}",
                 be16(stored.data()), len - 4, stored.size() - size);
        consume(size);
        return out;
    }
    REEF_LOG(log, Trace, "cannot parse stored data buffered.len={}", stored.size());
    // Broken bytes are not removed, so later calls report Broken again.
    if (never_framable(stored)) out.kind = FramedItem::Kind::Broken;
    return out;
}

FramedItem incoming_tcp(TurnTcpBuffer& buffer, Bytes chunk, const SocketAddr& from) {
    const auto& log = reef_log::tcp_framing();
    REEF_SPAN(span, log, Trace, "incoming_tcp",
              fmt::format("transmit.data_len={} from={}", chunk.size(), from.to_string()));
    // Earlier bytes come first in the stream, so the chunk can only be read as their continuation.
    if (buffer.buffered_len() > 0) {
        buffer.append(chunk);
        return buffer.poll_recv();
    }
    REEF_LOG(log, Trace, "Trying to parse incoming data as a complete message/channel");
    FramedItem out;
    if (auto h = stun_header(chunk)) {
        const std::size_t size = coral_msg::HEADER_LEN + h->length;
        REEF_LOG(log, Debug, "Incoming data contains a message msg.transaction={} msg.len={}",
                 h->transaction_id.to_string(), size);
        if (chunk.size() < size) {
            // Keeps the whole chunk, header included, so that poll_recv can later parse the
            // message from its start.
            buffer.append(chunk);
            return out;
        }
        // Copies just the bytes after the message; the message stays in the caller's chunk, and
        // end says how far it reaches. For an exact fit the rest is empty.
        buffer.append(chunk.subspan(size));
        out.kind = FramedItem::Kind::Stun;
        out.end = size;
        return out;
    }
    if (auto c = ChannelData::parse(chunk)) {
        const std::size_t size = channel_frame_size(chunk);
        REEF_LOG(log, Debug, "Incoming data contains a channel channel.id={} channel.len={}",
                 c->channel, c->data.size());
        // parse was content without padding, but the next frame starts after it. With a length of
        // 5, a chunk of 9 to 11 bytes waits for the rest.
        if (chunk.size() < size) {
            buffer.append(chunk);
            return out;
        }
        buffer.append(chunk.subspan(size));
        out.kind = FramedItem::Kind::Channel;
        // Ends before the padding: 9 for a length of 5, although 12 bytes were taken from the
        // stream.
        out.end = 4 + c->data.size();
        return out;
    }
    // Reached by short chunks, incomplete channel payloads and foreign bytes alike. The buffer was
    // empty, so the verdict below concerns this chunk alone.
    buffer.append(chunk);
    if (never_framable(buffer.remaining())) out.kind = FramedItem::Kind::Broken;
    return out;
}

}  // namespace reef_msg

namespace reef_client {

ReceivedData ReceivedData::range(Data bytes, std::size_t start, std::size_t end) {
    // Together the two tests guarantee start <= end <= size, which as_slice relies on for its
    // subtraction. An empty range passes.
    if (start > end || end > bytes.size()) {
        std::fputs("received data range outside its bytes\n", stderr);
        std::abort();
    }
    return ReceivedData(std::move(bytes), start, end);
}

ReceivedData ReceivedData::owned(std::vector<std::uint8_t> payload) {
    // Read before the move, which empties the vector.
    const auto n = payload.size();
    return ReceivedData(Data::owned(std::move(payload)), 0, n);
}

Bytes ReceivedData::as_slice() const {
    return data_.bytes().subspan(start_, end_ - start_);
}

// Gives up the storage without a copy only if it is owned and the range covers all of it.
// Otherwise the range is copied, so the result owns its bytes in both cases.
Data ReceivedData::into_data() && {
    if (!data_.is_borrowed() && start_ == 0 && end_ == data_.size()) return std::move(data_);
    const auto s = as_slice();
    return Data::owned(std::vector<std::uint8_t>(s.begin(), s.end()));
}

std::size_t max_send_payload(const SocketAddr& peer) {
    // The message length is a multiple of 4 below 65536: 65532 for XOR-PEER-ADDRESS and DATA.
    const std::size_t peer_attr = peer.is_v4() ? 12 : 24;
    return 65532 - peer_attr - 4;
}

support::Result<std::vector<std::uint8_t>, SendError> build_turn_transmit(TurnTransmit t) {
    // Raw payloads leave as they are, without the size limit that applies to a SEND indication.
    if (t.kind == TurnTransmit::Kind::Raw) {
        return std::move(t.payload).into_vec();
    }
    const auto payload = t.payload.bytes();
    // Must come before the writing, where a failure aborts the process instead of being returned.
    if (payload.size() > max_send_payload(t.peer)) return support::fail(SendError::TooLarge);
    const auto id = coral_msg::TransactionId::generate();
    // Takes the same id as the message header, because an IPv6 peer address is XORed with the
    // transaction id; a different one would decode to a wrong address.
    const reef_msg::XorPeerAddress peer(t.peer, id);
    // Borrows from t, a by-value parameter that lives until the message is finished.
    const reef_msg::DataAttribute data(Data::borrowed(payload));
    auto w = coral_msg::MessageWriter::with_capacity(coral_msg::HEADER_LEN +
                                                     coral_msg::padded_len(peer.value_len()) +
                                                     coral_msg::padded_len(payload.size()));
    w = coral_msg::Message::builder(coral_msg::MessageType::from_class_method(
                                        coral_msg::MessageClass::Indication, reef_msg::SEND),
                                    id, std::move(w));
    if (!w.add_attribute(peer).ok() || !w.add_attribute(data).ok()) {
        std::fputs("writing a SEND indication failed\n", stderr);
        std::abort();
    }
    return std::move(w).finish();
}

support::Result<Transmit, SendError> build_turn_transmit(PendingTurnTransmit t) {
    // Moves only t.data; the transport and the addresses are still read from t afterwards.
    auto bytes = build_turn_transmit(std::move(t.data));
    if (!bytes) return support::fail(bytes.error());
    return Transmit{Data::owned(std::move(*bytes)), t.transport, t.from, t.to};
}

}  // namespace reef_client
