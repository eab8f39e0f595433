// The TURN methods and attributes (RFC 8656, and RFC 6062 for TCP allocations): values, limits,
// constructors, writing, decoding from a raw attribute, displays and their registration.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "stun/attributes.hpp"
#include "stun/types.hpp"

namespace reef_msg {

using coral_msg::AttributeType;
using coral_msg::Bytes;
using coral_msg::Data;
using coral_msg::RawAttribute;
using coral_msg::SocketAddr;
using coral_msg::StunParseError;
using coral_msg::TransactionId;
using support::Result;

inline constexpr std::uint16_t ALLOCATE = 3;
inline constexpr std::uint16_t REFRESH = 4;
inline constexpr std::uint16_t SEND = 6;
inline constexpr std::uint16_t DATA = 7;
inline constexpr std::uint16_t CREATE_PERMISSION = 8;
inline constexpr std::uint16_t CHANNEL_BIND = 9;
inline constexpr std::uint16_t CONNECT = 10;
inline constexpr std::uint16_t CONNECTION_BIND = 11;
inline constexpr std::uint16_t CONNECTION_ATTEMPT = 12;

inline constexpr AttributeType CHANNEL_NUMBER{0x000C};
inline constexpr AttributeType LIFETIME{0x000D};
inline constexpr AttributeType XOR_PEER_ADDRESS{0x0012};
inline constexpr AttributeType DATA_ATTR{0x0013};
inline constexpr AttributeType XOR_RELAYED_ADDRESS{0x0016};
inline constexpr AttributeType REQUESTED_ADDRESS_FAMILY{0x0017};
inline constexpr AttributeType EVEN_PORT{0x0018};
inline constexpr AttributeType REQUESTED_TRANSPORT{0x0019};
inline constexpr AttributeType DONT_FRAGMENT{0x001A};
inline constexpr AttributeType RESERVATION_TOKEN{0x0022};
inline constexpr AttributeType CONNECTION_ID{0x002A};
inline constexpr AttributeType ADDITIONAL_ADDRESS_FAMILY{0x8000};
inline constexpr AttributeType ADDRESS_ERROR_CODE{0x8001};
inline constexpr AttributeType ICMP{0x8004};

// Held in one byte; 1 (IPv4) and 2 (IPv6) on the wire.
enum class AddressFamily : std::uint8_t { IPV4 = 0, IPV6 = 1 };
std::string_view to_string(AddressFamily f);  // "IPV4", "IPV6"
AddressFamily family_of(const SocketAddr& a);

// A fixed 4-byte number attribute (LIFETIME, CONNECTION-ID).
template <std::uint16_t Code>
class U32Attribute {
public:
    static constexpr AttributeType TYPE{Code};
    explicit U32Attribute(std::uint32_t v) : value_(v) {}
    static Result<U32Attribute, StunParseError> from_raw(const RawAttribute& raw);
    std::uint32_t value() const { return value_; }
    AttributeType get_type() const { return TYPE; }
    std::size_t value_len() const { return 4; }
    void write_into(std::span<std::uint8_t> out) const;
    RawAttribute to_raw() const;
    std::string to_string() const;
    bool operator==(const U32Attribute&) const = default;

private:
    std::uint32_t value_;
};

class Lifetime : public U32Attribute<0x000D> {
public:
    using U32Attribute::U32Attribute;
    Lifetime(U32Attribute a) : U32Attribute(a) {}  // NOLINT
    static Result<Lifetime, StunParseError> from_raw(const RawAttribute& raw);
    std::uint32_t seconds() const { return value(); }
};

class ConnectionId : public U32Attribute<0x002A> {
public:
    using U32Attribute::U32Attribute;
    ConnectionId(U32Attribute a) : U32Attribute(a) {}  // NOLINT
    static Result<ConnectionId, StunParseError> from_raw(const RawAttribute& raw);
    std::uint32_t id() const { return value(); }
};

class ChannelNumber {
public:
    static constexpr AttributeType TYPE = CHANNEL_NUMBER;
    explicit ChannelNumber(std::uint16_t c) : channel_(c) {}
    static Result<ChannelNumber, StunParseError> from_raw(const RawAttribute& raw);
    std::uint16_t channel() const { return channel_; }
    AttributeType get_type() const { return TYPE; }
    std::size_t value_len() const { return 4; }
    void write_into(std::span<std::uint8_t> out) const;
    RawAttribute to_raw() const;
    std::string to_string() const;

private:
    std::uint16_t channel_;
};

// XOR-PEER-ADDRESS and XOR-RELAYED-ADDRESS: the address kept in its XOR'ed form.
template <std::uint16_t Code>
class XorAddressAttribute {
public:
    static constexpr AttributeType TYPE{Code};
    XorAddressAttribute(const SocketAddr& addr, const TransactionId& id)
        : addr_(coral_msg::XorSocketAddr::create(addr, id)) {}
    static Result<XorAddressAttribute, StunParseError> from_raw(const RawAttribute& raw);
    SocketAddr addr(const TransactionId& id) const { return addr_.addr(id); }
    const coral_msg::XorSocketAddr& xor_addr() const { return addr_; }
    AttributeType get_type() const { return TYPE; }
    std::size_t value_len() const { return addr_.value_len(); }
    void write_into(std::span<std::uint8_t> out) const;
    RawAttribute to_raw() const { return addr_.to_raw(TYPE); }
    std::string to_string() const { return TYPE.to_string() + ": " + addr_.to_string(); }

private:
    explicit XorAddressAttribute(const coral_msg::XorSocketAddr& a) : addr_(a) {}
    coral_msg::XorSocketAddr addr_;
};
using XorPeerAddress = XorAddressAttribute<0x0012>;
using XorRelayedAddress = XorAddressAttribute<0x0016>;

// DATA: the payload, borrowed from the message it was read from or owned.
class DataAttribute {
public:
    static constexpr AttributeType TYPE = DATA_ATTR;
    static constexpr std::size_t MAX_LEN = 65535;
    // At most MAX_LEN bytes: a longer payload is a programming error.
    explicit DataAttribute(Data payload);
    static Result<DataAttribute, StunParseError> from_raw(const RawAttribute& raw);
    Bytes data() const { return data_.bytes(); }
    AttributeType get_type() const { return TYPE; }
    std::size_t value_len() const { return data_.size(); }
    void write_into(std::span<std::uint8_t> out) const;
    RawAttribute to_raw() const { return RawAttribute::create(TYPE, data_.bytes()); }
    std::string to_string() const;

private:
    Data data_;
};

template <std::uint16_t Code>
class FamilyAttribute {
public:
    static constexpr AttributeType TYPE{Code};
    static Result<FamilyAttribute, StunParseError> from_raw(const RawAttribute& raw);
    AddressFamily family() const { return family_; }
    AttributeType get_type() const { return TYPE; }
    std::size_t value_len() const { return 4; }
    void write_into(std::span<std::uint8_t> out) const;
    RawAttribute to_raw() const;
    std::string to_string() const { return TYPE.to_string() + ": " + std::string(reef_msg::to_string(family_)); }

protected:
    explicit FamilyAttribute(AddressFamily f) : family_(f) {}
    AddressFamily family_;
};

class RequestedAddressFamily : public FamilyAttribute<0x0017> {
public:
    explicit RequestedAddressFamily(AddressFamily f) : FamilyAttribute(f) {}
    RequestedAddressFamily(FamilyAttribute a) : FamilyAttribute(a) {}  // NOLINT
};

class AdditionalAddressFamily : public FamilyAttribute<0x8000> {
public:
    // IPv6 only: IPv4 is a programming error.
    explicit AdditionalAddressFamily(AddressFamily f);
    AdditionalAddressFamily(FamilyAttribute a) : FamilyAttribute(a) {}  // NOLINT
};

class EvenPort {
public:
    static constexpr AttributeType TYPE = EVEN_PORT;
    explicit EvenPort(bool reserve) : reserve_(reserve) {}
    static Result<EvenPort, StunParseError> from_raw(const RawAttribute& raw);
    bool requested() const { return reserve_; }
    AttributeType get_type() const { return TYPE; }
    std::size_t value_len() const { return 1; }
    void write_into(std::span<std::uint8_t> out) const;
    RawAttribute to_raw() const;
    std::string to_string() const { return TYPE.to_string() + (reserve_ ? ": true" : ": false"); }

private:
    bool reserve_;
};

class RequestedTransport {
public:
    static constexpr AttributeType TYPE = REQUESTED_TRANSPORT;
    static constexpr std::uint8_t UDP = 17, TCP = 6;
    explicit RequestedTransport(std::uint8_t protocol) : protocol_(protocol) {}
    static Result<RequestedTransport, StunParseError> from_raw(const RawAttribute& raw);
    std::uint8_t protocol() const { return protocol_; }
    AttributeType get_type() const { return TYPE; }
    std::size_t value_len() const { return 4; }
    void write_into(std::span<std::uint8_t> out) const;
    RawAttribute to_raw() const;
    std::string to_string() const;

private:
    std::uint8_t protocol_;
};

class DontFragment {
public:
    static constexpr AttributeType TYPE = DONT_FRAGMENT;
    static Result<DontFragment, StunParseError> from_raw(const RawAttribute& raw);
    AttributeType get_type() const { return TYPE; }
    std::size_t value_len() const { return 0; }
    void write_into(std::span<std::uint8_t> out) const;
    RawAttribute to_raw() const { return RawAttribute::create(TYPE, {}); }
    std::string to_string() const { return TYPE.to_string(); }
};

class ReservationToken {
public:
    static constexpr AttributeType TYPE = RESERVATION_TOKEN;
    explicit ReservationToken(std::uint64_t t) : token_(t) {}
    static Result<ReservationToken, StunParseError> from_raw(const RawAttribute& raw);
    std::uint64_t token() const { return token_; }
    AttributeType get_type() const { return TYPE; }
    std::size_t value_len() const { return 8; }
    void write_into(std::span<std::uint8_t> out) const;
    RawAttribute to_raw() const;
    std::string to_string() const;

private:
    std::uint64_t token_;
};

class AddressErrorCode {
public:
    static constexpr AttributeType TYPE = ADDRESS_ERROR_CODE;
    AddressErrorCode(AddressFamily f, coral_msg::ErrorCode e) : family_(f), error_(std::move(e)) {}
    static Result<AddressErrorCode, StunParseError> from_raw(const RawAttribute& raw);
    AddressFamily family() const { return family_; }
    const coral_msg::ErrorCode& error() const { return error_; }
    AttributeType get_type() const { return TYPE; }
    std::size_t value_len() const { return error_.value_len(); }
    void write_into(std::span<std::uint8_t> out) const;
    RawAttribute to_raw() const;
    std::string to_string() const;

private:
    AddressFamily family_;
    coral_msg::ErrorCode error_;
};

class Icmp {
public:
    static constexpr AttributeType TYPE = ICMP;
    Icmp(std::uint8_t type, std::uint8_t code, std::uint32_t data) : type_(type), code_(code), data_(data) {}
    static Result<Icmp, StunParseError> from_raw(const RawAttribute& raw);
    std::uint8_t icmp_type() const { return type_; }
    std::uint8_t icmp_code() const { return code_; }
    std::uint32_t error_data() const { return data_; }
    AttributeType get_type() const { return TYPE; }
    std::size_t value_len() const { return 8; }
    void write_into(std::span<std::uint8_t> out) const;
    RawAttribute to_raw() const;
    std::string to_string() const;

private:
    std::uint8_t type_, code_;
    std::uint32_t data_;
};

// Enters the fourteen attributes (printer, then name) and nine methods into the STUN layer's
// registry; repeating it stores the same entries again.
void register_turn_attributes();

}  // namespace reef_msg
