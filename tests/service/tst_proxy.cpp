// Calls to the service through an HTTP proxy, set the ways Linux users and
// administrators set one, against Debian's squid: the service's host name resolves
// only inside the proxy, so a call that goes around it fails. Also what the client
// makes of a proxy that refuses, and that no password reaches the log.
#include "service/proxychoice.h"
#include "tests/service/msgservicefixture.h"
#include "tests/tools/squidfixture.h"

#include <QFile>
#include <QUrl>

using pushsimtest::PushSim;
using squidtest::Squid;

namespace {

constexpr const char* kProxyVariables[] = {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY",
                                           "all_proxy",  "ALL_PROXY",  "no_proxy",    "NO_PROXY"};
const QString kUser = QStringLiteral("zelnuser");
const QString kPassword = QStringLiteral("s3cr:et@pw");

bool mapped(const char* library) {
    QFile maps(QStringLiteral("/proc/self/maps"));
    return maps.open(QIODevice::ReadOnly) && maps.readAll().contains(library);
}

// The simulator's URL with the host name only the proxy resolves.
QString proxiedUrl(const PushSim& sim) {
    QUrl url(sim.url());
    url.setHost(QLatin1String(pushsimtest::kProxiedHost));
    return url.toString();
}

int fetch(MessageList& messages) {
    std::string clientId;
    return MsgService().GetMessages({pushsimtest::certWithTrustId("T1")}, messages, clientId);
}

} // namespace

class TestProxy : public MsgServiceTestBase {
    Q_OBJECT

private:
    pushsimtest::TestPki pki_;

    void configure(const QString& endpoint, const QString& proxySetting,
                   const QString& caFile = {}) {
        home_->configure({{QStringLiteral("endpoint"), endpoint},
                          {QStringLiteral("client_id"), QStringLiteral("C")},
                          {QStringLiteral("ca_file"), caFile},
                          {QStringLiteral("proxy"), proxySetting}});
        home_->takeLog();
    }

    // "name=value" items, with @PROXY@ for the proxy's URL, @AUTH@ for it with the
    // user part, @HOSTPORT@ for its bare address, @CLOSED@ for one where nothing listens.
    static QString expand(QString text, const Squid& squid) {
        text.replace(QStringLiteral("@PROXY@"), squid.url());
        text.replace(QStringLiteral("@AUTH@"), squid.url(kUser, kPassword));
        text.replace(QStringLiteral("@WRONG@"), squid.url(kUser, QStringLiteral("wrong-pw")));
        text.replace(QStringLiteral("@HOSTPORT@"),
                     QStringLiteral("127.0.0.1:%1").arg(squid.port()));
        text.replace(QStringLiteral("@CLOSED@"),
                     QStringLiteral("http://127.0.0.1:%1").arg(pushsimtest::closedPort()));
        return text;
    }

    static void setEnvironment(const QStringList& items, const Squid& squid) {
        for (const QString& item : items) {
            const qsizetype eq = item.indexOf(QLatin1Char('='));
            qputenv(item.left(eq).toLatin1().constData(), expand(item.mid(eq + 1), squid).toUtf8());
        }
    }

    void checkNoPassword() {
        const QByteArray log = home_->takeLog();
        QVERIFY2(!log.contains(kPassword.toUtf8()) && !log.contains("s3cr") &&
                     !log.contains("wrong-pw"),
                 log.constData());
    }

private Q_SLOTS:
    void init() {
        for (const char* name : kProxyVariables)
            qunsetenv(name);
    }

    // Without any setting the desktop's is asked, through libproxy: here it names
    // none, and the call goes straight to the service. (This process has libproxy
    // from Qt's network module; tst_idlelibraries shows the idle client without it.)
    void desktopSettingAskedWithoutOthers() {
        PushSim sim;
        QVERIFY(startSim(sim, {}));
        MessageList messages;
        QCOMPARE(fetch(messages), 0);
        QVERIFY(mapped("libproxy.so"));
    }

    void throughTheProxy_data() {
        QTest::addColumn<QStringList>("environment");
        QTest::addColumn<QString>("setting");
        QTest::addColumn<bool>("auth");
        QTest::addColumn<bool>("https");

        QTest::newRow("http_proxy, host and port")
            << QStringList{u"http_proxy=@HOSTPORT@"_qs} << QString() << false << false;
        QTest::newRow("http_proxy, URL")
            << QStringList{u"http_proxy=@PROXY@/"_qs} << QString() << false << false;
        QTest::newRow("ALL_PROXY")
            << QStringList{u"ALL_PROXY=@PROXY@"_qs} << QString() << false << false;
        QTest::newRow("no_proxy names other hosts")
            << QStringList{u"http_proxy=@PROXY@"_qs,
                           u"no_proxy=localhost,.example.org,127.0.0.1"_qs}
            << QString() << false << false;
        QTest::newRow("the setting wins over the environment")
            << QStringList{u"http_proxy=@CLOSED@"_qs, u"all_proxy=@CLOSED@"_qs} << u"@PROXY@"_qs
            << false << false;
        QTest::newRow("Basic authentication from the environment's URL")
            << QStringList{u"http_proxy=@AUTH@"_qs} << QString() << true << false;
        QTest::newRow("Basic authentication from the setting")
            << QStringList{} << u"@AUTH@"_qs << true << false;
        QTest::newRow("https through CONNECT")
            << QStringList{u"https_proxy=@PROXY@"_qs} << QString() << false << true;
        QTest::newRow("https through CONNECT with authentication")
            << QStringList{u"HTTPS_PROXY=@AUTH@"_qs} << QString() << true << true;
    }

    // The call reaches the service only through the proxy, and the proxy saw it.
    void throughTheProxy() {
        QFETCH(QStringList, environment);
        QFETCH(QString, setting);
        QFETCH(bool, auth);
        QFETCH(bool, https);
        Squid squid;
        QVERIFY2(squid.start(auth ? squidtest::Options{kUser, kPassword} : squidtest::Options{}),
                 qPrintable(squid.error()));
        PushSim sim;
        QString caFile;
        if (https) {
            QString error;
            QVERIFY2(pki_.make(data_.path(), error), qPrintable(error));
            QVERIFY(startSim(sim, {QStringLiteral("--https"), pki_.proxiedPem}));
            caFile = pki_.caFile;
        } else {
            QVERIFY(startSim(sim, {}));
        }
        setEnvironment(environment, squid);
        configure(proxiedUrl(sim), expand(setting, squid), caFile);

        MessageList messages;
        const int result = fetch(messages);
        QVERIFY2(result == 0, home_->takeLog().constData());
        QCOMPARE(int(messages.size()), 1);
        // Squid writes its line once the connection has ended.
        QTRY_VERIFY_WITH_TIMEOUT(squid.accessLog().contains(pushsimtest::kProxiedHost), 10000);
        const QByteArray seen = squid.accessLog();
        QVERIFY2(seen.contains(https ? "CONNECT" : "POST"), seen.constData());
        if (auth)
            QVERIFY2(seen.contains(kUser.toUtf8()), seen.constData());
        checkNoPassword();
    }

    void aroundTheProxy_data() {
        QTest::addColumn<QStringList>("environment");
        QTest::addColumn<QString>("setting");
        QTest::newRow("no_proxy names the host")
            << QStringList{u"http_proxy=@CLOSED@"_qs, u"no_proxy=example.org, 127.0.0.1"_qs}
            << QString();
        QTest::newRow("NO_PROXY is *")
            << QStringList{u"http_proxy=@CLOSED@"_qs, u"NO_PROXY=*"_qs} << QString();
        QTest::newRow("the setting direct over the environment")
            << QStringList{u"http_proxy=@CLOSED@"_qs, u"all_proxy=@CLOSED@"_qs} << u"direct"_qs;
    }

    // Where the proxy is not to be used, the call goes straight to the service.
    void aroundTheProxy() {
        QFETCH(QStringList, environment);
        QFETCH(QString, setting);
        Squid squid;
        PushSim sim;
        QVERIFY(startSim(sim, {}));
        setEnvironment(environment, squid);
        configure(sim.url(), setting);
        MessageList messages;
        QCOMPARE(fetch(messages), 0);
        QCOMPARE(int(messages.size()), 1);
    }

    void refusingProxy_data() {
        QTest::addColumn<int>("kind"); // 0 nothing listens, 1 auth, 2 deny all, 3 open
        QTest::addColumn<QString>("proxy");
        QTest::addColumn<bool>("serviceListens");
        QTest::addColumn<QByteArray>("logged");
        QTest::newRow("connection refused")
            << 0 << u"@CLOSED@"_qs << true << QByteArray("(http_proxy): error ");
        QTest::newRow("407, no credentials")
            << 1 << u"@PROXY@"_qs << true << QByteArray("(http_proxy): HTTP status 407");
        QTest::newRow("407, wrong password")
            << 1 << u"@WRONG@"_qs << true << QByteArray("(http_proxy): HTTP status 407");
        QTest::newRow("403") << 2 << u"@PROXY@"_qs << true
                             << QByteArray("(http_proxy): HTTP status 403");
        QTest::newRow("the service unreachable behind the proxy")
            << 3 << u"@PROXY@"_qs << false << QByteArray("(http_proxy): HTTP status 50");
    }

    // A proxy that refuses fails the call like any failure, logged with the proxy's
    // address and answer, never its password.
    void refusingProxy() {
        QFETCH(int, kind);
        QFETCH(QString, proxy);
        QFETCH(bool, serviceListens);
        QFETCH(QByteArray, logged);
        Squid squid;
        if (kind != 0) {
            squidtest::Options options;
            if (kind == 1)
                options = {kUser, kPassword};
            options.denyAll = kind == 2;
            QVERIFY2(squid.start(options), qPrintable(squid.error()));
        }
        PushSim sim;
        QVERIFY(startSim(sim, {}));
        QUrl endpoint(proxiedUrl(sim));
        if (!serviceListens)
            endpoint.setPort(pushsimtest::closedPort());
        setEnvironment({u"http_proxy="_qs + proxy}, squid);
        configure(endpoint.toString(), {});
        MessageList messages;
        QCOMPARE(fetch(messages), -1);
        QVERIFY(messages.empty());
        const QByteArray log = home_->takeLog();
        QVERIFY2(log.contains("MsgServiceService::GetMessages: through the proxy 127.0.0.1:"),
                 log.constData());
        QVERIFY2(log.contains(logged), log.constData());
        QVERIFY2(!log.contains(kPassword.toUtf8()) && !log.contains("wrong-pw") &&
                     !log.contains(kUser.toUtf8()),
                 log.constData());
    }

    void bypasses_data() {
        QTest::addColumn<QString>("list");
        QTest::addColumn<QString>("host");
        QTest::addColumn<bool>("bypassed");
        QTest::newRow("the host itself") << "example.org"
                                         << "example.org" << true;
        QTest::newRow("a name under it") << "example.org"
                                         << "svc.example.org" << true;
        QTest::newRow("with a leading dot") << ".example.org"
                                            << "svc.example.org" << true;
        QTest::newRow("the dotted form names the domain too") << ".example.org"
                                                              << "example.org" << true;
        QTest::newRow("not a label boundary") << "example.org"
                                              << "badexample.org" << false;
        QTest::newRow("case and spaces") << " Foo.COM , Example.Org "
                                         << "svc.example.org" << true;
        QTest::newRow("star") << "*"
                              << "anything.at.all" << true;
        QTest::newRow("an address only itself") << "0.0.1"
                                                << "127.0.0.1" << false;
        QTest::newRow("an address") << "127.0.0.1"
                                    << "127.0.0.1" << true;
        QTest::newRow("with a port") << "example.org:8080"
                                     << "example.org" << true;
        QTest::newRow("empty") << ""
                               << "example.org" << false;
    }

    void bypasses() {
        QFETCH(QString, list);
        QFETCH(QString, host);
        QFETCH(bool, bypassed);
        QCOMPARE(proxychoice::bypasses(list.toStdString(), host.toStdString()), bypassed);
    }

    void proxyUrls_data() {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("shown");
        QTest::addColumn<QString>("user");
        QTest::addColumn<QString>("password");
        QTest::newRow("host only, curl's port") << "proxy.corp"
                                                << "proxy.corp:1080"
                                                << ""
                                                << "";
        QTest::newRow("host and port") << "proxy.corp:3128"
                                       << "proxy.corp:3128"
                                       << ""
                                       << "";
        QTest::newRow("URL with user") << "http://u%40corp:p%3Aw@proxy.corp:8080/"
                                       << "proxy.corp:8080"
                                       << "u@corp"
                                       << "p:w";
        QTest::newRow("https proxy refused") << "https://proxy.corp:443"
                                             << ""
                                             << ""
                                             << "";
        QTest::newRow("socks refused") << "socks5://proxy.corp:1080"
                                       << ""
                                       << ""
                                       << "";
        QTest::newRow("no host") << "http://:8080"
                                 << ""
                                 << ""
                                 << "";
    }

    void proxyUrls() {
        QFETCH(QString, text);
        QFETCH(QString, shown);
        QFETCH(QString, user);
        QFETCH(QString, password);
        proxychoice::Proxy proxy;
        const bool usable = proxychoice::parseProxyUrl(text.toStdString(), proxy);
        QCOMPARE(usable, !shown.isEmpty());
        if (!usable) {
            QVERIFY(!proxy.error.empty());
            return;
        }
        QCOMPARE(QString::fromStdString(proxy.shown()), shown);
        QCOMPARE(QString::fromStdString(proxy.user), user);
        QCOMPARE(QString::fromStdString(proxy.password), password);
    }
};

QTEST_GUILESS_MAIN(TestProxy)
#include "tst_proxy.moc"
