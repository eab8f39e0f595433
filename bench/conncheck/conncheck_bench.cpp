// One signed check arriving at a check list, answered and handed out: from an address the list
// knows, with 1 or up to 100 peer-reflexive remote candidates held (the cost must not grow with
// them), and from a new address once the list holds as many as it takes (refused). The baseline
// is the parse and the integrity check of the same request; ratios are printed after the runs.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <string>

#include "conncheck/checklist_set.hpp"
#include "conncheck/request.hpp"
#include "stun/auth.hpp"
#include "stun/message.hpp"

using namespace kelp_ice;

namespace {

const Credentials kLocal{"loca", "localpasswordlocalpass"};
const Credentials kRemote{"remo", "remotepasswordremotepa"};
const SocketAddr kBase = *SocketAddr::parse("192.0.2.1:5000");

SocketAddr peer(std::size_t i) {
    return SocketAddr::v4({198, 51, static_cast<std::uint8_t>(100 + i / 60000), 1},
                          static_cast<std::uint16_t>(1024 + i % 60000));
}

const std::vector<std::uint8_t>& check_bytes() {
    static const auto b =
        build_check_request(1845501695, false, true, 20, kRemote.ufrag, kLocal)->bytes;
    return b;
}

// A controlled list with one host candidate that has learnt `held` peer-reflexive candidates.
struct Flooded {
    ConnCheckListSet set{false, 10};
    std::size_t id =
        set.add_list(ConnCheckList(next_checklist_id(), false, false, kLocal, kRemote));

    explicit Flooded(std::size_t held) {
        set.list_by_id(id)->add_component(1);
        Candidate host;
        host.foundation = "0";
        host.priority = 2130706431;
        host.address = host.base_address = kBase;
        (void)set.list_by_id(id)->add_local_gathered_candidate(host, std::nullopt);
        for (std::size_t i = 0; i < held; ++i) receive(peer(i));
    }
    bool receive(const SocketAddr& from) {
        auto r = set.handle_incoming_data(id, 1, TransportType::Udp, from, kBase, check_bytes(),
                                          Instant::from_nanos(0));
        std::size_t out = 0;
        while (set.poll_transmit(Instant::from_nanos(0))) ++out;
        return r.ok() && out == 1;
    }
};

void BM_Baseline_ParseAndVerify(benchmark::State& state) {
    coral_agent::ShortTermAuth auth;
    auth.set_credentials(coral_msg::ShortTermCredentials{kLocal.passwd},
                         coral_msg::IntegrityAlgorithm::Sha1);
    for (auto _ : state) {
        auto m = coral_msg::message_from_bytes(check_bytes());
        benchmark::DoNotOptimize(auth.validate_incoming_message(*m));
    }
}
BENCHMARK(BM_Baseline_ParseAndVerify);

void BM_KnownAddress(benchmark::State& state) {
    const auto held = static_cast<std::size_t>(state.range(0));
    Flooded f(held);
    const auto from = peer(held - 1);
    for (auto _ : state) benchmark::DoNotOptimize(f.receive(from));
}
BENCHMARK(BM_KnownAddress)
    ->Arg(1)
    ->Arg(10)
    ->Arg(static_cast<std::int64_t>(kMaxPeerReflexiveCandidatesPerComponent));

void BM_NewAddressPastTheLimit(benchmark::State& state) {
    Flooded f(kMaxPeerReflexiveCandidatesPerComponent);
    std::size_t i = kMaxPeerReflexiveCandidatesPerComponent;
    for (auto _ : state) benchmark::DoNotOptimize(f.receive(peer(i++)));
}
BENCHMARK(BM_NewAddressPastTheLimit);

class RatioReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const auto& r : runs)
            if (r.run_type == Run::RT_Iteration || r.aggregate_name == "median")
                times_[r.run_name.function_name + "/" + r.run_name.args] = r.GetAdjustedRealTime();
        ConsoleReporter::ReportRuns(runs);
    }
    void Finalize() override {
        ConsoleReporter::Finalize();
        const double base = times_["BM_Baseline_ParseAndVerify/"];
        const double one = times_["BM_KnownAddress/1"];
        std::printf(
            "\nknown address, 100 held / 1 held: %.2f\n",
            times_["BM_KnownAddress/" + std::to_string(kMaxPeerReflexiveCandidatesPerComponent)] /
                one);
        std::printf("known address / parse and verify:  %.2f\n", one / base);
        std::printf("new address past the limit / parse and verify: %.2f\n",
                    times_["BM_NewAddressPastTheLimit/"] / base);
    }

private:
    std::map<std::string, double> times_;
};

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
}
