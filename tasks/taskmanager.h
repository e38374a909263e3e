#pragma once

#include <QObject>
#include <QSet>

class TaskBase;

// Process-wide maker of the short-lived tasks. Every task it hands out is
// deleted after its end has been reported, and is known to the manager while it
// lives, so that shutdown can wait for the ones still running.
class TaskManager : public QObject {
    Q_OBJECT

public:
    // Created on first use, on the calling thread (the GUI thread); never destroyed.
    static TaskManager& instance();

    // A new parentless task of the given kind in the manager's care, e.g.
    // create<RemoteGetMsgTask>(); the caller configures, connects and starts it.
    template <class Task>
    Task* create() {
        return adopt(new Task());
    }

    // Waits for every live task (in total at most timeoutMs milliseconds), logs each
    // one that is still running afterwards and returns their number. Called at
    // shutdown before the objects the task bodies use are destroyed.
    int waitForLiveTasks(int timeoutMs);
    int liveTaskCount() const { return static_cast<int>(liveTasks_.size()); }
    // The live tasks whose bodies still run (an ended one lives until its deletion).
    int runningTaskCount() const;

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
