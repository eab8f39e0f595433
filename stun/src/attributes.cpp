// Standard attribute codecs, default reason phrases and displays.
#include "stun/attributes.hpp"

#include <fmt/format.h>

#include "log.hpp"

namespace coral_msg {

namespace {

// Decodes raw STUN attribute values into typed objects, encodes them back, and computes the
// hashes, HMACs and checksum that some of them carry. The from_raw functions check the input
// before they build an object and return a StunParseError otherwise; the helpers at the top hold
// the address and algorithm layouts that several types share. The write_value functions report no
// errors and expect a span already sized for the value, so ErrorCode and MessageIntegritySha256
// enforce their limits in create. Numbers on the wire are big-endian. print_standard_attribute
// picks a decoder by type code to produce display text.
std::uint16_t be16(const std::uint8_t* p) {
    return static_cast<std::uint16_t>((p[0] << 8) | p[1]);
}

StunParseError invalid() {
    return StunParseError::of(StunParseError::Kind::InvalidAttributeData);
}

// Family, port and address in the XOR'ed layout, without any XOR.
Result<SocketAddr, StunParseError> read_address_layout(Bytes v) {
    // This test has to come first, because the family byte at index 1 is read next.
    if (v.size() < 4) return support::fail(StunParseError::truncated(4, v.size()));
    const std::uint8_t family = v[1];
    // The wanted size includes the 4 bytes before the address: 4 + 4 = 8 for family 1 and 4 + 16 =
    // 20 for family 2, with 0 marking an unknown family. The match must be exact, so with family 1
    // a value of 7 bytes is truncated and one of 9 is too large.
    const std::size_t want = family == 1 ? 8 : family == 2 ? 20 : 0;
    if (want == 0) return support::fail(invalid());
    if (v.size() < want) return support::fail(StunParseError::truncated(want, v.size()));
    if (v.size() > want) return support::fail(StunParseError::too_large(want, v.size()));
    SocketAddr a;
    a.family = family == 1 ? SocketAddr::Family::V4 : SocketAddr::Family::V6;
    a.port = be16(v.data() + 2);
    std::copy(v.begin() + 4, v.end(), a.ip.begin());
    return a;
}

// Mirror of read_address_layout. There is no bounds check, so the caller must supply at least 8
// bytes for IPv4 or 20 for IPv6. The address is copied as it stands; any XOR has to be applied
// beforehand.
void write_address_layout(const SocketAddr& a, std::span<std::uint8_t> out) {
    out[0] = 0;
    out[1] = a.is_v4() ? 1 : 2;
    out[2] = static_cast<std::uint8_t>(a.port >> 8);
    out[3] = static_cast<std::uint8_t>(a.port);
    std::copy_n(a.ip.begin(), a.is_v4() ? 4 : 16, out.begin() + 4);
}

// Reads one 4-byte entry: a 16-bit algorithm number, then a 16-bit parameter length. The caller
// must pass at least 4 bytes. For example 00 02 00 00 gives number 2.
Result<PasswordAlgorithmValue, StunParseError> read_algorithm_entry(Bytes entry) {
    const auto param_len = be16(entry.data() + 2);
    // Neither accepted algorithm takes parameters here, so a nonzero length is refused. This also
    // lets the list decoder step through entries at a fixed stride of 4.
    if (param_len != 0)
        return support::fail(StunParseError::too_large(4, 4 + std::size_t{param_len}));
    const auto number = be16(entry.data());
    if (number != 1 && number != 2) return support::fail(invalid());
    return static_cast<PasswordAlgorithmValue>(number);
}

void write_algorithm_entry(PasswordAlgorithmValue v, std::uint8_t* out) {
    out[0] = 0;
    out[1] = static_cast<std::uint8_t>(v);
    out[2] = 0;
    out[3] = 0;
}

}  // namespace

// Walks the input one code point at a time: the lead byte gives the number n of continuation bytes
// and the top bits of cp, and each continuation byte adds 6 more bits. C3 A9 gives n = 1 and cp =
// 3, then (3 << 6) | 0x29 = 0xE9. Empty input is valid.
bool is_valid_utf8(Bytes b) {
    std::size_t i = 0;
    while (i < b.size()) {
        const std::uint8_t c = b[i];
        if (c < 0x80) {
            ++i;
            continue;
        }
        std::size_t n;
        std::uint32_t cp;
        if ((c & 0xE0) == 0xC0) {
            n = 1;
            cp = c & 0x1F;
        } else if ((c & 0xF0) == 0xE0) {
            n = 2;
            cp = c & 0x0F;
        } else if ((c & 0xF8) == 0xF0) {
            n = 3;
            cp = c & 0x07;
        } else {
            return false;
        }
        // The sequence needs n + 1 bytes from i on. Without this test a lead byte near the end
        // would make the loop below read past the input.
        if (b.size() - i <= n) return false;
        for (std::size_t k = 1; k <= n; ++k) {
            if ((b[i + k] & 0xC0) != 0x80) return false;
            cp = (cp << 6) | (b[i + k] & 0x3F);
        }
        // Overlong forms, surrogates and values past U+10FFFF are not UTF-8.
        static constexpr std::uint32_t min_for[] = {0, 0x80, 0x800, 0x10000};
        // The table is indexed by n and holds the smallest code point that needs that many
        // continuation bytes. C0 80 decodes to 0, below 0x80, and is refused; ED A0 80 decodes to
        // 0xD800, a surrogate, and is refused too.
        if (cp < min_for[n] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
        i += n + 1;
    }
    return true;
}

// Writes header, value and zero padding at the start of out, which must have room for the padded
// attribute. The header takes the length as 16 bits, so the value must not exceed 65535 bytes; the
// length passed is that of the value without padding.
void write_attribute(AttributeType type, Bytes value, std::span<std::uint8_t> out) {
    write_attribute_header(type, static_cast<std::uint16_t>(value.size()), out);
    std::copy(value.begin(), value.end(), out.begin() + 4);
    // Used as an offset from the start of out, so it counts the 4 header bytes as well. A 5-byte
    // value ends at offset 9, and the bytes up to offset 12 are zeroed.
    const auto end = padded_len(value.size());
    std::fill(out.begin() + 4 + static_cast<std::ptrdiff_t>(value.size()),
              out.begin() + static_cast<std::ptrdiff_t>(end), std::uint8_t{0});
}

std::string hex_display(AttributeType type, Bytes value) {
    std::string out = type.to_string() + ": 0x";
    for (auto b : value) out += fmt::format("{:02x}", b);
    return out;
}

// The hash covers "username:realm", so it holds for one realm only and must be computed again when
// the realm changes.
std::array<std::uint8_t, 32> Userhash::compute(std::string_view username, std::string_view realm) {
    return sha256(std::string(username) + ":" + std::string(realm));
}

// Accepts a full or truncated HMAC of 16, 20, 24, 28 or 32 bytes. The size tests run first, so an
// unaligned length such as 18 is what reaches the IntegrityFailed branch.
Result<MessageIntegritySha256, StunWriteError> MessageIntegritySha256::create(Bytes value) {
    if (value.size() < 16) return support::fail(StunWriteError::too_small(16, value.size()));
    if (value.size() > 32) return support::fail(StunWriteError::too_large(32, value.size()));
    if (value.size() % 4 != 0)
        return support::fail(StunWriteError::of(StunWriteError::Kind::IntegrityFailed));
    return MessageIntegritySha256(std::vector<std::uint8_t>(value.begin(), value.end()));
}

Result<MessageIntegritySha256, StunParseError> MessageIntegritySha256::from_raw(
    const RawAttribute& raw) {
    if (auto r = raw.check_type_and_len(TYPE, LengthRange::closed_range(16, 32)); !r)
        return support::fail(r.error());
    const auto v = raw.value.bytes();
    // The range check alone would let lengths such as 17 through; truncated values must still be a
    // multiple of 4.
    if (v.size() % 4 != 0) return support::fail(invalid());
    return MessageIntegritySha256(std::vector<std::uint8_t>(v.begin(), v.end()));
}

// Supplies the phrase when ErrorCodeBuilder was given none. A code that is not listed gets
// "Unknown" instead of an error; whether the code is in range is decided later by
// ErrorCode::create.
std::string_view default_reason(std::uint16_t code) {
    switch (code) {
        case 300:
            return "Try Alternate";
        case 400:
            return "Bad Request";
        case 401:
            return "Unauthorized";
        case 403:
            return "Forbidden";
        case 420:
            return "Unknown Attribute";
        case 437:
            return "Allocation Mismatch";
        case 438:
            return "Stale Nonce";
        case 440:
            return "Address Family Not Supported";
        case 441:
            return "Wrong Credentials";
        case 442:
            return "Unsupported Transport Protocol";
        case 443:
            return "Peer Address Family Mismatch";
        case 446:
            return "Connection Already Exists";
        case 447:
            return "Connection Timeout or Failure";
        case 486:
            return "Allocation Quota Reached";
        case 487:
            return "Role Conflict";
        case 500:
            return "Server Error";
        case 508:
            return "Insufficient Capacity";
        default:
            return "Unknown";
    }
}

Result<ErrorCode, StunWriteError> ErrorCodeBuilder::build() const {
    // The test is for presence, not content: a reason that was set to an empty string is kept and
    // does not fall back to the default phrase.
    return ErrorCode::create(code_, reason_ ? std::string_view(*reason_) : default_reason(code_));
}

Result<ErrorCode, StunWriteError> ErrorCode::create(std::uint16_t code, std::string_view reason) {
    // These bounds keep code / 100 within 3 to 6, the classes that from_raw accepts, so a code
    // that was built here can be read back.
    if (code < 300 || code > 699)
        return support::fail(StunWriteError::out_of_range(code, 300, 699));
    // Longer reasons do not fit the attribute limit and would be refused by every reader.
    if (reason.size() > MAX_REASON)
        return support::fail(StunWriteError::too_large(MAX_REASON, reason.size()));
    return ErrorCode(code, std::string(reason));
}

Result<ErrorCode, StunParseError> ErrorCode::from_raw(const RawAttribute& raw) {
    // The upper bound leaves 767 - 4 = 763 bytes for the reason phrase after the fixed 4 bytes.
    if (auto r = raw.check_type_and_len(TYPE, LengthRange::closed_range(4, 767)); !r)
        return support::fail(r.error());
    const auto v = raw.value.bytes();
    // The code is split into a hundreds digit in the low 3 bits of byte 2 and the remainder in
    // byte 3: 4 and 1 give 4 * 100 + 1 = 401. The higher bits of byte 2 and the first two bytes
    // are ignored. write_value makes the same split with / and %.
    const unsigned cls = v[2] & 7;
    if (cls < 3 || cls > 6 || v[3] >= 100) return support::fail(invalid());
    const auto reason = v.subspan(4);
    if (!is_valid_utf8(reason)) return support::fail(invalid());
    return ErrorCode(static_cast<std::uint16_t>(cls * 100 + v[3]),
                     std::string(reason.begin(), reason.end()));
}

void ErrorCode::write_value(std::span<std::uint8_t> out) const {
    out[0] = 0;
    out[1] = 0;
    out[2] = static_cast<std::uint8_t>(code_ / 100);
    out[3] = static_cast<std::uint8_t>(code_ % 100);
    std::copy(reason_.begin(), reason_.end(), out.begin() + 4);
}

std::string ErrorCode::to_string() const {
    return fmt::format("{}: {} '{}'", TYPE.to_string(), code_, reason_);
}

Result<UnknownAttributes, StunParseError> UnknownAttributes::from_raw(const RawAttribute& raw) {
    if (auto r = raw.check_type(TYPE); !r) return support::fail(r.error());
    const auto v = raw.value.bytes();
    // Types are 2 bytes each, so an odd length means half an entry: 3 bytes are reported as
    // truncated with 4 expected. An empty value is accepted and gives an empty list.
    if (v.size() % 2 != 0) return support::fail(StunParseError::truncated(v.size() + 1, v.size()));
    std::vector<AttributeType> types;
    for (std::size_t i = 0; i < v.size(); i += 2) types.emplace_back(be16(v.data() + i));
    return UnknownAttributes(std::move(types));
}

void UnknownAttributes::write_value(std::span<std::uint8_t> out) const {
    for (std::size_t i = 0; i < types_.size(); ++i) {
        out[2 * i] = static_cast<std::uint8_t>(types_[i].code >> 8);
        out[2 * i + 1] = static_cast<std::uint8_t>(types_[i].code);
    }
}

std::string UnknownAttributes::to_string() const {
    std::string out = TYPE.to_string() + ": [";
    for (std::size_t i = 0; i < types_.size(); ++i) {
        if (i) out += ", ";
        out += fmt::format("AttributeType({})", types_[i].code);
    }
    return out + "]";
}

std::string_view to_string(PasswordAlgorithmValue v) {
    return v == PasswordAlgorithmValue::MD5 ? "MD5" : "SHA256";
}

// Decodes the first 4-byte entry and keeps nothing of what follows it. Bytes after the first entry
// affect the result only through the check that the length is a multiple of 4.
Result<PasswordAlgorithm, StunParseError> PasswordAlgorithm::from_raw(const RawAttribute& raw) {
    if (auto r = raw.check_type_and_len(TYPE, LengthRange::half_open(4, 65536)); !r)
        return support::fail(r.error());
    const auto v = raw.value.bytes();
    if (v.size() % 4 != 0) return support::fail(invalid());
    auto a = read_algorithm_entry(v.first(4));
    if (!a) return support::fail(a.error());
    return PasswordAlgorithm(*a);
}

void PasswordAlgorithm::write_value(std::span<std::uint8_t> out) const {
    write_algorithm_entry(algorithm_, out.data());
}

std::string PasswordAlgorithm::to_string() const {
    // The qualification is required: inside a member function the unqualified name finds the
    // member to_string, which hides the free function.
    return fmt::format("{}: {}", TYPE.to_string(), coral_msg::to_string(algorithm_));
}

// Keeps the entries in wire order, duplicates included. Order matters, since the long-term client
// takes the first entry it supports. One unknown algorithm or nonzero parameter length rejects the
// whole list.
Result<PasswordAlgorithms, StunParseError> PasswordAlgorithms::from_raw(const RawAttribute& raw) {
    if (auto r = raw.check_type_and_len(TYPE, LengthRange::half_open(4, 65536)); !r)
        return support::fail(r.error());
    const auto v = raw.value.bytes();
    if (v.size() % 4 != 0) return support::fail(invalid());
    std::vector<PasswordAlgorithmValue> algos;
    for (std::size_t i = 0; i < v.size(); i += 4) {
        auto a = read_algorithm_entry(v.subspan(i, 4));
        if (!a) return support::fail(a.error());
        algos.push_back(*a);
    }
    return PasswordAlgorithms(std::move(algos));
}

void PasswordAlgorithms::write_value(std::span<std::uint8_t> out) const {
    for (std::size_t i = 0; i < algorithms_.size(); ++i)
        write_algorithm_entry(algorithms_[i], out.data() + 4 * i);
}

std::string PasswordAlgorithms::to_string() const {
    std::string out = TYPE.to_string() + ": [";
    for (std::size_t i = 0; i < algorithms_.size(); ++i) {
        if (i) out += ", ";
        out += coral_msg::to_string(algorithms_[i]);
    }
    return out + "]";
}

// XORs the port with the top 16 bits of the magic cookie and the address with the cookie bytes.
// XOR undoes itself, so the same call both hides and recovers an address: port 3478 (0x0D96)
// becomes 0x2C84, and applying it again gives 0x0D96.
SocketAddr XorSocketAddr::apply(const SocketAddr& addr, const TransactionId& id) {
    SocketAddr out = addr;
    out.port = static_cast<std::uint16_t>(addr.port ^ 0x2112);
    static constexpr std::uint8_t cookie[4] = {0x21, 0x12, 0xA4, 0x42};
    for (int i = 0; i < 4; ++i) out.ip[i] = static_cast<std::uint8_t>(addr.ip[i] ^ cookie[i]);
    // Only IPv6 uses the transaction ID, for its last 12 bytes. For IPv4 the ID has no influence
    // on the result.
    if (!addr.is_v4()) {
        for (int i = 0; i < 12; ++i)
            out.ip[4 + i] = static_cast<std::uint8_t>(addr.ip[4 + i] ^ id.bytes[i]);
    }
    return out;
}

// Keeps the address in its XORed form, because the transaction ID needed to undo it is not part of
// the attribute. The type is not checked here, so callers that expect a particular one must check
// it first, as XorMappedAddress does.
Result<XorSocketAddr, StunParseError> XorSocketAddr::from_raw(const RawAttribute& raw) {
    auto a = read_address_layout(raw.value.bytes());
    if (!a) return support::fail(a.error());
    return XorSocketAddr(*a);
}

void XorSocketAddr::write_value(std::span<std::uint8_t> out) const {
    write_address_layout(xored_, out);
}

RawAttribute XorSocketAddr::to_raw(AttributeType type) const {
    // write_value has no bounds check, so value_len() must match the 8 or 20 bytes that it fills.
    std::vector<std::uint8_t> v(value_len());
    write_value(v);
    return {type, Data::owned(std::move(v))};
}

std::string XorSocketAddr::to_string() const {
    // An IPv4 address can be recovered with a dummy ID, as apply ignores the ID there. An IPv6
    // address cannot, so its XORed form is shown and marked as such.
    if (xored_.is_v4()) return apply(xored_, TransactionId{}).to_string();
    return "XOR(" + xored_.to_string() + ")";
}

Result<XorMappedAddress, StunParseError> XorMappedAddress::from_raw(const RawAttribute& raw) {
    if (auto r = raw.check_type(TYPE); !r) return support::fail(r.error());
    auto a = XorSocketAddr::from_raw(raw);
    if (!a) return support::fail(a.error());
    return XorMappedAddress(*a);
}

Result<AlternateServer, StunParseError> AlternateServer::from_raw(const RawAttribute& raw) {
    if (auto r = raw.check_type(TYPE); !r) return support::fail(r.error());
    // This address travels without XOR, so the decoded layout is already the real address and no
    // transaction ID is needed.
    auto a = read_address_layout(raw.value.bytes());
    if (!a) return support::fail(a.error());
    return AlternateServer(*a);
}

void AlternateServer::write_value(std::span<std::uint8_t> out) const {
    write_address_layout(addr_, out);
}

// Returns the plain CRC-32, most significant byte first. The XOR belongs to the wire form and is
// applied in write_value.
std::array<std::uint8_t, 4> Fingerprint::compute(ByteList parts) {
    const auto c = crc32(parts);
    return {static_cast<std::uint8_t>(c >> 24), static_cast<std::uint8_t>(c >> 16),
            static_cast<std::uint8_t>(c >> 8), static_cast<std::uint8_t>(c)};
}

Result<Fingerprint, StunParseError> Fingerprint::from_raw(const RawAttribute& raw) {
    if (auto r = raw.check_type_and_len(TYPE, LengthRange::exactly(4)); !r)
        return support::fail(r.error());
    const auto v = raw.value.bytes();
    static constexpr std::uint8_t stun[4] = {0x53, 0x54, 0x55, 0x4E};
    std::array<std::uint8_t, 4> crc{};
    // Removes the XOR so that the stored bytes compare directly with the result of compute. The
    // constant must stay equal to the one in write_value, or a value would not survive a round
    // trip.
    for (int i = 0; i < 4; ++i) crc[i] = static_cast<std::uint8_t>(v[i] ^ stun[i]);
    return Fingerprint(crc);
}

void Fingerprint::write_value(std::span<std::uint8_t> out) const {
    static constexpr std::uint8_t stun[4] = {0x53, 0x54, 0x55, 0x4E};
    for (int i = 0; i < 4; ++i) out[i] = static_cast<std::uint8_t>(crc_[i] ^ stun[i]);
}

// A type without a case here yields nullopt, which leaves the display to the caller. A new
// standard attribute needs its own case to be shown decoded.
std::optional<std::string> print_standard_attribute(const RawAttribute& raw) {
    switch (raw.type.code) {
        case 0x0006:
            return decoded_display<Username>(raw);
        case 0x0008:
            return decoded_display<MessageIntegrity>(raw);
        case 0x0009:
            return decoded_display<ErrorCode>(raw);
        case 0x000A:
            return decoded_display<UnknownAttributes>(raw);
        case 0x0014:
            return decoded_display<Realm>(raw);
        case 0x0015:
            return decoded_display<Nonce>(raw);
        case 0x001C:
            return decoded_display<MessageIntegritySha256>(raw);
        case 0x001D:
            return decoded_display<PasswordAlgorithm>(raw);
        case 0x001E:
            return decoded_display<Userhash>(raw);
        case 0x0020:
            return decoded_display<XorMappedAddress>(raw);
        case 0x8002:
            return decoded_display<PasswordAlgorithms>(raw);
        case 0x8003:
            return decoded_display<AlternateDomain>(raw);
        case 0x8022:
            return decoded_display<Software>(raw);
        case 0x8023:
            return decoded_display<AlternateServer>(raw);
        case 0x8028:
            return decoded_display<Fingerprint>(raw);
        default:
            return std::nullopt;
    }
}

std::array<std::uint8_t, 20> MessageIntegrity::compute(ByteList parts, const IntegrityKey& key) {
    CORAL_SPAN(s, coral_log::integrity(), Trace, "MessageIntegrity::compute", std::string());
    return key.hmac_sha1(parts);
}

bool MessageIntegrity::verify(ByteList parts, const IntegrityKey& key, Bytes expected) {
    CORAL_SPAN(s, coral_log::integrity(), Debug, "MessageIntegrity::verify", std::string());
    // A key marked for SHA-256 cannot vouch for a SHA-1 HMAC, so it fails before anything is
    // computed.
    if (key.key_algorithm() == IntegrityAlgorithm::Sha256) return false;
    const auto computed = compute(parts, key);
    return constant_time_equal(computed, expected);
}

std::array<std::uint8_t, 32> MessageIntegritySha256::compute(ByteList parts,
                                                             const IntegrityKey& key) {
    CORAL_SPAN(s, coral_log::integrity(), Trace, "MessageIntegritySha256::compute", std::string());
    CORAL_LOG(coral_log::integrity(), Trace, "computing sha256 using {}", byte_list_debug(parts));
    return key.hmac_sha256(parts);
}

bool MessageIntegritySha256::verify(ByteList parts, const IntegrityKey& key, Bytes expected) {
    CORAL_SPAN(s, coral_log::integrity(), Debug, "MessageIntegritySha256::verify", std::string());
    if (key.key_algorithm() == IntegrityAlgorithm::Sha1) return false;
    // Bounds the length for the prefix taken below: first() must not be asked for more than the 32
    // computed bytes, and an empty prefix would match anything.
    if (expected.empty() || expected.size() > 32) return false;
    const auto computed = compute(parts, key);
    // The attribute may be truncated, so the computed HMAC is cut to the same length before
    // comparing. For a 16-byte value its first 16 bytes are compared.
    return constant_time_equal(Bytes(computed).first(expected.size()), expected);
}

}  // namespace coral_msg
