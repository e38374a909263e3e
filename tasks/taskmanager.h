#pragma once

#include <QObject>
#include <QSet>

class TaskBase;
class RemoteGetMsgTask;
class RemoteMsgFeedbackTask;
class RemoteSetUserActionTask;

// Process-wide maker of the short-lived service tasks. Every task it hands out is
// deleted after its end has been reported, and is known to the manager while it
// lives, so that shutdown can wait for the ones still running.
class TaskManager : public QObject {
    Q_OBJECT

public:
    // Created on first use, on the calling thread (the GUI thread); never destroyed.
    static TaskManager& instance();

    // The factories of the service tasks hand every new task through adopt().
    // Each returns a new parentless task; the caller configures, connects and starts it.
    RemoteGetMsgTask* createRemoteGetMsgTask();
    RemoteMsgFeedbackTask* createRemoteMsgFeedbackTask();
    RemoteSetUserActionTask* createRemoteSetUserActionTask();

    // Waits for every live task (in total at most timeoutMs milliseconds), logs each
    // one that is still running afterwards and returns their number. Called at
    // shutdown before the objects the task bodies use are destroyed.
    int waitForLiveTasks(int timeoutMs);
    int liveTaskCount() const { return static_cast<int>(liveTasks_.size()); }

    // Takes a new parentless task into the manager's care: its end schedules its
    // deletion after the task's own end handling, and it counts as live until then.
    template <class Task>
    Task* adopt(Task* task) {
        track(task);
        return task;
    }

public Q_SLOTS:
    void slotTaskFinished();

private:
    TaskManager() = default;
    void track(TaskBase* task);

    QSet<QObject*> liveTasks_;
};
