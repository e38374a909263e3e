// The client program announcing through the desktop's notification service: zeln_msg
// runs as a child process on this test's private session bus, with the fake service
// and the push-service simulator; the user's answer must reach the simulator.
#include "tests/app/clientharness.h"
#include "tests/tools/fakenotifyservice.h"

#include <QTest>

class TestDesktopClient : public QObject {
    Q_OBJECT

private Q_SLOTS:
    // "忽略" on the notification: the message ignored, feedback 4 and user action 1
    // with its id at the service, as from the popup.
    void ignoreReachesTheService() {
        ClientHarness h;
        QVERIFY2(h.hsm().isValid(), qPrintable(h.hsm().error()));
        QVERIFY(h.serve({ClientHarness::messagesOf("T1", {"M-1"})}));
        h.setSetting("pkcs11_module", "/nonexistent.so");
        h.setSetting("notify_style", "desktop");
        QVERIFY2(h.startSim(), qPrintable(h.simError()));
        h.recordCert("T1");
        FakeNotifyService service;
        QVERIFY(service.start());

        auto client = h.startClient({QStringLiteral("req_all_msg")});

        QVERIFY(QTest::qWaitFor([&] { return !service.calls(QStringLiteral("Notify")).isEmpty(); },
                                ClientHarness::kWaitMs));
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
};

QTEST_GUILESS_MAIN(TestDesktopClient)
#include "tst_desktopclient.moc"
