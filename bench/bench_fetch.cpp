// The reaction to a fetch on the GUI thread (the duplicate test of every fetched
// message and the insert of the new ones) for a large fetch against a database of
// years of messages, side by side with plain SQLite calls doing the same work; and
// the cost of the duplicate test as the database grows.
#include "app/newmessages.h"
#include "bench/benchstore.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <algorithm>
#include <benchmark/benchmark.h>
#include <chrono>
#include <memory>
#include <vector>

namespace {

constexpr int kStoredCount = 100000;
constexpr int kFetchedCount = 10000;

using benchstore::makeMessages;
using Clock = std::chrono::steady_clock;

double secondsSince(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values.empty() ? 0 : values[values.size() / 2];
}

// A template database of kStoredCount messages, copied afresh for every run so that
// both paths start from the same file.
class FetchWorld {
public:
    FetchWorld() {
        benchstore::fillDatabase(templatePath(), MessageStore::configuredKey(), kStoredCount, 0,
                                 kStatusRead);
        // A client that has run a while holds its history in the search index; a fetch
        // is indexed behind its insert, on the catch-up's thread.
        MessageStore store(templatePath(), MessageStore::configuredKey());
        while (store.IndexSearchChunk() == MessageStore::IndexStep::More) {
        }
    }

    std::string freshCopy() const {
        const QString copy = dir_.filePath(QStringLiteral("run.db3"));
        QFile::remove(copy);
        QFile::copy(QString::fromStdString(templatePath()), copy);
        return copy.toStdString();
    }

private:
    std::string templatePath() const {
        return dir_.filePath(QStringLiteral("template.db3")).toStdString();
    }

    benchstore::BenchHome home_;
    QTemporaryDir dir_;
};

// What the client does with a fetch: one store, one connection.
size_t realReaction(const std::string& file, const MessageList& fetched) {
    MessageStore store(file, MessageStore::configuredKey());
    const MessageList fresh = newmessages::selectNew(store, fetched);
    return store.StoreFetched(fresh, outbox::now()) ? fresh.size() : 0;
}

// The least that work can cost: one indexed lookup per message and the inserts, in
// one transaction, with statements prepared once.
size_t bareReaction(const std::string& file, const MessageList& fetched) {
    benchstore::BareDatabase db(file, MessageStore::configuredKey());
    size_t stored = 0;
    db.exec("BEGIN");
    for (const MessagePtr& m : fetched) {
        if (db.find(m->sMessageId) == 0 && db.insert(*m))
            ++stored;
    }
    db.exec("COMMIT");
    return stored;
}

// Arg: how many of the fetched messages are new; the rest are stored already. Both
// paths run in every iteration, in alternating order; the ratio is of the medians.
void BM_FetchReaction10kOf100k(benchmark::State& state) {
    static FetchWorld world;
    const int fresh = static_cast<int>(state.range(0));
    const MessageList fetched = makeMessages(kFetchedCount, kStoredCount + fresh - kFetchedCount);
    std::vector<double> real, bare;
    bool realFirst = true;
    for (auto _ : state) {
        for (int pass = 0; pass < 2; ++pass) {
            const bool runReal = (pass == 0) == realFirst;
            const std::string file = world.freshCopy();
            const auto start = Clock::now();
            const size_t stored =
                runReal ? realReaction(file, fetched) : bareReaction(file, fetched);
            (runReal ? real : bare).push_back(secondsSince(start));
            if (stored != static_cast<size_t>(fresh))
                state.SkipWithError("the new messages were not all stored");
        }
        state.SetIterationTime(real.back());
        realFirst = !realFirst;
    }
    state.counters["real_ms"] = median(real) * 1000;
    state.counters["bare_ms"] = median(bare) * 1000;
    state.counters["ratio"] = median(real) / median(bare);
}
BENCHMARK(BM_FetchReaction10kOf100k)
    ->Arg(kFetchedCount)
    ->Arg(kFetchedCount / 2)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(7);

// The duplicate test of one fetch of kLookups messages (half stored, half new) on one
// connection, as the fetch reaction makes it, per message, against databases of 1,000,
// 100,000 and 1,000,000 messages. An index keeps it nearly flat; a scan would grow
// with the table.
constexpr int kLookups = 2000;
constexpr int kScaleSizes[] = {1000, 100000, 1000000};

double lookupSecondsPerMessage(const std::string& file, int stored) {
    MessageList fetched;
    for (int i = 0; i < kLookups; ++i) {
        // Distinct stored ids spread over the whole table (7919 is prime to every size),
        // new ids past its end.
        const int id = i % 2 == 0 ? static_cast<int>((i / 2 * 7919LL) % stored) : stored + i;
        fetched.push_back(benchstore::makeMessage(0, id));
    }
    MessageStore store(file, MessageStore::configuredKey());
    const auto start = Clock::now();
    const MessageList fresh = newmessages::selectNew(store, fetched);
    const double seconds = secondsSince(start);
    return fresh.size() == kLookups / 2 ? seconds / kLookups : -1;
}

void BM_DuplicateTestScaling(benchmark::State& state) {
    benchstore::BenchHome home;
    QTemporaryDir dir;
    std::vector<std::string> files;
    for (int size : kScaleSizes) {
        files.push_back(dir.filePath(QStringLiteral("db-%1.db3").arg(size)).toStdString());
        benchstore::fillDatabase(files.back(), MessageStore::configuredKey(), size, 0, kStatusRead);
    }
    std::vector<std::vector<double>> perMessage(std::size(kScaleSizes));
    for (auto _ : state) {
        for (size_t s = 0; s < files.size(); ++s)
            perMessage[s].push_back(lookupSecondsPerMessage(files[s], kScaleSizes[s]));
    }
    const double small = median(perMessage[0]);
    state.counters["us_per_msg_1k"] = small * 1e6;
    state.counters["us_per_msg_100k"] = median(perMessage[1]) * 1e6;
    state.counters["us_per_msg_1M"] = median(perMessage[2]) * 1e6;
    state.counters["ratio_100k_1k"] = median(perMessage[1]) / small;
    state.counters["ratio_1M_1k"] = median(perMessage[2]) / small;
    if (small <= 0)
        state.SkipWithError("a lookup found the wrong messages");
}
BENCHMARK(BM_DuplicateTestScaling)->Unit(benchmark::kMillisecond)->Iterations(9);

} // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
