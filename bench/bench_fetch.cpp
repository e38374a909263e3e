// The reaction to a fetch on the GUI thread: the duplicate test of every fetched
// message, the insert of the new ones and the start of their receipt, for a large
// fetch against a database of years of messages.
#include "app/fetchreaction.h"
#include "bench/benchstore.h"
#include "tasks/remote_tasks.h"
#include "tasks/taskmanager.h"

#include <QCoreApplication>
#include <benchmark/benchmark.h>
#include <memory>

namespace {

constexpr int kStoredCount = 100000;
constexpr int kFetchedCount = 500;

using benchstore::makeMessages;

// A client home whose service endpoint refuses connections at once, so the receipt
// task's thread ends quickly, and a database of kStoredCount messages.
class FetchWorld {
public:
    FetchWorld() { MessageStore().InsertMessages(makeMessages(kStoredCount, 0)); }

private:
    benchstore::BenchHome home_{
        benchstore::BenchHome::NoLog,
        "[main]\nendpoint=http://127.0.0.1:1/mps/services/roroDuvovoVerizov\n"};
};

void BM_FetchReaction500Of100k(benchmark::State& state) {
    static FetchWorld world;
    registerTaskMetaTypes();
    registerRecordMetaTypes();
    // Half the fetch is stored already, half is new.
    const MessageList fetched = makeMessages(kFetchedCount, kStoredCount - kFetchedCount / 2);
    for (auto _ : state) {
        MessageStore store;
        const MessageList fresh = fetchreaction::selectNew(store, fetched);
        const MessageList stored = fetchreaction::storeAndConfirm(store, fresh);
        auto* receipt = TaskManager::instance().create<RemoteMsgFeedbackTask>();
        receipt->setMessages(stored, 2);
        receipt->start(false);

        state.PauseTiming();
        if (stored.size() != kFetchedCount / 2)
            state.SkipWithError("the new half was not stored");
        receipt->wait();
        store.Exec("DELETE FROM MESSAGE WHERE MID > 100000");
        state.ResumeTiming();
    }
    state.counters["fetched"] = kFetchedCount;
}
BENCHMARK(BM_FetchReaction500Of100k)->Unit(benchmark::kMillisecond)->Iterations(10);

} // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
