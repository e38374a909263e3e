#pragma once

#include <QObject>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

class MessageStore;
class StartupCheck;

// The user's own changes of the database file (read, ignored, deleted, and the reports
// they owe the service), written off the GUI thread, one at a time in the order made:
// a write that waits for a lock (the whole-file check's read, another writer) never
// freezes the windows, a report never overtakes an older one, and a write that fails
// is tried again rather than lost. Each waits while the whole-file check runs or is
// about to (StartupCheck::FileUse). A change made by row id belongs to the file the
// windows showed: when that file has been set aside since, it is dropped (the row id
// would name another message in the new file); a report, made by message id, goes to
// the file in place.
class UserWrites : public QObject {
    Q_OBJECT

public:
    // Runs on the writer's thread, on a store of the file; true when written.
    using Write = std::function<bool(MessageStore&)>;
    // Runs on the GUI thread once the write is done with: written, or dropped.
    using Done = std::function<void(bool written)>;
    enum Binding { ByRowId, ByMessageId };

    UserWrites(std::string databasePath, StartupCheck& check, QObject* parent = nullptr);
    // finish() with no time left.
    ~UserWrites() override;

    // what: a few words for the log.
    void add(std::string what, Binding binding, Write write, Done done = {});
    // At quit: what waits is written, within waitMs for all of it; what is left then is
    // logged as lost. The writer has ended on return.
    void finish(int waitMs);

    // Waits before a failed write is tried again; doubled each time up to the last.
    static constexpr int kFirstRetryMs = 200;
    static constexpr int kLongestRetryMs = 5000;

private:
    struct Job {
        std::string what;
        Binding binding;
        Write write;
        Done done;
        std::uint64_t generation;
    };
    enum class Outcome { Written, Dropped, Failed };

    void run();
    Outcome attempt(const Job& job);
    void report(const Job& job, bool written);
    // Waits up to ms or until finish() ran out of time; false when it has.
    bool pauseBeforeRetry(std::unique_lock<std::mutex>& lock, int ms);
    bool outOfTime() const;

    std::string databasePath_;
    StartupCheck& check_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<Job> jobs_;
    bool finishing_ = false;
    std::chrono::steady_clock::time_point finishBy_;
    std::thread thread_;
};
