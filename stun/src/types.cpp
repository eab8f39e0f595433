// Header parsing and writing, transaction ids, attribute reading, displays and the three
// process-wide registries.
#include "stun/types.hpp"

#include <arpa/inet.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <map>
#include <mutex>

#include <fmt/format.h>
#include <openssl/crypto.h>
#include <openssl/rand.h>
#include <pthread.h>

#include "log.hpp"
#include "stun/attributes.hpp"

namespace coral_msg {

namespace {

// Network byte order: 0x01 followed by 0x11 gives 0x0111. The caller checks that two bytes are
// there.
std::uint16_t be16(const std::uint8_t* p) {
    return static_cast<std::uint16_t>((p[0] << 8) | p[1]);
}

// A map from a 16-bit code to V with the mutex that guards it. Code that touches entries must hold
// the mutex; lookup and the register functions below do.
template <class V>
struct Registry {
    std::mutex mutex;
    std::map<std::uint16_t, V> entries;
};

// Never destroyed, so lookups from any thread stay valid until the process is gone.
Registry<std::string_view>& attribute_names() {
    static auto* r = new Registry<std::string_view>;
    return *r;
}
Registry<AttributePrinter>& attribute_printers() {
    static auto* r = new Registry<AttributePrinter>;
    return *r;
}
Registry<std::string_view>& method_names() {
    static auto* r = new Registry<std::string_view>;
    return *r;
}

// These names are fixed and consulted before the registry, so registering a name for one of these
// codes does not change what is displayed.
std::optional<std::string_view> builtin_attribute_name(std::uint16_t code) {
    switch (code) {
        case 0x0001:
            return "MAPPED-ADDRESS";
        case 0x0006:
            return "USERNAME";
        case 0x0008:
            return "MESSAGE-INTEGRITY";
        case 0x0009:
            return "ERROR-CODE";
        case 0x000A:
            return "UNKNOWN-ATTRIBUTES";
        case 0x0014:
            return "REALM";
        case 0x0015:
            return "NONCE";
        case 0x001C:
            return "MESSAGE-INTEGRITY-SHA256";
        case 0x001D:
            return "PASSWORD-ALGORITHM";
        case 0x001E:
            return "USERHASH";
        case 0x0020:
            return "XOR-MAPPED-ADDRESS";
        case 0x8002:
            return "PASSWORD_ALGORITHMS";
        case 0x8003:
            return "ALTERNATE-DOMAIN";
        case 0x8022:
            return "SOFTWARE";
        case 0x8023:
            return "ALTERNATE-SERVER";
        case 0x8028:
            return "FINGERPRINT";
        default:
            return std::nullopt;
    }
}

// Returns a copy of the entry, made under the lock, so the caller can use it after the mutex is
// released and while others register.
template <class V>
std::optional<V> lookup(Registry<V>& r, std::uint16_t code) {
    std::lock_guard lock(r.mutex);
    auto it = r.entries.find(code);
    if (it == r.entries.end()) return std::nullopt;
    return it->second;
}

// Shows the code in decimal and hexadecimal: 32 with its name gives "32(0x20:
// XOR-MAPPED-ADDRESS)".
std::string code_display(std::uint16_t code, std::string_view name) {
    return fmt::format("{}(0x{:x}: {})", code, code, name);
}

}  // namespace

// Falls back from the built-in table to the registered names and then to "unknown", so it returns
// a printable text for any code.
std::string_view AttributeType::name() const {
    if (auto n = builtin_attribute_name(code)) return *n;
    return lookup(attribute_names(), code).value_or("unknown");
}

std::string AttributeType::to_string() const {
    return code_display(code, name());
}

bool attribute_types_contain(AttributeType type, std::span<const AttributeType> types) {
    return std::find(types.begin(), types.end(), type) != types.end();
}

// BINDING is answered without taking the lock, and a name registered for it would not be used.
std::string_view method_name(std::uint16_t method) {
    if (method == BINDING) return "BINDING";
    return lookup(method_names(), method).value_or("unknown");
}

std::string method_to_string(std::uint16_t method) {
    return code_display(method, method_name(method));
}

// The registry keeps the view, not a copy of the characters, so name must refer to storage that
// lasts as long as lookups happen, such as a string literal. Registering the same code again
// replaces the earlier name.
void register_attribute_name(AttributeType type, std::string_view name) {
    auto& r = attribute_names();
    std::lock_guard lock(r.mutex);
    r.entries.insert_or_assign(type.code, name);
}

// A later registration for the same type replaces the earlier one. RawAttribute::print consults it
// after the standard attributes, so a printer for a type handled there is not reached.
void register_attribute_printer(AttributeType type, AttributePrinter printer) {
    auto& r = attribute_printers();
    std::lock_guard lock(r.mutex);
    r.entries.insert_or_assign(type.code, printer);
}

// The same lifetime rule holds as for attribute names: the view is stored, and its characters must
// stay in place.
void register_method_name(std::uint16_t method, std::string_view name) {
    auto& r = method_names();
    std::lock_guard lock(r.mutex);
    r.entries.insert_or_assign(method, name);
}

// The fields that carry meaning depend on kind: expected and actual belong to Truncated and
// TooLarge, attribute to the missing and misplaced attribute cases. The return after the switch is
// reached just when kind holds a value without a case.
std::string StunParseError::to_string() const {
    switch (kind) {
        case Kind::NotStun:
            return "The provided data is not a STUN message";
        case Kind::Truncated:
            return fmt::format(
                "Not enough data available to parse the packet, expected {}, actual {}", expected,
                actual);
        case Kind::TooLarge:
            return fmt::format("Too many bytes for this data, expected {}, actual {}", expected,
                               actual);
        case Kind::MissingAttribute:
            return "Missing attribute " + attribute.to_string();
        case Kind::AttributeAfterIntegrity:
            return fmt::format(
                "An attribute {} was encountered after a message integrity attribute",
                attribute.to_string());
        case Kind::AttributeAfterFingerprint:
            return fmt::format("An attribute {} was encountered after a fingerprint attribute",
                               attribute.to_string());
        case Kind::FingerprintMismatch:
            return "Fingerprint does not match";
        case Kind::DataMismatch:
            return "The provided data does not match the message";
        case Kind::InvalidAttributeData:
            return "The attribute contains invalid data";
        case Kind::WrongAttributeImplementation:
            return "Cannot parse with this attribute";
    }
    return {};
}

// Gives the variant name with its fields, for logs and test output, where to_string gives a
// sentence.
std::string StunParseError::debug_string() const {
    switch (kind) {
        case Kind::NotStun:
            return "NotStun";
        case Kind::Truncated:
            return fmt::format("Truncated {{ expected: {}, actual: {} }}", expected, actual);
        case Kind::TooLarge:
            return fmt::format("TooLarge {{ expected: {}, actual: {} }}", expected, actual);
        case Kind::MissingAttribute:
            return "MissingAttribute(" + attribute.to_string() + ")";
        case Kind::AttributeAfterIntegrity:
            return "AttributeAfterIntegrity(" + attribute.to_string() + ")";
        case Kind::AttributeAfterFingerprint:
            return "AttributeAfterFingerprint(" + attribute.to_string() + ")";
        case Kind::FingerprintMismatch:
            return "FingerprintMismatch";
        case Kind::DataMismatch:
            return "DataMismatch";
        case Kind::InvalidAttributeData:
            return "InvalidAttributeData";
        case Kind::WrongAttributeImplementation:
            return "WrongAttributeImplementation";
    }
    return {};
}

// Here expected and actual are read for TooLarge and TooSmall; the other kinds have a fixed text.
std::string StunWriteError::to_string() const {
    switch (kind) {
        case Kind::AttributeExists:
            return "The attribute already exists in the message";
        case Kind::FingerprintExists:
            return "The message already contains a fingerprint attribute";
        case Kind::MessageIntegrityExists:
            return "The message already contains a message intregrity attribute";
        case Kind::TooLarge:
            return fmt::format("Too many bytes for this data, expected {}, actual {}", expected,
                               actual);
        case Kind::TooSmall:
            return fmt::format(
                "Not enough data available to parse the packet, expected {}, actual {}", expected,
                actual);
        case Kind::IntegrityFailed:
            return "Failed to compute integrity";
        case Kind::OutOfRange:
            return "Out of range input provided";
    }
    return {};
}

std::string_view to_string(MessageClass c) {
    switch (c) {
        case MessageClass::Request:
            return "Request";
        case MessageClass::Indication:
            return "Indication";
        case MessageClass::Success:
            return "Success";
        case MessageClass::Error:
            return "Error";
    }
    return "Request";
}

std::string MessageType::to_string() const {
    return fmt::format("MessageType(class: {}, method: {})", coral_msg::to_string(get_class()),
                       method_to_string(method()));
}

namespace {

// Bumped in a forked child, whose copy of the parent's id pools must not be used again.
std::atomic<std::uint64_t> fork_generation{0};

// Relaxed order is enough: the child starts with the single thread that called fork, and the
// counter publishes no other data.
void after_fork_in_child() {
    fork_generation.fetch_add(1, std::memory_order_relaxed);
}

// Random bytes for the next ids of this thread, drawn from RAND_bytes 20 ids at a time: one
// call to the generator costs more than writing a whole message.
struct IdPool {
    // Room for 20 ids of 12 bytes.
    std::array<std::uint8_t, 240> bytes{};
    // Starts as fully used, so the first id drawn on a thread forces a refill and the zero bytes
    // above are never handed out.
    std::size_t used = 240;
    // The value of fork_generation at the last refill; a difference means these bytes were
    // inherited through a fork.
    std::uint64_t generation = 0;
};

}  // namespace

// Cuts the next 12 bytes from a pool owned by the calling thread, so no lock is needed. The pool
// is refilled when it is used up or when the process has forked since it was filled.
TransactionId TransactionId::generate() {
    // The static makes the handler register once per process. This happens before the pool is
    // first filled, so a later fork is noticed.
    static const bool registered = [] {
        pthread_atfork(nullptr, nullptr, after_fork_in_child);
        return true;
    }();
    (void)registered;
    thread_local IdPool pool;
    const auto generation = fork_generation.load(std::memory_order_relaxed);
    // After 20 ids used is 240, and 240 + 12 exceeds the size, so the 21st id triggers a refill.
    // Without the generation test, parent and child would go on to hand out the same ids.
    if (pool.used + 12 > pool.bytes.size() || pool.generation != generation) {
        // RAND_bytes only fails when the generator cannot be seeded; nothing sound can go on then.
        if (RAND_bytes(pool.bytes.data(), static_cast<int>(pool.bytes.size())) != 1) {
            std::fputs("coral_msg: the random generator failed to produce a transaction id\n",
                       stderr);
            std::abort();
        }
        // Both fields are set after the refill has succeeded; storing the generation stops the
        // next call from drawing again.
        pool.used = 0;
        pool.generation = generation;
    }
    TransactionId id;
    std::copy_n(pool.bytes.begin() + static_cast<std::ptrdiff_t>(pool.used), 12, id.bytes.begin());
    // Issued bytes are wiped from the pool, so it holds no record of earlier ids.
    OPENSSL_cleanse(pool.bytes.data() + pool.used, 12);
    pool.used += 12;
    return id;
}

// Copies at most 12 bytes: longer input is cut, and shorter input leaves the remaining bytes as
// the default constructor set them.
TransactionId TransactionId::from_bytes(Bytes twelve) {
    TransactionId id;
    std::copy_n(twelve.begin(), std::min<std::size_t>(twelve.size(), 12), id.bytes.begin());
    return id;
}

// Prints the id as one big hexadecimal number without leading zeros. Bytes that end in 0a 1b after
// zeros give "0xa1b", and an id of zeros gives "0x0", so the text length varies between ids.
std::string TransactionId::to_string() const {
    std::string hex;
    for (auto b : bytes) hex += fmt::format("{:02x}", b);
    const auto first = hex.find_first_not_of('0');
    return "0x" + (first == std::string::npos ? std::string("0") : hex.substr(first));
}

// Checks size, leading bits and cookie, in that order, so that no byte is read before it is known
// to exist. It does not compare the length field with the data size; Message::from_bytes and the
// attribute iterator do that.
Result<MessageHeader, StunParseError> MessageHeader::from_bytes(Bytes bytes) {
    if (bytes.size() < HEADER_LEN)
        return support::fail(StunParseError::truncated(HEADER_LEN, bytes.size()));
    const auto type = be16(bytes.data());
    // The two top bits of a STUN message are zero, so 0x3FFF is the highest type accepted. This
    // separates STUN from other protocols on the same port.
    if (type >= 0x4000) return support::fail(StunParseError::not_stun());
    // Each byte is widened to 32 bits before the shift, since shifting a promoted int by 24 could
    // run into its sign bit.
    const std::uint32_t cookie = (std::uint32_t{bytes[4]} << 24) | (std::uint32_t{bytes[5]} << 16) |
                                 (std::uint32_t{bytes[6]} << 8) | bytes[7];
    if (cookie != MAGIC_COOKIE) {
        CORAL_LOG(coral_log::message(), Debug, "malformed cookie constant {} != stored data {}",
                  MAGIC_COOKIE, cookie);
        return support::fail(StunParseError::not_stun());
    }
    return MessageHeader{MessageType(type), be16(bytes.data() + 2),
                         TransactionId::from_bytes(bytes.subspan(8, 12))};
}

// Writes the 20 header bytes; out must be at least that long. The length is written as stored, so
// the caller has to set it to the size of the attributes that follow.
void MessageHeader::write_into(std::span<std::uint8_t> out) const {
    out[0] = static_cast<std::uint8_t>(mtype.value >> 8);
    out[1] = static_cast<std::uint8_t>(mtype.value);
    out[2] = static_cast<std::uint8_t>(length >> 8);
    out[3] = static_cast<std::uint8_t>(length);
    // The magic cookie in network order, the same four bytes that from_bytes compares with
    // MAGIC_COOKIE.
    out[4] = 0x21;
    out[5] = 0x12;
    out[6] = 0xA4;
    out[7] = 0x42;
    std::copy(transaction_id.bytes.begin(), transaction_id.bytes.end(), out.begin() + 8);
}

std::string_view to_string(TransportType t) {
    return t == TransportType::Tcp ? "TCP" : "UDP";
}
std::string_view debug_name(TransportType t) {
    return t == TransportType::Tcp ? "Tcp" : "Udp";
}

// Ignores case, so "udp" and "Udp" both match; text with surrounding spaces fails on the length
// test.
std::optional<TransportType> transport_from_str(std::string_view text) {
    if (text.size() != 3) return std::nullopt;
    std::string upper(text);
    // Folds ASCII letters by hand, so the result does not depend on the locale.
    for (auto& c : upper) {
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    }
    if (upper == "UDP") return TransportType::Udp;
    if (upper == "TCP") return TransportType::Tcp;
    return std::nullopt;
}

// The address fills the first 4 bytes of ip, the place where parse and to_string also expect it.
SocketAddr SocketAddr::v4(std::array<std::uint8_t, 4> a, std::uint16_t port) {
    SocketAddr s;
    s.family = Family::V4;
    std::copy(a.begin(), a.end(), s.ip.begin());
    s.port = port;
    return s;
}

SocketAddr SocketAddr::v6(std::array<std::uint8_t, 16> a, std::uint16_t port) {
    SocketAddr s;
    s.family = Family::V6;
    s.ip = a;
    s.port = port;
    return s;
}

std::optional<SocketAddr> SocketAddr::parse(std::string_view text) {
    // The last colon is the separator, because an IPv6 address contains colons of its own.
    const auto colon = text.rfind(':');
    if (colon == std::string_view::npos) return std::nullopt;
    // An owned string is needed, as inet_pton reads up to a terminating zero and a string_view
    // need not have one.
    std::string host(text.substr(0, colon));
    const auto port_text = text.substr(colon + 1);
    // At most five digits keeps the sum below at 99999 or less, so it cannot overflow before the
    // range check. Leading zeros are allowed within that limit: "00080" is port 80.
    if (port_text.empty() || port_text.size() > 5) return std::nullopt;
    unsigned port = 0;
    for (char c : port_text) {
        if (c < '0' || c > '9') return std::nullopt;
        port = port * 10 + static_cast<unsigned>(c - '0');
    }
    if (port > 65535) return std::nullopt;
    SocketAddr s;
    s.port = static_cast<std::uint16_t>(port);
    // Brackets select IPv6. Without them the host is read as IPv4, so "::1:80" is refused instead
    // of being split at a guess.
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
        host = host.substr(1, host.size() - 2);
        if (inet_pton(AF_INET6, host.c_str(), s.ip.data()) != 1) return std::nullopt;
        s.family = Family::V6;
        return s;
    }
    if (inet_pton(AF_INET, host.c_str(), s.ip.data()) != 1) return std::nullopt;
    s.family = Family::V4;
    return s;
}

// The buffer size for IPv6 text also covers the shorter IPv4 form. IPv6 gets brackets, so the port
// stays distinguishable and parse can read the text back.
std::string SocketAddr::to_string() const {
    char buf[INET6_ADDRSTRLEN] = {};
    if (is_v4()) {
        inet_ntop(AF_INET, ip.data(), buf, sizeof buf);
        return fmt::format("{}:{}", buf, port);
    }
    inet_ntop(AF_INET6, ip.data(), buf, sizeof buf);
    return fmt::format("[{}]:{}", buf, port);
}

// The text tells whether the bytes are borrowed or owned, so equal contents can print differently.
std::string Data::debug_string() const {
    std::string out = is_borrowed() ? "Borrowed(DataSlice([" : "Owned(DataOwned([";
    bool first = true;
    for (auto b : bytes()) {
        if (!first) out += ", ";
        first = false;
        out += std::to_string(b);
    }
    out += "]))";
    return out;
}

// Writes type and length in network order into the first 4 bytes of out. value_len is the length
// before padding, which is what readers need to find the end of the value.
void write_attribute_header(AttributeType type, std::uint16_t value_len,
                            std::span<std::uint8_t> out) {
    out[0] = static_cast<std::uint8_t>(type.code >> 8);
    out[1] = static_cast<std::uint8_t>(type.code);
    out[2] = static_cast<std::uint8_t>(value_len >> 8);
    out[3] = static_cast<std::uint8_t>(value_len);
}

// Reads one attribute from the start of bytes and borrows its value, so the buffer must outlive
// the result. Unlike the walk over a whole message, it does not ask for the padding to be present,
// and bytes after the value are ignored.
Result<RawAttribute, StunParseError> RawAttribute::from_bytes(Bytes bytes) {
    if (bytes.size() < 4) return support::fail(StunParseError::truncated(4, bytes.size()));
    const std::size_t len = be16(bytes.data() + 2);
    // The sizes in this error count the value alone, without the 4 header bytes.
    if (len > bytes.size() - 4)
        return support::fail(StunParseError::truncated(len, bytes.size() - 4));
    return RawAttribute{AttributeType(be16(bytes.data())), Data::borrowed(bytes.subspan(4, len))};
}

// Needs padded_len() bytes in out, which covers header, value and padding.
void RawAttribute::write_into(std::span<std::uint8_t> out) const {
    const auto v = value.bytes();
    write_attribute_header(type, static_cast<std::uint16_t>(v.size()), out);
    std::copy(v.begin(), v.end(), out.begin() + 4);
    // Zeroes the padding, so no old buffer contents go out on the wire. A 5-byte value ends at
    // offset 9 and padded_len() is 12, so bytes 9 to 11 are cleared.
    std::fill(out.begin() + 4 + static_cast<std::ptrdiff_t>(v.size()),
              out.begin() + static_cast<std::ptrdiff_t>(padded_len()), std::uint8_t{0});
}

Result<void, StunParseError> RawAttribute::check_type(AttributeType expected) const {
    if (type != expected)
        return support::fail(
            StunParseError::of(StunParseError::Kind::WrongAttributeImplementation));
    return {};
}

// The type is tested first, so a foreign attribute is reported as the wrong implementation and not
// as having a bad length. Too short is Truncated, too long is TooLarge.
Result<void, StunParseError> RawAttribute::check_type_and_len(AttributeType expected,
                                                              LengthRange range) const {
    if (auto r = check_type(expected); !r) return r;
    const auto len = value_len();
    if (len < range.min) return support::fail(StunParseError::truncated(range.min, len));
    // A closed range includes its bound; otherwise the bound is the first length that is refused.
    if (range.closed) {
        if (len > range.bound) return support::fail(StunParseError::too_large(range.bound, len));
    } else if (len >= range.bound) {
        // Reports the largest length still allowed: with an open bound of 764, a value of 764
        // bytes fails and the error expects 763.
        return support::fail(StunParseError::too_large(range.bound - 1, len));
    }
    return {};
}

std::string malformed_display(const RawAttribute& attr) {
    return fmt::format("{}(Malformed): len: {}, data: {})", attr.type.to_string(), attr.value_len(),
                       attr.value.debug_string());
}

// Appends the text to out, trying the standard attributes, then a registered printer, then a raw
// dump of type, length and bytes. The result is false just when a registered printer returns
// false, which makes Message::to_string stop its list.
bool RawAttribute::print(std::string& out) const {
    if (auto builtin = print_standard_attribute(*this)) {
        out += *builtin;
        return true;
    }
    // The printer runs outside the registry lock, so it may print other attributes itself.
    if (auto printer = lookup(attribute_printers(), type.code)) return (*printer)(*this, out);
    out += fmt::format("RawAttribute (type: {}, len: {}, data: {})", type.to_string(), value_len(),
                       value.debug_string());
    return true;
}

// Ignores the result of print, so after a failing printer the text holds whatever that printer had
// appended.
std::string RawAttribute::to_string() const {
    std::string out;
    print(out);
    return out;
}

}  // namespace coral_msg
