// Do not disturb of the desktop's notification service (its Inhibited property) and
// the popup: the application object in this process, with notify_style=popup, on a
// private session bus whose notification service is the fake one.
#include "app/zelnmessageapp.h"
#include "base/textcodec.h"
#include "store/messagestore.h"
#include "tests/app/inprocesshome.h"
#include "tests/tools/fakenotifyservice.h"
#include "ui/baseview.h"
#include "ui/mainwindow.h"

#include <QSystemTrayIcon>
#include <QTest>

namespace {

constexpr int kWaitMs = 10000;

ZELNMessageApp* app() {
    return ZELNMessageApp::instance();
}

void storeUnreadMessage(const char* id) {
    auto m = std::make_shared<Message>();
    m->sMessageId = id;
    m->sTrustId = "0";
    m->sTitle = textcodec::toNarrow(QStringLiteral("标题"));
    m->PublishTime.parse("2024-01-01 08:00:00");
    m->ExpireTime.parse("2030-01-01 00:00:00");
    m->Status = kStatusUnread;
    MessageStore(app()->databasePath(), MessageStore::configuredKey()).InsertMessages({m});
}

bool popupOpen() {
    return BaseView::isViewOpen(QStringLiteral("notify_view"));
}

} // namespace

class TestDoNotDisturb : public QObject {
    Q_OBJECT

private Q_SLOTS:
    // Under do not disturb the popup stays down while the tray tells of the unread
    // message; it rises by itself once do not disturb ends.
    void popupWaitsForTheEnd() {
        FakeNotifyService service;
        QVERIFY(service.start());
        service.setInhibited(true);
        // A round trip to the service, then the client's share of the event loop: it
        // has heard the service and its do not disturb by then.
        service.calls(QStringLiteral("Notify"));
        QTest::qWait(500);

        storeUnreadMessage("DND-1");
        app()->checkUnreadAndNotify();
        QVERIFY(!popupOpen());
        auto* tray = app()->mainWindow()->findChild<QSystemTrayIcon*>();
        QCOMPARE(tray->toolTip(), QStringLiteral("ZELN消息推送 - 1条未读消息"));

        service.setInhibited(false);
        QTRY_VERIFY_WITH_TIMEOUT(popupOpen(), kWaitMs);
        QVERIFY(service.calls(QStringLiteral("Notify")).isEmpty());
    }
};

int main(int argc, char** argv) {
    InProcessHome home;
    if (!home.writeSettings(QLatin1String(InProcessHome::kNoKeyModule),
                            {QStringLiteral("notify_style=popup")}))
        return 2;
    int appArgc = 1;
    ZELNMessageApp client(appArgc, argv);
    if (!client.start())
        return 2;
    TestDoNotDisturb test;
    return QTest::qExec(&test, argc, argv);
}
#include "tst_donotdisturb.moc"
