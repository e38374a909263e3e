// Do not disturb and the popup: the notification service's Inhibited property and
// GNOME's banners switched off, each alone and both together. The application object
// in this process, with notify_style=popup, on a private session bus whose
// notification service is the fake one, and GNOME's notification settings from a
// schema compiled for the test into GSettings' in-memory store.
#include "app/zelnmessageapp.h"
#include "base/textcodec.h"
#include "store/messagestore.h"
#include "tests/app/inprocesshome.h"
#include "tests/tools/fakenotifyservice.h"
#include "ui/baseview.h"
#include "ui/mainwindow.h"
#include "ui/unreadnotice.h"

#include <QApplication>
#include <QSystemTrayIcon>
#include <QTest>
#include <gio/gio.h>

namespace {

constexpr int kWaitMs = 10000;

ZELNMessageApp* app() {
    return ZELNMessageApp::instance();
}

bool popupOpen() {
    return BaseView::isViewOpen(QStringLiteral("notify_view"));
}

constexpr const char* kBannerSchema = "org.gnome.desktop.notifications";

enum Switch { ServiceInhibited, BannersOff };

void setSwitch(Switch which, bool on, FakeNotifyService& service) {
    if (which == ServiceInhibited) {
        service.setInhibited(on);
        return;
    }
    GSettings* settings = g_settings_new(kBannerSchema);
    g_settings_set_boolean(settings, "show-banners", !on);
    g_object_unref(settings);
}

} // namespace

class TestDoNotDisturb : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void popupWaitsForTheEnd_data() {
        QTest::addColumn<QList<Switch>>("switches");
        QTest::addColumn<QByteArray>("messageId");
        QTest::addColumn<QString>("toolTip");
        QTest::newRow("service inhibited") << QList<Switch>{ServiceInhibited} << QByteArray("DND-1")
                                           << QStringLiteral("ZELN消息推送 - 1条未读消息");
        QTest::newRow("banners off") << QList<Switch>{BannersOff} << QByteArray("DND-2")
                                     << QStringLiteral("ZELN消息推送 - 2条未读消息");
        QTest::newRow("both, the service ends first")
            << QList<Switch>{ServiceInhibited, BannersOff} << QByteArray("DND-3")
            << QStringLiteral("ZELN消息推送 - 3条未读消息");
    }

    // Under do not disturb the popup stays down while the tray tells of the unread
    // messages; it rises by itself once the last switch of do not disturb is off.
    void popupWaitsForTheEnd() {
        QFETCH(const QList<Switch>, switches);
        QFETCH(const QByteArray, messageId);
        QFETCH(const QString, toolTip);
        FakeNotifyService service;
        QVERIFY(service.start());
        for (Switch which : switches)
            setSwitch(which, true, service);
        // A round trip to the service, then the client's share of the event loop: it
        // has heard the service and its do not disturb by then.
        service.calls(QStringLiteral("Notify"));
        QTest::qWait(500);

        InProcessHome::storeUnreadMessage(app()->databasePath(), messageId.constData());
        app()->checkUnreadAndNotify();
        QVERIFY(!popupOpen());
        auto* tray = app()->mainWindow()->findChild<QSystemTrayIcon*>();
        QCOMPARE(tray->toolTip(), toolTip);

        for (qsizetype i = 0; i + 1 < switches.size(); ++i) {
            setSwitch(switches[i], false, service);
            QTest::qWait(500);
            app()->checkUnreadAndNotify();
            QVERIFY(!popupOpen());
        }
        setSwitch(switches.last(), false, service);
        QTRY_VERIFY_WITH_TIMEOUT(popupOpen(), kWaitMs);
        QVERIFY(service.calls(QStringLiteral("Notify")).isEmpty());
    }

    // The next row starts with the popup down.
    void cleanup() {
        for (QWidget* window : QApplication::topLevelWidgets()) {
            if (window->windowTitle() == UnreadNotice::title())
                window->close();
        }
        QTRY_VERIFY_WITH_TIMEOUT(!popupOpen(), kWaitMs);
    }
};

int main(int argc, char** argv) {
    QTemporaryDir schemas;
    if (!InProcessHome::compileBannerSchema(schemas.path()))
        return 2;
    qputenv("GSETTINGS_SCHEMA_DIR", schemas.path().toLocal8Bit());
    qputenv("GSETTINGS_BACKEND", "memory");
    InProcessHome home;
    if (!home.writeSettings(QLatin1String(InProcessHome::kNoKeyModule),
                            {QStringLiteral("notify_style=popup")}))
        return 2;
    int appArgc = 1;
    ZELNMessageApp client(appArgc, argv);
    if (!client.start())
        return 2;
    // The start's key read spawns its key host on the device task's thread; the rows
    // start the fake notification service from this one. Two processes spawned at
    // once from two threads confuse ThreadSanitizer's own bookkeeping (a spawned child
    // shares the memory until it runs its program), so the rows wait for the read.
    if (!QTest::qWaitFor([&client] { return !client.deviceTask()->isRunning(); }, 30000))
        return 2;
    TestDoNotDisturb test;
    return QTest::qExec(&test, argc, argv);
}
#include "tst_donotdisturb.moc"
