#include "tasks/taskbase.h"

#include "base/logging.h"
#include "base/xexception.h"

#include <cxxabi.h>

void registerTaskMetaTypes() {
    qRegisterMetaType<TaskStatus>("TaskStatus");
    qRegisterMetaType<Int>("Int");
}

TaskBase::TaskBase(QObject* parent) : QThread(parent) {
    timeoutTimer_.setSingleShot(true);
    // QThread::finished is emitted on the ending thread; the automatic connection
    // therefore queues it, and TaskIdle is reported on the GUI thread after the end.
    connect(this, &QThread::finished, this, &TaskBase::slotTaskFinished);
    connect(this, &TaskBase::sigStartTimeoutCheck, this, &TaskBase::slotStartTimeoutCheck);
    connect(&timeoutTimer_, &QTimer::timeout, this, &TaskBase::slotTimeOutEvent);
}

TaskBase::~TaskBase() {
    {
        // The derived body is gone by now: a pending restart must not call it.
        std::lock_guard guard(runLock_);
        restartPending_ = false;
    }
    // Destroying a running QThread aborts the process; the owner should have waited.
    if (isRunning())
        wait();
}

void TaskBase::start(bool force) {
    if (isRunning()) {
        if (!force)
            return;
        bool abandoning = false;
        {
            std::lock_guard guard(runLock_);
            if (bodyActive_) {
                // The thread runs the new body once the abandoned one has returned.
                restartPending_ = true;
                abandoned_ = true;
                abandoning = true;
            }
        }
        if (!abandoning) {
            // Past its last body: the thread is only ending.
            wait();
        } else {
            timedOut_ = false;
            slotTerminated();
            setStatus(TaskRunning);
            if (timeoutInterval_ != 0)
                Q_EMIT sigStartTimeoutCheck();
            return;
        }
    }
    // The previous run has ended but its queued finished() has not been delivered:
    // report that end now, so that its receivers read its results before the next run
    // overwrites them. A receiver may have started the task again meanwhile.
    if (endPending_) {
        slotTaskFinished();
        if (isRunning())
            return;
    }
    terminated_ = false;
    timedOut_ = false;
    endPending_ = true;
    {
        std::lock_guard guard(runLock_);
        bodyActive_ = true;
        abandoned_ = false;
    }
    // Reported before the thread exists, so that a body failing at once cannot have
    // its TaskFailed overtaken by this TaskRunning.
    setStatus(TaskRunning);
    QThread::start(QThread::InheritPriority);
    if (timeoutInterval_ != 0)
        Q_EMIT sigStartTimeoutCheck();
}

void TaskBase::reset() {
    status_ = TaskIdle;
    terminated_ = false;
    timedOut_ = false;
}

void TaskBase::run() {
    for (;;) {
        try {
            doTask();
        } catch (abi::__forced_unwind&) {
            // Someone cancelled the thread after all: the C library aborts the
            // process unless this unwinding goes on.
            throw;
        } catch (XException& e) {
            onException(e);
            reportFailure();
        } catch (...) {
            reportFailure();
        }
        std::lock_guard guard(runLock_);
        if (!restartPending_) {
            bodyActive_ = false;
            return;
        }
        restartPending_ = false;
        abandoned_ = false;
        result = 0; // the abandoned run's
    }
}

void TaskBase::reportFailure() {
    // Held while emitting, so that no TaskFailed of an abandoned run follows the
    // TaskRunning of its replacement. Receivers on this thread must not start tasks.
    std::lock_guard guard(runLock_);
    if (!abandoned_)
        setStatus(TaskFailed);
}

void TaskBase::onException(XException& e) {
    reportException(e);
}

void TaskBase::setStatus(TaskStatus s) {
    status_ = s;
    Q_EMIT sigStatusUpdate(iTaskType, s);
}

void TaskBase::slotTaskFinished() {
    // A finished() whose end start() has already reported arrives late: during a
    // newer run, or after it, when that run's end is reported here instead of by its
    // own finished(). Either way every run's end is reported once.
    if (!endPending_ || isRunning())
        return;
    // The body's results reach this thread through QThread's own lock, inside Qt
    // where ThreadSanitizer cannot see it; runLock_, which the body released last,
    // makes that hand-over visible, so a receiver reading the results is not
    // reported as racing the ended body.
    { std::lock_guard guard(runLock_); }
    endPending_ = false;
    if (timeoutInterval_ != 0)
        timeoutTimer_.stop();
    setStatus(TaskIdle);
}

void TaskBase::slotTerminated() {
    terminated_ = true;
}

void TaskBase::slotTimeOutEvent() {
    timedOut_ = true;
    if (timeoutInterval_ != 0)
        timeoutTimer_.stop();
    setStatus(TaskTimedOut);
}

void TaskBase::slotStartTimeoutCheck() {
    timeoutTimer_.start(timeoutInterval_);
}
