/*
 * Tests the step that picks the not-yet-stored messages out of one fetch, and the store call that
 * writes them together with the receipts they are owed. Each test starts from a fresh file with
 * its tables made, builds messages from bare ids, runs newmessages::selectNew and then
 * MessageStore::StoreFetched, and counts MESSAGE and OUTBOX rows with SQL. The failure cases first
 * make a second connection refuse or block writes, then lift that and check that the same fetch
 * stores cleanly.
 */
#include "app/newmessages.h"
#include "store/messagestore.h"
#include "tests/tools/pushsimfixture.h"

#include <QFile>
#include <QTemporaryDir>
#include <QTest>

using pushsimtest::messageWithId;

namespace {

// Aborts every insert into MESSAGE, so StoreFetched fails at its first message.
constexpr const char* kRefuseInserts =
    "CREATE TRIGGER refuse BEFORE INSERT ON MESSAGE BEGIN SELECT RAISE(ABORT, 'refused'); END";
// Refuses the receipt of the second message only: the first message and its receipt
// are written by then.
constexpr const char* kRefuseSecondReceipt =
    "CREATE TRIGGER refuse BEFORE INSERT ON OUTBOX WHEN NEW.MSGID='B' BEGIN "
    "SELECT RAISE(ABORT, 'refused'); END";

// Every store on the test file opens with this key, so that each connection reads the same file.
const QByteArray kKey = QByteArray::fromHex("00112233445566778899aabbccddeeff");

// Every test message carries trust id T1, and its title is its id.
MessagePtr message(const char* id) {
    MessagePtr m = messageWithId(id);
    m->sTrustId = "T1";
    m->sTitle = id;
    return m;
}

MessageList messages(const QByteArrayList& ids) {
    MessageList list;
    for (const QByteArray& id : ids)
        list.push_back(message(id.constData()));
    return list;
}

QByteArrayList ids(const MessageList& list) {
    QByteArrayList out;
    for (const MessagePtr& m : list)
        out.append(QByteArray::fromStdString(m->sMessageId));
    return out;
}

// Returns the first column of the first row, or 0 when Prepare gives no statement or no row comes
// back.
int countOf(MessageStore& store, const char* sql, const char* id) {
    int rows = 0;
    auto stmt = store.Prepare(sql, {string_t(id)});
    if (stmt && stmt->NextRow())
        rows = stmt->ColumnInt(0);
    return rows;
}

int rowsWithId(MessageStore& store, const char* id) {
    return countOf(store, "SELECT COUNT(*) FROM MESSAGE WHERE MSGID=?", id);
}

// KIND 2 rows are the receipts that StoreFetched writes for the messages it stores.
int receiptsOwed(MessageStore& store, const char* id) {
    return countOf(store, "SELECT COUNT(*) FROM OUTBOX WHERE KIND=2 AND MSGID=?", id);
}

} // namespace

class TestNewMessages : public QObject {
    Q_OBJECT

private:
    QTemporaryDir dir_;
    std::string file_;
    pushsimtest::ClientHome home_;

    // Each call gives a separate MessageStore on the same file and key, so a test can hold several
    // at once.
    MessageStore store() { return MessageStore(file_, kKey); }

private Q_SLOTS:
    void init() {
        // The temporary directory lives as long as the test object, so the file is removed before
        // each test function and no rows carry over from one to the next.
        file_ = dir_.filePath(QStringLiteral("zeln_msg.db3")).toStdString();
        QFile::remove(QString::fromStdString(file_));
        store().CreateTables();
    }

    void selectNew_data() {
        QTest::addColumn<QByteArrayList>("stored");
        QTest::addColumn<QByteArrayList>("deleted"); // stored, then marked deleted
        QTest::addColumn<QByteArrayList>("fetched");
        QTest::addColumn<QByteArrayList>("expected");

        QTest::newRow("all new") << QByteArrayList{} << QByteArrayList{} << QByteArrayList{"A", "B"}
                                 << QByteArrayList{"A", "B"};
        QTest::newRow("twice in one fetch")
            << QByteArrayList{} << QByteArrayList{} << QByteArrayList{"A", "B", "A", "A"}
            << QByteArrayList{"A", "B"};
        QTest::newRow("stored before") << QByteArrayList{"A"} << QByteArrayList{}
                                       << QByteArrayList{"A", "B"} << QByteArrayList{"B"};
        // A is stored and then marked deleted, so it is still known: fetching A, B, B gives only
        // B, once.
        QTest::newRow("deleted counts as stored")
            << QByteArrayList{} << QByteArrayList{"A"} << QByteArrayList{"A", "B", "B"}
            << QByteArrayList{"B"};
        QTest::newRow("nothing fetched")
            << QByteArrayList{"A"} << QByteArrayList{} << QByteArrayList{} << QByteArrayList{};
    }

    void selectNew() {
        QFETCH(QByteArrayList, stored);
        QFETCH(QByteArrayList, deleted);
        QFETCH(QByteArrayList, fetched);
        QFETCH(QByteArrayList, expected);
        MessageStore s = store();
        s.InsertMessages(messages(stored + deleted));
        // Each deleted id is looked up for its MID, which DeleteMessages takes instead of the
        // message id.
        for (const QByteArray& id : deleted) {
            std::int64_t mid = 0;
            QVERIFY(s.MessageExists(id.toStdString(), &mid));
            s.DeleteMessages({static_cast<uInt>(mid)});
        }

        const MessageList fresh = newmessages::selectNew(s, messages(fetched));
        QCOMPARE(ids(fresh), expected);
        QVERIFY(s.StoreFetched(fresh, 1000));
        // Duplicates included, each fetched id ends with exactly one row; for example, fetching A,
        // B, A, A leaves one A and one B.
        for (const QByteArray& id : fetched)
            QCOMPARE(rowsWithId(s, id.constData()), 1);
        // A receipt is owed for what this fetch stored, and for nothing stored before.
        for (const QByteArray& id : fetched)
            QCOMPARE(receiptsOwed(s, id.constData()), expected.contains(id) ? 1 : 0);
    }

    // The messages and their receipts are written together: whichever part fails,
    // neither is in the file, and the messages stay new for the next fetch.
    void failedStoreOwesNothing_data() {
        QTest::addColumn<QByteArray>("failure");
        QTest::newRow("insert refused") << QByteArray(kRefuseInserts);
        QTest::newRow("receipt refused") << QByteArray(kRefuseSecondReceipt);
        // The locker takes the write lock and keeps it, so StoreFetched waits out its busy
        // time-out and fails.
        QTest::newRow("locked past the time-out") << QByteArray("BEGIN IMMEDIATE");
    }

    void failedStoreOwesNothing() {
        QFETCH(QByteArray, failure);
        MessageStore locker = store();
        locker.Open(file_.c_str());
        locker.Exec(failure.constData());
        const MessageList fetched = messages({"A", "B"});
        {
            MessageStore s = store();
            const MessageList fresh = newmessages::selectNew(s, fetched);
            QVERIFY(!s.StoreFetched(fresh, 1000));
        }
        // Lifts the failure: rolls back the held transaction, or drops the trigger.
        locker.Exec(failure.startsWith("BEGIN") ? "ROLLBACK" : "DROP TRIGGER refuse");

        MessageStore s = store();
        for (const char* id : {"A", "B"}) {
            QCOMPARE(rowsWithId(s, id), 0);
            QCOMPARE(receiptsOwed(s, id), 0);
        }
        // Nothing of the failed attempt remains, so both ids are new again, and storing them now
        // owes one receipt each.
        const MessageList fresh = newmessages::selectNew(s, fetched);
        QCOMPARE(ids(fresh), (QByteArrayList{"A", "B"}));
        QVERIFY(s.StoreFetched(fresh, 1000));
        QCOMPARE(receiptsOwed(s, "A") + receiptsOwed(s, "B"), 2);
    }

    void createTablesIndexesTheMessageId() {
        MessageStore s = store();
        s.Open(file_.c_str());
        auto stmt = s.Prepare("EXPLAIN QUERY PLAN SELECT COUNT(*), MID FROM MESSAGE WHERE MSGID=?",
                              {string_t("A")});
        QVERIFY(stmt);
        QString plan;
        while (stmt->NextRow())
            plan += QString::fromStdString(stmt->ColumnText(3));
        QVERIFY2(plan.contains(QLatin1String("INDEX MESSAGE_MSGID")), qPrintable(plan));
    }
};

QTEST_GUILESS_MAIN(TestNewMessages)
#include "tst_newmessages.moc"
