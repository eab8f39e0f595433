// The parser's lenient walk, the stricter attribute iteration, lookups and integrity checks.
#include <gtest/gtest.h>

#include <cstring>

#include "log_capture.hpp"
#include "stun/attributes.hpp"
#include "stun/message.hpp"
#include "stun/writer.hpp"

using namespace coral_msg;

namespace {

using ByteVec = std::vector<std::uint8_t>;

// Builds messages by hand from a header and attributes joined with `+`, or with the library's
// writer, and compares what the parser, the lookups and the integrity checks return with exact
// values. Building by hand lets a length field disagree with the data; the `length` given here
// counts what follows the 20-byte header and is written unchecked. A LogCapture has to exist
// before the parse whose records it is asked about. Buffers stay in named locals while a message
// parsed from them is in use.
ByteVec header(std::uint16_t length, std::uint16_t type = 0x0001) {
    ByteVec h = {static_cast<std::uint8_t>(type >> 8),
                 static_cast<std::uint8_t>(type),
                 static_cast<std::uint8_t>(length >> 8),
                 static_cast<std::uint8_t>(length),
                 0x21,
                 0x12,
                 0xA4,
                 0x42};
    // A fixed transaction ID of 1 to 12 keeps these inputs the same in each run.
    for (int i = 0; i < 12; ++i) h.push_back(static_cast<std::uint8_t>(i + 1));
    return h;
}

ByteVec operator+(ByteVec a, const ByteVec& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// An attribute with a zero value of `len` bytes and zero padding.
ByteVec attr(std::uint16_t type, std::uint16_t len) {
    ByteVec a = {static_cast<std::uint8_t>(type >> 8), static_cast<std::uint8_t>(type),
                 static_cast<std::uint8_t>(len >> 8), static_cast<std::uint8_t>(len)};
    // padded_len counts the 4-byte header too: a value of 5 gives 4 + 5 = 9, rounded up to 12. The
    // length field keeps the unpadded 5.
    a.resize(padded_len(len), 0);
    return a;
}

// A short-term key: the bytes of the password without the terminating zero.
IntegrityKey key(const char* password) {
    return IntegrityKey::create(
        Bytes(reinterpret_cast<const std::uint8_t*>(password), std::strlen(password)));
}

// The parse error of bytes kept alive for the call.
StunParseError parse_error(const ByteVec& bytes) {
    auto r = message_from_bytes(bytes);
    EXPECT_FALSE(r.ok());
    // The placeholder avoids asking a successful result for its error once the expectation above
    // has failed.
    return r.ok() ? StunParseError{} : r.error();
}

// The transaction ID is random, so a test that needs it must take it from the writer.
MessageWriter request() {
    return Message::builder(MessageType::from_class_method(MessageClass::Request, BINDING),
                            TransactionId::generate());
}

}  // namespace

TEST(ParserTest, TruncationCases) {
    LogCapture log("coral_msg::message");
    EXPECT_EQ(message_from_bytes(Bytes(header(0)).first(19)).error(),
              StunParseError::truncated(20, 19));
    // The header promises 20 + 8 = 28 bytes, and only its own 20 are there.
    EXPECT_EQ(parse_error(header(8)), StunParseError::truncated(28, 20));
    EXPECT_TRUE(log.contains("malformed advertised size 28 and data size 20 don't match"));

    // Length 9, one attribute of 5 value bytes without its padding.
    auto unpadded = header(9) + ByteVec{0x00, 0x06, 0x00, 0x05, 'a', 'b', 'c', 'd', 'e'};
    // The length field agrees with the data, but the attribute fills 4 + 5 = 9 bytes, padded to
    // 12, so the walk needs 20 + 12 = 32 and has 29.
    EXPECT_EQ(message_from_bytes(unpadded).error(), StunParseError::truncated(32, 29));
    EXPECT_TRUE(log.contains("attribute 6(0x6: USERNAME) extends past the end of the data"));
    EXPECT_TRUE(log.contains("failed to parse message attribute at offset 20"));

    // After the first attribute the walk stands at 28 with two bytes left; another attribute
    // header would need 28 + 4 = 32.
    auto two_left = header(10) + attr(0x0006, 4) + ByteVec{0, 0};
    EXPECT_EQ(message_from_bytes(two_left).error(), StunParseError::truncated(32, 30));

    // The attribute claims 16 value bytes: 20 + 4 + 16 = 40 against 28 present.
    auto long_value = header(8) + ByteVec{0x00, 0x06, 0x00, 0x10, 1, 2, 3, 4};
    EXPECT_EQ(message_from_bytes(long_value).error(), StunParseError::truncated(40, 28));
}

TEST(ParserTest, InputBeyondTheLengthFieldIsWalkedToo) {
    // The four bytes past a length of 0 form an attribute of type 0 with no value. The parser
    // keeps them and the iterator hands that attribute out.
    const auto bytes = header(0) + ByteVec{0, 0, 0, 0};
    auto msg = message_from_bytes(bytes);
    ASSERT_TRUE(msg.ok());
    auto it = msg->iter_attributes();
    // The iteration stops at the header's length, the parser's view keeps every byte.
    EXPECT_EQ(msg->bytes().size(), 24u);
    auto first = it.next();
    ASSERT_TRUE(first);
    EXPECT_EQ(first->first.type, AttributeType(0));
}

TEST(ParserTest, PositionRulesOfTheEndingAttributes) {
    LogCapture log("coral_msg::message");
    // USERNAME, MESSAGE-INTEGRITY, then XOR-MAPPED-ADDRESS: accepted, the tail is unreachable.
    auto after_integrity =
        header(8 + 24 + 12) + attr(0x0006, 4) + attr(0x0008, 20) + attr(0x0020, 8);
    // The length adds up the three attributes with their headers: 4 + 4, 4 + 20 and 4 + 8.
    auto m1 = message_from_bytes(after_integrity);
    ASSERT_TRUE(m1.ok());
    // The parser only logs the misplaced attribute. Lookups follow the stricter iteration, which
    // ends the ordinary attributes at the integrity, so they do not find it.
    EXPECT_TRUE(
        log.contains("unexpected attribute 32(0x20: XOR-MAPPED-ADDRESS) after MESSAGE_INTEGRITY"));
    EXPECT_FALSE(m1->raw_attribute(XOR_MAPPED_ADDRESS));
    EXPECT_TRUE(m1->raw_attribute(MESSAGE_INTEGRITY));

    // MESSAGE-INTEGRITY-SHA256 then MESSAGE-INTEGRITY: the parser accepts, the lookup misses.
    auto reversed = header(36 + 24) + attr(0x001C, 32) + attr(0x0008, 20);
    auto m2 = message_from_bytes(reversed);
    ASSERT_TRUE(m2.ok());
    EXPECT_TRUE(m2->raw_attribute(MESSAGE_INTEGRITY_SHA256));
    EXPECT_FALSE(m2->raw_attribute(MESSAGE_INTEGRITY));
}

TEST(ParserTest, FingerprintChecks) {
    auto w = request();
    // SHA-1, SHA-256, fingerprint: in this order the iteration reaches all three, unlike the
    // reversed pair in the test above.
    ASSERT_TRUE(w.add_message_integrity(key("pw"), IntegrityAlgorithm::Sha1).ok());
    ASSERT_TRUE(w.add_message_integrity(key("pw"), IntegrityAlgorithm::Sha256).ok());
    ASSERT_TRUE(w.add_fingerprint().ok());
    auto bytes = std::move(w).finish();
    auto all_three = message_from_bytes(bytes);
    ASSERT_TRUE(all_three.ok());
    for (auto t : {MESSAGE_INTEGRITY, MESSAGE_INTEGRITY_SHA256, FINGERPRINT})
        EXPECT_TRUE(all_three->raw_attribute(t));

    auto off_by_one = bytes;
    // The last byte belongs to the stored fingerprint, so the value no longer matches the one
    // computed over the message.
    off_by_one.back() ^= 0x01;
    EXPECT_EQ(message_from_bytes(off_by_one).error(),
              StunParseError::of(StunParseError::Kind::FingerprintMismatch));
    // A fingerprint value is exactly 4 bytes. In the second case padding still fills 8 bytes, so
    // the message length is right and the error comes from the value's own length of 2.
    EXPECT_EQ(parse_error(header(12) + attr(0x8028, 8)), StunParseError::too_large(4, 8));
    EXPECT_EQ(parse_error(header(8) + attr(0x8028, 2)), StunParseError::truncated(4, 2));
}

TEST(IntegrityTest, ValidationChoosesTheAttributeByKey) {
    auto w = request();
    ASSERT_TRUE(w.add_attribute(Username::create("user").value()).ok());
    ASSERT_TRUE(w.add_message_integrity(key("secret"), IntegrityAlgorithm::Sha1).ok());
    ASSERT_TRUE(w.add_fingerprint().ok());
    auto bytes = std::move(w).finish();
    auto msg = message_from_bytes(bytes);
    ASSERT_TRUE(msg.ok());
    // A short-term key is tied to no algorithm, so the attribute found in the message decides,
    // here SHA-1.
    EXPECT_EQ(*msg->validate_integrity(key("secret")), IntegrityAlgorithm::Sha1);
    EXPECT_EQ(msg->validate_integrity(key("wrong")).error(), ValidateError::integrity_failed());
    // A long-term key is made for one algorithm. The message has no SHA-256 integrity for this key
    // to check, and the error names MESSAGE_INTEGRITY.
    const auto lt_sha256 =
        LongTermCredentials{"u", "p"}.to_key("realm", IntegrityAlgorithm::Sha256);
    EXPECT_EQ(msg->validate_integrity(lt_sha256).error(),
              ValidateError::of_parse(StunParseError::missing(MESSAGE_INTEGRITY)));

    const auto bare = header(0);
    auto unsigned_msg = message_from_bytes(bare);
    EXPECT_EQ(unsigned_msg->validate_integrity(key("secret")).error(),
              ValidateError::of_parse(StunParseError::missing(MESSAGE_INTEGRITY)));
    // A direct call on a message without the attribute is an error value.
    std::array<std::uint8_t, 20> zero{};
    EXPECT_FALSE(message_validate_integrity_with_hmac(*unsigned_msg, IntegrityAlgorithm::Sha1, zero,
                                                      key("x"))
                     .ok());
    // The key's algorithm differs from the one asked for. That gives DataMismatch and not a
    // missing attribute, though the message has no SHA-256 integrity either.
    const auto lt_sha1 = LongTermCredentials{"u", "p"}.to_key("r", IntegrityAlgorithm::Sha1);
    EXPECT_EQ(message_validate_integrity_with_hmac(*msg, IntegrityAlgorithm::Sha256, zero, lt_sha1)
                  .error(),
              ValidateError::of_parse(StunParseError::of(StunParseError::Kind::DataMismatch)));
}

TEST(IntegrityTest, TruncatedSha256VerifiesItsPrefix) {
    // Header, USERNAME, then a 16-byte MESSAGE-INTEGRITY-SHA256 computed with the length ending
    // after that 20-byte attribute.
    auto body = header(8 + 20) + attr(0x0006, 4);
    body[3] = 8 + 20;
    // Covers the header and USERNAME only, but the length in that header already counts the
    // attribute to come: 8 + (4 + 16) = 28.
    const auto mac = MessageIntegritySha256::compute({Bytes(body)}, key("secret"));
    auto bytes = body + ByteVec{0x00, 0x1C, 0x00, 0x10};
    // The first 16 of the 32 HMAC bytes, matching the length 0x0010 just written.
    bytes.insert(bytes.end(), mac.begin(), mac.begin() + 16);
    auto msg = message_from_bytes(bytes);
    ASSERT_TRUE(msg.ok());
    EXPECT_EQ(*msg->validate_integrity(key("secret")), IntegrityAlgorithm::Sha256);
    bytes.back() ^= 1;
    // Parsing does not check integrity, so the changed message still parses and fails only on
    // validation.
    EXPECT_EQ(message_from_bytes(bytes)->validate_integrity(key("secret")).error(),
              ValidateError::integrity_failed());

    // A prefix is compared only over its own length. Hence the limits below: 33 bytes is more than
    // the HMAC has, and an empty value would otherwise match everything.
    EXPECT_TRUE(MessageIntegritySha256::verify({Bytes(body)}, key("secret"), Bytes(mac).first(16)));
    std::vector<std::uint8_t> too_long(33);
    EXPECT_FALSE(MessageIntegritySha256::verify({Bytes(body)}, key("secret"), too_long));
    EXPECT_FALSE(MessageIntegritySha256::verify({Bytes(body)}, key("secret"), {}));
    const auto sha1_key = LongTermCredentials{"u", "p"}.to_key("r", IntegrityAlgorithm::Sha1);
    EXPECT_FALSE(MessageIntegritySha256::verify({Bytes(body)}, sha1_key, Bytes(mac)));
}

TEST(LookupTest, NthAttributeAndDisplay) {
    auto w = request();
    // Read before `finish` consumes the writer; the ID is needed to encode the addresses and to
    // decode them again.
    const auto id = w.transaction_id();
    const auto a1 = SocketAddr::parse("10.0.0.1:1000").value();
    const auto a2 = SocketAddr::parse("10.0.0.2:2000").value();
    const AttributeType peer(0x0012);
    ASSERT_TRUE(w.add_attribute(Username::create("bob").value()).ok());
    ASSERT_TRUE(w.add_attribute(XorSocketAddr::create(a1, id).to_raw(peer)).ok());
    ASSERT_TRUE(w.add_attribute(XorSocketAddr::create(a2, id).to_raw(peer)).ok());
    auto bytes = std::move(w).finish();
    auto msg = message_from_bytes(bytes);
    ASSERT_TRUE(msg.ok());
    auto second = message_nth_raw_attribute_and_offset(*msg, peer, 1);
    ASSERT_TRUE(second);
    // The index counts only attributes of the type asked for, so 1 is the second address. It
    // starts after the header (20), USERNAME with 'bob' (4 + 3, padded to 8) and the first address
    // (4 + 8 = 12), at 40.
    EXPECT_EQ(second->second, 20u + 8 + 12);
    EXPECT_EQ(XorSocketAddr::from_raw(second->first)->addr(id), a2);
    // An index past the last match gives an empty result.
    EXPECT_FALSE(message_nth_raw_attribute_and_offset(*msg, peer, 2));
    EXPECT_EQ(msg->attribute<Realm>().error(), StunParseError::missing(REALM));

    const auto shown = msg->to_string();
    // `rfind` with position 0 can match only at the start, so this tests a prefix; the random
    // transaction ID rules out comparing the whole text.
    EXPECT_EQ(shown.rfind("Message(class: Request, method: 1(0x1: BINDING), transaction: 0x", 0),
              0u)
        << shown;
    // A known type prints its decoded value, an unknown one its raw form.
    EXPECT_NE(
        shown.find("attributes: [6(0x6: USERNAME): 'bob', RawAttribute (type: 18(0x12: unknown)"),
        std::string::npos)
        << shown;
    EXPECT_EQ(shown.substr(shown.size() - 2), "])");
}
