// ICE attribute codecs and their registration.
#include "stun/ice_attributes.hpp"

#include <fmt/format.h>

namespace coral_msg {

namespace {

template <class A>
bool print(const RawAttribute& raw, std::string& out) {
    auto a = A::from_raw(raw);
    out += a ? a->to_string() : malformed_display(raw);
    return true;
}

}  // namespace

Result<Priority, StunParseError> Priority::try_from_raw(const RawAttribute& raw) {
    if (auto r = raw.check_type_and_len(TYPE, LengthRange::exactly(4)); !r) return support::fail(r.error());
    std::uint32_t v = 0;
    for (auto b : raw.value.bytes()) v = (v << 8) | b;
    return Priority(v);
}

void Priority::write_into(std::span<std::uint8_t> out) const {
    write_attribute_header(TYPE, 4, out);
    for (int i = 0; i < 4; ++i) out[4 + i] = static_cast<std::uint8_t>(priority_ >> (24 - 8 * i));
}

RawAttribute Priority::to_raw() const {
    std::vector<std::uint8_t> v(4);
    for (int i = 0; i < 4; ++i) v[i] = static_cast<std::uint8_t>(priority_ >> (24 - 8 * i));
    return {TYPE, Data::owned(std::move(v))};
}

std::string Priority::to_string() const { return fmt::format("{}: {}", TYPE.to_string(), priority_); }

Result<UseCandidate, StunParseError> UseCandidate::from_raw(const RawAttribute& raw) {
    if (auto r = raw.check_type_and_len(TYPE, LengthRange::exactly(0)); !r) return support::fail(r.error());
    return UseCandidate{};
}

void UseCandidate::write_into(std::span<std::uint8_t> out) const { write_attribute_header(TYPE, 0, out); }

void register_ice_attributes() {
    register_attribute_printer(ICE_CONTROLLED, print<IceControlled>);
    register_attribute_name(ICE_CONTROLLED, "IceControlled");
    register_attribute_printer(ICE_CONTROLLING, print<IceControlling>);
    register_attribute_name(ICE_CONTROLLING, "IceControlling");
    register_attribute_printer(PRIORITY, print<Priority>);
    register_attribute_name(PRIORITY, "Priority");
    register_attribute_printer(USE_CANDIDATE, print<UseCandidate>);
    register_attribute_name(USE_CANDIDATE, "UseCandidate");
}

}  // namespace coral_msg
