// The C candidate record through the public header: creation and its ownership rules, the SDP
// parse exports' codes, writing, copies, comparison, release and setters.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "kelp_proto.h"

namespace {

// The caller owns the result and must free it or hand it to a call that takes it over. The check
// is EXPECT because the fatal ASSERT macros only work in functions returning void.
KelpAddress* addr(const char* text) {
    KelpAddress* a = kelp_address_new_from_string(text);
    EXPECT_NE(a, nullptr) << text;
    return a;
}

// Copies the library's text into a std::string so the original can go back through
// kelp_string_free at once. The record must be one that can be written, since a null text cannot
// build a std::string.
std::string to_sdp(const KelpCandidate* c) {
    char* text = kelp_candidate_to_sdp_string(c);
    std::string out(text);
    kelp_string_free(text);
    return out;
}

// Compares by value, not by pointer, against a temporary address parsed from the text.
bool same_address(const KelpAddress* a, const char* text) {
    KelpAddress* b = addr(text);
    const bool eq = kelp_address_cmp(a, b) == 0;
    kelp_address_free(b);
    return eq;
}

// Init stores the given pointer itself as the base address and puts a separate, equal copy in
// address. The record therefore owns a from here on, and the clear at the end is its only release.
TEST(CapiCandidate, InitCopiesTheAddressAndTakesItAsBase) {
    KelpCandidate c;
    KelpAddress* a = addr("192.0.2.1:50000");
    ASSERT_EQ(kelp_candidate_init(&c, 1, KELP_CANDIDATE_TYPE_HOST, KELP_TRANSPORT_TYPE_UDP, "1", a),
              KELP_ERROR_SUCCESS);
    EXPECT_EQ(c.base_address, a);
    EXPECT_NE(c.address, a);
    EXPECT_EQ(kelp_address_cmp(c.address, a), 0);
    EXPECT_STREQ(c.foundation, "1");
    EXPECT_EQ(c.priority, 0u);
    EXPECT_EQ(c.related_address, nullptr);
    EXPECT_EQ(c.tcp_type, KELP_TCP_TYPE_NONE);
    EXPECT_EQ(c.extensions, nullptr);
    EXPECT_EQ(c.extensions_len, 0u);
    // Init leaves the priority at 0, so it is set here before the written line is compared.
    kelp_candidate_set_priority(&c, 2128609535);
    EXPECT_EQ(to_sdp(&c), "a=candidate:1 1 UDP 2128609535 192.0.2.1 50000 typ host");
    kelp_candidate_clear(&c);
}

// A refused init or new must neither write to the record nor take the address. The record is
// filled with a byte pattern first, so that any write shows in the byte comparison, and the same
// address is used again after each refusal.
TEST(CapiCandidate, InitRefusesAndLeavesEverythingAsItWas) {
    KelpAddress* a = addr("192.0.2.1:1");
    KelpCandidate c;
    std::memset(&c, 0x5A, sizeof c);
    KelpCandidate before;
    std::memcpy(&before, &c, sizeof c);
    EXPECT_EQ(
        kelp_candidate_init(&c, 1, KELP_CANDIDATE_TYPE_HOST, KELP_TRANSPORT_TYPE_UDP, nullptr, a),
        KELP_ERROR_FAILED);
    EXPECT_EQ(
        kelp_candidate_init(&c, 1, KELP_CANDIDATE_TYPE_HOST, KELP_TRANSPORT_TYPE_UDP, "1", nullptr),
        KELP_ERROR_FAILED);
    // The byte 0xC3 opens a two-byte UTF-8 sequence, but the bracket after it is no continuation
    // byte, so the foundation is not valid UTF-8. The byte 0xFF used further down can never occur
    // in UTF-8.
    EXPECT_EQ(
        kelp_candidate_init(&c, 1, KELP_CANDIDATE_TYPE_HOST, KELP_TRANSPORT_TYPE_UDP, "\xc3(", a),
        KELP_ERROR_FAILED);
    EXPECT_EQ(std::memcmp(&c, &before, sizeof c), 0);
    EXPECT_EQ(kelp_candidate_new(1, KELP_CANDIDATE_TYPE_HOST, KELP_TRANSPORT_TYPE_UDP, nullptr, a),
              nullptr);
    EXPECT_EQ(kelp_candidate_new(1, KELP_CANDIDATE_TYPE_HOST, KELP_TRANSPORT_TYPE_UDP, "\xff", a),
              nullptr);
    // The address stayed the caller's after every refusal.
    EXPECT_EQ(kelp_address_get_port(a), 1);
    // Any UTF-8 text is a foundation here, also one the SDP grammar refuses.
    KelpCandidate* odd =
        kelp_candidate_new(2, KELP_CANDIDATE_TYPE_RELAYED, KELP_TRANSPORT_TYPE_UDP, "a b/c", a);
    // This call succeeded, so the address now belongs to the new record, and freeing the record
    // releases it. Freeing it separately as well would be a double free.
    ASSERT_NE(odd, nullptr);
    EXPECT_EQ(odd->base_address, a);
    EXPECT_STREQ(odd->foundation, "a b/c");
    kelp_candidate_free(odd);
}

// One input line and the code expected for it. The line is only borrowed, so a string built at run
// time must outlive the table.
struct Code {
    const char* line;
    int32_t code;
};

TEST(CapiCandidate, ParseReturnsTheCodeOfTheFirstFailingStep) {
    // One character more than the 32 that the ICE grammar allows for a foundation, so the line
    // counts as malformed.
    const std::string f33(33, 'f');
    const std::string long_foundation = "a=candidate:" + f33 + " 1 UDP 1 192.0.2.1 5 typ host";
    // Several rows sit just past a limit: 4294967296 is one more than a 32-bit priority holds, and
    // 65536 one more than the highest port. Type names match by case, so HOST and Active fail. TCP
    // without a tcptype and UDP with one both give the transport code. A trailing space is a bad
    // extension, but a trailing line break makes the whole line malformed.
    const Code cases[] = {
        {"a=candidate:1 1 UDP 2130706431 192.0.2.1 5000 typ host", KELP_PARSE_CANDIDATE_SUCCESS},
        {"candidate:1 1 UDP 1 192.0.2.1 5 typ host", KELP_PARSE_CANDIDATE_ERROR_NOT_CANDIDATE},
        {"a=candidate:", KELP_PARSE_CANDIDATE_ERROR_BAD_FOUNDATION},
        {long_foundation.c_str(), KELP_PARSE_CANDIDATE_ERROR_MALFORMED},
        {"a=candidate:a/b 1 UDP 1 192.0.2.1 5 typ host", KELP_PARSE_CANDIDATE_ERROR_MALFORMED},
        {"a=candidate:1 1000 UDP 1 192.0.2.1 5 typ host", KELP_PARSE_CANDIDATE_ERROR_MALFORMED},
        {"a=candidate:1 c UDP 1 192.0.2.1 5 typ host", KELP_PARSE_CANDIDATE_ERROR_BAD_COMPONENT_ID},
        {"a=candidate:1 1 SCTP 1 192.0.2.1 5 typ host",
         KELP_PARSE_CANDIDATE_ERROR_BAD_TRANSPORT_TYPE},
        {"a=candidate:1 1 UDP 4294967296 192.0.2.1 5 typ host",
         KELP_PARSE_CANDIDATE_ERROR_BAD_PRIORITY},
        {"a=candidate:1 1 UDP 1 192.0.2.1 65536 typ host", KELP_PARSE_CANDIDATE_ERROR_BAD_ADDRESS},
        {"a=candidate:1 1 UDP 1 192.0.2.1 5 typ HOST",
         KELP_PARSE_CANDIDATE_ERROR_BAD_CANDIDATE_TYPE},
        {"a=candidate:1 1 UDP 1 192.0.2.1 5 typ srflx raddr 10.0.0.1 foo bar",
         KELP_PARSE_CANDIDATE_ERROR_BAD_EXTENSION},
        {"a=candidate:1 1 TCP 1 192.0.2.1 5 typ host",
         KELP_PARSE_CANDIDATE_ERROR_BAD_TRANSPORT_TYPE},
        {"a=candidate:1 1 UDP 1 192.0.2.1 5 typ host tcptype active",
         KELP_PARSE_CANDIDATE_ERROR_BAD_TRANSPORT_TYPE},
        {"a=candidate:1 1 TCP 1 192.0.2.1 5 typ host tcptype Active",
         KELP_PARSE_CANDIDATE_ERROR_BAD_TRANSPORT_TYPE},
        {"a=candidate:1 1 UDP 1 192.0.2.1 5 typ host ", KELP_PARSE_CANDIDATE_ERROR_BAD_EXTENSION},
        {"a=candidate:1 1 UDP 1 192.0.2.1 5 typ host\r\n", KELP_PARSE_CANDIDATE_ERROR_MALFORMED},
        {"a=candidate:1 1 UDP 1 192.0.2.1\t5 typ host", KELP_PARSE_CANDIDATE_ERROR_MALFORMED},
        {"a=candidate:\xe2\x82 1 UDP 1 192.0.2.1 5 typ host", KELP_PARSE_CANDIDATE_ERROR_MALFORMED},
    };
    // Each line goes through both parse exports: the one filling a caller's record must give the
    // exact code, and the one returning a heap record must give null exactly when that code is an
    // error.
    for (const auto& c : cases) {
        KelpCandidate rec;
        std::memset(&rec, 0x5A, sizeof rec);
        KelpCandidate before;
        // Copied as raw bytes so that padding matches too, since memcmp below looks at the whole
        // struct.
        std::memcpy(&before, &rec, sizeof rec);
        const int32_t got = kelp_candidate_init_from_sdp_string(&rec, c.line);
        EXPECT_EQ(got, c.code) << c.line;
        KelpCandidate* heap = kelp_candidate_new_from_sdp_string(c.line);
        if (c.code == 0) {
            EXPECT_NE(heap, nullptr);
            // Only a parsed record may be cleared. After a failure its pointers still hold the
            // fill pattern, and clearing would try to release them.
            kelp_candidate_clear(&rec);
        } else {
            EXPECT_EQ(heap, nullptr) << c.line;
            EXPECT_EQ(std::memcmp(&rec, &before, sizeof rec), 0)
                << "written on failure: " << c.line;
        }
        // Null after a failed parse, which the free call accepts, so both branches can share this
        // line.
        kelp_candidate_free(heap);
    }
}

TEST(CapiCandidate, ParsedRecordsCarryTheirFields) {
    KelpCandidate c;
    ASSERT_EQ(kelp_candidate_init_from_sdp_string(
                  &c, "a=candidate:1 1 UDP 2130706431 192.0.2.1 5000 typ host"),
              0);
    EXPECT_EQ(c.component_id, 1u);
    EXPECT_EQ(c.transport_type, KELP_TRANSPORT_TYPE_UDP);
    EXPECT_EQ(c.priority, 2130706431u);
    EXPECT_EQ(c.candidate_type, KELP_CANDIDATE_TYPE_HOST);
    EXPECT_TRUE(same_address(c.address, "192.0.2.1:5000"));
    // A parsed line names one address, yet the record holds two equal but separate ones, each
    // released on its own by the clear.
    EXPECT_EQ(kelp_address_cmp(c.address, c.base_address), 0);
    EXPECT_NE(c.address, c.base_address);
    EXPECT_EQ(c.related_address, nullptr);
    EXPECT_EQ(c.tcp_type, KELP_TCP_TYPE_NONE);
    kelp_candidate_clear(&c);

    // The transport is accepted in lower case too. An IPv6 address stands bare in the candidate
    // line, while the address parser used for the comparison wants brackets before the port.
    ASSERT_EQ(kelp_candidate_init_from_sdp_string(&c, "a=candidate:1 1 udp 1 ::1 9 typ host"), 0);
    EXPECT_TRUE(same_address(c.address, "[::1]:9"));
    kelp_candidate_clear(&c);

    ASSERT_EQ(kelp_candidate_init_from_sdp_string(
                  &c, "a=candidate:1 1 UDP 1 192.0.2.1 5 typ srflx raddr 10.0.0.1 rport 5000"),
              0);
    EXPECT_EQ(c.candidate_type, KELP_CANDIDATE_TYPE_SERVER_REFLEXIVE);
    ASSERT_NE(c.related_address, nullptr);
    EXPECT_TRUE(same_address(c.related_address, "10.0.0.1:5000"));
    kelp_candidate_clear(&c);

    // A related address needs both halves. With raddr alone, or rport alone as in the next case,
    // the line still parses but the field stays null.
    ASSERT_EQ(kelp_candidate_init_from_sdp_string(
                  &c, "a=candidate:1 1 UDP 1 192.0.2.1 5 typ srflx raddr 10.0.0.1"),
              0);
    EXPECT_EQ(c.related_address, nullptr);
    kelp_candidate_clear(&c);

    ASSERT_EQ(kelp_candidate_init_from_sdp_string(
                  &c, "a=candidate:1 1 UDP 1 192.0.2.1 5 typ srflx rport 5000"),
              0);
    EXPECT_EQ(c.related_address, nullptr);
    EXPECT_EQ(c.extensions, nullptr);
    EXPECT_EQ(c.extensions_len, 0u);
    // The lone rport was dropped rather than kept as an extension, so it is gone from the written
    // line as well.
    EXPECT_EQ(to_sdp(&c), "a=candidate:1 1 UDP 1 192.0.2.1 5 typ srflx");
    kelp_candidate_clear(&c);

    ASSERT_EQ(kelp_candidate_init_from_sdp_string(
                  &c, "a=candidate:1 1 TCP 1 192.0.2.1 5 typ host tcptype passive"),
              0);
    EXPECT_EQ(c.transport_type, KELP_TRANSPORT_TYPE_TCP);
    EXPECT_EQ(c.tcp_type, KELP_TCP_TYPE_PASSIVE);
    kelp_candidate_clear(&c);

    // Unknown name and value pairs are accepted but not stored, so a record parsed from such a
    // line cannot reproduce them.
    ASSERT_EQ(kelp_candidate_init_from_sdp_string(
                  &c, "a=candidate:1 1 UDP 1 192.0.2.1 5 typ host generation 0 network-id 1"),
              0);
    EXPECT_EQ(c.extensions, nullptr);
    EXPECT_EQ(c.extensions_len, 0u);
    kelp_candidate_clear(&c);
}

// The lines are already in the form the writer uses, with raddr and rport before tcptype and no
// unknown extensions, so parsing and writing must give back the same text with no line break
// added.
TEST(CapiCandidate, WritingGivesTheParsedTextBackWithoutTerminator) {
    const char* lines[] = {
        "a=candidate:abc 2 TCP 1 192.0.2.1 9 typ host tcptype so",
        "a=candidate:1 1 UDP 1692401919 2001:db8::1 443 typ srflx raddr 10.0.0.1 rport 5000",
        "a=candidate:r 2 TCP 14680318 192.0.2.9 3478 typ relay raddr 192.0.2.1 rport 1 tcptype "
        "active",
        "a=candidate:p 1 UDP 1845501695 192.0.2.1 1 typ prflx",
    };
    for (const char* line : lines) {
        KelpCandidate* c = kelp_candidate_new_from_sdp_string(line);
        ASSERT_NE(c, nullptr) << line;
        EXPECT_EQ(to_sdp(c), line);
        kelp_candidate_free(c);
    }
}

// Each step changes one field of the copy, expects inequality, and then puts the field back, so
// that the next step tests its own field alone.
TEST(CapiCandidate, CopyIsDeepAndEqualUntilAFieldChanges) {
    KelpCandidate* c =
        kelp_candidate_new_from_sdp_string("a=candidate:1 1 UDP 1 192.0.2.1 5 typ host");
    ASSERT_NE(c, nullptr);
    KelpCandidate* copy = kelp_candidate_copy(c);
    ASSERT_NE(copy, nullptr);
    EXPECT_TRUE(kelp_candidate_eq(c, copy));
    // These compare pointers, not contents: shared storage would be released twice when both
    // records are freed.
    EXPECT_NE(copy->foundation, c->foundation);
    EXPECT_NE(copy->address, c->address);
    EXPECT_NE(copy->base_address, c->base_address);

    // The setter takes the new address over, so it is not freed here. Passing null afterwards
    // removes the related address.
    kelp_candidate_set_related_address(copy, addr("10.0.0.1:1"));
    EXPECT_FALSE(kelp_candidate_eq(c, copy));
    kelp_candidate_set_related_address(copy, nullptr);
    EXPECT_TRUE(kelp_candidate_eq(c, copy));

    kelp_candidate_set_base_address(copy, addr("10.0.0.2:2"));
    EXPECT_FALSE(kelp_candidate_eq(c, copy));
    kelp_candidate_set_base_address(copy, addr("192.0.2.1:5"));
    EXPECT_TRUE(kelp_candidate_eq(c, copy));

    kelp_candidate_set_priority(copy, 2);
    EXPECT_FALSE(kelp_candidate_eq(c, copy));
    kelp_candidate_set_priority(copy, 1);
    kelp_candidate_set_tcp_type(copy, KELP_TCP_TYPE_SO);
    EXPECT_FALSE(kelp_candidate_eq(c, copy));
    // Put back because the copy is written out as text at the end.
    kelp_candidate_set_tcp_type(copy, KELP_TCP_TYPE_NONE);

    // Foundations compare byte for byte.
    KelpCandidate* other =
        kelp_candidate_new_from_sdp_string("a=candidate:2 1 UDP 1 192.0.2.1 5 typ host");
    EXPECT_FALSE(kelp_candidate_eq(c, other));
    kelp_candidate_free(other);

    // Freeing the original leaves the copy whole.
    kelp_candidate_free(c);
    EXPECT_EQ(to_sdp(copy), "a=candidate:1 1 UDP 1 192.0.2.1 5 typ host");
    kelp_candidate_free(copy);
}

// Null pointers are copied as null, and the extension count is carried over as it stands, here 4,
// although there is no extension array behind it.
TEST(CapiCandidate, CopyIntoKeepsNullsAndTheExtensionCount) {
    KelpCandidate src{};
    src.component_id = 3;
    src.foundation = nullptr;
    src.address = nullptr;
    src.base_address = nullptr;
    src.related_address = nullptr;
    src.extensions_len = 4;
    KelpCandidate dst;
    // The destination starts with meaningless pointers, so the copy must overwrite them without
    // releasing them. A record that still owns something therefore has to be cleared before it is
    // used as a destination.
    std::memset(&dst, 0x5A, sizeof dst);
    kelp_candidate_copy_into(&src, &dst);
    EXPECT_EQ(dst.component_id, 3u);
    EXPECT_EQ(dst.foundation, nullptr);
    EXPECT_EQ(dst.address, nullptr);
    EXPECT_EQ(dst.extensions, nullptr);
    EXPECT_EQ(dst.extensions_len, 4u);
    // A null source must leave every byte of the destination alone.
    KelpCandidate untouched;
    std::memcpy(&untouched, &dst, sizeof dst);
    kelp_candidate_copy_into(nullptr, &dst);
    EXPECT_EQ(std::memcmp(&dst, &untouched, sizeof dst), 0);
}

// Clear releases what the record points to and sets those pointers to null, which is why a second
// clear finds nothing to free. Plain fields such as the component id keep their values.
TEST(CapiCandidate, ReleaseIsIdempotentAndNullSafe) {
    KelpCandidate c;
    ASSERT_EQ(kelp_candidate_init_from_sdp_string(
                  &c, "a=candidate:1 1 UDP 1 192.0.2.1 5 typ srflx raddr 10.0.0.1 rport 1"),
              0);
    kelp_candidate_clear(&c);
    EXPECT_EQ(c.foundation, nullptr);
    EXPECT_EQ(c.address, nullptr);
    EXPECT_EQ(c.base_address, nullptr);
    EXPECT_EQ(c.related_address, nullptr);
    EXPECT_EQ(c.component_id, 1u);
    kelp_candidate_clear(&c);
    kelp_candidate_clear(nullptr);
    kelp_candidate_free(nullptr);
    EXPECT_EQ(kelp_candidate_copy(nullptr), nullptr);
}

// Passing a setter the pointer that the record already holds must not release it first, or the
// record would be left with a dangling address. Writing the line and freeing the record afterwards
// both use the addresses again.
TEST(CapiCandidate, SettingTheAddressAlreadyHeldKeepsItValid) {
    KelpCandidate* c = kelp_candidate_new_from_sdp_string(
        "a=candidate:1 1 UDP 1 192.0.2.1 5 typ srflx raddr 10.0.0.1 rport 1");
    ASSERT_NE(c, nullptr);
    kelp_candidate_set_base_address(c, c->base_address);
    kelp_candidate_set_related_address(c, c->related_address);
    EXPECT_EQ(to_sdp(c), "a=candidate:1 1 UDP 1 192.0.2.1 5 typ srflx raddr 10.0.0.1 rport 1");
    kelp_candidate_free(c);
}

}  // namespace
