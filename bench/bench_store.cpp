// Store benchmarks: a batch insert, the duplicate test, the full listing and the
// search against a database of realistic size.
#include "bench/benchstore.h"
#include "store/searchcatchup.h"

#include <QFileInfo>
#include <QString>
#include <algorithm>
#include <benchmark/benchmark.h>
#include <cstdint>
#include <ctime>
#include <memory>
#include <vector>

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

// Chinese text of the service's sizes, each message different, so that the index has
// the spread of trigrams a real history gives it (repeated filler would give it one).
string_t variedText(std::uint32_t& seed, int characters) {
    static const QString pool = QStringLiteral(
        "的一是在不了有和人这中大为上个国我以要他时来用们生到作地于出就分对成会可主发年动同工"
        "也能下过子说产种面而方后多定行学法所民得经十三之进着等部度家电力里如水化高自二理起小物"
        "现实加量都两体制机当使点从业本去把性好应开它合还因由其些然前外天政四日那社义事平形相全表"
        "间样与关各重新线内数正心反你明看原又么利比或但质气第向道命此变条只没结解问意建月公无系军");
    QString text;
    for (int i = 0; i < characters; ++i) {
        seed = seed * 1664525u + 1013904223u;
        text += pool.at(int((seed >> 8) % std::uint32_t(pool.size())));
    }
    return textcodec::toNarrow(text);
}

MessageList makeVariedMessages(int count) {
    MessageList list = makeMessages(count, 0);
    std::uint32_t seed = 1;
    for (int i = 0; i < count; ++i) {
        Message& m = *list[size_t(i)];
        m.sTitle = textcodec::toNarrow(QStringLiteral("关于证书更新的通知 第%1号").arg(i));
        m.sPubContent = variedText(seed, 120);
        m.sPrivateContent = variedText(seed, 60);
    }
    return list;
}

// Brings the search index up to date as the client does behind its windows.
void catchUpIndex() {
    SearchCatchUp catchUp(MessageStore::kFileName, MessageStore::configuredKey());
    catchUp.start();
    catchUp.wait();
}

// The search benchmarks' own database: kLargeCount messages of realistic sizes, all
// of them in the index, as in a client that has run a while. Made after the
// benchmarks of largeStore() have run, since a folder is the current directory.
StoreFolder& searchStore() {
    static StoreFolder* folder = [] {
        auto* f = new StoreFolder();
        benchstore::fillRealisticDatabase(MessageStore::kFileName, MessageStore::configuredKey(),
                                          kLargeCount, 0);
        return f;
    }();
    return *folder;
}

// The whole list of matches, with the key of one of the fifty holders in:
// a number found through the index, a one- and a two-character word (too short for
// trigrams: found through the index of character pairs), and a word of every title.
// Each word of the notices' sentences is in most messages.
void BM_SearchMessages100k(benchmark::State& state, const char* utf8Text) {
    searchStore();
    const string_t text = textcodec::utf8ToNarrow(utf8Text);
    size_t matches = 0;
    for (auto _ : state) {
        MessageList found;
        MessageStore().SearchMessages(text, "TRUST-7", found);
        matches = found.size();
    }
    if (matches == 0)
        state.SkipWithError("nothing found");
    state.counters["matches"] = double(matches);
}
BENCHMARK_CAPTURE(BM_SearchMessages100k, indexed, "4711号")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_SearchMessages100k, indexed_words, "证书更新 4711号")
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_SearchMessages100k, one_character, "票")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_SearchMessages100k, short_word, "驱动")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_SearchMessages100k, every_title, "通知")->Unit(benchmark::kMillisecond);

// What the browser shows at once: the number of matches and the first screen of them,
// the rest being read as the list is scrolled. The last three queries match most or
// all of the messages.
constexpr size_t kFirstScreen = 200;

void BM_SearchFirstScreen100k(benchmark::State& state, const char* utf8Text) {
    searchStore();
    const string_t text = textcodec::utf8ToNarrow(utf8Text);
    size_t matches = 0;
    for (auto _ : state) {
        messagesearch::Matches found;
        MessageStore store;
        store.SearchMatches(text, "TRUST-7", found);
        std::vector<std::int64_t> mids;
        store.NextMatchIds(found, kFirstScreen, mids);
        MessageList screen;
        store.ListMessagesByIds(mids.data(), mids.size(), screen);
        if (screen.size() != std::min(found.count(), kFirstScreen))
            state.SkipWithError("rows missing");
        matches = found.count();
    }
    if (matches == 0)
        state.SkipWithError("nothing found");
    state.counters["matches"] = double(matches);
}
BENCHMARK_CAPTURE(BM_SearchFirstScreen100k, indexed, "4711号")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_SearchFirstScreen100k, indexed_words, "证书更新 4711号")
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_SearchFirstScreen100k, short_word, "驱动")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_SearchFirstScreen100k, one_character, "票")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_SearchFirstScreen100k, every_title, "通知")->Unit(benchmark::kMillisecond);

// A file of a long history meeting the index for the first time, as an older client
// left it: the messages are stored while the file has no index.
std::unique_ptr<StoreFolder> unindexedStore(const MessageList& messages) {
    auto folder = std::make_unique<StoreFolder>();
    {
        MessageStore drop;
        drop.Open(MessageStore::kFileName);
        drop.Exec("DROP TABLE MESSAGE_SEARCH");
    }
    MessageStore().InsertMessages(messages);
    return folder;
}

// The start-up call on that file: what the GUI thread waits for.
void BM_StartOnUnindexed100k(benchmark::State& state) {
    const MessageList messages = makeVariedMessages(kLargeCount);
    for (auto _ : state) {
        state.PauseTiming();
        auto folder = unindexedStore(messages);
        state.ResumeTiming();
        MessageStore().CreateTables();
        state.PauseTiming();
        folder.reset();
        state.ResumeTiming();
    }
}
BENCHMARK(BM_StartOnUnindexed100k)->Unit(benchmark::kMillisecond)->Iterations(3);

// The catch-up behind the windows that follows it, to its end.
void BM_CatchUpIndex100k(benchmark::State& state) {
    const MessageList messages = makeVariedMessages(kLargeCount);
    for (auto _ : state) {
        state.PauseTiming();
        auto folder = unindexedStore(messages);
        MessageStore().CreateTables();
        state.ResumeTiming();
        catchUpIndex();
        state.PauseTiming();
        folder.reset();
        state.ResumeTiming();
    }
}
BENCHMARK(BM_CatchUpIndex100k)->Unit(benchmark::kMillisecond)->Iterations(1);

double processCpuSeconds() {
    timespec at{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &at);
    return double(at.tv_sec) + double(at.tv_nsec) / 1e9;
}

double fileMiB() {
    return double(QFileInfo(QString::fromLatin1(MessageStore::kFileName)).size()) /
           (1024.0 * 1024.0);
}

// What the search index costs on disk and in CPU: a file of kLargeCount messages of
// realistic size without the index, then the same file once the first catch-up has
// indexed them all (its CPU, every thread of the process).
void BM_SearchIndexSize100k(benchmark::State& state) {
    for (auto _ : state) {
        state.PauseTiming();
        auto folder = std::make_unique<StoreFolder>();
        benchstore::fillRealisticMessages(MessageStore::kFileName, MessageStore::configuredKey(),
                                          kLargeCount, 0);
        {
            MessageStore drop;
            drop.Open(MessageStore::kFileName);
            drop.Exec("DROP TABLE MESSAGE_SEARCH");
            drop.Exec("DROP TABLE MESSAGE_SEARCH_PAIRS");
            drop.Exec("VACUUM");
        }
        const double bare = fileMiB();
        MessageStore().CreateTables();
        state.ResumeTiming();
        const double cpuBefore = processCpuSeconds();
        catchUpIndex();
        const double cpu = processCpuSeconds() - cpuBefore;
        state.PauseTiming();
        state.counters["file_without_index_MiB"] = bare;
        state.counters["file_with_index_MiB"] = fileMiB();
        state.counters["index_ratio"] = fileMiB() / bare;
        state.counters["catch_up_cpu_s"] = cpu;
        folder.reset();
        state.ResumeTiming();
    }
}
BENCHMARK(BM_SearchIndexSize100k)->Unit(benchmark::kMillisecond)->Iterations(1);

} // namespace

BENCHMARK_MAIN();
