// The client program announcing through the desktop's notification service: zeln_msg
// runs as a child process on this test's private session bus, with the fake service
// and the push-service simulator; the user's answer must reach the simulator.
#include "config/appconfig.h"
#include "store/messagestore.h"
#include "tests/tools/fakenotifyservice.h"
#include "tests/tools/pushsimfixture.h"

#include <QFile>
#include <QTemporaryDir>
#include <QTest>
#include <csignal>

using pushsimtest::PushSim;

namespace {

constexpr int kWaitMs = 60000;

QList<QJsonObject> recordsOf(const PushSim& sim, const char* operation) {
    QList<QJsonObject> out;
    for (const QJsonObject& r : sim.records()) {
        if (r.value(QStringLiteral("operation")).toString() == QLatin1String(operation))
            out.append(r);
    }
    return out;
}

bool anyDocumentHas(const PushSim& sim, const char* operation, const QString& text) {
    for (const QJsonObject& r : recordsOf(sim, operation)) {
        if (r.value(QStringLiteral("document")).toString().contains(text))
            return true;
    }
    return false;
}

} // namespace

// The client with one unread message for the certificate it knows, announcing on the
// desktop; start() returns once the service has the notification.
struct AnnouncingClient {
    pushsimtest::ClientHome home;
    QTemporaryDir data;
    QTemporaryDir runtime;
    PushSim sim;
    FakeNotifyService service;
    QProcess client;

    bool start() {
        const QString messages = pushsimtest::writeMessages(
            data, R"({ "T1": [ { "id": "M-1", "category": 2, "title": "证书到期提醒",
                "public": "公开内容", "private": "私密", "pubDate": "20141029153005",
                "expDate": "20301029153005" } ] })");
        if (!sim.start({QStringLiteral("--messages"), messages}))
            return false;
        home.configure({{QStringLiteral("endpoint"), sim.url()},
                        {QStringLiteral("request_time"), QStringLiteral("3600")},
                        {QStringLiteral("pkcs11_module"), QStringLiteral("/nonexistent.so")},
                        {QStringLiteral("notify_style"), QStringLiteral("desktop")}});
        {
            MessageStore store;
            store.CreateTables();
            auto cert = std::make_shared<Cert>();
            cert->sCn = "持有人";
            cert->sTrustId = "T1";
            store.InsertCert(cert);
        }
        if (!service.start())
            return false;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
        env.insert(QStringLiteral("XDG_RUNTIME_DIR"), runtime.path());
        client.setProcessEnvironment(env);
        client.start(QStringLiteral(ZELN_MSG_PATH), {QStringLiteral("req_all_msg")});
        return QTest::qWaitFor([&] { return !service.calls(QStringLiteral("Notify")).isEmpty(); },
                               kWaitMs);
    }

    bool terminate() {
        ::kill(static_cast<pid_t>(client.processId()), SIGTERM);
        return client.waitForFinished(kWaitMs) && client.exitStatus() == QProcess::NormalExit &&
               client.exitCode() == 0;
    }
};

class TestDesktopClient : public QObject {
    Q_OBJECT

private Q_SLOTS:
    // "忽略" on the notification: the message ignored, feedback 4 and user action 1
    // with its id at the service, as from the popup.
    void ignoreReachesTheService() {
        AnnouncingClient c;
        QVERIFY2(c.start(), qPrintable(c.sim.error()));
        const QJsonObject notify = c.service.lastNotify();
        QCOMPARE(notify[QStringLiteral("summary")].toString(), QStringLiteral("数字证书消息提示"));
        QCOMPARE(notify[QStringLiteral("body")].toString(), QStringLiteral("公开内容"));
        c.service.invoke(uint(notify[QStringLiteral("id")].toInt()), QStringLiteral("ignore"));

        QVERIFY(QTest::qWaitFor(
            [&] {
                return anyDocumentHas(c.sim, "setUserAction", QStringLiteral("type=\"1\"")) &&
                       anyDocumentHas(c.sim, "setStatus", QStringLiteral("status=\"4\""));
            },
            kWaitMs));
        QVERIFY(anyDocumentHas(c.sim, "setUserAction", QStringLiteral("messageid")));
        QVERIFY(anyDocumentHas(c.sim, "setUserAction", QStringLiteral("M-1")));
        QVERIFY(c.terminate());
        // The popup never rose: the log tells of no fallback.
        QVERIFY(!c.home.takeLog().contains("popup shows instead"));
    }

    // SIGTERM with the notification up: it goes with the client, and its buttons do
    // not outlive it.
    void withdrawnWhenTheClientEnds() {
        AnnouncingClient c;
        QVERIFY2(c.start(), qPrintable(c.sim.error()));
        const int id = c.service.lastNotify()[QStringLiteral("id")].toInt();
        QVERIFY(c.terminate());
        const QJsonArray closed = c.service.calls(QStringLiteral("CloseNotification"));
        QCOMPARE(closed.size(), 1);
        QCOMPARE(closed[0][QStringLiteral("id")].toInt(), id);
    }
};

QTEST_GUILESS_MAIN(TestDesktopClient)
#include "tst_desktopclient.moc"
