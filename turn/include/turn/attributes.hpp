// The TURN methods and attributes (RFC 8656, and RFC 6062 for TCP allocations): values, limits,
// constructors, writing, decoding from a raw attribute, displays and their registration.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "stun/attribute_base.hpp"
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

// Gives each TURN attribute a small value type that is built from typed fields or decoded by
// from_raw(), which returns the attribute or a parse error. For writing, the fixed-layout types
// report value_len() and fill a buffer of that size in write_value(), while those whose bytes need
// no encoding return them from value_bytes(). Three templates hold the formats that several
// attributes share, and their code arguments repeat the numbers of the constants here, so the two
// must change together.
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
// The suffix is needed because DATA already names the method, 7, in this namespace.
inline constexpr AttributeType DATA_ATTR{0x0013};
inline constexpr AttributeType XOR_RELAYED_ADDRESS{0x0016};
inline constexpr AttributeType REQUESTED_ADDRESS_FAMILY{0x0017};
inline constexpr AttributeType EVEN_PORT{0x0018};
inline constexpr AttributeType REQUESTED_TRANSPORT{0x0019};
inline constexpr AttributeType DONT_FRAGMENT{0x001A};
inline constexpr AttributeType RESERVATION_TOKEN{0x0022};
inline constexpr AttributeType CONNECTION_ID{0x002A};
// STUN lets a receiver ignore unknown attributes from 0x8000 up but not those below, so the code
// decides how an older peer reacts.
inline constexpr AttributeType ADDITIONAL_ADDRESS_FAMILY{0x8000};
inline constexpr AttributeType ADDRESS_ERROR_CODE{0x8001};
inline constexpr AttributeType ICMP{0x8004};

// Held in one byte; 1 (IPv4) and 2 (IPv6) on the wire.
enum class AddressFamily : std::uint8_t { IPV4 = 0, IPV6 = 1 };
std::string_view to_string(AddressFamily f);  // "IPV4", "IPV6"
// Lets a family attribute be chosen from an address at hand.
AddressFamily family_of(const SocketAddr& a);

// A fixed 4-byte number attribute (LIFETIME, CONNECTION-ID), decoded as the attribute `Self`.
template <class Self, std::uint16_t Code>
class U32Attribute : public coral_msg::AttributeBase<Self, AttributeType{Code}> {
public:
    using coral_msg::AttributeBase<Self, AttributeType{Code}>::TYPE;
    explicit U32Attribute(std::uint32_t v) : value_(v) {}
    static Result<Self, StunParseError> from_raw(const RawAttribute& raw);
    std::uint32_t value() const { return value_; }
    std::size_t value_len() const { return 4; }
    void write_value(std::span<std::uint8_t> out) const;
    std::string to_string() const;
    bool operator==(const U32Attribute&) const = default;

private:
    std::uint32_t value_;
};

// Passing itself as `Self` makes the inherited from_raw() return a Lifetime and not the shared
// base. The inherited constructor stays explicit, so a bare number does not turn into one
// silently.
class Lifetime : public U32Attribute<Lifetime, 0x000D> {
public:
    using U32Attribute::U32Attribute;
    // The same number under the name of its unit: 600 is ten minutes.
    std::uint32_t seconds() const { return value(); }
};

// Has the same layout as Lifetime but is a separate type, so a connection id cannot be passed
// where a lifetime is expected.
class ConnectionId : public U32Attribute<ConnectionId, 0x002A> {
public:
    using U32Attribute::U32Attribute;
    std::uint32_t id() const { return value(); }
};

class ChannelNumber : public coral_msg::AttributeBase<ChannelNumber, CHANNEL_NUMBER> {
public:
    // Keeps the 16 bits as given. TURN channels start at 0x4000, and staying in range is up to the
    // caller.
    explicit ChannelNumber(std::uint16_t c) : channel_(c) {}
    static Result<ChannelNumber, StunParseError> from_raw(const RawAttribute& raw);
    std::uint16_t channel() const { return channel_; }
    // The number fills only two of these four bytes; the others are reserved on the wire but count
    // towards the length.
    std::size_t value_len() const { return 4; }
    void write_value(std::span<std::uint8_t> out) const;
    std::string to_string() const;

private:
    std::uint16_t channel_;
};

// XOR-PEER-ADDRESS and XOR-RELAYED-ADDRESS: the address kept in its XOR'ed form.
template <std::uint16_t Code>
class XorAddressAttribute
    : public coral_msg::AttributeBase<XorAddressAttribute<Code>, AttributeType{Code}> {
public:
    using coral_msg::AttributeBase<XorAddressAttribute, AttributeType{Code}>::TYPE;
    XorAddressAttribute(const SocketAddr& addr, const TransactionId& id)
        : addr_(coral_msg::XorSocketAddr::create(addr, id)) {}
    static Result<XorAddressAttribute, StunParseError> from_raw(const RawAttribute& raw);
    SocketAddr addr(const TransactionId& id) const { return addr_.addr(id); }
    const coral_msg::XorSocketAddr& xor_addr() const { return addr_; }
    std::size_t value_len() const { return addr_.value_len(); }
    void write_value(std::span<std::uint8_t> out) const { addr_.write_value(out); }
    std::string to_string() const { return TYPE.to_string() + ": " + addr_.to_string(); }

private:
    explicit XorAddressAttribute(const coral_msg::XorSocketAddr& a) : addr_(a) {}
    coral_msg::XorSocketAddr addr_;
};
using XorPeerAddress = XorAddressAttribute<0x0012>;
using XorRelayedAddress = XorAddressAttribute<0x0016>;

// DATA: the payload, borrowed from the message it was read from or owned.
class DataAttribute : public coral_msg::AttributeBase<DataAttribute, DATA_ATTR> {
public:
    // The length field of a STUN attribute has 16 bits, so 65535 is the largest size it can state.
    static constexpr std::size_t MAX_LEN = 65535;
    // At most MAX_LEN bytes: a longer payload is a programming error.
    explicit DataAttribute(Data payload);
    static Result<DataAttribute, StunParseError> from_raw(const RawAttribute& raw);
    // A view, not a copy: it is valid only while this attribute lives and, for a borrowed payload,
    // while the message it was read from does.
    Bytes data() const { return data_.bytes(); }
    // The payload is already in wire form, so it is handed over whole instead of going through
    // write_value().
    Bytes value_bytes() const { return data_.bytes(); }
    std::string to_string() const;

private:
    Data data_;
};

// REQUESTED-ADDRESS-FAMILY and ADDITIONAL-ADDRESS-FAMILY, decoded as the attribute `Self`.
template <class Self, std::uint16_t Code>
class FamilyAttribute : public coral_msg::AttributeBase<Self, AttributeType{Code}> {
public:
    using coral_msg::AttributeBase<Self, AttributeType{Code}>::TYPE;
    static Result<Self, StunParseError> from_raw(const RawAttribute& raw);
    AddressFamily family() const { return family_; }
    std::size_t value_len() const { return 4; }
    void write_value(std::span<std::uint8_t> out) const;
    std::string to_string() const {
        // The qualification is required: inside the class the plain name finds the member
        // to_string(), which hides the namespace function.
        return TYPE.to_string() + ": " + std::string(reef_msg::to_string(family_));
    }

protected:
    explicit FamilyAttribute(AddressFamily f) : family_(f) {}
    AddressFamily family_;
};

class RequestedAddressFamily : public FamilyAttribute<RequestedAddressFamily, 0x0017> {
public:
    // Opens the protected base constructor to callers; both families are accepted here.
    explicit RequestedAddressFamily(AddressFamily f) : FamilyAttribute(f) {}
};

class AdditionalAddressFamily : public FamilyAttribute<AdditionalAddressFamily, 0x8000> {
public:
    // IPv6 only: IPv4 is a programming error.
    explicit AdditionalAddressFamily(AddressFamily f);
};

class EvenPort : public coral_msg::AttributeBase<EvenPort, EVEN_PORT> {
public:
    explicit EvenPort(bool reserve) : reserve_(reserve) {}
    static Result<EvenPort, StunParseError> from_raw(const RawAttribute& raw);
    // Tells whether the next higher port should be reserved as well. The wish for an even port is
    // expressed by the attribute being present at all.
    bool requested() const { return reserve_; }
    // The unpadded length: STUN pads the value to four bytes in the message but does not count the
    // padding.
    std::size_t value_len() const { return 1; }
    void write_value(std::span<std::uint8_t> out) const {
        // Only the top bit carries meaning: true writes 0x80, false 0x00, and the lower seven bits
        // are zero either way.
        out[0] = static_cast<std::uint8_t>(reserve_ ? 0x80 : 0);
    }
    std::string to_string() const { return TYPE.to_string() + (reserve_ ? ": true" : ": false"); }

private:
    bool reserve_;
};

class RequestedTransport
    : public coral_msg::AttributeBase<RequestedTransport, REQUESTED_TRANSPORT> {
public:
    // The IP protocol numbers.
    static constexpr std::uint8_t UDP = 17, TCP = 6;
    // Takes any byte, not just the two above, so an attribute can also hold a protocol that the
    // caller then has to refuse.
    explicit RequestedTransport(std::uint8_t protocol) : protocol_(protocol) {}
    static Result<RequestedTransport, StunParseError> from_raw(const RawAttribute& raw);
    std::uint8_t protocol() const { return protocol_; }
    // One byte of protocol and three reserved ones.
    std::size_t value_len() const { return 4; }
    void write_value(std::span<std::uint8_t> out) const;
    std::string to_string() const;

private:
    std::uint8_t protocol_;
};

// A flag without a value: its presence is the whole message, so there is no field and the bytes
// are empty.
class DontFragment : public coral_msg::AttributeBase<DontFragment, DONT_FRAGMENT> {
public:
    static Result<DontFragment, StunParseError> from_raw(const RawAttribute& raw);
    Bytes value_bytes() const { return {}; }
    std::string to_string() const { return TYPE.to_string(); }
};

// The token is carried as one 64-bit number, which fills the eight bytes of the value exactly.
class ReservationToken : public coral_msg::AttributeBase<ReservationToken, RESERVATION_TOKEN> {
public:
    explicit ReservationToken(std::uint64_t t) : token_(t) {}
    static Result<ReservationToken, StunParseError> from_raw(const RawAttribute& raw);
    std::uint64_t token() const { return token_; }
    std::size_t value_len() const { return 8; }
    void write_value(std::span<std::uint8_t> out) const;
    std::string to_string() const;

private:
    std::uint64_t token_;
};

class AddressErrorCode : public coral_msg::AttributeBase<AddressErrorCode, ADDRESS_ERROR_CODE> {
public:
    // The error is taken by value and moved in, so a temporary costs no copy of its reason text.
    AddressErrorCode(AddressFamily f, coral_msg::ErrorCode e) : family_(f), error_(std::move(e)) {}
    static Result<AddressErrorCode, StunParseError> from_raw(const RawAttribute& raw);
    AddressFamily family() const { return family_; }
    const coral_msg::ErrorCode& error() const { return error_; }
    // The family adds nothing to the length, because it takes a byte that the plain error code
    // layout leaves reserved.
    std::size_t value_len() const { return error_.value_len(); }
    void write_value(std::span<std::uint8_t> out) const;
    std::string to_string() const;

private:
    AddressFamily family_;
    coral_msg::ErrorCode error_;
};

class Icmp : public coral_msg::AttributeBase<Icmp, ICMP> {
public:
    Icmp(std::uint8_t type, std::uint8_t code, std::uint32_t data)
        : type_(type), code_(code), data_(data) {}
    static Result<Icmp, StunParseError> from_raw(const RawAttribute& raw);
    std::uint8_t icmp_type() const { return type_; }
    std::uint8_t icmp_code() const { return code_; }
    std::uint32_t error_data() const { return data_; }
    // The three fields hold six bytes, yet the value is eight long: a buffer sized from the fields
    // would be two short.
    std::size_t value_len() const { return 8; }
    void write_value(std::span<std::uint8_t> out) const;
    std::string to_string() const;

private:
    std::uint8_t type_, code_;
    std::uint32_t data_;
};

// Enters the fourteen attributes (printer, then name) and nine methods into the STUN layer's
// registry; repeating it stores the same entries again.
void register_turn_attributes();

}  // namespace reef_msg
