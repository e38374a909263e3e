// Fetches whose answers come while the whole-file check of an unclean start runs: the
// file may yet be set aside, so nothing of them is stored and no receipt goes out; once
// the check has ended the same fetches run again (public, all remembered certificates,
// the key's certificate), and the messages are stored and acknowledged once. Nor do the
// earlier run's owed receipt or its unindexed message get written or sent meanwhile: the
// outbox and the search catch-up wait for the check too. The check's result reaches the
// client only through its event loop, so until that runs the check is still under way.
#include "app/zelnmessageapp.h"
#include "config/appconfig.h"
#include "remote/remote_tasks.h"
#include "store/messagestore.h"
#include "store/outbox.h"
#include "tasks/taskmanager.h"
#include "tests/tools/pushsimfixture.h"

#include <QJsonObject>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTest>
#include <QThread>

namespace {

// Public messages, those of the remembered certificate T1, and those of T2, the key's
// certificate, which only a fetch of that certificate asks for.
const QByteArrayList kServed{"P-1", "P-2", "A-1", "K-1"};

const QByteArray kMessages = R"({
  "0":  [ { "id": "P-1", "category": 1, "title": "t", "public": "p", "private": "",
            "pubDate": "20141029153005", "expDate": "20301029153005" },
          { "id": "P-2", "category": 1, "title": "t", "public": "p", "private": "",
            "pubDate": "20141029153005", "expDate": "20301029153005" } ],
  "T1": [ { "id": "A-1", "category": 2, "title": "t", "public": "p", "private": "s",
            "pubDate": "20141029153005", "expDate": "20301029153005" } ],
  "T2": [ { "id": "K-1", "category": 2, "title": "t", "public": "p", "private": "s",
            "pubDate": "20141029153005", "expDate": "20301029153005" } ] })";

pushsimtest::PushSim* gSim = nullptr;
int gRowsDuringCheck = -1;
int gOwedDuringCheck = -1;
int gIndexedDuringCheck = -1;
int gReceiptsDuringCheck = -1;

QString home() {
    return QString::fromLocal8Bit(qgetenv("ZELN_HOME"));
}

std::string databasePath() {
    return QFile::encodeName(home() + QStringLiteral("/zeln_msg.db3")).toStdString();
}

int countOf(const char* sql) {
    MessageStore store(databasePath(), MessageStore::configuredKey());
    store.Open(databasePath().c_str());
    auto stmt = store.Prepare(sql);
    return stmt && stmt->NextRow() ? stmt->ColumnInt(0) : -1;
}

QByteArray logText() {
    QFile f(home() + QStringLiteral("/zeln_msg.log"));
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

// How often the service took the receipt of each message.
QMap<QByteArray, int> receiptsTaken() {
    static const QRegularExpression receipt(QStringLiteral("id=\"([^\"]+)\" status=\"2\""));
    QMap<QByteArray, int> counts;
    for (const QJsonObject& record : gSim->records()) {
        if (record.value(QStringLiteral("operation")).toString() != QLatin1String("setStatus"))
            continue;
        const QString document = record.value(QStringLiteral("document")).toString();
        for (auto it = receipt.globalMatch(document); it.hasNext();)
            ++counts[it.next().captured(1).toUtf8()];
    }
    return counts;
}

// The answer of a fetch, as the fetch task leaves it, handed to the client on the GUI
// thread without running its event loop.
void answerFetch(ZELNMessageApp& app, Int type, const char* trustId, const QByteArrayList& ids) {
    RemoteGetMsgTask fetched;
    fetched.setTaskType(type);
    if (type == RemoteGetMsgTask::kOneCert)
        fetched.setCert(pushsimtest::certWithTrustId(trustId));
    for (const QByteArray& id : ids) {
        auto m = pushsimtest::messageWithId(id.constData());
        m->sTrustId = trustId;
        m->PublishTime.parse("2014-10-29 15:30:05");
        m->ExpireTime.parse("2030-10-29 15:30:05");
        fetched.messages.push_back(m);
    }
    QObject::connect(&fetched, &TaskBase::sigStatusUpdate, &app,
                     &ZELNMessageApp::slotRemoteGetMsgTaskStatusUpdate, Qt::DirectConnection);
    Q_EMIT fetched.sigStatusUpdate(type, TaskIdle);
}

} // namespace

class TestFetchDuringCheck : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void nothingIsWrittenOrSentDuringTheCheck() {
        QCOMPARE(gRowsDuringCheck, 1);
        QCOMPARE(gOwedDuringCheck, 1);
        QCOMPARE(gIndexedDuringCheck, 0);
        QCOMPARE(gReceiptsDuringCheck, 0);
        QVERIFY2(logText().contains("held back until the database check ends"),
                 logText().constData());
    }

    void theFetchesRunAgainAfterTheCheck() {
        QVERIFY(
            QTest::qWaitFor([] { return receiptsTaken().size() == kServed.size() + 1; }, 30000));
        QVERIFY(QTest::qWaitFor([] { return TaskManager::instance().liveTaskCount() == 0; }));
        QCOMPARE(receiptsTaken(), (QMap<QByteArray, int>{
                                      {"O-1", 1}, {"P-1", 1}, {"P-2", 1}, {"A-1", 1}, {"K-1", 1}}));
        QCOMPARE(countOf("SELECT COUNT(*) FROM MESSAGE"), int(kServed.size()) + 1);
        QCOMPARE(countOf("SELECT COUNT(DISTINCT MSGID) FROM MESSAGE"), int(kServed.size()) + 1);
        QCOMPARE(countOf("SELECT COUNT(*) FROM OUTBOX"), 0);
    }

    void theSearchIndexCatchesUpAfterTheCheck() {
        QVERIFY(QTest::qWaitFor(
            [] { return countOf("SELECT COUNT(*) FROM MESSAGE_SEARCH") == kServed.size() + 1; },
            30000));
    }
};

int main(int argc, char** argv) {
    QTemporaryDir home;
    QTemporaryDir runtime;
    QTemporaryDir data;
    qputenv("ZELN_HOME", home.path().toLocal8Bit());
    qputenv("XDG_RUNTIME_DIR", runtime.path().toLocal8Bit());
    qputenv("QT_QPA_PLATFORM", "offscreen");
    // A database from an earlier run and no clean-end mark: the start owes the check. The
    // run stored a message and ended before it was indexed or its receipt sent.
    {
        MessageStore earlier(databasePath(), QByteArray::fromHex(AppConfig::kDefaultDbKeyHex));
        earlier.CreateTables();
        CertPtr remembered = pushsimtest::certWithTrustId("T1");
        remembered->sCn = "T1";
        earlier.InsertCert(remembered);
        auto owed = pushsimtest::messageWithId("O-1");
        owed->sTrustId = "T1";
        owed->PublishTime.parse("2014-10-29 15:30:05");
        owed->ExpireTime.parse("2030-10-29 15:30:05");
        if (!earlier.StoreFetched({owed}, outbox::now()))
            return 2;
    }

    // Started with a start word that reads no key and fetches nothing.
    char word[] = "show_main_view";
    char* appArgv[] = {argv[0], word, nullptr};
    int appArgc = 2;
    ZELNMessageApp app(appArgc, appArgv);
    pushsimtest::PushSim sim;
    gSim = &sim;
    if (!sim.start({QStringLiteral("--messages"), pushsimtest::writeMessages(data, kMessages)}))
        return 2;
    QFile ini(home.filePath(QStringLiteral("zeln_msg.ini")));
    if (!ini.open(QIODevice::WriteOnly))
        return 2;
    ini.write(QStringLiteral("[main]\nendpoint=%1\nrequest_time=86400\n"
                             "pkcs11_module=/nonexistent/module.so\n")
                  .arg(sim.url())
                  .toUtf8());
    ini.close();
    if (!app.start())
        return 2;
    answerFetch(app, RemoteGetMsgTask::kPublic, "0", {"P-1", "P-2"});
    answerFetch(app, RemoteGetMsgTask::kAllCerts, "T1", {"A-1"});
    answerFetch(app, RemoteGetMsgTask::kOneCert, "T2", {"K-1"});
    // Time for the outbox and the catch-up to have gone, were they not held back.
    QThread::msleep(500);
    gRowsDuringCheck = countOf("SELECT COUNT(*) FROM MESSAGE");
    gOwedDuringCheck = countOf("SELECT COUNT(*) FROM OUTBOX");
    gIndexedDuringCheck = countOf("SELECT COUNT(*) FROM MESSAGE_SEARCH");
    gReceiptsDuringCheck = int(receiptsTaken().size());
    TestFetchDuringCheck test;
    const int result = QTest::qExec(&test, argc, argv);
    TaskManager::instance().waitForLiveTasks(60000);
    return result;
}
#include "tst_fetchduringcheck.moc"
