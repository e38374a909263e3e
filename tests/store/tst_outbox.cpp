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

// The outbox as the client before refusals and key states wrote it.
constexpr const char* kOlderOutboxTable =
    "CREATE TABLE IF NOT EXISTS [OUTBOX] ([OID] INTEGER NOT NULL PRIMARY KEY AUTOINCREMENT, "
    "[MSGID] TEXT NOT NULL DEFAULT '', [KIND] INTEGER NOT NULL, [ACTION_TYPE] INTEGER NOT NULL "
    "DEFAULT 0, [PARAMS] TEXT NOT NULL DEFAULT '', [MADE] INTEGER NOT NULL)";
constexpr const char* kOlderOutboxInsert =
    "INSERT INTO OUTBOX (MSGID,KIND,ACTION_TYPE,PARAMS,MADE) VALUES('%s',9,1,'messageid:%s',"
    "1899990000)";

constexpr std::int64_t kNow = 1900000000;
constexpr std::int64_t kNowMs = kNow * 1000;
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

    // A message without an expiry never expires: neither one stored as none, nor one
    // an earlier client stored as year 0 from an empty expiry date.
    void messagesWithoutExpiryKeepTheirReports() {
        store().CreateTables();
        MessagePtr none = message("NONE");
        none->ExpireTime = DateTime::never();
        MessagePtr yearZero = message("ZERO");
        yearZero->ExpireTime = DateTime();
        QVERIFY(store().StoreFetched({none, yearZero}, kNow));
        for (const char* id : {"NONE", "ZERO"}) {
            QVERIFY(store().OweReport(report(id, outbox::Read)));
            QVERIFY(store().OweReport(outbox::userAction(1, std::string("messageid:") + id, kNow)));
        }
        QCOMPARE(store().DropStaleReports(kNow), std::int64_t{0});
        QCOMPARE(owed().size(), qsizetype(6));
    }

    // An outbox of the client before refusals gains their columns: its reports go on,
    // with no key state known, and that client still writes its rows into it.
    void olderOutboxGainsTheNewColumns() {
        execAsOlderClient(kOlderOutboxTable);
        execAsOlderClient(QString::asprintf(kOlderOutboxInsert, "A", "A").toStdString());
        store().CreateTables();
        store().CreateTables();
        execAsOlderClient(QString::asprintf(kOlderOutboxInsert, "B", "B").toStdString());
        QVERIFY(store().OweReport(outbox::userAction(1, "messageid:C", kNow, outbox::KeyIn)));
        std::vector<outbox::Report> reports;
        QVERIFY(store().ListOwedReports(reports, 10, kNowMs));
        QCOMPARE(reports.size(), std::size_t{3});
        QCOMPARE(reports[0].keyState, int(outbox::KeyUnknown));
        QCOMPARE(reports[1].keyState, int(outbox::KeyUnknown));
        QCOMPARE(reports[2].keyState, int(outbox::KeyIn));
        QCOMPARE(reports[2].madeAt, kNow);
        QCOMPARE(reports[0].madeAt, std::int64_t{1899990000});
    }

    // A refused report waits for its own time while the others stay due, is counted
    // with its fault, and is set aside only past both bounds: so many refusals, and so
    // long since the first.
    void refusedReportsWaitAndAreSetAside() {
        store().CreateTables();
        QVERIFY(store().StoreFetched({message("R"), message("S")}, kNow));
        const outbox::AsidePolicy policy{3, 3600};
        std::vector<outbox::Report> aside;
        auto refuseR = [&](std::int64_t at) {
            return store().RefuseReports({1}, "未知消息", at, {at * 1000 + 60000}, policy, aside);
        };

        QVERIFY(refuseR(kNow));
        QVERIFY(aside.empty());
        QCOMPARE(owed(), QStringList{u"S:2"_qs});
        QCOMPARE(store().NextRefusedTry(), kNowMs + 60000);
        std::vector<outbox::Report> due;
        QVERIFY(store().ListOwedReports(due, 10, kNowMs + 60000));
        QCOMPARE(due.size(), std::size_t{2});
        QCOMPARE(due[0].refusals, 1);
        QCOMPARE(due[0].firstRefusedAt, kNow);
        QCOMPARE(due[0].fault, string_t("未知消息"));

        // Three refusals within the hour: kept.
        QVERIFY(refuseR(kNow + 10));
        QVERIFY(refuseR(kNow + 20));
        QVERIFY(aside.empty());
        // The fourth an hour after the first: set aside, with what it was.
        QVERIFY(refuseR(kNow + 3600));
        QCOMPARE(aside.size(), std::size_t{1});
        QCOMPARE(aside[0].messageId, string_t("R"));
        QCOMPARE(aside[0].refusals, 4);
        QCOMPARE(aside[0].fault, string_t("未知消息"));
        QVERIFY(store().ListOwedReports(due, 10, kNowMs + 9999999));
        QCOMPARE(due.size(), std::size_t{1});
        QCOMPARE(due[0].messageId, string_t("S"));
        QCOMPARE(store().NextRefusedTry(), std::int64_t{0});
        MessageStore db = store();
        QVERIFY(db.Open(file_.c_str()));
        QCOMPARE(outbox::countAside(db), std::int64_t{1});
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
