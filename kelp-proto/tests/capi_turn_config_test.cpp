// TURN configuration records and TLS configuration handles through the public header.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kelp_proto.h"

namespace {

// Checks TURN configurations and TLS configuration handles by setting values through the C
// functions and reading them back. The fixture gives a test one address, one credentials object
// and one UDP configuration, and frees them afterwards. Addresses, credentials and TLS handles
// read from a configuration belong to the caller, so the tests release what they fetch. Code lists
// are read by asking for the length first and for the contents second. The later tests use TLS
// handles on their own, without the fixture.
class CapiTurnConfig : public ::testing::Test {
protected:
    void SetUp() override {
        server_ = kelp_address_new_from_string("192.0.2.10:3478");
        credentials_ = kelp_credentials_new("turnuser", "turnpass");
        config_ = kelp_turn_config_new(KELP_TRANSPORT_TYPE_UDP, server_, credentials_);
        // A fatal failure here skips the test body, but gtest still runs TearDown.
        ASSERT_NE(config_, nullptr);
    }
    void TearDown() override {
        kelp_turn_config_free(config_);
        kelp_credentials_free(credentials_);
        kelp_address_free(server_);
    }

    // Asks twice: with a null buffer the call reports how many codes there are, and the second
    // call fills a vector of that size.
    static std::vector<uint32_t> families(const KelpTurnConfig* c) {
        size_t n = 0;
        kelp_turn_config_get_address_families(c, &n, nullptr);
        std::vector<uint32_t> out(n);
        kelp_turn_config_get_address_families(c, &n, out.data());
        // The second call writes back how many codes it stored, so the vector is cut to that
        // count.
        out.resize(n);
        return out;
    }
    // Follows the same two-call protocol as families(), for integrity algorithm codes.
    static std::vector<uint32_t> integrity(const KelpTurnConfig* c) {
        size_t n = 0;
        kelp_turn_config_get_supported_integrity(c, &n, nullptr);
        std::vector<uint32_t> out(n);
        kelp_turn_config_get_supported_integrity(c, &n, out.data());
        out.resize(n);
        return out;
    }

    // TearDown frees whatever these hold at the end, so a test that frees one early must set it to
    // null or put a new object in its place.
    KelpAddress* server_ = nullptr;
    KelpCredentials* credentials_ = nullptr;
    KelpTurnConfig* config_ = nullptr;
};

using Codes = std::vector<uint32_t>;

TEST_F(CapiTurnConfig, NewConfigurationHasTheDefaults) {
    EXPECT_EQ(kelp_turn_config_get_client_transport(config_),
              static_cast<uint32_t>(KELP_TRANSPORT_TYPE_UDP));
    EXPECT_EQ(kelp_turn_config_get_allocation_transport(config_),
              static_cast<uint32_t>(KELP_TRANSPORT_TYPE_UDP));
    // A new configuration starts with one family and one integrity algorithm, not with empty
    // lists.
    EXPECT_EQ(families(config_), Codes{KELP_ADDRESS_FAMILY_IPV4});
    EXPECT_EQ(integrity(config_), Codes{KELP_INTEGRITY_ALGORITHM_SHA1});
    EXPECT_EQ(kelp_turn_config_get_anonymous_username(config_), KELP_ANONYMOUS_USERNAME_AUTO);
    EXPECT_EQ(kelp_turn_config_get_tls_config(config_), nullptr);

    // The getter hands out a new object: its pointer differs from the one passed in, but the two
    // compare equal.
    KelpAddress* addr = kelp_turn_config_get_addr(config_);
    EXPECT_NE(addr, server_);
    EXPECT_EQ(kelp_address_cmp(addr, server_), 0);
    kelp_address_free(addr);

    KelpCredentials* creds = kelp_turn_config_get_credentials(config_);
    EXPECT_NE(creds, credentials_);
    EXPECT_TRUE(kelp_credentials_eq(creds, credentials_));
    kelp_credentials_free(creds);
}

TEST_F(CapiTurnConfig, InputsAreCopiedNotKept) {
    kelp_address_free(server_);
    // Keeps TearDown from freeing the same address twice.
    server_ = nullptr;
    kelp_credentials_free(credentials_);
    // Different credentials take the old ones' place, so reading back "turnuser" below can't come
    // from the caller's object. TearDown frees the replacement.
    credentials_ = kelp_credentials_new("other", "other");
    KelpAddress* addr = kelp_turn_config_get_addr(config_);
    EXPECT_EQ(kelp_address_get_port(addr), 3478);
    kelp_address_free(addr);
    KelpCredentials* creds = kelp_turn_config_get_credentials(config_);
    KelpCredentials* want = kelp_credentials_new("turnuser", "turnpass");
    EXPECT_TRUE(kelp_credentials_eq(creds, want));
    kelp_credentials_free(want);
    kelp_credentials_free(creds);
}

TEST_F(CapiTurnConfig, FamilyListAddsWithoutDuplicatesAndSetReplaces) {
    kelp_turn_config_add_address_family(config_, KELP_ADDRESS_FAMILY_IPV6);
    // The parentheses keep the macro from taking the comma inside the braces as an argument
    // separator.
    EXPECT_EQ(families(config_), (Codes{1, 2}));
    kelp_turn_config_add_address_family(config_, KELP_ADDRESS_FAMILY_IPV4);
    EXPECT_EQ(families(config_), (Codes{1, 2}));
    // Set discards the whole list: {1, 2} becomes {2}.
    kelp_turn_config_set_address_family(config_, KELP_ADDRESS_FAMILY_IPV6);
    EXPECT_EQ(families(config_), (Codes{2}));
    kelp_turn_config_add_address_family(config_, KELP_ADDRESS_FAMILY_IPV4);
    // An added family goes to the end, so the list keeps the order of insertion and not numeric
    // order.
    EXPECT_EQ(families(config_), (Codes{2, 1}));
    // Any code but 1 means IPv6.
    kelp_turn_config_set_address_family(config_, KELP_ADDRESS_FAMILY_IPV4);
    // The 7 is stored as 2, so the list reads {1, 2} and not {1, 7}.
    kelp_turn_config_add_address_family(config_, 7);
    EXPECT_EQ(families(config_), (Codes{1, 2}));
}

// The count goes in as the buffer's capacity and comes out as the number of codes written, or as
// the full length when the buffer is null.
TEST_F(CapiTurnConfig, CodeListsHonourTheCallersCapacity) {
    kelp_turn_config_add_address_family(config_, KELP_ADDRESS_FAMILY_IPV6);
    // With a null buffer the incoming value doesn't matter: 99 is overwritten with 2.
    size_t n = 99;
    kelp_turn_config_get_address_families(config_, &n, nullptr);
    EXPECT_EQ(n, 2u);

    // The value 77 is no stored code, so any slot that still holds it was not written.
    uint32_t out[3] = {77, 77, 77};
    // Room for one of two codes: the first is stored and n stays 1. The result does not show that
    // the list was cut short; the null query does.
    n = 1;
    kelp_turn_config_get_address_families(config_, &n, out);
    EXPECT_EQ(n, 1u);
    EXPECT_EQ(out[0], 1u);
    EXPECT_EQ(out[1], 77u);

    // Zero capacity with a real buffer reports 0, unlike the null buffer, which reports 2. The 1
    // in the first slot is left from the call before.
    n = 0;
    kelp_turn_config_get_address_families(config_, &n, out);
    EXPECT_EQ(n, 0u);
    EXPECT_EQ(out[0], 1u);

    // Spare capacity is left alone: two codes are written, n drops from 3 to 2 and the third slot
    // keeps its 77.
    n = 3;
    kelp_turn_config_get_address_families(config_, &n, out);
    EXPECT_EQ(n, 2u);
    EXPECT_EQ(out[2], 77u);
}

TEST_F(CapiTurnConfig, IntegrityAnonymousAndAllocationSettingsReadBack) {
    kelp_turn_config_add_supported_integrity(config_, KELP_INTEGRITY_ALGORITHM_SHA256);
    // SHA1 is in the list by default, so adding it again changes nothing and the codes stay {0,
    // 1}.
    kelp_turn_config_add_supported_integrity(config_, KELP_INTEGRITY_ALGORITHM_SHA1);
    EXPECT_EQ(integrity(config_), (Codes{0, 1}));
    kelp_turn_config_set_supported_integrity(config_, KELP_INTEGRITY_ALGORITHM_SHA256);
    EXPECT_EQ(integrity(config_), (Codes{1}));

    kelp_turn_config_set_anonymous_username(config_, KELP_ANONYMOUS_USERNAME_DISABLED);
    // The setting reads back as a signed number, since disabled is -1.
    EXPECT_EQ(kelp_turn_config_get_anonymous_username(config_), -1);
    kelp_turn_config_set_anonymous_username(config_, KELP_ANONYMOUS_USERNAME_REQUIRED);
    EXPECT_EQ(kelp_turn_config_get_anonymous_username(config_), 1);

    // Accepted as given, even though no UDP client can make a TCP allocation.
    kelp_turn_config_set_allocation_transport(config_, KELP_TRANSPORT_TYPE_TCP);
    EXPECT_EQ(kelp_turn_config_get_allocation_transport(config_),
              static_cast<uint32_t>(KELP_TRANSPORT_TYPE_TCP));
}

TEST_F(CapiTurnConfig, CopyIsIndependentOfItsOriginal) {
    kelp_turn_config_add_address_family(config_, KELP_ADDRESS_FAMILY_IPV6);
    KelpTlsConfig* tls = kelp_tls_config_new_openssl(KELP_TRANSPORT_TYPE_UDP);
    ASSERT_NE(tls, nullptr);
    kelp_turn_config_set_tls_config(config_, tls);
    // The caller's reference can go right after the set call, because the configuration holds its
    // own copy.
    kelp_tls_config_unref(tls);

    KelpTurnConfig* copy = kelp_turn_config_copy(config_);
    // Changing the original before freeing it shows that the copy does not share the family list:
    // the copy must still read {1, 2}.
    kelp_turn_config_set_address_family(config_, KELP_ADDRESS_FAMILY_IPV4);
    kelp_turn_config_free(config_);
    // Gives TearDown a live configuration to free in place of the one just freed.
    config_ = kelp_turn_config_new(KELP_TRANSPORT_TYPE_TCP, server_, credentials_);

    EXPECT_EQ(families(copy), (Codes{1, 2}));
    KelpTlsConfig* back = kelp_turn_config_get_tls_config(copy);
    ASSERT_NE(back, nullptr);
    EXPECT_EQ(kelp_tls_config_variant(back), static_cast<uint32_t>(KELP_TLS_CONFIG_OPENSSL));
    kelp_tls_config_unref(back);
    KelpCredentials* creds = kelp_turn_config_get_credentials(copy);
    EXPECT_TRUE(kelp_credentials_eq(creds, credentials_));
    kelp_credentials_free(creds);
    kelp_turn_config_free(copy);
}

TEST_F(CapiTurnConfig, TlsConfigurationIsCopiedInAndOut) {
    KelpTlsConfig* tls = kelp_tls_config_new_builtin_with_dns("turn.example.com");
    ASSERT_NE(tls, nullptr);
    kelp_turn_config_set_tls_config(config_, tls);
    KelpTlsConfig* first = kelp_turn_config_get_tls_config(config_);
    EXPECT_NE(first, tls);
    kelp_tls_config_unref(first);
    kelp_tls_config_unref(tls);

    // The configuration holds its own copy once the caller's handle is gone.
    KelpTlsConfig* a = kelp_turn_config_get_tls_config(config_);
    // Two reads give two separate handles, each with a reference of its own to drop.
    KelpTlsConfig* b = kelp_turn_config_get_tls_config(config_);
    ASSERT_NE(a, nullptr);
    EXPECT_NE(a, b);
    EXPECT_EQ(kelp_tls_config_variant(a), static_cast<uint32_t>(KELP_TLS_CONFIG_BUILTIN));
    kelp_tls_config_unref(a);
    kelp_tls_config_unref(b);

    // Setting again replaces the previous one.
    KelpTlsConfig* ossl = kelp_tls_config_new_openssl(KELP_TRANSPORT_TYPE_TCP);
    ASSERT_NE(ossl, nullptr);
    kelp_turn_config_set_tls_config(config_, ossl);
    KelpTlsConfig* c = kelp_turn_config_get_tls_config(config_);
    EXPECT_EQ(kelp_tls_config_variant(c), static_cast<uint32_t>(KELP_TLS_CONFIG_OPENSSL));
    kelp_tls_config_unref(c);
    kelp_tls_config_unref(ossl);
}

TEST(CapiTlsConfig, VariantsAndServerNames) {
    for (uint32_t transport : {0u, 1u, 5u}) {
        KelpTlsConfig* t = kelp_tls_config_new_openssl(transport);
        ASSERT_NE(t, nullptr) << transport;
        EXPECT_EQ(kelp_tls_config_variant(t), static_cast<uint32_t>(KELP_TLS_CONFIG_OPENSSL));
        kelp_tls_config_unref(t);
    }
    // IP addresses in text form are accepted as server names too, IPv6 without brackets.
    for (const char* name : {"turn.example.com", "localhost", "192.0.2.1", "2001:db8::1"}) {
        KelpTlsConfig* t = kelp_tls_config_new_builtin_with_dns(name);
        ASSERT_NE(t, nullptr) << name;
        EXPECT_EQ(kelp_tls_config_variant(t), static_cast<uint32_t>(KELP_TLS_CONFIG_BUILTIN));
        kelp_tls_config_unref(t);
    }
    // Names that can't be used yield null and no handle, so there is nothing to release. The
    // bracketed IPv6 form is refused although the bare form above is accepted.
    for (const char* name : {"", "bad name", "a..b", "1.2.3.4.5", "[::1]", "\xff"}) {
        EXPECT_EQ(kelp_tls_config_new_builtin_with_dns(name), nullptr) << name;
    }
    KelpAddress* ip = kelp_address_new_from_string("[2001:db8::7]:5349");
    KelpTlsConfig* by_ip = kelp_tls_config_new_builtin_with_ip(ip);
    // The address is freed before the handle is used, so the handle must not depend on it.
    kelp_address_free(ip);
    ASSERT_NE(by_ip, nullptr);
    EXPECT_EQ(kelp_tls_config_variant(by_ip), static_cast<uint32_t>(KELP_TLS_CONFIG_BUILTIN));
    kelp_tls_config_unref(by_ip);
}

TEST(CapiTlsConfig, ReferencesKeepTheHandleAlive) {
    KelpTlsConfig* t = kelp_tls_config_new_openssl(KELP_TRANSPORT_TYPE_TCP);
    ASSERT_NE(t, nullptr);
    // Taking a reference returns the same pointer and raises the count from 1 to 2. The first
    // unref brings it back to 1, so the handle is still usable below, and the last unref gives it
    // up.
    EXPECT_EQ(kelp_tls_config_ref(t), t);
    kelp_tls_config_unref(t);
    EXPECT_EQ(kelp_tls_config_variant(t), static_cast<uint32_t>(KELP_TLS_CONFIG_OPENSSL));
    kelp_tls_config_unref(t);
}

}  // namespace
