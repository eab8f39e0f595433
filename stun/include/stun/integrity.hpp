// Integrity keys and the hashes behind MESSAGE-INTEGRITY (HMAC-SHA1), MESSAGE-INTEGRITY-SHA256
// (HMAC-SHA256) and FINGERPRINT (CRC-32), with the key derivations from short-term and long-term
// credentials. Key bytes and passwords never appear in a display or a log record.
#pragma once

#include <array>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "stun/types.hpp"

namespace coral_msg {

enum class IntegrityAlgorithm : std::uint8_t { Sha1 = 0, Sha256 = 1 };
std::string_view debug_name(IntegrityAlgorithm a);  // "Sha1", "Sha256"
// "Some(Sha1)" or "None".
std::string debug_string(std::optional<IntegrityAlgorithm> a);

using ByteList = std::initializer_list<Bytes>;

// An HMAC key, with the keyed HMAC state of each hash cached on first use. Copies share no
// cache: a copy starts with empty caches.
class IntegrityKey {
public:
    IntegrityKey() = default;
    explicit IntegrityKey(Bytes bytes) : bytes_(bytes.begin(), bytes.end()) {}
    IntegrityKey(std::optional<IntegrityAlgorithm> algo, std::vector<std::uint8_t> bytes)
        : key_algorithm_(algo), bytes_(std::move(bytes)) {}
    IntegrityKey(const IntegrityKey& o) : key_algorithm_(o.key_algorithm_), bytes_(o.bytes_) {}
    IntegrityKey& operator=(const IntegrityKey& o);
    IntegrityKey(IntegrityKey&& o) noexcept;
    IntegrityKey& operator=(IntegrityKey&& o) noexcept;
    ~IntegrityKey();

    static IntegrityKey create(Bytes bytes) { return IntegrityKey(bytes); }

    std::optional<IntegrityAlgorithm> key_algorithm() const { return key_algorithm_; }
    Bytes bytes() const { return bytes_; }
    // Equal algorithm and key bytes.
    bool same_key(const IntegrityKey& o) const {
        return key_algorithm_ == o.key_algorithm_ && bytes_ == o.bytes_;
    }

    // The HMAC over the concatenation of `parts`; 20 bytes for Sha1, 32 for Sha256.
    std::array<std::uint8_t, 20> hmac_sha1(ByteList parts) const;
    std::array<std::uint8_t, 32> hmac_sha256(ByteList parts) const;

    // "IntegrityKey { key_algorithm: Some(Sha1), .. }": the key bytes stay out.
    std::string debug_string() const;

private:
    struct Cache;
    struct CacheDeleter {
        void operator()(Cache* c) const;
    };
    Cache& cache(IntegrityAlgorithm a) const;

    std::optional<IntegrityAlgorithm> key_algorithm_;
    std::vector<std::uint8_t> bytes_;
    mutable std::unique_ptr<Cache, CacheDeleter> sha1_;
    mutable std::unique_ptr<Cache, CacheDeleter> sha256_;
    mutable std::mutex init_;
};

// CRC-32 of ISO-HDLC (reflected 0x04C11DB7, initial value and final XOR 0xFFFFFFFF).
std::uint32_t crc32(ByteList parts);
std::array<std::uint8_t, 16> md5(std::string_view text);
std::array<std::uint8_t, 32> sha256(std::string_view text);

// "[[1, 2], [3]]": the debugging form of a list of byte strings.
std::string byte_list_debug(ByteList parts);

// Constant-time comparison of equal-length byte strings.
bool constant_time_equal(Bytes a, Bytes b);

struct ShortTermCredentials {
    std::string password;
    std::string debug_string() const { return "ShortTermCredentials { password: \"[redacted]\" }"; }
};

struct LongTermKeyCredentials {
    std::string username;
    std::string password;
    std::string realm;
};

// The account of a long-term credential client.
struct LongTermCredentials {
    std::string username;
    std::string password;

    // The RFC 8489 long-term key: MD5 (Sha1) or SHA-256 (Sha256) of "user:realm:password".
    IntegrityKey to_key(std::string_view realm, IntegrityAlgorithm algorithm) const;
    std::string debug_string() const;
};

IntegrityKey long_term_key(const LongTermKeyCredentials& c, IntegrityAlgorithm algorithm);

using IntegrityCredentials = std::variant<ShortTermCredentials, LongTermKeyCredentials>;
IntegrityKey to_key(const IntegrityCredentials& c, IntegrityAlgorithm algorithm);

}  // namespace coral_msg
