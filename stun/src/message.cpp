// Parsing and validation of received messages.
#include "stun/message.hpp"

#include <fmt/format.h>

#include "log.hpp"

namespace coral_msg {

namespace {

// Reads two bytes in network order and checks no bounds; the caller must have made sure that p[0]
// and p[1] exist.
std::uint16_t be16(const std::uint8_t* p) {
    return static_cast<std::uint16_t>((p[0] << 8) | p[1]);
}

// Names the three types that may close a message. Once one of them has been seen, the walks below
// restrict what may still follow.
bool is_ending(AttributeType t) {
    return t == MESSAGE_INTEGRITY || t == MESSAGE_INTEGRITY_SHA256 || t == FINGERPRINT;
}

std::string crc_bytes(const std::array<std::uint8_t, 4>& c) {
    return fmt::format("[{}, {}, {}, {}]", c[0], c[1], c[2], c[3]);
}

// Produces the two bytes that stand in for the header's length field when a fingerprint or HMAC is
// computed. Bits above the low 16 are dropped.
std::array<std::uint8_t, 2> be16_bytes(std::size_t v) {
    return {static_cast<std::uint8_t>(v >> 8), static_cast<std::uint8_t>(v)};
}

// Reads the attribute at `offset` with the walk's bounds checks (padding must fit).
Result<RawAttribute, StunParseError> read_at(Bytes data, std::size_t offset, bool log) {
    const std::size_t n = data.size();
    if (n - offset < 4) return support::fail(StunParseError::truncated(offset + 4, n));
    const std::size_t len = be16(data.data() + offset + 2);
    // Written as a subtraction from n, which the check above has shown to be at least 4 past the
    // offset, so it cannot wrap.
    if (len > n - offset - 4) return support::fail(StunParseError::truncated(offset + 4 + len, n));
    const AttributeType type(be16(data.data() + offset));
    // The padded size includes the 4-byte header: a 5-byte value takes 4 + 8 = 12 bytes. Because
    // that has to fit as well, a caller that advances by padded_len() lands at most on the end of
    // the data.
    const std::size_t wire = padded_len(len);
    if (wire > n - offset) {
        if (log)
            CORAL_LOG(coral_log::message(), Debug, "attribute {} extends past the end of the data",
                      type.to_string());
        return support::fail(StunParseError::truncated(offset + wire, n));
    }
    return RawAttribute{type, Data::borrowed(data.subspan(offset + 4, len))};
}

}  // namespace

std::string ValidateError::to_string() const {
    return kind == Kind::Parse ? parse.to_string() : std::string("Failed to compute integrity");
}

std::string ValidateError::debug_string() const {
    return kind == Kind::Parse ? "Parse(" + parse.debug_string() + ")"
                               : std::string("IntegrityFailed");
}

// Bytes that do not parse come from whoever sent them, one datagram at a time: the reasons are
// logged at debug.
Result<Message, StunParseError> Message::from_bytes(Bytes data) {
    // Walks the attributes once to check bounds, order and fingerprint, then wraps the bytes.
    // Integrity is not checked here, since that needs a key; validate_integrity does it.
    CORAL_SPAN(span, coral_log::message(), Trace, "message_from_bytes",
               fmt::format("data.len={}", data.size()));
    auto header = MessageHeader::from_bytes(data);
    if (!header) return support::fail(header.error());
    const std::size_t n = data.size();
    const std::size_t advertised = HEADER_LEN + header->length;
    if (n < advertised) {
        CORAL_LOG(coral_log::message(), Debug,
                  "malformed advertised size {} and data size {} don't match", advertised, n);
        return support::fail(StunParseError::truncated(advertised, n));
    }
    // Three slots are enough: there are three ending types, and a repeated one leaves the loop
    // before it could be stored.
    AttributeType endings[3];
    std::size_t n_endings = 0;
    std::size_t offset = HEADER_LEN;
    while (offset < n) {
        auto raw = read_at(data, offset, true);
        if (!raw) {
            CORAL_LOG(coral_log::message(), Debug,
                      "failed to parse message attribute at offset {}: {}", offset,
                      raw.error().to_string());
            return support::fail(raw.error());
        }
        const AttributeType type = raw->type;
        // After the first ending attribute, just another ending type not seen so far may follow.
        // Anything else stops the walk without failing the message: what was checked up to here is
        // accepted, and the rest is not examined.
        if (n_endings > 0) {
            const bool seen = attribute_types_contain(type, std::span(endings, n_endings));
            if (!is_ending(type) || seen) {
                const bool after_fp =
                    attribute_types_contain(FINGERPRINT, std::span(endings, n_endings));
                CORAL_LOG(coral_log::message(), Debug, "unexpected attribute {} after {}",
                          type.to_string(), after_fp ? "FINGERPRINT" : "MESSAGE_INTEGRITY");
                break;
            }
        }
        if (is_ending(type)) endings[n_endings++] = type;
        if (type == FINGERPRINT) {
            auto fp = Fingerprint::from_raw(*raw);
            if (!fp) return support::fail(fp.error());
            // The checksum is computed as if the message ended right after FINGERPRINT, whose size
            // is 8 bytes with its header. At offset 44 the length becomes 44 + 8 - 20 = 32.
            const auto len = be16_bytes(offset + 8 - HEADER_LEN);
            const auto computed =
                Fingerprint::compute({data.first(2), len, data.subspan(4, offset - 4)});
            if (computed != fp->fingerprint()) {
                CORAL_LOG(coral_log::message(), Debug, "fingerprint mismatch {} != {}",
                          crc_bytes(computed), crc_bytes(fp->fingerprint()));
                return support::fail(StunParseError::of(StunParseError::Kind::FingerprintMismatch));
            }
        }
        // Advances by at least the 4 header bytes, so the loop ends even when attributes have
        // empty values.
        offset += raw->padded_len();
    }
    return Message(data);
}

// Decoded from the raw bytes on each call. It relies on the header being present, which from_bytes
// checks.
MessageType Message::get_type() const {
    return MessageType(be16(data_.data()));
}

TransactionId Message::transaction_id() const {
    return TransactionId::from_bytes(data_.subspan(8, 12));
}

// Yields each attribute with its offset from the start of the message and applies its own ordering
// rules, so lookups do not see what follows the closing attributes. Errors are not reported: a bad
// header or attribute simply ends the iteration, and finished_ makes later calls return nothing.
std::optional<std::pair<RawAttribute, std::size_t>> MessageAttributesIter::next() {
    if (finished_) return std::nullopt;
    // The header is checked on the first call and not again, as the data does not change between
    // calls.
    if (!header_checked_) {
        header_checked_ = true;
        auto h = MessageHeader::from_bytes(data_);
        if (!h || data_.size() < HEADER_LEN + h->length) {
            finished_ = true;
            return std::nullopt;
        }
    }
    if (offset_ >= data_.size()) {
        finished_ = true;
        return std::nullopt;
    }
    auto raw = read_at(data_, offset_, false);
    if (!raw) {
        offset_ = data_.size();
        finished_ = true;
        return std::nullopt;
    }
    const std::size_t at = offset_;
    const AttributeType type = raw->type;
    if (seen_ending_) {
        // Behind an ending attribute two things are let through: FINGERPRINT, and
        // MESSAGE-INTEGRITY-SHA256 directly after MESSAGE-INTEGRITY. In the reverse order, SHA256
        // first, the plain MESSAGE-INTEGRITY is not yielded.
        const bool ok = type == FINGERPRINT ||
                        (type == MESSAGE_INTEGRITY_SHA256 && last_type_ == MESSAGE_INTEGRITY);
        if (!ok) {
            finished_ = true;
            return std::nullopt;
        }
        // Set before the return below, so this FINGERPRINT is still handed out and the next call
        // ends the iteration.
        if (type == FINGERPRINT) finished_ = true;
    }
    // The state is updated after the order check, which must compare with the previous attribute
    // and not with the current one.
    if (is_ending(type)) seen_ending_ = true;
    last_type_ = type;
    offset_ += raw->padded_len();
    return std::pair<RawAttribute, std::size_t>(std::move(*raw), at);
}

// n counts from zero among attributes of the given type. It searches through the iterator, so an
// attribute hidden by the ordering rules is reported as not found.
std::optional<std::pair<RawAttribute, std::size_t>> Message::nth_raw_attribute_and_offset(
    AttributeType type, std::size_t n) const {
    CORAL_SPAN(span, coral_log::message(), Trace, "message_nth_raw_attribute_and_offset",
               fmt::format("n={} msg.transaction={} attribute_type={}", n,
                           transaction_id().to_string(), type.to_string()));
    auto it = iter_attributes();
    std::size_t seen = 0;
    while (auto a = it.next()) {
        if (a->first.type != type) continue;
        // With n = 1 the first match compares 0 and is passed over, and the second compares 1 and
        // is returned.
        if (seen++ == n) {
            CORAL_LOG(coral_log::message(), Trace, "found attribute at offset: {}", a->second);
            return a;
        }
    }
    CORAL_LOG(coral_log::message(), Trace, "could not find attribute");
    return std::nullopt;
}

std::optional<RawAttribute> Message::raw_attribute(AttributeType type) const {
    auto a = nth_raw_attribute_and_offset(type, 0);
    if (!a) return std::nullopt;
    return std::move(a->first);
}

// Picks which integrity attribute to check from the key and the message, and returns the algorithm
// that was verified. A key bound to SHA1 uses MESSAGE-INTEGRITY even if the SHA256 attribute is
// present; a key bound to SHA256 accepts nothing else.
Result<IntegrityAlgorithm, ValidateError> Message::validate_integrity(
    const IntegrityKey& key) const {
    const auto sha256 = nth_raw_attribute_and_offset(MESSAGE_INTEGRITY_SHA256, 0);
    const auto algo = key.key_algorithm();
    // A key without a fixed algorithm also comes here, so the stronger attribute wins when a
    // message carries both.
    if (sha256 && algo != IntegrityAlgorithm::Sha1) {
        auto v = MessageIntegritySha256::from_raw(sha256->first);
        if (!v) return support::fail(ValidateError::of_parse(v.error()));
        return message_validate_integrity_with_hmac(*this, IntegrityAlgorithm::Sha256, v->value(),
                                                    key);
    }
    // Stops a message that has just the SHA1 attribute from being accepted with a key meant for
    // SHA256.
    if (!sha256 && algo == IntegrityAlgorithm::Sha256)
        return support::fail(ValidateError::of_parse(StunParseError::missing(MESSAGE_INTEGRITY)));
    // Reached with a SHA1 key, or with an unbound key when the message has no SHA256 attribute.
    const auto sha1 = nth_raw_attribute_and_offset(MESSAGE_INTEGRITY, 0);
    if (!sha1)
        return support::fail(ValidateError::of_parse(StunParseError::missing(MESSAGE_INTEGRITY)));
    auto v = MessageIntegrity::from_raw(sha1->first);
    if (!v) return support::fail(ValidateError::of_parse(v.error()));
    return message_validate_integrity_with_hmac(*this, IntegrityAlgorithm::Sha1, v->value(), key);
}

// Recomputes the HMAC over the part of the message before the first attribute of the wanted type
// and compares it with value. The caller extracts value; the walk here serves to find the offset
// at which the covered bytes end.
Result<IntegrityAlgorithm, ValidateError> message_validate_integrity_with_hmac(
    const Message& m, IntegrityAlgorithm algorithm, Bytes value, const IntegrityKey& key) {
    CORAL_SPAN(span, coral_log::message(), Trace, "message_validate_integrity_with_hmac",
               fmt::format("algo={} msg.transaction={}", debug_name(algorithm),
                           m.transaction_id().to_string()));
    // An unbound key passes this test with either algorithm.
    if (key.key_algorithm() && *key.key_algorithm() != algorithm) {
        CORAL_LOG(coral_log::message(), Debug, "Key algorithm ({}) does not match algo ({})",
                  debug_string(key.key_algorithm()), debug_name(algorithm));
        return support::fail(
            ValidateError::of_parse(StunParseError::of(StunParseError::Kind::DataMismatch)));
    }
    const AttributeType wanted =
        algorithm == IntegrityAlgorithm::Sha1 ? MESSAGE_INTEGRITY : MESSAGE_INTEGRITY_SHA256;
    const Bytes data = m.bytes();
    std::size_t offset = HEADER_LEN;
    while (true) {
        if (offset >= data.size())
            return support::fail(ValidateError::of_parse(StunParseError::missing(wanted)));
        auto raw = read_at(data, offset, false);
        if (!raw) return support::fail(ValidateError::of_parse(raw.error()));
        if (raw->type == wanted) {
            // The sender computed the HMAC with a length that ends at this attribute, so later
            // ones such as FINGERPRINT must not count. MESSAGE-INTEGRITY at offset 40 with a
            // 20-byte value gives 40 + 24 - 20 = 44.
            const auto len = be16_bytes(offset + raw->padded_len() - HEADER_LEN);
            // The integrity attribute itself is not covered, neither its header nor its value; the
            // bytes stop right at its offset.
            const ByteList parts = {data.first(2), len, data.subspan(4, offset - 4)};
            const bool ok = algorithm == IntegrityAlgorithm::Sha1
                                ? MessageIntegrity::verify(parts, key, value)
                                : MessageIntegritySha256::verify(parts, key, value);
            if (!ok) return support::fail(ValidateError::integrity_failed());
            return algorithm;
        }
        offset += raw->padded_len();
    }
}

// Lists what the iterator yields, so attributes behind the closing ones do not appear.
std::string Message::to_string() const {
    std::string out = fmt::format("Message(class: {}, method: {}, transaction: {}, attributes: [",
                                  coral_msg::to_string(get_class()), method_to_string(method()),
                                  transaction_id().to_string());
    auto it = iter_attributes();
    bool first = true;
    while (auto a = it.next()) {
        if (!first) out += ", ";
        first = false;
        // A printer that returns false ends the list early; the closing brackets are still added.
        if (!a->first.print(out)) break;
    }
    out += "])";
    return out;
}

}  // namespace coral_msg
