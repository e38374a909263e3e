// The table of reports owed to the service, inside the message database: it comes to
// files made before it, leaves what older clients do with the file untouched, gives
// the reports back in the order they were made and stays bounded.
#include "store/messagestore.h"

#include <QTemporaryDir>
#include <QTest>

namespace {

const QByteArray kKey = QByteArray::fromHex("00112233445566778899aabbccddeeff");

// The statements of a client that knows only the two tables.
constexpr const char* kOlderMessageTable =
    "CREATE TABLE IF NOT EXISTS [MESSAGE] ([MID] INTEGER NOT NULL PRIMARY KEY AUTOINCREMENT, "
    "[MSGID] TEXT, [TRUSTID] TEXT NOT NULL DEFAULT '0', [TITLE] TEXT, [PUB_CONTENT] TEXT, "
    "[PRIV_CONTENT] TEXT, [PUBDATE] INTEGER NOT NULL, [EXPDATE] INTEGER NOT NULL, [STATUS] "
    "INTEGER NOT NULL DEFAULT 0,[DELETE_STATUS] INTEGER NOT NULL DEFAULT 0)";
constexpr const char* kOlderCertTable =
    "CREATE TABLE IF NOT EXISTS [CERT] ([CID] INTEGER NOT NULL PRIMARY KEY AUTOINCREMENT, [CN] "
    "TEXT NOT NULL,[TRUSTID] TEXT NOT NULL DEFAULT '0', [LAST_USE_TIME] INTEGER NOT "
    "NULL,[DELETE_STATUS] INTEGER NOT NULL DEFAULT 0)";
constexpr const char* kOlderInsert =
    "INSERT INTO MESSAGE (MSGID,TRUSTID,TITLE,PUB_CONTENT,PRIV_CONTENT, PUBDATE, EXPDATE, "
    "STATUS,DELETE_STATUS) VALUES('%s','T1','t','p','',1717200000, %lld, 0,0)";

constexpr std::int64_t kNow = 1900000000;
constexpr std::int64_t kFuture = kNow + 86400;

MessagePtr message(const char* id, std::int64_t expires = kFuture) {
    auto m = std::make_shared<Message>();
    m->sMessageId = id;
    m->sTrustId = "T1";
    m->PublishTime.setSeconds(1717200000);
    m->ExpireTime.setSeconds(expires);
    return m;
}

outbox::Report report(const char* id, int kind, std::int64_t madeAt = kNow) {
    outbox::Report r;
    r.messageId = id;
    r.kind = kind;
    r.madeAt = madeAt;
    return r;
}

} // namespace

class TestOutbox : public QObject {
    Q_OBJECT

private:
    QTemporaryDir dir_;
    std::string file_;

    MessageStore store() { return MessageStore(file_, kKey); }

    void execAsOlderClient(const std::string& sql) {
        MessageStore db = store();
        QVERIFY(db.Open(file_.c_str()));
        db.Exec(sql.c_str());
    }

    QStringList owed() {
        std::vector<outbox::Report> reports;
        if (!store().ListOwedReports(reports, 100))
            return {QStringLiteral("failed")};
        QStringList out;
        for (const outbox::Report& r : reports)
            out << QStringLiteral("%1:%2").arg(QString::fromStdString(r.messageId)).arg(r.kind);
        return out;
    }

    int deleteMessage(const char* id) {
        std::int64_t mid = 0;
        MessageStore s = store();
        if (!s.MessageExists(id, &mid))
            return -1;
        s.DeleteMessages({static_cast<uInt>(mid)});
        return 0;
    }

private Q_SLOTS:
    void init() {
        file_ = dir_.filePath(QStringLiteral("zeln_msg.db3")).toStdString();
        QFile::remove(QString::fromStdString(file_));
    }

    // A file an older client made gains the table at the next start, its messages
    // untouched; a second start adds nothing twice.
    void olderFileGainsTheTable() {
        execAsOlderClient(kOlderMessageTable);
        execAsOlderClient(kOlderCertTable);
        execAsOlderClient(QString::asprintf(kOlderInsert, "O1", 1900000000LL).toStdString());
        QCOMPARE(store().CountOwedReports(), std::int64_t{-1});

        store().CreateTables();
        store().CreateTables();
        QCOMPARE(store().CountOwedReports(), std::int64_t{0});
        QVERIFY(store().OweReport(report("O1", outbox::Read)));
        QCOMPARE(owed(), QStringList{u"O1:3"_qs});
        QVERIFY(store().MessageExists("O1"));
    }

    // An older client opens a file with the table and goes on storing, reading and
    // deleting; the owed reports are still there for this one.
    void fileWithTheTableServesAnOlderClient() {
        store().CreateTables();
        QVERIFY(store().StoreFetched({message("N1"), message("N2")}, kNow));
        execAsOlderClient(kOlderMessageTable);
        execAsOlderClient(kOlderCertTable);
        execAsOlderClient(QString::asprintf(kOlderInsert, "O1", 1900000000LL).toStdString());
        execAsOlderClient("UPDATE MESSAGE SET DELETE_STATUS=1 WHERE MSGID='O1'");
        {
            MessageStore older = store();
            QVERIFY(older.Open(file_.c_str()));
            auto rows = older.Prepare("SELECT * FROM MESSAGE WHERE DELETE_STATUS=0");
            QVERIFY(rows);
            int count = 0;
            while (rows->NextRow()) {
                QCOMPARE(rows->ColumnText(2), string_t("T1"));
                ++count;
            }
            QCOMPARE(count, 2);
            auto check = older.Prepare("PRAGMA integrity_check");
            QVERIFY(check && check->NextRow());
            QCOMPARE(check->ColumnText(0), string_t("ok"));
        }
        QCOMPARE(owed(), (QStringList{u"N1:2"_qs, u"N2:2"_qs}));
    }

    // Oldest first, a batch at a time; settled reports are gone.
    void oldestFirstAndSettled() {
        store().CreateTables();
        QVERIFY(store().StoreFetched({message("A")}, kNow));
        QVERIFY(store().OweReport(report("A", outbox::Read)));
        QVERIFY(store().OweReport(outbox::userAction(0, "messageid:A", kNow)));
        QVERIFY(store().OweReport(outbox::userAction(2, "", kNow)));
        std::vector<outbox::Report> first;
        QVERIFY(store().ListOwedReports(first, 3));
        QCOMPARE(first.size(), std::size_t{3});
        QCOMPARE(first[2].kind, int(outbox::UserAction));
        QCOMPARE(first[2].messageId, string_t("A"));
        QCOMPARE(first[2].params, string_t("messageid:A"));
        QVERIFY(store().SettleReports({first[0].id, first[1].id}));
        QCOMPARE(owed(), (QStringList{u"A:9"_qs, u":9"_qs}));
    }

    // The outbox stays bounded by what can still matter to the service.
    void staleReportsAreDropped_data() {
        QTest::addColumn<int>("kind");
        QTest::addColumn<bool>("expired");
        QTest::addColumn<bool>("deleted");
        QTest::addColumn<bool>("kept");
        QTest::newRow("receipt of a live message") << 2 << false << false << true;
        QTest::newRow("receipt of an expired message") << 2 << true << false << false;
        QTest::newRow("receipt of a deleted message") << 2 << false << true << true;
        QTest::newRow("read of a deleted message") << 3 << false << true << false;
        QTest::newRow("ignore of an expired message") << 4 << true << false << false;
        QTest::newRow("read of a live message") << 3 << false << false << true;
    }

    void staleReportsAreDropped() {
        QFETCH(int, kind);
        QFETCH(bool, expired);
        QFETCH(bool, deleted);
        QFETCH(bool, kept);
        store().CreateTables();
        QVERIFY(store().StoreFetched({message("M", expired ? kNow - 1 : kFuture)}, kNow));
        QVERIFY(store().SettleReports({1}));
        QVERIFY(store().OweReport(report("M", kind)));
        if (deleted)
            QCOMPARE(deleteMessage("M"), 0);
        QCOMPARE(store().DropStaleReports(kNow), std::int64_t{kept ? 0 : 1});
        QCOMPARE(owed().size(), qsizetype(kept ? 1 : 0));
    }

    void reportsAboutNoStoredMessageExpireWithAge() {
        store().CreateTables();
        QVERIFY(store().OweReport(outbox::userAction(2, "", kNow - outbox::kMaxAgeSeconds - 1)));
        QVERIFY(store().OweReport(outbox::userAction(3, "", kNow - 10)));
        QCOMPARE(store().DropStaleReports(kNow), std::int64_t{1});
        QCOMPARE(owed(), QStringList{u":9"_qs});
    }
};

QTEST_GUILESS_MAIN(TestOutbox)
#include "tst_outbox.moc"
