// TURN attributes and methods: layouts, length bounds, value checks, displays and registration.
#include <gtest/gtest.h>

#include <functional>

#include "stun/writer.hpp"
#include "turn/attributes.hpp"

using namespace reef_msg;
using coral_msg::StunParseError;
using Kind = StunParseError::Kind;

namespace {

using ByteVec = std::vector<std::uint8_t>;

// One row of the decode table. Exactly one of display and error must be set: the loop tests error
// first and otherwise dereferences display without a check.
struct DecodeCase {
    const char* name;
    AttributeType type;
    ByteVec value;
    // Decodes with the attribute's own decoder; the display on success.
    std::function<Result<std::string, StunParseError>(const RawAttribute&)> decode;
    std::optional<std::string> display;  // expected on success
    // Compared as a whole, so for length errors the expected and actual sizes must match too, as
    // in truncated(4, 3) for three bytes where four are needed.
    std::optional<StunParseError> error;
};

// Reduces every attribute type to the same signature, a display string or a parse error, so that
// unrelated types can share one table.
template <class A>
Result<std::string, StunParseError> decode_as(const RawAttribute& raw) {
    auto a = A::from_raw(raw);
    if (!a) return support::fail(a.error());
    return a->to_string();
}

// Expected where the length is acceptable but the content is not, such as an address family of 3.
// Wrong lengths are reported as truncated or too_large instead.
StunParseError invalid() {
    return StunParseError::of(Kind::InvalidAttributeData);
}

}  // namespace

// Covers both sides of each check: lengths below and above the bound, values outside the accepted
// set, and bits or bytes that the decoder ignores, such as the three nines after transport 17 or
// the low seven bits of EvenPort.
TEST(TurnAttributes, DecodeTable) {
    // The decoders are called directly, but the raw display checked at the end of the loop takes
    // its names from the registry.
    register_turn_attributes();
    const std::vector<DecodeCase> cases = {
        {"lifetime", LIFETIME, {0, 0, 7, 8}, decode_as<Lifetime>, "13(0xd: Lifetime): '1800'", {}},
        {"lifetime short",
         LIFETIME,
         {0, 0, 7},
         decode_as<Lifetime>,
         {},
         StunParseError::truncated(4, 3)},
        {"lifetime long",
         LIFETIME,
         {0, 0, 0, 7, 8},
         decode_as<Lifetime>,
         {},
         StunParseError::too_large(4, 5)},
        {"channel below range",
         CHANNEL_NUMBER,
         {0x3F, 0xFF, 0, 0},
         decode_as<ChannelNumber>,
         "12(0xc: ChannelNumber): '16383'",
         {}},
        {"wrong decoder",
         LIFETIME,
         {0x40, 0, 0, 0},
         decode_as<ChannelNumber>,
         {},
         StunParseError::of(Kind::WrongAttributeImplementation)},
        {"peer v4",
         XOR_PEER_ADDRESS,
         {0, 1, 0x21, 0x12, 0x5e, 0x12, 0xa4, 0x43},
         decode_as<XorPeerAddress>,
         "18(0x12: XorPeerAddress): 127.0.0.1:0",
         {}},
        {"peer 24 bytes",
         XOR_PEER_ADDRESS,
         ByteVec(24, 0),
         decode_as<XorPeerAddress>,
         {},
         StunParseError::too_large(20, 24)},
        {"peer family 3",
         XOR_PEER_ADDRESS,
         {0, 3, 0, 0, 0, 0, 0, 0},
         decode_as<XorPeerAddress>,
         {},
         invalid()},
        {"relayed v4 with 20 bytes",
         XOR_RELAYED_ADDRESS,
         [] {
             // Twenty bytes would fit an IPv6 address, but the family byte says IPv4, whose value
             // is 8 bytes long. The length is therefore checked against the family, not just
             // against the larger bound.
             ByteVec v(20, 0);
             v[1] = 1;
             return v;
         }(),
         decode_as<XorRelayedAddress>,
         {},
         StunParseError::too_large(8, 20)},
        {"relayed family 3",
         XOR_RELAYED_ADDRESS,
         {0, 3, 0, 0, 0, 0, 0, 0},
         decode_as<XorRelayedAddress>,
         {},
         invalid()},
        {"requested family v6",
         REQUESTED_ADDRESS_FAMILY,
         {2, 0, 0, 0},
         decode_as<RequestedAddressFamily>,
         "23(0x17: RequestedAddressFamily): IPV6",
         {}},
        {"requested family 3",
         REQUESTED_ADDRESS_FAMILY,
         {3, 0, 0, 0},
         decode_as<RequestedAddressFamily>,
         {},
         invalid()},
        {"additional family v4",
         ADDITIONAL_ADDRESS_FAMILY,
         {1, 0, 0, 0},
         decode_as<AdditionalAddressFamily>,
         {},
         invalid()},
        {"even port set", EVEN_PORT, {0x80}, decode_as<EvenPort>, "24(0x18: EvenPort): true", {}},
        {"even port clear",
         EVEN_PORT,
         {0x7F},
         decode_as<EvenPort>,
         "24(0x18: EvenPort): false",
         {}},
        {"transport",
         REQUESTED_TRANSPORT,
         {17, 9, 9, 9},
         decode_as<RequestedTransport>,
         "25(0x19: RequestedTransport): 17",
         {}},
        {"dont fragment", DONT_FRAGMENT, {}, decode_as<DontFragment>, "26(0x1a: DontFragment)", {}},
        {"dont fragment with value",
         DONT_FRAGMENT,
         {0},
         decode_as<DontFragment>,
         {},
         StunParseError::too_large(0, 1)},
        {"token",
         RESERVATION_TOKEN,
         {0, 0, 0, 0, 0, 0, 0x1a, 0xbc},
         decode_as<ReservationToken>,
         "34(0x22: ReservationToken): 0x1abc",
         {}},
        {"connection id",
         CONNECTION_ID,
         {0, 0, 0x12, 0x34},
         decode_as<ConnectionId>,
         "42(0x2a: ConnectionId): 1234",
         {}},
        {"address error",
         ADDRESS_ERROR_CODE,
         {2, 0, 4, 40, 'n', 'o'},
         decode_as<AddressErrorCode>,
         "32769(0x8001: AddressErrorCode): IPV6 9(0x9: ERROR-CODE): 440 'no'",
         {}},
        {"address error family 0",
         ADDRESS_ERROR_CODE,
         {0, 0, 4, 40},
         decode_as<AddressErrorCode>,
         {},
         invalid()},
        {"address error class 7",
         ADDRESS_ERROR_CODE,
         {1, 0, 7, 0},
         decode_as<AddressErrorCode>,
         {},
         invalid()},
        {"icmp",
         ICMP,
         {0, 0, 3, 1, 0, 0, 5, 0xDC},
         decode_as<Icmp>,
         "32772(0x8004: Icmp): type:3, code:1, data:1500",
         {}},
        {"data", DATA_ATTR, {1, 2, 3, 4, 5}, decode_as<DataAttribute>, "19(0x13: Data): len:5", {}},
    };
    for (const auto& c : cases) {
        const auto raw = RawAttribute::create(c.type, c.value);
        auto r = c.decode(raw);
        if (c.error) {
            // Asserted rather than expected, because reading the error is meaningful only on a
            // failed result. The case name identifies the row, as all rows share these lines.
            ASSERT_FALSE(r.ok()) << c.name;
            EXPECT_EQ(r.error(), *c.error) << c.name << ": " << r.error().debug_string();
        } else {
            ASSERT_TRUE(r.ok()) << c.name << ": " << r.error().debug_string();
            EXPECT_EQ(*r, *c.display) << c.name;
            // The registry prints the same.
            EXPECT_EQ(raw.to_string(), *c.display) << c.name;
        }
    }
}

TEST(TurnAttributes, WrittenLayouts) {
    auto write = [](const auto& attr) {
        // The padded size includes the four-byte header: a value of 5 bytes needs 4 + 8 = 12.
        // Filling with 0xEE shows whether the writer clears the padding and reserved bytes, as
        // anything left untouched would not compare equal to zero.
        ByteVec out(coral_msg::padded_len(attr.value_len()), 0xEE);
        attr.write_into(out);
        return out;
    };
    // Two bytes of type, two of length, then the value: 1800 is 0x0708.
    EXPECT_EQ(write(Lifetime(1800)), (ByteVec{0, 0x0D, 0, 4, 0, 0, 7, 8}));
    // The length field holds the unpadded 5, although the value occupies 8 bytes with its zero
    // padding.
    EXPECT_EQ(write(DataAttribute(coral_msg::Data::owned({1, 2, 3, 4, 5}))),
              (ByteVec{0, 0x13, 0, 5, 1, 2, 3, 4, 5, 0, 0, 0}));
    EXPECT_EQ(write(DontFragment{}), (ByteVec{0, 0x1A, 0, 0}));
    // The three bytes after the protocol number belong to the value, so the length is 4 and not 1.
    EXPECT_EQ(write(RequestedTransport(6)), (ByteVec{0, 0x19, 0, 4, 6, 0, 0, 0}));
    EXPECT_EQ(write(AdditionalAddressFamily(AddressFamily::IPV6)),
              (ByteVec{0x80, 0, 0, 4, 2, 0, 0, 0}));
    EXPECT_EQ(write(ConnectionId(0x1234)), (ByteVec{0, 0x2A, 0, 4, 0, 0, 0x12, 0x34}));
    // Round trips through the XOR'ed form with the message's transaction id.
    const auto id = coral_msg::TransactionId::generate();
    // An IPv6 peer is used because its mask includes the transaction id, which an IPv4 address
    // would not exercise.
    const auto peer =
        SocketAddr::v6({0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}, 4242);
    const auto bytes = write(XorPeerAddress(peer, id));
    // Header 4, reserved byte and family 2, port 2 and address 16 make 24, already a multiple of
    // four.
    ASSERT_EQ(bytes.size(), 24u);
    auto back = XorPeerAddress::from_raw(*RawAttribute::from_bytes(bytes));
    ASSERT_TRUE(back.ok());
    // Unmasking needs the same id that was used for writing; with another one the address would
    // come out different.
    EXPECT_EQ(back->addr(id), peer);
    // Three bytes leave one byte of padding, so the comparison below also shows that the reader
    // goes by the length field and does not return the padding as data.
    const auto data_bytes = write(DataAttribute(coral_msg::Data::owned({9, 8, 7})));
    auto data = DataAttribute::from_raw(*RawAttribute::from_bytes(data_bytes));
    ASSERT_TRUE(data.ok());
    EXPECT_EQ(ByteVec(data->data().begin(), data->data().end()), (ByteVec{9, 8, 7}));
}

// Looks at the registry itself: names of methods and attribute types, and the display of a value
// that its decoder rejects.
TEST(TurnAttributes, RegistryNamesMethodsAndMalformedValues) {
    register_turn_attributes();
    register_turn_attributes();  // repeating stores the same entries
    EXPECT_EQ(coral_msg::method_name(CREATE_PERMISSION), "CREATE_PERMISSION");
    EXPECT_EQ(coral_msg::method_name(CONNECTION_ATTEMPT), "CONNECTION_ATTEMPT");
    // Method 5 has no entry, and the lookup answers with a fixed text instead of failing.
    EXPECT_EQ(coral_msg::method_name(5), "unknown");
    EXPECT_EQ(ICMP.name(), "Icmp");
    EXPECT_EQ(ADDITIONAL_ADDRESS_FAMILY.name(), "AdditionalAddressFamily");
    // Two bytes are too few for a Lifetime, which needs four.
    const ByteVec two = {0, 1};
    // The type name is still printed, since it depends on the type alone; only the value falls
    // back to a raw dump marked as malformed.
    EXPECT_EQ(RawAttribute::create(LIFETIME, two).to_string(),
              "13(0xd: Lifetime)(Malformed): len: 2, data: Borrowed(DataSlice([0, 1])))");
}
