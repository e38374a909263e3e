// Store benchmarks: a batch insert, the duplicate test and the full listing against
// a database of realistic size.
#include "app/appconfig.h"
#include "store/messagestore.h"

#include <QDir>
#include <QTemporaryDir>
#include <benchmark/benchmark.h>
#include <memory>

namespace {

constexpr int kLargeCount = 100000;

MessageList makeMessages(int count, int firstId) {
    MessageList list;
    list.reserve(static_cast<size_t>(count));
    for (int i = 0; i < count; ++i) {
        auto m = std::make_shared<Message>();
        m->sMessageId = "MSG-" + std::to_string(firstId + i);
        m->sTrustId = i % 10 == 0 ? "0" : "TRUST-" + std::to_string(i % 50);
        m->sTitle = "Certificate renewal notice " + std::to_string(i);
        m->sPubContent = std::string(200, 'p');
        m->sPrivateContent = std::string(100, 's');
        m->PublishTime.parse("2014-11-23 08:05:09");
        m->PublishTime.second = i % 60;
        m->ExpireTime.parse("2030-01-01 00:00:00");
        list.push_back(m);
    }
    return list;
}

// Each benchmark works in a folder of its own, which becomes the current directory.
class StoreFolder {
public:
    StoreFolder() {
        qputenv("ZELN_HOME", dir_.path().toLocal8Bit());
        AppConfig::instance().load();
        MessageStore().CreateTables();
    }

private:
    QTemporaryDir dir_;
};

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
