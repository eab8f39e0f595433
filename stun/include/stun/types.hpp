// The shared STUN vocabulary: message header, type with class and method, transaction id,
// attribute header and raw attribute, byte payloads, socket addresses, the parse and write
// errors, and the process-wide registries of attribute names, attribute printers and method
// names.
#pragma once

#include <array>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "support/result.hpp"

namespace coral_msg {

using Bytes = std::span<const std::uint8_t>;
using support::Result;

inline constexpr std::uint32_t MAGIC_COOKIE = 0x2112A442;
inline constexpr std::size_t HEADER_LEN = 20;

// A 16-bit attribute type code.
struct AttributeType {
    std::uint16_t code = 0;

    constexpr AttributeType() = default;
    constexpr explicit AttributeType(std::uint16_t c) : code(c) {}
    constexpr auto operator<=>(const AttributeType&) const = default;

    // Built-in name, else the registered one, else "unknown".
    std::string_view name() const;
    // "32(0x20: XOR-MAPPED-ADDRESS)".
    std::string to_string() const;
};

inline constexpr AttributeType MAPPED_ADDRESS{0x0001};
inline constexpr AttributeType USERNAME{0x0006};
inline constexpr AttributeType MESSAGE_INTEGRITY{0x0008};
inline constexpr AttributeType ERROR_CODE{0x0009};
inline constexpr AttributeType UNKNOWN_ATTRIBUTES{0x000A};
inline constexpr AttributeType REALM{0x0014};
inline constexpr AttributeType NONCE{0x0015};
inline constexpr AttributeType MESSAGE_INTEGRITY_SHA256{0x001C};
inline constexpr AttributeType PASSWORD_ALGORITHM{0x001D};
inline constexpr AttributeType USERHASH{0x001E};
inline constexpr AttributeType XOR_MAPPED_ADDRESS{0x0020};
inline constexpr AttributeType PASSWORD_ALGORITHMS{0x8002};
inline constexpr AttributeType ALTERNATE_DOMAIN{0x8003};
inline constexpr AttributeType SOFTWARE{0x8022};
inline constexpr AttributeType ALTERNATE_SERVER{0x8023};
inline constexpr AttributeType FINGERPRINT{0x8028};

bool attribute_types_contain(AttributeType type, std::span<const AttributeType> types);

// Failures of parsing and decoding; the texts are fixed.
struct StunParseError {
    enum class Kind {
        NotStun,
        Truncated,
        TooLarge,
        MissingAttribute,
        AttributeAfterIntegrity,
        AttributeAfterFingerprint,
        FingerprintMismatch,
        DataMismatch,
        InvalidAttributeData,
        WrongAttributeImplementation,
    };
    Kind kind = Kind::NotStun;
    std::size_t expected = 0;  // Truncated, TooLarge
    std::size_t actual = 0;    // Truncated, TooLarge
    AttributeType attribute;   // MissingAttribute, AttributeAfter*

    static StunParseError not_stun() { return {Kind::NotStun, 0, 0, {}}; }
    static StunParseError truncated(std::size_t e, std::size_t a) {
        return {Kind::Truncated, e, a, {}};
    }
    static StunParseError too_large(std::size_t e, std::size_t a) {
        return {Kind::TooLarge, e, a, {}};
    }
    static StunParseError missing(AttributeType t) { return {Kind::MissingAttribute, 0, 0, t}; }
    static StunParseError of(Kind k) { return {k, 0, 0, {}}; }

    bool operator==(const StunParseError&) const = default;
    std::string to_string() const;
    std::string debug_string() const;
};

// Failures of writing; the texts are fixed.
struct StunWriteError {
    enum class Kind {
        AttributeExists,
        FingerprintExists,
        MessageIntegrityExists,
        TooLarge,
        TooSmall,
        IntegrityFailed,
        OutOfRange,
    };
    Kind kind = Kind::IntegrityFailed;
    AttributeType attribute;   // AttributeExists
    std::size_t expected = 0;  // TooLarge, TooSmall
    std::size_t actual = 0;    // TooLarge, TooSmall
    std::uint64_t value = 0;   // OutOfRange
    std::uint64_t min = 0;
    std::uint64_t max = 0;

    static StunWriteError exists(AttributeType t) {
        return {Kind::AttributeExists, t, 0, 0, 0, 0, 0};
    }
    static StunWriteError too_large(std::size_t e, std::size_t a) {
        return {Kind::TooLarge, {}, e, a, 0, 0, 0};
    }
    static StunWriteError too_small(std::size_t e, std::size_t a) {
        return {Kind::TooSmall, {}, e, a, 0, 0, 0};
    }
    static StunWriteError out_of_range(std::uint64_t v, std::uint64_t lo, std::uint64_t hi) {
        return {Kind::OutOfRange, {}, 0, 0, v, lo, hi};
    }
    static StunWriteError of(Kind k) { return {k, {}, 0, 0, 0, 0, 0}; }

    bool operator==(const StunWriteError&) const = default;
    std::string to_string() const;
};

enum class MessageClass : std::uint8_t { Request = 0, Indication = 1, Success = 2, Error = 3 };
std::string_view to_string(MessageClass c);

inline constexpr std::uint16_t BINDING = 0x001;
std::string_view method_name(std::uint16_t method);
// "1(0x1: BINDING)".
std::string method_to_string(std::uint16_t method);

// The 14-bit message type: class and method interleaved as on the wire.
struct MessageType {
    std::uint16_t value = 0;

    constexpr MessageType() = default;
    constexpr explicit MessageType(std::uint16_t v) : value(v) {}
    constexpr auto operator<=>(const MessageType&) const = default;

    static constexpr MessageType from_class_method(MessageClass c, std::uint16_t method) {
        const auto cls = static_cast<std::uint16_t>(c);
        const std::uint16_t m = method & 0x0FFF;
        return MessageType(static_cast<std::uint16_t>((m & 0x000F) | ((m & 0x0070) << 1) |
                                                      ((m & 0x0F80) << 2) | ((cls & 1) << 4) |
                                                      ((cls & 2) << 7)));
    }
    constexpr MessageClass get_class() const {
        return static_cast<MessageClass>(((value >> 4) & 1) | ((value >> 7) & 2));
    }
    constexpr std::uint16_t method() const {
        return static_cast<std::uint16_t>((value & 0x000F) | ((value >> 1) & 0x0070) |
                                          ((value >> 2) & 0x0F80));
    }
    constexpr bool has_class(MessageClass c) const { return get_class() == c; }
    constexpr bool is_response() const { return (value & 0x0100) != 0; }
    std::string to_string() const;
};

// The 96-bit transaction id, held most significant byte first; ordered as the number.
struct TransactionId {
    std::array<std::uint8_t, 12> bytes{};

    auto operator<=>(const TransactionId&) const = default;
    // 96 bits from OpenSSL's cryptographically strong generator.
    static TransactionId generate();
    static TransactionId from_bytes(Bytes twelve);
    // "0x" and the number in lower-case hexadecimal without leading zeros.
    std::string to_string() const;
};

struct MessageHeader {
    MessageType mtype;
    std::uint16_t length = 0;
    TransactionId transaction_id;

    // Parses the first 20 bytes; looks at nothing after offset 19.
    static Result<MessageHeader, StunParseError> from_bytes(Bytes bytes);
    // Writes the 20 header bytes into the start of `out` (at least 20 bytes).
    void write_into(std::span<std::uint8_t> out) const;
};

enum class TransportType : std::uint32_t { Udp = 0, Tcp = 1 };
std::string_view to_string(TransportType t);
std::string_view debug_name(TransportType t);  // "Udp", "Tcp"
// Exactly "UDP" or "TCP" in any ASCII case; anything else is an error without text.
std::optional<TransportType> transport_from_str(std::string_view text);

// An IPv4 or IPv6 socket address (no flow information or scope).
struct SocketAddr {
    enum class Family : std::uint8_t { V4 = 1, V6 = 2 };
    Family family = Family::V4;
    std::array<std::uint8_t, 16> ip{};  // IPv4 uses the first 4 bytes
    std::uint16_t port = 0;

    auto operator<=>(const SocketAddr&) const = default;
    static SocketAddr v4(std::array<std::uint8_t, 4> a, std::uint16_t port);
    static SocketAddr v6(std::array<std::uint8_t, 16> a, std::uint16_t port);
    // "192.0.2.1:80" or "[2001:db8::1]:80".
    static std::optional<SocketAddr> parse(std::string_view text);
    bool is_v4() const { return family == Family::V4; }
    std::string to_string() const;
};

// A byte payload that either borrows bytes owned elsewhere or owns them.
class Data {
public:
    Data() : v_(std::vector<std::uint8_t>{}) {}
    static Data borrowed(Bytes b) { return Data(b); }
    static Data owned(std::vector<std::uint8_t> v) { return Data(std::move(v)); }

    Bytes bytes() const {
        if (auto* s = std::get_if<Bytes>(&v_)) return *s;
        return std::get<std::vector<std::uint8_t>>(v_);
    }
    std::size_t size() const { return bytes().size(); }
    bool is_borrowed() const { return v_.index() == 0; }
    Data into_owned() && {
        if (is_borrowed()) {
            auto b = bytes();
            return Data(std::vector<std::uint8_t>(b.begin(), b.end()));
        }
        return std::move(*this);
    }
    // The bytes as a vector: an owned buffer is moved out, borrowed bytes are copied.
    std::vector<std::uint8_t> into_vec() && {
        if (is_borrowed()) {
            auto b = bytes();
            return std::vector<std::uint8_t>(b.begin(), b.end());
        }
        return std::get<std::vector<std::uint8_t>>(std::move(v_));
    }
    // "Borrowed(DataSlice([1, 2]))" or "Owned(DataOwned([1, 2]))".
    std::string debug_string() const;

private:
    explicit Data(Bytes b) : v_(b) {}
    explicit Data(std::vector<std::uint8_t> v) : v_(std::move(v)) {}
    std::variant<Bytes, std::vector<std::uint8_t>> v_;
};

// Length rule for attribute values: [min, end) when half-open, [min, max] when closed.
struct LengthRange {
    std::size_t min;
    std::size_t bound;
    bool closed;
    static constexpr LengthRange half_open(std::size_t lo, std::size_t end) {
        return {lo, end, false};
    }
    static constexpr LengthRange closed_range(std::size_t lo, std::size_t hi) {
        return {lo, hi, true};
    }
    static constexpr LengthRange exactly(std::size_t n) { return {n, n, true}; }
};

inline std::size_t padded_len(std::size_t value_len) {
    return 4 + ((value_len + 3) & ~std::size_t{3});
}

// One attribute as type and value. One read from a message borrows the message's bytes.
struct RawAttribute {
    AttributeType type;
    Data value;

    static RawAttribute create(AttributeType t, Bytes value) { return {t, Data::borrowed(value)}; }
    // Reads one attribute from the start of `bytes`; padding is not required.
    static Result<RawAttribute, StunParseError> from_bytes(Bytes bytes);

    AttributeType get_type() const { return type; }
    std::size_t value_len() const { return value.size(); }
    std::size_t padded_len() const { return coral_msg::padded_len(value_len()); }
    void write_into(std::span<std::uint8_t> out) const;
    RawAttribute into_owned() && { return {type, std::move(value).into_owned()}; }
    RawAttribute to_raw() const { return {type, Data::borrowed(value.bytes())}; }

    Result<void, StunParseError> check_type(AttributeType expected) const;
    Result<void, StunParseError> check_type_and_len(AttributeType expected,
                                                    LengthRange range) const;

    // The printer dispatch: built-in attribute display, else a registered printer, else the raw
    // form.
    std::string to_string() const;
    bool print(std::string& out) const;
};

void write_attribute_header(AttributeType type, std::uint16_t value_len,
                            std::span<std::uint8_t> out);

// A printer appends the display of a raw attribute of its type and reports success.
using AttributePrinter = bool (*)(const RawAttribute& attr, std::string& out);

void register_attribute_name(AttributeType type, std::string_view name);
void register_attribute_printer(AttributeType type, AttributePrinter printer);
void register_method_name(std::uint16_t method, std::string_view name);

// "{type}(Malformed): len: {}, data: {})" as printers write it for undecodable values.
std::string malformed_display(const RawAttribute& attr);

}  // namespace coral_msg
