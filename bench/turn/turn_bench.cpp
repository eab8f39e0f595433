// Relaying 1,200-byte payloads through an allocated TURN client over a TCP control connection:
// each payload goes out as a SEND indication (send_to and build_turn_transmit) and comes back as
// a DATA indication cut from the stream and parsed (recv). The baseline copies the same bytes
// twice, the least any relay path does; the ratio and the time per payload are printed after.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <string>

#include "stun/writer.hpp"
#include "turn/attributes.hpp"
#include "turn/turn_client.hpp"

using namespace reef_client;
namespace msg = reef_msg;
using coral_msg::MessageClass;

namespace {

using ByteVec = std::vector<std::uint8_t>;

// These addresses come from ranges reserved for documentation. No socket is opened: the bench
// hands byte buffers to the client and takes them from it.
const SocketAddr LOCAL = SocketAddr::v4({192, 0, 2, 1}, 5000);
const SocketAddr SERVER = SocketAddr::v4({198, 51, 100, 1}, 3478);
const SocketAddr PEER = SocketAddr::v4({203, 0, 113, 5}, 6000);
constexpr std::size_t PAYLOAD = 1200;

// Brings a client to the state the relay loops need by playing the server: a 401 to the first
// allocate, success for the second, then success for a permission towards PEER. Each take() must
// be paired with the answer() to that request, in this order.
struct Setup {
    // A clock moved by hand. Only take() advances it, so after three requests it stands 150 ms
    // past its start and the timed loops pass the same instant on every iteration.
    Instant now{1'000'000'000};
    std::optional<TurnClient> client;
    // Derived from user, password and realm, so it must agree with the TurnConfig credentials and
    // the realm in the 401 below; otherwise the signed answers would not verify.
    coral_msg::IntegrityKey key =
        coral_msg::long_term_key({"alice", "secret", "bench"}, coral_msg::IntegrityAlgorithm::Sha1);

    // Expects a request to be waiting. The bytes are copied out because the transmit that holds
    // them ends with this call.
    ByteVec take() {
        now = now.add(coral_agent::Duration::from_millis(50));
        auto t = client->poll_transmit(now);
        const auto b = t->data.bytes();
        return ByteVec(b.begin(), b.end());
    }
    void answer(
        const ByteVec& request, MessageClass cls,
        const std::function<void(coral_msg::MessageWriter&, const coral_msg::Message&)>& attrs,
        bool sign) {
        // The answer repeats the request's method and transaction id, by which the client matches
        // it to what it sent.
        const auto req = *coral_msg::message_from_bytes(request);
        auto w = coral_msg::Message::builder(
            coral_msg::MessageType::from_class_method(cls, req.method()), req.transaction_id());
        // Attributes go in before the integrity, since MESSAGE-INTEGRITY covers only what precedes
        // it.
        attrs(w, req);
        if (sign) (void)w.add_message_integrity(key, coral_msg::IntegrityAlgorithm::Sha1);
        // Named so that the buffer outlives the borrowed Data passed to recv.
        const auto bytes = std::move(w).finish();
        (void)client->recv(
            Transmit{coral_msg::Data::borrowed(bytes), TransportType::Tcp, SERVER, LOCAL}, now);
    }

    Setup() {
        TurnConfig config(TurnCredentials("alice", "secret"));
        client.emplace(*turn_client_tcp_allocate(LOCAL, SERVER, config));
        // The challenge supplies the realm and nonce for the authenticated retry. It goes
        // unsigned, as the client cannot have the key before it knows the realm.
        answer(
            take(), MessageClass::Error,
            [](auto& w, const auto&) {
                (void)w.add_attribute(*coral_msg::ErrorCode::builder(401).build());
                (void)w.add_attribute(*coral_msg::Realm::create("bench"));
                (void)w.add_attribute(*coral_msg::Nonce::create("n"));
            },
            false);
        // The relayed address is encoded with the request's transaction id, which is why the
        // callback receives the request. The lifetime of 1800 s lies far beyond the 150 ms the
        // clock ever covers.
        answer(
            take(), MessageClass::Success,
            [](auto& w, const auto& req) {
                (void)w.add_attribute(msg::XorRelayedAddress(
                    SocketAddr::v4({198, 51, 100, 1}, 49152), req.transaction_id()));
                (void)w.add_attribute(msg::Lifetime(1800));
            },
            true);
        (void)client->create_permission(TransportType::Udp, IpAddr::of(PEER), now);
        answer(
            take(), MessageClass::Success, [](auto&, const auto&) {}, true);
        // Events from the setup are drained so that none are left for the timed loops.
        while (client->poll_event()) {
        }
    }
};

// The same id goes into the header and the encoding of the peer address, as the reader decodes the
// address with the header's id. Built once before the loop, so its cost is not timed.
ByteVec data_indication(const ByteVec& payload) {
    const auto id = coral_msg::TransactionId::generate();
    auto w = coral_msg::Message::builder(
        coral_msg::MessageType::from_class_method(MessageClass::Indication, msg::DATA), id);
    (void)w.add_attribute(msg::XorPeerAddress(PEER, id));
    (void)w.add_attribute(msg::DataAttribute(coral_msg::Data::borrowed(payload)));
    return std::move(w).finish();
}

const ByteVec& payload() {
    static const ByteVec p = [] {
        ByteVec v(PAYLOAD);
        // The cast keeps the low byte: i = 37 gives 259, stored as 3. The pattern repeats every
        // 256 bytes.
        for (std::size_t i = 0; i < v.size(); ++i) v[i] = static_cast<std::uint8_t>(i * 7);
        return v;
    }();
    return p;
}

void BM_Baseline_CopyTwice(benchmark::State& state) {
    ByteVec out(PAYLOAD), back(PAYLOAD);
    for (auto _ : state) {
        std::memcpy(out.data(), payload().data(), PAYLOAD);
        // Handing out the pointer keeps the compiler from treating the copy as dead.
        benchmark::DoNotOptimize(out.data());
        std::memcpy(back.data(), out.data(), PAYLOAD);
        benchmark::DoNotOptimize(back.data());
    }
}
BENCHMARK(BM_Baseline_CopyTwice);

void BM_RelayPayload(benchmark::State& state) {
    Setup s;
    const auto incoming = data_indication(payload());
    std::size_t received = 0;
    for (auto _ : state) {
        // The payload is only borrowed here; it is static, so it is still there when
        // build_turn_transmit writes the message.
        auto pending = s.client->protocol().send_to(TransportType::Udp, PEER,
                                                    coral_msg::Data::borrowed(payload()), s.now);
        auto wire = build_turn_transmit(std::move(*pending));
        benchmark::DoNotOptimize(wire->data.bytes().data());
        // The chunk holds exactly one whole indication, so each call is expected to return one
        // payload.
        auto r = s.client->recv(
            Transmit{coral_msg::Data::borrowed(incoming), TransportType::Tcp, SERVER, LOCAL},
            s.now);
        received += r.data->data.as_slice().size();
    }
    // Catches a loop that timed lost data: 100,000 iterations must add up to 120,000,000 bytes.
    if (received != state.iterations() * PAYLOAD) state.SkipWithError("payloads lost");
}
// The repetitions produce the median that RatioReporter keeps.
BENCHMARK(BM_RelayPayload)->Iterations(100000)->Repetitions(5);

// Each chunk of the stream carries a payload split across two reads.
void BM_RelayPayloadSplitChunks(benchmark::State& state) {
    Setup s;
    const auto incoming = data_indication(payload());
    // The indication is 1236 bytes: a 20-byte header, 12 for the peer address, 4 for the data
    // attribute's header and 1200 of payload. Cutting at 700 leaves 664 payload bytes in the first
    // piece and 536 in the second.
    const coral_msg::Bytes first = coral_msg::Bytes(incoming).first(700),
                           second = coral_msg::Bytes(incoming).subspan(700);
    std::size_t received = 0;
    for (auto _ : state) {
        auto pending = s.client->protocol().send_to(TransportType::Udp, PEER,
                                                    coral_msg::Data::borrowed(payload()), s.now);
        auto wire = build_turn_transmit(std::move(*pending));
        benchmark::DoNotOptimize(wire->data.bytes().data());
        (void)s.client->recv(
            Transmit{coral_msg::Data::borrowed(first), TransportType::Tcp, SERVER, LOCAL}, s.now);
        // Only the second piece completes the message, so the payload is taken from this result
        // and the first call's is ignored.
        auto r = s.client->recv(
            Transmit{coral_msg::Data::borrowed(second), TransportType::Tcp, SERVER, LOCAL}, s.now);
        received += r.data->data.as_slice().size();
    }
    if (received != state.iterations() * PAYLOAD) state.SkipWithError("payloads lost");
}
BENCHMARK(BM_RelayPayloadSplitChunks)->Iterations(100000)->Repetitions(5);

class RatioReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const auto& r : runs) {
            // Single repetitions are stored as well, each replacing the last, until the median
            // arrives after them under the same run name.
            if (r.run_type != Run::RT_Aggregate || r.aggregate_name == "median")
                times[r.run_name.str()] = r.GetAdjustedRealTime();
        }
        ConsoleReporter::ReportRuns(runs);
    }
    std::map<std::string, double> times;
};

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    // If a filter left the baseline out, this lookup inserts 0 and the ratios below print as 0.0.
    const double base = reporter.times["BM_Baseline_CopyTwice"];
    std::printf(
        "\n%zu-byte payloads, out as SEND and back as DATA over a TCP stream (target under 2 us "
        "each):\n",
        PAYLOAD);
    // Run names carry suffixes for the fixed iterations and repetitions, so the map is walked
    // instead of looked up by function name. Times are in nanoseconds, hence the division by 1000.
    for (const auto& [name, t] : reporter.times) {
        if (name == "BM_Baseline_CopyTwice") continue;
        std::printf("  %-48s %.3f us per payload, %.1f x two copies\n", name.c_str(), t / 1000.0,
                    base > 0 ? t / base : 0.0);
    }
    benchmark::Shutdown();
    return 0;
}
