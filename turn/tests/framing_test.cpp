// ChannelData parsing, the framing of a TCP stream at every split point and random chunkings,
// streams that can never be framed, and SEND indications.
#include <gtest/gtest.h>

#include <random>

#include "stun/message.hpp"
#include "stun/writer.hpp"
#include "turn/framing.hpp"

using namespace reef_msg;
using coral_msg::StunParseError;
using reef_client::build_turn_transmit;
using reef_client::SendError;
using reef_client::TurnTransmit;

namespace {

using ByteVec = std::vector<std::uint8_t>;

// A length of 0 gives a bare 20-byte header; anything else adds one Software attribute. A length
// of 13 tests padding: 20 + 4 + 13 bytes are rounded up to 40, so the framer must rely on the
// header's length field.
ByteVec stun_message(std::size_t software_len) {
    auto w = coral_msg::Message::builder_request(coral_msg::BINDING);
    if (software_len)
        (void)w.add_attribute(*coral_msg::Software::create(std::string(software_len, 's')));
    return std::move(w).finish();
}

// The header is big-endian channel, then length. The length field holds the unpadded length even
// when padding is added, so a padded frame with len 3 takes 8 bytes on the wire while its header
// says 3. The unpadded form is what the tests expect back as an item.
ByteVec channel_frame(std::uint16_t channel, std::size_t len, bool padded) {
    ByteVec f = {static_cast<std::uint8_t>(channel >> 8), static_cast<std::uint8_t>(channel),
                 static_cast<std::uint8_t>(len >> 8), static_cast<std::uint8_t>(len)};
    // Counting bytes from 1 keeps data apart from the zero padding, so padding leaking into an
    // item shows up in the comparison.
    for (std::size_t i = 0; i < len; ++i) f.push_back(static_cast<std::uint8_t>(i + 1));
    while (padded && f.size() % 4) f.push_back(0);
    return f;
}

// Owns a copy of the bytes, so it stays valid after the chunk and buffer are gone. Equality covers
// kind and bytes but not whether the item was borrowed or owned, which depends on where the stream
// was cut.
struct Item {
    FramedItem::Kind kind;
    ByteVec bytes;
    bool operator==(const Item&) const = default;
};

// Feeds the chunks and takes every item that comes out, as the client does.
std::vector<Item> frame(const std::vector<ByteVec>& chunks, bool* broken = nullptr) {
    // One buffer serves all chunks, because it carries the unfinished tail of one chunk over to
    // the next.
    TurnTcpBuffer buffer;
    std::vector<Item> out;
    const auto from = SocketAddr::v4({192, 0, 2, 1}, 3478);
    for (const auto& c : chunks) {
        auto item = incoming_tcp(buffer, c, from);
        while (true) {
            // Broken is noted before the has_item check, which may end the loop.
            if (item.kind == FramedItem::Kind::Broken && broken) *broken = true;
            if (!item.has_item()) break;
            // The chunk is passed in because an item may be just a range within it. The bytes are
            // copied out before poll_recv replaces the item.
            const auto b = item.item(c);
            out.push_back({item.kind, ByteVec(b.begin(), b.end())});
            item = buffer.poll_recv();
        }
    }
    return out;
}

}  // namespace

TEST(ChannelDataParse, Table) {
    // An empty error means the parse must succeed and yield channel 0x4000 with the data "abc".
    struct Case {
        ByteVec bytes;
        std::optional<StunParseError> error;
    };
    // In the second case the header claims 5 data bytes, so 4 + 5 = 9 are needed and 7 are there.
    // 0x3FFF lies just below the first accepted channel, 0x4000. Two bytes cannot hold the 4-byte
    // header, hence truncated(4, 2).
    const std::vector<Case> cases = {
        {{0x40, 0, 0, 3, 'a', 'b', 'c'}, {}},
        {{0x40, 0, 0, 5, 'a', 'b', 'c'}, StunParseError::truncated(9, 7)},
        {{0xFF, 0xFF, 0, 0}, StunParseError::of(StunParseError::Kind::InvalidAttributeData)},
        {{0x3F, 0xFF, 0, 0}, StunParseError::of(StunParseError::Kind::InvalidAttributeData)},
        {{0x40, 0}, StunParseError::truncated(4, 2)},
    };
    for (const auto& c : cases) {
        auto r = ChannelData::parse(c.bytes);
        // This must be an ASSERT: the branches below read the error or the value, and only one of
        // them exists.
        ASSERT_EQ(r.ok(), !c.error);
        if (c.error) {
            EXPECT_EQ(r.error(), *c.error);
        } else {
            EXPECT_EQ(r->channel, 0x4000);
            EXPECT_EQ(ByteVec(r->data.begin(), r->data.end()), (ByteVec{'a', 'b', 'c'}));
        }
    }
}

TEST(TcpFraming, SameItemsAtEverySplitAndRandomChunks) {
    const auto m1 = stun_message(0), m2 = stun_message(13), m3 = stun_message(40);
    const auto c1 = channel_frame(0x4001, 3, true), c2 = channel_frame(0x7FFF, 8, true),
               c3 = channel_frame(0x4002, 0, true);
    ByteVec stream;
    for (const auto* p : {&c1, &m1, &m2, &c2, &m3, &c3, &m1})
        stream.insert(stream.end(), p->begin(), p->end());
    // Channel items come out without padding: the first is 8 bytes on the wire but 7 here. The
    // frame with no data still counts as an item.
    const std::vector<Item> expected = {
        {FramedItem::Kind::Channel, channel_frame(0x4001, 3, false)},
        {FramedItem::Kind::Stun, m1},
        {FramedItem::Kind::Stun, m2},
        {FramedItem::Kind::Channel, channel_frame(0x7FFF, 8, false)},
        {FramedItem::Kind::Stun, m3},
        {FramedItem::Kind::Channel, channel_frame(0x4002, 0, false)},
        {FramedItem::Kind::Stun, m1},
    };
    ASSERT_EQ(frame({stream}), expected);
    // Both halves are non-empty at each split. The cuts fall inside headers and also between data
    // and padding: at 7, the first frame is complete and its padding byte opens the next chunk.
    for (std::size_t split = 1; split < stream.size(); ++split) {
        const ByteVec a(stream.begin(), stream.begin() + static_cast<std::ptrdiff_t>(split));
        const ByteVec b(stream.begin() + static_cast<std::ptrdiff_t>(split), stream.end());
        ASSERT_EQ(frame({a, b}), expected) << "split at " << split;
    }
    // The fixed seed makes each run of the test use the same chunkings, so a failing run number
    // can be reproduced.
    std::mt19937 rng(7);
    for (int run = 0; run < 200; ++run) {
        std::vector<ByteVec> chunks;
        for (std::size_t off = 0; off < stream.size();) {
            // Each chunk has 1 to 40 bytes, capped by what is left, so the loop moves forward and
            // ends exactly at the end of the stream.
            const std::size_t n = std::min<std::size_t>(1 + rng() % 40, stream.size() - off);
            chunks.emplace_back(stream.begin() + static_cast<std::ptrdiff_t>(off),
                                stream.begin() + static_cast<std::ptrdiff_t>(off + n));
            off += n;
        }
        ASSERT_EQ(frame(chunks), expected) << "run " << run;
    }
}

TEST(TcpFraming, PartialItemsWaitAndBorrowOrOwn) {
    const auto m = stun_message(8);
    TurnTcpBuffer buffer;
    const auto from = SocketAddr::v4({192, 0, 2, 1}, 3478);
    ByteVec chunk = m;
    // The 10 extra bytes are less than a 20-byte STUN header, so the second message cannot be
    // framed yet.
    chunk.insert(chunk.end(), m.begin(), m.begin() + 10);
    auto first = incoming_tcp(buffer, chunk, from);
    ASSERT_EQ(first.kind, FramedItem::Kind::Stun);
    // A message lying whole in the chunk is not copied: the item points into the chunk and end
    // marks where it stops. Only the 10 leftover bytes go to the buffer.
    EXPECT_FALSE(first.owned);
    EXPECT_EQ(first.end, m.size());
    EXPECT_EQ(buffer.buffered_len(), 10u);
    const ByteVec rest(m.begin() + 10, m.end());
    auto second = incoming_tcp(buffer, rest, from);
    ASSERT_EQ(second.kind, FramedItem::Kind::Stun);
    // This message spans two chunks, so no single chunk holds it and the item has to own the
    // joined bytes.
    EXPECT_TRUE(second.owned);
    EXPECT_EQ(second.bytes, m);
    EXPECT_EQ(buffer.poll_recv().kind, FramedItem::Kind::None);
}

TEST(TcpFraming, UnframableStreamIsReportedBroken) {
    // The cookie is checked as far as it has arrived. In the second stream only two of its bytes
    // are there, and 0xDE 0xAD already differs from 0x21 0x12. In the last one the third byte
    // should be 0xA4.
    const std::vector<std::vector<ByteVec>> broken_streams = {
        {{0xFF, 0xFF, 0, 0}},                            // not a channel number
        {{0x00, 0x01, 0x00, 0x00, 0xDE, 0xAD}},          // STUN type with a wrong cookie
        {stun_message(0), {0xFF, 0xFF}},                 // garbage behind a good message
        {{0x00, 0x01, 0x00, 0x00}, {0x21, 0x12, 0x00}},  // the cookie goes wrong in the next chunk
    };
    for (const auto& chunks : broken_streams) {
        bool broken = false;
        (void)frame(chunks, &broken);
        EXPECT_TRUE(broken);
    }
    bool broken = false;
    // Six bytes hold the type, the length and the first two cookie bytes, all of them right so
    // far.
    const auto m = stun_message(0);
    (void)frame({ByteVec(m.begin(), m.begin() + 6)}, &broken);
    EXPECT_FALSE(broken) << "a header that is still arriving is not broken";
}

TEST(SendIndication, LayoutAndLimits) {
    const ByteVec five = {1, 2, 3, 4, 5};
    const auto v4 = SocketAddr::v4({192, 0, 2, 9}, 7000);
    auto b = build_turn_transmit(TurnTransmit::send(v4, coral_msg::Data::borrowed(five)));
    ASSERT_TRUE(b.ok());
    // 20 bytes of header, 12 for the IPv4 peer address attribute, and 4 + 5 + 3 bytes of padding
    // for the data make 44.
    ASSERT_EQ(b->size(), 44u);
    auto m = coral_msg::message_from_bytes(*b);
    ASSERT_TRUE(m.ok());
    EXPECT_EQ(m->get_type().value, 0x0016);
    auto it = m->iter_attributes();
    EXPECT_EQ(it.next()->first.type, XOR_PEER_ADDRESS);
    EXPECT_EQ(it.next()->first.type, DATA_ATTR);
    // The address is stored XORed, so reading it back takes the transaction id, which IPv6
    // addresses are masked with.
    EXPECT_EQ(m->attribute<XorPeerAddress>()->addr(m->transaction_id()), v4);

    // An IPv6 address is 12 bytes longer than an IPv4 one, which turns 44 into 56.
    const auto v6 =
        SocketAddr::v6({0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2}, 7000);
    EXPECT_EQ(build_turn_transmit(TurnTransmit::send(v6, coral_msg::Data::borrowed(five)))->size(),
              56u);

    // The largest payload fits exactly; one more byte would wrap the 16-bit length.
    const ByteVec largest(reef_client::max_send_payload(v4), 0xAB);
    auto big = build_turn_transmit(TurnTransmit::send(v4, coral_msg::Data::borrowed(largest)));
    ASSERT_TRUE(big.ok());
    // Parsing the result back proves that the length fields still describe the whole payload at
    // the limit.
    auto parsed = coral_msg::message_from_bytes(*big);
    ASSERT_TRUE(parsed.ok());
    EXPECT_EQ(parsed->attribute<DataAttribute>()->data().size(), largest.size());
    const ByteVec too_big(largest.size() + 1, 0xAB);
    auto refused = build_turn_transmit(TurnTransmit::send(v4, coral_msg::Data::borrowed(too_big)));
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error(), SendError::TooLarge);

    // A raw transmit passes through unchanged, with no STUN header or attributes around it.
    const ByteVec raw = {9, 9};
    EXPECT_EQ(*build_turn_transmit(TurnTransmit::raw(coral_msg::Data::borrowed(raw))), raw);
}
