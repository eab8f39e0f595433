// Sanitizer-built fuzz driver for the reader of clients' messages: generated JSON (deep nesting,
// numbers far out of range, escapes, repeated keys), mutations of accepted and refused messages
// and random bytes go through it for a bounded time. Nothing may throw (the reader is noexcept,
// so a throw ends the run), an accepted text must be JSON naming the variant it was read as, and a
// refusal must say why.
// Usage: viewer_fuzz_incoming [--seconds N] [--seed S]
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "fuzz_options.hpp"
#include "messages.hpp"

namespace {

using Rng = std::mt19937_64;

// Accepted and refused texts side by side. They are run unchanged at the start and later serve as
// the base for mutations.
const std::vector<std::string> seeds = {
    R"({"type":"Hello"})",
    R"({"type":"Snapshot"})",
    R"({"type":"Snapshot","x":[1,{"y":null}],"z":"w"})",
    R"({"type":{"Snapshot":null}})",
    R"(["Snapshot"])",
    R"([{"Hello":null}])",
    " \n\t{ \"type\" : \"Hello\" } \r\n",
    R"({"type":"Hello","type":"Hello"})",
    R"({"type":1e999})",
    "[1e999]",
    "-1e400",
    R"({"type":"Snapshot","n":123456789012345678901234567890})",
    R"({"type":"\ud83d\ude00","k":"\u0000\n\"\\"})",
    R"({"type":{"Snapshot":null,"Hello":null}})",
};

const std::vector<std::string> tokens = {
    "{",
    "}",
    "[",
    "]",
    ",",
    ":",
    "\"type\"",
    "\"Hello\"",
    "\"Snapshot\"",
    "null",
    "true",
    "false",
    "1e999",
    "-1e400",
    "1e-999",
    "0",
    "-0",
    "18446744073709551616",
    "-9223372036854775809",
    "1.5",
    "\"\\ud800\"",
    "\"\\udc00\\ud800\"",
    "\"\\u00\"",
    "\"\xff\"",
    "\"\xc3\xa9\"",
    " ",
    "\n",
    "\"",
    "\\",
    "/*",
    "//",
    "NaN",
    "Infinity",
};

// The result is a well-formed JSON number, since to_string gives no leading zeros. Exponents reach
// 1999, far past a double's range, as in "-12.5e+1500".
std::string random_number(Rng& rng) {
    std::string n;
    if (rng() % 2) n += '-';
    n += std::to_string(rng() % 1000);
    if (rng() % 2) n += "." + std::to_string(rng() % 1000);
    if (rng() % 2) {
        n += (rng() % 2) ? 'e' : 'E';
        if (rng() % 2) n += (rng() % 2) ? '-' : '+';
        n += std::to_string(rng() % 2000);
    }
    return n;
}

std::string random_value(Rng& rng, int depth) {
    // Past depth 6 the choice shrinks to cases 0 to 4, which do not recurse, so the recursion ends
    // at depth 7 at the latest.
    switch (depth > 6 ? rng() % 5 : rng() % 8) {
        case 0:
            return "null";
        case 1:
            return (rng() % 2) ? "true" : "false";
        case 2:
            return random_number(rng);
        case 3:
            return (rng() % 2) ? "\"Hello\"" : "\"Snapshot\"";
        case 4:
            return tokens[rng() % tokens.size()];
        case 5: {
            std::string out = "{";
            const int n = static_cast<int>(rng() % 4);
            for (int i = 0; i < n; ++i) {
                if (i) out += ",";
                // With three numbered names and "type" to draw from, up to three members often
                // repeat a key.
                out += (rng() % 2) ? "\"type\"" : "\"k" + std::to_string(rng() % 3) + "\"";
                out += ":" + random_value(rng, depth + 1);
            }
            return out + "}";
        }
        case 6: {
            std::string out = "[";
            const int n = static_cast<int>(rng() % 4);
            for (int i = 0; i < n; ++i) {
                if (i) out += ",";
                out += random_value(rng, depth + 1);
            }
            return out + "]";
        }
        default: {
            // Deep nesting, closed or not.
            const std::size_t levels = 1 + rng() % 5000;
            // A run of '[' really nests, while "{{" is already a syntax error at the second brace,
            // because an object needs a string key there.
            std::string out(levels, (rng() % 2) ? '[' : '{');
            if (rng() % 2) out += std::string(levels, out[0] == '[' ? ']' : '}');
            return out;
        }
    }
}

// Takes its text by value, so the seed passed in stays intact for later rounds.
std::string mutate(std::string s, Rng& rng) {
    const int edits = 1 + static_cast<int>(rng() % 4);
    for (int e = 0; e < edits; ++e) {
        // The insert position may equal the size, which appends. The edits that need an existing
        // byte test for empty first, because a modulo by zero would be undefined.
        const std::size_t at = s.empty() ? 0 : rng() % (s.size() + 1);
        switch (rng() % 5) {
            case 0:
                if (!s.empty()) s[rng() % s.size()] ^= static_cast<char>(1u << (rng() % 8));
                break;
            case 1:
                s.insert(at, tokens[rng() % tokens.size()]);
                break;
            case 2:
                if (!s.empty()) s.erase(rng() % s.size(), 1 + rng() % 4);
                break;
            case 3:
                s.insert(at, random_value(rng, 0));
                break;
            case 4:
                if (!s.empty()) s.resize(rng() % s.size());
                break;
        }
    }
    return s;
}

std::string random_bytes(Rng& rng) {
    std::string s(rng() % 64, '\0');
    for (auto& c : s) c = static_cast<char>(rng());
    return s;
}

// What must hold for every text; false ends the run with the offending text.
bool check(const std::string& text) {
    auto r = viewer::parse_incoming_message(text);
    if (!r.ok()) return !r.error().empty();
    if (!nlohmann::json::accept(text)) return false;
    // A value other than Hello is taken for Snapshot, so a new variant needs its own name here.
    const char* name = *r == viewer::IncomingMessageType::Hello ? "Hello" : "Snapshot";
    // Looks for the name anywhere in the text: a necessary condition, not proof that it was the
    // value of "type".
    return text.find(name) != std::string::npos;
}

}  // namespace

int main(int argc, char** argv) {
    const auto options = support::testing::parse_fuzz_options(argc, argv);
    if (!options) return 2;
    Rng rng(options->seed);
    std::uint64_t runs = 0, accepted = 0;
    auto run = [&](const std::string& text) {
        if (!check(text)) {
            // The size is printed separately because %.200s stops at 200 bytes or at the first
            // zero byte, which random texts can contain.
            std::fprintf(stderr, "wrong answer for %zu bytes: %.200s\n", text.size(), text.c_str());
            std::exit(1);
        }
        // Parses a second time just to count, as check() returns a verdict and not whether the
        // text was accepted.
        accepted += viewer::parse_incoming_message(text).ok();
        ++runs;
    };
    // The seeds run before the clock starts, so a very short time limit still covers them.
    for (const auto& s : seeds) run(s);
    const auto end =
        std::chrono::steady_clock::now() + std::chrono::duration<double>(options->seconds);
    while (std::chrono::steady_clock::now() < end) {
        // run() raises the counter by one per text, so the four kinds take turns. After the 14
        // seeds, 14 % 4 is 2 and the loop begins with random bytes.
        switch (runs % 4) {
            case 0:
                run(random_value(rng, 0));
                break;
            case 1:
                run(mutate(seeds[rng() % seeds.size()], rng));
                break;
            case 2:
                run(random_bytes(rng));
                break;
            default: {
                // An accepted message with one more key whose value is anything.
                std::string text = R"({"type":"Snapshot","k":)" + random_value(rng, 0) + "}";
                // Three times in four the text goes in unmutated, so the value of the extra key
                // decides whether it is accepted.
                run(rng() % 4 ? text : mutate(text, rng));
            }
        }
    }
    std::printf("%llu texts, %llu accepted\n", static_cast<unsigned long long>(runs),
                static_cast<unsigned long long>(accepted));
    return 0;
}
