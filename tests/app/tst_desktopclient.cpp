// The client program announcing through the desktop's notification service: zeln_msg
// runs as a child process on this test's private session bus, with the fake service
// and the push-service simulator; the user's answer must reach the simulator.
#include "tests/app/clientharness.h"
#include "tests/tools/fakenotifyservice.h"

#include <QJsonArray>
#include <QTest>
#include <memory>

class TestDesktopClient : public QObject {
    Q_OBJECT

    // The client with one unread message for the certificate it knows, announcing on
    // the desktop; returns once the service has the notification.
    void startAnnouncing(ClientHarness& h, FakeNotifyService& service,
                         std::unique_ptr<QProcess>& client) {
        QVERIFY2(h.hsm().isValid(), qPrintable(h.hsm().error()));
        QVERIFY(h.serve({ClientHarness::messagesOf("T1", {"M-1"})}));
        h.setSetting("pkcs11_module", "/nonexistent.so");
        h.setSetting("notify_style", "desktop");
        QVERIFY2(h.startSim(), qPrintable(h.simError()));
        h.recordCert("T1");
        QVERIFY(service.start());
        client = h.startClient({QStringLiteral("req_all_msg")});
        QVERIFY(QTest::qWaitFor([&] { return !service.calls(QStringLiteral("Notify")).isEmpty(); },
                                ClientHarness::kWaitMs));
    }

private Q_SLOTS:
    // "忽略" on the notification: the message ignored, feedback 4 and user action 1
    // with its id at the service, as from the popup.
    void ignoreReachesTheService() {
        ClientHarness h;
        FakeNotifyService service;
        std::unique_ptr<QProcess> client;
        startAnnouncing(h, service, client);
        if (QTest::currentTestFailed())
            return;
        const QJsonObject notify = service.lastNotify();
        QCOMPARE(notify[QStringLiteral("summary")].toString(), QStringLiteral("数字证书消息提示"));
        QCOMPARE(notify[QStringLiteral("body")].toString(), QStringLiteral("公开内容"));
        service.invoke(uint(notify[QStringLiteral("id")].toInt()), QStringLiteral("ignore"));

        QVERIFY(QTest::qWaitFor(
            [&] {
                return h.anyDocumentHas("setUserAction", QStringLiteral("type=\"1\"")) &&
                       h.anyDocumentHas("setStatus", QStringLiteral("status=\"4\""));
            },
            ClientHarness::kWaitMs));
        QVERIFY(h.anyDocumentHas("setUserAction", QStringLiteral("messageid")));
        QVERIFY(h.anyDocumentHas("setUserAction", QStringLiteral("M-1")));
        QVERIFY(ClientHarness::terminate(*client));
        // The popup never rose: the log tells of no fallback.
        QVERIFY(!h.logText().contains("popup shows instead"));
    }

    // SIGTERM with the notification up: it goes with the client, and its buttons do
    // not outlive it.
    void withdrawnWhenTheClientEnds() {
        ClientHarness h;
        FakeNotifyService service;
        std::unique_ptr<QProcess> client;
        startAnnouncing(h, service, client);
        if (QTest::currentTestFailed())
            return;
        const int id = service.lastNotify()[QStringLiteral("id")].toInt();
        QVERIFY(ClientHarness::terminate(*client));
        const QJsonArray closed = service.calls(QStringLiteral("CloseNotification"));
        QCOMPARE(closed.size(), 1);
        QCOMPARE(closed[0][QStringLiteral("id")].toInt(), id);
    }
};

QTEST_GUILESS_MAIN(TestDesktopClient)
#include "tst_desktopclient.moc"
