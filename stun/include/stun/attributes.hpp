// The standard RFC 8489 attributes: values, limits, constructors, writing, decoding from a raw
// attribute and displays; the XOR'ed socket address codec; FINGERPRINT's CRC and USERHASH.
//
// Every attribute type offers TYPE, get_type(), value_len(), write_into(out) (header, value and
// zero padding into at least padded_len(value_len()) bytes), to_raw(), from_raw(raw) and
// to_string(); AttributeBase gives the shared part. Decoded texts and byte values are owned
// copies.
#pragma once

#include <algorithm>
#include <array>
#include <concepts>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "stun/attribute_base.hpp"
#include "stun/integrity.hpp"
#include "stun/types.hpp"

namespace coral_msg {

template <class A>
concept Attribute = requires(const A& a, std::span<std::uint8_t> out) {
    { a.get_type() } -> std::convertible_to<AttributeType>;
    { a.value_len() } -> std::convertible_to<std::size_t>;
    a.write_into(out);
};

bool is_valid_utf8(Bytes bytes);

std::string hex_display(AttributeType type, Bytes value);

// A UTF-8 text attribute with an upper length bound.
template <std::uint16_t Code, std::size_t MaxLen, bool Quoted>
class TextAttribute
    : public AttributeBase<TextAttribute<Code, MaxLen, Quoted>, AttributeType{Code}> {
public:
    using AttributeBase<TextAttribute, AttributeType{Code}>::TYPE;
    static constexpr std::size_t MAX_LEN = MaxLen;

    static Result<TextAttribute, StunWriteError> create(std::string_view text) {
        if (text.size() > MaxLen)
            return support::fail(StunWriteError::too_large(MaxLen, text.size()));
        return TextAttribute(std::string(text));
    }
    static Result<TextAttribute, StunParseError> from_raw(const RawAttribute& raw) {
        if (auto r = raw.check_type_and_len(TYPE, LengthRange::closed_range(0, MaxLen)); !r)
            return support::fail(r.error());
        const auto v = raw.value.bytes();
        if (!is_valid_utf8(v))
            return support::fail(StunParseError::of(StunParseError::Kind::InvalidAttributeData));
        return TextAttribute(std::string(v.begin(), v.end()));
    }

    const std::string& text() const { return text_; }
    Bytes value_bytes() const {
        return {reinterpret_cast<const std::uint8_t*>(text_.data()), text_.size()};
    }
    std::string to_string() const {
        return TYPE.to_string() + (Quoted ? ": '" + text_ + "'" : ": " + text_);
    }
    bool operator==(const TextAttribute&) const = default;

private:
    explicit TextAttribute(std::string t) : text_(std::move(t)) {}
    std::string text_;
};

using Username = TextAttribute<0x0006, 513, true>;
using Realm = TextAttribute<0x0014, 763, false>;
using Nonce = TextAttribute<0x0015, 763, false>;
using Software = TextAttribute<0x8022, 763, true>;
using AlternateDomain = TextAttribute<0x8003, 65535, false>;

// A fixed-size byte value (MESSAGE-INTEGRITY, USERHASH), decoded as the attribute `Self`.
template <class Self, std::uint16_t Code, std::size_t N>
class FixedBytesAttribute : public AttributeBase<Self, AttributeType{Code}> {
public:
    using AttributeBase<Self, AttributeType{Code}>::TYPE;
    explicit FixedBytesAttribute(const std::array<std::uint8_t, N>& v) : value_(v) {}
    static Result<Self, StunParseError> from_raw(const RawAttribute& raw) {
        if (auto r = raw.check_type_and_len(TYPE, LengthRange::exactly(N)); !r)
            return support::fail(r.error());
        std::array<std::uint8_t, N> v{};
        std::copy_n(raw.value.bytes().begin(), N, v.begin());
        return Self(v);
    }
    const std::array<std::uint8_t, N>& value() const { return value_; }
    Bytes value_bytes() const { return value_; }
    std::string to_string() const { return hex_display(TYPE, value_); }
    bool operator==(const FixedBytesAttribute&) const = default;

private:
    std::array<std::uint8_t, N> value_;
};

// MESSAGE-INTEGRITY: the 20-byte HMAC-SHA1, with its computation and verification.
class MessageIntegrity : public FixedBytesAttribute<MessageIntegrity, 0x0008, 20> {
public:
    using FixedBytesAttribute::FixedBytesAttribute;
    static std::array<std::uint8_t, 20> compute(ByteList parts, const IntegrityKey& key);
    // False for a key of algorithm Sha256; all 20 bytes compared in constant time.
    static bool verify(ByteList parts, const IntegrityKey& key, Bytes expected);
};

// USERHASH: SHA-256 of "user:realm".
class Userhash : public FixedBytesAttribute<Userhash, 0x001E, 32> {
public:
    using FixedBytesAttribute::FixedBytesAttribute;
    static std::array<std::uint8_t, 32> compute(std::string_view username, std::string_view realm);
};

// MESSAGE-INTEGRITY-SHA256: 16 to 32 bytes, a multiple of 4.
class MessageIntegritySha256
    : public AttributeBase<MessageIntegritySha256, MESSAGE_INTEGRITY_SHA256> {
public:
    static Result<MessageIntegritySha256, StunWriteError> create(Bytes value);
    static Result<MessageIntegritySha256, StunParseError> from_raw(const RawAttribute& raw);
    static std::array<std::uint8_t, 32> compute(ByteList parts, const IntegrityKey& key);
    // False for a key of algorithm Sha1, an empty or over-long value; compares the prefix.
    static bool verify(ByteList parts, const IntegrityKey& key, Bytes expected);

    Bytes value() const { return value_; }
    Bytes value_bytes() const { return value_; }
    std::string to_string() const { return hex_display(TYPE, value_); }

private:
    explicit MessageIntegritySha256(std::vector<std::uint8_t> v) : value_(std::move(v)) {}
    std::vector<std::uint8_t> value_;
};

std::string_view default_reason(std::uint16_t code);

class ErrorCode;
class ErrorCodeBuilder {
public:
    explicit ErrorCodeBuilder(std::uint16_t code) : code_(code) {}
    ErrorCodeBuilder& reason(std::string_view r) {
        reason_ = std::string(r);
        return *this;
    }
    Result<ErrorCode, StunWriteError> build() const;

private:
    std::uint16_t code_;
    std::optional<std::string> reason_;
};

// ERROR-CODE: a code from 300 to 699 and a reason phrase.
class ErrorCode : public AttributeBase<ErrorCode, ERROR_CODE> {
public:
    static constexpr std::size_t MAX_REASON = 763;
    static constexpr std::uint16_t TRY_ALTERNATE = 300, BAD_REQUEST = 400, UNAUTHORIZED = 401,
                                   FORBIDDEN = 403, UNKNOWN_ATTRIBUTE = 420, STALE_NONCE = 438,
                                   ROLE_CONFLICT = 487, SERVER_ERROR = 500;

    // OutOfRange for a code outside 300 to 699; TooLarge for a reason over 763 bytes.
    static Result<ErrorCode, StunWriteError> create(std::uint16_t code, std::string_view reason);
    static ErrorCodeBuilder builder(std::uint16_t code) { return ErrorCodeBuilder(code); }
    static Result<ErrorCode, StunParseError> from_raw(const RawAttribute& raw);

    std::uint16_t code() const { return code_; }
    const std::string& reason() const { return reason_; }
    std::size_t value_len() const { return 4 + reason_.size(); }
    void write_value(std::span<std::uint8_t> out) const;
    std::string to_string() const;
    bool operator==(const ErrorCode&) const = default;

private:
    ErrorCode(std::uint16_t c, std::string r) : code_(c), reason_(std::move(r)) {}
    std::uint16_t code_;
    std::string reason_;
};

// UNKNOWN-ATTRIBUTES: a list of attribute types.
class UnknownAttributes : public AttributeBase<UnknownAttributes, UNKNOWN_ATTRIBUTES> {
public:
    explicit UnknownAttributes(std::vector<AttributeType> types) : types_(std::move(types)) {}
    static Result<UnknownAttributes, StunParseError> from_raw(const RawAttribute& raw);
    const std::vector<AttributeType>& attributes() const { return types_; }
    std::size_t value_len() const { return 2 * types_.size(); }
    void write_value(std::span<std::uint8_t> out) const;
    std::string to_string() const;

private:
    std::vector<AttributeType> types_;
};

enum class PasswordAlgorithmValue : std::uint16_t { MD5 = 1, SHA256 = 2 };
std::string_view to_string(PasswordAlgorithmValue v);

class PasswordAlgorithm : public AttributeBase<PasswordAlgorithm, PASSWORD_ALGORITHM> {
public:
    explicit PasswordAlgorithm(PasswordAlgorithmValue v) : algorithm_(v) {}
    static Result<PasswordAlgorithm, StunParseError> from_raw(const RawAttribute& raw);
    PasswordAlgorithmValue algorithm() const { return algorithm_; }
    std::size_t value_len() const { return 4; }
    void write_value(std::span<std::uint8_t> out) const;
    std::string to_string() const;

private:
    PasswordAlgorithmValue algorithm_;
};

class PasswordAlgorithms : public AttributeBase<PasswordAlgorithms, PASSWORD_ALGORITHMS> {
public:
    explicit PasswordAlgorithms(std::vector<PasswordAlgorithmValue> v)
        : algorithms_(std::move(v)) {}
    static Result<PasswordAlgorithms, StunParseError> from_raw(const RawAttribute& raw);
    const std::vector<PasswordAlgorithmValue>& algorithms() const { return algorithms_; }
    std::size_t value_len() const { return 4 * algorithms_.size(); }
    void write_value(std::span<std::uint8_t> out) const;
    std::string to_string() const;

private:
    std::vector<PasswordAlgorithmValue> algorithms_;
};

// A socket address in its XOR'ed form. The same operation encodes and decodes.
class XorSocketAddr {
public:
    XorSocketAddr() = default;
    static XorSocketAddr create(const SocketAddr& addr, const TransactionId& id) {
        return XorSocketAddr(apply(addr, id));
    }
    // Decodes the value layout; the attribute type is the caller's to check.
    static Result<XorSocketAddr, StunParseError> from_raw(const RawAttribute& raw);
    // The plain address, given the message's transaction id.
    SocketAddr addr(const TransactionId& id) const { return apply(xored_, id); }
    const SocketAddr& xored() const { return xored_; }
    std::size_t value_len() const { return xored_.is_v4() ? 8 : 20; }
    void write_value(std::span<std::uint8_t> out) const;
    RawAttribute to_raw(AttributeType type) const;
    // IPv4: the plain address; IPv6: "XOR(" the still XOR'ed address ")".
    std::string to_string() const;
    static SocketAddr apply(const SocketAddr& addr, const TransactionId& id);

private:
    explicit XorSocketAddr(const SocketAddr& x) : xored_(x) {}
    SocketAddr xored_;
};

class XorMappedAddress : public AttributeBase<XorMappedAddress, XOR_MAPPED_ADDRESS> {
public:
    static XorMappedAddress create(const SocketAddr& addr, const TransactionId& id) {
        return XorMappedAddress(XorSocketAddr::create(addr, id));
    }
    static Result<XorMappedAddress, StunParseError> from_raw(const RawAttribute& raw);
    SocketAddr addr(const TransactionId& id) const { return addr_.addr(id); }
    const XorSocketAddr& xor_addr() const { return addr_; }
    std::size_t value_len() const { return addr_.value_len(); }
    void write_value(std::span<std::uint8_t> out) const { addr_.write_value(out); }
    std::string to_string() const { return TYPE.to_string() + ": " + addr_.to_string(); }

private:
    explicit XorMappedAddress(const XorSocketAddr& a) : addr_(a) {}
    XorSocketAddr addr_;
};

// ALTERNATE-SERVER: the socket address in the XOR'ed layout, not XOR'ed.
class AlternateServer : public AttributeBase<AlternateServer, ALTERNATE_SERVER> {
public:
    explicit AlternateServer(const SocketAddr& a) : addr_(a) {}
    static Result<AlternateServer, StunParseError> from_raw(const RawAttribute& raw);
    const SocketAddr& server() const { return addr_; }
    std::size_t value_len() const { return addr_.is_v4() ? 8 : 20; }
    void write_value(std::span<std::uint8_t> out) const;
    std::string to_string() const { return TYPE.to_string() + ": " + addr_.to_string(); }

private:
    SocketAddr addr_;
};

// FINGERPRINT: holds the CRC-32 itself; the wire value is the CRC XOR 0x5354554E.
class Fingerprint : public AttributeBase<Fingerprint, FINGERPRINT> {
public:
    static constexpr std::uint32_t XOR = 0x5354554E;
    explicit Fingerprint(std::array<std::uint8_t, 4> crc) : crc_(crc) {}
    static std::array<std::uint8_t, 4> compute(ByteList parts);
    static Result<Fingerprint, StunParseError> from_raw(const RawAttribute& raw);
    const std::array<std::uint8_t, 4>& fingerprint() const { return crc_; }
    std::size_t value_len() const { return 4; }
    void write_value(std::span<std::uint8_t> out) const;
    std::string to_string() const { return hex_display(TYPE, crc_); }

private:
    std::array<std::uint8_t, 4> crc_;
};

// The display of a raw attribute of one of the fifteen standard types with a built-in printer
// (decoded, or the malformed form); nothing for any other type.
std::optional<std::string> print_standard_attribute(const RawAttribute& raw);

}  // namespace coral_msg
