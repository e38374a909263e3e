/*
 * Tests the fetch reaction against a real message store in a temporary folder. Before each test
 * function, and before each data row, init gives it a fresh file. A test seeds stored or deleted
 * rows, asks selectNew what a fetch brings that the store lacks, then has storeAndConfirm insert
 * those and return what was stored. The failure cases hold the file from a second connection so
 * the insert fails, release it, and expect the same messages new again. OwedReceipts and the
 * message-id index are checked on their own.
 */
#include "app/fetchreaction.h"
#include "store/messagestore.h"
#include "tests/tools/pushsimfixture.h"

#include <QFile>
#include <QTemporaryDir>
#include <QTest>

using pushsimtest::messageWithId;

namespace {

// Aborts every insert into MESSAGE, so the store's own write fails while reads still work.
constexpr const char* kRefuseInserts =
    "CREATE TRIGGER refuse BEFORE INSERT ON MESSAGE BEGIN SELECT RAISE(ABORT, 'refused'); END";

const QByteArray kKey = QByteArray::fromHex("00112233445566778899aabbccddeeff");

// Trust id T1 and the id as title; everything else comes from messageWithId.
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

// Yields 0 when the statement fails or returns no row, so a failing query reads as not stored.
int rowsWithId(MessageStore& store, const char* id) {
    int rows = 0;
    auto stmt = store.Prepare("SELECT COUNT(*) FROM MESSAGE WHERE MSGID=?", {string_t(id)});
    if (stmt && stmt->NextRow())
        rows = stmt->ColumnInt(0);
    return rows;
}

} // namespace

class TestFetchReaction : public QObject {
    Q_OBJECT

private:
    QTemporaryDir dir_;
    std::string file_;
    pushsimtest::ClientHome home_;

    // Each call opens a new MessageStore on the same file and key; no connection is shared between
    // steps.
    MessageStore store() { return MessageStore(file_, kKey); }

private Q_SLOTS:
    // Removes the previous function's file before creating the tables, so no rows carry over
    // between tests or data rows.
    void init() {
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
        // A, B, A, A yields A, B: repeats within one fetch are dropped and first-seen order is
        // kept.
        QTest::newRow("twice in one fetch")
            << QByteArrayList{} << QByteArrayList{} << QByteArrayList{"A", "B", "A", "A"}
            << QByteArrayList{"A", "B"};
        QTest::newRow("stored before") << QByteArrayList{"A"} << QByteArrayList{}
                                       << QByteArrayList{"A", "B"} << QByteArrayList{"B"};
        // A marked deleted still counts as stored, so only B is new, and only once.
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
        // Deleted ids are inserted first, so they have a MID that can be marked deleted.
        s.InsertMessages(messages(stored + deleted));
        for (const QByteArray& id : deleted) {
            std::int64_t mid = 0;
            QVERIFY(s.MessageExists(id.toStdString(), &mid));
            s.DeleteMessages({static_cast<uInt>(mid)});
        }

        const MessageList fresh = fetchreaction::selectNew(s, messages(fetched));
        QCOMPARE(ids(fresh), expected);
        const MessageList confirmed = fetchreaction::storeAndConfirm(s, fresh);
        QCOMPARE(ids(confirmed), expected);
        // Every fetched id, whether new, repeated or stored before, ends with exactly one row.
        for (const QByteArray& id : fetched)
            QCOMPARE(rowsWithId(s, id.constData()), 1);
        for (const MessagePtr& m : confirmed)
            QVERIFY(m->uMID > 0);
    }

    // Owed messages ride along with the next receipt, each id once, and are owed no
    // more afterwards: a second receipt for them would count them twice.
    void owedReceiptsGoOutOnce() {
        fetchreaction::OwedReceipts owed;
        owed.owe(messages({"A", "B"}));
        owed.owe(messages({"A"}));
        // A is owed twice and B once; B also rides in the receipt. Settling returns B, C, then A
        // once, and B is not repeated.
        QCOMPARE(ids(owed.settle(messages({"B", "C"}))), (QByteArrayList{"B", "C", "A"}));
        QVERIFY(owed.empty());
        QCOMPARE(ids(owed.settle({})), QByteArrayList{});
    }

    // A failed insert confirms nothing, so nothing is acknowledged; the messages stay
    // new for the next fetch.
    void failedStoreConfirmsNothing_data() {
        QTest::addColumn<QString>("failure");
        QTest::newRow("insert refused") << QStringLiteral("refused");
        QTest::newRow("locked past the time-out") << QStringLiteral("locked");
    }

    void failedStoreConfirmsNothing() {
        QFETCH(QString, failure);
        MessageStore locker = store();
        // This connection stays open for the whole function, so its trigger or transaction
        // outlives the inner store.
        locker.Open(file_.c_str());
        if (failure == QLatin1String("refused"))
            locker.Exec(kRefuseInserts);
        else
            locker.Exec("BEGIN IMMEDIATE");
        const MessageList fetched = messages({"A", "B"});
        {
            MessageStore s = store();
            const MessageList fresh = fetchreaction::selectNew(s, fetched);
            QVERIFY(fetchreaction::storeAndConfirm(s, fresh).empty());
        }
        locker.Exec(failure == QLatin1String("refused") ? "DROP TRIGGER refuse" : "ROLLBACK");

        MessageStore s = store();
        const MessageList fresh = fetchreaction::selectNew(s, fetched);
        QCOMPARE(ids(fresh), (QByteArrayList{"A", "B"}));
        QCOMPARE(ids(fetchreaction::storeAndConfirm(s, fresh)), (QByteArrayList{"A", "B"}));
    }

    void createTablesIndexesTheMessageId() {
        MessageStore s = store();
        s.Open(file_.c_str());
        // Column 3 of each plan row holds its detail text; the rows are joined and searched for
        // the index name.
        auto stmt = s.Prepare("EXPLAIN QUERY PLAN SELECT COUNT(*), MID FROM MESSAGE WHERE MSGID=?",
                              {string_t("A")});
        QVERIFY(stmt);
        QString plan;
        while (stmt->NextRow())
            plan += QString::fromStdString(stmt->ColumnText(3));
        QVERIFY2(plan.contains(QLatin1String("INDEX MESSAGE_MSGID")), qPrintable(plan));
    }
};

QTEST_GUILESS_MAIN(TestFetchReaction)
#include "tst_fetchreaction.moc"
