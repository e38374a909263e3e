#include "base/logging.h"
#include "base/xexception.h"
#include "tasks/taskbase.h"
#include "tasks/taskmanager.h"

#include <QMutex>
#include <QPointer>
#include <QSemaphore>
#include <QTemporaryDir>
#include <QTest>
#include <QThread>
#include <atomic>
#include <functional>
#include <stdexcept>

namespace {

// A task whose body is supplied by the test.
class ProbeTask : public TaskBase {
public:
    explicit ProbeTask(std::function<void()> body) : body_(std::move(body)) {}
    ~ProbeTask() override { wait(); }
    std::atomic<int> runs{0};

protected:
    void doTask() override {
        ++runs;
        body_();
    }

private:
    std::function<void()> body_;
};

// A task whose first run blocks until released and then fails; later runs succeed.
class BlockingFirstRun : public TaskBase {
public:
    ~BlockingFirstRun() override { wait(); }
    std::atomic<int> runs{0};
    std::atomic<bool> release{false};
    QSemaphore entered;

protected:
    void doTask() override {
        if (++runs > 1)
            return;
        entered.release();
        // Sleeping is where a cancelled thread would be unwound.
        while (!release)
            QThread::msleep(2);
        result = -1;
        THROW_XEXCEPTION("probe", 1, "abandoned run failed");
    }
};

struct StatusEvent {
    TaskStatus status;
    bool onTaskThread;
    bool threadEnded;
};

// Records every status the task reports, from whichever thread reports it.
class StatusRecorder {
public:
    explicit StatusRecorder(TaskBase* task) {
        QObject::connect(
            task, &TaskBase::sigStatusUpdate, task,
            [this, task](Int, TaskStatus s) {
                QMutexLocker guard(&lock_);
                events_.push_back(
                    {s, QThread::currentThread() == task, s == TaskIdle && task->isFinished()});
            },
            Qt::DirectConnection);
    }
    QList<StatusEvent> events() const {
        QMutexLocker guard(&lock_);
        return events_;
    }
    QList<TaskStatus> statuses() const {
        QList<TaskStatus> list;
        for (const StatusEvent& e : events())
            list.push_back(e.status);
        return list;
    }
    bool idleSeen() const { return !events().isEmpty() && events().last().status == TaskIdle; }

private:
    mutable QMutex lock_;
    QList<StatusEvent> events_;
};

QByteArray readAll(const QString& path) {
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

} // namespace

class TstTaskBase : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void initTestCase() {
        registerTaskMetaTypes();
        QVERIFY(logDir_.isValid());
        logPath_ = logDir_.filePath(QStringLiteral("tasks.log"));
        QCOMPARE(logInit(logPath_.toLocal8Bit().constData(), 0x60000, false), 0);
    }
    void cleanupTestCase() { logClose(); }

    void statusOrder_data() {
        QTest::addColumn<int>("outcome");
        QTest::addColumn<QList<TaskStatus>>("expected");
        QTest::newRow("normal end") << 0 << QList<TaskStatus>{TaskRunning, TaskIdle};
        QTest::newRow("application exception")
            << 1 << QList<TaskStatus>{TaskRunning, TaskFailed, TaskIdle};
        QTest::newRow("other exception")
            << 2 << QList<TaskStatus>{TaskRunning, TaskFailed, TaskIdle};
    }

    // Running on the starting thread, Failed on the task's thread, Idle back on the
    // starting thread once the task's thread has ended.
    void statusOrder() {
        QFETCH(int, outcome);
        QFETCH(QList<TaskStatus>, expected);
        ProbeTask task([outcome] {
            if (outcome == 1)
                THROW_XEXCEPTION("probe", 7, "probe failure %d", 42);
            if (outcome == 2)
                throw std::runtime_error("not ours");
        });
        task.setTaskType(3);
        QList<Int> types;
        connect(&task, &TaskBase::sigStatusUpdate, this,
                [&](Int t, TaskStatus) { types.push_back(t); });
        StatusRecorder recorder(&task);
        task.start(false);
        QTRY_VERIFY(recorder.idleSeen());
        QCOMPARE(recorder.statuses(), expected);
        const QList<StatusEvent> events = recorder.events();
        for (const StatusEvent& e : events)
            QCOMPARE(e.onTaskThread, e.status == TaskFailed);
        QVERIFY(events.last().threadEnded);
        QCOMPARE(task.status(), TaskIdle);
        QCOMPARE(types.last(), 3);
    }

    void applicationExceptionIsLoggedOnce() {
        const QByteArray before = readAll(logPath_);
        ProbeTask task([] { THROW_XEXCEPTION("probe", 9, "escaped from the body"); });
        StatusRecorder recorder(&task);
        task.start(false);
        QTRY_VERIFY(recorder.idleSeen());
        const QByteArray added = readAll(logPath_).mid(before.size());
        QCOMPARE(added.count("escaped from the body"), 1);
        QVERIFY(added.contains("[probe]"));
        QVERIFY(added.startsWith("[ERR]"));
    }

    // A start while the body runs is dropped, not queued: one run, one end.
    void startWhileRunningIsDropped() {
        QSemaphore entered, release;
        ProbeTask task([&] {
            entered.release();
            release.acquire();
        });
        StatusRecorder recorder(&task);
        task.start(false);
        entered.acquire();
        task.start(false);
        task.start(false);
        release.release();
        QTRY_VERIFY(recorder.idleSeen());
        QCoreApplication::processEvents();
        QCOMPARE(task.runs.load(), 1);
        QCOMPARE(recorder.statuses(), (QList<TaskStatus>{TaskRunning, TaskIdle}));
    }

    // A start that comes after the body has ended but before its end was reported
    // (a second trigger right behind the first): each run's end is reported once, in
    // order, and the receivers of the first TaskIdle see the first run's results.
    void startBeforeEndIsReported() {
        ProbeTask task([] {});
        StatusRecorder recorder(&task);
        QList<int> runsSeenAtIdle;
        connect(&task, &TaskBase::sigStatusUpdate, this, [&](Int, TaskStatus s) {
            if (s == TaskIdle)
                runsSeenAtIdle.push_back(task.runs.load());
        });
        task.start(false);
        QVERIFY(task.wait(60000));
        task.start(false);
        QVERIFY(task.wait(60000));
        QTRY_COMPARE(runsSeenAtIdle.size(), 2);
        QCoreApplication::processEvents();
        QCOMPARE(recorder.statuses(),
                 (QList<TaskStatus>{TaskRunning, TaskIdle, TaskRunning, TaskIdle}));
        QCOMPARE(runsSeenAtIdle, (QList<int>{1, 2}));
        for (const StatusEvent& e : recorder.events())
            QVERIFY(e.status != TaskIdle || e.threadEnded);
    }

    // A forced restart never kills the blocked run: it is abandoned, ends by itself,
    // and neither its status nor its result reaches the receivers. The task object
    // outlives it and the shutdown wait covers it.
    void forcedRestartOfBlockedTask() {
        TaskManager& manager = TaskManager::instance();
        auto* task = manager.adopt(new BlockingFirstRun());
        QPointer<BlockingFirstRun> watch(task);
        StatusRecorder recorder(task);
        QList<int> resultsAtIdle;
        connect(task, &TaskBase::sigStatusUpdate, this, [&](Int, TaskStatus s) {
            if (s == TaskIdle)
                resultsAtIdle.push_back(task->getResult());
        });
        task->start(false);
        task->entered.acquire();
        task->start(true);
        QVERIFY(task->isRunning());
        QCOMPARE(task->runs.load(), 1);
        QVERIFY(task->wasTerminated());
        QCOMPARE(manager.waitForLiveTasks(0), 1);
        task->release = true;
        QTRY_VERIFY(watch.isNull());
        QCOMPARE(recorder.statuses(), (QList<TaskStatus>{TaskRunning, TaskRunning, TaskIdle}));
        QCOMPARE(resultsAtIdle, QList<int>{0});
    }

    void resetClearsStatusSilently() {
        ProbeTask task([] { throw 1; });
        StatusRecorder recorder(&task);
        task.start(false);
        QTRY_VERIFY(recorder.idleSeen());
        const auto count = recorder.events().size();
        task.reset();
        QCOMPARE(task.status(), TaskIdle);
        QCOMPARE(recorder.events().size(), count);
        // The same object runs again.
        task.start(false);
        QTRY_COMPARE(recorder.events().size(), count + 3);
        QCOMPARE(task.runs.load(), 2);
    }

    // The receivers of TaskIdle read the task's results; it must still exist while
    // they run, even when they flush pending deletions, and be gone afterwards.
    void managerDeletesAfterIdleReceivers() {
        TaskManager& manager = TaskManager::instance();
        const int liveBefore = manager.liveTaskCount();
        auto* task = manager.adopt(new ProbeTask([] {}));
        QPointer<ProbeTask> watch(task);
        QCOMPARE(manager.liveTaskCount(), liveBefore + 1);
        bool receiverRan = false;
        bool aliveInReceiver = false;
        connect(task, &TaskBase::sigStatusUpdate, this, [&](Int, TaskStatus s) {
            if (s != TaskIdle)
                return;
            receiverRan = true;
            QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
            aliveInReceiver = !watch.isNull() && watch->runs.load() == 1;
        });
        task->start(false);
        QTRY_VERIFY(receiverRan);
        QVERIFY(aliveInReceiver);
        QTRY_VERIFY(watch.isNull());
        QCOMPARE(manager.liveTaskCount(), liveBefore);
    }

    void shutdownWaitsForLiveTasks() {
        TaskManager& manager = TaskManager::instance();
        QSemaphore entered, release;
        auto* task = manager.adopt(new ProbeTask([&] {
            entered.release();
            release.acquire();
        }));
        task->setTaskType(2);
        QPointer<ProbeTask> watch(task);
        task->start(false);
        entered.acquire();
        const QByteArray before = readAll(logPath_);
        QCOMPARE(manager.waitForLiveTasks(0), 1);
        QVERIFY(readAll(logPath_)
                    .mid(before.size())
                    .contains("task of type 2 still running at shutdown"));
        release.release();
        QCOMPARE(manager.waitForLiveTasks(60000), 0);
        QVERIFY(task->isFinished());
        QTRY_VERIFY(watch.isNull());
    }

private:
    QTemporaryDir logDir_;
    QString logPath_;
};

QTEST_GUILESS_MAIN(TstTaskBase)
#include "tst_taskbase.moc"
