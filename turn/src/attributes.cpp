// TURN attribute codecs, displays and their registration.
#include "turn/attributes.hpp"

#include <algorithm>
#include <array>
#include <cstdlib>

#include <fmt/format.h>

namespace reef_msg {

namespace {

// Turns TURN attributes into typed values from wire bytes and back, and renders them as text for
// logs. Parsing checks the type first, and the length where the format fixes it, before a byte is
// read, and reports a mismatch as a StunParseError. Writing fills a span that the caller has
// already sized; no write_value checks it. Multi-byte numbers are big-endian in both directions.
// Two constructors abort the process when given a value the wire format cannot carry.
// register_turn_attributes announces the types and method names to coral_msg.
StunParseError invalid() {
    return StunParseError::of(StunParseError::Kind::InvalidAttributeData);
}

std::uint32_t be32(const std::uint8_t* p) {
    // Each of the upper three bytes is widened to 32 unsigned bits before its shift, so a top byte
    // of 0x80 or more cannot overflow a signed int. For example 00 00 02 58 gives 2 * 256 + 88 =
    // 600.
    return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) |
           p[3];
}

std::array<std::uint8_t, 4> be32_bytes(std::uint32_t v) {
    return {static_cast<std::uint8_t>(v >> 24), static_cast<std::uint8_t>(v >> 16),
            static_cast<std::uint8_t>(v >> 8), static_cast<std::uint8_t>(v)};
}

// The family byte as the address-family attributes and AddressErrorCode send it; the from_raw
// parsers test for the same 1 and 2, so both sides must change together.
std::uint8_t wire_family(AddressFamily f) {
    return f == AddressFamily::IPV4 ? 1 : 2;
}

}  // namespace

std::string_view to_string(AddressFamily f) {
    return f == AddressFamily::IPV4 ? "IPV4" : "IPV6";
}

AddressFamily family_of(const SocketAddr& a) {
    return a.is_v4() ? AddressFamily::IPV4 : AddressFamily::IPV6;
}

template <class Self, std::uint16_t Code>
Result<Self, StunParseError> U32Attribute<Self, Code>::from_raw(const RawAttribute& raw) {
    // The exact length check is what makes the unchecked four-byte read in be32 valid.
    if (auto r = raw.check_type_and_len(TYPE, coral_msg::LengthRange::exactly(4)); !r)
        return support::fail(r.error());
    return Self(be32(raw.value.bytes().data()));
}

template <class Self, std::uint16_t Code>
void U32Attribute<Self, Code>::write_value(std::span<std::uint8_t> out) const {
    const auto v = be32_bytes(value_);
    std::copy(v.begin(), v.end(), out.begin());
}

template <class Self, std::uint16_t Code>
std::string U32Attribute<Self, Code>::to_string() const {
    // Connection ids print as bare hex, other values as quoted decimal: 255 becomes ff for code
    // 0x002A and '255' for a lifetime.
    if constexpr (Code == 0x002A) return fmt::format("{}: {:x}", TYPE.to_string(), value_);
    return fmt::format("{}: '{}'", TYPE.to_string(), value_);
}

// The template bodies live only in this source file, so each attribute built on them needs an
// explicit instantiation here or its users fail to link.
template class U32Attribute<Lifetime, 0x000D>;
template class U32Attribute<ConnectionId, 0x002A>;

Result<ChannelNumber, StunParseError> ChannelNumber::from_raw(const RawAttribute& raw) {
    if (auto r = raw.check_type_and_len(TYPE, coral_msg::LengthRange::exactly(4)); !r)
        return support::fail(r.error());
    const auto v = raw.value.bytes();
    // Only the first two bytes carry the number: 40 01 gives 0x4001, or 16385. The other two are
    // neither checked nor kept, so a nonzero value there does not fail the parse.
    return ChannelNumber(static_cast<std::uint16_t>((v[0] << 8) | v[1]));
}

void ChannelNumber::write_value(std::span<std::uint8_t> out) const {
    out[0] = static_cast<std::uint8_t>(channel_ >> 8);
    out[1] = static_cast<std::uint8_t>(channel_);
    // The padding is written out because the span may hold old contents that would otherwise go
    // out on the wire.
    out[2] = 0;
    out[3] = 0;
}

std::string ChannelNumber::to_string() const {
    return fmt::format("{}: '{}'", TYPE.to_string(), channel_);
}

template <std::uint16_t Code>
Result<XorAddressAttribute<Code>, StunParseError> XorAddressAttribute<Code>::from_raw(
    const RawAttribute& raw) {
    // Code 0x0012 has its length limited to 4 to 20 bytes here; the other code checks only its
    // type and leaves the length to the shared address parser.
    if constexpr (Code == 0x0012) {
        if (auto r = raw.check_type_and_len(TYPE, coral_msg::LengthRange::closed_range(4, 20)); !r)
            return support::fail(r.error());
    } else {
        if (auto r = raw.check_type(TYPE); !r) return support::fail(r.error());
    }
    auto a = coral_msg::XorSocketAddr::from_raw(raw);
    if (!a) return support::fail(a.error());
    return XorAddressAttribute(*a);
}

template class XorAddressAttribute<0x0012>;
template class XorAddressAttribute<0x0016>;

DataAttribute::DataAttribute(Data payload) : data_(std::move(payload)) {
    // A STUN attribute length is a 16-bit field, so a larger payload could not be described on the
    // wire. This is treated as a programming error and ends the process, so callers must limit the
    // size beforehand.
    if (data_.size() > MAX_LEN) {
        std::fputs("DATA payload larger than 65535 bytes\n", stderr);
        std::abort();
    }
}

Result<DataAttribute, StunParseError> DataAttribute::from_raw(const RawAttribute& raw) {
    if (auto r = raw.check_type(TYPE); !r) return support::fail(r.error());
    // The payload is borrowed from the raw attribute, not copied, so the received buffer has to
    // outlive this value.
    return DataAttribute(Data::borrowed(raw.value.bytes()));
}

std::string DataAttribute::to_string() const {
    return fmt::format("{}: len:{}", TYPE.to_string(), data_.size());
}

template <class Self, std::uint16_t Code>
Result<Self, StunParseError> FamilyAttribute<Self, Code>::from_raw(const RawAttribute& raw) {
    if (auto r = raw.check_type_and_len(TYPE, coral_msg::LengthRange::exactly(4)); !r)
        return support::fail(r.error());
    const auto b = raw.value.bytes()[0];
    // IPv6 is accepted for both codes. A 1 is compiled in only for 0x0017; for 0x8000 it falls
    // through to the parse error, which keeps received data away from the aborting
    // AdditionalAddressFamily constructor.
    if (b == 2) return Self(AddressFamily::IPV6);
    // ADDITIONAL-ADDRESS-FAMILY can only add IPv6.
    if constexpr (Code == 0x0017) {
        if (b == 1) return Self(AddressFamily::IPV4);
    }
    return support::fail(invalid());
}

template <class Self, std::uint16_t Code>
void FamilyAttribute<Self, Code>::write_value(std::span<std::uint8_t> out) const {
    out[0] = wire_family(family_);
    out[1] = 0;
    out[2] = 0;
    out[3] = 0;
}

template class FamilyAttribute<RequestedAddressFamily, 0x0017>;
template class FamilyAttribute<AdditionalAddressFamily, 0x8000>;

AdditionalAddressFamily::AdditionalAddressFamily(AddressFamily f) : FamilyAttribute(f) {
    // Reached with IPv4 only from local code, since from_raw refuses that family before
    // constructing.
    if (f == AddressFamily::IPV4) {
        std::fputs("IPv4 is not supported in AdditionalAddressFamily\n", stderr);
        std::abort();
    }
}

Result<EvenPort, StunParseError> EvenPort::from_raw(const RawAttribute& raw) {
    if (auto r = raw.check_type_and_len(TYPE, coral_msg::LengthRange::exactly(1)); !r)
        return support::fail(r.error());
    // Only the top bit counts: 0x80 and 0xFF give true, 0x7F gives false.
    return EvenPort((raw.value.bytes()[0] & 0x80) != 0);
}

Result<RequestedTransport, StunParseError> RequestedTransport::from_raw(const RawAttribute& raw) {
    if (auto r = raw.check_type_and_len(TYPE, coral_msg::LengthRange::exactly(4)); !r)
        return support::fail(r.error());
    // The protocol number is taken as it comes, with no check for a supported value, so the user
    // of the attribute has to judge it. The three bytes after it are not read.
    return RequestedTransport(raw.value.bytes()[0]);
}

void RequestedTransport::write_value(std::span<std::uint8_t> out) const {
    out[0] = protocol_;
    out[1] = 0;
    out[2] = 0;
    out[3] = 0;
}

std::string RequestedTransport::to_string() const {
    // fmt prints an 8-bit unsigned value as a number, not a character, so 17 appears as 17.
    return fmt::format("{}: {}", TYPE.to_string(), protocol_);
}

Result<DontFragment, StunParseError> DontFragment::from_raw(const RawAttribute& raw) {
    // The attribute's presence is its whole meaning, so any value bytes make it invalid.
    if (auto r = raw.check_type_and_len(TYPE, coral_msg::LengthRange::exactly(0)); !r)
        return support::fail(r.error());
    return DontFragment{};
}

Result<ReservationToken, StunParseError> ReservationToken::from_raw(const RawAttribute& raw) {
    if (auto r = raw.check_type_and_len(TYPE, coral_msg::LengthRange::exactly(8)); !r)
        return support::fail(r.error());
    const auto v = raw.value.bytes();
    // The high word is widened to 64 bits before the shift, which would otherwise be undefined on
    // a 32-bit value. Bytes 01 to 08 give 0x0102030405060708.
    return ReservationToken((std::uint64_t{be32(v.data())} << 32) | be32(v.data() + 4));
}

void ReservationToken::write_value(std::span<std::uint8_t> out) const {
    // The shift runs from 56 for the first byte down to 0 for the eighth, most significant byte
    // first, matching from_raw.
    for (int i = 0; i < 8; ++i) out[i] = static_cast<std::uint8_t>(token_ >> (56 - 8 * i));
}

std::string ReservationToken::to_string() const {
    return fmt::format("{}: 0x{:x}", TYPE.to_string(), token_);
}

Result<AddressErrorCode, StunParseError> AddressErrorCode::from_raw(const RawAttribute& raw) {
    if (auto r = raw.check_type(TYPE); !r) return support::fail(r.error());
    // The value is an ERROR-CODE value whose first reserved byte holds the family.
    auto e = coral_msg::ErrorCode::from_raw(
        RawAttribute::create(coral_msg::ERROR_CODE, raw.value.bytes()));
    if (!e) return support::fail(e.error());
    // Only the type was checked above, so the ErrorCode parse has to come first and turn away a
    // value too short to hold this byte.
    const auto b = raw.value.bytes()[0];
    if (b != 1 && b != 2) return support::fail(invalid());
    return AddressErrorCode(b == 1 ? AddressFamily::IPV4 : AddressFamily::IPV6, std::move(*e));
}

// An ERROR-CODE value whose first reserved byte holds the family.
void AddressErrorCode::write_value(std::span<std::uint8_t> out) const {
    // The order matters: the error code writes its own reserved bytes, and the family then
    // replaces the first of them. Swapped, the family would be overwritten.
    error_.write_value(out);
    out[0] = wire_family(family_);
}

std::string AddressErrorCode::to_string() const {
    // The qualified name is needed because the member to_string hides the free function for
    // address families.
    return fmt::format("{}: {} {}", TYPE.to_string(), reef_msg::to_string(family_),
                       error_.to_string());
}

Result<Icmp, StunParseError> Icmp::from_raw(const RawAttribute& raw) {
    if (auto r = raw.check_type_and_len(TYPE, coral_msg::LengthRange::exactly(8)); !r)
        return support::fail(r.error());
    const auto v = raw.value.bytes();
    // Bytes 0 and 1 are skipped. For example 00 00 03 04 00 00 05 DC gives type 3, code 4 and data
    // 1500.
    return Icmp(v[2], v[3], be32(v.data() + 4));
}

void Icmp::write_value(std::span<std::uint8_t> out) const {
    const auto d = be32_bytes(data_);
    const std::array<std::uint8_t, 8> v{0, 0, type_, code_, d[0], d[1], d[2], d[3]};
    std::copy(v.begin(), v.end(), out.begin());
}

std::string Icmp::to_string() const {
    return fmt::format("{}: type:{}, code:{}, data:{}", TYPE.to_string(), type_, code_, data_);
}

// An ordinary function, not a static initializer, so it has an effect only once the program calls
// it. A new attribute or method needs its own line here.
void register_turn_attributes() {
    using coral_msg::register_attribute;
    register_attribute<XorPeerAddress>("XorPeerAddress");
    register_attribute<XorRelayedAddress>("XorRelayedAddress");
    register_attribute<ChannelNumber>("ChannelNumber");
    register_attribute<DataAttribute>("Data");
    register_attribute<EvenPort>("EvenPort");
    register_attribute<DontFragment>("DontFragment");
    register_attribute<Lifetime>("Lifetime");
    register_attribute<ReservationToken>("ReservationToken");
    register_attribute<RequestedTransport>("RequestedTransport");
    register_attribute<RequestedAddressFamily>("RequestedAddressFamily");
    register_attribute<ConnectionId>("ConnectionId");
    register_attribute<AdditionalAddressFamily>("AdditionalAddressFamily");
    register_attribute<AddressErrorCode>("AddressErrorCode");
    register_attribute<Icmp>("Icmp");

    using coral_msg::register_method_name;
    register_method_name(ALLOCATE, "ALLOCATE");
    register_method_name(REFRESH, "REFRESH");
    register_method_name(SEND, "SEND");
    register_method_name(DATA, "DATA");
    register_method_name(CREATE_PERMISSION, "CREATE_PERMISSION");
    register_method_name(CHANNEL_BIND, "CHANNEL_BIND");
    register_method_name(CONNECT, "CONNECT");
    register_method_name(CONNECTION_BIND, "CONNECTION_BIND");
    register_method_name(CONNECTION_ATTEMPT, "CONNECTION_ATTEMPT");
}

}  // namespace reef_msg
