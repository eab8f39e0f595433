#include "random.hpp"

#include <openssl/crypto.h>
#include <openssl/rand.h>

#include <cstdio>
#include <cstdlib>
#include <limits>

namespace kelp_ice {

void random_bytes(std::span<std::uint8_t> out) {
    // OpenSSL 3 keeps a generator per thread and reseeds it after fork.
    while (!out.empty()) {
        const auto chunk = std::min<std::size_t>(out.size(), std::numeric_limits<int>::max());
        // Fails only when the generator cannot be seeded; nothing sound can go on then.
        if (RAND_bytes(out.data(), static_cast<int>(chunk)) != 1) {
            std::fputs("kelp_proto: the random generator failed\n", stderr);
            std::abort();
        }
        out = out.subspan(chunk);
    }
}

std::uint64_t random_u64() {
    std::uint8_t b[8];
    random_bytes(b);
    std::uint64_t v = 0;
    for (auto x : b) v = (v << 8) | x;
    OPENSSL_cleanse(b, sizeof b);
    return v;
}

std::uint64_t random_below(std::uint64_t bound) {
    // Rejection keeps every value equally likely.
    const std::uint64_t limit = std::numeric_limits<std::uint64_t>::max() -
                                std::numeric_limits<std::uint64_t>::max() % bound;
    for (;;) {
        const auto v = random_u64();
        if (v < limit) return v % bound;
    }
}

std::string random_string(std::string_view alphabet, std::size_t length) {
    std::string out;
    out.reserve(length);
    for (std::size_t i = 0; i < length; ++i) out.push_back(alphabet[random_below(alphabet.size())]);
    return out;
}

}  // namespace kelp_ice
