// ICE attribute codecs and their registration.
#include "stun/ice_attributes.hpp"

#include <fmt/format.h>

namespace coral_msg {

Result<Priority, StunParseError> Priority::from_raw(const RawAttribute& raw) {
    // The exact length of 4 is what lets the loop below fill the 32-bit value without losing
    // leading bytes. A wrong type or length comes back as the error of check_type_and_len.
    if (auto r = raw.check_type_and_len(TYPE, LengthRange::exactly(4)); !r)
        return support::fail(r.error());
    std::uint32_t v = 0;
    // Big-endian: bytes 01 02 03 04 become 0x01, 0x0102, 0x010203 and then 0x01020304.
    for (auto b : raw.value.bytes()) v = (v << 8) | b;
    return Priority(v);
}

void Priority::write_value(std::span<std::uint8_t> out) const {
    // The shifts are 24, 16, 8 and 0, the inverse of from_raw; out must hold at least 4 bytes.
    for (int i = 0; i < 4; ++i) out[i] = static_cast<std::uint8_t>(priority_ >> (24 - 8 * i));
}

std::string Priority::to_string() const {
    return fmt::format("{}: {}", TYPE.to_string(), priority_);
}

Result<UseCandidate, StunParseError> UseCandidate::from_raw(const RawAttribute& raw) {
    // The attribute carries no value, so its presence is the whole message and a non-empty one is
    // rejected.
    if (auto r = raw.check_type_and_len(TYPE, LengthRange::exactly(0)); !r)
        return support::fail(r.error());
    return UseCandidate{};
}

void register_ice_attributes() {
    register_attribute<IceControlled>("IceControlled");
    register_attribute<IceControlling>("IceControlling");
    register_attribute<Priority>("Priority");
    register_attribute<UseCandidate>("UseCandidate");
}

}  // namespace coral_msg
