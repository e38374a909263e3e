// The client program against a push service that fails the way networks and web
// servers fail, then recovers: zeln_msg runs as a child process in a home of its own,
// against the push-service simulator. Whatever the fault, once it has cleared every
// message served is stored once and acknowledged once, nothing unstored is
// acknowledged, and the client keeps running and fetching.
#include "config/appconfig.h"
#include "store/messagestore.h"
#include "tests/device/softhsm_fixture.h"
#include "tests/tools/pushsimfixture.h"

#include <QFile>
#include <QJsonArray>
#include <QJsonObject>
#include <QProcess>
#include <QRegularExpression>
#include <QSet>
#include <QTemporaryDir>
#include <QTest>
#include <csignal>

using pushsimtest::PushSim;

namespace {

constexpr int kWaitMs = 60000;
// Short, so that a silent service costs the test little.
constexpr const char* kCallDeadline = "3";

QByteArray message(const QByteArray& id, bool withCategory = true) {
    return R"({ "id": ")" + id + "\"" + (withCategory ? R"(, "category": 2)" : "") +
           R"(, "title": "证书到期提醒", "public": "公开内容", "private": "",
              "pubDate": "20141029153005", "expDate": "20301029153005" })";
}

QByteArray messagesOfT1(const QByteArrayList& items) {
    return R"({ "T1": [)" + items.join(',') + "] }";
}

const QByteArray kThreeMessages = messagesOfT1({message("M-1"), message("M-2"), message("M-3")});
// The second message lacks its category: the answer is read up to it.
const QByteArray kBrokenInTheMiddle =
    messagesOfT1({message("M-1"), message("M-2", false), message("M-3")});
const QByteArray kFourMessages =
    messagesOfT1({message("M-1"), message("M-2"), message("M-3"), message("M-4")});

QStringList faulty(QStringList options, const char* operation = nullptr) {
    options << QStringLiteral("--faulty-calls") << QStringLiteral("1");
    if (operation)
        options << QStringLiteral("--faulty-operation") << QLatin1String(operation);
    return options;
}

// What the simulator's record tells: the message ids it served in answers that
// reached the client as written, and how often each id was acknowledged as received
// (status 2) by a receipt that the simulator took.
struct Tally {
    QSet<QString> served;
    QMap<QString, int> acknowledged;
    int queries = 0;
};

Tally tally(const PushSim& sim) {
    static const QRegularExpression receipt(QStringLiteral("id=\"([^\"]*)\" status=\"2\""));
    Tally t;
    for (const QJsonObject& r : sim.records()) {
        const QString operation = r.value(QStringLiteral("operation")).toString();
        t.queries += operation == QLatin1String("queryMessage");
        if (r.value(QStringLiteral("injected")).toBool())
            continue;
        for (const QJsonValue& id : r.value(QStringLiteral("served")).toArray())
            t.served.insert(id.toString());
        if (operation != QLatin1String("setStatus"))
            continue;
        auto it = receipt.globalMatch(r.value(QStringLiteral("document")).toString());
        while (it.hasNext())
            ++t.acknowledged[it.next().captured(1)];
    }
    return t;
}

} // namespace

class TestNetworkFaults : public QObject {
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

    void configure(quint16 port) {
        QFile ini(home() + QStringLiteral("/zeln_msg.ini"));
        QVERIFY(ini.open(QIODevice::WriteOnly | QIODevice::Truncate));
        ini.write("[main]\npkcs11_module=" + QByteArray(SoftHsmFixture::kModule) +
                  "\nendpoint=http://127.0.0.1:" + QByteArray::number(port) +
                  "/mps/services/roroDuvovoVerizov\nclient_id=C1\nrequest_time=3600\n"
                  "call_deadline=" +
                  kCallDeadline + "\n");
        ini.close();
        AppConfig::instance().load();
    }

    void startSim(quint16 port, const QStringList& options) {
        QVERIFY2(sim_->start(QStringList{QStringLiteral("--port"), QString::number(port),
                                         QStringLiteral("--messages"), messagesFile_} +
                             options),
                 qPrintable(sim_->error()));
    }

    void recordCert(const char* trustId) {
        MessageStore store(dbPath(), MessageStore::configuredKey());
        store.CreateTables();
        auto cert = std::make_shared<Cert>();
        cert->sCn = "持有人";
        cert->sTrustId = trustId;
        store.InsertCert(cert);
    }

    int storedRows(const QString& messageId) {
        MessageStore store(dbPath(), MessageStore::configuredKey());
        store.Open(dbPath().c_str());
        auto stmt =
            store.Prepare("SELECT COUNT(*) FROM MESSAGE WHERE MSGID=?", {messageId.toStdString()});
        return stmt && stmt->NextRow() ? stmt->ColumnInt(0) : -1;
    }

    QProcessEnvironment clientEnvironment() const {
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
        env.insert(QStringLiteral("XDG_RUNTIME_DIR"), runtime_->path());
        return env;
    }

    std::unique_ptr<QProcess> startClient(const QStringList& args) {
        auto p = std::make_unique<QProcess>();
        p->setProcessEnvironment(clientEnvironment());
        p->start(QStringLiteral(ZELN_MSG_PATH), args);
        return p;
    }

    // A command to the running client, as other programs send it.
    bool post(int number) {
        QProcess p;
        p.setProcessEnvironment(clientEnvironment());
        p.start(QStringLiteral(ZELN_MSG_PATH), {QStringLiteral("--post"), QString::number(number)});
        return p.waitForFinished(kWaitMs) && p.exitStatus() == QProcess::NormalExit &&
               p.exitCode() == 0;
    }

    void terminate(QProcess& client) {
        ::kill(static_cast<pid_t>(client.processId()), SIGTERM);
        QVERIFY(client.waitForFinished(kWaitMs));
        QCOMPARE(client.exitStatus(), QProcess::NormalExit);
        QCOMPARE(client.exitCode(), 0);
    }

    bool waitForLog(const QByteArray& text) {
        return QTest::qWaitFor([&] { return hsm_->logText().contains(text); }, kWaitMs);
    }

    bool waitUntilAcknowledged(const QStringList& ids) {
        return QTest::qWaitFor(
            [&] {
                const Tally t = tally(*sim_);
                return std::all_of(ids.cbegin(), ids.cend(),
                                   [&](const QString& id) { return t.acknowledged.value(id); });
            },
            kWaitMs);
    }

    // The bar every scenario meets once its fault has cleared.
    void checkEveryServedMessageOnce() {
        const Tally t = tally(*sim_);
        QVERIFY(!t.served.isEmpty());
        for (const QString& id : t.served) {
            QVERIFY2(storedRows(id) == 1, qPrintable(id));
            QVERIFY2(t.acknowledged.value(id) == 1, qPrintable(id));
        }
        for (auto it = t.acknowledged.cbegin(); it != t.acknowledged.cend(); ++it)
            QVERIFY2(storedRows(it.key()) == 1, qPrintable(it.key()));
    }

    // Still running, still fetching: a fetch that brings one more message stores and
    // acknowledges it, and nothing else.
    void checkStillFetching(QProcess& client) {
        QCOMPARE(client.state(), QProcess::Running);
        writeMessages(kFourMessages);
        QVERIFY(post(1230));
        QVERIFY(waitUntilAcknowledged({QStringLiteral("M-4")}));
        QCOMPARE(client.state(), QProcess::Running);
    }

private Q_SLOTS:
    void init() {
        hsm_ = std::make_unique<SoftHsmFixture>();
        QVERIFY2(hsm_->isValid(), qPrintable(hsm_->error()));
        runtime_ = std::make_unique<QTemporaryDir>();
        data_ = std::make_unique<QTemporaryDir>();
        sim_ = std::make_unique<PushSim>();
        messagesFile_ = data_->filePath(QStringLiteral("messages.json"));
        qputenv("XDG_RUNTIME_DIR", runtime_->path().toLocal8Bit());
    }

    void cleanup() {
        sim_.reset();
        hsm_.reset();
    }

    void faultThenRecovery_data() {
        QTest::addColumn<bool>("listening");
        QTest::addColumn<QStringList>("simOptions");
        QTest::addColumn<QByteArray>("messagesDuringFault");
        QTest::addColumn<QByteArray>("faultLog");

        const QByteArray fetchFailed = "fetch of type 1 failed";
        const QByteArray receiptFailed = "MsgServiceService::MessageReceiveFeedBack:";
        QTest::newRow("service refused") << false << QStringList{} << kThreeMessages << fetchFailed;
        QTest::newRow("service silent")
            << true << faulty({QStringLiteral("--silent")}) << kThreeMessages << fetchFailed;
        QTest::newRow("SOAP fault")
            << true << faulty({QStringLiteral("--fault"), QStringLiteral("服务暂停")})
            << kThreeMessages << fetchFailed;
        QTest::newRow("HTTP 503 page")
            << true << faulty({QStringLiteral("--html-page"), QStringLiteral("503")})
            << kThreeMessages << fetchFailed;
        QTest::newRow("HTML page with 200")
            << true << faulty({QStringLiteral("--html-page"), QStringLiteral("200")})
            << kThreeMessages << fetchFailed;
        QTest::newRow("truncated answer")
            << true << faulty({QStringLiteral("--truncate")}) << kThreeMessages << fetchFailed;
        QTest::newRow("malformed answer")
            << true << faulty({QStringLiteral("--malformed")}) << kThreeMessages << fetchFailed;
        QTest::newRow("truncated answer document")
            << true << faulty({QStringLiteral("--truncate-document")}) << kThreeMessages
            << QByteArray("tinyxml2 Parse failed");
        QTest::newRow("broken message in the middle")
            << true << QStringList{} << kBrokenInTheMiddle
            << QByteArray("QueryIntAttribute category failed");
        QTest::newRow("receipt refused with a SOAP fault")
            << true << faulty({QStringLiteral("--fault"), QStringLiteral("忙")}, "setStatus")
            << kThreeMessages << receiptFailed;
        QTest::newRow("receipt answered by an HTTP 502 page")
            << true << faulty({QStringLiteral("--html-page"), QStringLiteral("502")}, "setStatus")
            << kThreeMessages << receiptFailed;
        QTest::newRow("receipt unanswered")
            << true << faulty({QStringLiteral("--silent")}, "setStatus") << kThreeMessages
            << receiptFailed;
    }

    void faultThenRecovery() {
        QFETCH(bool, listening);
        QFETCH(QStringList, simOptions);
        QFETCH(QByteArray, messagesDuringFault);
        QFETCH(QByteArray, faultLog);

        writeMessages(messagesDuringFault);
        recordCert("T1");
        const quint16 port = pushsimtest::closedPort();
        configure(port);
        if (listening)
            startSim(port, simOptions);
        auto client = startClient({QStringLiteral("req_all_msg")});
        QVERIFY2(waitForLog(faultLog), hsm_->logText().constData());

        // The fault clears; the next fetch runs.
        writeMessages(kThreeMessages);
        if (!listening)
            startSim(port, {});
        QVERIFY(post(1230));
        QVERIFY2(waitUntilAcknowledged(
                     {QStringLiteral("M-1"), QStringLiteral("M-2"), QStringLiteral("M-3")}),
                 hsm_->logText().constData());
        checkStillFetching(*client);
        checkEveryServedMessageOnce();
        terminate(*client);
    }

    // The periodic fetch (command 1230 starts the same fetch as its timer) and the
    // fetch of a key that has just been read ask for the same messages at once: the
    // simulator holds the first answer back until the second request is on its way.
    void overlappingFetches() {
        writeMessages(messagesOfT1({message("M-1"), message("M-2")}));
        const quint16 port = pushsimtest::closedPort();
        configure(port);
        startSim(port, faulty({QStringLiteral("--delay"), QStringLiteral("2000")}));
        QVERIFY(hsm_->plugKey(QStringLiteral("key1"),
                              hsm_->makeKeyCertificate(QStringLiteral("张三"), QStringLiteral("T1"),
                                                       QString())) != 0);
        auto client = startClient({});
        QVERIFY(QTest::qWaitFor([&] { return tally(*sim_).queries == 1; }, kWaitMs));
        QVERIFY(post(1230));
        QVERIFY(QTest::qWaitFor([&] { return tally(*sim_).queries == 2; }, kWaitMs));
        QVERIFY(waitUntilAcknowledged({QStringLiteral("M-1"), QStringLiteral("M-2")}));

        checkStillFetching(*client);
        checkEveryServedMessageOnce();
        const QList<QJsonObject> records = sim_->records();
        QVERIFY(records[0]
                    .value(QStringLiteral("document"))
                    .toString()
                    .contains(QLatin1String("<cert id=\"T1\"")));
        terminate(*client);
    }
};

QTEST_GUILESS_MAIN(TestNetworkFaults)
#include "tst_networkfaults.moc"
