// The reports the service is owed, end to end: the real client as a child process
// against the push-service simulator. A receipt whose call the client never saw
// answered, because it was killed or the service was down, goes out at a later
// chance, once; so do the reports of what the user did meanwhile.
#include "base/textcodec.h"
#include "tests/app/clientharness.h"
#include "tests/tools/fakenotifyservice.h"

#include <QJsonArray>
#include <QSet>

using namespace Qt::StringLiterals;

namespace {

constexpr int kFetchAll = 1230;

QStringList holdFirst(const char* operation) {
    return {QStringLiteral("--silent"), QStringLiteral("--faulty-calls"), QStringLiteral("1"),
            QStringLiteral("--faulty-operation"), QLatin1String(operation)};
}

QMap<QString, int> takenStatus(const ClientHarness& h, int status) {
    return h.taken("setStatus", QStringLiteral("id=\"([^\"]+)\" status=\"%1\"").arg(status));
}

QMap<QString, int> takenActions(const ClientHarness& h) {
    return h.taken("setUserAction", QStringLiteral("<action type=\"(\\d+)\""));
}

// The timestamp attribute of each user action the simulator recorded, refused or not.
QStringList actionTimestamps(const ClientHarness& h) {
    static const QRegularExpression stamp(QStringLiteral("timestamp=\"(\\d+)\""));
    QStringList stamps;
    for (const QString& document : h.documents("setUserAction"))
        stamps << stamp.match(document).captured(1);
    return stamps;
}

QMap<QString, int> once(const QStringList& keys) {
    QMap<QString, int> counts;
    for (const QString& key : keys)
        counts[key] = 1;
    return counts;
}

} // namespace

// Whether the outbox holds a report of this kind for the message.
bool owed(ClientHarness& h, int kind, const char* messageId) {
    MessageStore store(h.dbPath(), MessageStore::configuredKey());
    store.Open(h.dbPath().c_str());
    auto stmt = store.Prepare("SELECT COUNT(*) FROM OUTBOX WHERE KIND=? AND MSGID=?",
                              {std::int64_t{kind}, string_t(messageId)});
    return stmt && stmt->NextRow() && stmt->ColumnInt(0) > 0;
}

class TestOutbox : public QObject {
    Q_OBJECT

private:
    std::unique_ptr<ClientHarness> h_;

    // The unread notification that follows the one seen so far; the user answers it.
    void answerNextNotification(FakeNotifyService& service, qsizetype seen, const QString& key) {
        QVERIFY(
            QTest::qWaitFor([&] { return service.calls(QStringLiteral("Notify")).size() > seen; },
                            ClientHarness::kWaitMs));
        service.invoke(uint(service.lastNotify()[QStringLiteral("id")].toInt()), key);
    }

private Q_SLOTS:
    void init() {
        h_ = std::make_unique<ClientHarness>();
        QVERIFY2(h_->hsm().isValid(), qPrintable(h_->hsm().error()));
    }

    void cleanup() { h_.reset(); }

    // The client dies after the messages of a fetch are committed and before the
    // service answers their receipt: the next start sends the receipt for exactly
    // those messages, once, although every fetch finds them stored.
    void killedBeforeTheReceiptIsAnswered() {
        const QByteArrayList served = ClientHarness::numberedIds("K-", 3);
        QVERIFY(h_->serve({ClientHarness::messagesOf("T1", served)}));
        QVERIFY2(h_->startSim(holdFirst("setStatus")), qPrintable(h_->simError()));
        h_->recordCert("T1");
        auto client = h_->startClient({QStringLiteral("req_all_msg")});
        // The receipt call is held at the simulator: its messages are committed.
        QVERIFY(
            QTest::qWaitFor([&] { return h_->calls("setStatus") == 1; }, ClientHarness::kWaitMs));
        ::kill(static_cast<pid_t>(client->processId()), SIGKILL);
        QVERIFY(client->waitForFinished(ClientHarness::kWaitMs));
        for (const QByteArray& id : served)
            QCOMPARE(h_->storedRows().value(id), 1);
        QVERIFY(takenStatus(*h_, 2).isEmpty());

        auto again = h_->startClient({QStringLiteral("req_all_msg")});
        QVERIFY(QTest::qWaitFor([&] { return takenStatus(*h_, 2).size() == 3; },
                                ClientHarness::kWaitMs));
        QVERIFY(h_->waitUntilIdle());
        QCOMPARE(takenStatus(*h_, 2), once({u"K-0"_s, u"K-1"_s, u"K-2"_s}));
        // Counts only: what was owed, and that it went. The simulator records a call
        // before the client has its answer, so the line may still be on its way.
        QVERIFY2(h_->waitForLog("outbox drained"), h_->hsm().logText().constData());
        const QByteArray log = h_->hsm().logText();
        QVERIFY2(log.contains("outbox: 3 reports owed from an earlier run"), log.constData());
        QVERIFY(ClientHarness::terminate(*again));
        QCOMPARE(takenStatus(*h_, 2), once({u"K-0"_s, u"K-1"_s, u"K-2"_s}));
    }

    // The service takes the receipts, but the file will not let them be taken off (as
    // when another writer holds it; a trigger stands for that writer here): once the
    // file lets go they leave it without going to the service again.
    void takenWhileTheFileIsHeld() {
        const QByteArrayList served = ClientHarness::numberedIds("H-", 3);
        QVERIFY(h_->serve({ClientHarness::messagesOf("T1", served)}));
        QVERIFY2(h_->startSim(), qPrintable(h_->simError()));
        h_->recordCert("T1");
        h_->exec("CREATE TRIGGER held BEFORE DELETE ON OUTBOX "
                 "BEGIN SELECT RAISE(ABORT, 'outbox held'); END");
        auto client = h_->startClient({QStringLiteral("req_all_msg")});
        QVERIFY(QTest::qWaitFor([&] { return takenStatus(*h_, 2).size() == 3; },
                                ClientHarness::kWaitMs));
        QVERIFY2(h_->waitForLog("outbox held"), h_->hsm().logText().constData());
        QCOMPARE(h_->count("SELECT COUNT(*) FROM OUTBOX"), 3);

        h_->exec("DROP TRIGGER held");
        // A fetch that brings nothing new sends what is owed.
        QVERIFY(h_->post(kFetchAll));
        QVERIFY(QTest::qWaitFor([&] { return h_->count("SELECT COUNT(*) FROM OUTBOX") == 0; },
                                ClientHarness::kWaitMs));
        QVERIFY(h_->waitUntilIdle());
        QCOMPARE(takenStatus(*h_, 2), once({u"H-0"_s, u"H-1"_s, u"H-2"_s}));
        QVERIFY(ClientHarness::terminate(*client));
    }

    // The service refuses the user's action, with a SOAP fault or with a result that
    // says no. The refusal holds back no later report; the action is tried again on
    // its own, each time with the moment the user acted (time and key state), and
    // after the bounds (here 3 refusals over 2 s) it is set aside with a log line
    // naming its message and the service's text.
    void refusedReportHoldsNothingBack_data() {
        QTest::addColumn<QStringList>("refusal");
        QTest::newRow("SOAP fault")
            << QStringList{QStringLiteral("--fault"), QStringLiteral("未知消息")};
        QTest::newRow("result says no")
            << QStringList{QStringLiteral("--refuse"), QStringLiteral("未知消息")};
    }

    void refusedReportHoldsNothingBack() {
        QFETCH(QStringList, refusal);
        QVERIFY(h_->serve({ClientHarness::messagesOf("T1", {"F-1"})}));
        h_->setSetting("notify_style", "desktop");
        h_->setSetting("retry_base_ms", "300");
        h_->setSetting("refused_aside_tries", "3");
        h_->setSetting("refused_aside_s", "2");
        QVERIFY2(h_->startSim(refusal + QStringList{QStringLiteral("--faulty-operation"),
                                                    QStringLiteral("setUserAction")}),
                 qPrintable(h_->simError()));
        QVERIFY(h_->hsm().plugKey(QStringLiteral("key1"),
                                  h_->hsm().makeKeyCertificate(QStringLiteral("张三"),
                                                               QStringLiteral("T1"), QString())) !=
                0);
        FakeNotifyService service;
        QVERIFY(service.start());
        auto client = h_->startClient({});
        QVERIFY(h_->waitForReceipts({"F-1"}));

        // Ignored: the ignore is taken, its action refused.
        answerNextNotification(service, 0, QStringLiteral("ignore"));
        QVERIFY(QTest::qWaitFor([&] { return h_->calls("setUserAction") >= 1; },
                                ClientHarness::kWaitMs));
        // A report owed after the refused one goes at once.
        QVERIFY(h_->serve({ClientHarness::messagesOf("T1", {"F-1", "F-2"})}));
        QVERIFY(h_->post(kFetchAll));
        QVERIFY2(h_->waitForReceipts({"F-1", "F-2"}), h_->logText().constData());
        QVERIFY(owed(*h_, outbox::UserAction, "F-1"));

        QVERIFY2(h_->waitForLog("set aside after"), h_->logText().constData());
        const QByteArray log = h_->logText();
        QVERIFY2(
            log.contains(textcodec::toNarrow(
                             QStringLiteral(
                                 "outbox: report of kind 9 about message \"F-1\" set aside after"))
                             .c_str()),
            log.constData());
        QVERIFY2(log.contains(textcodec::toNarrow(QStringLiteral(": 未知消息\n")).c_str()),
                 log.constData());
        QVERIFY(!owed(*h_, outbox::UserAction, "F-1"));
        QCOMPARE(h_->count("SELECT COUNT(*) FROM OUTBOX_ASIDE WHERE MSGID='F-1' AND KIND=9"), 1);
        QCOMPARE(takenStatus(*h_, 4), once({u"F-1"_s}));
        QVERIFY(takenActions(*h_).isEmpty());

        // Every try carried the moment of the ignore: one timestamp over more than two
        // seconds of tries, and the key that was in.
        const QStringList stamps = actionTimestamps(*h_);
        QVERIFY2(stamps.size() >= 3, qPrintable(stamps.join(u',')));
        QCOMPARE(QSet<QString>(stamps.begin(), stamps.end()).size(), 1);
        for (const QString& document : h_->documents("setUserAction"))
            QVERIFY(document.contains(QLatin1String("<ukey>1</ukey>")));
        QVERIFY(ClientHarness::terminate(*client));
    }

    // The user reads one message and ignores another while the service takes no
    // report: both, with their user actions and the receipt owed meanwhile, arrive
    // once the service is back, once each, whether the client ran on or was restarted.
    void readAndIgnoreWhileTheServiceIsDown_data() {
        QTest::addColumn<bool>("restart");
        QTest::newRow("service back") << false;
        QTest::newRow("client restarted") << true;
    }

    void readAndIgnoreWhileTheServiceIsDown() {
        QFETCH(bool, restart);
        QVERIFY(h_->serve({ClientHarness::messagesOf("T1", {"R-1"})}));
        h_->setSetting("notify_style", "desktop");
        h_->setSetting("retry_base_ms", "200");
        QVERIFY2(h_->startSim(), qPrintable(h_->simError()));
        QVERIFY(h_->hsm().plugKey(QStringLiteral("key1"),
                                  h_->hsm().makeKeyCertificate(QStringLiteral("张三"),
                                                               QStringLiteral("T1"), QString())) !=
                0);
        FakeNotifyService service;
        QVERIFY(service.start());
        // The key is read, its messages fetched and announced.
        auto client = h_->startClient({});
        QVERIFY(h_->waitForReceipts({"R-1"}));

        // From here on the service takes no status report: R-1 is read (the key is
        // in, so the view shows it whole), R-2 arrives and is ignored.
        QVERIFY(
            h_->restartSim({QStringLiteral("--html-page"), QStringLiteral("503"),
                            QStringLiteral("--faulty-operation"), QStringLiteral("setStatus")}));
        answerNextNotification(service, 0, QStringLiteral("default"));
        QVERIFY(h_->waitForLog("MsgServiceService::MessageReceiveFeedBack"));
        QVERIFY(h_->serve({ClientHarness::messagesOf("T1", {"R-1", "R-2"})}));
        QVERIFY(h_->post(kFetchAll));
        answerNextNotification(service, 1, QStringLiteral("ignore"));
        // The read's retries come on their own and hold the ignore behind them: wait
        // until the ignore is owed.
        QVERIFY(QTest::qWaitFor([&] { return owed(*h_, 4, "R-2"); }, ClientHarness::kWaitMs));
        QVERIFY(takenStatus(*h_, 3).isEmpty());
        QVERIFY(takenStatus(*h_, 4).isEmpty());
        // Opening went before the read it caused; the ignore's action waits behind the
        // ignore.
        QCOMPARE(takenActions(*h_), once({u"0"_s}));

        if (restart) {
            QVERIFY(ClientHarness::terminate(*client));
            QVERIFY(h_->restartSim());
            client = h_->startClient({QStringLiteral("show_main_view")});
        } else {
            QVERIFY(h_->restartSim());
        }
        QVERIFY(
            QTest::qWaitFor([&] { return takenActions(*h_).size() == 2; }, ClientHarness::kWaitMs));
        QVERIFY(h_->waitUntilIdle());
        QCOMPARE(takenStatus(*h_, 2), once({u"R-1"_s, u"R-2"_s}));
        QCOMPARE(takenStatus(*h_, 3), once({u"R-1"_s}));
        QCOMPARE(takenStatus(*h_, 4), once({u"R-2"_s}));
        // Opened (0) and ignored (1).
        QCOMPARE(takenActions(*h_), once({u"0"_s, u"1"_s}));
        QVERIFY(ClientHarness::terminate(*client));
    }
};

QTEST_GUILESS_MAIN(TestOutbox)
#include "tst_outbox.moc"
