/*
 * Builds request documents with XMLMessageHelper and parses query and report responses, checking
 * the output byte for byte and the log line for line. A ClientHome fixture, created once, supplies
 * the debug and client_id settings the builders read, and it collects the log. init drains that
 * log, so each slot's log checks see only its own lines. Requests that carry a timestamp are first
 * checked against the clock and then rewritten with "@". Parser tests cover stopping at a bad
 * message, rejecting a whole document, derived fields, date forms, character decoding and the
 * cutting of oversized fields.
 */
#include "base/appservices.h"
#include "base/textcodec.h"
#include "messagexml/xmlmessagehelper.h"
#include "tests/tools/pushsimfixture.h"

#include <QDateTime>
#include <QRegularExpression>
#include <QTest>

using pushsimtest::certWithTrustId;
using pushsimtest::ClientHome;
using pushsimtest::messageWithId;

namespace {

// A complete message element; fields named in leave are left out.
QByteArray messageXml(const QByteArray& id, const QStringList& leave = {},
                      const QByteArray& name = "message") {
    // Returns nothing for a tag named in leave, otherwise a full element: field("title", "t")
    // gives "<title>t</title>".
    auto field = [&](const char* tag, const QByteArray& text) -> QByteArray {
        return leave.contains(QLatin1String(tag))
                   ? QByteArray()
                   : "<" + QByteArray(tag) + ">" + text + "</" + QByteArray(tag) + ">";
    };
    // name lets a row build the same complete content under another element name, such as
    // "notice".
    QByteArray xml = "<" + name;
    if (!leave.contains(QStringLiteral("id")))
        xml += " id=\"" + id + "\"";
    if (!leave.contains(QStringLiteral("category")))
        xml += " category=\"3\"";
    // Children come in the order trustid, title, public, private, pubDate, expDate, with private
    // empty. pubDate uses the dashed date form and expDate the digits-only form.
    xml += ">" + field("trustid", "T1") + field("title", "t") + field("public", "p") +
           field("private", "") + field("pubDate", "2014-10-29 15:30:05") +
           field("expDate", "20151029153005") + "</" + name + ">";
    return xml;
}

// Wraps messages in a client whose id is CID, which parseStopsAtTheFirstBadMessage expects back as
// the parsed client id.
QByteArray responseXml(const QByteArray& messages) {
    return "<response><client id=\"CID\">" + messages + "</client></response>";
}

// The running client with a key inserted, as far as a request document can tell.
class KeyInserted : public AppServices {
public:
    // Reports a key present, so a user action built while this is installed carries
    // <ukey>1</ukey>.
    bool isKeyInserted() const override { return true; }
    void reportStepFailure(const char*) override {}
};

} // namespace

class TestXmlMessageHelper : public QObject {
    Q_OBJECT

private:
    // Created once in initTestCase and shared by every slot; configure rewrites its settings
    // before each request or parse that depends on them.
    std::unique_ptr<ClientHome> home_;
    KeyInserted keyInserted_;

    // The two keys feed the request header: configure(true, "C1") yields <debug>1</debug><client
    // id="C1">.
    void configure(bool debug, const QString& clientId) {
        home_->configure(
            {{QStringLiteral("debug"), debug ? QStringLiteral("true") : QStringLiteral("false")},
             {QStringLiteral("client_id"), clientId}});
    }

private Q_SLOTS:
    void initTestCase() { home_ = std::make_unique<ClientHome>(); }
    // Discards whatever earlier slots logged, so the log checks below see only the current slot's
    // lines.
    void init() { home_->takeLog(); }
    // Runs after every slot, so only the action0 row, which installs it, builds with a key
    // reported inserted; action2 expects <ukey>0</ukey>.
    void cleanup() { AppServices::remove(&keyInserted_); }

    void requestDocuments_data() {
        // kind chooses the builder call in requestDocuments; the debug and clientId columns go to
        // configure first.
        QTest::addColumn<QString>("kind");
        QTest::addColumn<bool>("debug");
        QTest::addColumn<QString>("clientId");
        QTest::addColumn<QByteArray>("expected");

        // An empty certificate list still yields an empty <certs/>, and the builder returns 0.
        QTest::newRow("query, no certificates")
            << "query0" << false << "X"
            << QByteArray("<request><debug>0</debug><client id=\"X\"><certs/></client></request>");
        // Certificates appear in the order given, T2 before T1, each with type="1".
        QTest::newRow("query, two certificates in list order, debug on")
            << "query2" << true << "C1"
            << QByteArray("<request><debug>1</debug><client id=\"C1\"><certs>"
                          "<cert id=\"T2\" type=\"1\"/><cert id=\"T1\" type=\"1\"/>"
                          "</certs></client></request>");
        // The trust id's < and " are escaped as &lt; and &quot; inside the attribute.
        QTest::newRow("query, markup in a trust id escaped")
            << "queryMarkup" << false << "X"
            << QByteArray("<request><debug>0</debug><client id=\"X\"><certs>"
                          "<cert id=\"a&lt;b&quot;c\" type=\"1\"/></certs></client></request>");
        // The public query sends debug 1 whatever the setting, and a single cert with id 0.
        QTest::newRow("public query sends debug 1 even with debug off")
            << "public" << false << "X"
            << QByteArray("<request><debug>1</debug><client id=\"X\"><certs>"
                          "<cert id=\"0\" type=\"1\"/></certs></client></request>");
        // The client id goes into an attribute, so both its quote and its < must be escaped.
        QTest::newRow("public query, client id with a quote and < stays well-formed")
            << "public" << false << "a\"<b"
            << QByteArray("<request><debug>1</debug><client id=\"a&quot;&lt;b\"><certs>"
                          "<cert id=\"0\" type=\"1\"/></certs></client></request>");
        // Each message becomes an item carrying the status passed in, here 3.
        QTest::newRow("status of two messages")
            << "status" << false << "X"
            << QByteArray("<request><debug>0</debug><client id=\"X\"><messages>"
                          "<item id=\"M1\" status=\"3\"/><item id=\"M2\" status=\"3\"/>"
                          "</messages></client></request>");
        // User actions carry a timestamp attribute, which the test replaces with "@", plus a ukey
        // element; with no items the action element is empty.
        QTest::newRow("user action without items, no key")
            << "action2" << false << "X"
            << QByteArray("<request timestamp=\"@\"><debug>0</debug><client id=\"X\">"
                          "<action type=\"2\"/><ukey>0</ukey></client></request>");
        // Items come out sorted by name, "a" before "messageid", although they were inserted the
        // other way round; the value 1<2 is escaped.
        QTest::newRow("user action items by name, key inserted")
            << "action0" << true << "X"
            << QByteArray("<request timestamp=\"@\"><debug>1</debug><client id=\"X\">"
                          "<action type=\"0\"><item name=\"a\">1&lt;2</item>"
                          "<item name=\"messageid\">M-9</item></action><ukey>1</ukey>"
                          "</client></request>");
    }

    void requestDocuments() {
        QFETCH(QString, kind);
        QFETCH(bool, debug);
        QFETCH(QString, clientId);
        QFETCH(QByteArray, expected);
        configure(debug, clientId);

        XMLMessageHelper helper;
        std::string out;
        // The stamp has whole seconds while the clock does not, so going back one second covers a
        // stamp truncated within the second the call began.
        const QDateTime before = QDateTime::currentDateTime().addSecs(-1);
        if (kind == QLatin1String("query0")) {
            // Only this row checks the return value, which is 0.
            QCOMPARE(helper.BuildQueryRequest({}, out), 0);
        } else if (kind == QLatin1String("query2")) {
            helper.BuildQueryRequest({certWithTrustId("T2"), certWithTrustId("T1")}, out);
        } else if (kind == QLatin1String("queryMarkup")) {
            helper.BuildQueryRequest({certWithTrustId("a<b\"c")}, out);
        } else if (kind == QLatin1String("public")) {
            helper.BuildPublicQueryRequest(out);
        } else if (kind == QLatin1String("status")) {
            helper.BuildStatusRequest({messageWithId("M1"), messageWithId("M2")}, 3, out);
        } else if (kind == QLatin1String("action2")) {
            helper.BuildUserActionRequest(2, {}, out);
        } else {
            // Installed for this row only; cleanup removes it again.
            AppServices::install(&keyInserted_);
            // Inserted out of order: the document lists the items by name.
            ActionParams params;
            params.insert(QStringLiteral("messageid"), QStringLiteral("M-9"));
            params.insert(QStringLiteral("a"), QStringLiteral("1<2"));
            helper.BuildUserActionRequest(0, params, out);
        }
        QByteArray actual = QByteArray::fromStdString(out);
        // An '@' in the expected text marks a row whose real timestamp must first be found,
        // checked and replaced.
        if (expected.contains('@')) {
            // Fourteen digits in yyyyMMddHHmmss order, so 20141029153005 reads as 2014-10-29
            // 15:30:05.
            const QRegularExpression stamp(QStringLiteral("timestamp=\"(\\d{14})\""));
            const auto match = stamp.match(QString::fromLatin1(actual));
            QVERIFY2(match.hasMatch(), actual.constData());
            const QDateTime when =
                QDateTime::fromString(match.captured(1), QStringLiteral("yyyyMMddHHmmss"));
            QVERIFY(when >= before && when <= QDateTime::currentDateTime());
            // With the stamp turned into "@", the whole document can be compared exactly.
            actual.replace(match.captured(1).toLatin1(), "@");
        }
        QCOMPARE(actual, expected);
    }

    void parseStopsAtTheFirstBadMessage_data() {
        // bad is placed between the good messages A and C. kept counts the new messages that
        // follow the one already in the list, and logLine is the one log line expected, or none.
        QTest::addColumn<QByteArray>("bad");
        QTest::addColumn<int>("kept");
        QTest::addColumn<QByteArray>("logLine");

        // A missing category and a non-numeric one both stop parsing after A; the two rows differ
        // only in the error code logged.
        QTest::newRow("missing category")
            << messageXml("B", {QStringLiteral("category")}) << 1
            << QByteArray("==> QueryIntAttribute category failed ErrCode: 1!\n");
        QTest::newRow("category not a number")
            << messageXml("B").replace("category=\"3\"", "category=\"x\"") << 1
            << QByteArray("==> QueryIntAttribute category failed ErrCode: 2!\n");
        // Each missing required part stops parsing right there: C, after the bad message, is never
        // read, so only A is kept.
        QTest::newRow("missing id") << messageXml("B", {QStringLiteral("id")}) << 1
                                    << QByteArray("==> Attribute id is not exist!\n");
        QTest::newRow("missing trustid") << messageXml("B", {QStringLiteral("trustid")}) << 1
                                         << QByteArray("==> Node trustid is not exist!\n");
        QTest::newRow("missing title") << messageXml("B", {QStringLiteral("title")}) << 1
                                       << QByteArray("==> Node title is not exist!\n");
        QTest::newRow("missing private") << messageXml("B", {QStringLiteral("private")}) << 1
                                         << QByteArray("==> Node private is not exist!\n");
        QTest::newRow("missing expDate") << messageXml("B", {QStringLiteral("expDate")}) << 1
                                         << QByteArray("==> Node expDate is not exist!\n");
        // A child of another name is checked like a message; without an id it stops parsing just
        // as a bad message does.
        QTest::newRow("sibling of another name without id")
            << QByteArray("<note>hello</note>") << 1
            << QByteArray("==> Attribute id is not exist!\n");
        // A complete element named notice is read as a message, so A, it and C are all kept (3)
        // and nothing is logged.
        QTest::newRow("sibling of another name read as a message")
            << messageXml("B", {}, "notice") << 3 << QByteArray();
    }

    void parseStopsAtTheFirstBadMessage() {
        QFETCH(QByteArray, bad);
        QFETCH(int, kept);
        QFETCH(QByteArray, logLine);
        configure(false, QStringLiteral("X"));
        const QByteArray xml = responseXml(messageXml("A") + bad + messageXml("C"));
        // The list starts with one message, so parsing appends after it instead of clearing the
        // list.
        MessageList messages{messageWithId("earlier")};
        std::string clientId;

        // The return value is 0 even when parsing stops at a bad message.
        QCOMPARE(XMLMessageHelper().ParseQueryResponse(xml.constData(), messages, clientId), 0);
        QCOMPARE(clientId, std::string("CID"));
        QCOMPARE(int(messages.size()), 1 + kept);
        QCOMPARE(messages[0]->sMessageId, std::string("earlier"));
        QCOMPARE(messages[1]->sMessageId, std::string("A"));
        const QByteArray log = home_->takeLog();
        if (logLine.isEmpty())
            QVERIFY2(log.isEmpty(), log.constData());
        else
            QVERIFY2(log.endsWith(logLine) && log.count('\n') == 1, log.constData());
    }

    void parseRejectsTheDocument_data() {
        QTest::addColumn<QByteArray>("xml");
        QTest::addColumn<QByteArray>("logLine");

        // Truncated XML containing "secret": the log names the parser error and the length, never
        // the content.
        QTest::newRow("not XML, logged without its content")
            << QByteArray("<response><client id=\"1\"><message>secret-private")
            << QByteArray("==> tinyxml2 Parse failed ErrorID: ");
        QTest::newRow("empty text")
            << QByteArray() << QByteArray("==> tinyxml2 Parse failed ErrorID: ");
        QTest::newRow("no response")
            << QByteArray("<answer/>") << QByteArray("==> Node response is not exist!\n");
        QTest::newRow("no client") << QByteArray("<response><message id=\"1\"/></response>")
                                   << QByteArray("==> Node client is not exist!\n");
        // A client without an id rejects the whole document, even though its message is complete.
        QTest::newRow("client without id")
            << QByteArray("<response><client>") + messageXml("A") + "</client></response>"
            << QByteArray("==> Attribute id is not exist!\n");
    }

    void parseRejectsTheDocument() {
        QFETCH(QByteArray, xml);
        QFETCH(QByteArray, logLine);
        MessageList messages;
        // clientId is preset, and checked below to show that a rejected document leaves it
        // unchanged.
        std::string clientId = "before";

        QCOMPARE(XMLMessageHelper().ParseQueryResponse(xml.constData(), messages, clientId), 0);
        QVERIFY(messages.empty());
        QCOMPARE(clientId, std::string("before"));
        const QByteArray log = home_->takeLog();
        QVERIFY2(log.contains(logLine) && log.count('\n') == 1, log.constData());
        QVERIFY2(!log.contains("secret"), log.constData());
        if (logLine.contains("Parse failed"))
            QVERIFY2(log.endsWith(", length = " + QByteArray::number(xml.size()) + "\n"),
                     log.constData());
    }

    void parseNullTextIsAParseFailure() {
        MessageList messages;
        std::string clientId;
        // A null pointer is handled as a parse failure and returns 0.
        QCOMPARE(XMLMessageHelper().ParseQueryResponse(nullptr, messages, clientId), 0);
        QVERIFY(home_->takeLog().contains("tinyxml2 Parse failed"));
    }

    void derivedFields_data() {
        // From the trust id and private text come the expected stored trust id, MsgType and
        // bIsNeedKey.
        QTest::addColumn<QString>("trustId");
        QTest::addColumn<QString>("privateText");
        QTest::addColumn<QString>("expectedTrustId");
        QTest::addColumn<int>("msgType");
        QTest::addColumn<bool>("needKey");

        // An addressed message has MsgType 2 and needs the key only when its private text is
        // non-empty.
        QTest::newRow("addressed, private text") << "T1"
                                                 << "secret"
                                                 << "T1" << 2 << true;
        QTest::newRow("addressed, empty private") << "T1"
                                                  << ""
                                                  << "T1" << 2 << false;
        // An empty trust id, "###ALL###" and "0" are all stored as "0" with MsgType 1. The key
        // need still follows the private text, so "###ALL###" with "x" needs it.
        QTest::newRow("empty trust id is public") << ""
                                                  << ""
                                                  << "0" << 1 << false;
        QTest::newRow("###ALL### is public") << "###ALL###"
                                             << "x"
                                             << "0" << 1 << true;
        QTest::newRow("0 is public") << "0"
                                     << ""
                                     << "0" << 1 << false;
    }

    void derivedFields() {
        QFETCH(QString, trustId);
        QFETCH(QString, privateText);
        QFETCH(QString, expectedTrustId);
        QFETCH(int, msgType);
        QFETCH(bool, needKey);
        // Children in another order than the service usually sends them.
        const QByteArray xml =
            responseXml("<message category=\"7\" id=\"M1\"><title>t</title><public>p</public>"
                        "<private>" +
                        privateText.toUtf8() + "</private><trustid>" + trustId.toUtf8() +
                        "</trustid><pubDate>2014-10-29 15:30:05</pubDate><expDate>20151029153005"
                        "</expDate></message>");
        MessageList messages;
        std::string clientId;
        // The children come in an unusual order, and parsing still finds each one, so fields are
        // looked up by name.
        XMLMessageHelper().ParseQueryResponse(xml.constData(), messages, clientId);

        QCOMPARE(int(messages.size()), 1);
        const Message& m = *messages[0];
        QCOMPARE(m.sMessageId, std::string("M1"));
        QCOMPARE(m.Category, 7);
        QCOMPARE(QString::fromStdString(m.sTrustId), expectedTrustId);
        QCOMPARE(m.MsgType, msgType);
        QCOMPARE(m.bIsNeedKey, needKey);
        // A freshly parsed message has Status 0 and uMID 0.
        QCOMPARE(m.Status, 0);
        QCOMPARE(m.uMID, 0u);
        QCOMPARE(QString::fromStdString(m.sPrivateContent), privateText);
        QVERIFY(home_->takeLog().isEmpty());
    }

    // An expiry that gives no date is none: the last second of year 9999, not year 0,
    // which would count as long past.
    void dateForms_data() {
        QTest::addColumn<QByteArray>("text");
        // fields are the publish time's parts as read, and expiry is the expire time's parts after
        // its fallback.
        QTest::addColumn<QList<int>>("fields");
        QTest::addColumn<QList<int>>("expiry");

        const QList<int> never{9999, 12, 31, 23, 59, 59};
        QTest::newRow("with dashes")
            << QByteArray("2014-10-29 15:30:05") << QList<int>{2014, 10, 29, 15, 30, 5}
            << QList<int>{2014, 10, 29, 15, 30, 5};
        QTest::newRow("digits only")
            << QByteArray("20141029153005") << QList<int>{2014, 10, 29, 15, 30, 5}
            << QList<int>{2014, 10, 29, 15, 30, 5};
        // A date without a time is accepted for both, with hour, minute and second left at zero.
        QTest::newRow("date only, the time stays zero")
            << QByteArray("2014-10-29") << QList<int>{2014, 10, 29, 0, 0, 0}
            << QList<int>{2014, 10, 29, 0, 0, 0};
        // Publish time keeps whatever was read, even all zeros, while an expiry that gives no
        // valid date falls back to never.
        QTest::newRow("empty, no expiry") << QByteArray() << QList<int>{0, 0, 0, 0, 0, 0} << never;
        QTest::newRow("words, no expiry")
            << QByteArray("never") << QList<int>{0, 0, 0, 0, 0, 0} << never;
        QTest::newRow("year only, no expiry")
            << QByteArray("2014") << QList<int>{2014, 0, 0, 0, 0, 0} << never;
        // Month 13 is kept as read in the publish time, but the expiry treats it as no date.
        QTest::newRow("month 13, no expiry")
            << QByteArray("2014-13-01") << QList<int>{2014, 13, 1, 0, 0, 0} << never;
    }

    void dateForms() {
        QFETCH(QByteArray, text);
        QFETCH(QList<int>, fields);
        QFETCH(QList<int>, expiry);
        // The same text goes into pubDate and expDate, so one row checks both parsers.
        const QByteArray xml =
            responseXml("<message id=\"M\" category=\"1\"><trustid/><title/><public/><private/>"
                        "<pubDate>" +
                        text + "</pubDate><expDate>" + text + "</expDate></message>");
        MessageList messages;
        std::string clientId;
        XMLMessageHelper().ParseQueryResponse(xml.constData(), messages, clientId);

        QCOMPARE(int(messages.size()), 1);
        const DateTime& p = messages[0]->PublishTime;
        QCOMPARE((QList<int>{p.year, p.month, p.day, p.hour, p.minute, p.second}), fields);
        const DateTime& e = messages[0]->ExpireTime;
        QCOMPARE((QList<int>{e.year, e.month, e.day, e.hour, e.minute, e.second}), expiry);
    }

    // What the answer to a report says: taken, refused with its text, or unreadable.
    void reportAnswers_data() {
        QTest::addColumn<QByteArray>("answer");
        // outcome is the return value, result the integer written out, and refusal the text
        // expected when outcome is 1.
        QTest::addColumn<int>("outcome");
        QTest::addColumn<int>("result");
        QTest::addColumn<QString>("refusal");

        // No document returns 0, like result 0, while malformed XML returns -1.
        QTest::newRow("no document") << QByteArray() << 0 << 0 << QString();
        QTest::newRow("result 0") << QByteArray("<response result=\"0\"/>") << 0 << 0 << QString();
        QTest::newRow("no result") << QByteArray("<response/>") << 0 << 0 << QString();
        // The refusal text comes from the message attribute or, failing that, from the element's
        // text.
        QTest::newRow("refused with a message")
            << QByteArray("<response result=\"3\" message=\"未知消息\"/>") << 1 << 3
            << QStringLiteral("未知消息");
        QTest::newRow("refused with a text")
            << QByteArray("<response result=\"7\">bad id</response>") << 1 << 7
            << QStringLiteral("bad id");
        // A result that is not a number still counts as a refusal (1) and writes -1.
        QTest::newRow("refused with a word for a result")
            << QByteArray("<response result=\"no\"/>") << 1 << -1 << QString();
        // Both -1 cases write 0 and clear the text.
        QTest::newRow("not XML") << QByteArray("<response result=") << -1 << 0 << QString();
        QTest::newRow("another root") << QByteArray("<html/>") << -1 << 0 << QString();
    }

    void reportAnswers() {
        QFETCH(QByteArray, answer);
        QFETCH(int, outcome);
        QFETCH(int, result);
        QFETCH(QString, refusal);
        // The starting values 99 and "old" show that every outcome overwrites both outputs.
        int value = 99;
        std::string text = "old";
        QCOMPARE(XMLMessageHelper().ParseReportResponse(answer.constData(), value, text), outcome);
        QCOMPARE(value, result);
        QCOMPARE(QString::fromStdString(text), outcome == 1 ? refusal : QString());
    }

    // Status reports kept for later carry, per item, when the status came about.
    void statusReportCarriesItsTimes() {
        // One time per message, in the same order as the messages passed in.
        const std::vector<std::int64_t> madeAt{1234567890, 1234567950};
        DateTime first(madeAt[0]);
        DateTime second(madeAt[1]);
        // The expected stamps go through DateTime itself, so they follow whatever conversion it
        // applies rather than a stamp fixed in the test.
        const std::string firstStamp = first.format("%d%02d%02d%02d%02d%02d");
        const std::string secondStamp = second.format("%d%02d%02d%02d%02d%02d");
        std::string out;
        // With the fourth argument, item i gets a time attribute taken from madeAt[i].
        XMLMessageHelper().BuildStatusRequest(
            {pushsimtest::messageWithId("A"), pushsimtest::messageWithId("B")}, 3, out, &madeAt);
        QVERIFY2(out.find("<item id=\"A\" status=\"3\" time=\"" + firstStamp +
                          "\"/><item "
                          "id=\"B\" status=\"3\" time=\"" +
                          secondStamp + "\"/>") != std::string::npos,
                 out.c_str());
    }

    // A report made earlier carries its own moment: the time and key state the client
    // kept, not those of its sending.
    void userActionCarriesItsMoment() {
        std::string out;
        const std::int64_t madeAt = 1234567890; // 2009, not today
        // This overload takes the time and key state as arguments; with no KeyInserted installed,
        // true still yields <ukey>1</ukey>.
        XMLMessageHelper().BuildUserActionRequest(1, {}, madeAt, true, out);
        DateTime moment(madeAt);
        const std::string stamp = moment.format("%d%02d%02d%02d%02d%02d");
        QVERIFY2(out.find("timestamp=\"" + stamp + "\"") != std::string::npos, out.c_str());
        QVERIFY2(out.find("<ukey>1</ukey>") != std::string::npos, out.c_str());
        XMLMessageHelper().BuildUserActionRequest(1, {}, madeAt, false, out);
        QVERIFY2(out.find("<ukey>0</ukey>") != std::string::npos, out.c_str());
    }

    void emptyClientYieldsNoMessages() {
        MessageList messages;
        std::string clientId;
        // A client with no messages still yields its id, and nothing is logged.
        XMLMessageHelper().ParseQueryResponse("<response><client id=\"K\"/></response>", messages,
                                              clientId);
        QVERIFY(messages.empty());
        QCOMPARE(clientId, std::string("K"));
        QVERIFY(home_->takeLog().isEmpty());
    }

    void textArrivesNarrow_data() {
        QTest::addColumn<QByteArray>("clientId");
        QTest::addColumn<QByteArray>("messageId");
        QTest::addColumn<QByteArray>("title");
        QTest::addColumn<QByteArray>("content");
        QTest::addColumn<QString>("expectedClientId");
        QTest::addColumn<QString>("expectedMessageId");
        QTest::addColumn<QString>("expectedTitle");
        QTest::addColumn<QString>("expectedContent");

        // UTF-8 bytes in the answer come through as the same characters.
        QTest::newRow("UTF-8") << QByteArray("K") << QByteArray("M")
                               << QStringLiteral("数字证书到期提醒").toUtf8()
                               << QStringLiteral("请及时更新").toUtf8() << "K"
                               << "M" << QStringLiteral("数字证书到期提醒")
                               << QStringLiteral("请及时更新");
        // Decimal and hex character references are decoded both in attributes and in element text,
        // along with &lt; and &amp;.
        QTest::newRow("character references in text and attributes")
            << QByteArray("K&#35777;") << QByteArray("&#x4E66;-1")
            << QByteArray("&#25968;&#23383;&#35777;&#20070;")
            << QByteArray("&#x8BF7;&lt;&#x53ca;&#26102;&amp;") << QStringLiteral("K证")
            << QStringLiteral("书-1") << QStringLiteral("数字证书") << QStringLiteral("请<及时&");
        // &#x20BB7; lies beyond the basic plane and must become one character, two UTF-16 units in
        // the QString.
        QTest::newRow("references beside UTF-8, beyond the basic plane")
            << QByteArray("K") << QByteArray("M") << QStringLiteral("证&#20070; 书").toUtf8()
            << QByteArray("&#x20BB7;") << "K"
            << "M" << QStringLiteral("证书 书") << QStringLiteral("\U00020BB7");
    }

    void textArrivesNarrow() {
        // The parser reads the answer as the service sends it, in UTF-8; the records
        // hold narrow text.
        QFETCH(QByteArray, clientId);
        QFETCH(QByteArray, messageId);
        QFETCH(QByteArray, title);
        QFETCH(QByteArray, content);
        QFETCH(QString, expectedClientId);
        QFETCH(QString, expectedMessageId);
        QFETCH(QString, expectedTitle);
        QFETCH(QString, expectedContent);
        const QByteArray xml = "<response><client id=\"" + clientId + "\"><message id=\"" +
                               messageId + "\" category=\"1\"><trustid/><title>" + title +
                               "</title><public>" + content + "</public><private>" + content +
                               "</private><pubDate/><expDate/></message></client></response>";
        MessageList messages;
        std::string parsedClientId;
        XMLMessageHelper().ParseQueryResponse(xml.constData(), messages, parsedClientId);

        QCOMPARE(int(messages.size()), 1);
        // Expectations go through textcodec::toNarrow, so the checks hold for whichever narrow
        // encoding textcodec uses.
        QCOMPARE(parsedClientId, textcodec::toNarrow(expectedClientId));
        const Message& m = *messages[0];
        QCOMPARE(m.sMessageId, textcodec::toNarrow(expectedMessageId));
        QCOMPARE(m.sTitle, textcodec::toNarrow(expectedTitle));
        QCOMPARE(m.sPubContent, textcodec::toNarrow(expectedContent));
        QCOMPARE(m.sPrivateContent, textcodec::toNarrow(expectedContent));
        // Non-empty private content makes the message need the key, as in derivedFields.
        QVERIFY(m.bIsNeedKey);
        QVERIFY(home_->takeLog().isEmpty());
    }

    // A field past the bound is cut at a character, with the note; the log names the
    // message and the whole size. The other fields are whole.
    void longFieldsAreCut() {
        // Each of these characters is 3 bytes in UTF-8.
        const QByteArray huge = QByteArray("证").repeated(1000000); // 3,000,000 bytes
        const QByteArray xml = "<response><client id=\"K\"><message id=\"M-9\" category=\"1\">"
                               "<trustid/><title>t</title><public>" +
                               huge +
                               "</public><private>p</private><pubDate/><expDate/>"
                               "</message></client></response>";
        MessageList messages;
        std::string clientId;
        XMLMessageHelper().ParseQueryResponse(xml.constData(), messages, clientId);

        QCOMPARE(int(messages.size()), 1);
        const QString content = textcodec::fromNarrow(messages[0]->sPubContent);
        const QString note = QString::fromUtf8(XMLMessageHelper::kFieldCutNote);
        QVERIFY(content.endsWith(note));
        // The kept text is kMaxFieldBytes / 3 whole characters, followed by the note. The logged
        // cut size of 1048575 bytes is exactly 349,525 of these characters, so no character is
        // split.
        QCOMPARE(content.chopped(note.size()),
                 QStringLiteral("证").repeated(XMLMessageHelper::kMaxFieldBytes / 3));
        // Only the oversized field is cut; the private text stays "p".
        QCOMPARE(messages[0]->sPrivateContent, string_t("p"));
        const QByteArray log = home_->takeLog();
        QVERIFY2(log.contains("Message M-9: public of 3000000 bytes cut to 1048575"),
                 log.constData());
    }
};

// Generates main() without a GUI application object.
QTEST_GUILESS_MAIN(TestXmlMessageHelper)
#include "tst_xmlmessagehelper.moc"
