// Fuzz driver over the TURN client's receive paths, built with the sanitizers: authenticated UDP
// and TCP clients (the TCP one with an RFC 6062 allocation) are fed mutated server messages,
// correctly signed answers to their own requests with random attributes, and random chunkings of
// the stream, while time moves on and every poll runs; fresh TLS and DTLS clients of both
// libraries are fed bytes no server would send. Any crash or sanitizer report fails it.
// Usage: turn_fuzz_client [--seconds N] [--seed S]
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <random>
#include <string>

#include "fuzz_options.hpp"
#include "stun/writer.hpp"
#include "turn/attributes.hpp"
#include "turn/turn_client.hpp"

using namespace reef_client;
namespace msg = reef_msg;
using coral_msg::MessageClass;
using coral_msg::MessageWriter;
using ByteVec = std::vector<std::uint8_t>;

namespace {

// The two local addresses stand for the control connection and the TCP data connection; feed uses
// them to choose which one the bytes arrive on.
const SocketAddr LOCAL = SocketAddr::v4({192, 0, 2, 1}, 5000);
const SocketAddr DATA_LOCAL = SocketAddr::v4({192, 0, 2, 1}, 5001);
const SocketAddr SERVER = SocketAddr::v4({198, 51, 100, 1}, 3478);
const SocketAddr PEER = SocketAddr::v4({203, 0, 113, 5}, 6000);

// The source of the random choices in this file, seeded once by main. An added or removed draw
// shifts all later ones, so an old seed then leads to a different run.
std::mt19937_64 rng;
// Gives 0 to n - 1, and 0 for n = 0, which would otherwise divide by zero.
std::size_t pick(std::size_t n) {
    return n ? static_cast<std::size_t>(rng() % n) : 0;
}

// The user, password and realm must match the client's credentials and the realm sent by
// establish. If they differ, signed answers fail the client's integrity check and the fuzzing
// stays shallow.
const coral_msg::IntegrityKey& key() {
    static const auto k =
        coral_msg::long_term_key({"alice", "secret", "fuzz"}, coral_msg::IntegrityAlgorithm::Sha1);
    return k;
}

// Adds zero to four attributes, with repeats possible and no regard for what the message type
// calls for. The id is needed because the address attributes are XORed with it.
void random_attributes(MessageWriter& w, const coral_msg::TransactionId& id) {
    const int n = static_cast<int>(pick(5));
    for (int i = 0; i < n; ++i) {
        switch (pick(9)) {
            // The range 0 to 3999 includes zero, which in TURN ends an allocation.
            case 0:
                (void)w.add_attribute(msg::Lifetime(static_cast<std::uint32_t>(rng() % 4000)));
                break;
            case 1:
                (void)w.add_attribute(msg::XorRelayedAddress(
                    SocketAddr::v4({198, 51, 100, 1}, static_cast<std::uint16_t>(rng())), id));
                break;
            // Half of the addresses are the peer the fixture has a permission for, the other half
            // one it never asked about.
            case 2:
                (void)w.add_attribute(
                    msg::XorPeerAddress(pick(2) ? PEER : SocketAddr::v4({1, 2, 3, 4}, 5), id));
                break;
            // Only four ids exist, so repeated ones are common.
            case 3:
                (void)w.add_attribute(msg::ConnectionId(static_cast<std::uint32_t>(rng() % 4)));
                break;
            // Codes run from 300 to 699, the span STUN allows, so the builder's result can be
            // dereferenced.
            case 4:
                (void)w.add_attribute(
                    *coral_msg::ErrorCode::builder(static_cast<std::uint16_t>(300 + pick(400)))
                         .build());
                break;
            // Up to 299 bytes, including an empty payload.
            case 5: {
                ByteVec d(pick(300));
                (void)w.add_attribute(msg::DataAttribute(coral_msg::Data::owned(std::move(d))));
                break;
            }
            case 6:
                (void)w.add_attribute(*coral_msg::Realm::create("fuzz"));
                break;
            // The values n0 to n2 all differ from the "n" of the handshake, so the client sees its
            // nonce change.
            case 7:
                (void)w.add_attribute(*coral_msg::Nonce::create("n" + std::to_string(pick(3))));
                break;
            default:
                (void)w.add_attribute(msg::Icmp(3, 1, 1500));
                break;
        }
    }
}

// Reuses the request's method and transaction id, so the client can match the answer to a request
// of its own. Sent bytes that do not parse as STUN, such as channel data, give an empty result.
ByteVec answer(const ByteVec& request) {
    auto req = coral_msg::message_from_bytes(request);
    if (!req) return {};
    static const MessageClass classes[] = {MessageClass::Success, MessageClass::Error,
                                           MessageClass::Indication, MessageClass::Request};
    auto w = coral_msg::Message::builder(
        coral_msg::MessageType::from_class_method(classes[pick(4)], req->method()),
        req->transaction_id());
    random_attributes(w, req->transaction_id());
    // Three answers in four are signed. The signature goes last because it covers the attributes
    // before it.
    if (pick(4) != 0) (void)w.add_message_integrity(key(), coral_msg::IntegrityAlgorithm::Sha1);
    return std::move(w).finish();
}

// The new transaction id belongs to no request of the client, so responses built here match
// nothing, while indications and requests reach the paths for server-initiated messages.
ByteVec unsolicited() {
    static const std::uint16_t methods[] = {msg::DATA, msg::CONNECTION_ATTEMPT, msg::REFRESH,
                                            msg::CONNECTION_BIND, msg::CREATE_PERMISSION};
    static const MessageClass classes[] = {MessageClass::Indication, MessageClass::Request,
                                           MessageClass::Success, MessageClass::Error};
    const auto id = coral_msg::TransactionId::generate();
    auto w = coral_msg::Message::builder(
        coral_msg::MessageType::from_class_method(classes[pick(4)], methods[pick(5)]), id);
    random_attributes(w, id);
    if (pick(2)) (void)w.add_message_integrity(key(), coral_msg::IntegrityAlgorithm::Sha1);
    return std::move(w).finish();
}

// Makes up to three small edits. One of them can cut the message down to nothing, so the loop
// checks for that before each edit.
void mutate(ByteVec& b) {
    const int n = static_cast<int>(pick(4));
    for (int i = 0; i < n && !b.empty(); ++i) {
        switch (pick(4)) {
            case 0:
                b[pick(b.size())] ^= static_cast<std::uint8_t>(1u << pick(8));
                break;
            case 1:
                // Only shortens or keeps the message: the new size is at most the current one.
                b.resize(pick(b.size() + 1));
                break;
            case 2:
                b.insert(b.begin() + static_cast<std::ptrdiff_t>(pick(b.size() + 1)),
                         static_cast<std::uint8_t>(rng()));
                break;
            default:
                // Bytes 2 and 3 hold the length in both STUN and ChannelData, so this makes the
                // header disagree with the bytes that follow.
                if (b.size() >= 4) b[2 + pick(2)] = static_cast<std::uint8_t>(rng());
                break;
        }
    }
    // One time in twenty the message is replaced by a ChannelData frame on 0x4001 with three data
    // bytes. The claimed length is 0 to 15: up to 3 it is complete, and above that it is
    // truncated, or waits for more on TCP.
    if (pick(20) == 0) b = {0x40, 0x01, 0x00, static_cast<std::uint8_t>(pick(16)), 1, 2, 3};
}

// The clock is simulated and moves only when a method advances it, so timers can be passed without
// waiting. The client is empty until make creates it, and the other methods rely on it being
// there.
struct Fixture {
    std::optional<TurnClient> client;
    Instant now{1'000'000'000};
    std::vector<ByteVec> sent;

    // Sends come first, so requests queued by the previous step land in sent before polling goes
    // on. After that, events and received data are emptied and dropped.
    void drain() {
        while (auto t = client->poll_transmit(now)) {
            const auto b = t->data.bytes();
            sent.emplace_back(b.begin(), b.end());
            // Keeps the newest sixteen messages, which bounds memory and leaves the latest at the
            // back, where establish looks for it.
            if (sent.size() > 16) sent.erase(sent.begin());
        }
        // The limit of eight keeps a client that always has more work from hanging the fuzzer.
        for (int i = 0; i < 8; ++i) {
            const auto r = client->poll(now);
            if (r.kind == TurnPollRet::Kind::AllocateTcpSocket) {
                (void)client->allocated_tcp_socket(
                    r.id, r.socket, r.peer_addr, pick(3) ? std::optional(DATA_LOCAL) : std::nullopt,
                    now);
            } else if (r.kind != TurnPollRet::Kind::TcpClose) {
                break;
            }
        }
        while (client->poll_event()) {
        }
        while (client->poll_recv(now)) {
        }
    }

    // The second argument is the local address the bytes arrive on. Over UDP they are one
    // datagram; over TCP they are cut into random pieces, so messages also get split inside their
    // headers.
    void feed(const ByteVec& bytes, const SocketAddr& to) {
        const auto transport = client->transport();
        if (transport == TransportType::Udp) {
            auto r = client->recv(Transmit{coral_msg::Data::borrowed(bytes), transport, SERVER, to},
                                  now);
            if (r.kind == TurnClientRecvRet::Kind::PeerData) (void)r.data->data.as_slice();
            return;
        }
        for (std::size_t off = 0; off < bytes.size();) {
            // Each piece has at least one byte and at most what is left, so the loop ends exactly
            // at the end of the message.
            const std::size_t n = std::min(bytes.size() - off, 1 + pick(bytes.size()));
            const ByteVec chunk(bytes.begin() + static_cast<std::ptrdiff_t>(off),
                                bytes.begin() + static_cast<std::ptrdiff_t>(off + n));
            auto r = client->recv(Transmit{coral_msg::Data::borrowed(chunk), transport, SERVER, to},
                                  now);
            // The payload is looked at while the chunk it may point into is still alive.
            if (r.kind == TurnClientRecvRet::Kind::PeerData) (void)r.data->data.as_slice();
            off += n;
        }
    }

    // Drives the handshake and a permission with well-formed answers.
    void establish(TransportType allocation) {
        // The first drain puts the opening request at the back of sent, and each later step
        // answers whatever is newest there. An answer built before its drain would go to the wrong
        // request.
        drain();
        // The 401 is unsigned, as the client needs the realm it carries before it can derive the
        // key.
        auto challenge = [&](const ByteVec& req) {
            auto m = *coral_msg::message_from_bytes(req);
            auto w = coral_msg::Message::builder(
                coral_msg::MessageType::from_class_method(MessageClass::Error, m.method()),
                m.transaction_id());
            (void)w.add_attribute(*coral_msg::ErrorCode::builder(401).build());
            (void)w.add_attribute(*coral_msg::Realm::create("fuzz"));
            (void)w.add_attribute(*coral_msg::Nonce::create("n"));
            return std::move(w).finish();
        };
        feed(challenge(sent.back()), LOCAL);
        now = now.add(coral_agent::Duration::from_millis(50));
        drain();
        // This is the repeated request, sent after the challenge. Its success answer must be
        // signed, and main later looks for the relayed address given here.
        auto m = *coral_msg::message_from_bytes(sent.back());
        auto w = coral_msg::Message::builder(
            coral_msg::MessageType::from_class_method(MessageClass::Success, m.method()),
            m.transaction_id());
        (void)w.add_attribute(
            msg::XorRelayedAddress(SocketAddr::v4({198, 51, 100, 1}, 49152), m.transaction_id()));
        (void)w.add_attribute(msg::Lifetime(600));
        (void)w.add_message_integrity(key(), coral_msg::IntegrityAlgorithm::Sha1);
        feed(std::move(w).finish(), LOCAL);
        (void)client->create_permission(allocation, IpAddr::of(PEER), now);
        // The permission request is only queued by the call above; this drain sends it and so
        // makes it the newest message.
        now = now.add(coral_agent::Duration::from_millis(50));
        drain();
        auto p = *coral_msg::message_from_bytes(sent.back());
        auto pw = coral_msg::Message::builder(
            coral_msg::MessageType::from_class_method(MessageClass::Success, p.method()),
            p.transaction_id());
        (void)pw.add_message_integrity(key(), coral_msg::IntegrityAlgorithm::Sha1);
        feed(std::move(pw).finish(), LOCAL);
        drain();
    }

    // About half of the messages answer one of the last sixteen sent, the rest are unsolicited,
    // and a third of them all are then mutated.
    void round() {
        ByteVec b = (!sent.empty() && pick(2)) ? answer(sent[pick(sent.size())]) : unsolicited();
        if (pick(3) == 0) mutate(b);
        feed(b, pick(4) == 0 ? DATA_LOCAL : LOCAL);
        // Called on UDP allocations as well, where refusing is a fine outcome, so the result is
        // ignored.
        if (pick(3) == 0) (void)client->tcp_connect(PEER, now);
        if (pick(5) == 0)
            (void)client->send_to(client->protocol().allocation_transport(), PEER,
                                  coral_msg::Data::owned(ByteVec(pick(2000))), now);
        // At 1 in 200 this happens about once per fixture, so rounds before and after a deletion
        // both get exercised.
        if (pick(200) == 0) (void)client->delete_allocations(now);
        if (pick(50) == 0) feed({}, DATA_LOCAL);
        // One step in three jumps 20 seconds. That averages about 6.7 seconds a round, so 200
        // rounds cover some 1300 seconds and pass the 600-second lifetime.
        now = now.add(coral_agent::Duration::from_millis(pick(3) ? 10 : 20000));
        drain();
    }
};

Fixture make(TransportType connection, TransportType allocation) {
    TurnConfig config(TurnCredentials("alice", "secret"));
    config.set_allocation_transport(allocation);
    Fixture f;
    if (connection == TransportType::Udp) {
        f.client.emplace(*turn_client_allocate(LOCAL, SERVER, config));
    } else {
        f.client.emplace(*turn_client_tcp_allocate(LOCAL, SERVER, config));
    }
    // The handshake runs here, so the caller gets a client that should already hold an allocation
    // and a permission; main checks that.
    f.establish(allocation);
    return f;
}

// A fresh TLS or DTLS client of either library fed bytes no server would send.
void tls_round() {
    TurnConfig config(TurnCredentials("alice", "secret"));
    // Created once and shared by all rounds, since it does not depend on the random choices.
    static const auto tls_config = *BuiltinTlsConfig::create();
    std::optional<TurnClient> client;
    // 0 is the OpenSSL client over TCP, 1 the same over UDP and thus DTLS, and 2 the built-in TLS
    // client over TCP.
    const int kind = static_cast<int>(pick(3));
    const auto transport = kind == 1 ? TransportType::Udp : TransportType::Tcp;
    if (kind == 2) {
        client.emplace(
            TurnClientBuiltinTls::allocate(LOCAL, SERVER, config, "localhost", tls_config).value());
    } else {
        client.emplace(TurnClientOpensslTls::allocate(transport, LOCAL, SERVER, config,
                                                      make_openssl_client_context(transport))
                           .value());
    }
    Instant now{1'000'000'000};
    // Twenty steps of 300 ms cover six simulated seconds. Each one also tries to send to a peer,
    // although no handshake can finish on random input.
    for (int i = 0; i < 20; ++i) {
        while (client->poll_transmit(now)) {
        }
        (void)client->poll(now);
        ByteVec b(pick(3000));
        for (auto& x : b) x = static_cast<std::uint8_t>(rng());
        // Sometimes a TLS record header in front, so the library reads further.
        if (b.size() > 5 && pick(2)) {
            // The first byte becomes a content type from 20 to 23 and the next two a version from
            // 3.0 to 3.3. The length in bytes 3 and 4 stays random.
            b[0] = static_cast<std::uint8_t>(20 + pick(4));
            b[1] = 3;
            b[2] = static_cast<std::uint8_t>(pick(4));
        }
        (void)client->recv(Transmit{coral_msg::Data::borrowed(b), transport, SERVER, LOCAL}, now);
        (void)client->send_to(TransportType::Udp, PEER, coral_msg::Data::owned(ByteVec(10)), now);
        while (client->poll_recv(now)) {
        }
        now = now.add(coral_agent::Duration::from_millis(300));
    }
}

}  // namespace

// Returns 2 for bad options, 1 if a fixture was not set up properly, and 0 when the time is up.
int main(int argc, char** argv) {
    const auto options = support::testing::parse_fuzz_options(argc, argv);
    if (!options) return 2;
    // Must come before the first pick, or the run would not follow the given seed.
    rng.seed(options->seed);
    const auto end =
        std::chrono::steady_clock::now() + std::chrono::duration<double>(options->seconds);
    std::size_t rounds = 0;
    // The time is checked between fixtures only, so a run goes over by up to one fixture and one
    // TLS round.
    while (std::chrono::steady_clock::now() < end) {
        // A TCP allocation needs a TCP connection to the server, so UDP is not paired with one.
        static const std::pair<TransportType, TransportType> kinds[] = {
            {TransportType::Udp, TransportType::Udp},
            {TransportType::Tcp, TransportType::Udp},
            {TransportType::Tcp, TransportType::Tcp}};
        const auto& kind = kinds[pick(3)];
        auto f = make(kind.first, kind.second);
        // Without this check a broken handshake would go unnoticed: the rounds would still run,
        // but only reach the paths of a client with no allocation.
        if (f.client->protocol().state() != AuthStateKind::Authenticated ||
            f.client->protocol()
                .permissions_for_relayed(kind.second, SocketAddr::v4({198, 51, 100, 1}, 49152))
                .empty()) {
            std::puts("the fixture did not reach an allocation with a permission");
            return 1;
        }
        for (int i = 0; i < 200; ++i, ++rounds) f.round();
        tls_round();
    }
    std::printf("%zu rounds\n", rounds);
    return 0;
}
