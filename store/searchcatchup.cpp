#include "store/searchcatchup.h"

#include "store/messagestore.h"

#include <chrono>

namespace {

// A chunk that failed (the file locked past the busy time-out, most likely) waits this
// long before it is tried again.
constexpr std::chrono::seconds kRetryDelay{1};
// A chunk during which another connection waited for the file is followed by this
// pause: several of that connection's polls, so that it gets the file before the
// next chunk, however the threads are scheduled.
constexpr std::chrono::milliseconds kGiveWayPause{5 * SQLiteWrapper::kLockPollMs};

} // namespace

SearchCatchUp::SearchCatchUp(std::string fileName, const QByteArray& key, IndexedCallback onIndexed)
    : fileName_(std::move(fileName)), key_(key), onIndexed_(std::move(onIndexed)) {}

SearchCatchUp::~SearchCatchUp() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    wake_.notify_all();
    if (thread_.joinable())
        thread_.join();
    key_.fill('\0');
}

void SearchCatchUp::start() {
    std::lock_guard lock(mutex_);
    if (stopping_)
        return;
    if (running_) {
        again_ = true;
        return;
    }
    // The previous run has ended by itself; its thread only needs collecting.
    if (thread_.joinable())
        thread_.join();
    running_ = true;
    thread_ = std::thread(&SearchCatchUp::run, this);
}

bool SearchCatchUp::running() const {
    return running_;
}

void SearchCatchUp::wait() {
    std::unique_lock lock(mutex_);
    wake_.wait(lock, [this] { return !running_; });
}

void SearchCatchUp::run() {
    MessageStore store(fileName_, key_);
    store.setGivesWay();
    // Here rather than at the start: on a long history it reads every message.
    store.CreateLateIndexes();
    // Reported once per catching up, not per chunk: a long history would otherwise
    // have every open search run again after each thousand messages.
    bool unreported = false;
    for (;;) {
        std::int64_t indexed = 0;
        const std::uint64_t waitsBefore = SQLiteWrapper::lockWaits();
        const MessageStore::IndexStep step = store.IndexSearchChunk(&indexed);
        unreported = unreported || indexed > 0;
        if (step == MessageStore::IndexStep::CaughtUp) {
            if (unreported && onIndexed_)
                onIndexed_();
            unreported = false;
            if (!keepGoing())
                return;
        }
        // Chunk after chunk would hold the file for the whole history: a fetch's
        // insert, a read mark or the outbox waiting meanwhile would time out.
        if (step == MessageStore::IndexStep::Failed)
            pause(kRetryDelay);
        else if (SQLiteWrapper::lockWaits() != waitsBefore)
            pause(kGiveWayPause);
        if (stopRequested())
            return;
    }
}

bool SearchCatchUp::stopRequested() {
    std::lock_guard lock(mutex_);
    if (!stopping_)
        return false;
    running_ = false;
    wake_.notify_all();
    return true;
}

// At the end of a run: goes on when start() was called meanwhile, else ends the run
// under the lock, so that a later start() begins a new one.
bool SearchCatchUp::keepGoing() {
    std::lock_guard lock(mutex_);
    if (again_ && !stopping_) {
        again_ = false;
        return true;
    }
    running_ = false;
    wake_.notify_all();
    return false;
}

void SearchCatchUp::pause(std::chrono::milliseconds duration) {
    std::unique_lock lock(mutex_);
    wake_.wait_for(lock, duration, [this] { return stopping_; });
}
