// The message writer, the header and response builders and the canned 400 answer.
#include "stun/writer.hpp"

#include <cstdio>
#include <cstdlib>

#include <fmt/format.h>

#include "log.hpp"

namespace coral_msg {

namespace {

// Builds outgoing STUN messages in one growing byte buffer. The builders write a header with
// length zero; append then reserves zeroed space, raises the header's length and records the type,
// and its callers fill the slot. The recorded types enforce the order: ordinary attributes, SHA-1
// integrity, SHA-256 integrity, fingerprint. Size and order errors come back as StunWriteError,
// while answering a non-request, or reading the type or id without a header, prints a line and
// aborts.
[[noreturn]] void programming_error(const char* text) {
    std::fprintf(stderr, "%s\n", text);
    std::abort();
}

// Largest value of the header's 16-bit length. Padding keeps bodies at multiples of four, so 65532
// is the largest that fits and 65536 is refused.
constexpr std::size_t MAX_BODY = 65535;

}  // namespace

TransactionId MessageWriter::transaction_id() const {
    if (bytes_.size() < HEADER_LEN) programming_error("MessageWriter has no header");
    // The id takes bytes 8 to 19, after the type, the length and the four-byte magic cookie.
    return TransactionId::from_bytes(Bytes(bytes_).subspan(8, 12));
}

MessageType MessageWriter::get_type() const {
    if (bytes_.size() < HEADER_LEN) programming_error("MessageWriter has no header");
    // Big-endian: bytes 0x01 and 0x11 give 0x0111.
    return MessageType(static_cast<std::uint16_t>((bytes_[0] << 8) | bytes_[1]));
}

// Returns a span over the attribute's whole wire form: four header bytes, value and padding, all
// zero. It must be filled before the next append, since growing the buffer may move it and leave
// the span dangling. The two error returns leave the message unchanged.
Result<std::span<std::uint8_t>, StunWriteError> MessageWriter::append(AttributeType type,
                                                                      std::size_t value_len) {
    if (bytes_.size() < HEADER_LEN)
        return support::fail(StunWriteError::too_small(HEADER_LEN, bytes_.size()));
    const std::size_t wire = padded_len(value_len);
    // Body length once this attribute is in. A 20-byte value on a bare 20-byte header gives 20 -
    // 20 + 24 = 24.
    const std::size_t body = bytes_.size() - HEADER_LEN + wire;
    // A larger body cannot be described by the 16-bit length field.
    if (value_len > 0xFFFF || body > MAX_BODY)
        return support::fail(StunWriteError::too_large(MAX_BODY, body));
    // Raised before the caller computes a MAC or checksum: both cover these header bytes, and the
    // length must already count the attribute being added.
    bytes_[2] = static_cast<std::uint8_t>(body >> 8);
    bytes_[3] = static_cast<std::uint8_t>(body);
    const std::size_t at = bytes_.size();
    bytes_.resize(at + wire, 0);
    types_.push(type);
    return std::span<std::uint8_t>(bytes_).subspan(at, wire);
}

Result<std::span<std::uint8_t>, StunWriteError> MessageWriter::begin_attribute(
    AttributeType type, std::size_t value_len) {
    // transaction_id() aborts on a buffer without a header, so the id is left out there and append
    // gets to return too_small.
    CORAL_SPAN(span, coral_log::message(), Trace, "message_add_attribute",
               bytes_.size() >= HEADER_LEN ? "msg.transaction=" + transaction_id().to_string()
                                           : std::string());
    auto fail = [&](StunWriteError e) -> Result<std::span<std::uint8_t>, StunWriteError> {
        CORAL_LOG(coral_log::message(), Error, "error={}", e.to_string());
        return support::fail(e);
    };
    // Raw attributes reach here with any type: the ending attributes have their own calls.
    if (type == MESSAGE_INTEGRITY || type == MESSAGE_INTEGRITY_SHA256 || type == FINGERPRINT) {
        CORAL_LOG(
            coral_log::message(), Error, "{}",
            type == MESSAGE_INTEGRITY ? "Cannot write MessageIntegrity with `add_attribute`.  Use "
                                        "add_message_integrity() instead"
            : type == FINGERPRINT
                ? "Cannot write Fingerprint with `add_attribute`.  Use add_fingerprint() instead"
                : "Cannot write MessageIntegritySha256 with `add_attribute`.  Use "
                  "add_message_integrity() instead");
        // Bypasses fail, which would log a second error. The result is exists even if the message
        // holds no such attribute yet.
        return support::fail(StunWriteError::exists(type));
    }
    // An integrity attribute or fingerprint covers only the bytes before it, so nothing ordinary
    // may follow one.
    for (auto t : types_.items()) {
        if (t == MESSAGE_INTEGRITY || t == MESSAGE_INTEGRITY_SHA256)
            return fail(StunWriteError::of(StunWriteError::Kind::MessageIntegrityExists));
        if (t == FINGERPRINT)
            return fail(StunWriteError::of(StunWriteError::Kind::FingerprintExists));
    }
    auto slot = append(type, value_len);
    if (!slot) return fail(slot.error());
    return slot;
}

// Sha1 then Sha256 gives a message with both; Sha256 then Sha1 fails with
// exists(MESSAGE_INTEGRITY_SHA256). Neither may be repeated or follow a fingerprint.
Result<void, StunWriteError> MessageWriter::add_message_integrity(const IntegrityKey& key,
                                                                  IntegrityAlgorithm algorithm) {
    CORAL_SPAN(
        span, coral_log::message(), Trace, "message_add_integrity_with_key",
        fmt::format(
            "algorithm={}{}", debug_name(algorithm),
            bytes_.size() >= HEADER_LEN ? " msg.transaction=" + transaction_id().to_string() : ""));
    auto fail = [&](StunWriteError e) -> Result<void, StunWriteError> {
        CORAL_LOG(coral_log::message(), Error, "error={}", e.to_string());
        return support::fail(e);
    };
    for (auto t : types_.items()) {
        if (algorithm == IntegrityAlgorithm::Sha1 && t == MESSAGE_INTEGRITY)
            return fail(StunWriteError::exists(t));
        if (t == MESSAGE_INTEGRITY_SHA256) return fail(StunWriteError::exists(t));
        if (t == FINGERPRINT)
            return fail(StunWriteError::of(StunWriteError::Kind::FingerprintExists));
    }
    const bool sha1 = algorithm == IntegrityAlgorithm::Sha1;
    const std::size_t len = sha1 ? 20 : 32;
    auto slot = append(sha1 ? MESSAGE_INTEGRITY : MESSAGE_INTEGRITY_SHA256, len);
    if (!slot) return fail(slot.error());
    const std::size_t at = bytes_.size() - slot->size();
    // Must be taken after append: the resize may have moved the buffer, and an earlier view would
    // dangle.
    const Bytes before = Bytes(bytes_).first(at);
    write_attribute_header(sha1 ? MESSAGE_INTEGRITY : MESSAGE_INTEGRITY_SHA256,
                           static_cast<std::uint16_t>(len), *slot);
    if (sha1) {
        const auto mac = MessageIntegrity::compute({before}, key);
        // The first four bytes of the slot hold the attribute header, so the MAC goes in behind
        // it.
        std::copy(mac.begin(), mac.end(), slot->begin() + 4);
    } else {
        const auto mac = MessageIntegritySha256::compute({before}, key);
        std::copy(mac.begin(), mac.end(), slot->begin() + 4);
    }
    return {};
}

// Integrity attributes may come before the fingerprint; only a second fingerprint is refused.
// Errors are returned without being logged here.
Result<void, StunWriteError> MessageWriter::add_fingerprint() {
    CORAL_SPAN(span, coral_log::message(), Trace, "message_add_fingerprint",
               bytes_.size() >= HEADER_LEN ? "msg.transaction=" + transaction_id().to_string()
                                           : std::string());
    if (attribute_types_contain(FINGERPRINT, types_.items()))
        return support::fail(StunWriteError::exists(FINGERPRINT));
    auto slot = append(FINGERPRINT, 4);
    if (!slot) return support::fail(slot.error());
    const std::size_t at = bytes_.size() - slot->size();
    // The checksum covers all earlier bytes, with this attribute's 8 already in the length: after
    // a lone SHA-1 integrity the header says 24 + 8 = 32.
    Fingerprint(Fingerprint::compute({Bytes(bytes_).first(at)})).write_into(*slot);
    return {};
}

MessageWriter Message::builder(MessageType type, TransactionId id, MessageWriter writer) {
    // Leaves exactly one header's worth of bytes, whatever size the handed-in buffer had.
    writer.bytes_.resize(HEADER_LEN);
    MessageHeader{type, 0, id}.write_into(writer.bytes_);
    return writer;
}

MessageWriter Message::builder(MessageType type, TransactionId id) {
    return builder(type, id, MessageWriter());
}

MessageWriter Message::builder_request(std::uint16_t method, MessageWriter writer) {
    return builder(MessageType::from_class_method(MessageClass::Request, method),
                   TransactionId::generate(), std::move(writer));
}

MessageWriter Message::builder_request(std::uint16_t method) {
    return builder_request(method, MessageWriter());
}

// The request's method and transaction id are copied, which lets the requester pair the answer
// with what it sent.
MessageWriter Message::builder_success_response(const Message& request, MessageWriter writer) {
    if (!request.has_class(MessageClass::Request))
        programming_error(
            "A success response message was attempted to be created from a non-request message");
    return builder(MessageType::from_class_method(MessageClass::Success, request.method()),
                   request.transaction_id(), std::move(writer));
}

MessageWriter Message::builder_success_response(const Message& request) {
    return builder_success_response(request, MessageWriter());
}

MessageWriter Message::builder_error_response(const Message& request, MessageWriter writer) {
    if (!request.has_class(MessageClass::Request))
        programming_error(
            "An error response message was attempted to be created from a non-request message");
    return builder(MessageType::from_class_method(MessageClass::Error, request.method()),
                   request.transaction_id(), std::move(writer));
}

MessageWriter Message::builder_error_response(const Message& request) {
    return builder_error_response(request, MessageWriter());
}

// The writer comes back unfinished, so the caller can still add integrity or a fingerprint. A
// non-request aborts in builder_error_response.
MessageWriter Message::bad_request(const Message& request, MessageWriter writer) {
    auto w = builder_error_response(request, std::move(writer));
    // Neither can fail on a fresh header: both are far below every limit.
    (void)w.add_attribute(Software::create(SOFTWARE_NAME).value());
    (void)w.add_attribute(ErrorCode::builder(ErrorCode::BAD_REQUEST).build().value());
    return w;
}

MessageWriter Message::bad_request(const Message& request) {
    return bad_request(request, MessageWriter());
}

}  // namespace coral_msg
