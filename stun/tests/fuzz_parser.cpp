// Sanitizer-built fuzz driver for the parser: random inputs and mutations of the RFC 5769 sample
// messages go through the parse, the full attribute iteration and display, every typed decoder,
// both integrity checks, the credential state machine and the agent, for a bounded time.
// Usage: stun_fuzz_parser [--seconds N] [--seed S]
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "fuzz_options.hpp"
#include "stun/agent.hpp"
#include "stun/auth.hpp"
#include "stun/ice_attributes.hpp"
#include "stun/message.hpp"
#include "vectors.hpp"

using namespace coral_msg;
using ByteVec = std::vector<std::uint8_t>;

namespace {

// Runs generated byte strings through the library and adds each result to this counter, which is
// printed at the end so that the calls cannot be optimised away. `main` first passes the samples
// unchanged, then loops until the time or the run limit is reached, making one input in eight from
// random bytes and the others with `mutate`. `exercise` does the work on one input and treats
// error results as normal; only a crash or a sanitizer report is a failure. One agent serves the
// whole run, so its state carries over between inputs. With the same build, a seed repeats the
// same sequence of inputs, and the clock decides where it stops.
std::size_t sink = 0;  // keeps the work observable

// Tries the plain lookup and then the first three occurrences, so that repeated attributes are
// reached too; the first miss ends the loop.
template <class A>
void decode(const Message& m) {
    auto a = m.attribute<A>();
    if (a.ok()) sink += a->to_string().size();
    for (std::size_t n = 0; n < 3; ++n) {
        auto nth = m.nth_attribute<A>(n);
        if (!nth.ok()) break;
        sink += nth->first;
    }
}

void exercise(const ByteVec& input, coral_agent::StunAgent& agent) {
    // The attribute and header parsers get the whole input before the message parser does, since
    // they can succeed on bytes it rejects.
    sink += RawAttribute::from_bytes(input).ok();
    auto header = MessageHeader::from_bytes(input);
    sink += header.ok();
    auto parsed = message_from_bytes(input);
    if (!parsed.ok()) {
        // Rejected inputs still exercise the formatting of the error.
        sink += parsed.error().to_string().size();
        return;
    }
    const Message& m = *parsed;
    sink += m.to_string().size();
    auto it = m.iter_attributes();
    while (auto a = it.next()) {
        sink += a->first.to_string().size() + a->second;
        // Tried on each attribute whatever its type, so the address decoder also meets lengths and
        // contents not meant for it.
        sink += XorSocketAddr::from_raw(a->first).ok();
    }
    decode<Username>(m);
    decode<Realm>(m);
    decode<Nonce>(m);
    decode<Software>(m);
    decode<AlternateDomain>(m);
    decode<MessageIntegrity>(m);
    decode<MessageIntegritySha256>(m);
    decode<ErrorCode>(m);
    decode<UnknownAttributes>(m);
    decode<PasswordAlgorithm>(m);
    decode<PasswordAlgorithms>(m);
    decode<Userhash>(m);
    decode<XorMappedAddress>(m);
    decode<AlternateServer>(m);
    decode<Fingerprint>(m);
    decode<Priority>(m);
    decode<UseCandidate>(m);
    decode<IceControlled>(m);
    decode<IceControlling>(m);
    if (auto x = m.xor_mapped_address(); x.ok())
        sink += x->addr(m.transaction_id()).to_string().size();
    if (auto n = m.attribute<Nonce>(); n.ok())
        sink += coral_agent::nonce_features(n->text()).has_value();

    // The keys are static because they are the same for each input, so they are derived only once.
    static const IntegrityKey short_key = IntegrityKey::create(
        Bytes(reinterpret_cast<const std::uint8_t*>(stun_vectors::short_term_password.data()),
              stun_vectors::short_term_password.size()));
    static const IntegrityKey long_sha1 =
        LongTermCredentials{"u", "p"}.to_key("r", IntegrityAlgorithm::Sha1);
    static const IntegrityKey long_sha256 =
        LongTermCredentials{"u", "p"}.to_key("r", IntegrityAlgorithm::Sha256);
    // The short-term key is tied to no algorithm while each long-term key is made for one, so the
    // three take different ways through the choice of attribute.
    for (const auto* k : {&short_key, &long_sha1, &long_sha256})
        sink += m.validate_integrity(*k).ok();
    // 20 bytes is the full length of a SHA-1 HMAC but short of the 32 of SHA-256, so the second
    // call also passes an HMAC of the wrong size.
    std::array<std::uint8_t, 20> zero{};
    sink += message_validate_integrity_with_hmac(m, IntegrityAlgorithm::Sha1, zero, short_key).ok();
    sink +=
        message_validate_integrity_with_hmac(m, IntegrityAlgorithm::Sha256, zero, short_key).ok();

    // A new client for each input, so an earlier message cannot affect its state.
    coral_agent::LongTermClientAuth auth;
    auth.set_credentials({"u", "p"});
    auth.add_supported_integrity(IntegrityAlgorithm::Sha256);
    // The second round meets the state left by the first: a challenge that was acceptable once
    // arrives again as the answer to itself.
    for (int round = 0; round < 2; ++round) sink += auth.client_validate_incoming_message(m).ok();
    // Signing is tried only once the message has moved the client out of Initial.
    if (auth.state() != coral_agent::LongTermClientAuth::State::Initial) {
        auto w = auth.client_sign_outgoing_message(Message::builder_request(0x003));
        sink += w.ok();
    }
    coral_agent::ShortTermAuth st;
    st.set_credentials({"pw"}, IntegrityAlgorithm::Sha1);
    sink += st.validate_incoming_message(m).ok();
    // This program never sends a request through the agent, so messages reach it with nothing
    // outstanding.
    sink += coral_agent::stun_handle_message(agent, m, agent.local_addr());
    // An error response answers a request, so it is built for that class only.
    if (m.has_class(MessageClass::Request)) sink += Message::bad_request(m).finish().size();
}

// Works on its own copy, so the corpus stays intact. One to four edits are applied in turn, so a
// later one can repair the header length after an earlier one changed the size. An edit that needs
// more bytes than there are does nothing.
ByteVec mutate(ByteVec v, std::mt19937_64& rng) {
    const int edits = 1 + static_cast<int>(rng() % 4);
    for (int e = 0; e < edits; ++e) {
        switch (rng() % 7) {
            case 0:  // flip a bit
                if (!v.empty()) v[rng() % v.size()] ^= static_cast<std::uint8_t>(1u << (rng() % 8));
                break;
            case 1:  // random byte
                if (!v.empty()) v[rng() % v.size()] = static_cast<std::uint8_t>(rng());
                break;
            case 2:  // truncate
                if (!v.empty()) v.resize(rng() % v.size());
                break;
            case 3:  // insert bytes
                // Inserts one value one to eight times. The position is below the size, so a
                // non-empty input is never extended at its very end.
                v.insert(v.begin() + static_cast<std::ptrdiff_t>(v.empty() ? 0 : rng() % v.size()),
                         1 + rng() % 8, static_cast<std::uint8_t>(rng()));
                break;
            case 4:  // erase bytes
                // `at` is at most size - 5 and up to four bytes go, so the range stays inside the
                // vector: with 5 bytes, `at` is 0 and at least one byte is left.
                if (v.size() > 4) {
                    const auto at = rng() % (v.size() - 4);
                    v.erase(v.begin() + static_cast<std::ptrdiff_t>(at),
                            v.begin() + static_cast<std::ptrdiff_t>(at + 1 + rng() % 4));
                }
                break;
            case 5:  // make the header's length match the size
                // The length field leaves out the 20-byte header and is big-endian: 300 bytes give
                // 280 = 0x0118, stored as 0x01, 0x18. Below 20 the subtraction would wrap.
                if (v.size() >= 20) {
                    v[2] = static_cast<std::uint8_t>((v.size() - 20) >> 8);
                    v[3] = static_cast<std::uint8_t>(v.size() - 20);
                }
                break;
            case 6:  // rewrite an attribute length field at a 4-byte boundary
                // At least one whole 4-byte slot must follow the header, or the modulus would be
                // zero. The slot may lie inside a value rather than on an attribute header. The
                // high byte is 0 or 1, so the new length is 0 to 511.
                if (v.size() >= 24) {
                    const auto at = 20 + 4 * (rng() % ((v.size() - 20) / 4));
                    if (at + 4 <= v.size()) {
                        v[at + 2] = static_cast<std::uint8_t>(rng() % 2);
                        v[at + 3] = static_cast<std::uint8_t>(rng());
                    }
                }
                break;
        }
    }
    return v;
}

}  // namespace

int main(int argc, char** argv) {
    const auto options = support::testing::parse_fuzz_options(argc, argv);
    if (!options) return 2;
    // Done before the first input, so that printing a message runs the ICE attribute printers.
    register_ice_attributes();
    std::mt19937_64 rng(options->seed);
    const std::vector<const ByteVec*> corpus = {&stun_vectors::request, &stun_vectors::response_v4,
                                                &stun_vectors::response_v6,
                                                &stun_vectors::request_long_term};
    auto agent = coral_agent::StunAgent::builder(TransportType::Udp,
                                                 SocketAddr::parse("127.0.0.1:1").value())
                     .build();
    // The samples run unchanged even when the time limit is zero.
    for (const auto* v : corpus) exercise(*v, agent);

    const auto end =
        std::chrono::steady_clock::now() + std::chrono::duration<double>(options->seconds);
    std::uint64_t runs = 0;
    std::uint64_t parsed = 0;
    while (std::chrono::steady_clock::now() < end && runs < 50000000) {
        ByteVec input;
        if (runs % 8 == 0) {
            input.resize(rng() % 128);
            for (auto& b : input) b = static_cast<std::uint8_t>(rng());
            if (input.size() >= 8 && rng() % 2) {  // a valid cookie gets past the header check
                // The top two bits of a STUN message are zero.
                input[0] &= 0x3F;
                input[4] = 0x21;
                input[5] = 0x12;
                input[6] = 0xA4;
                input[7] = 0x42;
            }
        } else {
            input = mutate(*corpus[rng() % corpus.size()], rng);
        }
        // An exactly sized copy, so that any read past the end is caught.
        const ByteVec exact(input.begin(), input.end());
        exercise(exact, agent);
        // Counts the inputs that got past the parser, which shows how much of the run reached the
        // decoders.
        parsed += message_from_bytes(exact).ok();
        ++runs;
    }
    std::printf("%llu inputs, %llu parsed as messages (%zu)\n",
                static_cast<unsigned long long>(runs), static_cast<unsigned long long>(parsed),
                sink % 10);
    return 0;
}
