#include "base/textcodec.h"
#include "service/msgservice.h"
#include "tests/tools/pushsimfixture.h"

#include <QElapsedTimer>
#include <QFile>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTest>
#include <arpa/inet.h>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

using pushsimtest::certWithTrustId;
using pushsimtest::ClientHome;
using pushsimtest::messageWithId;
using pushsimtest::PushSim;

namespace {

const QByteArray kMessages = R"({
  "0": [ { "id": "P-1", "category": 1, "trustid": "###ALL###", "title": "系统维护通知",
           "public": "今晚停机 <两小时>", "private": "",
           "pubDate": "2014-10-29 15:30:05", "expDate": "20151029153005" } ],
  "T1": [ { "id": "M-1", "category": 2, "title": "证书即将到期",
            "public": "请及时更新", "private": "私密内容",
            "pubDate": "20141029153005", "expDate": "2015-10-29 15:30:05" } ]
})";

string_t narrow(const char* utf8) {
    return textcodec::toNarrow(QString::fromUtf8(utf8));
}

// Runs one of the four calls by name with fixed arguments.
int callByName(const QString& name, MessageList& messages, std::string& clientId) {
    MsgService service;
    int value = 0;
    if (name == QLatin1String("GetMessages"))
        return service.GetMessages({certWithTrustId("T1"), certWithTrustId("a<b")}, messages,
                                   clientId);
    if (name == QLatin1String("GetPublicMessages"))
        return service.GetPublicMessages(messages, clientId);
    if (name == QLatin1String("MessageReceiveFeedBack"))
        return service.MessageReceiveFeedBack({messageWithId("M-1"), messageWithId("M-2")}, 2,
                                              value);
    ActionParams params;
    params.insert(QStringLiteral("标题"), QStringLiteral("中文"));
    params.insert(QStringLiteral("messageid"), QStringLiteral("M<1"));
    return service.SetUserAction(0, params, value);
}

// The document as gSOAP writes it inside ns1:in0.
QString escapedForWire(const QString& document) {
    QString text = document;
    text.replace(QLatin1Char('&'), QStringLiteral("&amp;"));
    text.replace(QLatin1Char('<'), QStringLiteral("&lt;"));
    text.replace(QLatin1Char('>'), QStringLiteral("&gt;"));
    return text;
}

// A server on 127.0.0.1 that reads one request and sends a fixed HTTP answer in
// pieces, pausing between them: a server that trickles its answer, slowly enough
// that no single read waits out the receive timeout.
class ScriptedServer {
public:
    ScriptedServer(QByteArray answer, int pieces, int pauseMs)
        : answer_(std::move(answer)), pieces_(pieces), pauseMs_(pauseMs) {
        thread_ = std::thread([this] { run(); });
        while (port_.load() == 0)
            std::this_thread::yield();
    }
    ~ScriptedServer() {
        stop_ = true;
        thread_.join();
    }
    QString url() const {
        return QStringLiteral("http://127.0.0.1:%1/mps/services/roroDuvovoVerizov").arg(port_);
    }
    // Whether the whole answer went out.
    bool sentAll() const { return sentAll_; }

    // An HTTP answer whose body is a queryMessage response carrying document (the
    // text of ns1:out, escaped here once more for the envelope).
    static QByteArray queryAnswer(const QByteArray& document) {
        QByteArray escaped = document;
        escaped.replace('&', "&amp;").replace('<', "&lt;").replace('>', "&gt;");
        const QByteArray body =
            "<?xml version=\"1.0\" encoding=\"UTF-8\"?><SOAP-ENV:Envelope xmlns:SOAP-ENV="
            "\"http://schemas.xmlsoap.org/soap/envelope/\" xmlns:ns1=\"urn:zeln:mps:service\">"
            "<SOAP-ENV:Body><ns1:queryMessageResponse><ns1:out>" +
            escaped + "</ns1:out></ns1:queryMessageResponse></SOAP-ENV:Body></SOAP-ENV:Envelope>";
        return "HTTP/1.1 200 OK\r\nContent-Type: text/xml; charset=utf-8\r\nContent-Length: " +
               QByteArray::number(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
    }

private:
    // Plain sockets: a write through a Qt socket would set SIGPIPE to be ignored
    // process-wide, which the test of the SIGPIPE disposition must not meet.
    void run() {
        const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        if (::bind(listener, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
            ::listen(listener, 1) != 0 ||
            ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
            ::close(listener);
            port_ = 1; // nobody listens there: the call fails, the test reports it
            return;
        }
        port_ = ntohs(address.sin_port);
        serve(listener);
        ::close(listener);
    }

    // Bounded: a client that never comes, or never finishes its request, is given up.
    void serve(int listener) {
        if (!readable(listener, 20000))
            return;
        const int peer = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        QByteArray request;
        char buffer[4096];
        while (!stop_ && !request.contains("</SOAP-ENV:Envelope>") && readable(peer, 10000)) {
            const ssize_t n = ::recv(peer, buffer, sizeof buffer, 0);
            if (n <= 0)
                break;
            request.append(buffer, n);
        }
        const qsizetype step = (answer_.size() + pieces_ - 1) / pieces_;
        bool sent = true;
        for (qsizetype at = 0; at < answer_.size() && !stop_ && sent; at += step) {
            if (at > 0)
                std::this_thread::sleep_for(std::chrono::milliseconds(pauseMs_));
            const QByteArray piece = answer_.mid(at, step);
            sent = ::send(peer, piece.constData(), size_t(piece.size()), MSG_NOSIGNAL) ==
                   ssize_t(piece.size());
        }
        sentAll_ = sent && !stop_;
        if (sent)
            readable(peer, 5000); // until the client hangs up
        ::close(peer);
    }

    static bool readable(int fd, int timeoutMs) {
        pollfd p{fd, POLLIN, 0};
        return ::poll(&p, 1, timeoutMs) > 0;
    }

    QByteArray answer_;
    int pieces_;
    int pauseMs_;
    std::atomic<quint16> port_{0};
    std::atomic<bool> stop_{false};
    std::atomic<bool> sentAll_{false};
    std::thread thread_;
};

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

class TestMsgService : public QObject {
    Q_OBJECT

private:
    std::unique_ptr<ClientHome> home_;
    QTemporaryDir data_;
    QString messagesFile_;
    pushsimtest::TestPki pki_; // made on first use

    void useEndpoint(const QString& endpoint, const QString& caFile = {}) {
        home_->configure({{QStringLiteral("endpoint"), endpoint},
                          {QStringLiteral("client_id"), QStringLiteral("C")},
                          {QStringLiteral("debug"), QStringLiteral("false")},
                          {QStringLiteral("ca_file"), caFile}});
        home_->takeLog();
    }

    bool startSim(PushSim& sim, const QStringList& arguments) {
        if (!sim.start(QStringList{QStringLiteral("--messages"), messagesFile_} + arguments)) {
            qWarning("%s", qPrintable(sim.error()));
            return false;
        }
        useEndpoint(sim.url());
        return true;
    }

private Q_SLOTS:
    void initTestCase() {
        home_ = std::make_unique<ClientHome>();
        messagesFile_ = pushsimtest::writeMessages(data_, kMessages);
    }

    void eachCallOnTheWire_data() {
        QTest::addColumn<QString>("call");
        QTest::addColumn<QString>("operation");
        QTest::addColumn<QString>("document");

        QTest::newRow("GetMessages")
            << "GetMessages"
            << "queryMessage"
            << "<request><debug>0</debug><client id=\"C\"><certs><cert id=\"T1\" type=\"1\"/>"
               "<cert id=\"a&lt;b\" type=\"1\"/></certs></client></request>";
        QTest::newRow("GetPublicMessages")
            << "GetPublicMessages"
            << "queryMessage"
            << "<request><debug>1</debug><client id=\"C\"><certs><cert id=\"0\" type=\"1\"/>"
               "</certs></client></request>";
        QTest::newRow("MessageReceiveFeedBack")
            << "MessageReceiveFeedBack"
            << "setStatus"
            << "<request><debug>0</debug><client id=\"C\"><messages><item id=\"M-1\" "
               "status=\"2\"/><item id=\"M-2\" status=\"2\"/></messages></client></request>";
        QTest::newRow("SetUserAction, Chinese item sent as UTF-8")
            << "SetUserAction"
            << "setUserAction"
            << QStringLiteral("<request timestamp=\"@\"><debug>0</debug><client id=\"C\">"
                              "<action type=\"0\"><item name=\"messageid\">M&lt;1</item>"
                              "<item name=\"标题\">中文</item></action><ukey>0</ukey></client>"
                              "</request>");
    }

    void eachCallOnTheWire() {
        QFETCH(QString, call);
        QFETCH(QString, operation);
        QFETCH(QString, document);
        PushSim sim;
        QVERIFY(startSim(sim, {}));

        MessageList messages;
        std::string clientId;
        QCOMPARE(callByName(call, messages, clientId), 0);

        const QList<QJsonObject> records = sim.records();
        QCOMPARE(records.size(), 1);
        QCOMPARE(records[0].value(QStringLiteral("operation")).toString(), operation);
        QString received = records[0].value(QStringLiteral("document")).toString();
        received.replace(QRegularExpression(QStringLiteral("timestamp=\"\\d{14}\"")),
                         QStringLiteral("timestamp=\"@\""));
        QCOMPARE(received, document);

        const QString raw = records[0].value(QStringLiteral("raw")).toString();
        QVERIFY2(
            raw.startsWith(QStringLiteral("POST /mps/services/roroDuvovoVerizov HTTP/1.1\r\n")),
            qPrintable(raw));
        QVERIFY2(raw.contains(QStringLiteral("\r\nSOAPAction: \"\"\r\n")), qPrintable(raw));
        QVERIFY2(raw.contains(QStringLiteral("\r\nContent-Type: text/xml; charset=utf-8\r\n")),
                 qPrintable(raw));
        QVERIFY(raw.contains(
            QStringLiteral("xmlns:SOAP-ENV=\"http://schemas.xmlsoap.org/soap/envelope/\"")));
        QString wireDocument = records[0].value(QStringLiteral("document")).toString();
        QVERIFY2(raw.contains(QStringLiteral("<SOAP-ENV:Body><ns1:") + operation +
                              QStringLiteral("><ns1:in0>") + escapedForWire(wireDocument) +
                              QStringLiteral("</ns1:in0></ns1:") + operation +
                              QStringLiteral("></SOAP-ENV:Body>")),
                 qPrintable(raw));
        QVERIFY(home_->takeLog().isEmpty());
    }

    void messagesArriveAsNarrowText() {
        PushSim sim;
        QVERIFY(startSim(sim, {}));
        MessageList messages;
        std::string clientId;

        QCOMPARE(MsgService().GetMessages({certWithTrustId("T1")}, messages, clientId), 0);
        QCOMPARE(clientId, std::string("C"));
        QCOMPARE(int(messages.size()), 1);
        const Message& m = *messages[0];
        QCOMPARE(m.sMessageId, std::string("M-1"));
        QCOMPARE(m.sTitle, narrow("证书即将到期"));
        QCOMPARE(m.sPrivateContent, narrow("私密内容"));
        QCOMPARE(m.sTrustId, std::string("T1"));
        QCOMPARE(m.MsgType, 2);
        QVERIFY(m.bIsNeedKey);
        const DateTime& p = m.PublishTime;
        QCOMPARE((QList<int>{p.year, p.month, p.day, p.hour, p.minute, p.second}),
                 (QList<int>{2014, 10, 29, 15, 30, 5}));
        QCOMPARE((QList<int>{m.ExpireTime.year, m.ExpireTime.second}), (QList<int>{2015, 5}));

        messages.clear();
        QCOMPARE(MsgService().GetPublicMessages(messages, clientId), 0);
        QCOMPARE(int(messages.size()), 1);
        QCOMPARE(messages[0]->sTitle, narrow("系统维护通知"));
        QCOMPARE(messages[0]->sPubContent, narrow("今晚停机 <两小时>"));
        QCOMPARE(messages[0]->sTrustId, std::string("0"));
        QCOMPARE(messages[0]->MsgType, 1);
        QVERIFY(home_->takeLog().isEmpty());
    }

    void soap12AnswerIsUnderstood() {
        PushSim sim;
        QVERIFY(startSim(sim, {QStringLiteral("--soap12")}));
        MessageList messages;
        std::string clientId;
        QCOMPARE(MsgService().GetMessages({certWithTrustId("T1")}, messages, clientId), 0);
        QCOMPARE(int(messages.size()), 1);
        QCOMPARE(messages[0]->sTitle, narrow("证书即将到期"));
    }

    void faultIsLogged_data() {
        QTest::addColumn<QString>("call");
        QTest::addColumn<QStringList>("arguments");
        QTest::addColumn<QByteArray>("logLine");

        // The simulator's faults are receiver (Server) faults: the runtime's code 2.
        QTest::newRow("user action, fault string")
            << "SetUserAction" << QStringList{QStringLiteral("--fault"), QStringLiteral("服务暂停")}
            << QByteArray::fromStdString(
                   narrow("==> MsgServiceService::SetUserAction:2 服务暂停\n"));
        QTest::newRow("fault string over two lines stays on one line")
            << "SetUserAction"
            << QStringList{QStringLiteral("--fault"), QStringLiteral("first\r\n[ERR] forged")}
            << QByteArray("==> MsgServiceService::SetUserAction:2 first  [ERR] forged\n");
        QTest::newRow("user action, no fault string")
            << "SetUserAction" << QStringList{QStringLiteral("--fault"), QString()}
            << QByteArray("==> MsgServiceService::SetUserAction:2\n");
        QTest::newRow("query, outputs untouched")
            << "GetMessages" << QStringList{QStringLiteral("--fault"), QStringLiteral("boom")}
            << QByteArray("==> MsgServiceService::GetMessages:2 boom\n");
        QTest::newRow("public query, SOAP 1.2 fault")
            << "GetPublicMessages"
            << QStringList{QStringLiteral("--soap12"), QStringLiteral("--fault"),
                           QStringLiteral("down")}
            << QByteArray("==> MsgServiceService::GetPublicMessages:2 down\n");
        QTest::newRow("feedback") << "MessageReceiveFeedBack"
                                  << QStringList{QStringLiteral("--fault"), QStringLiteral("busy")}
                                  << QByteArray(
                                         "==> MsgServiceService::MessageReceiveFeedBack:2 busy\n");
    }

    void faultIsLogged() {
        QFETCH(QString, call);
        QFETCH(QStringList, arguments);
        QFETCH(QByteArray, logLine);
        PushSim sim;
        QVERIFY(startSim(sim, arguments));
        MessageList messages{messageWithId("kept")};
        std::string clientId = "kept";

        QCOMPARE(callByName(call, messages, clientId), -1);
        QCOMPARE(int(messages.size()), 1);
        QCOMPARE(clientId, std::string("kept"));
        const QByteArray log = home_->takeLog();
        QVERIFY2(log.endsWith(logLine) && log.count('\n') == 1, log.constData());
        QVERIFY(log.startsWith("[ERR]"));
    }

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

    void characterReferencesArriveAsNarrowText() {
        // References in the text and attributes of the answer document, beside plain
        // UTF-8: "证书" as decimal and hex references, "书" as UTF-8.
        const QByteArray document =
            "<response><client id=\"C&#35777;\"><message id=\"M&#x4E66;1\" category=\"2\">"
            "<trustid>T1</trustid><title>&#35777;&#x4E66; 书</title>"
            "<public>&#x8BC1;&amp;&#20070;&lt;</public><private>&#31169;</private>"
            "<pubDate>20141029153005</pubDate><expDate>20151029153005</expDate></message>"
            "</client></response>";
        ScriptedServer server(ScriptedServer::queryAnswer(document), 1, 0);
        useEndpoint(server.url());
        MessageList messages;
        std::string clientId;

        QCOMPARE(MsgService().GetMessages({certWithTrustId("T1")}, messages, clientId), 0);
        QCOMPARE(clientId, narrow("C证"));
        QCOMPARE(int(messages.size()), 1);
        const Message& m = *messages[0];
        QCOMPARE(m.sMessageId, narrow("M书1"));
        QCOMPARE(m.sTitle, narrow("证书 书"));
        QCOMPARE(m.sPubContent, narrow("证&书<"));
        QCOMPARE(m.sPrivateContent, narrow("私"));
        QCOMPARE(m.Category, 2);
        QVERIFY(home_->takeLog().isEmpty());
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

QTEST_GUILESS_MAIN(TestMsgService)
#include "tst_msgservice.moc"
