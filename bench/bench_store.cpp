// Store benchmarks: a batch insert, the duplicate test and the full listing against
// a database of realistic size.
#include "bench/benchstore.h"

#include <benchmark/benchmark.h>
#include <memory>

namespace {

constexpr int kLargeCount = 100000;

using benchstore::makeMessages;
using StoreFolder = benchstore::BenchHome;

// One database of kLargeCount messages shared by the read benchmarks.
StoreFolder& largeStore() {
    static StoreFolder* folder = [] {
        auto* f = new StoreFolder();
        MessageStore().InsertMessages(makeMessages(kLargeCount, 0));
        return f;
    }();
    return *folder;
}

void BM_InsertMessages10k(benchmark::State& state) {
    const MessageList batch = makeMessages(10000, 0);
    for (auto _ : state) {
        state.PauseTiming();
        auto folder = std::make_unique<StoreFolder>();
        state.ResumeTiming();
        MessageStore().InsertMessages(batch);
        state.PauseTiming();
        folder.reset();
        state.ResumeTiming();
    }
    state.SetItemsProcessed(state.iterations() * 10000);
}
BENCHMARK(BM_InsertMessages10k)->Unit(benchmark::kMillisecond);

void BM_MessageExists100k(benchmark::State& state) {
    largeStore();
    int i = 0;
    for (auto _ : state) {
        const bool found =
            MessageStore().MessageExists("MSG-" + std::to_string((i * 7919) % kLargeCount));
        benchmark::DoNotOptimize(found);
        ++i;
    }
}
BENCHMARK(BM_MessageExists100k)->Unit(benchmark::kMillisecond);

void BM_ListAllMessages100k(benchmark::State& state) {
    largeStore();
    for (auto _ : state) {
        MessageList all;
        MessageStore().ListAllMessages(all);
        if (all.size() != kLargeCount)
            state.SkipWithError("wrong row count");
    }
    state.SetItemsProcessed(state.iterations() * kLargeCount);
}
BENCHMARK(BM_ListAllMessages100k)->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
