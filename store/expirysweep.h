#pragma once

#include <QByteArray>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>

// Removes expired messages that are past their retention for good, on a thread of its
// own, a small transaction at a time, and gives the space back: after the start, then
// once a day while the client runs. Only made when retention is switched on.
class ExpirySweep {
public:
    // fileName: narrow text, as MessageStore takes it. retentionDays: positive.
    ExpirySweep(std::string fileName, const QByteArray& key, int retentionDays);
    // Stops after the transaction under way; the next sweep goes on from there.
    ~ExpirySweep();
    ExpirySweep(const ExpirySweep&) = delete;
    ExpirySweep& operator=(const ExpirySweep&) = delete;

    void start();
    // One whole sweep at the instant now (seconds), on the caller's thread: the
    // messages removed, -1 when a step failed (what went before it stays done).
    std::int64_t sweep(std::int64_t now);
    // Sweeps completed so far by the thread.
    int sweeps() const;

private:
    void run();
    // False when the object is being destroyed.
    bool pause(std::chrono::milliseconds duration);
    bool stopping() const;

    std::string fileName_;
    QByteArray key_;
    const std::int64_t retentionSeconds_;
    std::thread thread_;
    mutable std::mutex mutex_;
    std::condition_variable wake_;
    bool stopping_ = false;
    int sweeps_ = 0;
};
