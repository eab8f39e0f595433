// The command line of every fuzz driver: "--seconds N", how long to run (3 by default), and
// "--seed S", the random seed (a fresh one by default), so that a failing run can be repeated
// with the seed it printed first.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <random>

namespace support::testing {

struct FuzzOptions {
    double seconds = 3;
    std::uint64_t seed = 0;
};

// The options, announced on standard output; nothing, after the usage on standard error, for
// any other argument.
inline std::optional<FuzzOptions> parse_fuzz_options(int argc, char** argv) {
    FuzzOptions options{3, std::random_device{}()};
    for (int i = 1; i + 1 < argc; i += 2) {
        if (std::strcmp(argv[i], "--seconds") == 0) {
            options.seconds = std::atof(argv[i + 1]);
        } else if (std::strcmp(argv[i], "--seed") == 0) {
            options.seed = std::strtoull(argv[i + 1], nullptr, 10);
        } else {
            std::fprintf(stderr, "usage: %s [--seconds N] [--seed S]\n", argv[0]);
            return std::nullopt;
        }
    }
    std::printf("seed %llu, %.1f s\n", static_cast<unsigned long long>(options.seed),
                options.seconds);
    return options;
}

}  // namespace support::testing
