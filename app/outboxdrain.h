#pragma once

#include "app/fetchretry.h"
#include "store/outbox.h"

#include <QObject>
#include <QTimer>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

class RemoteOutboxTask;

// Sends what the service is owed (store/outbox.h) from the GUI thread's side: one
// drain at a time; another right after it when one was asked for meanwhile or a full
// batch went; after a drain that the service left unanswered, again on the retry
// schedule of the fetches, until the service takes everything.
class OutboxDrain : public QObject {
    Q_OBJECT

public:
    // intervalMs: the periodic fetch's interval, the longest wait between tries. A
    // report the service refused waits from retryBaseMs up, on its own; policy: when
    // it is set aside.
    OutboxDrain(std::string databasePath, int retryBaseMs, std::function<int()> intervalMs,
                outbox::AsidePolicy policy = {}, QObject* parent = nullptr);

    // Logs how many reports an earlier run left owed (a crash, or an end while the
    // service was down); the log says again once they are sent. Call once at start-up.
    void noteLeftOver();
    // Every drain, the retries' too, goes through the gate, which runs it now or later.
    // The whole-file check holds drains back: a report sent from a file that is then
    // set aside would have the service drop what the client no longer holds, and a
    // write waiting for the check's read would hold every other reader of the file.
    using Gate = std::function<void(std::function<void()>)>;
    void setGate(Gate gate) { gate_ = std::move(gate); }
    // Starts a drain, or one more after the running one.
    void drain();
    bool isRunning() const { return running_; }
    bool isRetryPending() const { return retry_.isPending(); }

Q_SIGNALS:
    // A drain ended; complete when the service took every report it was sent.
    void sigDrained(int sent, bool complete);

private:
    void drainNow();
    void finished(RemoteOutboxTask& task);
    void noteLeftOverSent();
    void afterFailure();
    void noteRefusals(const RemoteOutboxTask& task);
    void wakeForRefused(std::int64_t atMs);

    std::string databasePath_;
    std::function<int()> intervalMs_;
    FetchRetry retry_;
    int retryBaseMs_;
    outbox::AsidePolicy policy_;
    // Wakes a drain when the earliest refused report is due again.
    QTimer refusedTimer_;
    Gate gate_;
    bool running_ = false;
    bool again_ = false;
    std::int64_t leftOver_ = 0;
    // Reports the service took that the file would not let go: the next drain takes
    // them off first. Lost at quit, they go once more at the next start.
    std::vector<std::int64_t> unsettled_;
};
