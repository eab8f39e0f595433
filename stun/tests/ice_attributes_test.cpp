// PRIORITY, USE-CANDIDATE, ICE-CONTROLLED and ICE-CONTROLLING: wire bytes, bounds, registration.
#include <gtest/gtest.h>

#include "stun/ice_attributes.hpp"

using namespace coral_msg;

namespace {
using ByteVec = std::vector<std::uint8_t>;
// Checks the ICE attributes in both directions, against exact bytes and against exact errors or
// printed text. `wire` writes an attribute into a buffer sized for header, value and padding and
// prefilled with 0xEE, so a byte the writer leaves untouched shows up in the comparison. The
// second test changes how these types print for the rest of the process.
template <class A>
ByteVec wire(const A& a) {
    ByteVec out(padded_len(a.value_len()), 0xEE);
    a.write_into(out);
    return out;
}
}  // namespace

TEST(IceAttributeTest, WireAndBounds) {
    // 16909060 is 0x01020304: four different bytes, so a wrong byte order cannot pass.
    EXPECT_EQ(wire(Priority(16909060)), (ByteVec{0x00, 0x24, 0x00, 0x04, 1, 2, 3, 4}));
    EXPECT_EQ(Priority::from_raw(Priority(16909060).to_raw())->priority(), 16909060u);
    EXPECT_EQ(wire(IceControlling(258)), (ByteVec{0x80, 0x2A, 0x00, 0x08, 0, 0, 0, 0, 0, 0, 1, 2}));
    EXPECT_EQ(wire(IceControlled(258))[1], 0x29);
    // All 64 bits set, to show that none is lost on the way.
    EXPECT_EQ(IceControlled::from_raw(IceControlled(~0ull).to_raw())->tie_breaker(), ~0ull);
    EXPECT_EQ(wire(UseCandidate{}), (ByteVec{0x00, 0x25, 0x00, 0x00}));

    EXPECT_EQ(Priority::from_raw(RawAttribute::create(PRIORITY, ByteVec(3))).error(),
              StunParseError::truncated(4, 3));
    EXPECT_EQ(Priority::from_raw(RawAttribute::create(PRIORITY, ByteVec(8))).error(),
              StunParseError::too_large(4, 8));
    EXPECT_EQ(UseCandidate::from_raw(RawAttribute::create(USE_CANDIDATE, ByteVec(1))).error(),
              StunParseError::too_large(0, 1));
    // Both roles have the same 8-byte layout, so only the type check tells them apart.
    EXPECT_EQ(IceControlling::from_raw(IceControlled(1).to_raw()).error(),
              StunParseError::of(StunParseError::Kind::WrongAttributeImplementation));
}

// Registration is process-wide: this test owns the whole before/after sequence.
TEST(IceAttributeTest, RegistrationNamesAndPrinters) {
    // Made before registration and printed before and after it: the name is looked up when
    // printing.
    const auto priority = Priority(100).to_raw();
    EXPECT_EQ(PRIORITY.to_string(), "36(0x24: unknown)");
    EXPECT_EQ(priority.to_string().rfind("RawAttribute (type: 36(0x24: unknown), len: 4", 0), 0u);
    register_ice_attributes();
    // Repeating the call must change nothing.
    register_ice_attributes();
    EXPECT_EQ(priority.to_string(), "36(0x24: Priority): 100");
    EXPECT_EQ(UseCandidate{}.to_raw().to_string(), "37(0x25: UseCandidate)");
    EXPECT_EQ(IceControlled(5).to_raw().to_string(), "32809(0x8029: IceControlled)");
    EXPECT_EQ(IceControlling(5).to_raw().to_string(), "32810(0x802a: IceControlling)");
    // Three bytes cannot be decoded as a priority, so the printer falls back to the raw data.
    EXPECT_EQ(RawAttribute::create(PRIORITY, ByteVec{1, 2, 3}).to_string(),
              "36(0x24: Priority)(Malformed): len: 3, data: Borrowed(DataSlice([1, 2, 3])))");
}
