#include "store/expirysweep.h"

#include "base/logging.h"
#include "store/messagestore.h"

#include <chrono>
#include <ctime>

namespace {

// Messages removed per transaction: the file is never held long from the windows'
// reads and writes.
constexpr int kRemovedPerStep = 100;
// Free pages given back per step, for the same reason.
constexpr int kPagesPerStep = 2000;
// Between steps, so that a connection waiting for the file gets it.
constexpr std::chrono::milliseconds kStepPause{50};
constexpr std::chrono::hours kSweepInterval{24};
constexpr std::int64_t kSecondsPerDay = 24 * 60 * 60;

} // namespace

ExpirySweep::ExpirySweep(std::string fileName, const QByteArray& key, int retentionDays)
    : fileName_(std::move(fileName)), key_(key),
      retentionSeconds_(std::int64_t{retentionDays} * kSecondsPerDay) {}

ExpirySweep::~ExpirySweep() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    wake_.notify_all();
    if (thread_.joinable())
        thread_.join();
    key_.fill('\0');
}

void ExpirySweep::start() {
    std::lock_guard lock(mutex_);
    if (!thread_.joinable() && !stopping_)
        thread_ = std::thread(&ExpirySweep::run, this);
}

int ExpirySweep::sweeps() const {
    std::lock_guard lock(mutex_);
    return sweeps_;
}

bool ExpirySweep::stopping() const {
    std::lock_guard lock(mutex_);
    return stopping_;
}

bool ExpirySweep::pause(std::chrono::milliseconds duration) {
    std::unique_lock lock(mutex_);
    return !wake_.wait_for(lock, duration, [this] { return stopping_; });
}

std::int64_t ExpirySweep::sweep(std::int64_t now) {
    MessageStore store(fileName_, key_);
    store.setGivesWay();
    std::int64_t removed = 0;
    for (;;) {
        const std::int64_t step = store.RemoveExpired(now - retentionSeconds_, kRemovedPerStep);
        if (step < 0)
            return -1;
        removed += step;
        if (step < kRemovedPerStep || stopping())
            break;
        pause(kStepPause);
    }
    if (removed > 0) {
        for (bool first = true; store.MergeSearchIndex(kPagesPerStep, first) && !stopping();
             first = false)
            pause(kStepPause);
    }
    // Also with nothing removed: a file from before incremental vacuum is converted
    // the first time retention is on, and pages freed by deletes are given back.
    for (;;) {
        const std::int64_t left = store.ReleaseFreePages(kPagesPerStep);
        if (left < 0)
            return -1;
        if (left == 0 || stopping())
            break;
        pause(kStepPause);
    }
    if (removed > 0)
        logRaw("%lld expired messages past their retention were removed\n",
               static_cast<long long>(removed));
    return removed;
}

void ExpirySweep::run() {
    do {
        sweep(std::int64_t(std::time(nullptr)));
        std::lock_guard lock(mutex_);
        ++sweeps_;
        wake_.notify_all();
    } while (pause(kSweepInterval));
}
