// The message writer: header first, attributes appended with the length field kept current,
// closed by at most MESSAGE-INTEGRITY, MESSAGE-INTEGRITY-SHA256 and FINGERPRINT in that order.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <type_traits>
#include <vector>

#include "stun/attributes.hpp"
#include "stun/integrity.hpp"
#include "stun/message.hpp"
#include "stun/types.hpp"

namespace coral_msg {

// The attribute types appended so far; 16 are held inline.
class AttributeTypeList {
public:
    void push(AttributeType t) {
        if (size_ < inline_.size()) {
            inline_[size_] = t;
        } else {
            if (heap_.empty()) heap_.assign(inline_.begin(), inline_.end());
            heap_.push_back(t);
        }
        ++size_;
    }
    std::span<const AttributeType> items() const {
        return size_ <= inline_.size() ? std::span<const AttributeType>(inline_.data(), size_)
                                       : std::span<const AttributeType>(heap_);
    }
    bool on_heap() const { return size_ > inline_.size(); }
    void release() {
        heap_.clear();
        heap_.shrink_to_fit();
        size_ = 0;
    }

private:
    std::array<AttributeType, 16> inline_{};
    std::vector<AttributeType> heap_;
    std::size_t size_ = 0;
};

class MessageWriter {
public:
    MessageWriter() = default;
    static MessageWriter with_capacity(std::size_t n) {
        MessageWriter w;
        w.bytes_.reserve(n);
        return w;
    }

    // Any attribute but the integrity attributes and FINGERPRINT, which have their own calls.
    template <Attribute A>
    Result<void, StunWriteError> add_attribute(const A& attr) {
        static_assert(
            !std::is_same_v<A, MessageIntegrity> && !std::is_same_v<A, MessageIntegritySha256> &&
                !std::is_same_v<A, Fingerprint>,
            "integrity and fingerprint attributes have add_message_integrity / add_fingerprint");
        auto slot = begin_attribute(attr.get_type(), attr.value_len());
        if (!slot) return support::fail(slot.error());
        attr.write_into(*slot);
        return {};
    }
    Result<void, StunWriteError> add_message_integrity(const IntegrityKey& key,
                                                       IntegrityAlgorithm algorithm);
    Result<void, StunWriteError> add_fingerprint();

    // Read back from the header; a writer without one is a programming error.
    TransactionId transaction_id() const;
    MessageType get_type() const;
    Bytes bytes() const { return bytes_; }
    std::span<const AttributeType> attribute_types() const { return types_.items(); }
    bool attribute_types_on_heap() const { return types_.on_heap(); }

    std::vector<std::uint8_t> finish() && {
        types_.release();
        return std::move(bytes_);
    }
    void drop_attribute_type_list() { types_.release(); }

private:
    friend class Message;
    // Checks the order rules, grows the buffer and returns the attribute's zeroed bytes.
    Result<std::span<std::uint8_t>, StunWriteError> begin_attribute(AttributeType type,
                                                                    std::size_t value_len);
    Result<std::span<std::uint8_t>, StunWriteError> append(AttributeType type,
                                                           std::size_t value_len);

    std::vector<std::uint8_t> bytes_;
    AttributeTypeList types_;
};

template <Attribute A>
Result<void, StunWriteError> add_attribute(MessageWriter& w, const A& attr) {
    return w.add_attribute(attr);
}
inline Result<void, StunWriteError> add_message_integrity(MessageWriter& w, const IntegrityKey& key,
                                                          IntegrityAlgorithm algorithm) {
    return w.add_message_integrity(key, algorithm);
}
inline Result<void, StunWriteError> add_fingerprint(MessageWriter& w) {
    return w.add_fingerprint();
}

inline constexpr std::string_view SOFTWARE_NAME = "coral-msg";

}  // namespace coral_msg
