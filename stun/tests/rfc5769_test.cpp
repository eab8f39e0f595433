// The RFC 5769 sample messages: parse, verify, decode, and rebuild byte for byte.
#include <gtest/gtest.h>

#include "stun/attributes.hpp"
#include "stun/ice_attributes.hpp"
#include "stun/message.hpp"
#include "stun/writer.hpp"
#include "vectors.hpp"

using namespace coral_msg;

namespace {

// Checks the library against the sample messages of RFC 5769 in both directions. A sample is
// parsed, its HMAC is verified with a key derived from the sample credentials, and its attributes
// are compared with known values. The same attributes then go through a writer, whose output must
// equal the sample byte for byte. A rebuild has to reuse the sample's transaction id and keep the
// order of attributes, integrity, then fingerprint, because the later two are computed over what
// is already written. The last test damages messages and expects a refusal.
IntegrityKey short_term_key() {
    return to_key(
        IntegrityCredentials(ShortTermCredentials{std::string(stun_vectors::short_term_password)}),
        IntegrityAlgorithm::Sha1);
}

// Unlike the short-term key, this one also depends on the realm, so the realm given here must be
// the one the message carries.
IntegrityKey long_term_vector_key() {
    return LongTermCredentials{std::string(stun_vectors::long_term_username),
                               std::string(stun_vectors::long_term_password)}
        .to_key(stun_vectors::long_term_realm, IntegrityAlgorithm::Sha1);
}

// The RFC pads with blanks where the writer pads with zeros; this wrapper writes the same bytes.
template <class A>
struct BlankPadded {
    // Only a reference: the wrapped attribute must outlive the wrapper. The tests wrap temporaries
    // inside the add_attribute call itself, where they live until the full expression ends.
    const A& inner;
    AttributeType get_type() const { return inner.get_type(); }
    std::size_t value_len() const { return inner.value_len(); }
    // The inner attribute writes its header, value and zero padding first, and only then are the
    // padding bytes overwritten. The 9-byte "evtj:h6vY" ends at offset 4 + 9 = 13 of a 16-byte
    // attribute, so offsets 13 to 15 become 0x20. The HMAC covers padding too, so zeros here would
    // also change the integrity value. The length field still counts the value alone.
    void write_into(std::span<std::uint8_t> out) const {
        inner.write_into(out);
        for (std::size_t i = 4 + value_len(); i < padded_len(value_len()); ++i) out[i] = 0x20;
    }
};
template <class A>
BlankPadded<A> blank_padded(const A& a) {
    return {a};
}

// The transaction id takes bytes 8 to 19 of the header, after type, length and cookie. The input
// must hold at least 20 bytes.
TransactionId id_of(const std::vector<std::uint8_t>& bytes) {
    return TransactionId::from_bytes(Bytes(bytes).subspan(8, 12));
}

// Takes its vector by value, so the shared sample stays intact. The offset must lie inside the
// vector.
std::vector<std::uint8_t> flipped(std::vector<std::uint8_t> v, std::size_t at) {
    v[at] ^= 0x01;
    return v;
}

}  // namespace

TEST(Rfc5769, SampleRequestParsesVerifiesAndDecodes) {
    // Comes before the to_string checks below, which expect the ICE types to be shown by name.
    register_ice_attributes();
    const auto& bytes = stun_vectors::request;
    auto msg = message_from_bytes(bytes);
    ASSERT_TRUE(msg.ok()) << msg.error().to_string();
    EXPECT_TRUE(msg->has_class(MessageClass::Request));
    EXPECT_TRUE(msg->has_method(BINDING));
    EXPECT_EQ(msg->transaction_id().to_string(), "0xb7e7a701bc34d686fa87dfae");

    // Success yields the algorithm that was verified, not just a yes or no.
    auto validated = msg->validate_integrity(short_term_key());
    ASSERT_TRUE(validated.ok()) << validated.error().to_string();
    EXPECT_EQ(*validated, IntegrityAlgorithm::Sha1);

    EXPECT_EQ(msg->attribute<Software>()->text(), "STUN test client");
    EXPECT_EQ(msg->attribute<Priority>()->priority(), 0x6e0001ffu);
    EXPECT_EQ(msg->attribute<IceControlled>()->tie_breaker(), 0x932ff9b151263b36u);
    EXPECT_EQ(msg->attribute<Username>()->text(), "evtj:h6vY");
    EXPECT_TRUE(msg->attribute<MessageIntegrity>().ok());
    EXPECT_TRUE(msg->attribute<Fingerprint>().ok());

    // The display gives type numbers in decimal and hex, and the priority in decimal: 0x6e0001ff
    // is 1845494271.
    const auto shown = msg->to_string();
    EXPECT_NE(shown.find("36(0x24: Priority): 1845494271"), std::string::npos) << shown;
    EXPECT_NE(shown.find("6(0x6: USERNAME): 'evtj:h6vY'"), std::string::npos) << shown;
    EXPECT_NE(shown.find("32809(0x8029: IceControlled)"), std::string::npos) << shown;
}

TEST(Rfc5769, SampleRequestRebuildsByteForByte) {
    const auto& bytes = stun_vectors::request;
    // The id is copied from the sample, since a generated one would change the header and with it
    // the HMAC and the CRC.
    auto w = Message::builder(MessageType::from_class_method(MessageClass::Request, BINDING),
                              id_of(bytes));
    ASSERT_TRUE(w.add_attribute(Software::create("STUN test client").value()).ok());
    ASSERT_TRUE(w.add_attribute(Priority(0x6e0001ff)).ok());
    ASSERT_TRUE(w.add_attribute(IceControlled(0x932ff9b151263b36)).ok());
    // Of the four attributes only this one needs padding: the other values are 16, 4 and 8 bytes
    // long, already multiples of 4.
    ASSERT_TRUE(w.add_attribute(blank_padded(Username::create("evtj:h6vY").value())).ok());
    ASSERT_TRUE(w.add_message_integrity(short_term_key(), IntegrityAlgorithm::Sha1).ok());
    ASSERT_TRUE(w.add_fingerprint().ok());
    // finish() is called on an rvalue and gives up the buffer, so the writer is not used
    // afterwards.
    EXPECT_EQ(std::move(w).finish(), bytes);
}

TEST(Rfc5769, ResponsesParseVerifyDecodeAndRebuild) {
    struct Case {
        const std::vector<std::uint8_t>* bytes;
        std::string address;
    };
    const Case cases[] = {
        {&stun_vectors::response_v4, "192.0.2.1:32853"},
        {&stun_vectors::response_v6, "[2001:db8:1234:5678:11:2233:4455:6677]:32853"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.address);
        auto msg = message_from_bytes(*c.bytes);
        ASSERT_TRUE(msg.ok()) << msg.error().to_string();
        EXPECT_TRUE(msg->has_class(MessageClass::Success));
        EXPECT_TRUE(msg->validate_integrity(short_term_key()).ok());
        EXPECT_EQ(msg->attribute<Software>()->text(), "test vector");
        auto mapped = msg->xor_mapped_address();
        ASSERT_TRUE(mapped.ok());
        // Decoding needs the transaction id because an IPv6 address is XORed with the cookie
        // followed by that id.
        const auto addr = mapped->addr(msg->transaction_id());
        EXPECT_EQ(addr.to_string(), c.address);

        // Type, id and address come from the parsed message, so this rebuild also proves that
        // decoding and encoding the address are inverse to each other.
        auto w = Message::builder(msg->get_type(), msg->transaction_id());
        // "test vector" has 11 bytes, which leaves a single padding byte to turn into a blank.
        ASSERT_TRUE(w.add_attribute(blank_padded(Software::create("test vector").value())).ok());
        ASSERT_TRUE(w.add_attribute(XorMappedAddress::create(addr, msg->transaction_id())).ok());
        ASSERT_TRUE(w.add_message_integrity(short_term_key(), IntegrityAlgorithm::Sha1).ok());
        ASSERT_TRUE(w.add_fingerprint().ok());
        EXPECT_EQ(std::move(w).finish(), *c.bytes);
    }
}

TEST(Rfc5769, LongTermRequestVerifiesAndRebuilds) {
    const auto& bytes = stun_vectors::request_long_term;
    auto msg = message_from_bytes(bytes);
    ASSERT_TRUE(msg.ok()) << msg.error().to_string();
    EXPECT_EQ(msg->attribute<Username>()->text(), stun_vectors::long_term_username);
    EXPECT_EQ(msg->attribute<Nonce>()->text(), stun_vectors::long_term_nonce);
    EXPECT_EQ(msg->attribute<Realm>()->text(), stun_vectors::long_term_realm);
    auto validated = msg->validate_integrity(long_term_vector_key());
    ASSERT_TRUE(validated.ok()) << validated.error().to_string();
    EXPECT_EQ(*validated, IntegrityAlgorithm::Sha1);

    // This sample carries no fingerprint, so the rebuild ends with the integrity. The writer's own
    // padding already matches it, hence no blank_padded here.
    auto w = Message::builder(msg->get_type(), msg->transaction_id());
    ASSERT_TRUE(w.add_attribute(Username::create(stun_vectors::long_term_username).value()).ok());
    ASSERT_TRUE(w.add_attribute(Nonce::create(stun_vectors::long_term_nonce).value()).ok());
    ASSERT_TRUE(w.add_attribute(Realm::create(stun_vectors::long_term_realm).value()).ok());
    ASSERT_TRUE(w.add_message_integrity(long_term_vector_key(), IntegrityAlgorithm::Sha1).ok());
    EXPECT_EQ(std::move(w).finish(), bytes);
}

TEST(Rfc5769, AFlippedByteFailsFingerprintOrIntegrity) {
    const auto& bytes = stun_vectors::request;
    // Every attribute byte up to the FINGERPRINT's type: a flip fails the parse (fingerprint or
    // walk) or, failing that, the integrity check.
    for (std::size_t at = 20; at < bytes.size() - 8; ++at) {
        // The damaged copy is a named local so that its bytes outlive the message parsed from
        // them.
        const auto bad = flipped(bytes, at);
        auto msg = message_from_bytes(bad);
        if (msg.ok() && msg->validate_integrity(short_term_key()).ok())
            ADD_FAILURE() << "flip at " << at << " accepted";
    }
    // Covers the fingerprint's length and CRC bytes. Its two type bytes are in neither loop: a
    // flip there turns 0x8028 into 0x8129 or 0x8029 style values, which name a different
    // attribute.
    for (std::size_t at = bytes.size() - 6; at < bytes.size(); ++at) {
        const auto bad = flipped(bytes, at);
        auto msg = message_from_bytes(bad);
        EXPECT_FALSE(msg.ok()) << "fingerprint flip at " << at;
    }
    // The last byte belongs to the CRC itself, so the structure stays valid and the error kind can
    // be pinned to a mismatch.
    const auto bad_fp = flipped(bytes, bytes.size() - 1);
    auto fp_flip = message_from_bytes(bad_fp);
    ASSERT_FALSE(fp_flip.ok());
    EXPECT_EQ(fp_flip.error(), StunParseError::of(StunParseError::Kind::FingerprintMismatch));
    // Without the fingerprint to catch it, the integrity does.
    const auto& lt = stun_vectors::request_long_term;
    // These offsets must leave the attribute walk intact, as the parse is required to succeed. The
    // last one lies in the stored HMAC, so a change to the digest is covered as well as changes to
    // the data.
    for (std::size_t at : {std::size_t{25}, std::size_t{50}, std::size_t{85}, lt.size() - 1}) {
        const auto bad = flipped(lt, at);
        auto msg = message_from_bytes(bad);
        ASSERT_TRUE(msg.ok());
        auto v = msg->validate_integrity(long_term_vector_key());
        ASSERT_FALSE(v.ok()) << "flip at " << at;
        EXPECT_EQ(v.error().kind, ValidateError::Kind::IntegrityFailed);
    }
    // A wrong password fails the intact message.
    auto msg = message_from_bytes(stun_vectors::response_v4);
    // The key is the single byte "x", handed over raw without any derivation.
    auto v = msg->validate_integrity(
        IntegrityKey::create(Bytes(reinterpret_cast<const std::uint8_t*>("x"), 1)));
    ASSERT_FALSE(v.ok());
    EXPECT_EQ(v.error(), ValidateError::integrity_failed());
}
