// What every STUN and TURN attribute class has alike: its TYPE, get_type(), and the wire and raw
// forms made from its value. Each attribute keeps its own value, limits, from_raw(raw) and
// to_string(); the printer and registration helpers serve every attribute protocol alike.
#pragma once

#include <algorithm>
#include <concepts>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "stun/types.hpp"

namespace coral_msg {

// Writes header, value and zero padding.
void write_attribute(AttributeType type, Bytes value, std::span<std::uint8_t> out);

// An attribute that holds its value as bytes: its raw form borrows them.
template <class A>
concept HoldsValueBytes = requires(const A& a) {
    { a.value_bytes() } -> std::convertible_to<Bytes>;
};

// `Self` gives either value_bytes(), or value_len() and write_value(out), which fills all of
// `out` (value_len() bytes); the raw form of the latter owns its bytes.
template <class Self, AttributeType Type>
class AttributeBase {
public:
    static constexpr AttributeType TYPE = Type;

    AttributeType get_type() const { return TYPE; }
    std::size_t value_len() const requires HoldsValueBytes<Self> {
        return self().value_bytes().size();
    }
    // Header, value and zero padding into at least padded_len(value_len()) bytes.
    void write_into(std::span<std::uint8_t> out) const {
        if constexpr (HoldsValueBytes<Self>) {
            write_attribute(TYPE, self().value_bytes(), out);
        } else {
            const std::size_t len = self().value_len();
            write_attribute_header(TYPE, static_cast<std::uint16_t>(len), out);
            self().write_value(out.subspan(4, len));
            std::fill(out.begin() + 4 + static_cast<std::ptrdiff_t>(len),
                      out.begin() + static_cast<std::ptrdiff_t>(padded_len(len)), std::uint8_t{0});
        }
    }
    RawAttribute to_raw() const {
        if constexpr (HoldsValueBytes<Self>) {
            return RawAttribute::create(TYPE, self().value_bytes());
        } else {
            std::vector<std::uint8_t> v(self().value_len());
            self().write_value(v);
            return {TYPE, Data::owned(std::move(v))};
        }
    }
    bool operator==(const AttributeBase&) const = default;

private:
    const Self& self() const { return static_cast<const Self&>(*this); }
};

// The display of a raw attribute of A's type: decoded, else the malformed form.
template <class A>
std::string decoded_display(const RawAttribute& raw) {
    auto a = A::from_raw(raw);
    return a ? a->to_string() : malformed_display(raw);
}

// The registered printer of A: its display appended, always successfully.
template <class A>
bool print_attribute(const RawAttribute& raw, std::string& out) {
    out += decoded_display<A>(raw);
    return true;
}

// Enters A's printer, then its name, into the registries.
template <class A>
void register_attribute(std::string_view name) {
    register_attribute_printer(A::TYPE, print_attribute<A>);
    register_attribute_name(A::TYPE, name);
}

}  // namespace coral_msg
