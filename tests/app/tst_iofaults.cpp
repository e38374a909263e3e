// Failing I/O one call at a time, as a failing disk would: a test VFS under the cipher
// fails the Nth read, write, sync or lock (EIO), or the Nth write or sync (ENOSPC), for
// N = 1, 2, ... until a cycle runs without reaching N. Across one fetch -> store ->
// receipt -> outbox cycle, and across the re-key of an older client's file. After each
// failure the process is still there, the file opens and is whole, every message the
// service was told of is in it, and the next fetch (or start) brings the rest.
#include "app/newmessages.h"
#include "remote/remote_tasks.h"
#include "store/databasekey.h"
#include "store/messagestore.h"
#include "tasks/taskmanager.h"
#include "tests/store/faultvfs.h"
#include "tests/tools/pushsimfixture.h"

#include <QApplication>
#include <QJsonObject>
#include <QPointer>
#include <QRegularExpression>
#include <QSet>
#include <QTemporaryDir>
#include <QTest>

using faultvfs::Fault;

Q_DECLARE_METATYPE(Fault)

namespace {

const QByteArray kBuiltIn =
    QByteArray::fromHex("51f018184e52abc546c3a030f4dcfc4024a2e089fc30c82cc8abc368cbee");

const QByteArray kMessages = R"({
  "0": [ { "id": "P-1", "category": 1, "title": "t", "public": "p", "private": "",
           "pubDate": "20141029153005", "expDate": "20301029153005" },
         { "id": "P-2", "category": 1, "title": "t", "public": "p", "private": "",
           "pubDate": "20141029153005", "expDate": "20301029153005" },
         { "id": "P-3", "category": 1, "title": "t", "public": "p", "private": "",
           "pubDate": "20141029153005", "expDate": "20301029153005" } ] })";

template <class Task, class Reader>
bool runToIdle(Task* task, Reader read) {
    QPointer<Task> alive(task);
    bool idle = false;
    QObject::connect(task, &TaskBase::sigStatusUpdate, task, [&](Int, TaskStatus s) {
        if (s != TaskIdle)
            return;
        read(*task);
        idle = true;
    });
    task->start(false);
    return QTest::qWaitFor([&] { return idle && alive.isNull(); }, 30000);
}

bool wholeFile(const std::string& path, const QByteArray& key) {
    SQLiteWrapper db(key.constData(), key.size());
    db.Open(path.c_str());
    auto check = db.Prepare("PRAGMA integrity_check");
    return check && check->NextRow() && check->ColumnText(0) == "ok";
}

QSet<QString> storedIds(const std::string& path) {
    QSet<QString> ids;
    MessageList all;
    MessageStore(path, kBuiltIn).ListAllMessages(all);
    for (const MessagePtr& m : all)
        ids.insert(QString::fromStdString(m->sMessageId));
    return ids;
}

} // namespace

class TestIoFaults : public QObject {
    Q_OBJECT

    pushsimtest::ClientHome home_;
    pushsimtest::PushSim sim_;
    QTemporaryDir data_;
    std::string path_ = MessageStore::kFileName;
    QByteArray emptyFile_;

    // Receipts the service took, per message id, in the record from index `from` on.
    QMap<QString, int> receipts(int from = 0) const {
        static const QRegularExpression receipt(QStringLiteral("id=\"([^\"]+)\" status=\"2\""));
        QMap<QString, int> counts;
        const QList<QJsonObject> records = sim_.records();
        for (int i = from; i < records.size(); ++i) {
            const QString document = records[i].value(QStringLiteral("document")).toString();
            for (auto it = receipt.globalMatch(document); it.hasNext();)
                ++counts[it.next().captured(1)];
        }
        return counts;
    }

    void freshFile() {
        QFile::remove(QString::fromStdString(path_));
        QFile::remove(QString::fromStdString(path_ + "-journal"));
        QFile file(QString::fromStdString(path_));
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write(emptyFile_);
    }

    // One fetch of the public messages, those new stored with their receipts owed, the
    // outbox drained: what the client does after each fetch.
    void cycle() {
        auto* fetch = TaskManager::instance().create<RemoteGetMsgTask>();
        fetch->setTaskType(RemoteGetMsgTask::kPublic);
        MessageList fetched;
        QVERIFY(runToIdle(fetch, [&](RemoteGetMsgTask& t) { fetched = t.messages; }));
        {
            MessageStore store(path_, kBuiltIn);
            const MessageList fresh = newmessages::selectNew(store, fetched);
            store.StoreFetched(fresh, outbox::now());
        }
        auto* drain = TaskManager::instance().create<RemoteOutboxTask>();
        QVERIFY(runToIdle(drain, [](RemoteOutboxTask&) {}));
    }

private Q_SLOTS:
    void initTestCase() {
        faultvfs::install();
        QVERIFY2(sim_.start(
                     {QStringLiteral("--messages"), pushsimtest::writeMessages(data_, kMessages)}),
                 qPrintable(sim_.error()));
        home_.configure({{QStringLiteral("endpoint"), sim_.url()},
                         {QStringLiteral("client_id"), QStringLiteral("C")}});
        MessageStore(path_, kBuiltIn).CreateTables();
        QFile file(QString::fromStdString(path_));
        QVERIFY(file.open(QIODevice::ReadOnly));
        emptyFile_ = file.readAll();
    }

    void fetchCycle_data() {
        QTest::addColumn<Fault>("fault");
        QTest::newRow("EIO") << Fault::Eio;
        QTest::newRow("ENOSPC") << Fault::Enospc;
    }

    void fetchCycle() {
        QFETCH(Fault, fault);
        const QSet<QString> served{QStringLiteral("P-1"), QStringLiteral("P-2"),
                                   QStringLiteral("P-3")};
        long n = 1;
        for (;; ++n) {
            freshFile();
            const int from = static_cast<int>(sim_.records().size());
            faultvfs::arm(fault, n);
            cycle();
            faultvfs::disarm();
            if (!faultvfs::fired())
                break;
            const QString at = QStringLiteral("call %1").arg(n);
            QVERIFY2(wholeFile(path_, kBuiltIn), qPrintable(at));
            // Every message the service was told of is kept.
            for (const QString& id : receipts(from).keys())
                QVERIFY2(storedIds(path_).contains(id), qPrintable(at + QStringLiteral(": ") + id));
            // The next fetch brings the rest, each once, and tells the service.
            cycle();
            QCOMPARE(storedIds(path_), served);
            MessageStore store(path_, kBuiltIn);
            QCOMPARE(store.CountOwedReports(), 0);
            const QMap<QString, int> taken = receipts(from);
            QCOMPARE(QSet<QString>(taken.keyBegin(), taken.keyEnd()), served);
        }
        qInfo("%ld injection points across a fetch cycle", n - 1);
        QVERIFY(n > 10);
    }

    void rekey_data() { fetchCycle_data(); }

    void rekey() {
        QFETCH(Fault, fault);
        const std::string path = "rekey.db3";
        long n = 1;
        for (;; ++n) {
            QFile::remove(QString::fromStdString(path));
            QFile::remove(QString::fromStdString(path + "-journal"));
            QFile::remove(QString::fromStdString(path + ".key"));
            MessageList list;
            for (int i = 0; i < 12; ++i) {
                auto m = std::make_shared<Message>();
                m->sMessageId = "R-" + std::to_string(i);
                m->sTrustId = "0";
                m->sPubContent = std::string(1500, 'r');
                list.push_back(m);
            }
            MessageStore(path, kBuiltIn).CreateTables();
            MessageStore(path, kBuiltIn).InsertMessages(list);
            QByteArray kept;
            databasekey::Keeper keeper;
            keeper.read = [&] {
                databasekey::Secret secret;
                secret.state =
                    kept.isEmpty() ? databasekey::Secret::Missing : databasekey::Secret::Found;
                secret.key = kept;
                return secret;
            };
            keeper.write = [&](const QByteArray& key) {
                kept = key;
                return true;
            };
            faultvfs::arm(fault, n);
            databasekey::choose(path, kBuiltIn, keeper);
            faultvfs::disarm();
            if (!faultvfs::fired())
                break;
            // The next start.
            const databasekey::Choice next = databasekey::choose(path, kBuiltIn, keeper);
            const QString at = QStringLiteral("call %1").arg(n);
            QVERIFY2(next.own, qPrintable(at));
            QVERIFY2(wholeFile(path, next.key), qPrintable(at));
            MessageList all;
            MessageStore(path, next.key).ListAllMessages(all);
            QCOMPARE(all.size(), list.size());
        }
        qInfo("%ld injection points across the re-key", n - 1);
        QVERIFY(n > 10);
    }
};

int main(int argc, char** argv) {
    // Every injection point is a whole cycle: far longer than one test function's
    // default bound.
    qputenv("QTEST_FUNCTION_TIMEOUT", "900000");
    QApplication app(argc, argv);
    TestIoFaults test;
    return QTest::qExec(&test, argc, argv);
}
#include "tst_iofaults.moc"
