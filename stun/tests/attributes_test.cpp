// Each standard attribute: constructor limits, wire bytes, decoding bounds and display.
#include <gtest/gtest.h>

#include "stun/attributes.hpp"

using namespace coral_msg;

namespace {

using ByteVec = std::vector<std::uint8_t>;

// The buffer starts as 0xEE, so a padding byte that write_into leaves untouched shows up in the
// comparison instead of passing as zero.
template <class A>
ByteVec wire(const A& a) {
    ByteVec out(padded_len(a.value_len()), 0xEE);
    a.write_into(out);
    return out;
}

// Skips the typed constructors, so a test can hand from_raw the lengths and bytes that create()
// refuses.
RawAttribute raw(AttributeType t, const ByteVec& v) {
    return RawAttribute::create(t, v);
}

// Expected when the content or shape of a value is wrong; truncated and too_large carry the
// expected and actual sizes instead.
const StunParseError invalid = StunParseError::of(StunParseError::Kind::InvalidAttributeData);

}  // namespace

TEST(TextAttributeTest, LimitsWireAndDisplay) {
    EXPECT_TRUE(Username::create(std::string(513, 'a')).ok());
    // The error holds the limit first, then the length given. Each limit is tested on both sides:
    // 513 passes, 514 fails.
    EXPECT_EQ(Username::create(std::string(514, 'a')).error(), StunWriteError::too_large(513, 514));
    EXPECT_TRUE(Software::create(std::string(763, 'a')).ok());
    EXPECT_EQ(Software::create(std::string(764, 'a')).error(), StunWriteError::too_large(763, 764));
    EXPECT_EQ(Nonce::create(std::string(764, 'a')).error(), StunWriteError::too_large(763, 764));
    // The length field holds 5, the unpadded size, while the buffer is 12 bytes: 4 of header, 5 of
    // text and 3 zeros of padding.
    EXPECT_EQ(wire(Username::create("abcde").value()),
              (ByteVec{0x00, 0x06, 0x00, 0x05, 'a', 'b', 'c', 'd', 'e', 0, 0, 0}));

    // Decoding enforces the same limits as create(), but reports them as a StunParseError.
    EXPECT_EQ(Username::from_raw(raw(USERNAME, ByteVec(514, 'a'))).error(),
              StunParseError::too_large(513, 514));
    EXPECT_EQ(Realm::from_raw(raw(REALM, ByteVec(764, 'a'))).error(),
              StunParseError::too_large(763, 764));
    // 0xC3 opens a two-byte sequence, and 0x28 is not in the continuation range 0x80 to 0xBF.
    EXPECT_EQ(Realm::from_raw(raw(REALM, {0xC3, 0x28})).error(), invalid);        // not UTF-8
    EXPECT_EQ(Realm::from_raw(raw(REALM, {0xE2, 0x82})).error(), invalid);        // cut short
    // These three bytes would decode to U+D800, which UTF-8 forbids although the bit pattern is
    // well formed.
    EXPECT_EQ(Realm::from_raw(raw(REALM, {0xED, 0xA0, 0x80})).error(), invalid);  // surrogate
    EXPECT_EQ(Realm::from_raw(raw(REALM, {0xE2, 0x82, 0xAC}))->text(), "\xE2\x82\xAC");
    // The type is checked as well as the value: a NONCE must not decode as a Realm, though both
    // hold text.
    EXPECT_EQ(Realm::from_raw(raw(NONCE, {})).error(),
              StunParseError::of(StunParseError::Kind::WrongAttributeImplementation));
    // This text attribute has no 763-byte limit when decoded.
    EXPECT_TRUE(AlternateDomain::from_raw(raw(ALTERNATE_DOMAIN, ByteVec(2000, 'a'))).ok());

    // The type is printed in decimal, in hex and by name. Username and Software quote their text,
    // while Realm and Nonce do not.
    EXPECT_EQ(Username::create("bob")->to_string(), "6(0x6: USERNAME): 'bob'");
    EXPECT_EQ(Software::create("x")->to_string(), "32802(0x8022: SOFTWARE): 'x'");
    EXPECT_EQ(Realm::create("r")->to_string(), "20(0x14: REALM): r");
    EXPECT_EQ(Nonce::create("n")->to_string(), "21(0x15: NONCE): n");
}

TEST(ErrorCodeTest, BuilderWireDecodingAndDisplay) {
    // With no reason set, build() looks one up by code and falls back to "Unknown", as for 499.
    EXPECT_EQ(ErrorCode::builder(420).build()->reason(), "Unknown Attribute");
    EXPECT_EQ(ErrorCode::builder(499).build()->reason(), "Unknown");
    EXPECT_EQ(ErrorCode::builder(487).build()->reason(), "Role Conflict");
    // The arguments are the value, the lowest code and the highest code, both ends inclusive.
    EXPECT_EQ(ErrorCode::builder(700).build().error(), StunWriteError::out_of_range(700, 300, 699));
    EXPECT_EQ(ErrorCode::builder(299).build().error(), StunWriteError::out_of_range(299, 300, 699));
    EXPECT_EQ(ErrorCode::builder(300).reason("Elsewhere").build()->reason(), "Elsewhere");
    // A reason past 763 bytes would give an attribute no reader accepts.
    EXPECT_TRUE(ErrorCode::create(400, std::string(763, 'r')).ok());
    EXPECT_EQ(ErrorCode::create(400, std::string(764, 'r')).error(),
              StunWriteError::too_large(763, 764));

    // The length 0x10 is 4 bytes of code plus 12 of reason. 401 is split into class 4 and number
    // 1, and the total needs no padding.
    ByteVec expected = {0x00, 0x09, 0x00, 0x10, 0, 0, 4, 1};
    for (char c : std::string("Unauthorized")) expected.push_back(static_cast<std::uint8_t>(c));
    EXPECT_EQ(wire(ErrorCode::builder(401).build().value()), expected);

    // Only the low three bits of the class byte count: 0x0C gives 4, and 4 * 100 + 38 is 438.
    EXPECT_EQ(ErrorCode::from_raw(raw(ERROR_CODE, {0, 0, 0x0C, 38}))->code(), 438);
    EXPECT_EQ(ErrorCode::from_raw(raw(ERROR_CODE, {0, 0, 7, 0})).error(), invalid);
    EXPECT_EQ(ErrorCode::from_raw(raw(ERROR_CODE, {0, 0, 2, 0})).error(), invalid);
    // The number must stay below 100; otherwise class 4 with 100 would read as 500.
    EXPECT_EQ(ErrorCode::from_raw(raw(ERROR_CODE, {0, 0, 4, 100})).error(), invalid);
    EXPECT_EQ(ErrorCode::from_raw(raw(ERROR_CODE, {0, 0, 4})).error(),
              StunParseError::truncated(4, 3));
    // 767 is the 4-byte head plus a 763-byte reason. Filling with 0x04 gives a valid code 404, so
    // only the length is at fault.
    EXPECT_EQ(ErrorCode::from_raw(raw(ERROR_CODE, ByteVec(768, 0x04))).error(),
              StunParseError::too_large(767, 768));
    EXPECT_EQ(ErrorCode::builder(401).build()->to_string(),
              "9(0x9: ERROR-CODE): 401 'Unauthorized'");
}

TEST(ListAttributeTest, UnknownAttributesAndPasswordAlgorithms) {
    // Entries take two bytes each, so an odd length of 3 is reported as needing 4.
    EXPECT_EQ(UnknownAttributes::from_raw(raw(UNKNOWN_ATTRIBUTES, {0, 1, 0})).error(),
              StunParseError::truncated(4, 3));
    const UnknownAttributes u({USERNAME, REALM, AttributeType(0x0024)});
    // Three types make 6 bytes, followed by two bytes of padding that the length leaves out.
    EXPECT_EQ(wire(u), (ByteVec{0x00, 0x0A, 0x00, 0x06, 0, 6, 0, 0x14, 0, 0x24, 0, 0}));
    EXPECT_EQ(UnknownAttributes({USERNAME, AttributeType(0x8029)}).to_string(),
              "10(0xa: UNKNOWN-ATTRIBUTES): [AttributeType(6), AttributeType(32809)]");

    // Each entry is a two-byte algorithm followed by a two-byte parameter length, here zero.
    // Decoding keeps the order.
    auto both = PasswordAlgorithms::from_raw(raw(PASSWORD_ALGORITHMS, {0, 1, 0, 0, 0, 2, 0, 0}));
    ASSERT_TRUE(both.ok());
    EXPECT_EQ(both->algorithms(),
              (std::vector{PasswordAlgorithmValue::MD5, PasswordAlgorithmValue::SHA256}));
    EXPECT_EQ(both->to_string(), "32770(0x8002: PASSWORD_ALGORITHMS): [MD5, SHA256]");
    EXPECT_EQ(PasswordAlgorithms::from_raw(raw(PASSWORD_ALGORITHMS, {0, 3, 0, 0})).error(),
              invalid);
    // The entry claims 4 parameter bytes, making it 8 long where only 4 are allowed.
    EXPECT_EQ(PasswordAlgorithms::from_raw(raw(PASSWORD_ALGORITHMS, {0, 1, 0, 4})).error(),
              StunParseError::too_large(4, 8));
    // A second entry cut in half is invalid, whereas a value too short for even one entry is
    // truncated.
    EXPECT_EQ(PasswordAlgorithms::from_raw(raw(PASSWORD_ALGORITHMS, {0, 1, 0, 0, 0, 2})).error(),
              invalid);
    EXPECT_EQ(PasswordAlgorithms::from_raw(raw(PASSWORD_ALGORITHMS, {0, 1})).error(),
              StunParseError::truncated(4, 2));
    EXPECT_EQ(PasswordAlgorithm::from_raw(raw(PASSWORD_ALGORITHM, {0, 2, 0, 0}))->algorithm(),
              PasswordAlgorithmValue::SHA256);
    EXPECT_EQ(wire(PasswordAlgorithm(PasswordAlgorithmValue::MD5)),
              (ByteVec{0x00, 0x1D, 0x00, 0x04, 0, 1, 0, 0}));
    EXPECT_EQ(PasswordAlgorithm(PasswordAlgorithmValue::MD5).to_string(),
              "29(0x1d: PASSWORD-ALGORITHM): MD5");
}

TEST(IntegrityAttributeTest, BoundsAndDisplay) {
    // A SHA-256 integrity value may be shortened, but only to a multiple of 4 from 16 to 32 bytes.
    // 18 is in range yet refused.
    for (std::size_t n : {16, 20, 24, 28, 32})
        EXPECT_TRUE(MessageIntegritySha256::create(ByteVec(n)).ok()) << n;
    EXPECT_EQ(MessageIntegritySha256::create(ByteVec(18)).error(),
              StunWriteError::of(StunWriteError::Kind::IntegrityFailed));
    EXPECT_EQ(MessageIntegritySha256::create(ByteVec(12)).error(),
              StunWriteError::too_small(16, 12));
    EXPECT_EQ(MessageIntegritySha256::create(ByteVec(36)).error(),
              StunWriteError::too_large(32, 36));
    EXPECT_EQ(MessageIntegritySha256::from_raw(raw(MESSAGE_INTEGRITY_SHA256, ByteVec(18))).error(),
              invalid);
    // The SHA-1 form has no shortened variant: exactly 20 bytes are accepted.
    EXPECT_EQ(MessageIntegrity::from_raw(raw(MESSAGE_INTEGRITY, ByteVec(19))).error(),
              StunParseError::truncated(20, 19));
    EXPECT_EQ(MessageIntegrity::from_raw(raw(MESSAGE_INTEGRITY, ByteVec(21))).error(),
              StunParseError::too_large(20, 21));
    EXPECT_EQ(Userhash::from_raw(raw(USERHASH, ByteVec(31))).error(),
              StunParseError::truncated(32, 31));
    // The wire value is XORed with 0x5354554E, so 0x5354554F is displayed as 1.
    EXPECT_EQ(Fingerprint::from_raw(raw(FINGERPRINT, {0x53, 0x54, 0x55, 0x4F}))->to_string(),
              "32808(0x8028: FINGERPRINT): 0x00000001");
    std::string ab;
    for (int i = 0; i < 20; ++i) ab += "ab";
    EXPECT_EQ(RawAttribute::create(MESSAGE_INTEGRITY, ByteVec(20, 0xab)).to_string(),
              "8(0x8: MESSAGE-INTEGRITY): 0x" + ab);
    const auto hash = Userhash::compute("a", "b");
    EXPECT_EQ(hash, sha256("a:b"));
}

TEST(AddressAttributeTest, XorCodecAndBounds) {
    const auto id = TransactionId::from_bytes(
        ByteVec{0xb7, 0xe7, 0xa7, 0x01, 0xbc, 0x34, 0xd6, 0x86, 0xfa, 0x87, 0xdf, 0xae});
    const auto v4 = SocketAddr::parse("192.0.2.1:32853").value();
    // Port 32853 is 0x8055, and XOR with 0x2112 gives 0xA147. The address C0000201 XOR 2112A442
    // gives E112A643.
    EXPECT_EQ(wire(XorMappedAddress::create(v4, id)),
              (ByteVec{0x00, 0x20, 0x00, 0x08, 0x00, 0x01, 0xA1, 0x47, 0xE1, 0x12, 0xA6, 0x43}));
    const auto v6 = SocketAddr::parse("[2001:db8::1]:443").value();
    // XOR is its own inverse, so applying it again with the same id must restore the address. IPv6
    // also mixes in the transaction id.
    for (const auto& a : {v4, v6}) {
        const auto x = XorSocketAddr::create(a, id);
        EXPECT_EQ(XorSocketAddr::apply(x.xored(), id), a);
        EXPECT_EQ(XorMappedAddress::from_raw(XorMappedAddress::create(a, id).to_raw())->addr(id),
                  a);
    }
    // The family byte sets the required size: 2 needs 4 + 16 bytes, while 1 needs exactly 8.
    EXPECT_EQ(XorMappedAddress::from_raw(raw(XOR_MAPPED_ADDRESS, {0, 2, 0, 0, 1, 2, 3, 4})).error(),
              StunParseError::truncated(20, 8));
    EXPECT_EQ(XorMappedAddress::from_raw(raw(XOR_MAPPED_ADDRESS, {0, 3, 0, 0, 1, 2, 3, 4})).error(),
              invalid);
    EXPECT_EQ(
        XorMappedAddress::from_raw(raw(XOR_MAPPED_ADDRESS, {0, 1, 0, 0, 1, 2, 3, 4, 5})).error(),
        StunParseError::too_large(8, 9));
    EXPECT_EQ(XorMappedAddress::from_raw(raw(XOR_MAPPED_ADDRESS, {0, 1})).error(),
              StunParseError::truncated(4, 2));
    EXPECT_EQ(XorMappedAddress::create(v4, id).to_string(),
              "32(0x20: XOR-MAPPED-ADDRESS): 192.0.2.1:32853");
    // An IPv6 address cannot be recovered without the transaction id, so to_string shows the XORed
    // form. IPv4 needs only the fixed cookie.
    EXPECT_EQ(XorMappedAddress::create(v6, id).to_string().rfind(
                  "32(0x20: XOR-MAPPED-ADDRESS): XOR([", 0),
              0u);
    EXPECT_EQ(AlternateServer::from_raw(AlternateServer(v6).to_raw())->server(), v6);
    EXPECT_EQ(AlternateServer(v4).to_string(), "32803(0x8023: ALTERNATE-SERVER): 192.0.2.1:32853");
}
