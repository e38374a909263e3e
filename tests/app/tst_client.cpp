// The client program end to end: zeln_msg runs as a child process in a home of its
// own, against the push-service simulator and a SoftHSM2 token standing for the key.
#include "config/appconfig.h"
#include "base/textcodec.h"
#include "platform/commandchannel.h"
#include "platform/named_mutex.h"
#include "store/messagestore.h"
#include "tests/device/softhsm_fixture.h"
#include "tests/tools/pushsimfixture.h"

#include <QDir>
#include <QFile>
#include <QJsonObject>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTest>
#include <csignal>

using pushsimtest::PushSim;

namespace {

constexpr int kWaitMs = 60000;

QByteArray messagesOf(const char* trustId, const QByteArrayList& ids) {
    QByteArray items;
    for (const QByteArray& id : ids) {
        if (!items.isEmpty())
            items += ',';
        items += R"({ "id": ")" + id +
                 R"(", "category": 2, "title": "证书到期提醒", "public": "公开内容",
                    "private": "私密内容", "pubDate": "20141029153005",
                    "expDate": "20301029153005" })";
    }
    return "{ \"" + QByteArray(trustId) + "\": [" + items + "] }";
}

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

QList<QJsonObject> recordsOf(const PushSim& sim, const char* operation) {
    QList<QJsonObject> out;
    for (const QJsonObject& r : sim.records()) {
        if (r.value(QStringLiteral("operation")).toString() == QLatin1String(operation))
            out.append(r);
    }
    return out;
}

QString documentOf(const QJsonObject& record) {
    return record.value(QStringLiteral("document")).toString();
}

} // namespace

class TestClient : public QObject {
    Q_OBJECT

private:
    std::unique_ptr<SoftHsmFixture> hsm_;
    std::unique_ptr<QTemporaryDir> runtime_;
    std::unique_ptr<QTemporaryDir> data_;
    std::unique_ptr<PushSim> sim_;
    QString messagesFile_;

    QString home() const { return QString::fromLocal8Bit(qgetenv("ZELN_HOME")); }
    std::string dbPath() const { return (home() + QStringLiteral("/zeln_msg.db3")).toStdString(); }

    void writeMessages(const QByteArray& json) {
        QFile file(messagesFile_);
        QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        file.write(json);
    }

    void configure(const QString& endpoint) {
        QFile ini(home() + QStringLiteral("/zeln_msg.ini"));
        QVERIFY(ini.open(QIODevice::WriteOnly | QIODevice::Truncate));
        ini.write("[main]\npkcs11_module=" + QByteArray(SoftHsmFixture::kModule) +
                  "\nendpoint=" + endpoint.toUtf8() + "\nclient_id=C1\nrequest_time=3600\n");
        ini.close();
        AppConfig::instance().load();
    }

    void startSim() {
        sim_ = std::make_unique<PushSim>();
        QVERIFY2(sim_->start({QStringLiteral("--messages"), messagesFile_}),
                 qPrintable(sim_->error()));
        configure(sim_->url());
    }

    void recordCert(const char* trustId) {
        MessageStore store(dbPath(), MessageStore::configuredKey());
        store.CreateTables();
        auto cert = std::make_shared<Cert>();
        cert->sCn = "持有人";
        cert->sTrustId = trustId;
        store.InsertCert(cert);
    }

    int storedRows(const char* messageId) {
        MessageStore store(dbPath(), MessageStore::configuredKey());
        store.Open(dbPath().c_str());
        auto stmt =
            store.Prepare("SELECT COUNT(*) FROM MESSAGE WHERE MSGID=?", {string_t(messageId)});
        return stmt && stmt->NextRow() ? stmt->ColumnInt(0) : -1;
    }

    std::int64_t countOf(const char* sql) {
        MessageStore store(dbPath(), MessageStore::configuredKey());
        store.Open(dbPath().c_str());
        auto stmt = store.Prepare(sql);
        return stmt && stmt->NextRow() ? stmt->ColumnInt64(0) : -1;
    }

    void execSql(const char* sql) {
        MessageStore store(dbPath(), MessageStore::configuredKey());
        store.Open(dbPath().c_str());
        store.Exec(sql);
    }

    std::unique_ptr<QProcess> startClient(const QStringList& args) {
        auto p = std::make_unique<QProcess>();
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
        env.insert(QStringLiteral("XDG_RUNTIME_DIR"), runtime_->path());
        p->setProcessEnvironment(env);
        p->start(QStringLiteral(ZELN_MSG_PATH), args);
        return p;
    }

    // Ends a running client the way a logout does; it must leave cleanly.
    void terminate(QProcess& client) {
        ::kill(static_cast<pid_t>(client.processId()), SIGTERM);
        QVERIFY(client.waitForFinished(kWaitMs));
        QCOMPARE(client.exitStatus(), QProcess::NormalExit);
        QCOMPARE(client.exitCode(), 0);
    }

    bool waitForLog(const QByteArray& text) {
        return QTest::qWaitFor([&] { return hsm_->logText().contains(text); }, kWaitMs);
    }

private Q_SLOTS:
    void init() {
        hsm_ = std::make_unique<SoftHsmFixture>();
        QVERIFY2(hsm_->isValid(), qPrintable(hsm_->error()));
        runtime_ = std::make_unique<QTemporaryDir>();
        data_ = std::make_unique<QTemporaryDir>();
        messagesFile_ = data_->filePath(QStringLiteral("messages.json"));
        qputenv("XDG_RUNTIME_DIR", runtime_->path().toLocal8Bit());
    }

    void cleanup() {
        sim_.reset();
        hsm_.reset();
    }

    void keyFetchStoreReceipt() {
        writeMessages(messagesOf("T1", {"M-1", "M-2", "M-1"}));
        startSim();
        QVERIFY(hsm_->plugKey(QStringLiteral("key1"),
                              hsm_->makeKeyCertificate(QStringLiteral("张三"), QStringLiteral("T1"),
                                                       QString())) != 0);
        auto client = startClient({});

        QVERIFY(QTest::qWaitFor([&] { return !recordsOf(*sim_, "setStatus").isEmpty(); }, kWaitMs));
        // By the time the receipt is reported, the messages are stored, once each.
        QCOMPARE(storedRows("M-1"), 1);
        QCOMPARE(storedRows("M-2"), 1);
        const QList<QJsonObject> queries = recordsOf(*sim_, "queryMessage");
        QVERIFY(!queries.isEmpty());
        QVERIFY(documentOf(queries.first()).contains(QLatin1String("<cert id=\"T1\"")));
        {
            MessageStore store(dbPath(), MessageStore::configuredKey());
            QVERIFY(store.CertExists("T1"));
        }
        terminate(*client);
        const QList<QJsonObject> receipts = recordsOf(*sim_, "setStatus");
        QCOMPARE(receipts.size(), 1);
        QCOMPARE(documentOf(receipts[0]).count(QLatin1String("id=\"M-1\" status=\"2\"")), 1);
        QCOMPARE(documentOf(receipts[0]).count(QLatin1String("id=\"M-2\" status=\"2\"")), 1);
    }

    // req_all_msg runend_exit: something new keeps the client running; the same fetch
    // again brings nothing new, acknowledges nothing and ends it with 0.
    void sameFetchTwice() {
        writeMessages(messagesOf("T1", {"M-1", "M-2"}));
        startSim();
        recordCert("T1");

        auto first = startClient({QStringLiteral("req_all_msg"), QStringLiteral("runend_exit")});
        QVERIFY(QTest::qWaitFor([&] { return !recordsOf(*sim_, "setStatus").isEmpty(); }, kWaitMs));
        QCOMPARE(first->state(), QProcess::Running);
        terminate(*first);

        auto second = startClient({QStringLiteral("req_all_msg"), QStringLiteral("runend_exit")});
        QVERIFY(second->waitForFinished(kWaitMs));
        QCOMPARE(second->exitStatus(), QProcess::NormalExit);
        QCOMPARE(second->exitCode(), 0);
        QCOMPARE(recordsOf(*sim_, "queryMessage").size(), 2);
        QCOMPARE(recordsOf(*sim_, "setStatus").size(), 1);
        QCOMPARE(storedRows("M-1"), 1);
        QCOMPARE(storedRows("M-2"), 1);
    }

    // The first start after an upgrade: a history nobody indexed is indexed behind a
    // fetch, and the fetched messages, stored while it was behind, are indexed with it.
    void historyIsIndexedBehindTheFetch() {
        writeMessages(messagesOf("T1", {"M-1", "M-2"}));
        startSim();
        recordCert("T1");
        execSql("INSERT INTO MESSAGE (MSGID,TRUSTID,TITLE,PUB_CONTENT,PRIV_CONTENT,PUBDATE,EXPDATE,"
                "STATUS,DELETE_STATUS) WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM "
                "n WHERE i<3000) SELECT 'H'||i,'0','history '||i,'','',1717200000,1893456000,1,0 "
                "FROM n");

        auto client = startClient({QStringLiteral("req_all_msg"), QStringLiteral("runend_exit")});
        QVERIFY(QTest::qWaitFor([&] { return !recordsOf(*sim_, "setStatus").isEmpty(); }, kWaitMs));
        QVERIFY(QTest::qWaitFor(
            [&] {
                return countOf("SELECT COUNT(*) FROM MESSAGE_SEARCH") ==
                       countOf("SELECT COUNT(*) FROM MESSAGE");
            },
            kWaitMs));
        terminate(*client);
        QCOMPARE(countOf("SELECT COUNT(*) FROM MESSAGE WHERE MID NOT IN "
                         "(SELECT rowid FROM MESSAGE_SEARCH)"),
                 0);
        QCOMPARE(countOf("SELECT COUNT(*) FROM MESSAGE"), 3002);
    }

    // A store that fails sends no receipt; the next fetch stores and acknowledges.
    void failedStoreSendsNoReceipt() {
        writeMessages(messagesOf("T1", {"M-1"}));
        startSim();
        recordCert("T1");
        execSql("CREATE TRIGGER refuse BEFORE INSERT ON MESSAGE "
                "BEGIN SELECT RAISE(ABORT, 'insert refused'); END");

        auto first = startClient({QStringLiteral("req_all_msg"), QStringLiteral("runend_exit")});
        QVERIFY(waitForLog("insert refused"));
        // Shutdown waits for running tasks, so a receipt would have been made by now.
        terminate(*first);
        QCOMPARE(recordsOf(*sim_, "setStatus").size(), 0);
        QCOMPARE(storedRows("M-1"), 0);

        execSql("DROP TRIGGER refuse");
        auto second = startClient({QStringLiteral("req_all_msg"), QStringLiteral("runend_exit")});
        QVERIFY(QTest::qWaitFor([&] { return !recordsOf(*sim_, "setStatus").isEmpty(); }, kWaitMs));
        QCOMPARE(storedRows("M-1"), 1);
        terminate(*second);
    }

    void failedFetchExitsWithItsOwnCode() {
        configure(QStringLiteral("http://127.0.0.1:%1/mps/services/roroDuvovoVerizov")
                      .arg(pushsimtest::closedPort()));
        auto client = startClient({QStringLiteral("req_pub_msg"), QStringLiteral("runend_exit")});
        QVERIFY(client->waitForFinished(kWaitMs));
        QCOMPARE(client->exitStatus(), QProcess::NormalExit);
        QCOMPARE(client->exitCode(), 3);
        QVERIFY(hsm_->logText().contains("fetch of type 0 failed"));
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
        configure(QStringLiteral("http://127.0.0.1:%1/x").arg(pushsimtest::closedPort()));
        auto first = startClient({QStringLiteral("show_main_view")});
        QVERIFY(QTest::qWaitFor([&] { return CommandChannel::post(1232, 2); }, kWaitMs));
        auto second = startClient(args);
        QVERIFY(second->waitForFinished(kWaitMs));
        QCOMPARE(second->exitStatus(), QProcess::NormalExit);
        QCOMPARE(second->exitCode(), 1);
        QCOMPARE(first->state(), QProcess::Running);
        // Taken in order: once this is answered, a handed-over command has been handled.
        QVERIFY(CommandChannel::post(1232, 2));
        const QByteArray log = hsm_->logText();
        if (command == 0)
            QVERIFY2(!QString::fromUtf8(log).contains(
                         QRegularExpression(QStringLiteral("command \\d+ received"))),
                     log.constData());
        else
            QVERIFY2(log.contains("command " + QByteArray::number(command) + " received"),
                     log.constData());
        if (!effect.isEmpty())
            QVERIFY(waitForLog(effect));
        terminate(*first);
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
        configure(QStringLiteral("http://127.0.0.1:%1/x").arg(pushsimtest::closedPort()));
        const QByteArray line = "the previous run did not end cleanly";
        if (endSignal != 0) {
            auto earlier = startClient({QStringLiteral("show_main_view")});
            QVERIFY(QTest::qWaitFor([&] { return CommandChannel::post(1232, 2); }, kWaitMs));
            auto second = startClient({});
            QVERIFY(second->waitForFinished(kWaitMs));
            QCOMPARE(second->exitCode(), 1);
            ::kill(static_cast<pid_t>(earlier->processId()), endSignal);
            QVERIFY(earlier->waitForFinished(kWaitMs));
        }
        QVERIFY(!hsm_->logText().contains(line));
        auto next = startClient({QStringLiteral("show_main_view")});
        QVERIFY(QTest::qWaitFor([&] { return CommandChannel::post(1232, 2); }, kWaitMs));
        QCOMPARE(hsm_->logText().count(line), told ? 1 : 0);
        terminate(*next);
        // Told once: the clean end just made leaves the mark again.
        auto last = startClient({QStringLiteral("show_main_view")});
        QVERIFY(QTest::qWaitFor([&] { return CommandChannel::post(1232, 2); }, kWaitMs));
        QCOMPARE(hsm_->logText().count(line), told ? 1 : 0);
        terminate(*last);
    }

    // A database file that does not open is set aside whole at start-up, and the
    // fetched messages go into a new one.
    void damagedDatabaseIsSetAsideAndFetchesStore() {
        writeMessages(messagesOf("0", {"P-1", "P-2"}));
        startSim();
        recordCert("T1");
        {
            MessageStore store(dbPath(), MessageStore::configuredKey());
            MessageList many;
            for (int i = 0; i < 60; ++i) {
                auto m = std::make_shared<Message>();
                m->sMessageId = "OLD-" + std::to_string(i);
                m->sPubContent = std::string(400, 'p');
                many.push_back(m);
            }
            store.InsertMessages(many);
        }
        QFile file(QString::fromStdString(dbPath()));
        QVERIFY(file.open(QIODevice::ReadWrite));
        QVERIFY(file.size() > 32 * 1024);
        QVERIFY(file.seek(file.size() / 2 / 1024 * 1024));
        file.write(QByteArray(1024, '\x5a'));
        file.close();
        const QByteArray damaged = readFile(file.fileName());

        auto client = startClient({QStringLiteral("req_pub_msg"), QStringLiteral("runend_exit")});
        QVERIFY(QTest::qWaitFor([&] { return !recordsOf(*sim_, "setStatus").isEmpty(); }, kWaitMs));
        QCOMPARE(storedRows("P-1"), 1);
        QCOMPARE(storedRows("P-2"), 1);
        terminate(*client);
        const QStringList moved =
            QDir(home()).entryList({QStringLiteral("zeln_msg.db3.damaged-*")}, QDir::Files);
        QCOMPARE(moved.size(), 1);
        QCOMPARE(readFile(home() + QLatin1Char('/') + moved[0]), damaged);
        QVERIFY(hsm_->logText().contains("set aside as"));
    }

    // Titles, public and private content never reach the log, also when storing
    // fails and the failure is logged.
    void logHoldsNoMessageText() {
        writeMessages("{ \"T1\": [" + markedMessage("M-1") + "," + markedMessage("M-2") +
                      "], \"0\": [" + markedMessage("P-1") + "] }");
        startSim();
        recordCert("T1");
        QVERIFY(hsm_->plugKey(QStringLiteral("key1"),
                              hsm_->makeKeyCertificate(QStringLiteral("张三"), QStringLiteral("T1"),
                                                       QString())) != 0);
        execSql("CREATE TRIGGER refuse BEFORE INSERT ON MESSAGE "
                "BEGIN SELECT RAISE(ABORT, 'insert refused'); END");
        auto refused = startClient({});
        QVERIFY(waitForLog("insert refused"));
        terminate(*refused);
        execSql("DROP TRIGGER refuse");

        auto keyRun = startClient({});
        QVERIFY(QTest::qWaitFor([&] { return storedRows("M-2") == 1; }, kWaitMs));
        terminate(*keyRun);
        auto publicRun =
            startClient({QStringLiteral("req_pub_msg"), QStringLiteral("runend_exit")});
        QVERIFY(QTest::qWaitFor([&] { return storedRows("P-1") == 1; }, kWaitMs));
        terminate(*publicRun);

        const QByteArray log = hsm_->logText();
        QVERIFY(!log.isEmpty());
        for (const char* marker : kMarkers)
            QVERIFY2(!log.contains(marker), log.constData());
        QVERIFY(!log.contains(kChineseMarker.toUtf8()));
        QVERIFY(!log.contains(QByteArray::fromStdString(textcodec::toNarrow(kChineseMarker))));
    }

    void fatalSignalIsReportedAndKeepsItsCause() {
        configure(QStringLiteral("http://127.0.0.1:%1/x").arg(pushsimtest::closedPort()));
        auto client = startClient({QStringLiteral("show_main_view")});
        // The database is made after the crash handler knows the log.
        QVERIFY(QTest::qWaitFor([&] { return QFile::exists(QString::fromStdString(dbPath())); },
                                kWaitMs));
        ::kill(static_cast<pid_t>(client->processId()), SIGSEGV);
        QVERIFY(client->waitForFinished(kWaitMs));
        QCOMPARE(client->exitStatus(), QProcess::CrashExit);
        QVERIFY(client->readAllStandardError().contains("fatal signal SIGSEGV"));
        QVERIFY(hsm_->logText().contains("fatal signal SIGSEGV"));
    }
};

QTEST_GUILESS_MAIN(TestClient)
#include "tst_client.moc"
