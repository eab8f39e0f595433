// TURN attribute codecs, displays and their registration.
#include "turn/attributes.hpp"

#include <array>
#include <cstdlib>

#include <fmt/format.h>

namespace reef_msg {

namespace {

StunParseError invalid() { return StunParseError::of(StunParseError::Kind::InvalidAttributeData); }

std::uint32_t be32(const std::uint8_t* p) {
    return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | p[3];
}

std::array<std::uint8_t, 4> be32_bytes(std::uint32_t v) {
    return {static_cast<std::uint8_t>(v >> 24), static_cast<std::uint8_t>(v >> 16), static_cast<std::uint8_t>(v >> 8),
            static_cast<std::uint8_t>(v)};
}

RawAttribute owned(AttributeType t, Bytes value) { return {t, Data::owned(std::vector<std::uint8_t>(value.begin(), value.end()))}; }

std::uint8_t wire_family(AddressFamily f) { return f == AddressFamily::IPV4 ? 1 : 2; }

template <class A>
bool print(const RawAttribute& raw, std::string& out) {
    auto a = A::from_raw(raw);
    out += a ? a->to_string() : coral_msg::malformed_display(raw);
    return true;
}

}  // namespace

std::string_view to_string(AddressFamily f) { return f == AddressFamily::IPV4 ? "IPV4" : "IPV6"; }

AddressFamily family_of(const SocketAddr& a) { return a.is_v4() ? AddressFamily::IPV4 : AddressFamily::IPV6; }

template <std::uint16_t Code>
Result<U32Attribute<Code>, StunParseError> U32Attribute<Code>::from_raw(const RawAttribute& raw) {
    if (auto r = raw.check_type_and_len(TYPE, coral_msg::LengthRange::exactly(4)); !r) return support::fail(r.error());
    return U32Attribute(be32(raw.value.bytes().data()));
}

template <std::uint16_t Code>
void U32Attribute<Code>::write_into(std::span<std::uint8_t> out) const {
    coral_msg::write_attribute(TYPE, be32_bytes(value_), out);
}

template <std::uint16_t Code>
RawAttribute U32Attribute<Code>::to_raw() const {
    return owned(TYPE, be32_bytes(value_));
}

template <std::uint16_t Code>
std::string U32Attribute<Code>::to_string() const {
    if constexpr (Code == 0x002A) return fmt::format("{}: {:x}", TYPE.to_string(), value_);
    return fmt::format("{}: '{}'", TYPE.to_string(), value_);
}

template class U32Attribute<0x000D>;
template class U32Attribute<0x002A>;

Result<Lifetime, StunParseError> Lifetime::from_raw(const RawAttribute& raw) {
    auto r = U32Attribute::from_raw(raw);
    if (!r) return support::fail(r.error());
    return Lifetime(*r);
}

Result<ConnectionId, StunParseError> ConnectionId::from_raw(const RawAttribute& raw) {
    auto r = U32Attribute::from_raw(raw);
    if (!r) return support::fail(r.error());
    return ConnectionId(*r);
}

Result<ChannelNumber, StunParseError> ChannelNumber::from_raw(const RawAttribute& raw) {
    if (auto r = raw.check_type_and_len(TYPE, coral_msg::LengthRange::exactly(4)); !r) return support::fail(r.error());
    const auto v = raw.value.bytes();
    return ChannelNumber(static_cast<std::uint16_t>((v[0] << 8) | v[1]));
}

void ChannelNumber::write_into(std::span<std::uint8_t> out) const {
    const std::array<std::uint8_t, 4> v{static_cast<std::uint8_t>(channel_ >> 8), static_cast<std::uint8_t>(channel_), 0, 0};
    coral_msg::write_attribute(TYPE, v, out);
}

RawAttribute ChannelNumber::to_raw() const {
    const std::array<std::uint8_t, 4> v{static_cast<std::uint8_t>(channel_ >> 8), static_cast<std::uint8_t>(channel_), 0, 0};
    return owned(TYPE, v);
}

std::string ChannelNumber::to_string() const { return fmt::format("{}: '{}'", TYPE.to_string(), channel_); }

template <std::uint16_t Code>
Result<XorAddressAttribute<Code>, StunParseError> XorAddressAttribute<Code>::from_raw(const RawAttribute& raw) {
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

template <std::uint16_t Code>
void XorAddressAttribute<Code>::write_into(std::span<std::uint8_t> out) const {
    coral_msg::write_attribute_header(TYPE, static_cast<std::uint16_t>(value_len()), out);
    addr_.write_value(out.subspan(4));
}

template class XorAddressAttribute<0x0012>;
template class XorAddressAttribute<0x0016>;

DataAttribute::DataAttribute(Data payload) : data_(std::move(payload)) {
    if (data_.size() > MAX_LEN) {
        std::fputs("DATA payload larger than 65535 bytes\n", stderr);
        std::abort();
    }
}

Result<DataAttribute, StunParseError> DataAttribute::from_raw(const RawAttribute& raw) {
    if (auto r = raw.check_type(TYPE); !r) return support::fail(r.error());
    return DataAttribute(Data::borrowed(raw.value.bytes()));
}

void DataAttribute::write_into(std::span<std::uint8_t> out) const { coral_msg::write_attribute(TYPE, data_.bytes(), out); }

std::string DataAttribute::to_string() const { return fmt::format("{}: len:{}", TYPE.to_string(), data_.size()); }

template <std::uint16_t Code>
Result<FamilyAttribute<Code>, StunParseError> FamilyAttribute<Code>::from_raw(const RawAttribute& raw) {
    if (auto r = raw.check_type_and_len(TYPE, coral_msg::LengthRange::exactly(4)); !r) return support::fail(r.error());
    const auto b = raw.value.bytes()[0];
    if (b == 2) return FamilyAttribute(AddressFamily::IPV6);
    // ADDITIONAL-ADDRESS-FAMILY can only add IPv6.
    if (b == 1 && Code == 0x0017) return FamilyAttribute(AddressFamily::IPV4);
    return support::fail(invalid());
}

template <std::uint16_t Code>
void FamilyAttribute<Code>::write_into(std::span<std::uint8_t> out) const {
    const std::array<std::uint8_t, 4> v{wire_family(family_), 0, 0, 0};
    coral_msg::write_attribute(TYPE, v, out);
}

template <std::uint16_t Code>
RawAttribute FamilyAttribute<Code>::to_raw() const {
    const std::array<std::uint8_t, 4> v{wire_family(family_), 0, 0, 0};
    return owned(TYPE, v);
}

template class FamilyAttribute<0x0017>;
template class FamilyAttribute<0x8000>;

AdditionalAddressFamily::AdditionalAddressFamily(AddressFamily f) : FamilyAttribute(f) {
    if (f == AddressFamily::IPV4) {
        std::fputs("IPv4 is not supported in AdditionalAddressFamily\n", stderr);
        std::abort();
    }
}

Result<EvenPort, StunParseError> EvenPort::from_raw(const RawAttribute& raw) {
    if (auto r = raw.check_type_and_len(TYPE, coral_msg::LengthRange::exactly(1)); !r) return support::fail(r.error());
    return EvenPort((raw.value.bytes()[0] & 0x80) != 0);
}

void EvenPort::write_into(std::span<std::uint8_t> out) const {
    const std::array<std::uint8_t, 1> v{static_cast<std::uint8_t>(reserve_ ? 0x80 : 0)};
    coral_msg::write_attribute(TYPE, v, out);
}

RawAttribute EvenPort::to_raw() const {
    const std::array<std::uint8_t, 1> v{static_cast<std::uint8_t>(reserve_ ? 0x80 : 0)};
    return owned(TYPE, v);
}

Result<RequestedTransport, StunParseError> RequestedTransport::from_raw(const RawAttribute& raw) {
    if (auto r = raw.check_type_and_len(TYPE, coral_msg::LengthRange::exactly(4)); !r) return support::fail(r.error());
    return RequestedTransport(raw.value.bytes()[0]);
}

void RequestedTransport::write_into(std::span<std::uint8_t> out) const {
    const std::array<std::uint8_t, 4> v{protocol_, 0, 0, 0};
    coral_msg::write_attribute(TYPE, v, out);
}

RawAttribute RequestedTransport::to_raw() const {
    const std::array<std::uint8_t, 4> v{protocol_, 0, 0, 0};
    return owned(TYPE, v);
}

std::string RequestedTransport::to_string() const { return fmt::format("{}: {}", TYPE.to_string(), protocol_); }

Result<DontFragment, StunParseError> DontFragment::from_raw(const RawAttribute& raw) {
    if (auto r = raw.check_type_and_len(TYPE, coral_msg::LengthRange::exactly(0)); !r) return support::fail(r.error());
    return DontFragment{};
}

void DontFragment::write_into(std::span<std::uint8_t> out) const { coral_msg::write_attribute_header(TYPE, 0, out); }

Result<ReservationToken, StunParseError> ReservationToken::from_raw(const RawAttribute& raw) {
    if (auto r = raw.check_type_and_len(TYPE, coral_msg::LengthRange::exactly(8)); !r) return support::fail(r.error());
    const auto v = raw.value.bytes();
    return ReservationToken((std::uint64_t{be32(v.data())} << 32) | be32(v.data() + 4));
}

void ReservationToken::write_into(std::span<std::uint8_t> out) const { to_raw().write_into(out); }

RawAttribute ReservationToken::to_raw() const {
    std::vector<std::uint8_t> v(8);
    for (int i = 0; i < 8; ++i) v[i] = static_cast<std::uint8_t>(token_ >> (56 - 8 * i));
    return {TYPE, Data::owned(std::move(v))};
}

std::string ReservationToken::to_string() const { return fmt::format("{}: 0x{:x}", TYPE.to_string(), token_); }

Result<AddressErrorCode, StunParseError> AddressErrorCode::from_raw(const RawAttribute& raw) {
    if (auto r = raw.check_type(TYPE); !r) return support::fail(r.error());
    // The value is an ERROR-CODE value whose first reserved byte holds the family.
    auto e = coral_msg::ErrorCode::from_raw(RawAttribute::create(coral_msg::ERROR_CODE, raw.value.bytes()));
    if (!e) return support::fail(e.error());
    const auto b = raw.value.bytes()[0];
    if (b != 1 && b != 2) return support::fail(invalid());
    return AddressErrorCode(b == 1 ? AddressFamily::IPV4 : AddressFamily::IPV6, std::move(*e));
}

void AddressErrorCode::write_into(std::span<std::uint8_t> out) const { to_raw().write_into(out); }

RawAttribute AddressErrorCode::to_raw() const {
    auto inner = error_.to_raw();
    const auto b = inner.value.bytes();
    std::vector<std::uint8_t> v(b.begin(), b.end());
    v[0] = wire_family(family_);
    return {TYPE, Data::owned(std::move(v))};
}

std::string AddressErrorCode::to_string() const {
    return fmt::format("{}: {} {}", TYPE.to_string(), reef_msg::to_string(family_), error_.to_string());
}

Result<Icmp, StunParseError> Icmp::from_raw(const RawAttribute& raw) {
    if (auto r = raw.check_type_and_len(TYPE, coral_msg::LengthRange::exactly(8)); !r) return support::fail(r.error());
    const auto v = raw.value.bytes();
    return Icmp(v[2], v[3], be32(v.data() + 4));
}

void Icmp::write_into(std::span<std::uint8_t> out) const { to_raw().write_into(out); }

RawAttribute Icmp::to_raw() const {
    const auto d = be32_bytes(data_);
    return {TYPE, Data::owned({0, 0, type_, code_, d[0], d[1], d[2], d[3]})};
}

std::string Icmp::to_string() const {
    return fmt::format("{}: type:{}, code:{}, data:{}", TYPE.to_string(), type_, code_, data_);
}

void register_turn_attributes() {
    using coral_msg::register_attribute_name;
    using coral_msg::register_attribute_printer;
    register_attribute_printer(XOR_PEER_ADDRESS, print<XorPeerAddress>);
    register_attribute_name(XOR_PEER_ADDRESS, "XorPeerAddress");
    register_attribute_printer(XOR_RELAYED_ADDRESS, print<XorRelayedAddress>);
    register_attribute_name(XOR_RELAYED_ADDRESS, "XorRelayedAddress");
    register_attribute_printer(CHANNEL_NUMBER, print<ChannelNumber>);
    register_attribute_name(CHANNEL_NUMBER, "ChannelNumber");
    register_attribute_printer(DATA_ATTR, print<DataAttribute>);
    register_attribute_name(DATA_ATTR, "Data");
    register_attribute_printer(EVEN_PORT, print<EvenPort>);
    register_attribute_name(EVEN_PORT, "EvenPort");
    register_attribute_printer(DONT_FRAGMENT, print<DontFragment>);
    register_attribute_name(DONT_FRAGMENT, "DontFragment");
    register_attribute_printer(LIFETIME, print<Lifetime>);
    register_attribute_name(LIFETIME, "Lifetime");
    register_attribute_printer(RESERVATION_TOKEN, print<ReservationToken>);
    register_attribute_name(RESERVATION_TOKEN, "ReservationToken");
    register_attribute_printer(REQUESTED_TRANSPORT, print<RequestedTransport>);
    register_attribute_name(REQUESTED_TRANSPORT, "RequestedTransport");
    register_attribute_printer(REQUESTED_ADDRESS_FAMILY, print<RequestedAddressFamily>);
    register_attribute_name(REQUESTED_ADDRESS_FAMILY, "RequestedAddressFamily");
    register_attribute_printer(CONNECTION_ID, print<ConnectionId>);
    register_attribute_name(CONNECTION_ID, "ConnectionId");
    register_attribute_printer(ADDITIONAL_ADDRESS_FAMILY, print<AdditionalAddressFamily>);
    register_attribute_name(ADDITIONAL_ADDRESS_FAMILY, "AdditionalAddressFamily");
    register_attribute_printer(ADDRESS_ERROR_CODE, print<AddressErrorCode>);
    register_attribute_name(ADDRESS_ERROR_CODE, "AddressErrorCode");
    register_attribute_printer(ICMP, print<Icmp>);
    register_attribute_name(ICMP, "Icmp");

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
