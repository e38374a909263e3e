#pragma once

#include "base/types.h"

#include <QMetaType>
#include <QThread>
#include <QTimer>
#include <atomic>
#include <mutex>

class XException;

// Progress of a task as its receivers see it. Receivers act only on TaskIdle, which
// is reported on the GUI thread once the task's thread has ended.
enum TaskStatus : int {
    TaskIdle = 0,
    TaskRunning = 2,
    TaskTimedOut = 4,
    TaskFailed = 5,
};

// Makes TaskStatus deliverable through queued signals (TaskFailed is emitted on the
// task's own thread). Call once at start-up, before any task is connected.
void registerTaskMetaTypes();

// A background job: a thread that runs doTask() once per start. The object itself
// lives on the GUI thread; only run(), doTask() and onException() execute on the
// task's thread.
class TaskBase : public QThread {
    Q_OBJECT

public:
    explicit TaskBase(QObject* parent = nullptr);
    ~TaskBase() override;

    void setTaskType(Int type) { iTaskType = type; }
    Int taskType() const { return iTaskType; }
    TaskStatus status() const { return status_.load(); }
    int getResult() const { return result; }
    bool wasTerminated() const { return terminated_; }
    bool hasTimedOut() const { return timedOut_; }

    // Starts the body on a fresh thread. Without force a request while the body runs
    // is dropped. With force a running body is abandoned, never killed: it ends by
    // itself, its TaskFailed and its result are discarded, and the new run follows on
    // the same thread (a body stuck in a key or network call may hold locks that a
    // killed thread would never release). The end of the new run is reported once.
    void start(bool force);

    virtual void reset();

Q_SIGNALS:
    void sigStatusUpdate(Int iTaskType, TaskStatus newStats);
    void sigStartTimeoutCheck();

public Q_SLOTS:
    void slotTaskFinished();
    void slotTerminated();
    void slotTimeOutEvent();
    void slotStartTimeoutCheck();

protected:
    void run() override;
    virtual void doTask() = 0;
    // Called on the task's thread when doTask() lets an XException escape.
    virtual void onException(XException& e);

    void setStatus(TaskStatus s);
    // 0 = no time-out check.
    void setTimeoutInterval(int milliseconds) { timeoutInterval_ = milliseconds; }

    Int iTaskType = 0;
    int result = 0;

private:
    std::atomic<TaskStatus> status_{TaskIdle};
    QTimer timeoutTimer_;
    int timeoutInterval_ = 0;
    bool terminated_ = false;
    bool timedOut_ = false;
    // Set from start() until the end of that run has been reported.
    bool endPending_ = false;

    // Shared by the GUI thread and the task's thread: whether the thread will still
    // look for a restart, and whether the body now running has been abandoned.
    void reportFailure();
    std::mutex runLock_;
    bool bodyActive_ = false;
    bool restartPending_ = false;
    bool abandoned_ = false;
};

Q_DECLARE_METATYPE(TaskStatus)
