#include "base/logging.h"
#include "config/appconfig.h"
#include "ui/appoperations.h"
#include "ui/mainwindow.h"

#include <QAction>
#include <QApplication>
#include <QDir>
#include <QFile>
#include <QMenu>
#include <QTemporaryDir>
#include <QTest>
#include <algorithm>
#include <memory>

using namespace Qt::StringLiterals;

namespace {

// Scans the Linux memory map for mapped paths containing "/imageformats/" and keeps the text after
// that marker, so ".../imageformats/libqico.so" yields "libqico.so". A library is mapped in
// several segments, which is why duplicates are dropped. An unreadable map yields a one-entry
// list, so a comparison with an empty list fails instead of passing.
QStringList loadedImagePlugins() {
    QFile maps(QStringLiteral("/proc/self/maps"));
    if (!maps.open(QIODevice::ReadOnly))
        return {QStringLiteral("(maps unreadable)")};
    QStringList plugins;
    for (const QByteArray& line : maps.readAll().split('\n')) {
        // 14 is the length of "/imageformats/", so mid() starts at the file name.
        const int at = line.indexOf("/imageformats/");
        if (at >= 0)
            plugins << QString::fromLocal8Bit(line.mid(at + 14));
    }
    plugins.removeDuplicates();
    return plugins;
}

// Writes down which operations the window asked for, in order.
class RecordingOperations : public AppOperations {
public:
    // Operation names in the order the window requested them; tests compare the whole list, so
    // both extra and reordered calls fail.
    QStringList calls;

    int currentDeviceState() const override { return 0; }
    DevicePtr currentDevice() const override { return {}; }
    void showNotifyView() override { calls << u"showNotifyView"_s; }
    void showMessageView(MessagePtr) override { calls << u"showMessageView"_s; }
    void showMessages() override { calls << u"showMessages"_s; }
    void showAllMessageView(bool, CertPtr) override { calls << u"showAllMessageView"_s; }
    void showMessageMgr() override { calls << u"showMessageMgr"_s; }
    void showCertMessageMgr(CertPtr) override { calls << u"showCertMessageMgr"_s; }
    void showCertMgr() override { calls << u"showCertMgr"_s; }
    void closeAllViews() override { calls << u"closeAllViews"_s; }
    void activateOpenView() override { calls << u"activateOpenView"_s; }
    void deleteCerts(const IdList&) override { calls << u"deleteCerts"_s; }
    void deleteMessages(const IdList&) override { calls << u"deleteMessages"_s; }
    void startAllMsgTask() override { calls << u"startAllMsgTask"_s; }
    void startMessageFeedbackTask(MessagePtr, int) override { calls << u"feedback"_s; }
    void startUserActionTask(int, const QString&) override { calls << u"userAction"_s; }

    // Counts only startAllMsgTask entries, which these tests treat as the number of fetches begun.
    int fetches() const { return int(calls.count(QStringLiteral("startAllMsgTask"))); }
};

// Rendering at 32x32 and converting to ARGB32 lets icons from different files be compared pixel by
// pixel whatever their stored format.
QImage imageOf(const QIcon& icon) {
    return icon.pixmap(32, 32).toImage().convertToFormat(QImage::Format_ARGB32);
}

} // namespace

class TestMainWindow : public QObject {
    Q_OBJECT

private:
    // Replaced in init before each test; replacing the pointer destroys the previous
    // QTemporaryDir, which removes its directory by default.
    std::unique_ptr<QTemporaryDir> home_;
    // Lives as long as the test object; init installs it and cleanup removes it around every test.
    RecordingOperations ops_;

    // Loads the configuration with this request_time line ("" leaves the key out).
    void configure(const QByteArray& requestTimeLine) {
        // Writes a [main] section holding the given line into the directory init exported as
        // ZELN_HOME; an empty argument leaves just the section header.
        QFile ini(home_->filePath(QStringLiteral("zeln_msg.ini")));
        QVERIFY(ini.open(QIODevice::WriteOnly));
        ini.write("[main]\n" + requestTimeLine + "\n");
        ini.close();
        // A result of 0 from load() is taken as success.
        QCOMPARE(AppConfig::instance().load(), 0);
    }

private Q_SLOTS:
    // First: any icon that guesses its format loads every image plug-in for good. The
    // start shows the bell, which needs none; the frames of a ring need the ICO one.
    void iconsLoadOnlyThePluginsOfTheirFormats() {
        configure("request_time=60");
        MainWindow window;
        window.showTrayIcon();
        QCOMPARE(loadedImagePlugins(), QStringList());
        // Two ticks advance the ring frames, which must load the ICO plug-in and nothing else.
        window.slotTrayIconTimerEvent();
        window.slotTrayIconTimerEvent();
        QCOMPARE(loadedImagePlugins(), QStringList{QStringLiteral("libqico.so")});
    }

    void init() {
        home_ = std::make_unique<QTemporaryDir>();
        qputenv("ZELN_HOME", home_->path().toLocal8Bit());
        ops_.calls.clear();
        AppOperations::install(&ops_);
    }

    void cleanup() {
        // Also closes a log left open by a test that failed before its own logClose().
        logClose();
        AppOperations::remove(&ops_);
        QDir::setCurrent(QDir::tempPath());
    }

    // Under 60 s, or not a number, would fetch back to back: the default instead.
    void fetchIntervalFromRequestTime_data() {
        // Rows show 30 and above kept, an empty value or a missing key meaning 1200 or 30 without
        // a log line, and 29, 0, negatives or text with non-digits falling back to 1200 with one
        // log line. 99999999999 is capped at INT_MAX / 1000 = 2147483 seconds, so the interval in
        // milliseconds still fits an int.
        QTest::addColumn<QByteArray>("line");
        QTest::addColumn<int>("seconds");
        QTest::addColumn<bool>("logged");
        QTest::newRow("60") << QByteArray("request_time=60") << 60 << false;
        QTest::newRow("3600") << QByteArray("request_time=3600") << 3600 << false;
        QTest::newRow("empty") << QByteArray("request_time=") << 1200 << false;
        QTest::newRow("30") << QByteArray("request_time=30") << 30 << false;
        QTest::newRow("29") << QByteArray("request_time=29") << 1200 << true;
        QTest::newRow("zero") << QByteArray("request_time=0") << 1200 << true;
        QTest::newRow("negative") << QByteArray("request_time=-600") << 1200 << true;
        QTest::newRow("no digits") << QByteArray("request_time=abc") << 1200 << true;
        QTest::newRow("leading digits") << QByteArray("request_time=120x") << 1200 << true;
        QTest::newRow("key missing, default 30") << QByteArray() << 30 << false;
        QTest::newRow("too large for the timer")
            << QByteArray("request_time=99999999999") << INT_MAX / 1000 << false;
    }

    void fetchIntervalFromRequestTime() {
        QFETCH(QByteArray, line);
        QFETCH(int, seconds);
        QFETCH(bool, logged);
        configure(line);
        const QString log = home_->filePath(QStringLiteral("zeln_msg.log"));
        // The log goes into the temporary home so each row reads only its own lines.
        QCOMPARE(logInit(log.toLocal8Bit().constData(), 0, false), 0);
        {
            // Scoped so the window is destroyed before the log is closed and read back.
            MainWindow window;
            QCOMPARE(window.fetchInterval(), seconds);
            QVERIFY(!window.isFetchBusy());
            QVERIFY(ops_.calls.isEmpty());
            // A tick and a completion report also run, so an expected count of exactly one proves
            // they do not log the bad value again.
            window.slotTimeOutEvent();
            window.slotTimerTaskEvent(0);
        }
        logClose();
        // Made by the first line written.
        QFile file(log);
        // A log never created reads as empty, giving a count of 0 for rows expecting no line.
        const QByteArray text = file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
        QCOMPARE(text.count("request_time"), logged ? 1 : 0);
    }

    // Only the report of the end lets the next tick start another fetch.
    void timerStartsOneFetchAtATime() {
        configure("request_time=60");
        MainWindow window;
        window.slotTimeOutEvent();
        QCOMPARE(ops_.fetches(), 1);
        QVERIFY(window.isFetchBusy());
        window.slotTimeOutEvent();
        window.slotTimeOutEvent();
        QCOMPARE(ops_.fetches(), 1);
        // Status 0 reports the end of the fetch and clears the busy flag, so the next tick may
        // start the second fetch.
        window.slotTimerTaskEvent(0);
        window.slotTimeOutEvent();
        QCOMPARE(ops_.fetches(), 2);
    }

    // Desktops started together: each window's first periodic fetch comes at its own
    // random point within the first interval; held for a retry it waits, resumed it
    // comes one interval later.
    void firstPeriodicFetchSpreadOverTheInterval() {
        configure("request_time=1200");
        QList<int> firstWaits;
        // Forty windows with a 1200 s interval: each first wait must lie in 0..1260 s, which is
        // the interval plus 5 %.
        for (int i = 0; i < 40; ++i) {
            MainWindow window;
            const int wait = window.msUntilPeriodicFetch();
            // A coarse timer may fire up to 5 % late.
            QVERIFY2(wait >= 0 && wait <= 1260 * 1000, qPrintable(QString::number(wait)));
            firstWaits << wait;
        }
        std::sort(firstWaits.begin(), firstWaits.end());
        // After sorting, the shortest wait must fall below the 600 s midpoint and the longest
        // above it, and they must be more than 400 s apart, so the waits are neither identical nor
        // bunched.
        QVERIFY2(firstWaits.first() < 600 * 1000 && firstWaits.last() > 600 * 1000,
                 qPrintable(QString::number(firstWaits.first())));
        QVERIFY(firstWaits.last() - firstWaits.first() > 400 * 1000);

        MainWindow window;
        window.holdPeriodicFetch();
        QVERIFY(window.isPeriodicFetchHeld());
        // -1 means no periodic fetch is scheduled while held.
        QCOMPARE(window.msUntilPeriodicFetch(), -1);
        window.resumePeriodicFetch();
        // Resumed, the wait is nearly a full 1200 s interval; the 10 s margin allows for time
        // spent before the check.
        QVERIFY(window.msUntilPeriodicFetch() > 1190 * 1000);
    }

    void onlyStatusZeroEndsAFetch_data() {
        // With status 0 the second tick starts a second fetch; any other status leaves the window
        // busy, so the count stays at 1.
        QTest::addColumn<int>("status");
        QTest::addColumn<int>("fetches");
        QTest::newRow("finished") << 0 << 2;
        QTest::newRow("status 1") << 1 << 1;
        QTest::newRow("status -1") << -1 << 1;
    }

    void onlyStatusZeroEndsAFetch() {
        QFETCH(int, status);
        QFETCH(int, fetches);
        configure("request_time=30");
        MainWindow window;
        window.slotTimeOutEvent();
        window.slotTimerTaskEvent(status);
        QCOMPARE(window.isFetchBusy(), status != 0);
        window.slotTimeOutEvent();
        QCOMPARE(ops_.fetches(), fetches);
        // A repeated report of the same end is harmless.
        window.slotTimerTaskEvent(0);
        window.slotTimerTaskEvent(0);
        QVERIFY(!window.isFetchBusy());
    }

    void trayActivation_data() {
        QTest::addColumn<int>("reason");
        QTest::addColumn<QStringList>("calls");
        const QStringList open{u"showMessages"_s, u"activateOpenView"_s};
        // Single and double click both open the messages and then raise an open view; middle click
        // and the context-menu reason request nothing.
        QTest::newRow("single click") << int(QSystemTrayIcon::Trigger) << open;
        QTest::newRow("double click") << int(QSystemTrayIcon::DoubleClick) << open;
        QTest::newRow("middle click") << int(QSystemTrayIcon::MiddleClick) << QStringList();
        QTest::newRow("context menu") << int(QSystemTrayIcon::Context) << QStringList();
    }

    void trayActivation() {
        QFETCH(int, reason);
        QFETCH(QStringList, calls);
        configure("request_time=30");
        MainWindow window;
        auto* tray = window.findChild<QSystemTrayIcon*>();
        QVERIFY(tray);
        // The signal is emitted directly, standing in for a click on the tray icon.
        Q_EMIT tray->activated(static_cast<QSystemTrayIcon::ActivationReason>(reason));
        QCOMPARE(ops_.calls, calls);
    }

    void trayMenuEntries_data() {
        QTest::addColumn<int>("entry");
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("call");
        // Entries are checked by position 0 to 3; the close entry's text, including its inner
        // spaces, must match exactly.
        QTest::newRow("view messages") << 0 << QStringLiteral("查看消息") << u"showMessages"_s;
        QTest::newRow("certificates") << 1 << QStringLiteral("证书管理") << u"showCertMgr"_s;
        QTest::newRow("messages") << 2 << QStringLiteral("消息管理") << u"showMessageMgr"_s;
        QTest::newRow("close") << 3 << QStringLiteral("关      闭") << u"closeAllViews"_s;
    }

    void trayMenuEntries() {
        QFETCH(int, entry);
        QFETCH(QString, text);
        QFETCH(QString, call);
        configure("request_time=30");
        MainWindow window;
        auto* tray = window.findChild<QSystemTrayIcon*>();
        QVERIFY(tray && tray->contextMenu());
        const QList<QAction*> actions = tray->contextMenu()->actions();
        QCOMPARE(actions.size(), 4);
        QCOMPARE(actions.at(entry)->text(), text);
        actions.at(entry)->trigger();
        QCOMPARE(ops_.calls, QStringList{call});
    }

    void closeEntryHidesTheIconAndKeepsFetching() {
        configure("request_time=60");
        MainWindow window;
        auto* tray = window.findChild<QSystemTrayIcon*>();
        window.showTrayIcon();
        QVERIFY(tray->isVisible());
        // The close entry (index 3) hides both the tray icon and the window, yet the next tick
        // still starts a fetch.
        tray->contextMenu()->actions().at(3)->trigger();
        QVERIFY(!tray->isVisible());
        QVERIFY(!window.isVisible());
        window.slotTimeOutEvent();
        QCOMPARE(ops_.fetches(), 1);
    }

    void iconAnimationAlternatesAndStopsOnTheBell() {
        configure("request_time=30");
        MainWindow window;
        auto* tray = window.findChild<QSystemTrayIcon*>();
        const QImage bell = imageOf(QIcon(QStringLiteral(":/res/bell")));
        const QImage ring1 = imageOf(QIcon(QStringLiteral(":/res/notify1")));
        const QImage ring2 = imageOf(QIcon(QStringLiteral(":/res/notify2")));
        // The two ring frames must differ, or the alternation checks below could pass without any
        // change.
        QVERIFY(ring1 != ring2);
        QCOMPARE(imageOf(tray->icon()), bell);
        window.startIconAnimation();
        // QTRY waits for the animation timer; the frame after the start is ring2, then ring1.
        QTRY_COMPARE(imageOf(tray->icon()), ring2);
        QTRY_COMPARE(imageOf(tray->icon()), ring1);
        window.stopIconAnimation();
        QCOMPARE(imageOf(tray->icon()), bell);
    }

    // Unread messages waiting hold a still icon; an announcement rings it for a
    // bounded number of frames. A ringing icon changes ten times a second, for days,
    // each change a D-Bus update on a StatusNotifierItem host.
    void ringingAfterAnAnnouncementEndsOnAStillIcon() {
        configure("request_time=30");
        MainWindow window;
        auto* tray = window.findChild<QSystemTrayIcon*>();
        // With unread messages waiting, the still icon is the first ring frame, not the bell.
        const QImage unread = imageOf(QIcon(QStringLiteral(":/res/notify1")));
        window.showTrayIcon();
        window.setUnreadWaiting(true);
        QVERIFY(!window.isIconAnimating());
        QCOMPARE(imageOf(tray->icon()), unread);

        window.ringIcon();
        QVERIFY(window.isIconAnimating());
        // The loop makes kRingFrames - 1 ticks and the icon is still ringing; the next tick,
        // number kRingFrames, ends the ring on the still unread icon.
        for (int frame = 1; frame < MainWindow::kRingFrames; ++frame)
            window.slotTrayIconTimerEvent();
        QVERIFY(window.isIconAnimating());
        window.slotTrayIconTimerEvent();
        QVERIFY(!window.isIconAnimating());
        QCOMPARE(imageOf(tray->icon()), unread);

        window.setUnreadWaiting(false);
        QCOMPARE(imageOf(tray->icon()), imageOf(QIcon(QStringLiteral(":/res/bell"))));
    }

    // The program's one name, and how many messages wait.
    void trayToolTipCountsUnread() {
        configure("request_time=30");
        MainWindow window;
        auto* tray = window.findChild<QSystemTrayIcon*>();
        QCOMPARE(window.windowTitle(), QStringLiteral("ZELN消息推送"));
        QCOMPARE(tray->toolTip(), QStringLiteral("ZELN消息推送"));
        // A count of 3 is appended to the tooltip; 0 restores the bare name.
        window.setUnreadWaiting(3);
        QCOMPARE(tray->toolTip(), QStringLiteral("ZELN消息推送 - 3条未读消息"));
        window.setUnreadWaiting(0);
        QCOMPARE(tray->toolTip(), QStringLiteral("ZELN消息推送"));
    }

    // Hidden, the icon does not ring; shown again, the rest of the ring follows.
    void ringWaitsForTheIconToShow() {
        configure("request_time=30");
        MainWindow window;
        window.setUnreadWaiting(true);
        window.ringIcon();
        QVERIFY(!window.isIconAnimating());
        window.showTrayIcon();
        QVERIFY(window.isIconAnimating());
        // Hiding the icon again stops the ring.
        window.hideTrayIcon();
        QVERIFY(!window.isIconAnimating());
    }
};

// QTEST_MAIN supplies main(), creating the application object before the tests run.
QTEST_MAIN(TestMainWindow)
#include "tst_mainwindow.moc"
