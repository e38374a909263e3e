#include "service/msgservice.h"
#include "tests/service/msgservicefixture.h"
#include "tests/tools/pushsimfixture.h"

#include <QElapsedTimer>
#include <QFile>
#include <QTest>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <sys/socket.h>
#include <unistd.h>

using pushsimtest::certWithTrustId;
using pushsimtest::messageWithId;
using pushsimtest::PushSim;
using namespace msgservicetest;

namespace {

// The SIGPIPE bit of one of the signal masks (SigIgn, SigCgt) in a /proc status text.
bool sigpipeIn(const QByteArray& status, const QByteArray& field) {
    for (const QByteArray& line : status.split('\n'))
        if (line.startsWith(field + ':'))
            return (line.mid(field.size() + 1).trimmed().toULongLong(nullptr, 16) >>
                    (SIGPIPE - 1)) &
                   1;
    return true; // no such line: count it as a fault
}

} // namespace

class TestMsgServiceConnection : public MsgServiceTestBase {
    Q_OBJECT

private:
    pushsimtest::TestPki pki_; // made on first use

private Q_SLOTS:
    void refusedConnectionFailsAtOnce() {
        useEndpoint(QStringLiteral("http://127.0.0.1:%1/mps/services/roroDuvovoVerizov")
                        .arg(pushsimtest::closedPort()));
        MessageList messages;
        std::string clientId;
        QElapsedTimer timer;
        timer.start();
        QCOMPARE(MsgService().GetMessages({certWithTrustId("T1")}, messages, clientId), -1);
        // Well inside the connect timeout: a refusal is not waited out.
        QVERIFY(timer.elapsed() < MsgService::kConnectTimeout * 1000);
        QVERIFY(messages.empty());
        const QByteArray log = home_->takeLog();
        QVERIFY2(log.contains("==> MsgServiceService::GetMessages:28"), log.constData());
    }

    void silentServerFailsAfterTheReceiveTimeout() {
        PushSim sim;
        QVERIFY(startSim(sim, {QStringLiteral("--silent")}));
        int value = 0;
        QElapsedTimer timer;
        timer.start();
        QCOMPARE(MsgService().MessageReceiveFeedBack({messageWithId("M-1")}, 2, value), -1);
        QVERIFY(timer.elapsed() >= MsgService::kRecvTimeout * 1000 - 100);
        QVERIFY(home_->takeLog().contains("==> MsgServiceService::MessageReceiveFeedBack:"));
    }

    void tricklingServerIsCutOffAtTheCallDeadline() {
        // Each piece comes well inside the receive timeout; the whole answer would
        // take several times the deadline.
        const QByteArray document = "<response><client id=\"C\"/></response>";
        ScriptedServer server(ScriptedServer::queryAnswer(document), 8, 1000);
        home_->configure({{QStringLiteral("endpoint"), server.url()},
                          {QStringLiteral("call_deadline"), QStringLiteral("2")}});
        home_->takeLog();
        MessageList messages;
        std::string clientId = "kept";

        QCOMPARE(MsgService().GetMessages({certWithTrustId("T1")}, messages, clientId), -1);
        QVERIFY(!server.sentAll());
        QCOMPARE(clientId, std::string("kept"));
        const QByteArray log = home_->takeLog();
        QVERIFY2(log.contains("==> MsgServiceService::GetMessages:"), log.constData());
    }

    void sigpipeNeitherKillsNorReachesChildren() {
        // The fixture has caught SIGPIPE as the program's start-up does, and a call has
        // run on this process.
        useEndpoint(QStringLiteral("http://127.0.0.1:%1/mps/services/roroDuvovoVerizov")
                        .arg(pushsimtest::closedPort()));
        int value = 0;
        QCOMPARE(MsgService().SetUserAction(2, {}, value), -1);

        // A write to a peer that has gone fails instead of ending the process.
        int pair[2];
        QCOMPARE(::socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
        ::close(pair[1]);
        errno = 0;
        QCOMPARE(::write(pair[0], "x", 1), ssize_t(-1));
        QCOMPARE(errno, EPIPE);
        ::close(pair[0]);

        // A program started afterwards gets the default disposition. Started the
        // plain way (fork and exec), as QProcess puts SIGPIPE right in its children
        // and would hide what every other way of starting a program passes on.
        QByteArray status;
        FILE* child = ::popen("cat /proc/self/status", "r");
        QVERIFY(child);
        char buffer[4096];
        for (size_t n; (n = std::fread(buffer, 1, sizeof buffer, child)) > 0;)
            status.append(buffer, qsizetype(n));
        QCOMPARE(::pclose(child), 0);
        QVERIFY2(!sigpipeIn(status, "SigIgn"), status.constData());
        QVERIFY2(!sigpipeIn(status, "SigCgt"), status.constData());
    }

    void https_data() {
        QTest::addColumn<QString>("serverPem");
        QTest::addColumn<QString>("caName"); // the test CA under this name; empty: none
        QTest::addColumn<int>("result");

        QTest::newRow("certificate of the configured CA") << "trusted"
                                                          << "ca.pem" << 0;
        QTest::newRow("CA file with a Chinese name") << "trusted"
                                                     << "测试根证书.pem" << 0;
        QTest::newRow("same certificate, CA not configured") << "trusted"
                                                             << "" << -1;
        QTest::newRow("self-signed certificate") << "selfsigned"
                                                 << "ca.pem" << -1;
        QTest::newRow("certificate for another host name") << "wrongname"
                                                           << "ca.pem" << -1;
    }

    void https() {
        QFETCH(QString, serverPem);
        QFETCH(QString, caName);
        QFETCH(int, result);
        if (pki_.caFile.isEmpty()) {
            QString error;
            QVERIFY2(pki_.make(data_.path(), error), qPrintable(error));
        }
        const pushsimtest::TestPki& pki = pki_;
        const QString pem = serverPem == QLatin1String("trusted")      ? pki.trustedPem
                            : serverPem == QLatin1String("selfsigned") ? pki.selfSignedPem
                                                                       : pki.wrongNamePem;
        PushSim sim;
        QVERIFY(startSim(sim, {QStringLiteral("--https"), pem}));
        QVERIFY(sim.url().startsWith(QStringLiteral("https://")));
        QString caFile;
        if (!caName.isEmpty()) {
            caFile = data_.filePath(caName);
            QVERIFY(QFile::exists(caFile) || QFile::copy(pki.caFile, caFile));
        }
        useEndpoint(sim.localhostUrl(), caFile);

        MessageList messages;
        std::string clientId;
        QCOMPARE(MsgService().GetMessages({certWithTrustId("T1")}, messages, clientId), result);
        const QByteArray log = home_->takeLog();
        if (result == 0) {
            QCOMPARE(int(messages.size()), 1);
            QCOMPARE(messages[0]->sTitle, narrow("证书即将到期"));
            QCOMPARE(sim.records().size(), 1);
        } else {
            QVERIFY(messages.empty());
            QVERIFY2(log.contains("==> MsgServiceService::GetMessages:30"), log.constData());
            QVERIFY(sim.records().isEmpty());
        }
    }

    void unreadableCaFileFailsEveryCall() {
        useEndpoint(QStringLiteral("https://localhost:1/mps/services/roroDuvovoVerizov"),
                    data_.filePath(QStringLiteral("missing-ca.pem")));
        int value = 0;
        QCOMPARE(MsgService().SetUserAction(2, {}, value), -1);
        const QByteArray log = home_->takeLog();
        QVERIFY2(log.contains("==> MsgServiceService::SetUserAction:30"), log.constData());
    }
};

QTEST_GUILESS_MAIN(TestMsgServiceConnection)
#include "tst_msgserviceconnection.moc"
