// The library's random generator: OpenSSL's CSPRNG drawn per thread. Tie-breakers, credentials
// and random strings come from here (transaction ids come from the STUN layer's own pool).
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace kelp_ice {

// The ice-char alphabet of SDP candidates, in the order random strings index it.
inline constexpr std::string_view ICE_ALPHABET =
    "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789+/";

// Fills `out` with cryptographically strong random bytes; aborts if the generator cannot run.
void random_bytes(std::span<std::uint8_t> out);

std::uint64_t random_u64();

// A uniformly drawn value below `bound` (bound > 0), without modulo bias.
std::uint64_t random_below(std::uint64_t bound);

// `length` characters, each drawn uniformly from `alphabet` (must not be empty).
std::string random_string(std::string_view alphabet, std::size_t length);

}  // namespace kelp_ice
