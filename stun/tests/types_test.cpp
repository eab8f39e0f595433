// Header, message type, transaction id, raw attributes, registries and their displays.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <set>
#include <thread>

#include "log_capture.hpp"
#include "stun/ice_attributes.hpp"
#include "stun/types.hpp"

using namespace coral_msg;

// Pins the wire layout and the text forms of the basic STUN types, from message type and header to
// raw attributes and socket addresses. Most checks feed small hand-made byte arrays to a parser
// and compare the value or the exact error, including the expected and actual sizes it reports.
// Names and printers live in registries shared by the whole process, so a registration made in one
// test stays visible to the tests after it. Type numbers used as unknown examples must therefore
// stay unregistered.
TEST(MessageTypeTest, ClassAndMethodInterleave) {
    struct Case {
        MessageClass cls;
        std::uint16_t method;
        std::uint16_t value;
        bool response;
    };
    // The two class bits sit at bits 4 and 8 of the value, and the method bits are spread around
    // them. For Success with method 0x0080, method bit 7 moves up to bit 9 (0x0200) and the class
    // adds 0x0100, giving 0x0300. For Indication with 0x0016, the low nibble 6 stays, method bit 4
    // moves to bit 5 (0x20) and the class adds 0x10, giving 0x0036.
    const Case cases[] = {
        {MessageClass::Request, BINDING, 0x0001, false},
        {MessageClass::Indication, BINDING, 0x0011, false},
        {MessageClass::Success, BINDING, 0x0101, true},
        {MessageClass::Error, BINDING, 0x0111, true},
        {MessageClass::Error, 0x0FFF, 0x3FFF, true},
        {MessageClass::Request, 0x0003, 0x0003, false},
        {MessageClass::Success, 0x0080, 0x0300, true},
        {MessageClass::Indication, 0x0016, 0x0036, false},
    };
    for (const auto& c : cases) {
        const auto t = MessageType::from_class_method(c.cls, c.method);
        EXPECT_EQ(t.value, c.value) << c.method;
        EXPECT_EQ(t.get_class(), c.cls);
        EXPECT_EQ(t.method(), c.method);
        EXPECT_EQ(t.is_response(), c.response);
    }
    // Method bits above bit 11 are dropped.
    EXPECT_EQ(MessageType::from_class_method(MessageClass::Request, 0xF001).value, 0x0001);
    EXPECT_EQ(MessageType(0x0101).to_string(),
              "MessageType(class: Success, method: 1(0x1: BINDING))");
    // Holds only while method 3 has no name. RegistryTest registers one later in this file, so
    // this test has to run before it.
    EXPECT_EQ(method_to_string(0x3), "3(0x3: unknown)");
}

TEST(TransactionIdTest, AForkedChildDrawsIdsOfItsOwn) {
    (void)TransactionId::generate();  // the pool of this thread now holds unused ids
    // The pipe carries the child's id back, since memory written after the fork is not shared with
    // the parent.
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        const auto id = TransactionId::generate();
        const bool written = write(fds[1], id.bytes.data(), id.bytes.size()) == 12;
        // _exit skips exit handlers and stdio flushing, so the child neither repeats buffered test
        // output nor goes on to run further tests.
        _exit(written ? 0 : 1);
    }
    // Drawn after the fork, so both processes start from the same inherited pool state. Without a
    // reset in the child, both would take the same next id.
    const auto mine = TransactionId::generate();
    TransactionId theirs;
    ASSERT_EQ(read(fds[0], theirs.bytes.data(), 12), 12);
    int status = 0;
    // Reaps the child so that no zombie process stays behind.
    waitpid(child, &status, 0);
    close(fds[0]);
    close(fds[1]);
    EXPECT_NE(mine, theirs);
}

TEST(MessageHeaderTest, ParsingChecksInOrder) {
    std::vector<std::uint8_t> h = {0x00, 0x01, 0x00, 0x03, 0x21, 0x12, 0xA4, 0x42, 1,  2,
                                   3,    4,    5,    6,    7,    8,    9,    10,   11, 12};
    auto ok = MessageHeader::from_bytes(h);
    ASSERT_TRUE(ok.ok());  // the header alone does not check the length
    EXPECT_EQ(ok->length, 3);
    EXPECT_EQ(ok->transaction_id.to_string(), "0x102030405060708090a0b0c");

    // The size check comes first. The error carries the needed size and then the size found: 20
    // and 19.
    auto short_input = MessageHeader::from_bytes(Bytes(h).first(19));
    EXPECT_EQ(short_input.error(), StunParseError::truncated(20, 19));

    auto top_bits = h;
    // The two top bits of a STUN message must be zero; 0x40 sets one of them while the cookie
    // stays correct.
    top_bits[0] = 0x40;
    EXPECT_EQ(MessageHeader::from_bytes(top_bits).error(), StunParseError::not_stun());

    auto cookie = h;
    cookie[7] ^= 1;
    // The capture has to exist before the parse that logs. The record shows the cookie in decimal:
    // 0x2112A442 is 554869826, and flipping the lowest bit of its last byte gives 554869827.
    LogCapture log("coral_msg::message");
    EXPECT_EQ(MessageHeader::from_bytes(cookie).error(), StunParseError::not_stun());
    EXPECT_TRUE(log.contains("debug malformed cookie constant 554869826 != stored data 554869827"));

    std::vector<std::uint8_t> out(20);
    MessageHeader{MessageType(0x0001), 0, ok->transaction_id}.write_into(out);
    EXPECT_EQ(std::vector<std::uint8_t>(out.begin(), out.begin() + 8),
              (std::vector<std::uint8_t>{0x00, 0x01, 0x00, 0x00, 0x21, 0x12, 0xA4, 0x42}));
}

TEST(TransactionIdTest, GeneratedIdsDifferAndDisplayWithoutLeadingZeros) {
    // The set orders and compares ids by value, so a repeated id would leave it with fewer than
    // 1000 entries.
    std::set<TransactionId> seen;
    for (int i = 0; i < 1000; ++i) seen.insert(TransactionId::generate());
    EXPECT_EQ(seen.size(), 1000u);
    TransactionId small;
    // Byte 11 is the least significant one, so this id is the number 42, while setting byte 0
    // below makes a far larger number.
    small.bytes[11] = 0x2a;
    EXPECT_EQ(small.to_string(), "0x2a");
    EXPECT_EQ(TransactionId{}.to_string(), "0x0");
    TransactionId big;
    big.bytes[0] = 1;
    EXPECT_LT(small, big);  // ordered as the 96-bit number
}

TEST(RawAttributeTest, ReadingAndLengthRules) {
    const std::vector<std::uint8_t> three = {0, 6, 0};
    EXPECT_EQ(RawAttribute::from_bytes(three).error(), StunParseError::truncated(4, 3));
    const std::vector<std::uint8_t> short_value = {0, 6, 0, 8, 1, 2, 3, 4, 5, 6};
    // Only value bytes are counted here: the header announces 8 and 6 follow it.
    EXPECT_EQ(RawAttribute::from_bytes(short_value).error(), StunParseError::truncated(8, 6));
    // A value that ends the input without its padding is accepted. The padded length still counts
    // it: 4 + 5 = 9, rounded up to 12.
    const std::vector<std::uint8_t> unpadded = {0, 6, 0, 5, 1, 2, 3, 4, 5};
    auto raw = RawAttribute::from_bytes(unpadded);
    ASSERT_TRUE(raw.ok());
    EXPECT_TRUE(raw->value.is_borrowed());
    EXPECT_EQ(raw->padded_len(), 12u);
    EXPECT_EQ(RawAttribute::create(USERNAME, {}).padded_len(), 4u);
    // Converting consumes the borrowed attribute, so raw is not read afterwards. The size stays 5,
    // without padding.
    auto owned = std::move(*raw).into_owned();
    EXPECT_FALSE(owned.value.is_borrowed());
    EXPECT_EQ(owned.value.size(), 5u);

    struct Case {
        LengthRange range;
        std::size_t len;
        bool ok;
        // Compared only for refused lengths, so accepted rows leave it default.
        StunParseError error;
    };
    // The half-open range accepts 4 to 7 and reports 7, the largest accepted length, as its limit.
    // The closed range accepts 8 as well and refuses 9.
    const auto half = LengthRange::half_open(4, 8);
    const auto closed = LengthRange::closed_range(4, 8);
    const Case cases[] = {
        {half, 3, false, StunParseError::truncated(4, 3)},
        {half, 4, true, {}},
        {half, 7, true, {}},
        {half, 8, false, StunParseError::too_large(7, 8)},
        {closed, 8, true, {}},
        {closed, 9, false, StunParseError::too_large(8, 9)},
    };
    for (const auto& c : cases) {
        std::vector<std::uint8_t> v(c.len);
        auto r = RawAttribute::create(USERNAME, v).check_type_and_len(USERNAME, c.range);
        EXPECT_EQ(r.ok(), c.ok) << c.len;
        if (!c.ok) {
            EXPECT_EQ(r.error(), c.error);
        }
    }
    EXPECT_EQ(RawAttribute::create(REALM, {}).check_type(USERNAME).error(),
              StunParseError::of(StunParseError::Kind::WrongAttributeImplementation));
}

TEST(RegistryTest, NamesAndPrinters) {
    EXPECT_EQ(FINGERPRINT.to_string(), "32808(0x8028: FINGERPRINT)");
    EXPECT_EQ(PASSWORD_ALGORITHMS.name(), "PASSWORD_ALGORITHMS");
    EXPECT_EQ(AttributeType(0x7FF0).to_string(), "32752(0x7ff0: unknown)");
    // A registered name never replaces a built-in one.
    register_attribute_name(XOR_MAPPED_ADDRESS, "SOMETHING-ELSE");
    EXPECT_EQ(XOR_MAPPED_ADDRESS.to_string(), "32(0x20: XOR-MAPPED-ADDRESS)");

    const std::vector<std::uint8_t> v = {1, 2};
    EXPECT_EQ(
        RawAttribute::create(AttributeType(0x7FFF), v).to_string(),
        "RawAttribute (type: 32767(0x7fff: unknown), len: 2, data: Borrowed(DataSlice([1, 2])))");
    // The byte 0xff can never occur in UTF-8, so the value cannot be shown as a user name and the
    // display falls back to the malformed form with the raw bytes.
    EXPECT_EQ(RawAttribute::create(USERNAME, std::vector<std::uint8_t>{0xff}).to_string(),
              "6(0x6: USERNAME)(Malformed): len: 1, data: Borrowed(DataSlice([255])))");
    register_method_name(0x0003, "ALLOCATE");
    EXPECT_EQ(method_to_string(0x0003), "3(0x3: ALLOCATE)");
}

namespace {
// Prints another attribute through the generic display: this needs the registry lock free.
bool nested_printer(const RawAttribute& raw, std::string& out) {
    // Appends to the output instead of replacing it. The inner type 0x7EEE has no printer of its
    // own, which ends the nesting after one level; reusing 0x7EED here would recurse without end.
    out +=
        "outer[" + RawAttribute::create(AttributeType(0x7EEE), raw.value.bytes()).to_string() + "]";
    return true;
}
}  // namespace

TEST(RegistryTest, PrinterRunsOutsideTheRegistryLock) {
    register_attribute_printer(AttributeType(0x7EED), nested_printer);
    std::string shown;
    // Printing on another thread also shows that the registration is not bound to the thread that
    // made it. The string is read only after the join, so the two threads never touch it at once.
    std::thread t([&] { shown = RawAttribute::create(AttributeType(0x7EED), {}).to_string(); });
    t.join();
    EXPECT_EQ(shown,
              "outer[RawAttribute (type: 32494(0x7eee: unknown), len: 0, data: "
              "Borrowed(DataSlice([])))]");
}

TEST(TransportTypeTest, ParsesExactlyThreeLetters) {
    for (const char* ok : {"UDP", "udp", "uDp"})
        EXPECT_EQ(transport_from_str(ok), TransportType::Udp) << ok;
    EXPECT_EQ(transport_from_str("tcp"), TransportType::Tcp);
    // Length is checked as strictly as spelling: a trailing blank or a missing letter is refused,
    // and so is a three-letter word that names neither transport.
    for (const char* bad : {"UD", "UDPX", "UDP ", "", "SCT"})
        EXPECT_FALSE(transport_from_str(bad)) << bad;
    EXPECT_EQ(to_string(TransportType::Tcp), "TCP");
}

TEST(SocketAddrTest, ParseAndDisplay) {
    EXPECT_EQ(SocketAddr::parse("192.0.2.1:32853")->to_string(), "192.0.2.1:32853");
    EXPECT_EQ(SocketAddr::parse("[2001:db8::1]:80")->to_string(), "[2001:db8::1]:80");
    // Refused in turn: no port, a port one above the 16-bit maximum, an unclosed bracket, a host
    // name instead of an address, and a port that is not a number.
    for (const char* bad : {"192.0.2.1", "192.0.2.1:65536", "[::1:80", "host:1", "1.2.3.4:x"})
        EXPECT_FALSE(SocketAddr::parse(bad)) << bad;
}
