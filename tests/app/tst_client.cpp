// The client program end to end: zeln_msg runs as a child process in a home of its
// own, against the push-service simulator and a SoftHSM2 token standing for the key.
#include "base/textcodec.h"
#include "store/messagestore.h"
#include "tests/app/clientharness.h"

#include <QDir>
#include <QFile>
#include <QRegularExpression>
#include <QTest>
#include <csignal>

namespace {

constexpr int kWaitMs = ClientHarness::kWaitMs;

// Marker texts in every field that carries message content; none may reach the log.
const char* const kMarkers[] = {"MARK-TITLE", "MARK-PUBLIC", "MARK-PRIVATE"};
const QString kChineseMarker = QStringLiteral("标记正文");

QByteArray markedMessage(const QByteArray& id) {
    const QByteArray chinese = kChineseMarker.toUtf8();
    return R"({ "id": ")" + id + R"(", "category": 2, "title": "MARK-TITLE )" + id + ' ' + chinese +
           R"(", "public": "MARK-PUBLIC )" + id + ' ' + chinese +
           R"(", "private": "MARK-PRIVATE )" + id + ' ' + chinese +
           R"(", "pubDate": "20141029153005", "expDate": "20301029153005" })";
}

QByteArray readFile(const QString& path) {
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

} // namespace

class TestClient : public QObject {
    Q_OBJECT

private:
    std::unique_ptr<ClientHarness> h_;

    int storedRows(const char* messageId) { return h_->storedRows().value(messageId); }

    bool receiptSent() const { return h_->calls("setStatus") > 0; }

    // A client whose service never answers, started for what it does on its own.
    void configureUnreachable() { QVERIFY(h_->configure(ClientHarness::closedEndpoint())); }

    void startSim() { QVERIFY2(h_->startSim(), qPrintable(h_->simError())); }

    bool plugKey1() {
        return h_->hsm().plugKey(QStringLiteral("key1"),
                                 h_->hsm().makeKeyCertificate(
                                     QStringLiteral("张三"), QStringLiteral("T1"), QString())) != 0;
    }

    void refuseInserts() {
        h_->exec("CREATE TRIGGER refuse BEFORE INSERT ON MESSAGE "
                 "BEGIN SELECT RAISE(ABORT, 'insert refused'); END");
    }

private Q_SLOTS:
    void init() {
        h_ = std::make_unique<ClientHarness>();
        QVERIFY2(h_->hsm().isValid(), qPrintable(h_->hsm().error()));
    }

    void cleanup() { h_.reset(); }

    void keyFetchStoreReceipt() {
        QVERIFY(h_->serve({ClientHarness::messagesOf("T1", {"M-1", "M-2", "M-1"})}));
        startSim();
        QVERIFY(plugKey1());
        auto client = h_->startClient({});

        QVERIFY(QTest::qWaitFor([&] { return receiptSent(); }, kWaitMs));
        // By the time the receipt is reported, the messages are stored, once each.
        QCOMPARE(storedRows("M-1"), 1);
        QCOMPARE(storedRows("M-2"), 1);
        const QStringList queries = h_->documents("queryMessage");
        QVERIFY(!queries.isEmpty());
        QVERIFY(queries.first().contains(QLatin1String("<cert id=\"T1\"")));
        {
            MessageStore store(h_->dbPath(), MessageStore::configuredKey());
            QVERIFY(store.CertExists("T1"));
        }
        QVERIFY(ClientHarness::terminate(*client));
        const QStringList receipts = h_->documents("setStatus");
        QCOMPARE(receipts.size(), 1);
        QCOMPARE(receipts[0].count(QLatin1String("id=\"M-1\" status=\"2\"")), 1);
        QCOMPARE(receipts[0].count(QLatin1String("id=\"M-2\" status=\"2\"")), 1);
    }

    // req_all_msg runend_exit: something new keeps the client running; the same fetch
    // again brings nothing new, acknowledges nothing and ends it with 0.
    void sameFetchTwice() {
        QVERIFY(h_->serve({ClientHarness::messagesOf("T1", {"M-1", "M-2"})}));
        startSim();
        h_->recordCert("T1");

        auto first =
            h_->startClient({QStringLiteral("req_all_msg"), QStringLiteral("runend_exit")});
        QVERIFY(QTest::qWaitFor([&] { return receiptSent(); }, kWaitMs));
        QCOMPARE(first->state(), QProcess::Running);
        QVERIFY(ClientHarness::terminate(*first));

        auto second =
            h_->startClient({QStringLiteral("req_all_msg"), QStringLiteral("runend_exit")});
        QVERIFY(second->waitForFinished(kWaitMs));
        QCOMPARE(second->exitStatus(), QProcess::NormalExit);
        QCOMPARE(second->exitCode(), 0);
        QCOMPARE(h_->calls("queryMessage"), 2);
        QCOMPARE(h_->calls("setStatus"), 1);
        QCOMPARE(storedRows("M-1"), 1);
        QCOMPARE(storedRows("M-2"), 1);
    }

    // The first start after an upgrade: a history nobody indexed is indexed behind a
    // fetch, and the fetched messages, stored while it was behind, are indexed with it.
    void historyIsIndexedBehindTheFetch() {
        QVERIFY(h_->serve({ClientHarness::messagesOf("T1", {"M-1", "M-2"})}));
        startSim();
        h_->recordCert("T1");
        h_->exec(
            "INSERT INTO MESSAGE (MSGID,TRUSTID,TITLE,PUB_CONTENT,PRIV_CONTENT,PUBDATE,EXPDATE,"
            "STATUS,DELETE_STATUS) WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM "
            "n WHERE i<3000) SELECT 'H'||i,'0','history '||i,'','',1717200000,1893456000,1,0 "
            "FROM n");

        auto client =
            h_->startClient({QStringLiteral("req_all_msg"), QStringLiteral("runend_exit")});
        QVERIFY(QTest::qWaitFor([&] { return receiptSent(); }, kWaitMs));
        QVERIFY(QTest::qWaitFor(
            [&] {
                return h_->count("SELECT COUNT(*) FROM MESSAGE_SEARCH") ==
                       h_->count("SELECT COUNT(*) FROM MESSAGE");
            },
            kWaitMs));
        QVERIFY(ClientHarness::terminate(*client));
        QCOMPARE(h_->count("SELECT COUNT(*) FROM MESSAGE WHERE MID NOT IN "
                           "(SELECT rowid FROM MESSAGE_SEARCH)"),
                 0);
        QCOMPARE(h_->count("SELECT COUNT(*) FROM MESSAGE"), 3002);
    }

    // A store that fails sends no receipt; the next fetch stores and acknowledges.
    void failedStoreSendsNoReceipt() {
        QVERIFY(h_->serve({ClientHarness::messagesOf("T1", {"M-1"})}));
        startSim();
        h_->recordCert("T1");
        refuseInserts();

        auto first =
            h_->startClient({QStringLiteral("req_all_msg"), QStringLiteral("runend_exit")});
        QVERIFY(h_->waitForLog("insert refused"));
        // Shutdown waits for running tasks, so a receipt would have been made by now.
        QVERIFY(ClientHarness::terminate(*first));
        QCOMPARE(h_->calls("setStatus"), 0);
        QCOMPARE(storedRows("M-1"), 0);

        h_->exec("DROP TRIGGER refuse");
        auto second =
            h_->startClient({QStringLiteral("req_all_msg"), QStringLiteral("runend_exit")});
        QVERIFY(QTest::qWaitFor([&] { return receiptSent(); }, kWaitMs));
        QCOMPARE(storedRows("M-1"), 1);
        QVERIFY(ClientHarness::terminate(*second));
    }

    void failedFetchExitsWithItsOwnCode() {
        configureUnreachable();
        auto client =
            h_->startClient({QStringLiteral("req_pub_msg"), QStringLiteral("runend_exit")});
        QVERIFY(client->waitForFinished(kWaitMs));
        QCOMPARE(client->exitStatus(), QProcess::NormalExit);
        QCOMPARE(client->exitCode(), 3);
        QVERIFY(h_->logText().contains("fetch of type 0 failed"));
    }

    // A second start keeps its exit code 1 but hands its start word to the running
    // client first, which logs it and acts on it.
    void secondInstanceHandsOverItsWord_data() {
        QTest::addColumn<QStringList>("args");
        QTest::addColumn<int>("command"); // 0: nothing handed over
        QTest::addColumn<QByteArray>("effect");
        QTest::newRow("no start word") << QStringList{} << 0 << QByteArray();
        QTest::newRow("show_main_view")
            << QStringList{QStringLiteral("show_main_view")} << 1225 << QByteArray();
        QTest::newRow("req_pub_msg") << QStringList{QStringLiteral("req_pub_msg")} << 1229
                                     << QByteArray("fetch of type 0 failed");
        QTest::newRow("req_all_msg runend_exit")
            << QStringList{QStringLiteral("req_all_msg"), QStringLiteral("runend_exit")} << 1230
            << QByteArray("fetch of type 1 failed");
        QTest::newRow("req_latest_user_msg")
            << QStringList{QStringLiteral("req_latest_user_msg")} << 1231 << QByteArray();
    }

    void secondInstanceHandsOverItsWord() {
        QFETCH(QStringList, args);
        QFETCH(int, command);
        QFETCH(QByteArray, effect);
        configureUnreachable();
        auto first = h_->startClient({QStringLiteral("show_main_view")});
        QVERIFY(h_->waitUntilIdle());
        auto second = h_->startClient(args);
        QVERIFY(second->waitForFinished(kWaitMs));
        QCOMPARE(second->exitStatus(), QProcess::NormalExit);
        QCOMPARE(second->exitCode(), 1);
        QCOMPARE(first->state(), QProcess::Running);
        // The channel answers once a command is queued, in order: once this is answered,
        // a handed-over command is queued before it, and is handled when the GUI thread
        // comes to it.
        QVERIFY(h_->post(1232, 2));
        if (command == 0) {
            const QByteArray log = h_->logText();
            QVERIFY2(!QString::fromUtf8(log).contains(
                         QRegularExpression(QStringLiteral("command \\d+ received"))),
                     log.constData());
        } else {
            QVERIFY2(h_->waitForLog("command " + QByteArray::number(command) + " received"),
                     h_->logText().constData());
        }
        if (!effect.isEmpty())
            QVERIFY(h_->waitForLog(effect));
        QVERIFY(ClientHarness::terminate(*first));
    }

    // Only a start after a crash or a kill finds no clean-end mark and says so; a
    // second start, which ends at once, neither takes nor leaves the mark.
    void uncleanEndIsToldAtTheNextStart_data() {
        QTest::addColumn<int>("endSignal"); // 0: no earlier run
        QTest::addColumn<bool>("told");
        QTest::newRow("first start") << 0 << false;
        QTest::newRow("terminated") << int(SIGTERM) << false;
        QTest::newRow("killed") << int(SIGKILL) << true;
        QTest::newRow("crashed") << int(SIGSEGV) << true;
    }

    void uncleanEndIsToldAtTheNextStart() {
        QFETCH(int, endSignal);
        QFETCH(bool, told);
        configureUnreachable();
        const QByteArray line = "the previous run did not end cleanly";
        if (endSignal != 0) {
            auto earlier = h_->startClient({QStringLiteral("show_main_view")});
            QVERIFY(h_->waitUntilIdle());
            auto second = h_->startClient({});
            QVERIFY(second->waitForFinished(kWaitMs));
            QCOMPARE(second->exitCode(), 1);
            ::kill(static_cast<pid_t>(earlier->processId()), endSignal);
            QVERIFY(earlier->waitForFinished(kWaitMs));
        }
        QVERIFY(!h_->logText().contains(line));
        auto next = h_->startClient({QStringLiteral("show_main_view")});
        QVERIFY(h_->waitUntilIdle());
        QCOMPARE(h_->logText().count(line), told ? 1 : 0);
        QVERIFY(ClientHarness::terminate(*next));
        // Told once: the clean end just made leaves the mark again.
        auto last = h_->startClient({QStringLiteral("show_main_view")});
        QVERIFY(h_->waitUntilIdle());
        QCOMPARE(h_->logText().count(line), told ? 1 : 0);
        QVERIFY(ClientHarness::terminate(*last));
    }

    // A database file that does not open is set aside whole at start-up, and the
    // fetched messages go into a new one.
    void damagedDatabaseIsSetAsideAndFetchesStore() {
        QVERIFY(h_->serve({ClientHarness::messagesOf("0", {"P-1", "P-2"})}));
        startSim();
        h_->recordCert("T1");
        {
            MessageStore store(h_->dbPath(), MessageStore::configuredKey());
            MessageList many;
            for (int i = 0; i < 60; ++i) {
                auto m = std::make_shared<Message>();
                m->sMessageId = "OLD-" + std::to_string(i);
                m->sPubContent = std::string(400, 'p');
                many.push_back(m);
            }
            store.InsertMessages(many);
        }
        QFile file(QString::fromStdString(h_->dbPath()));
        QVERIFY(file.open(QIODevice::ReadWrite));
        QVERIFY(file.size() > 32 * 1024);
        QVERIFY(file.seek(file.size() / 2 / 1024 * 1024));
        file.write(QByteArray(1024, '\x5a'));
        file.close();
        const QByteArray damaged = readFile(file.fileName());

        auto client =
            h_->startClient({QStringLiteral("req_pub_msg"), QStringLiteral("runend_exit")});
        QVERIFY(QTest::qWaitFor([&] { return receiptSent(); }, kWaitMs));
        QCOMPARE(storedRows("P-1"), 1);
        QCOMPARE(storedRows("P-2"), 1);
        QVERIFY(ClientHarness::terminate(*client));
        const QStringList moved =
            QDir(h_->home()).entryList({QStringLiteral("zeln_msg.db3.damaged-*")}, QDir::Files);
        QCOMPARE(moved.size(), 1);
        QCOMPARE(readFile(h_->home() + QLatin1Char('/') + moved[0]), damaged);
        QVERIFY(h_->logText().contains("set aside as"));
    }

    // Titles, public and private content never reach the log, also when storing
    // fails and the failure is logged.
    void logHoldsNoMessageText() {
        QVERIFY(h_->serveDocument("{ \"T1\": [" + markedMessage("M-1") + "," +
                                  markedMessage("M-2") + "], \"0\": [" + markedMessage("P-1") +
                                  "] }"));
        startSim();
        h_->recordCert("T1");
        QVERIFY(plugKey1());
        refuseInserts();
        auto refused = h_->startClient({});
        QVERIFY(h_->waitForLog("insert refused"));
        QVERIFY(ClientHarness::terminate(*refused));
        h_->exec("DROP TRIGGER refuse");

        auto keyRun = h_->startClient({});
        QVERIFY(QTest::qWaitFor([&] { return storedRows("M-2") == 1; }, kWaitMs));
        QVERIFY(ClientHarness::terminate(*keyRun));
        auto publicRun =
            h_->startClient({QStringLiteral("req_pub_msg"), QStringLiteral("runend_exit")});
        QVERIFY(QTest::qWaitFor([&] { return storedRows("P-1") == 1; }, kWaitMs));
        QVERIFY(ClientHarness::terminate(*publicRun));

        const QByteArray log = h_->logText();
        QVERIFY(!log.isEmpty());
        for (const char* marker : kMarkers)
            QVERIFY2(!log.contains(marker), log.constData());
        QVERIFY(!log.contains(kChineseMarker.toUtf8()));
        QVERIFY(!log.contains(QByteArray::fromStdString(textcodec::toNarrow(kChineseMarker))));
    }

    void fatalSignalIsReportedAndKeepsItsCause() {
        configureUnreachable();
        h_->keepClientStderr();
        auto client = h_->startClient({QStringLiteral("show_main_view")});
        // The database is made after the crash handler knows the log.
        QVERIFY(QTest::qWaitFor([&] { return QFile::exists(QString::fromStdString(h_->dbPath())); },
                                kWaitMs));
        ::kill(static_cast<pid_t>(client->processId()), SIGSEGV);
        QVERIFY(client->waitForFinished(kWaitMs));
        QCOMPARE(client->exitStatus(), QProcess::CrashExit);
        QVERIFY(client->readAllStandardError().contains("fatal signal SIGSEGV"));
        QVERIFY(h_->logText().contains("fatal signal SIGSEGV"));
    }
};

QTEST_GUILESS_MAIN(TestClient)
#include "tst_client.moc"
