// The real client behind Debian's squid, where the service's host name resolves only
// inside the proxy: set in the environment, or in the settings with Basic
// authentication, the client fetches, stores and acknowledges through it, over http
// and over https tunnelled with CONNECT; libproxy, which reads the desktop's setting,
// is not loaded before a call needs it.
#include "tests/app/clientharness.h"
#include "tests/tools/squidfixture.h"

#include <QUrl>

namespace {

constexpr int kFetchAll = 1230;
const QString kUser = QStringLiteral("desk");
const QString kPassword = QStringLiteral("pw-of-desk");

bool clientMaps(const QProcess& client, const char* library) {
    QFile maps(QStringLiteral("/proc/%1/maps").arg(client.processId()));
    return maps.open(QIODevice::ReadOnly) && maps.readAll().contains(library);
}

} // namespace

class TestProxyClient : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void fetchesAndReportsThroughTheProxy_data() {
        QTest::addColumn<bool>("inSettings");
        QTest::addColumn<bool>("https");
        QTest::newRow("http_proxy in the environment") << false << false;
        QTest::newRow("proxy setting with authentication") << true << false;
        QTest::newRow("https_proxy in the environment, CONNECT") << false << true;
        QTest::newRow("proxy setting with authentication, CONNECT") << true << true;
    }

    // With neither, the first call asks the desktop's setting through libproxy, which
    // comes only then; here it names none, and the call goes straight to the service.
    void libproxyComesWithTheFirstCall() {
        ClientHarness h;
        QVERIFY2(h.hsm().isValid(), qPrintable(h.hsm().error()));
        QVERIFY(h.serve({ClientHarness::messagesOf("T1", {"D-1"})}));
        QVERIFY2(h.startSim(), qPrintable(h.simError()));
        h.recordCert("T1");
        auto client = h.startClient({});
        QVERIFY(h.waitUntilIdle());
        QVERIFY(!clientMaps(*client, "libproxy"));
        QVERIFY(h.post(kFetchAll));
        QVERIFY2(h.waitForReceipts({"D-1"}), h.logText().constData());
        QVERIFY(clientMaps(*client, "libproxy"));
        QVERIFY(ClientHarness::terminate(*client));
    }

    void fetchesAndReportsThroughTheProxy() {
        QFETCH(bool, inSettings);
        QFETCH(bool, https);
        ClientHarness h;
        QVERIFY2(h.hsm().isValid(), qPrintable(h.hsm().error()));
        squidtest::Squid squid;
        QVERIFY2(
            squid.start(inSettings ? squidtest::Options{kUser, kPassword} : squidtest::Options{}),
            qPrintable(squid.error()));
        QVERIFY(h.serve({ClientHarness::messagesOf("T1", {"P-1", "P-2"})}));
        QTemporaryDir pkiDir;
        pushsimtest::TestPki pki;
        if (https) {
            QString error;
            QVERIFY2(pki.make(pkiDir.path(), error), qPrintable(error));
            QVERIFY2(h.startSim({QStringLiteral("--https"), pki.proxiedPem}),
                     qPrintable(h.simError()));
            h.setSetting("ca_file", pki.caFile.toUtf8());
        } else {
            QVERIFY2(h.startSim(), qPrintable(h.simError()));
        }
        h.recordCert("T1");
        if (inSettings)
            h.setSetting("proxy", squid.url(kUser, kPassword).toUtf8());
        else
            h.setClientEnv(https ? QStringLiteral("https_proxy") : QStringLiteral("http_proxy"),
                           squid.url());
        QUrl endpoint(h.sim().url());
        endpoint.setHost(QLatin1String(pushsimtest::kProxiedHost));
        QVERIFY(h.configure(endpoint.toString()));

        auto client = h.startClient({});
        QVERIFY(h.waitUntilIdle());
        QVERIFY(!clientMaps(*client, "libproxy"));
        QVERIFY(h.post(kFetchAll));
        QVERIFY2(h.waitForReceipts({"P-1", "P-2"}), h.logText().constData());
        QCOMPARE(h.storedRows().value("P-1"), 1);
        QCOMPARE(h.storedRows().value("P-2"), 1);
        // A query and a receipt, each a request (or a tunnel) of its own.
        QTRY_VERIFY_WITH_TIMEOUT(squid.accessLog().count(pushsimtest::kProxiedHost) >= 2, 10000);
        if (https)
            QVERIFY(squid.accessLog().contains("CONNECT"));
        QVERIFY(!h.logText().contains(kPassword.toUtf8()));
        QVERIFY(ClientHarness::terminate(*client));
    }
};

QTEST_GUILESS_MAIN(TestProxyClient)
#include "tst_proxyclient.moc"
