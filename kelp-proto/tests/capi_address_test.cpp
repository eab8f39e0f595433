// Address objects, owned text and buffers, and the version through the public header only.
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <memory>
#include <vector>

#include "kelp_proto.h"

namespace {

// Checks the address exports by parsing text into owned handles and comparing what the accessors,
// the copy and the ordering report, then reads the version numbers and the fields of a data
// record. Handles mostly come from `parse`, and the `unique_ptr` deleter gives each back to
// `kelp_address_free`, so a test that stops at a failed assertion still releases them. A refused
// text arrives as a null pointer, which tests as false. The tests share no state and can run in
// any order.
struct AddressFree {
    void operator()(KelpAddress* a) const { kelp_address_free(a); }
};
using Address = std::unique_ptr<KelpAddress, AddressFree>;

Address parse(const char* text) {
    return Address(kelp_address_new_from_string(text));
}

// Sixteen bytes hold the longer of the two families. The returned count trims the vector, so
// comparing the result checks the length (4 or 16) as well as the content.
std::vector<uint8_t> bytes_of(const KelpAddress* a) {
    std::array<uint8_t, 16> buf{};
    const size_t n = kelp_address_get_address_bytes(a, buf.data());
    return {buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(n)};
}

TEST(CapiAddress, ParsesSocketAddressesInTheirTwoForms) {
    auto v4 = parse("192.0.2.1:3478");
    ASSERT_TRUE(v4);
    EXPECT_EQ(kelp_address_get_family(v4.get()), static_cast<uint32_t>(KELP_ADDRESS_FAMILY_IPV4));
    EXPECT_EQ(kelp_address_get_port(v4.get()), 3478);
    EXPECT_EQ(bytes_of(v4.get()), (std::vector<uint8_t>{0xc0, 0x00, 0x02, 0x01}));

    auto v6 = parse("[2001:db8::1]:443");
    ASSERT_TRUE(v6);
    EXPECT_EQ(kelp_address_get_family(v6.get()), static_cast<uint32_t>(KELP_ADDRESS_FAMILY_IPV6));
    EXPECT_EQ(kelp_address_get_port(v6.get()), 443);
    EXPECT_EQ(bytes_of(v6.get()),
              (std::vector<uint8_t>{0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}));

    // The ends of the ranges are valid: port 0, port 65535, and the lowest and highest IPv4
    // address. A dotted IPv4 tail is accepted inside brackets.
    EXPECT_TRUE(parse("0.0.0.0:0"));
    EXPECT_TRUE(parse("255.255.255.255:65535"));
    EXPECT_TRUE(parse("[::ffff:192.0.2.1]:1"));
}

TEST(CapiAddress, RefusesEverythingElse) {
    // Near misses of the two accepted forms: IPv6 with a port but no brackets, a missing port,
    // stray spaces, a signed port, 65536 as the first value past 16 bits, a host name, an octet
    // with a leading zero, and a `%` without a numeric scope.
    const char* bad[] = {
        "2001:db8::1:443", "192.0.2.1",       " 192.0.2.1:1",
        "192.0.2.1:1 ",    "192.0.2.1:65536", "192.0.2.1:",
        "192.0.2.1:-1",    "192.0.2.1:+1",    "localhost:80",
        "[192.0.2.1]:1",   "[::1]",           "[::1]:",
        "::1:9",           "[::1%]:9",        "[::1%eth0]:9",
        "[::1]:99999",     "192.0.2:1",       "",
        "01.2.3.4:1",      "1.2.3.4:1:2",     "[[::1]]:1",
        "\xff\xfe:1",      "[::1]9",
    };
    for (const char* text : bad) EXPECT_FALSE(parse(text)) << '"' << text << '"';
}

TEST(CapiAddress, ScopeIdTakesPartInComparison) {
    auto scoped = parse("[fe80::1%3]:9");
    auto plain = parse("[fe80::1]:9");
    auto other = parse("[fe80::1%4]:9");
    ASSERT_TRUE(scoped && plain && other);
    // Address and port are equal, so the scope alone decides: none sorts before 3, and 3 before 4.
    EXPECT_EQ(kelp_address_cmp(plain.get(), scoped.get()), -1);
    EXPECT_EQ(kelp_address_cmp(scoped.get(), other.get()), -1);
    Address copy(kelp_address_copy(scoped.get()));
    EXPECT_EQ(kelp_address_cmp(scoped.get(), copy.get()), 0);
}

TEST(CapiAddress, FromBytesReadsFourOrSixteen) {
    const uint8_t loop6[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    Address a(kelp_address_new_from_bytes(KELP_ADDRESS_FAMILY_IPV6, loop6, 9));
    auto b = parse("[::1]:9");
    EXPECT_EQ(kelp_address_cmp(a.get(), b.get()), 0);

    // Any family other than 1 reads an IPv6 address.
    Address odd(kelp_address_new_from_bytes(7, loop6, 9));
    EXPECT_EQ(kelp_address_cmp(odd.get(), b.get()), 0);

    const uint8_t v4[4] = {10, 0, 0, 1};
    Address c(kelp_address_new_from_bytes(KELP_ADDRESS_FAMILY_IPV4, v4, 1));
    auto d = parse("10.0.0.1:1");
    EXPECT_EQ(kelp_address_cmp(c.get(), d.get()), 0);
}

TEST(CapiAddress, BytesWriteNothingPastTheAddress) {
    auto v4 = parse("192.0.2.1:1");
    std::array<uint8_t, 16> buf;
    // The filler makes a stray write visible: an export that padded an IPv4 address to sixteen
    // bytes would change `buf[4]` onwards.
    buf.fill(0xAA);
    EXPECT_EQ(kelp_address_get_address_bytes(v4.get(), buf.data()), 4u);
    for (size_t i = 4; i < buf.size(); ++i) EXPECT_EQ(buf[i], 0xAA) << i;
}

TEST(CapiAddress, OrderIsTotalAndExactlyMinusOneZeroOne) {
    std::vector<Address> ordered;
    // Null takes part in the order and sorts below every address in the list.
    ordered.emplace_back(nullptr);
    for (const char* t : {"10.0.0.1:1", "10.0.0.1:2", "10.0.0.2:1", "200.0.0.0:0", "[::]:0",
                          "[::]:1", "[::1]:0", "[1::]:0", "[ff00::]:0"}) {
        ordered.push_back(parse(t));
        ASSERT_TRUE(ordered.back()) << t;
    }
    for (size_t i = 0; i < ordered.size(); ++i) {
        for (size_t j = 0; j < ordered.size(); ++j) {
            // Each pair is compared in both directions and with itself, so swapping the arguments
            // must flip the sign exactly.
            const int want = i < j ? -1 : (i > j ? 1 : 0);
            EXPECT_EQ(kelp_address_cmp(ordered[i].get(), ordered[j].get()), want)
                << i << " vs " << j;
        }
    }
    // Groups compare as numbers, not as text: 0x0100 after 0x00ff.
    auto lo = parse("[ff::]:0");
    auto hi = parse("[100::]:0");
    EXPECT_EQ(kelp_address_cmp(lo.get(), hi.get()), -1);
}

TEST(CapiAddress, NullIsAcceptedWhereAllowed) {
    EXPECT_EQ(kelp_address_copy(nullptr), nullptr);
    kelp_address_free(nullptr);
    EXPECT_EQ(kelp_address_cmp(nullptr, nullptr), 0);
    kelp_version(nullptr, nullptr, nullptr);
    uint32_t minor = 0;
    kelp_version(nullptr, &minor, nullptr);
    EXPECT_EQ(minor, 4u);
}

TEST(CapiVersion, IsZeroFourThree) {
    // Starting at 9 makes an output that was never written fail its check.
    uint32_t major = 9, minor = 9, patch = 9;
    kelp_version(&major, &minor, &patch);
    EXPECT_EQ(major, 0u);
    EXPECT_EQ(minor, 4u);
    EXPECT_EQ(patch, 3u);
}

TEST(CapiData, AccessorsReadTheSecondAndThirdWords) {
    const uint8_t bytes[3] = {1, 2, 3};
    // The first word, 99, differs from the length 3, so reading the length from the wrong word
    // would show.
    KelpData d{99, bytes, 3};
    EXPECT_EQ(kelp_data_ptr(&d), bytes);
    EXPECT_EQ(kelp_data_len(&d), 3u);
    static_assert(sizeof(KelpData) == 3 * sizeof(void*));
}

}  // namespace
