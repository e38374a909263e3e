/*
 * Sends owed reports to the service, one RemoteOutboxTask at a time. drain passes through the
 * optional gate, and drainNow starts a task or, while one runs, sets again_. finished carries
 * unsettled_ into the next task and logs drops and refusals. After a failure it hands the retry to
 * FetchRetry. After success it runs again while more or again_ is set, and otherwise arms a timer
 * for the earliest refused report. Both timers lead back into drain.
 */
#include "app/outboxdrain.h"

#include "base/logging.h"
#include "base/textcodec.h"
#include "remote/remote_tasks.h"
#include "store/messagestore.h"
#include "tasks/taskmanager.h"

#include <QPointer>

OutboxDrain::OutboxDrain(std::string databasePath, int retryBaseMs, std::function<int()> intervalMs,
                         outbox::AsidePolicy policy, QObject* parent)
    : QObject(parent), databasePath_(std::move(databasePath)), intervalMs_(std::move(intervalMs)),
      retry_(retryBaseMs), retryBaseMs_(retryBaseMs), policy_(policy) {
    // Timed retries call drain, not drainNow, so they also pass the gate.
    connect(&retry_, &FetchRetry::sigRetry, this, &OutboxDrain::drain);
    refusedTimer_.setSingleShot(true);
    connect(&refusedTimer_, &QTimer::timeout, this, &OutboxDrain::drain);
}

void OutboxDrain::noteLeftOver() {
    leftOver_ = MessageStore(databasePath_, MessageStore::configuredKey()).CountOwedReports();
    if (leftOver_ > 0)
        LOG_ERR_LINE("outbox: %lld reports owed from an earlier run; sending them\n",
                     static_cast<long long>(leftOver_));
}

void OutboxDrain::drain() {
    if (!gate_) {
        drainNow();
        return;
    }
    // The gate may run the drain later; if this object was destroyed by then, nothing runs.
    gate_([self = QPointer<OutboxDrain>(this)] {
        if (self)
            self->drainNow();
    });
}

void OutboxDrain::drainNow() {
    // Requests made during a run collapse into a single rerun after it ends.
    if (running_) {
        again_ = true;
        return;
    }
    running_ = true;
    again_ = false;
    auto* task = TaskManager::instance().create<RemoteOutboxTask>();
    task->setDatabasePath(databasePath_);
    task->setRefusalBaseMs(retryBaseMs_);
    task->setAsidePolicy(policy_);
    // Reports the service took but that are still in the file pass from one task to the next, to
    // be taken off before anything more is sent.
    task->unsettled = unsettled_;
    connect(task, &TaskBase::sigStatusUpdate, this, [this, task](Int, TaskStatus status) {
        if (status == TaskIdle)
            finished(*task);
    });
    task->start(false);
}

void OutboxDrain::finished(RemoteOutboxTask& task) {
    running_ = false;
    unsettled_ = std::move(task.unsettled);
    if (task.dropped > 0)
        LOG_ERR_LINE("outbox: %lld reports dropped: their messages expired, were deleted or "
                     "are unknown\n",
                     static_cast<long long>(task.dropped));
    noteRefusals(task);
    const bool complete = task.getResult() == 0;
    Q_EMIT sigDrained(task.sent, complete);
    if (!complete) {
        afterFailure();
        return;
    }
    retry_.reset();
    // more means the task left reports for another batch; again_ means a drain was asked for
    // during the run.
    if (task.more || again_) {
        drain();
        return;
    }
    wakeForRefused(task.nextRefusedTryMs);
    noteLeftOverSent();
}

// Every report set aside gets its line: which message, what the service said.
void OutboxDrain::noteRefusals(const RemoteOutboxTask& task) {
    for (const outbox::Report& report : task.setAside) {
        const std::wstring fault = textcodec::narrowToWide(textcodec::utf8ToNarrow(report.fault));
        LOG_ERR_LINEW(L"outbox: report of kind %d about message \"%ls\" set aside after %d "
                      L"refusals since %lld: %ls\n",
                      report.kind, textcodec::narrowToWide(report.messageId).c_str(),
                      report.refusals, static_cast<long long>(report.firstRefusedAt),
                      fault.c_str());
    }
    // Refusals not set aside wait for their next try: 5 refused with 2 set aside logs 3.
    if (task.refused > static_cast<int>(task.setAside.size()))
        LOG_ERR_LINE("outbox: %d reports refused by the service wait for their next try\n",
                     task.refused - static_cast<int>(task.setAside.size()));
}

void OutboxDrain::wakeForRefused(std::int64_t atMs) {
    // A non-positive time means no refused report is waiting, so any pending wake is cancelled.
    if (atMs <= 0) {
        refusedTimer_.stop();
        return;
    }
    // A time already past waits 0 ms, and a far one waits only kRefusedCapMs before the next drain
    // arms the timer again.
    const std::int64_t wait = std::max<std::int64_t>(atMs - outbox::nowMs(), 0);
    refusedTimer_.start(static_cast<int>(std::min<std::int64_t>(wait, outbox::kRefusedCapMs)));
}

// Everything owed went, the left-over with it.
void OutboxDrain::noteLeftOverSent() {
    if (leftOver_ <= 0)
        return;
    LOG_ERR_LINE("outbox drained: the %lld reports owed from an earlier run are sent\n",
                 static_cast<long long>(leftOver_));
    leftOver_ = 0;
}

// A drain asked for meanwhile goes at once (a fetch answered: the service is back);
// otherwise the next try waits.
void OutboxDrain::afterFailure() {
    // again_ was set while the failed run was going, so the next try goes at once.
    if (again_) {
        drain();
        return;
    }
    // Without an interval function the interval is 0, FetchRetry arms nothing, and only a later
    // drain call tries again.
    const int delay = retry_.failed(intervalMs_ ? intervalMs_() : 0);
    if (delay < 0)
        return;
    if (unsettled_.empty())
        LOG_ERR_LINE("outbox: the service did not take the reports; next try in %d ms\n", delay);
    else
        LOG_ERR_LINE("outbox: %zu reports the service took are still in the file; taken off in "
                     "%d ms, before anything more is sent\n",
                     unsettled_.size(), delay);
}
