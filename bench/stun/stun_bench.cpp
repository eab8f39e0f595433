// A typical ICE connectivity check: BINDING request with USERNAME, PRIORITY, ICE-CONTROLLING,
// USE-CANDIDATE, MESSAGE-INTEGRITY and FINGERPRINT. The baseline is the HMAC-SHA1 and CRC-32 over
// the same bytes with the same pre-keyed key; the ratios are printed after the runs.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <string>

#include "stun/ice_attributes.hpp"
#include "stun/message.hpp"
#include "stun/writer.hpp"

using namespace coral_msg;

namespace {

const IntegrityKey& key() {
    static const IntegrityKey k = [] {
        static const std::string pw = "remote-ice-password-22c";
        return IntegrityKey::create(
            Bytes(reinterpret_cast<const std::uint8_t*>(pw.data()), pw.size()));
    }();
    return k;
}

const TransactionId& fixed_id() {
    static const TransactionId id = TransactionId::generate();
    return id;
}

std::vector<std::uint8_t> write_check(const TransactionId& id) {
    auto w = MessageWriter::with_capacity(128);
    w = Message::builder(MessageType::from_class_method(MessageClass::Request, BINDING), id,
                         std::move(w));
    (void)w.add_attribute(Username::create("rfrag8ab:lfrag1cd").value());
    (void)w.add_attribute(Priority(0x6e0001ff));
    (void)w.add_attribute(IceControlling(0x932ff9b151263b36));
    (void)w.add_attribute(UseCandidate{});
    (void)w.add_message_integrity(key(), IntegrityAlgorithm::Sha1);
    (void)w.add_fingerprint();
    return std::move(w).finish();
}

const std::vector<std::uint8_t>& check_bytes() {
    static const auto b = write_check(fixed_id());
    return b;
}

// The primitives alone over the same spans the parser and writer hash.
void BM_Baseline_HmacSha1AndCrc32(benchmark::State& state) {
    const Bytes b = check_bytes();
    const Bytes before_integrity = b.first(b.size() - 8 - 24);
    const Bytes before_fingerprint = b.first(b.size() - 8);
    for (auto _ : state) {
        benchmark::DoNotOptimize(MessageIntegrity::compute({before_integrity}, key()));
        benchmark::DoNotOptimize(Fingerprint::compute({before_fingerprint}));
    }
}
BENCHMARK(BM_Baseline_HmacSha1AndCrc32);

void BM_ParseAndVerify(benchmark::State& state) {
    const Bytes b = check_bytes();
    for (auto _ : state) {
        auto msg = message_from_bytes(b);  // walks the attributes and checks FINGERPRINT
        auto ok = msg->validate_integrity(key());
        benchmark::DoNotOptimize(ok);
        if (!ok) state.SkipWithError("integrity failed");
    }
}
BENCHMARK(BM_ParseAndVerify);

void BM_Write(benchmark::State& state) {
    for (auto _ : state) benchmark::DoNotOptimize(write_check(fixed_id()));
}
BENCHMARK(BM_Write);

void BM_WriteWithFreshTransactionId(benchmark::State& state) {
    for (auto _ : state) benchmark::DoNotOptimize(write_check(TransactionId::generate()));
}
BENCHMARK(BM_WriteWithFreshTransactionId);

// Prints as usual and keeps each benchmark's time per iteration for the ratios.
class RatioReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        // With repetitions the median stands for the benchmark; otherwise the single run.
        for (const auto& r : runs) {
            if (r.run_type != Run::RT_Aggregate || r.aggregate_name == "median")
                times[r.run_name.str()] = r.GetAdjustedRealTime();
        }
        ConsoleReporter::ReportRuns(runs);
    }
    std::map<std::string, double> times;
};

}  // namespace

int main(int argc, char** argv) {
    register_ice_attributes();
    benchmark::Initialize(&argc, argv);
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    const double base = reporter.times["BM_Baseline_HmacSha1AndCrc32"];
    if (base > 0) {
        std::printf("\nmessage of %zu bytes; ratios to HMAC-SHA1 + CRC-32 alone (bound 2.00):\n",
                    check_bytes().size());
        for (const char* name :
             {"BM_ParseAndVerify", "BM_Write", "BM_WriteWithFreshTransactionId"}) {
            if (reporter.times.count(name))
                std::printf("  %-32s %.2f\n", name, reporter.times[name] / base);
        }
    }
    benchmark::Shutdown();
    return 0;
}
