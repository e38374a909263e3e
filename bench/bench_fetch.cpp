// The reaction to a fetch on the GUI thread: the duplicate test of every fetched
// message, the insert of the new ones and the start of their receipt, for a large
// fetch against a database of years of messages.
#include "app/appconfig.h"
#include "app/fetchreaction.h"
#include "store/messagestore.h"
#include "tasks/remote_tasks.h"
#include "tasks/taskmanager.h"

#include <QCoreApplication>
#include <QFile>
#include <QTemporaryDir>
#include <benchmark/benchmark.h>
#include <memory>

namespace {

constexpr int kStoredCount = 100000;
constexpr int kFetchedCount = 500;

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
        m->ExpireTime.parse("2030-01-01 00:00:00");
        list.push_back(m);
    }
    return list;
}

// A client home whose service endpoint refuses connections at once, so the receipt
// task's thread ends quickly, and a database of kStoredCount messages.
class FetchWorld {
public:
    FetchWorld() {
        qputenv("ZELN_HOME", dir_.path().toLocal8Bit());
        QFile ini(dir_.filePath(QStringLiteral("zeln_msg.ini")));
        if (ini.open(QIODevice::WriteOnly))
            ini.write("[main]\nendpoint=http://127.0.0.1:1/mps/services/roroDuvovoVerizov\n");
        ini.close();
        AppConfig::instance().load();
        MessageStore().CreateTables();
        MessageStore().InsertMessages(makeMessages(kStoredCount, 0));
    }

private:
    QTemporaryDir dir_;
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
