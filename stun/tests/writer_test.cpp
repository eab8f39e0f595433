// The writer's lengths, order and conflict rules, limits, the canned 400 answer and key
// derivation.
#include <gtest/gtest.h>

#include "stun/attributes.hpp"
#include "stun/message.hpp"
#include "stun/writer.hpp"

using namespace coral_msg;

namespace {

using ByteVec = std::vector<std::uint8_t>;

// Drives the message writer through its public calls and inspects the raw buffer after each step.
// A writer starts with a 20-byte header, grows by padded attributes, and keeps the header's length
// field equal to the bytes after the header. Integrity and fingerprint close a message in stages,
// so the tests check both what each call appends and which later calls are refused. Finished
// buffers are parsed again where a test needs a received message, and the key tests cover the
// derivation behind the integrity.
MessageWriter request() {
    return Message::builder(MessageType::from_class_method(MessageClass::Request, BINDING),
                            TransactionId::generate());
}

// Reads the big-endian length at bytes 2 and 3. It counts only what follows the header, so it is
// the buffer size minus 20.
std::uint16_t length_field(const MessageWriter& w) {
    return static_cast<std::uint16_t>((w.bytes()[2] << 8) | w.bytes()[3]);
}

IntegrityKey key() {
    static const std::uint8_t pw[] = {'p', 'w'};
    return IntegrityKey::create(pw);
}

// Created attributes borrow their value, so the zeros are static and outlive the returned
// attribute. The length must not exceed 70000, which leaves room for the oversized cases.
RawAttribute raw(std::uint16_t type, std::size_t len) {
    static const ByteVec zeros(70000, 0);
    return RawAttribute::create(AttributeType(type), Bytes(zeros).first(len));
}

}  // namespace

TEST(WriterTest, HeaderAndLengthsKeptCurrent) {
    auto w = request();
    const auto id = w.transaction_id();
    ASSERT_EQ(w.bytes().size(), 20u);
    EXPECT_EQ(ByteVec(w.bytes().begin(), w.bytes().begin() + 8),
              (ByteVec{0x00, 0x01, 0x00, 0x00, 0x21, 0x12, 0xA4, 0x42}));
    EXPECT_EQ(ByteVec(w.bytes().begin() + 8, w.bytes().end()),
              ByteVec(id.bytes.begin(), id.bytes.end()));

    // A 5-byte value takes 4 + 5 = 9 bytes, padded to 12, so the buffer grows from 20 to 32. The
    // next one takes 8 and brings the length field to 20.
    ASSERT_TRUE(w.add_attribute(raw(0x0006, 5)).ok());
    EXPECT_EQ(w.bytes().size(), 32u);
    EXPECT_EQ(length_field(w), 12);
    ASSERT_TRUE(w.add_attribute(raw(0x0006, 4)).ok());
    EXPECT_EQ(length_field(w), 20);

    // The HMAC input is the message so far with the length already counting the integrity.
    ASSERT_TRUE(w.add_message_integrity(key(), IntegrityAlgorithm::Sha1).ok());
    EXPECT_EQ(length_field(w), 44);
    // The first 40 bytes are the header and both attributes. The integrity adds 4 + 20 = 24 bytes,
    // so the header copied here already says 20 + 24 = 44, just as it did when the HMAC was
    // computed. The digest itself starts at 44, after the attribute's 4-byte header.
    ByteVec input(w.bytes().begin(), w.bytes().begin() + 40);
    const auto mac = MessageIntegrity::compute({Bytes(input)}, key());
    EXPECT_EQ(ByteVec(w.bytes().begin() + 44, w.bytes().end()), ByteVec(mac.begin(), mac.end()));
    EXPECT_EQ(w.get_type().value, 0x0001);
}

TEST(WriterTest, FingerprintOnBareHeader) {
    auto w = request();
    ASSERT_TRUE(w.add_fingerprint().ok());
    EXPECT_EQ(length_field(w), 8);
    // The CRC covers the header with its length already at 8, the size of the fingerprint
    // attribute that follows.
    ByteVec head(w.bytes().begin(), w.bytes().begin() + 20);
    const auto crc = crc32({Bytes(head)});
    // The stored value is the CRC XORed with 0x5354554E and written most significant byte first;
    // each cast keeps the low 8 bits of its shift.
    const ByteVec expected = {static_cast<std::uint8_t>((crc >> 24) ^ 0x53),
                              static_cast<std::uint8_t>((crc >> 16) ^ 0x54),
                              static_cast<std::uint8_t>((crc >> 8) ^ 0x55),
                              static_cast<std::uint8_t>(crc ^ 0x4E)};
    EXPECT_EQ(ByteVec(w.bytes().end() - 4, w.bytes().end()), expected);
    // The expected bytes above come from the same crc32 function, so the well-known check value
    // for the digits 1 to 9 pins the function on its own.
    const ByteVec check = {'1', '2', '3', '4', '5', '6', '7', '8', '9'};
    EXPECT_EQ(crc32({Bytes(check)}), 0xCBF43926u);
}

TEST(WriterTest, ConflictRules) {
    using K = StunWriteError::Kind;
    enum class Op { Attr, Sha1, Sha256, Fp };
    // The steps in before must succeed on a fresh writer. Then op runs once and must give this
    // error, or succeed when there is none.
    struct Case {
        std::vector<Op> before;
        Op op;
        std::optional<StunWriteError> error;
    };
    // An exists error names the attribute already present, not the one being added: SHA-1 after
    // SHA-256 reports MESSAGE_INTEGRITY_SHA256.
    const auto exists = [](AttributeType t) { return std::optional(StunWriteError::exists(t)); };
    // The rows fix one order: plain attributes, SHA-1 integrity, SHA-256 integrity, fingerprint. A
    // stage may be skipped but not returned to, and nothing follows the fingerprint.
    const Case cases[] = {
        {{Op::Sha1}, Op::Attr, StunWriteError::of(K::MessageIntegrityExists)},
        {{Op::Sha1}, Op::Sha256, std::nullopt},
        {{Op::Sha1}, Op::Sha1, exists(MESSAGE_INTEGRITY)},
        {{Op::Sha256}, Op::Sha1, exists(MESSAGE_INTEGRITY_SHA256)},
        {{Op::Sha256}, Op::Sha256, exists(MESSAGE_INTEGRITY_SHA256)},
        {{Op::Sha256}, Op::Attr, StunWriteError::of(K::MessageIntegrityExists)},
        {{Op::Fp}, Op::Attr, StunWriteError::of(K::FingerprintExists)},
        {{Op::Fp}, Op::Sha1, StunWriteError::of(K::FingerprintExists)},
        {{Op::Fp}, Op::Sha256, StunWriteError::of(K::FingerprintExists)},
        {{Op::Fp}, Op::Fp, exists(FINGERPRINT)},
        {{Op::Sha1, Op::Sha256}, Op::Fp, std::nullopt},
        {{Op::Sha1, Op::Fp}, Op::Sha256, StunWriteError::of(K::FingerprintExists)},
        {{Op::Attr, Op::Attr}, Op::Attr, std::nullopt},  // repeats are allowed
    };
    auto run = [](MessageWriter& w, Op op) -> Result<void, StunWriteError> {
        switch (op) {
            case Op::Attr:
                return w.add_attribute(Username::create("u").value());
            case Op::Sha1:
                return w.add_message_integrity(key(), IntegrityAlgorithm::Sha1);
            case Op::Sha256:
                return w.add_message_integrity(key(), IntegrityAlgorithm::Sha256);
            case Op::Fp:
                return w.add_fingerprint();
        }
        // Reached by no enumerator, as each case returns; it gives the lambda a result on the
        // remaining path.
        return {};
    };
    int i = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(i++);
        auto w = request();
        for (auto op : c.before) ASSERT_TRUE(run(w, op).ok());
        // A copy rather than a view, because bytes() shows the writer's live buffer and a view
        // could not reveal a change.
        const ByteVec before(w.bytes().begin(), w.bytes().end());
        auto r = run(w, c.op);
        ASSERT_EQ(r.ok(), !c.error);
        if (c.error) {
            EXPECT_EQ(r.error(), *c.error);
            EXPECT_EQ(ByteVec(w.bytes().begin(), w.bytes().end()),
                      before);  // a refusal changes nothing
        }
    }
    // A raw attribute posing as an ending attribute is refused, not written.
    auto w = request();
    // Both lengths are the right ones for these types (a 20-byte SHA-1 digest and a 4-byte CRC),
    // so the refusal must come from the type.
    EXPECT_FALSE(w.add_attribute(raw(0x0008, 20)).ok());
    EXPECT_FALSE(w.add_attribute(raw(0x8028, 4)).ok());
    EXPECT_EQ(w.bytes().size(), 20u);
    // A default-made writer has no header, so there is no length field to update and the call
    // reports 20 bytes needed, 0 present.
    MessageWriter empty;
    EXPECT_EQ(empty.add_attribute(raw(0x0006, 1)).error(), StunWriteError::too_small(20, 0));
}

TEST(WriterTest, MessagesPastTheLengthFieldAreRefused) {
    auto w = request();
    // 4 + 65528 = 65532, the last multiple of 4 that the 16-bit length field can hold.
    ASSERT_TRUE(w.add_attribute(raw(0x0006, 65528)).ok());  // the largest body a multiple of 4
    EXPECT_EQ(length_field(w), 65532);
    const auto size = w.bytes().size();
    // Even an empty attribute needs its 4-byte header: 65532 + 4 = 65536, one past the limit of
    // 65535. The fingerprint would add 8 and the SHA-1 integrity 24, which gives the two totals
    // below.
    EXPECT_EQ(w.add_attribute(raw(0x0006, 0)).error(), StunWriteError::too_large(65535, 65536));
    EXPECT_EQ(w.add_fingerprint().error(), StunWriteError::too_large(65535, 65540));
    EXPECT_EQ(w.add_message_integrity(key(), IntegrityAlgorithm::Sha1).error(),
              StunWriteError::too_large(65535, 65556));
    EXPECT_EQ(w.bytes().size(), size);
    EXPECT_EQ(length_field(w), 65532);

    auto big = request();
    // This value is already too long for the attribute's own 16-bit length, whatever the message
    // holds.
    EXPECT_EQ(big.add_attribute(raw(0x0006, 65536)).error().kind, StunWriteError::Kind::TooLarge);
    EXPECT_EQ(big.bytes().size(), 20u);
}

TEST(WriterTest, SeventeenAttributesMoveTheTypeListToTheHeap) {
    auto a = request();
    // Sixteen types still fit in the writer's inline storage. Each 1-byte value takes 8 bytes with
    // header and padding.
    for (int i = 0; i < 16; ++i) ASSERT_TRUE(a.add_attribute(raw(0x0006, 1)).ok());
    EXPECT_FALSE(a.attribute_types_on_heap());
    // The seventeenth type forces the move. The checks after it make sure that the list keeps its
    // count and its newest entry, and that the message bytes are unaffected.
    ASSERT_TRUE(a.add_attribute(raw(0x0014, 2)).ok());
    EXPECT_TRUE(a.attribute_types_on_heap());
    EXPECT_EQ(a.attribute_types().size(), 17u);
    EXPECT_EQ(a.attribute_types().back(), REALM);
    EXPECT_EQ(a.bytes().size(), 20u + 17 * 8);
    ASSERT_TRUE(a.add_fingerprint().ok());
    const auto bytes = std::move(a).finish();
    EXPECT_TRUE(message_from_bytes(bytes).ok());
}

TEST(WriterTest, BadRequestAnswer) {
    auto req_bytes = request().finish();
    auto req = message_from_bytes(req_bytes);
    ASSERT_TRUE(req.ok());
    const auto bytes = Message::bad_request(*req).finish();
    // 20 bytes of header, 16 of software (4 + 9, padded) and 20 of error code (4 + 15, padded)
    // make 56, so the length field says 36.
    ASSERT_EQ(bytes.size(), 56u);
    // Error class and method 1 combine to 0x0111.
    EXPECT_EQ(bytes[0], 0x01);
    EXPECT_EQ(bytes[1], 0x11);
    EXPECT_EQ(bytes[3], 36);
    // An answer must repeat the request's transaction id for the client to match the two. The
    // request is a bare header, so its end is also the end of the id.
    EXPECT_EQ(ByteVec(bytes.begin() + 8, bytes.begin() + 20),
              ByteVec(req_bytes.begin() + 8, req_bytes.end()));
    const ByteVec software = {0x80, 0x22, 0x00, 0x09, 'c', 'o', 'r', 'a',
                              'l',  '-',  'm',  's',  'g', 0,   0,   0};
    EXPECT_EQ(ByteVec(bytes.begin() + 20, bytes.begin() + 36), software);
    // The code is split into the hundreds digit 4 and the remainder 0, which makes 400. The value
    // length 15 is 4 bytes of code and 11 of reason text, and the final zero is padding.
    const ByteVec error = {0x00, 0x09, 0x00, 0x0F, 0,   0,   4,   0,   'B', 'a',
                           'd',  ' ',  'R',  'e',  'q', 'u', 'e', 's', 't', 0};
    EXPECT_EQ(ByteVec(bytes.begin() + 36, bytes.end()), error);
}

TEST(WriterDeathTest, ResponsesOnlyAnswerRequests) {
    // An indication expects no response, so building one for it is a programming error that ends
    // the process. EXPECT_DEATH runs each statement in a child process and matches the text
    // against its standard error.
    auto w = Message::builder(MessageType::from_class_method(MessageClass::Indication, BINDING),
                              TransactionId::generate());
    auto bytes = std::move(w).finish();
    auto ind = message_from_bytes(bytes);
    ASSERT_TRUE(ind.ok());
    EXPECT_DEATH(
        (void)Message::builder_success_response(*ind),
        "A success response message was attempted to be created from a non-request message");
    EXPECT_DEATH(
        (void)Message::builder_error_response(*ind),
        "An error response message was attempted to be created from a non-request message");
}

TEST(KeyTest, DerivationsAndRedaction) {
    const LongTermCredentials c{"user", "hunter2"};
    const auto k1 = c.to_key("realm", IntegrityAlgorithm::Sha1);
    const auto k256 = c.to_key("realm", IntegrityAlgorithm::Sha256);
    // The SHA-1 key is the 16-byte MD5 digest of "user:realm:password", checked below, while the
    // SHA-256 key has 32 bytes.
    EXPECT_EQ(k1.bytes().size(), 16u);
    EXPECT_EQ(k256.bytes().size(), 32u);
    EXPECT_EQ(k1.key_algorithm(), IntegrityAlgorithm::Sha1);
    const auto md5 = coral_msg::md5("user:realm:hunter2");
    EXPECT_EQ(ByteVec(k1.bytes().begin(), k1.bytes().end()), ByteVec(md5.begin(), md5.end()));
    EXPECT_EQ(k1.debug_string(), "IntegrityKey { key_algorithm: Some(Sha1), .. }");
    // The password must not show up in the debug text, which may end up in logs.
    EXPECT_EQ(c.debug_string().find("hunter2"), std::string::npos);
    const auto st =
        to_key(IntegrityCredentials(ShortTermCredentials{"pw"}), IntegrityAlgorithm::Sha256);
    // A short-term key is the password's own bytes, 2 for "pw", and records no algorithm even
    // though one was passed in.
    EXPECT_FALSE(st.key_algorithm());
    EXPECT_EQ(st.bytes().size(), 2u);
    // A copy computes the same HMAC with caches of its own.
    const IntegrityKey copy = k1;
    const ByteVec data = {1, 2, 3};
    EXPECT_EQ(copy.hmac_sha1({Bytes(data)}), k1.hmac_sha1({Bytes(data)}));
}
