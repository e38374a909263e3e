// The application object in this process: the test's own QApplication is a started
// ZELNMessageApp in a home of its own whose service refuses connections.
#include "app/zelnmessageapp.h"
#include "base/textcodec.h"
#include "store/messagestore.h"
#include "tasks/taskmanager.h"
#include "tests/app/inprocesshome.h"
#include "ui/certmgrwidget.h"
#include "ui/mainwindow.h"

#include <QAbstractButton>
#include <QMessageBox>
#include <QPointer>
#include <QPushButton>
#include <QSignalSpy>
#include <QSystemTrayIcon>
#include <QTest>
#include <QTimer>

namespace {

class AppProbe : public ZELNMessageApp {
public:
    using ZELNMessageApp::ZELNMessageApp;
    int timerTaskConnections() const { return receivers(SIGNAL(sigTimerTaskEvent(int))); }
};

AppProbe* app() {
    return static_cast<AppProbe*>(QCoreApplication::instance());
}

int boxesNamed(const char* name) {
    int count = 0;
    for (QWidget* w : QApplication::topLevelWidgets()) {
        if (qobject_cast<QMessageBox*>(w) && w->objectName() == QLatin1String(name) &&
            w->isVisible())
            ++count;
    }
    return count;
}

void answerExitQuestionsNo() {
    for (QWidget* w : QApplication::topLevelWidgets()) {
        if (w->objectName() == QLatin1String("exitConfirmation") && w->isVisible())
            qobject_cast<QMessageBox*>(w)->button(QMessageBox::No)->click();
    }
}

bool tasksDone() {
    return QTest::qWaitFor([] { return TaskManager::instance().liveTaskCount() == 0; }, 60000);
}

QImage imageOf(const QIcon& icon) {
    return icon.pixmap(32, 32).toImage().convertToFormat(QImage::Format_ARGB32);
}

} // namespace

class TestZelnMessageApp : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void timerTaskConnectionIsMadeOnce() {
        for (int i = 0; i < 3; ++i)
            app()->startAllMsgTask();
        QCOMPARE(app()->timerTaskConnections(), 1);
        QVERIFY(tasksDone());
    }

    void commands_data() {
        QTest::addColumn<int>("number");
        QTest::addColumn<int>("lParam");
        QTest::addColumn<int>("tasks"); // service tasks started
        QTest::newRow("below the range") << 1224 << 0 << 0;
        QTest::newRow("above the range") << 1233 << 0 << 0;
        QTest::newRow("fetch public") << 1229 << 0 << 1;
        QTest::newRow("fetch all") << 1230 << 0 << 1;
        QTest::newRow("fetch user without a key") << 1231 << 0 << 0;
        QTest::newRow("hot key 2") << 1232 << 2 << 0;
        QTest::newRow("hot key unknown") << 1232 << 9 << 0;
    }

    void commands() {
        QFETCH(int, number);
        QFETCH(int, lParam);
        QFETCH(int, tasks);
        QVERIFY(tasksDone());
        app()->handleCommand(number, lParam);
        QCOMPARE(TaskManager::instance().liveTaskCount(), tasks);
        QVERIFY(tasksDone());
    }

    // While unread messages wait the tray icon holds the still 'unread' icon, with no
    // animation timer; read, the bell is back.
    void trayIconFollowsTheUnreadCount() {
        MainWindow* window = app()->mainWindow();
        auto* tray = window->findChild<QSystemTrayIcon*>();
        window->showTrayIcon();
        QVERIFY(!window->isIconAnimating());
        const MessagePtr message =
            InProcessHome::storeUnreadMessage(app()->databasePath(), "TRAY-1");
        Q_EMIT app()->sigMsgTableUpdate(0);
        QVERIFY(!window->isIconAnimating());
        const QImage bell = imageOf(QIcon(QStringLiteral(":/res/bell")));
        QCOMPARE(imageOf(tray->icon()), imageOf(QIcon(QStringLiteral(":/res/notify1"))));

        MessageStore(app()->databasePath(), MessageStore::configuredKey())
            .SetMessageStatus(message->uMID, kStatusRead);
        app()->unreadChanged();
        QVERIFY(!window->isIconAnimating());
        QCOMPARE(imageOf(tray->icon()), bell);
        window->hideTrayIcon();
    }

    void certClientCommands() {
        app()->handleCommand(ZELNMessageApp::MSG_CERT_CLIENT_STARTED, 0);
        QVERIFY(app()->isCertClientRunning());
        app()->handleCommand(ZELNMessageApp::MSG_CERT_CLIENT_STOPPED, 0);
        QVERIFY(!app()->isCertClientRunning());
    }

    void exitQuestionIsAskedWithoutBlocking() {
        app()->handleCommand(ZELNMessageApp::MSG_HOT_KEY, 0);
        QCOMPARE(boxesNamed("exitConfirmation"), 1);
        QMessageBox* box = nullptr;
        for (QWidget* w : QApplication::topLevelWidgets()) {
            if (w->objectName() == QLatin1String("exitConfirmation"))
                box = qobject_cast<QMessageBox*>(w);
        }
        QVERIFY(box);
        QCOMPARE(box->windowTitle(), QStringLiteral("提示信息"));
        QCOMPARE(box->text(), QStringLiteral("您真的退出本软件吗？"));
        box->button(QMessageBox::No)->click();
        QVERIFY(QTest::qWaitFor([] { return boxesNamed("exitConfirmation") == 0; }));
    }

    // Asked again while it is open, the question comes to the front: never a second
    // one on top of it.
    void oneExitQuestionAtATime() {
        app()->handleCommand(ZELNMessageApp::MSG_HOT_KEY, 0);
        app()->handleCommand(ZELNMessageApp::MSG_HOT_KEY, 0);
        app()->handleCommand(ZELNMessageApp::MSG_HOT_KEY, 0);
        QCOMPARE(boxesNamed("exitConfirmation"), 1);
        answerExitQuestionsNo();
        QVERIFY(QTest::qWaitFor([] { return boxesNamed("exitConfirmation") == 0; }));
        app()->handleCommand(ZELNMessageApp::MSG_HOT_KEY, 0);
        QCOMPARE(boxesNamed("exitConfirmation"), 1);
        answerExitQuestionsNo();
        QVERIFY(QTest::qWaitFor([] { return boxesNamed("exitConfirmation") == 0; }));
    }

    // The views close (hot key 4) while a window's box is open: the window goes and
    // takes the box with it. The command comes from the event loop, as it does from
    // the command channel; a box that waited in a loop of its own met it there.
    void closingTheViewsUnderAnOpenBox() {
        app()->showCertMgr();
        QPointer<CertMgrWidget> window;
        for (QWidget* w : QApplication::topLevelWidgets()) {
            if (auto* found = w->findChild<CertMgrWidget*>())
                window = found;
        }
        QVERIFY(window);
        QTimer::singleShot(0, app(), [] { app()->handleCommand(ZELNMessageApp::MSG_HOT_KEY, 4); });
        window->findChild<QPushButton*>(QStringLiteral("btnDelSel"))->click();
        QPointer<QMessageBox> box = window ? window->findChild<QMessageBox*>() : nullptr;
        QVERIFY(box);
        QTRY_VERIFY(!window);
        QVERIFY(!box);
    }

    // Never a box in the middle of the failed operation: it is queued, and one at a
    // time.
    void stepFailureBoxIsQueued() {
        app()->reportStepFailure("SQLiteStatement::NextRow SQLITE_BUSY");
        QCOMPARE(boxesNamed("stepFailure"), 0);
        app()->reportStepFailure("SQLiteStatement::NextRow SQLITE_BUSY");
        QVERIFY(QTest::qWaitFor([] { return boxesNamed("stepFailure") == 1; }));
        QCoreApplication::processEvents();
        QCOMPARE(boxesNamed("stepFailure"), 1);
    }

    // A device event while the device task runs is not dropped: one more run follows.
    void deviceEventDuringARunRunsAgain() {
        DeviceTask* task = app()->deviceTask();
        int runs = 0;
        int ends = 0;
        connect(task, &TaskBase::sigStatusUpdate, this, [&](Int, TaskStatus s) {
            if (s == TaskRunning)
                ++runs;
            if (s == TaskIdle)
                ++ends;
        });
        QVERIFY(QTest::qWaitFor([&] { return !task->isRunning(); }, 60000));
        QCoreApplication::processEvents();
        runs = ends = 0;
        app()->startDeviceTask();
        app()->startDeviceTask();
        QVERIFY(QTest::qWaitFor([&] { return ends == 2; }, 60000));
        QTest::qWait(200);
        QCOMPARE(runs, 2);
        QCOMPARE(ends, 2);
    }
};

int main(int argc, char** argv) {
    InProcessHome home;
    if (!home.writeSettings(QLatin1String(InProcessHome::kNoKeyModule)))
        return 2;
    int appArgc = 1;
    AppProbe probe(appArgc, argv);
    if (!probe.start())
        return 2;
    TestZelnMessageApp test;
    return QTest::qExec(&test, argc, argv);
}
#include "tst_zelnmessageapp.moc"
