/*
 * Turns ICE candidates into SDP "a=candidate:" lines and back, and computes the 32-bit priorities
 * that rank them. A candidate is assembled through the builder, which fills in a default base
 * address and priority and refuses a TCP type that disagrees with the transport. The parser walks
 * a cursor once from left to right over UTF-8 checked text, returns at the first field that does
 * not fit with the error for it, and then goes through the same builder. The priority functions
 * share one table of local preferences, so a peer-reflexive priority can be derived from an
 * existing candidate by swapping bit fields. Nothing here keeps state between calls.
 */
#include "candidate.hpp"

#include <fmt/format.h>

#include "address.hpp"
#include "candidate_unicode.hpp"

namespace kelp_ice {

// The writer takes its type names from here, while the parser compares against its own literals,
// so a new or renamed type has to change in both places.
std::string_view to_sdp_name(CandidateType type) {
    switch (type) {
        case CandidateType::Host:
            return "host";
        case CandidateType::PeerReflexive:
            return "prflx";
        case CandidateType::ServerReflexive:
            return "srflx";
        case CandidateType::Relayed:
            return "relay";
    }
    // Reached only by a value outside the enumerators, which a cast from an integer can produce.
    return "host";
}

// Becomes the top byte of a priority, so it outweighs local preference and component id: a host
// candidate ranks above a relayed one whatever their lower bits. Values have to fit in eight bits,
// or the shift by 24 drops the excess.
std::uint32_t type_preference(CandidateType type) {
    switch (type) {
        case CandidateType::Host:
            return 126;
        case CandidateType::PeerReflexive:
            return 110;
        case CandidateType::ServerReflexive:
            return 100;
        case CandidateType::Relayed:
            return 0;
    }
    return 0;
}

std::string_view to_sdp_name(TcpType type) {
    switch (type) {
        case TcpType::Active:
            return "active";
        case TcpType::Passive:
            return "passive";
        case TcpType::So:
            return "so";
    }
    return "active";
}

// These names are also the detail text of the agent error built below, so changing one changes
// what callers of that error read.
std::string_view to_string(ParseCandidateError error) {
    switch (error) {
        case ParseCandidateError::NotCandidate:
            return "NotCandidate";
        case ParseCandidateError::BadFoundation:
            return "BadFoundation";
        case ParseCandidateError::BadComponentId:
            return "BadComponentId";
        case ParseCandidateError::BadTransportType:
            return "BadTransportType";
        case ParseCandidateError::BadPriority:
            return "BadPriority";
        case ParseCandidateError::BadAddress:
            return "BadAddress";
        case ParseCandidateError::BadCandidateType:
            return "BadCandidateType";
        case ParseCandidateError::BadExtension:
            return "BadExtension";
        case ParseCandidateError::Malformed:
            return "Malformed";
    }
    return "Malformed";
}

AgentError candidate_parse_error(ParseCandidateError error) {
    return AgentError{ErrorKind::CandidateParse, std::string(to_string(error))};
}

namespace {

// Gives the 16-bit middle field of a priority. The direction sits in the top three bits and the
// low 13 are zero, leaving room for an other preference up to 0x1FFF; a larger one would spill
// into the direction.
std::uint32_t local_preference(CandidateType type, TransportType transport,
                               std::optional<TcpType> tcp_type) {
    // 0xE000 has all three top bits set, so UDP ranks above every TCP direction of the same
    // candidate type. TCP without a type also lands here, though the builder refuses such a
    // candidate before it asks for a priority.
    if (transport != TransportType::Tcp || !tcp_type) return 0xE000;
    // RFC 6544 4.2: reflexive TCP candidates prefer simultaneous-open, the others active.
    const bool reflexive =
        type == CandidateType::ServerReflexive || type == CandidateType::PeerReflexive;
    switch (*tcp_type) {
        case TcpType::Active:
            return reflexive ? 0x8000 : 0xC000;
        case TcpType::Passive:
            return reflexive ? 0x4000 : 0x8000;
        case TcpType::So:
            return reflexive ? 0xC000 : 0x4000;
    }
    return 0xE000;
}

}  // namespace

// Example: a UDP host candidate of component 1 with other preference 0 gives (126 << 24) + (0xE000
// << 8) + 255 = 2128609535, or 0x7EE000FF. A lower component id gives the higher priority when all
// else is equal.
std::uint32_t candidate_priority(CandidateType type, TransportType transport,
                                 std::optional<TcpType> tcp_type, std::uint32_t other_preference,
                                 std::size_t component_id) {
    const std::uint32_t local = local_preference(type, transport, tcp_type);
    return (type_preference(type) << 24) + ((local + other_preference) << 8) + 256u -
           static_cast<std::uint32_t>(component_id);
}

// Works on the stored priority instead of computing a new one, so an explicitly set priority keeps
// its low bits. For UDP only the top byte changes: 0x7EE000FF becomes 0x6EE000FF.
std::uint32_t peer_reflexive_priority(const Candidate& local) {
    std::uint32_t rest = local.priority & 0x00FFFFFFu;  // local preference and component
    if (local.transport_type == TransportType::Tcp && local.tcp_type) {
        // The local preference's top three bits are the RFC 6544 direction preference, which
        // differs between host and reflexive candidates; the other preference stays.
        const std::uint32_t other = (rest >> 8) & 0x1FFFu;
        // Example: an active TCP host candidate with local preference 0xC005 has other preference
        // 5; the reflexive direction for active is 0x8000, so the field becomes 0x8005, and for
        // component 1 the result is 0x6E8005FF.
        const std::uint32_t direction =
            local_preference(CandidateType::PeerReflexive, TransportType::Tcp, local.tcp_type);
        rest = ((direction + other) << 8) | (rest & 0xFFu);
    }
    return (type_preference(CandidateType::PeerReflexive) << 24) | rest;
}

CandidateBuilder Candidate::builder(std::size_t component_id, CandidateType type,
                                    TransportType transport, std::string foundation,
                                    SocketAddr address) {
    return CandidateBuilder(component_id, type, transport, std::move(foundation), address);
}

// Takes the five required values; priority and base address stay outside the candidate until
// build, because their defaults depend on the other fields.
CandidateBuilder::CandidateBuilder(std::size_t component_id, CandidateType type,
                                   TransportType transport, std::string foundation,
                                   SocketAddr address) {
    c_.component_id = component_id;
    c_.candidate_type = type;
    c_.transport_type = transport;
    c_.foundation = std::move(foundation);
    c_.address = address;
}

// Held as an optional so that an explicit 0 is kept and not mistaken for "compute the default".
CandidateBuilder& CandidateBuilder::priority(std::uint32_t priority) {
    priority_ = priority;
    return *this;
}

CandidateBuilder& CandidateBuilder::base_address(SocketAddr base) {
    base_ = base;
    return *this;
}

CandidateBuilder& CandidateBuilder::related_address(SocketAddr related) {
    c_.related_address = related;
    return *this;
}

// Not checked against the transport here, so setters may be called in any order; build does the
// check.
CandidateBuilder& CandidateBuilder::tcp_type(TcpType type) {
    c_.tcp_type = type;
    return *this;
}

// Appends without looking for duplicates; order and repeated names are preserved when the line is
// written.
CandidateBuilder& CandidateBuilder::extension(std::string name, std::string value) {
    c_.extensions.emplace_back(std::move(name), std::move(value));
    return *this;
}

// Works on a copy and leaves the builder unchanged, so it can be called again, also after further
// setters.
AgentResult<Candidate> CandidateBuilder::build() const {
    if (c_.transport_type == TransportType::Tcp && !c_.tcp_type) {
        return support::fail(AgentError{ErrorKind::Failed,
                                        "A TCP tranport requires the a tcp_type to be specified"});
    }
    if (c_.transport_type != TransportType::Tcp && c_.tcp_type) {
        return support::fail(
            AgentError{ErrorKind::Failed, "Specified a TCP type for a non TCP tranport"});
    }
    // Both defaults are resolved at this point: the base address falls back to the address itself,
    // and the priority is computed with other preference 0.
    Candidate c = c_;
    c.base_address = base_.value_or(c.address);
    c.priority = priority_.value_or(
        candidate_priority(c.candidate_type, c.transport_type, c.tcp_type, 0, c.component_id));
    return c;
}

// Takes both candidates by value and moves them into the pair only once both checks have passed.
AgentResult<CandidatePair> CandidatePair::create(Candidate local, Candidate remote) {
    if (local.component_id != remote.component_id) {
        return support::fail(AgentError{ErrorKind::Failed,
                                        fmt::format("attempt made to create a local candidate that "
                                                    "has a different component id {} than remote "
                                                    "component id {}",
                                                    local.component_id, remote.component_id)});
    }
    if (local.transport_type != remote.transport_type) {
        return support::fail(AgentError{ErrorKind::Failed,
                                        fmt::format("attempt made to create a local candidate that "
                                                    "has a different transport {} than the remote "
                                                    "transport type {}",
                                                    coral_msg::to_string(local.transport_type),
                                                    coral_msg::to_string(remote.transport_type))});
    }
    return CandidatePair{std::move(local), std::move(remote)};
}

// The base address is not written, so a line parsed back has its base equal to its address even if
// the original differed. The optional fields follow the type because the parser reads them as name
// and value pairs after it.
std::string Candidate::to_sdp_string() const {
    std::string out = fmt::format("a=candidate:{} {} {} {} {} {} typ {}", foundation, component_id,
                                  coral_msg::to_string(transport_type), priority,
                                  ip_to_string(address), address.port, to_sdp_name(candidate_type));
    if (related_address) {
        out += fmt::format(" raddr {} rport {}", ip_to_string(*related_address),
                           related_address->port);
    }
    if (tcp_type) {
        out += " tcptype ";
        out += to_sdp_name(*tcp_type);
    }
    for (const auto& [name, value] : extensions) {
        out += ' ';
        out += name;
        out += ' ';
        out += value;
    }
    return out;
}

namespace {

using Error = ParseCandidateError;

// Plain range tests, independent of the C locale and well defined for negative char values, unlike
// the <cctype> functions.
bool is_ascii_digit(char c) {
    return c >= '0' && c <= '9';
}
bool is_ascii_alpha(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

struct Decoded {
    char32_t cp;
    std::size_t len;
};

// The first code point of text already known to be UTF-8.
Decoded utf8_decode(std::string_view s) {
    // The text must not be empty, since the first byte is read unconditionally.
    const auto c = static_cast<unsigned char>(s[0]);
    if (c < 0x80) return {c, 1};
    // The lead byte alone gives the length, and the mask below strips its length bits. Example:
    // 0xC3 0xA9 has length 2, 0xC3 & 0x1F is 3, and (3 << 6) | 0x29 gives U+00E9.
    const std::size_t len = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : 2;
    char32_t cp = c & (0x7F >> len);
    for (std::size_t i = 1; i < len; ++i)
        cp = (cp << 6) | (static_cast<unsigned char>(s[i]) & 0x3F);
    return {cp, len};
}

// A cursor over the (already UTF-8 checked) line.
class Cursor {
public:
    explicit Cursor(std::string_view text) : s_(text) {}

    bool at_end() const { return pos_ >= s_.size(); }
    std::string_view rest() const { return s_.substr(pos_); }

    // Moves the cursor only on a match. It does not look at what follows, so "type" matches "typ"
    // and it is the next separator check that fails.
    bool literal(std::string_view lit) {
        if (rest().substr(0, lit.size()) != lit) return false;
        pos_ += lit.size();
        return true;
    }

    // One or more SP; TAB and other white space do not separate.
    bool sep() {
        const auto start = pos_;
        while (pos_ < s_.size() && s_[pos_] == ' ') ++pos_;
        return pos_ > start;
    }

    // Works byte by byte and may return an empty view, which callers have to handle; the view
    // points into the parsed text.
    template <class Pred>
    std::string_view take_while(Pred pred, std::size_t max = std::string_view::npos) {
        const auto start = pos_;
        while (pos_ < s_.size() && pos_ - start < max && pred(s_[pos_])) ++pos_;
        return s_.substr(start, pos_ - start);
    }

    // The limit of 32 counts code points, not bytes, since letters outside ASCII are accepted. A
    // 33rd character stays unread and makes the caller's separator check fail with Malformed.
    std::string_view foundation() {
        const auto start = pos_;
        for (std::size_t count = 0; count < 32 && pos_ < s_.size(); ++count) {
            const auto [cp, len] = utf8_decode(s_.substr(pos_));
            if (cp != U'+' && cp != U'-' && !is_unicode_alphanumeric(cp)) break;
            pos_ += len;
        }
        return s_.substr(start, pos_ - start);
    }

    // Anything but NUL, TAB, LF, CR and SP.
    std::string_view token() {
        return take_while(
            [](char c) { return c != '\0' && c != '\t' && c != '\n' && c != '\r' && c != ' '; });
    }

private:
    std::string_view s_;
    std::size_t pos_ = 0;
};

}  // namespace

// Expects the line without its terminator: a trailing CR or LF is not a separator and ends in
// Malformed. Fields are checked in line order, so the leftmost problem decides the error, except
// that the TCP type is matched with the transport only at the end.
support::Result<Candidate, ParseCandidateError> Candidate::from_sdp_string(std::string_view text) {
    if (!is_utf8(text)) return support::fail(Error::Malformed);
    Cursor in(text);
    if (!in.literal("a=candidate:")) return support::fail(Error::NotCandidate);

    const auto foundation = in.foundation();
    if (foundation.empty()) return support::fail(Error::BadFoundation);
    if (!in.sep()) return support::fail(Error::Malformed);

    // At most three digits are consumed; for "1234" the 4 is left over and the separator check
    // reports Malformed, not BadComponentId.
    const auto component = parse_decimal(in.take_while(is_ascii_digit, 3), 999);
    if (!component) return support::fail(Error::BadComponentId);
    if (!in.sep()) return support::fail(Error::Malformed);

    const auto transport_text = in.take_while(is_ascii_alpha);
    const auto transport = coral_msg::transport_from_str(transport_text);
    if (!transport) return support::fail(Error::BadTransportType);
    if (!in.sep()) return support::fail(Error::Malformed);

    const auto priority = parse_decimal(in.take_while(is_ascii_digit), 0xFFFFFFFFu);
    if (!priority) return support::fail(Error::BadPriority);
    if (!in.sep()) return support::fail(Error::Malformed);

    // Only characters that occur in numeric IPv4 and IPv6 text are taken. Others, such as '%', end
    // the address and are left for the separator check.
    const auto addr_text = in.take_while([](char c) {
        return is_ascii_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F') || c == '.' ||
               c == ':';
    });
    auto address = parse_ip_literal(addr_text);
    if (!address) return support::fail(Error::BadAddress);
    if (!in.sep()) return support::fail(Error::Malformed);

    const auto port = parse_decimal(in.take_while(is_ascii_digit), 0xFFFF);
    // A bad port shares the error of a bad address.
    if (!port) return support::fail(Error::BadAddress);
    address->port = static_cast<std::uint16_t>(*port);
    if (!in.sep()) return support::fail(Error::Malformed);

    if (!in.literal("typ")) return support::fail(Error::BadCandidateType);
    if (!in.sep()) return support::fail(Error::Malformed);

    const auto type_text = in.take_while(is_ascii_alpha);
    CandidateType type;
    if (type_text == "host") {
        type = CandidateType::Host;
    } else if (type_text == "prflx") {
        type = CandidateType::PeerReflexive;
    } else if (type_text == "srflx") {
        type = CandidateType::ServerReflexive;
    } else if (type_text == "relay") {
        type = CandidateType::Relayed;
    } else {
        return support::fail(Error::BadCandidateType);
    }

    auto builder =
        Candidate::builder(*component, type, *transport, std::string(foundation), *address);
    builder.priority(static_cast<std::uint32_t>(*priority));
    // Kept apart from the builder until the whole line is read, so a mismatch with the transport
    // gets a parse error of its own. If tcptype is repeated, the last one wins.
    std::optional<TcpType> tcp_type;

    // One "SEP name SEP value" pair.
    struct Pair {
        std::string_view name;
        std::string_view value;
    };
    // Advances the shared cursor, and the returned views borrow the input text. A name with
    // nothing after it is Malformed, while a trailing space with no name or value behind it is
    // BadExtension.
    auto next_pair = [&in]() -> support::Result<Pair, Error> {
        if (!in.sep()) return support::fail(Error::Malformed);
        const auto name = in.token();
        if (name.empty()) return support::fail(Error::BadExtension);
        if (!in.sep()) return support::fail(Error::Malformed);
        const auto value = in.token();
        if (value.empty()) return support::fail(Error::BadExtension);
        return Pair{name, value};
    };

    while (!in.at_end()) {
        auto pair = next_pair();
        if (!pair) return support::fail(pair.error());
        const auto [name, value] = *pair;
        if (name == "tcptype") {
            if (value == "active") {
                tcp_type = TcpType::Active;
            } else if (value == "passive") {
                tcp_type = TcpType::Passive;
            } else if (value == "so") {
                tcp_type = TcpType::So;
            } else {
                return support::fail(Error::BadTransportType);
            }
        } else if (name == "raddr") {
            // The related address needs its port from the very next pair, so that pair is consumed
            // here. An rport that does not directly follow raddr is stored as an ordinary
            // extension.
            auto related = parse_ip_literal(value);
            if (!related) return support::fail(Error::BadAddress);
            // A trailing raddr without its rport sets nothing.
            if (in.at_end()) break;
            auto rport = next_pair();
            if (!rport) return support::fail(rport.error());
            if (rport->name != "rport") return support::fail(Error::BadExtension);
            auto digits = rport->value;
            // One leading '+' is tolerated here, so "+9" reads as 9; the main port accepts digits
            // only. The value is known to be non-empty, which makes front() valid.
            if (digits.front() == '+') digits.remove_prefix(1);
            const auto port_value = parse_decimal(digits, 0xFFFF);
            if (!port_value) return support::fail(Error::BadAddress);
            related->port = static_cast<std::uint16_t>(*port_value);
            builder.related_address(*related);
        } else {
            // Unknown names are kept, not refused, and are written out again by the SDP writer.
            builder.extension(std::string(name), std::string(value));
        }
    }

    // Refuses both mismatches at once: TCP without a tcptype, and a tcptype on another transport.
    if ((*transport == TransportType::Tcp) != tcp_type.has_value())
        return support::fail(Error::BadTransportType);
    if (tcp_type) builder.tcp_type(*tcp_type);
    auto built = builder.build();
    // The transport and TCP type agree by now, so the builder cannot refuse.
    if (!built) return support::fail(Error::BadTransportType);
    return std::move(built).value();
}

}  // namespace kelp_ice
