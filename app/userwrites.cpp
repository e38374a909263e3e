/*
 * Writes the user's changes on one worker thread that drains jobs_ under mutex_. add() queues a
 * job stamped with a file generation, and run() attempts the front job with the lock released. A
 * failed job is retried in place after a growing pause, and each finished job's done returns
 * through the event loop. finish() sets the deadline those pauses obey, then joins the worker.
 */
#include "app/userwrites.h"

#include "app/startupcheck.h"
#include "base/logging.h"
#include "store/messagestore.h"

#include <QMetaObject>
#include <QPointer>
#include <algorithm>

// thread_ is the last member, so every other member is built before run() starts on it.
UserWrites::UserWrites(std::string databasePath, StartupCheck& check, QObject* parent)
    : QObject(parent), databasePath_(std::move(databasePath)), check_(check),
      thread_([this] { run(); }) {}

UserWrites::~UserWrites() {
    finish(0);
}

void UserWrites::add(std::string what, Binding binding, Write write, Done done) {
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        // The generation is taken when the change is made, not when it is written, so attempt()
        // can spot a file set aside in between.
        jobs_.push_back({std::move(what), binding, std::move(write), std::move(done),
                         check_.knownGeneration()});
    }
    changed_.notify_all();
}

void UserWrites::finish(int waitMs) {
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        // A later call only brings the deadline forward: finish(5000) followed by the destructor's
        // finish(0) leaves the deadline at the second call's now.
        if (!finishing_ ||
            std::chrono::steady_clock::now() + std::chrono::milliseconds(waitMs) < finishBy_)
            finishBy_ = std::chrono::steady_clock::now() + std::chrono::milliseconds(waitMs);
        finishing_ = true;
    }
    changed_.notify_all();
    if (thread_.joinable())
        thread_.join();
}

bool UserWrites::outOfTime() const {
    return finishing_ && std::chrono::steady_clock::now() >= finishBy_;
}

void UserWrites::run() {
    int retryMs = kFirstRetryMs;
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
        changed_.wait(lock, [this] { return finishing_ || !jobs_.empty(); });
        if (jobs_.empty())
            return;
        // The job is copied and left at the front, so a failed job is retried before anything
        // added meanwhile.
        const Job job = jobs_.front();
        lock.unlock();
        const Outcome outcome = attempt(job);
        lock.lock();
        if (outcome == Outcome::Failed) {
            LOG_ERR_LINE("%s could not be written; tried again in %d ms\n", job.what.c_str(),
                         retryMs);
            if (pauseBeforeRetry(lock, retryMs)) {
                // Pauses go 200, 400, 800, 1600, 3200, then 5000 ms for every further failure; any
                // outcome but a failure resets them.
                retryMs = std::min(retryMs * 2, kLongestRetryMs);
                continue;
            }
            LOG_ERR_LINE("quit: %zu changes of the user could not be written and are lost\n",
                         jobs_.size());
            jobs_.clear();
            return;
        }
        retryMs = kFirstRetryMs;
        jobs_.pop_front();
        lock.unlock();
        report(job, outcome == Outcome::Written);
        lock.lock();
    }
}

bool UserWrites::pauseBeforeRetry(std::unique_lock<std::mutex>& lock, int ms) {
    auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    if (finishing_)
        until = std::min(until, finishBy_);
    // The predicate lets only the deadline end the wait early; add()'s notifications do not.
    changed_.wait_until(lock, until, [this] { return outOfTime(); });
    return !outOfTime();
}

UserWrites::Outcome UserWrites::attempt(const Job& job) {
    // FileUse lives for the whole attempt, covering both the generation test and the write.
    const StartupCheck::FileUse use(check_);
    if (job.binding == ByRowId && job.generation != check_.fileGeneration()) {
        LOG_ERR_LINE("%s dropped: the file it was about has been set aside\n", job.what.c_str());
        return Outcome::Dropped;
    }
    MessageStore store(databasePath_, MessageStore::configuredKey());
    return job.write(store) ? Outcome::Written : Outcome::Failed;
}

void UserWrites::report(const Job& job, bool written) {
    if (!job.done)
        return;
    QMetaObject::invokeMethod(
        this, [done = job.done, written] { done(written); }, Qt::QueuedConnection);
}
