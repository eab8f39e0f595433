// The ICE connectivity-check attributes of RFC 8445: PRIORITY, USE-CANDIDATE, ICE-CONTROLLED and
// ICE-CONTROLLING, and their registration in the attribute registries.
#pragma once

#include <cstdint>
#include <string>

#include "stun/attribute_base.hpp"
#include "stun/types.hpp"

namespace coral_msg {

// STUN types below 0x8000 are comprehension-required, so a receiver that doesn't know the first
// two must not silently skip them; the two from 0x8000 up may be ignored.
inline constexpr AttributeType PRIORITY{0x0024};
inline constexpr AttributeType USE_CANDIDATE{0x0025};
inline constexpr AttributeType ICE_CONTROLLED{0x8029};
inline constexpr AttributeType ICE_CONTROLLING{0x802A};

class Priority : public AttributeBase<Priority, PRIORITY> {
public:
    explicit Priority(std::uint32_t p) : priority_(p) {}
    static Result<Priority, StunParseError> from_raw(const RawAttribute& raw);
    std::uint32_t priority() const { return priority_; }
    // AttributeBase takes both the header's length field and the span passed to write_value() from
    // this, so the two must agree.
    std::size_t value_len() const { return 4; }
    void write_value(std::span<std::uint8_t> out) const;
    std::string to_string() const;

private:
    std::uint32_t priority_;
};

// Carries no value: its presence alone is the signal.
class UseCandidate : public AttributeBase<UseCandidate, USE_CANDIDATE> {
public:
    static Result<UseCandidate, StunParseError> from_raw(const RawAttribute& raw);
    std::size_t value_len() const { return 0; }
    // Still needed, because AttributeBase calls it for any class without value_bytes(); the span
    // is empty here.
    void write_value(std::span<std::uint8_t>) const {}
    std::string to_string() const { return TYPE.to_string(); }
};

// One codec for both roles; Code alone makes them distinct types.
template <std::uint16_t Code>
class TieBreakerAttribute : public AttributeBase<TieBreakerAttribute<Code>, AttributeType{Code}> {
public:
    using AttributeBase<TieBreakerAttribute, AttributeType{Code}>::TYPE;
    explicit TieBreakerAttribute(std::uint64_t t) : tie_breaker_(t) {}
    static Result<TieBreakerAttribute, StunParseError> from_raw(const RawAttribute& raw) {
        // Exactly 8 bytes fill the 64-bit value below; with more, the shifts would push out the
        // leading bytes.
        if (auto r = raw.check_type_and_len(TYPE, LengthRange::exactly(8)); !r)
            return support::fail(r.error());
        std::uint64_t v = 0;
        // Most significant byte first: six zero bytes, then 0x01 and 0x02, give 0x0102, or 258.
        for (auto b : raw.value.bytes()) v = (v << 8) | b;
        return TieBreakerAttribute(v);
    }
    std::uint64_t tie_breaker() const { return tie_breaker_; }
    std::size_t value_len() const { return 8; }
    void write_value(std::span<std::uint8_t> out) const {
        // Inverse of from_raw(): the shift runs from 56 for out[0] down to 0 for out[7].
        for (int i = 0; i < 8; ++i)
            out[i] = static_cast<std::uint8_t>(tie_breaker_ >> (56 - 8 * i));
    }
    // The tie-breaker is not shown.
    std::string to_string() const { return TYPE.to_string(); }

private:
    std::uint64_t tie_breaker_;
};

using IceControlled = TieBreakerAttribute<0x8029>;
using IceControlling = TieBreakerAttribute<0x802A>;

// Names and printers of the four types; calling it again changes nothing.
void register_ice_attributes();

}  // namespace coral_msg
