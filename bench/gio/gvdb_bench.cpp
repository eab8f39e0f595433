/* The GVDB builder on one directory of 50,000 entries, inserted in reverse byte order (the
 * worst case for keeping a child list sorted), against sorting the same keys as a baseline. */
#include <benchmark/benchmark.h>

#include <algorithm>
#include <string>
#include <vector>

#include "gvdb-builder.h"

namespace {

std::vector<std::string> keys(int n) {
    std::vector<std::string> out;
    for (int i = n; i > 0; i--) out.push_back("/org/example/many/f" + std::to_string(i) + ".txt");
    std::sort(out.rbegin(), out.rend());
    return out;
}

void BM_SortKeysBaseline(benchmark::State& state) {
    const auto input = keys(static_cast<int>(state.range(0)));
    for (auto _ : state) {
        auto copy = input;
        std::sort(copy.begin(), copy.end());
        benchmark::DoNotOptimize(copy.data());
    }
}

void BM_BuildOneDirectory(benchmark::State& state) {
    const auto input = keys(static_cast<int>(state.range(0)));
    for (auto _ : state) {
        GvdbTable* table = gvdb_builder_table_new(nullptr, nullptr);
        GvdbItem* dir = gvdb_builder_insert(table, "/org/example/many/");
        for (const auto& key : input) {
            GvdbItem* item = gvdb_builder_insert(table, key.c_str());
            gvdb_item_set_parent(item, dir);
            gvdb_item_set_value(item, g_variant_new_uint32(1));
        }
        GBytes* bytes = gvdb_table_get_contents(table, FALSE, nullptr);
        benchmark::DoNotOptimize(bytes);
        g_bytes_unref(bytes);
        gvdb_builder_table_unref(table);
    }
}

}  // namespace

BENCHMARK(BM_SortKeysBaseline)->Arg(50000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BuildOneDirectory)->Arg(5000)->Arg(50000)->Unit(benchmark::kMillisecond);
BENCHMARK_MAIN();
