// The parsed STUN message: a validated, non-owning view of the caller's bytes, its attribute
// iteration and lookups, integrity verification and display.
//
// Lifetime: a Message refers to the byte string handed to message_from_bytes and is valid only
// while those bytes are alive and unchanged. It is meant to be used within the call that received
// the bytes; anything kept beyond that (a request's state, a decoded attribute) is an owned copy.
// Raw attributes returned by lookups borrow the same bytes and share that lifetime.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "stun/attributes.hpp"
#include "stun/integrity.hpp"
#include "stun/types.hpp"

namespace coral_msg {

class MessageWriter;

// The error of an integrity check.
struct ValidateError {
    enum class Kind { Parse, IntegrityFailed };
    Kind kind = Kind::IntegrityFailed;
    StunParseError parse;  // Parse

    static ValidateError of_parse(StunParseError e) { return {Kind::Parse, e}; }
    static ValidateError integrity_failed() { return {Kind::IntegrityFailed, {}}; }
    bool operator==(const ValidateError&) const = default;
    std::string to_string() const;
    std::string debug_string() const;  // "Parse(Truncated { .. })" or "IntegrityFailed"
};

class Message;

// Walks the attributes the way every lookup does: stricter than the parser about what may follow
// an integrity or fingerprint attribute.
class MessageAttributesIter {
public:
    explicit MessageAttributesIter(Bytes data) : data_(data) {}
    // The next attribute and its offset, or nothing at the end.
    std::optional<std::pair<RawAttribute, std::size_t>> next();

private:
    Bytes data_;
    std::size_t offset_ = HEADER_LEN;
    AttributeType last_type_;
    bool finished_ = false;
    bool header_checked_ = false;
    bool seen_ending_ = false;
};

class Message {
public:
    // The parser: header, attribute walk, position rules, FINGERPRINT check.
    static Result<Message, StunParseError> from_bytes(Bytes data);

    MessageType get_type() const;
    MessageClass get_class() const { return get_type().get_class(); }
    std::uint16_t method() const { return get_type().method(); }
    bool has_class(MessageClass c) const { return get_class() == c; }
    bool has_method(std::uint16_t m) const { return method() == m; }
    bool is_response() const { return get_type().is_response(); }
    TransactionId transaction_id() const;
    // The whole input, also bytes past 20 + the length field.
    Bytes bytes() const { return data_; }

    MessageAttributesIter iter_attributes() const { return MessageAttributesIter(data_); }
    std::optional<RawAttribute> raw_attribute(AttributeType type) const;
    std::optional<std::pair<RawAttribute, std::size_t>> nth_raw_attribute_and_offset(
        AttributeType type, std::size_t n) const;

    // The first attribute of A's type decoded, MissingAttribute, or the decoder's error.
    template <class A>
    Result<A, StunParseError> attribute() const {
        auto raw = raw_attribute(A::TYPE);
        if (!raw) return support::fail(StunParseError::missing(A::TYPE));
        return A::from_raw(*raw);
    }
    // The n-th attribute of A's type with its offset.
    template <class A>
    Result<std::pair<std::size_t, A>, StunParseError> nth_attribute(std::size_t n) const {
        auto raw = nth_raw_attribute_and_offset(A::TYPE, n);
        if (!raw) return support::fail(StunParseError::missing(A::TYPE));
        auto a = A::from_raw(raw->first);
        if (!a) return support::fail(a.error());
        return std::pair<std::size_t, A>(raw->second, std::move(*a));
    }

    // Still XOR'ed: the plain address is addr(transaction_id()).
    Result<XorMappedAddress, StunParseError> xor_mapped_address() const {
        return attribute<XorMappedAddress>();
    }
    Result<ErrorCode, StunParseError> error_code() const { return attribute<ErrorCode>(); }

    // Verifies MESSAGE-INTEGRITY-SHA256 or MESSAGE-INTEGRITY, chosen by the key's algorithm.
    Result<IntegrityAlgorithm, ValidateError> validate_integrity(const IntegrityKey& key) const;

    // "Message(class: Request, method: 1(0x1: BINDING), transaction: 0x.., attributes: [..])".
    std::string to_string() const;

    // Header builders; the writer must be empty.
    static MessageWriter builder(MessageType type, TransactionId id, MessageWriter writer);
    static MessageWriter builder(MessageType type, TransactionId id);
    static MessageWriter builder_request(std::uint16_t method);
    static MessageWriter builder_request(std::uint16_t method, MessageWriter writer);
    // The request must be of class Request: anything else is a programming error.
    static MessageWriter builder_success_response(const Message& request);
    static MessageWriter builder_success_response(const Message& request, MessageWriter writer);
    static MessageWriter builder_error_response(const Message& request);
    static MessageWriter builder_error_response(const Message& request, MessageWriter writer);
    // The complete 400 answer: SOFTWARE "coral-msg" and ERROR-CODE 400 "Bad Request".
    static MessageWriter bad_request(const Message& request);
    static MessageWriter bad_request(const Message& request, MessageWriter writer);

private:
    explicit Message(Bytes d) : data_(d) {}
    Bytes data_;
};

inline Result<Message, StunParseError> message_from_bytes(Bytes data) {
    return Message::from_bytes(data);
}
// A temporary buffer would leave the view dangling.
Result<Message, StunParseError> message_from_bytes(std::vector<std::uint8_t>&&) = delete;

inline std::optional<std::pair<RawAttribute, std::size_t>> message_nth_raw_attribute_and_offset(
    const Message& m, AttributeType type, std::size_t n) {
    return m.nth_raw_attribute_and_offset(type, n);
}

// One algorithm's verification of `value` against the message; an error (not a stop) when the
// message holds no attribute of the algorithm's type.
Result<IntegrityAlgorithm, ValidateError> message_validate_integrity_with_hmac(
    const Message& m, IntegrityAlgorithm algorithm, Bytes value, const IntegrityKey& key);

}  // namespace coral_msg
