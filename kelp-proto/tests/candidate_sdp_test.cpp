// SDP candidate lines in and out of the internal Candidate, the priority formula, the builder's
// refusals and the pairing rules.
#include <gtest/gtest.h>

#include <optional>
#include <ostream>
#include <random>
#include <string>

#include "address.hpp"
#include "candidate.hpp"

namespace {

using kelp_ice::Candidate;
using kelp_ice::CandidatePair;
using kelp_ice::CandidateType;
using kelp_ice::ParseCandidateError;
using kelp_ice::SocketAddr;
using kelp_ice::TcpType;
using kelp_ice::TransportType;

// Feeds tables of good, bad and randomly edited candidate lines to Candidate::from_sdp_string and
// checks either the error it reports or the fields it fills and the line to_sdp_string writes
// back. The later tests check computed priorities against worked values, then the builder,
// equality, pairing and the wrapping of a parse error. No test leaves state behind for another, so
// their order is free. Expected addresses come from this helper, which dereferences the parse
// result unchecked and so must be given valid IP literals.
SocketAddr addr(const char* ip, std::uint16_t port) {
    return *kelp_ice::parse_ip_literal(ip, port);
}

// The line is a bare pointer, so its text must outlive the tests: a literal, or a string at
// namespace scope such as k33_line.
struct BadLine {
    const char* line;
    ParseCandidateError error;
};

// Without this, GoogleTest would print the raw bytes of the struct, among them a pointer that can
// differ from run to run.
void PrintTo(const BadLine& b, std::ostream* os) {
    *os << '"' << b.line << '"';
}

class SdpRefused : public ::testing::TestWithParam<BadLine> {};

TEST_P(SdpRefused, WithTheFirstFailingStep) {
    const auto& c = GetParam();
    auto parsed = Candidate::from_sdp_string(c.line);
    // ASSERT, not EXPECT: error() below is only meaningful on a refused line, so an accepted one
    // must end the test here.
    ASSERT_FALSE(parsed.ok()) << c.line;
    // Compared by name so that a failure shows which error came back.
    EXPECT_EQ(kelp_ice::to_string(parsed.error()), kelp_ice::to_string(c.error)) << c.line;
}

// One character over the 32 a foundation may have. The expected error is Malformed, not
// BadFoundation: 32 characters are a good foundation, and the 33rd stands where a space is due.
// k33 must stay above k33_line, since these objects are initialised in the order they are written.
const std::string k33(33, 'a');
const std::string k33_line = "a=candidate:" + k33 + " 1 UDP 1 192.0.2.1 5 typ host";
// The explicit length of 46 keeps the NUL and the y behind it. Built from the pointer alone, the
// string would stop at the NUL with 44 characters and be a line with a lone extension name.
const std::string nul_line = std::string("a=candidate:1 1 UDP 1 192.0.2.1 5 typ host x\0y", 46);

// Rows run roughly from left to right through the line: prefix, foundation, component, transport,
// priority, address, type, extensions, then tabs and broken UTF-8. A field that cannot be read has
// an error of its own, while a missing or wrong separator is Malformed. So component "x" is
// BadComponentId, but "1000", one past the largest accepted 999, is Malformed. Priority 4294967296
// and port 65536 are each one past their range. A trailing space promises an extension and gives
// BadExtension; a name with no value after it is Malformed.
INSTANTIATE_TEST_SUITE_P(
    Lines, SdpRefused,
    ::testing::Values(
        BadLine{"candidate:1 1 UDP 1 192.0.2.1 5 typ host", ParseCandidateError::NotCandidate},
        BadLine{" a=candidate:1 1 UDP 1 192.0.2.1 5 typ host", ParseCandidateError::NotCandidate},
        BadLine{"A=candidate:1 1 UDP 1 192.0.2.1 5 typ host", ParseCandidateError::NotCandidate},
        BadLine{"a=candidat", ParseCandidateError::NotCandidate},
        BadLine{"", ParseCandidateError::NotCandidate},
        BadLine{"a=candidate:", ParseCandidateError::BadFoundation},
        BadLine{"a=candidate: 1 UDP 1 192.0.2.1 5 typ host", ParseCandidateError::BadFoundation},
        BadLine{"a=candidate:/ 1 UDP 1 192.0.2.1 5 typ host", ParseCandidateError::BadFoundation},
        BadLine{k33_line.c_str(), ParseCandidateError::Malformed},
        BadLine{"a=candidate:a/b 1 UDP 1 192.0.2.1 5 typ host", ParseCandidateError::Malformed},
        BadLine{"a=candidate:1", ParseCandidateError::Malformed},
        BadLine{"a=candidate:1 x UDP 1 192.0.2.1 5 typ host", ParseCandidateError::BadComponentId},
        BadLine{"a=candidate:1 1000 UDP 1 192.0.2.1 5 typ host", ParseCandidateError::Malformed},
        BadLine{"a=candidate:1 1 SCTP 1 192.0.2.1 5 typ host",
                ParseCandidateError::BadTransportType},
        BadLine{"a=candidate:1 1 UD 1 192.0.2.1 5 typ host", ParseCandidateError::BadTransportType},
        BadLine{"a=candidate:1 1 7 1 192.0.2.1 5 typ host", ParseCandidateError::BadTransportType},
        BadLine{"a=candidate:1 1 UDP 4294967296 192.0.2.1 5 typ host",
                ParseCandidateError::BadPriority},
        BadLine{"a=candidate:1 1 UDP -1 192.0.2.1 5 typ host", ParseCandidateError::BadPriority},
        BadLine{"a=candidate:1 1 UDP 99999999999999999999999 192.0.2.1 5 typ host",
                ParseCandidateError::BadPriority},
        BadLine{"a=candidate:1 1 UDP 1 192.0.2.1 65536 typ host", ParseCandidateError::BadAddress},
        BadLine{"a=candidate:1 1 UDP 1 example.com 5 typ host", ParseCandidateError::BadAddress},
        BadLine{"a=candidate:1 1 UDP 1 192.0.2 5 typ host", ParseCandidateError::BadAddress},
        BadLine{"a=candidate:1 1 UDP 1 [::1] 5 typ host", ParseCandidateError::BadAddress},
        BadLine{"a=candidate:1 1 UDP 1 fe80::1%2 5 typ host", ParseCandidateError::Malformed},
        BadLine{"a=candidate:1 1 UDP 1 192.0.2.1 x typ host", ParseCandidateError::BadAddress},
        BadLine{"a=candidate:1 1 UDP 1 192.0.2.1 5 type host", ParseCandidateError::Malformed},
        BadLine{"a=candidate:1 1 UDP 1 192.0.2.1 5 tip host",
                ParseCandidateError::BadCandidateType},
        BadLine{"a=candidate:1 1 UDP 1 192.0.2.1 5 typ HOST",
                ParseCandidateError::BadCandidateType},
        BadLine{"a=candidate:1 1 UDP 1 192.0.2.1 5 typ hosts",
                ParseCandidateError::BadCandidateType},
        BadLine{"a=candidate:1 1 UDP 1 192.0.2.1 5 typ", ParseCandidateError::Malformed},
        BadLine{"a=candidate:1 1 UDP 1 192.0.2.1 5 typ srflx raddr 10.0.0.1 foo bar",
                ParseCandidateError::BadExtension},
        BadLine{"a=candidate:1 1 UDP 1 192.0.2.1 5 typ srflx raddr host.example rport 1",
                ParseCandidateError::BadAddress},
        BadLine{"a=candidate:1 1 UDP 1 192.0.2.1 5 typ srflx raddr 10.0.0.1 rport 65536",
                ParseCandidateError::BadAddress},
        BadLine{"a=candidate:1 1 UDP 1 192.0.2.1 5 typ srflx raddr 10.0.0.1 rport -1",
                ParseCandidateError::BadAddress},
        BadLine{"a=candidate:1 1 UDP 1 192.0.2.1 5 typ srflx raddr 10.0.0.1 rport +",
                ParseCandidateError::BadAddress},
        BadLine{"a=candidate:1 1 TCP 1 192.0.2.1 5 typ host",
                ParseCandidateError::BadTransportType},
        BadLine{"a=candidate:1 1 UDP 1 192.0.2.1 5 typ host tcptype active",
                ParseCandidateError::BadTransportType},
        BadLine{"a=candidate:1 1 TCP 1 192.0.2.1 5 typ host tcptype Active",
                ParseCandidateError::BadTransportType},
        BadLine{"a=candidate:1 1 UDP 1 192.0.2.1 5 typ host ", ParseCandidateError::BadExtension},
        BadLine{"a=candidate:1 1 UDP 1 192.0.2.1 5 typ host generation ",
                ParseCandidateError::BadExtension},
        BadLine{"a=candidate:1 1 UDP 1 192.0.2.1 5 typ host generation",
                ParseCandidateError::Malformed},
        BadLine{"a=candidate:1 1 UDP 1 192.0.2.1 5 typ host\r\n", ParseCandidateError::Malformed},
        BadLine{"a=candidate:1 1 UDP 1 192.0.2.1 5 typ host\n", ParseCandidateError::Malformed},
        BadLine{"a=candidate:1\t1 UDP 1 192.0.2.1 5 typ host", ParseCandidateError::Malformed},
        BadLine{"a=candidate:1 1\tUDP 1 192.0.2.1 5 typ host", ParseCandidateError::Malformed},
        BadLine{"a=candidate:1 1 UDP\t1 192.0.2.1 5 typ host", ParseCandidateError::Malformed},
        BadLine{"a=candidate:1 1 UDP 1\t192.0.2.1 5 typ host", ParseCandidateError::Malformed},
        BadLine{"a=candidate:1 1 UDP 1 192.0.2.1\t5 typ host", ParseCandidateError::Malformed},
        BadLine{"a=candidate:1 1 UDP 1 192.0.2.1 5\ttyp host", ParseCandidateError::Malformed},
        BadLine{"a=candidate:1 1 UDP 1 192.0.2.1 5 typ\thost", ParseCandidateError::Malformed},
        BadLine{"a=candidate:1 1 UDP 1 192.0.2.1 5 typ host\tgeneration 0",
                ParseCandidateError::Malformed},
        BadLine{"a=candidate:1 1 UDP 1 192.0.2.1 5 typ host generation\t0",
                ParseCandidateError::Malformed},
        BadLine{"a=candidate:\xff 1 UDP 1 192.0.2.1 5 typ host", ParseCandidateError::Malformed},
        BadLine{"a=candidate:1 1 UDP 1 192.0.2.1 5 typ host x \xc3",
                ParseCandidateError::Malformed}));

// Kept out of the table because BadLine holds a plain char pointer, which would lose everything
// from the NUL on. Sharing the suite's name is allowed, as the table's tests are registered under
// Lines/SdpRefused.
TEST(SdpRefused, ATokenCutAtNulIsMalformed) {
    // A NUL inside the text ends the token, and what follows is no separator.
    auto parsed = Candidate::from_sdp_string(nul_line);
    ASSERT_FALSE(parsed.ok());
    EXPECT_EQ(parsed.error(), ParseCandidateError::Malformed);
}

TEST(SdpParse, HostUdpLineGivesEveryField) {
    auto c = Candidate::from_sdp_string("a=candidate:1 1 UDP 2130706431 192.0.2.1 5000 typ host");
    ASSERT_TRUE(c.ok());
    EXPECT_EQ(c->foundation, "1");
    EXPECT_EQ(c->component_id, 1u);
    EXPECT_EQ(c->transport_type, TransportType::Udp);
    // Taken from the line as it stands, not computed: candidate_priority gives 2128609535 for a
    // host UDP candidate of component 1.
    EXPECT_EQ(c->priority, 2130706431u);
    EXPECT_EQ(c->address, addr("192.0.2.1", 5000));
    // The line has no field for a base address, so the parser sets it to the candidate's own
    // address.
    EXPECT_EQ(c->base_address, c->address);
    EXPECT_EQ(c->candidate_type, CandidateType::Host);
    EXPECT_FALSE(c->related_address);
    EXPECT_FALSE(c->tcp_type);
    EXPECT_TRUE(c->extensions.empty());
}

TEST(SdpParse, AcceptedVariants) {
    struct Case {
        const char* line;
        std::size_t component;
        TransportType transport;
        std::uint32_t priority;
        SocketAddr address;
        CandidateType type;
        std::optional<SocketAddr> related;
        std::optional<TcpType> tcp;
    };
    // Each row bends one or more rules that the parser is lenient about: the transport in any
    // case, component, priority and port of zero, runs of spaces, leading zeros, and a plus sign
    // before the rport. A raddr with no rport is accepted but leaves no related address. Of two
    // tcptype pairs the last one counts, so "active" then "so" gives So.
    const Case cases[] = {
        {"a=candidate:1 1 udp 1 ::1 9 typ host",
         1,
         TransportType::Udp,
         1,
         addr("::1", 9),
         CandidateType::Host,
         {},
         {}},
        {"a=candidate:1 0 uDp 0 0.0.0.0 0 typ relay",
         0,
         TransportType::Udp,
         0,
         addr("0.0.0.0", 0),
         CandidateType::Relayed,
         {},
         {}},
        {"a=candidate:ab+-Z9 999 UDP 4294967295 2001:db8::ffff:1 65535 typ prflx",
         999,
         TransportType::Udp,
         4294967295u,
         addr("2001:db8::ffff:1", 65535),
         CandidateType::PeerReflexive,
         {},
         {}},
        {"a=candidate:1   1  UDP    1 192.0.2.1 5 typ srflx",
         1,
         TransportType::Udp,
         1,
         addr("192.0.2.1", 5),
         CandidateType::ServerReflexive,
         {},
         {}},
        {"a=candidate:1 001 UDP 007 192.0.2.1 00005 typ host",
         1,
         TransportType::Udp,
         7,
         addr("192.0.2.1", 5),
         CandidateType::Host,
         {},
         {}},
        {"a=candidate:1 1 UDP 1 192.0.2.1 5 typ srflx raddr 10.0.0.1 rport 5000",
         1,
         TransportType::Udp,
         1,
         addr("192.0.2.1", 5),
         CandidateType::ServerReflexive,
         addr("10.0.0.1", 5000),
         {}},
        {"a=candidate:1 1 UDP 1 192.0.2.1 5 typ srflx raddr ::ffff:10.0.0.1 rport +80",
         1,
         TransportType::Udp,
         1,
         addr("192.0.2.1", 5),
         CandidateType::ServerReflexive,
         addr("::ffff:10.0.0.1", 80),
         {}},
        {"a=candidate:1 1 UDP 1 192.0.2.1 5 typ srflx raddr 10.0.0.1",
         1,
         TransportType::Udp,
         1,
         addr("192.0.2.1", 5),
         CandidateType::ServerReflexive,
         {},
         {}},
        {"a=candidate:1 1 TCP 1 192.0.2.1 5 typ host tcptype passive",
         1,
         TransportType::Tcp,
         1,
         addr("192.0.2.1", 5),
         CandidateType::Host,
         {},
         TcpType::Passive},
        {"a=candidate:1 1 tcp 1 192.0.2.1 5 typ host tcptype active tcptype so",
         1,
         TransportType::Tcp,
         1,
         addr("192.0.2.1", 5),
         CandidateType::Host,
         {},
         TcpType::So},
        {"a=candidate:\xc3\xa9t\xc3\xa9 1 UDP 1 192.0.2.1 5 typ host",
         1,
         TransportType::Udp,
         1,
         addr("192.0.2.1", 5),
         CandidateType::Host,
         {},
         {}},
    };
    for (const auto& c : cases) {
        auto parsed = Candidate::from_sdp_string(c.line);
        // The message calls error() only when the assertion fails, thus never on a parsed line.
        ASSERT_TRUE(parsed.ok()) << c.line << ": " << kelp_ice::to_string(parsed.error());
        EXPECT_EQ(parsed->component_id, c.component) << c.line;
        EXPECT_EQ(parsed->transport_type, c.transport) << c.line;
        EXPECT_EQ(parsed->priority, c.priority) << c.line;
        EXPECT_EQ(parsed->address, c.address) << c.line;
        EXPECT_EQ(parsed->base_address, c.address) << c.line;
        EXPECT_EQ(parsed->candidate_type, c.type) << c.line;
        // Both sides are optionals, so a row with {} demands that the field is unset.
        EXPECT_EQ(parsed->related_address, c.related) << c.line;
        EXPECT_EQ(parsed->tcp_type, c.tcp) << c.line;
    }
}

// An rport counts as part of the related address only after a raddr; here it has none and is kept
// like any unknown pair. The control byte inside the fourth name is no separator and stays part of
// it.
TEST(SdpParse, UnknownPairsAndALoneRportBecomeExtensionsInOrder) {
    auto c = Candidate::from_sdp_string(
        "a=candidate:1 1 UDP 1 192.0.2.1 5 typ srflx rport 5000 generation 0 network-id 1 x\x0b"
        "y \xc3\xa9");
    ASSERT_TRUE(c.ok());
    const std::vector<kelp_ice::CandidateExtension> want{
        {"rport", "5000"}, {"generation", "0"}, {"network-id", "1"}, {"x\x0by", "\xc3\xa9"}};
    EXPECT_EQ(c->extensions, want);
    EXPECT_FALSE(c->related_address);
}

TEST(SdpParse, FoundationStopsAfter32Characters) {
    const std::string f32(32, 'x');
    auto c = Candidate::from_sdp_string("a=candidate:" + f32 + " 1 UDP 1 192.0.2.1 5 typ host");
    ASSERT_TRUE(c.ok());
    EXPECT_EQ(c->foundation, f32);
    // 32 characters, not bytes: two-byte letters count once.
    std::string wide;
    // These 32 letters take 64 bytes, so a limit counted in bytes would refuse them.
    for (int i = 0; i < 32; ++i) wide += "\xc3\xa9";
    auto w = Candidate::from_sdp_string("a=candidate:" + wide + " 1 UDP 1 192.0.2.1 5 typ host");
    ASSERT_TRUE(w.ok());
    EXPECT_EQ(w->foundation, wide);
}

TEST(SdpParse, FoundationsTakeLettersAndNumbersOfEveryScript) {
    // Latin, CJK, Arabic-Indic digit, superscript two, vulgar half, Roman numeral, Telugu sign.
    for (const char* f : {"\xc3\xa9", "\xe4\xb8\xad", "\xd9\xa3", "\xc2\xb2", "\xc2\xbd",
                          "\xe2\x85\xa0", "\xe0\xb0\x84"}) {
        auto c = Candidate::from_sdp_string(std::string("a=candidate:") + f +
                                            " 1 UDP 1 192.0.2.1 5 typ host");
        ASSERT_TRUE(c.ok()) << f;
        EXPECT_EQ(c->foundation, f);
    }
    // Symbols and punctuation are neither: a snowman, an en dash, a non-breaking space.
    for (const char* f : {"\xe2\x98\x83", "\xe2\x80\x93", "\xc2\xa0"}) {
        // As the very first character the symbol leaves the foundation empty, hence BadFoundation.
        auto alone = Candidate::from_sdp_string(std::string("a=candidate:") + f +
                                                " 1 UDP 1 192.0.2.1 5 typ host");
        ASSERT_FALSE(alone.ok());
        EXPECT_EQ(alone.error(), ParseCandidateError::BadFoundation) << f;
        // After a valid x the foundation is already good and merely ends at the symbol, which is
        // then found where a space should be, hence Malformed.
        auto after = Candidate::from_sdp_string(std::string("a=candidate:x") + f +
                                                " 1 UDP 1 192.0.2.1 5 typ host");
        ASSERT_FALSE(after.ok());
        EXPECT_EQ(after.error(), ParseCandidateError::Malformed) << f;
    }
}

TEST(SdpWrite, RoundTripsExactly) {
    // Already in the form the writer uses: transport in capitals, numbers without leading zeros,
    // shortened addresses, and raddr with rport before tcptype before other extensions. A line in
    // any other form would parse but not come back the same.
    const char* lines[] = {
        "a=candidate:abc 2 TCP 1 192.0.2.1 9 typ host tcptype so",
        "a=candidate:1 1 UDP 2130706431 192.0.2.1 5000 typ host",
        "a=candidate:x+y 3 UDP 1692401919 2001:db8::1 443 typ srflx raddr 10.0.0.1 rport 5000",
        "a=candidate:7 1 TCP 14680318 ::ffff:192.0.2.7 1 typ relay raddr fe80::1 rport 0 tcptype "
        "passive",
        "a=candidate:q 1 UDP 1 192.0.2.1 5 typ prflx generation 0 network-id 1",
    };
    for (const char* line : lines) {
        auto c = Candidate::from_sdp_string(line);
        ASSERT_TRUE(c.ok()) << line;
        EXPECT_EQ(c->to_sdp_string(), line);
        auto again = Candidate::from_sdp_string(c->to_sdp_string());
        ASSERT_TRUE(again.ok());
        EXPECT_EQ(*again, *c);
    }
}

TEST(SdpWrite, NormalisesAddressesAndNumbers) {
    // Leading zeros do not make a number octal: 0010 is ten, not eight, and 080 is eighty.
    auto c =
        Candidate::from_sdp_string("a=candidate:1 01 udp 0010 2001:DB8:0:0:0:0:0:1 080 typ host");
    ASSERT_TRUE(c.ok());
    EXPECT_EQ(c->to_sdp_string(), "a=candidate:1 1 UDP 10 2001:db8::1 80 typ host");
    // A single zero group is not shortened.
    auto g = Candidate::from_sdp_string("a=candidate:1 1 UDP 1 2001:db8:0:1:1:1:1:1 1 typ host");
    ASSERT_TRUE(g.ok());
    EXPECT_EQ(g->to_sdp_string(), "a=candidate:1 1 UDP 1 2001:db8:0:1:1:1:1:1 1 typ host");
}

// Random edits of valid lines: whatever parses writes a line that parses to the same candidate.
TEST(SdpWrite, AnyParsedLineSurvivesWriteAndReparse) {
    const std::string seeds[] = {
        "a=candidate:abc 2 TCP 1 192.0.2.1 9 typ host tcptype so",
        "a=candidate:x+y 3 UDP 1692401919 2001:db8::1 443 typ srflx raddr 10.0.0.1 rport 5000 "
        "generation 0",
        "a=candidate:7 1 udp 14680318 ::ffff:192.0.2.7 1 typ relay raddr fe80::1 rport +0 rport 4 "
        "ufrag ab",
    };
    // Mostly characters the grammar itself uses, so that many edits still parse. The last two
    // bytes form one UTF-8 character but are drawn singly, which also produces broken UTF-8.
    const std::string alphabet =
        "a=candidte:0123456789 .:fFxX+-/\tTCPUDtcpudhostrelaysrflxprflxraddrrport\xc3\xa9";
    // A fixed seed, and plain remainders in place of the library's distributions, whose results
    // vary between implementations: a failing line comes up again on each run.
    std::mt19937 rng(8445);
    int parsed = 0;
    for (int i = 0; i < 20000; ++i) {
        std::string line = seeds[static_cast<std::size_t>(i) % std::size(seeds)];
        const int edits = 1 + static_cast<int>(rng() % 3);
        // The test for an empty line keeps the remainder below from dividing by zero.
        for (int e = 0; e < edits && !line.empty(); ++e) {
            const std::size_t at = rng() % line.size();
            const char ch = alphabet[rng() % alphabet.size()];
            switch (rng() % 3) {
                case 0:
                    line[at] = ch;
                    break;
                case 1:
                    line.insert(line.begin() + static_cast<std::ptrdiff_t>(at), ch);
                    break;
                default:
                    // Takes out one to four bytes, or fewer near the end, where erase stops by
                    // itself.
                    line.erase(at, 1 + rng() % 4);
                    break;
            }
        }
        auto c = Candidate::from_sdp_string(line);
        // A refused edit proves nothing either way; only accepted lines go on to the round trip.
        if (!c.ok()) continue;
        ++parsed;
        const auto written = c->to_sdp_string();
        auto again = Candidate::from_sdp_string(written);
        ASSERT_TRUE(again.ok()) << line << " -> " << written;
        EXPECT_EQ(*again, *c) << line << " -> " << written;
        // The first write may differ from the edited line, say UDP for udp, but a second one must
        // change nothing more.
        EXPECT_EQ(again->to_sdp_string(), written);
    }
    // Guards against an empty success: if nearly all edits were refused, the checks above would
    // hardly have run.
    EXPECT_GT(parsed, 1000);
}

// The expected values are the type preference times 2^24, plus the local preference times 2^8,
// plus 256 minus the component. For host UDP and component 1 that is 126 * 16777216 + 0xE000 * 256
// + 255 = 2128609535. An active TCP host has 0xC000 in place of 0xE000, a server-reflexive
// candidate has 100 in place of 126, and a relayed one 0, which leaves 14680318 for component 2.
TEST(Priority, FollowsTypeTransportAndTcpPreference) {
    using kelp_ice::candidate_priority;
    EXPECT_EQ(candidate_priority(CandidateType::Host, TransportType::Udp, {}, 0, 1), 2128609535u);
    EXPECT_EQ(candidate_priority(CandidateType::Host, TransportType::Tcp, TcpType::Active, 0, 1),
              2126512383u);
    EXPECT_EQ(candidate_priority(CandidateType::ServerReflexive, TransportType::Udp, {}, 0, 1),
              1692401919u);
    EXPECT_EQ(candidate_priority(CandidateType::Relayed, TransportType::Udp, {}, 0, 2), 14680318u);
    // Reflexive TCP candidates rank simultaneous-open first, host and relayed ones active first.
    const auto base = [](CandidateType t) { return kelp_ice::type_preference(t) << 24; };
    // Component 256 makes the last term zero, so taking off the type's share and shifting by 8
    // leaves the local preference alone.
    const auto local = [&](CandidateType t, TcpType tcp) {
        return (candidate_priority(t, TransportType::Tcp, tcp, 0, 256) - base(t)) >> 8;
    };
    EXPECT_EQ(local(CandidateType::Host, TcpType::Active), 0xC000u);
    EXPECT_EQ(local(CandidateType::Host, TcpType::Passive), 0x8000u);
    EXPECT_EQ(local(CandidateType::Relayed, TcpType::So), 0x4000u);
    EXPECT_EQ(local(CandidateType::ServerReflexive, TcpType::Active), 0x8000u);
    EXPECT_EQ(local(CandidateType::PeerReflexive, TcpType::Passive), 0x4000u);
    EXPECT_EQ(local(CandidateType::PeerReflexive, TcpType::So), 0xC000u);
    // Other preference adds to the local one; the sum wraps in 32 bits.
    EXPECT_EQ(candidate_priority(CandidateType::Host, TransportType::Udp, {}, 1, 1),
              2128609535u + 256u);
    // 0xFFFFFFFF acts as minus one, which lowers the local preference by one and the priority by
    // 256.
    EXPECT_EQ(candidate_priority(CandidateType::Host, TransportType::Udp, {}, 0xFFFFFFFFu, 1),
              2128609535u - 256u);
    // With component 257 the last term is minus one and borrows from the local preference; the
    // type preference of a relayed candidate is 0 and adds nothing.
    EXPECT_EQ(candidate_priority(CandidateType::Relayed, TransportType::Udp, {}, 0, 257),
              0xE000u * 256u - 1u);
}

TEST(Builder, DefaultsBaseAndPriorityAndRefusesInconsistentTcpType) {
    const auto a = addr("192.0.2.1", 1);
    // Component 2 shows that the default priority depends on the component: it comes to
    // 1692401918, one less than for component 1.
    auto plain =
        Candidate::builder(2, CandidateType::ServerReflexive, TransportType::Udp, "f", a).build();
    ASSERT_TRUE(plain.ok());
    EXPECT_EQ(plain->base_address, a);
    EXPECT_EQ(plain->priority, kelp_ice::candidate_priority(CandidateType::ServerReflexive,
                                                            TransportType::Udp, {}, 0, 2));

    // Values set by hand win over the defaults, so the priority stays 5 instead of being computed.
    auto set = Candidate::builder(1, CandidateType::Host, TransportType::Tcp, "f", a)
                   .priority(5)
                   .base_address(addr("10.0.0.1", 2))
                   .related_address(addr("10.0.0.2", 3))
                   .tcp_type(TcpType::Passive)
                   .extension("k", "v")
                   .build();
    ASSERT_TRUE(set.ok());
    EXPECT_EQ(set->priority, 5u);
    EXPECT_EQ(set->base_address, addr("10.0.0.1", 2));
    EXPECT_EQ(set->related_address, addr("10.0.0.2", 3));
    EXPECT_EQ(set->extensions.size(), 1u);
    EXPECT_EQ(
        set->to_sdp_string(),
        "a=candidate:f 1 TCP 5 192.0.2.1 1 typ host raddr 10.0.0.2 rport 3 tcptype passive k v");

    // The TCP type must be present for TCP and absent for UDP. build() checks this, not the
    // setters, so the calls can come in any order. Both messages are compared to the letter.
    auto tcp = Candidate::builder(1, CandidateType::Host, TransportType::Tcp, "f", a).build();
    ASSERT_FALSE(tcp.ok());
    EXPECT_EQ(tcp.error().detail, "A TCP tranport requires the a tcp_type to be specified");
    auto udp = Candidate::builder(1, CandidateType::Host, TransportType::Udp, "f", a)
                   .tcp_type(TcpType::So)
                   .build();
    ASSERT_FALSE(udp.ok());
    EXPECT_EQ(udp.error().detail, "Specified a TCP type for a non TCP tranport");
}

// a and b hold the same two pairs in opposite order and must differ; c repeats a.
TEST(Equality, CoversExtensionsAndTheirOrder) {
    auto a = Candidate::from_sdp_string("a=candidate:1 1 UDP 1 192.0.2.1 5 typ host x 1 y 2");
    auto b = Candidate::from_sdp_string("a=candidate:1 1 UDP 1 192.0.2.1 5 typ host y 2 x 1");
    auto c = Candidate::from_sdp_string("a=candidate:1 1 UDP 1 192.0.2.1 5 typ host x 1 y 2");
    ASSERT_TRUE(a.ok() && b.ok() && c.ok());
    EXPECT_NE(*a, *b);
    EXPECT_EQ(*a, *c);
}

// The lines are known to parse, so their results are dereferenced without a check.
TEST(Pair, RefusesOtherComponentFirstThenOtherTransport) {
    auto udp1 = *Candidate::from_sdp_string("a=candidate:1 1 UDP 1 192.0.2.1 5 typ host");
    auto udp2 = *Candidate::from_sdp_string("a=candidate:1 2 UDP 1 192.0.2.1 5 typ host");
    auto tcp1 =
        *Candidate::from_sdp_string("a=candidate:1 1 TCP 1 192.0.2.1 5 typ host tcptype active");
    auto tcp2 =
        *Candidate::from_sdp_string("a=candidate:1 2 TCP 1 192.0.2.1 5 typ host tcptype active");

    // A candidate may be paired with itself: the two sides need not have different addresses.
    auto ok = CandidatePair::create(udp1, udp1);
    ASSERT_TRUE(ok.ok());
    EXPECT_EQ(ok->local, udp1);

    // These two differ in both component and transport. The message names only the component,
    // which shows that it is checked first.
    auto comp = CandidatePair::create(udp1, tcp2);
    ASSERT_FALSE(comp.ok());
    EXPECT_EQ(comp.error().detail,
              "attempt made to create a local candidate that has a different component id 1 than "
              "remote component id 2");
    // Same component, so the refusal can only come from the transport.
    auto transport = CandidatePair::create(tcp1, udp1);
    ASSERT_FALSE(transport.ok());
    EXPECT_EQ(transport.error().detail,
              "attempt made to create a local candidate that has a different transport TCP than "
              "the remote transport "
              "type UDP");
    EXPECT_FALSE(CandidatePair::create(udp2, udp1).ok());
}

// The agent's error keeps the parser's reason: its text is the kind with the reason's name in
// brackets.
TEST(ParseError, IsCarriedByTheAgentError) {
    const auto e = kelp_ice::candidate_parse_error(ParseCandidateError::BadAddress);
    EXPECT_EQ(e.kind, kelp_ice::ErrorKind::CandidateParse);
    EXPECT_EQ(e.to_string(), "CandidateParse(BadAddress)");
}

}  // namespace
