/*
 * Tests MsgService, the SOAP binding, end to end against the push simulator and against
 * ScriptedServer for answers the simulator does not give. Cases check which shared libraries the
 * first call loads, and the exact request document and HTTP framing of each of the four calls.
 * They also check how answers decode into narrow-text Message fields, how faults and refusals are
 * logged and returned, and that undecodable answer bytes become U+FFFD. useEndpoint from the base
 * class points the client home at a server and clears the log, and most cases end by checking that
 * log. plainHttpLoadsNoTls has to run before any other call in the process.
 */
#include "service/msgservice.h"
#include "tests/service/msgservicefixture.h"
#include "tests/tools/pushsimfixture.h"

#include <QFile>
#include <QRegularExpression>
#include <QTest>

using pushsimtest::certWithTrustId;
using pushsimtest::messageWithId;
using pushsimtest::PushSim;
using namespace msgservicetest;

using namespace Qt::StringLiterals;

namespace {

// Runs one of the four calls by name with fixed arguments.
int callByName(const QString& name, MessageList& messages, std::string& clientId) {
    // A fresh service for each call. value receives the out value of the two reports and is not
    // checked.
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
    // Any other name runs SetUserAction, with a Chinese parameter name and a "<" in a value.
    ActionParams params;
    params.insert(QStringLiteral("标题"), QStringLiteral("中文"));
    params.insert(QStringLiteral("messageid"), QStringLiteral("M<1"));
    return service.SetUserAction(0, params, value);
}

// Once a library is loaded, its path appears in /proc/self/maps. The substring match also finds
// versioned files such as libssl.so.3.
bool mapped(const char* library) {
    QFile maps(QStringLiteral("/proc/self/maps"));
    return maps.open(QIODevice::ReadOnly) && maps.readAll().contains(library);
}

// The document as gSOAP writes it inside ns1:in0.
QString escapedForWire(const QString& document) {
    QString text = document;
    // '&' is replaced first, so the ampersands added by the next two replacements are not escaped
    // again.
    text.replace(QLatin1Char('&'), QStringLiteral("&amp;"));
    text.replace(QLatin1Char('<'), QStringLiteral("&lt;"));
    text.replace(QLatin1Char('>'), QStringLiteral("&gt;"));
    return text;
}

} // namespace

class TestMsgService : public MsgServiceTestBase {
    Q_OBJECT

private Q_SLOTS:
    // OpenSSL, loaded, would stay resident in an idle client for good. The SOAP runtime
    // comes with the first call of the process (so this test runs first), and over
    // plain HTTP it brings nothing of TLS.
    void plainHttpLoadsNoTls() {
        // The plain runtime must not be mapped yet, which is why this case depends on being the
        // first call.
        QVERIFY(!mapped("libzeln_soap_plain.so"));
        PushSim sim;
        QVERIFY(startSim(sim, {}));
        MessageList messages;
        std::string clientId;
        QCOMPARE(MsgService().GetPublicMessages(messages, clientId), 0);
        QVERIFY(mapped("libzeln_soap_plain.so"));
        QVERIFY(!mapped("libzeln_soap_tls.so"));
        QVERIFY(!mapped("libssl.so"));
        QVERIFY(!mapped("libcrypto.so"));
    }

    void eachCallOnTheWire_data() {
        QTest::addColumn<QString>("call");
        QTest::addColumn<QString>("operation");
        QTest::addColumn<QString>("document");

        // Inside the document the trust id a<b is written as a&lt;b, and debug is 0 because the
        // configuration sets debug to false.
        QTest::newRow("GetMessages")
            << "GetMessages"
            << "queryMessage"
            << "<request><debug>0</debug><client id=\"C\"><certs><cert id=\"T1\" type=\"1\"/>"
               "<cert id=\"a&lt;b\" type=\"1\"/></certs></client></request>";
        // The public query sends debug 1 and certificate id "0", under the same configuration
        // where the other calls send 0.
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
        // The items come out in name order, messageid before 标题. The timestamp is matched through
        // the "@" placeholder.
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
        // The 14-digit timestamp changes on each run, so it is replaced with "@" before the
        // comparison.
        received.replace(QRegularExpression(QStringLiteral("timestamp=\"\\d{14}\"")),
                         QStringLiteral("timestamp=\"@\""));
        QCOMPARE(received, document);

        // raw is the whole HTTP request as the simulator received it, headers included.
        const QString raw = records[0].value(QStringLiteral("raw")).toString();
        QVERIFY2(
            raw.startsWith(QStringLiteral("POST /mps/services/roroDuvovoVerizov HTTP/1.1\r\n")),
            qPrintable(raw));
        QVERIFY2(raw.contains(QStringLiteral("\r\nSOAPAction: \"\"\r\n")), qPrintable(raw));
        QVERIFY2(raw.contains(QStringLiteral("\r\nContent-Type: text/xml; charset=utf-8\r\n")),
                 qPrintable(raw));
        QVERIFY(raw.contains(
            QStringLiteral("xmlns:SOAP-ENV=\"http://schemas.xmlsoap.org/soap/envelope/\"")));
        // Inside ns1:in0 the document is escaped once more, so a&lt;b in the document is expected
        // on the wire as a&amp;lt;b.
        QString wireDocument = records[0].value(QStringLiteral("document")).toString();
        QVERIFY2(raw.contains(QStringLiteral("<SOAP-ENV:Body><ns1:") + operation +
                              QStringLiteral("><ns1:in0>") + escapedForWire(wireDocument) +
                              QStringLiteral("</ns1:in0></ns1:") + operation +
                              QStringLiteral("></SOAP-ENV:Body>")),
                 qPrintable(raw));
        // A successful call logs nothing.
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
        // pubDate comes compact and expDate with separators in the simulator data, and both parse
        // into the same fields.
        QCOMPARE((QList<int>{p.year, p.month, p.day, p.hour, p.minute, p.second}),
                 (QList<int>{2014, 10, 29, 15, 30, 5}));
        QCOMPARE((QList<int>{m.ExpireTime.year, m.ExpireTime.second}), (QList<int>{2015, 5}));

        messages.clear();
        QCOMPARE(MsgService().GetPublicMessages(messages, clientId), 0);
        QCOMPARE(int(messages.size()), 1);
        QCOMPARE(messages[0]->sTitle, narrow("系统维护通知"));
        // The public text was escaped for transport and arrives with its angle brackets restored.
        QCOMPARE(messages[0]->sPubContent, narrow("今晚停机 <两小时>"));
        // The expected trust id is the "0" of the public query, not the trustid field the
        // simulator data gives this message.
        QCOMPARE(messages[0]->sTrustId, std::string("0"));
        QCOMPARE(messages[0]->MsgType, 1);
        QVERIFY(home_->takeLog().isEmpty());
    }

    void soap12AnswerIsUnderstood() {
        PushSim sim;
        // --soap12 makes the simulator answer in SOAP 1.2.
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
        QTest::addColumn<int>("result");
        // A fault answering a report is the service saying no, not a lost connection.
        const int refused = MsgService::kRefused;

        // The simulator's faults are receiver (Server) faults: the runtime's code 2.
        QTest::newRow("user action, fault string")
            << "SetUserAction" << QStringList{QStringLiteral("--fault"), QStringLiteral("服务暂停")}
            << QByteArray::fromStdString(
                   narrow("==> MsgServiceService::SetUserAction:2 服务暂停\n"))
            << refused;
        // CR and LF each become a space, giving "first  [ERR] forged" on one line, so fault text
        // cannot start a log line of its own.
        QTest::newRow("fault string over two lines stays on one line")
            << "SetUserAction"
            << QStringList{QStringLiteral("--fault"), QStringLiteral("first\r\n[ERR] forged")}
            << QByteArray("==> MsgServiceService::SetUserAction:2 first  [ERR] forged\n")
            << refused;
        QTest::newRow("user action, no fault string")
            << "SetUserAction" << QStringList{QStringLiteral("--fault"), QString()}
            << QByteArray("==> MsgServiceService::SetUserAction:2\n") << refused;
        // Queries return -1 on a fault, while the two reports return kRefused.
        QTest::newRow("query, outputs untouched")
            << "GetMessages" << QStringList{QStringLiteral("--fault"), QStringLiteral("boom")}
            << QByteArray("==> MsgServiceService::GetMessages:2 boom\n") << -1;
        QTest::newRow("public query, SOAP 1.2 fault")
            << "GetPublicMessages"
            << QStringList{QStringLiteral("--soap12"), QStringLiteral("--fault"),
                           QStringLiteral("down")}
            << QByteArray("==> MsgServiceService::GetPublicMessages:2 down\n") << -1;
        QTest::newRow("feedback") << "MessageReceiveFeedBack"
                                  << QStringList{QStringLiteral("--fault"), QStringLiteral("busy")}
                                  << QByteArray(
                                         "==> MsgServiceService::MessageReceiveFeedBack:2 busy\n")
                                  << refused;
        // A refusal inside the answer document is one too.
        QTest::newRow("feedback refused in the answer")
            << "MessageReceiveFeedBack"
            << QStringList{QStringLiteral("--refuse"), QStringLiteral("未知消息")}
            << QByteArray::fromStdString(narrow("==> MsgServiceService::MessageReceiveFeedBack: "
                                                "refused with result 1: 未知消息\n"))
            << refused;
        QTest::newRow("user action refused in the answer")
            << "SetUserAction" << QStringList{QStringLiteral("--refuse"), QStringLiteral("no")}
            << QByteArray("==> MsgServiceService::SetUserAction: refused with result 1: no\n")
            << refused;
        // An error page is no answer of the service's: the call failed.
        QTest::newRow("feedback answered by an error page")
            << "MessageReceiveFeedBack"
            << QStringList{QStringLiteral("--html-page"), QStringLiteral("502")}
            << QByteArray("==> MsgServiceService::MessageReceiveFeedBack:-1\n") << -1;
    }

    void faultIsLogged() {
        QFETCH(QString, call);
        QFETCH(QStringList, arguments);
        QFETCH(QByteArray, logLine);
        QFETCH(int, result);
        PushSim sim;
        QVERIFY(startSim(sim, arguments));
        // The outputs are prefilled with "kept" to show that a failed call leaves them untouched.
        MessageList messages{messageWithId("kept")};
        std::string clientId = "kept";

        QCOMPARE(callByName(call, messages, clientId), result);
        QCOMPARE(int(messages.size()), 1);
        QCOMPARE(clientId, std::string("kept"));
        const QByteArray log = home_->takeLog();
        // Exactly one log line, ending with the expected text; the check below requires it to
        // carry the [ERR] level.
        QVERIFY2(log.endsWith(logLine) && log.count('\n') == 1, log.constData());
        QVERIFY(log.startsWith("[ERR]"));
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
        // The whole answer is sent in one piece, with no pause.
        ScriptedServer server(ScriptedServer::queryAnswer(document), 1, 0);
        useEndpoint(server.url());
        MessageList messages;
        std::string clientId;

        QCOMPARE(MsgService().GetMessages({certWithTrustId("T1")}, messages, clientId), 0);
        // Character references inside attributes are decoded too, here in the client id.
        QCOMPARE(clientId, narrow("C证"));
        QCOMPARE(int(messages.size()), 1);
        const Message& m = *messages[0];
        QCOMPARE(m.sMessageId, narrow("M书1"));
        QCOMPARE(m.sTitle, narrow("证书 书"));
        // &amp; and &lt; decode next to the numeric references in the same text.
        QCOMPARE(m.sPubContent, narrow("证&书<"));
        QCOMPARE(m.sPrivateContent, narrow("私"));
        QCOMPARE(m.Category, 2);
        QVERIFY(home_->takeLog().isEmpty());
    }

    // Bytes that are not text in the answer: each stands as U+FFFD in the message that
    // holds it, never as the character it imitates, and the other messages arrive.
    void bytesThatAreNoTextLoseNothing_data() {
        QTest::addColumn<QByteArray>("bytes");
        QTest::addColumn<QString>("title");
        QTest::addColumn<int>("pieces");
        // A raw NUL byte becomes a single U+FFFD, and the characters around it survive.
        QTest::newRow("raw NUL") << QByteArray("a\0b", 3) << u"a\uFFFDb"_s << 1;
        // The overlong two-byte form of a slash gives one U+FFFD per byte instead of a slash.
        QTest::newRow("overlong slash") << QByteArray("a\xC0\xAF"
                                                      "b")
                                        << u"a\uFFFD\uFFFDb"_s << 1;
        QTest::newRow("overlong three bytes") << QByteArray("a\xE0\x80\xAF"
                                                            "b")
                                              << u"a\uFFFD\uFFFD\uFFFDb"_s << 1;
        QTest::newRow("byte order mark bytes") << QByteArray("a\xFF\xFE"
                                                             "b")
                                               << u"a\uFFFD\uFFFDb"_s << 1;
        // An encoded surrogate half is rejected byte by byte: three bytes give three U+FFFD.
        QTest::newRow("lone surrogate") << QByteArray("a\xED\xA0\x80"
                                                      "b")
                                        << u"a\uFFFD\uFFFD\uFFFDb"_s << 1;
        // One U+FFFD for each byte that is no text.
        QTest::newRow("cut sequence") << QByteArray("a\xE8\xAF"
                                                    "b")
                                      << u"a\uFFFD\uFFFDb"_s << 1;
        QTest::newRow("control character") << QByteArray("a\x01"
                                                         "b")
                                           << u"a\uFFFDb"_s << 1;
        QTest::newRow("valid text") << QByteArray("证书") << u"证书"_s << 1;
        // Sent a few bytes at a time: characters are cut between reads.
        QTest::newRow("valid text in pieces")
            << QByteArray("证书消息").repeated(20) << u"证书消息"_s.repeated(20) << 300;
    }

    void bytesThatAreNoTextLoseNothing() {
        QFETCH(QByteArray, bytes);
        QFETCH(QString, title);
        QFETCH(int, pieces);
        const QByteArray document =
            "<response><client id=\"C\"><message id=\"M1\" category=\"2\"><trustid>T1</trustid>"
            "<title>" +
            bytes +
            "</title><public>p</public><private></private>"
            "<pubDate>20141029153005</pubDate><expDate>20151029153005</expDate></message>"
            "<message id=\"M2\" category=\"2\"><trustid>T1</trustid><title>好</title>"
            "<public>q</public><private></private><pubDate>20141029153005</pubDate>"
            "<expDate>20151029153005</expDate></message></client></response>";
        // The pause is used only when the answer is sent in pieces.
        ScriptedServer server(ScriptedServer::queryAnswer(document), pieces, pieces > 1 ? 3 : 0);
        useEndpoint(server.url());
        MessageList messages;
        std::string clientId;

        QCOMPARE(MsgService().GetMessages({certWithTrustId("T1")}, messages, clientId), 0);
        // Both messages arrive, so a bad title spoils nothing beyond its own text.
        QCOMPARE(int(messages.size()), 2);
        // The title is converted back from narrow text so it can be compared with the expected
        // U+FFFD characters.
        QCOMPARE(textcodec::fromNarrow(messages[0]->sTitle), title);
        QCOMPARE(messages[1]->sTitle, narrow("好"));
    }
};

QTEST_GUILESS_MAIN(TestMsgService)
#include "tst_msgservice.moc"
