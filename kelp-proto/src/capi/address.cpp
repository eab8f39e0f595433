// Address objects, owned text and byte buffers, and the data-record accessors.
#include <arpa/inet.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <optional>
#include <string>

#include "address.hpp"
#include "capi/address_record.hpp"
#include "capi/arguments.hpp"
#include "capi/owned.hpp"

namespace kelp_capi {

namespace {
// As everywhere in the library, running out of memory ends the process.
[[noreturn]] void out_of_memory() {
    // Standard error is used directly and the process aborts, so the buffer makers below can write
    // to their result without passing a failure back to the C caller.
    std::fputs("kelp_proto: out of memory\n", stderr);
    std::abort();
}
}  // namespace

// Flow information and scope id start at 0 because a socket address from the agent carries
// neither. The flag is false, so kelp_address_free will delete the object.
KelpAddress* address_to_c(const coral_msg::SocketAddr& addr) {
    return new KelpAddress{addr, 0, 0, false};
}

// The whole record is copied, including flow information and scope id. The flag must then be
// cleared: with it still set, kelp_address_free would ignore the copy and its memory would leak.
KelpAddress* address_copy(const KelpAddress& address) {
    auto* out = new KelpAddress(address);
    out->in_transmit = false;
    return out;
}

// The buffer comes from malloc because string_release hands it to free; the two must stay paired.
// The view need not be NUL-terminated, so one extra byte is allocated for the terminator, making
// "abc" take 4 bytes.
char* string_to_c(std::string_view text) {
    auto* out = static_cast<char*>(std::malloc(text.size() + 1));
    if (!out) out_of_memory();
    std::memcpy(out, text.data(), text.size());
    out[text.size()] = '\0';
    return out;
}

std::uint8_t* bytes_to_c(std::span<const std::uint8_t> bytes) {
    // Empty input becomes a null pointer instead of a zero-size allocation, so null here means no
    // bytes and not a failure. bytes_release accepts it, since free ignores null.
    if (bytes.empty()) return nullptr;
    auto* out = static_cast<std::uint8_t*>(std::malloc(bytes.size()));
    if (!out) out_of_memory();
    std::memcpy(out, bytes.data(), bytes.size());
    return out;
}

void string_release(char* text) {
    std::free(text);
}
void bytes_release(std::uint8_t* bytes) {
    std::free(bytes);
}

namespace {

// "a.b.c.d:port" or "[v6(%scope)]:port", the whole text.
std::optional<KelpAddress> parse_socket_address(std::string_view text) {
    // Searching from the right finds the port separator even when an IPv6 host has colons of its
    // own. In "[fe80::1%3]:5000" the colon at index 11 is chosen, giving port 5000 and host
    // "[fe80::1%3]".
    const auto colon = text.rfind(':');
    if (colon == std::string_view::npos) return std::nullopt;
    const auto port = kelp_ice::parse_decimal(text.substr(colon + 1), 0xFFFF);
    if (!port) return std::nullopt;
    auto host = text.substr(0, colon);
    KelpAddress out;
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
        host = host.substr(1, host.size() - 2);
        // Continuing that example, the brackets are gone and '%' sits at index 7, so the scope id
        // becomes 3 and the host shrinks to "fe80::1" before the literal is parsed.
        if (const auto pct = host.find('%'); pct != std::string_view::npos) {
            const auto scope = kelp_ice::parse_decimal(host.substr(pct + 1), 0xFFFFFFFFu);
            if (!scope) return std::nullopt;
            out.scope_id = static_cast<std::uint32_t>(*scope);
            host = host.substr(0, pct);
        }
        auto ip = kelp_ice::parse_ip_literal(host, static_cast<std::uint16_t>(*port));
        if (!ip || ip->is_v4()) return std::nullopt;
        out.addr = *ip;
        return out;
    }
    auto ip = kelp_ice::parse_ip_literal(host, static_cast<std::uint16_t>(*port));
    // Without brackets only IPv4 is accepted. "::1:80" splits into host "::1" and port 80, and is
    // turned down because the host is not IPv4.
    if (!ip || !ip->is_v4()) return std::nullopt;
    out.addr = *ip;
    return out;
}

template <class T>
int order(const T& a, const T& b) {
    return a < b ? -1 : (b < a ? 1 : 0);
}

}  // namespace

}  // namespace kelp_capi

using kelp_capi::order;

extern "C" {

// The family decides how many bytes are read: 4 for IPv4, and 16 for any other value, which is
// handled as IPv6. The caller must supply a buffer of at least that size.
KelpAddress* kelp_address_new_from_bytes(uint32_t family, const uint8_t* bytes, uint16_t port) {
    KELP_REQUIRE(bytes, nullptr);
    auto* out = new KelpAddress;
    if (family == KELP_ADDRESS_FAMILY_IPV4) {
        std::array<std::uint8_t, 4> a{};
        std::memcpy(a.data(), bytes, 4);
        out->addr = coral_msg::SocketAddr::v4(a, port);
    } else {
        std::array<std::uint8_t, 16> a{};
        std::memcpy(a.data(), bytes, 16);
        out->addr = coral_msg::SocketAddr::v6(a, port);
    }
    return out;
}

KelpAddress* kelp_address_new_from_string(const char* text) {
    KELP_REQUIRE(text, nullptr);
    const std::string_view s(text);
    if (!kelp_ice::is_utf8(s)) return nullptr;
    // Malformed text gives null without a log line; only a null argument is logged.
    auto parsed = kelp_capi::parse_socket_address(s);
    if (!parsed) return nullptr;
    return new KelpAddress(*parsed);
}

KelpAddress* kelp_address_copy(const KelpAddress* address) {
    return address ? kelp_capi::address_copy(*address) : nullptr;
}

void kelp_address_free(KelpAddress* address) {
    // A transmit record's addresses go with the record (kelp_transmit_clear).
    if (address && address->in_transmit) return;
    delete address;
}

uint32_t kelp_address_get_family(const KelpAddress* address) {
    KELP_REQUIRE(address, 0);
    return address->addr.is_v4() ? KELP_ADDRESS_FAMILY_IPV4 : KELP_ADDRESS_FAMILY_IPV6;
}

uint16_t kelp_address_get_port(const KelpAddress* address) {
    KELP_REQUIRE(address, 0);
    return address->addr.port;
}

// The destination needs room for 4 bytes with IPv4 and 16 with IPv6. The count written is
// returned, so 0 can only mean a null argument.
size_t kelp_address_get_address_bytes(const KelpAddress* address, uint8_t* dest) {
    KELP_REQUIRE(address, 0);
    KELP_REQUIRE(dest, 0);
    const std::size_t n = address->addr.is_v4() ? 4 : 16;
    std::memcpy(dest, address->addr.ip.data(), n);
    return n;
}

int kelp_address_cmp(const KelpAddress* a, const KelpAddress* b) {
    // Null sorts before any address, and two nulls are equal. Candidate comparison relies on this
    // for optional related addresses.
    if (!a || !b) return order(a != nullptr, b != nullptr);
    if (const int f = order(a->addr.is_v4() ? 0 : 1, b->addr.is_v4() ? 0 : 1)) return f;
    // Big-endian bytes compare as the numbers (IPv4) or the 16-bit groups in order (IPv6).
    const std::size_t n = a->addr.is_v4() ? 4 : 16;
    if (const int c = std::memcmp(a->addr.ip.data(), b->addr.ip.data(), n)) return c < 0 ? -1 : 1;
    if (const int p = order(a->addr.port, b->addr.port)) return p;
    if (a->addr.is_v4()) return 0;
    if (const int f = order(a->flowinfo, b->flowinfo)) return f;
    return order(a->scope_id, b->scope_id);
}

void kelp_string_free(char* text) {
    kelp_capi::string_release(text);
}

void kelp_free_data(uint8_t* data) {
    kelp_capi::bytes_release(data);
}

const uint8_t* kelp_data_ptr(const KelpData* data) {
    KELP_REQUIRE(data, nullptr);
    return data->ptr;
}

size_t kelp_data_len(const KelpData* data) {
    KELP_REQUIRE(data, 0);
    return data->len;
}

}  // extern "C"
