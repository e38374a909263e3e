/*
 * Keeps the process-wide record of live tasks. instance() builds the single manager lazily under
 * double-checked locking. track() stores each task and wires its finished() signal to deferred
 * deletion and its destroyed() signal to removal from the set, so the set holds the tasks not yet
 * deleted. runningTaskCount() and waitForLiveTasks() walk that set.
 */
#include "tasks/taskmanager.h"

#include "base/logging.h"
#include "tasks/taskbase.h"

#include <QDeadlineTimer>
#include <atomic>
#include <mutex>

TaskManager& TaskManager::instance() {
    static std::atomic<TaskManager*> manager{nullptr};
    static std::mutex creation;
    // Fast path once the manager exists; only the first callers reach the mutex.
    if (TaskManager* existing = manager.load())
        return *existing;
    std::lock_guard guard(creation);
    if (!manager.load())
        manager = new TaskManager(); // lives until the process exits
    return *manager.load();
}

void TaskManager::track(TaskBase* task) {
    liveTasks_.insert(task);
    // Connected after the task's own finished() handling, so the receivers of its
    // TaskIdle have returned before deletion is scheduled.
    connect(task, &QThread::finished, this, &TaskManager::slotTaskFinished);
    // Removal on destruction, not on finish, keeps an ended task counted as live until
    // deleteLater() has run.
    connect(task, &QObject::destroyed, this, [this](QObject* gone) { liveTasks_.remove(gone); });
}

void TaskManager::slotTaskFinished() {
    // sender() is null when the slot is called directly, and then nothing is deleted.
    if (QObject* task = sender())
        task->deleteLater();
}

int TaskManager::runningTaskCount() const {
    int running = 0;
    for (QObject* object : std::as_const(liveTasks_))
        running += static_cast<TaskBase*>(object)->isRunning() ? 1 : 0;
    return running;
}

int TaskManager::waitForLiveTasks(int timeoutMs) {
    // One deadline shared by all tasks bounds the total wait, not the wait per task.
    const QDeadlineTimer deadline(timeoutMs);
    int stillRunning = 0;
    for (QObject* object : std::as_const(liveTasks_)) {
        auto* task = static_cast<TaskBase*>(object);
        // QThread::wait() also returns true for a task that was never started.
        if (task->wait(deadline))
            continue;
        ++stillRunning;
        LOG_ERR_LINE("task of type %d still running at shutdown\n",
                     static_cast<int>(task->taskType()));
    }
    return stillRunning;
}
