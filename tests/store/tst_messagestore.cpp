/*
 * Tests for the encrypted message store, run against a fresh file in a temporary folder with a
 * Chinese name that init sets up before each test. Every test reaches the file through short-lived
 * MessageStore objects or raw statements, and checks results through the public calls, the log
 * text and SQLite query plans. The checks cover on-disk encryption and wrong keys, quoting,
 * whole-batch rollback, soft deletion, counts and filters per trust id, certificates, expiry,
 * index use at start, the bounded unread count and locking between connections.
 */
#include "base/logging.h"
#include "base/textcodec.h"
#include "base/xexception.h"
#include "config/appconfig.h"
#include "store/messagestore.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>
#include <atomic>
#include <ctime>
#include <map>
#include <sqlite3.h>
#include <thread>

namespace {

// Title and public content are derived from the id so each row is recognisable; expiry is fixed
// far ahead so the message counts as live unless a test resets it.
MessagePtr makeMessage(const std::string& id, const std::string& trustId, const char* pubDate,
                       Int status = kStatusUnread, const std::string& priv = "secret") {
    auto m = std::make_shared<Message>();
    m->sMessageId = id;
    m->sTrustId = trustId;
    m->sTitle = "title " + id;
    m->sPubContent = "public " + id;
    m->sPrivateContent = priv;
    m->PublishTime.parse(pubDate);
    m->ExpireTime.parse("2030-01-01 00:00:00");
    m->Status = status;
    return m;
}

CertPtr makeCert(const std::string& cn, const std::string& trustId, const char* lastUse) {
    auto c = std::make_shared<Cert>();
    c->sCn = cn;
    c->sTrustId = trustId;
    c->LastUseTime.parse(lastUse);
    return c;
}

// Keeps the list's order, so comparing the result checks the order the store returned as well as
// its contents.
QStringList ids(const MessageList& list) {
    QStringList out;
    for (const auto& m : list)
        out << QString::fromStdString(m->sMessageId);
    return out;
}

QStringList cns(const CertList& list) {
    QStringList out;
    for (const auto& c : list)
        out << QString::fromStdString(c->sCn);
    return out;
}

} // namespace

class TestMessageStore : public QObject {
    Q_OBJECT

private:
    // Replaced in init before every test, so each test gets a new, empty file and its MID and CID
    // values start again at 1.
    std::unique_ptr<QTemporaryDir> home_;

    // Returns an empty array when the log cannot be opened, so contains() checks fail instead of
    // crashing.
    QByteArray logText() const {
        QFile f(home_->filePath(QStringLiteral("zeln_msg.log")));
        return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
    }

private Q_SLOTS:
    void init() {
        // A Chinese folder name: the database and the log must be found under it.
        home_ =
            std::make_unique<QTemporaryDir>(QDir::tempPath() + QStringLiteral(u"/消息库-XXXXXX"));
        // The default MessageStore finds its file through this variable and the configuration
        // loaded next.
        qputenv("ZELN_HOME", home_->path().toLocal8Bit());
        AppConfig::instance().load(); // makes the folder the current directory
        // Closes the log of the previous test before opening one inside the new folder.
        logClose();
        logInit(textcodec::toNarrow(home_->filePath(QStringLiteral("zeln_msg.log"))).c_str(),
                LOG_TIME | LOG_FILE_BASENAME, false);
        // Gives every test the tables before its first statement.
        MessageStore().CreateTables();
    }

    // Pairs with init, so no log file stays open once the test is done.
    void cleanup() { logClose(); }

    void filesUnderAChineseFolder() {
        // A default store uses the bare file name, which resolves against the current directory
        // set by the configuration load in init.
        QVERIFY(QFile::exists(home_->filePath(QString::fromLatin1(MessageStore::kFileName))));
        const QString named = home_->filePath(QStringLiteral(u"另一个库.db3"));
        MessageStore(textcodec::toNarrow(named), MessageStore::configuredKey()).CreateTables();
        // On failure the log text is printed, showing the error the store wrote.
        QVERIFY2(QFile::exists(named), logText().constData());
        // Proves that the log path converted by toNarrow really points into the Chinese folder.
        LOG_ERR_LINE("written\n");
        QVERIFY(logText().contains("written"));
    }

    void fileIsEncryptedInTheLegacyFormat() {
        MessageStore().InsertMessages({makeMessage("m1", "T1", "2014-11-23 08:05:09")});
        QFile file(QString::fromLatin1(MessageStore::kFileName));
        QVERIFY(file.open(QIODevice::ReadOnly));
        const QByteArray bytes = file.readAll();
        // The file opens with these exact 16 bytes rather than the plain SQLite header.
        QCOMPARE(bytes.left(16).toHex(), QByteArray("3b65d8723fd9bc170f3200ac365b8887"));
        // Whole pages only: the encrypted file grows in multiples of 1024 bytes.
        QCOMPARE(bytes.size() % 1024, 0);
        QVERIFY(!bytes.contains("SQLite format 3"));
        // Neither the SQLite header nor the stored text may appear in clear anywhere in the file.
        QVERIFY(!bytes.contains("public m1"));

        // A new store with the same key reads it back.
        MessageList all;
        MessageStore().ListAllMessages(all);
        QCOMPARE(ids(all), QStringList{QStringLiteral("m1")});
    }

    void wrongPassPhraseFailsWithoutDamage() {
        MessageStore().InsertMessages({makeMessage("m1", "T1", "2014-11-23 08:05:09")});
        MessageStore wrong(MessageStore::kFileName, QByteArray("not the key"));
        // Sentinel: a count that fails must leave its output as it was.
        uInt count = 77;
        wrong.CountUnread(count);
        QCOMPARE(count, 77u);
        MessageStore wrong2(MessageStore::kFileName, QByteArray("not the key"));
        wrong2.InsertMessages({makeMessage("m2", "T1", "2014-11-23 08:05:09")});
        // SQLite reports code 26 when the key does not decrypt the file; the store logs it and
        // goes on.
        QVERIFY(logText().contains("[sqlite][]==> sqlite3_exec: file is not a database Code:26"));

        MessageList all;
        MessageStore().ListAllMessages(all);
        // The correct key still reads the original row, so the failed writes left the file intact.
        QCOMPARE(ids(all), QStringList{QStringLiteral("m1")});
    }

    void quotesAndChineseRoundTrip() {
        auto m = makeMessage("id'1", "o'brien", "2014-11-23 08:05:09");
        // Quotes and SQL fragments in values must be stored as text, never run as SQL.
        m->sTitle = textcodec::toNarrow(QStringLiteral(u"证书'到期' ' OR 1=1 --"));
        m->sPrivateContent = "x';DROP TABLE MESSAGE;--";
        MessageStore().InsertMessages({m});

        MessageList list;
        // The lookup goes through the certificate's trust id, which holds a quote too.
        MessageStore().ListMessagesOfCert(makeCert("cn", "o'brien", "2014-01-01"), list,
                                          MessageStore::FilterNone, 0);
        QCOMPARE(list.size(), size_t(1));
        QCOMPARE(list[0]->sMessageId, m->sMessageId);
        QCOMPARE(list[0]->sTitle, m->sTitle);
        QCOMPARE(list[0]->sPrivateContent, m->sPrivateContent);
        QCOMPARE(list[0]->PublishTime, m->PublishTime);
        // The table survived the DROP TABLE text, and a quoted id is found as well.
        QVERIFY(MessageStore().MessageExists("id'1"));
    }

    void failingBatchLeavesNothing() {
        // A trigger stands for any statement that fails half-way through a batch.
        {
            MessageStore store;
            store.Open(MessageStore::kFileName);
            store.Exec("CREATE TRIGGER refuse BEFORE INSERT ON MESSAGE WHEN NEW.MSGID='bad' "
                       "BEGIN SELECT RAISE(ABORT, 'refused'); END");
        }
        MessageStore store;
        // The middle row fails, so "a", already inserted, must be rolled back with it: the batch
        // is one transaction.
        store.InsertMessages({makeMessage("a", "T", "2014-01-01"),
                              makeMessage("bad", "T", "2014-01-02"),
                              makeMessage("c", "T", "2014-01-03")});
        QVERIFY(logText().contains("sqlite3_exec: refused"));
        // The same connection stays usable, and the other connections see no row.
        store.InsertMessages({makeMessage("d", "T", "2014-01-04")});
        MessageList all;
        MessageStore().ListAllMessages(all);
        // Only "d" is left, so neither "a" nor "c" was kept from the failed batch.
        QCOMPARE(ids(all), QStringList{QStringLiteral("d")});
    }

    void deletedMessagesAreKnownButHidden() {
        MessageStore().InsertMessages(
            {makeMessage("a", "T", "2014-01-01"), makeMessage("b", "T", "2014-01-02")});
        std::int64_t mid = -1;
        QVERIFY(MessageStore().MessageExists("a", &mid));
        // A fresh file numbers the first row 1.
        QCOMPARE(mid, 1);
        MessageStore().DeleteMessages({1});
        mid = -1;
        // A deleted row is still known, and its MID is still reported.
        QVERIFY(MessageStore().MessageExists("a", &mid));
        QCOMPARE(mid, 1);
        QVERIFY(!MessageStore().MessageExists("zzz", &mid));
        // An unknown id sets the MID out-parameter to 0.
        QCOMPARE(mid, 0);

        MessageStore().SetMessageStatus(1, kStatusRead); // deleted rows are not touched
        MessageList all;
        MessageStore().ListAllMessages(all);
        // Listing hides "a" once it is deleted.
        QCOMPARE(ids(all), QStringList{QStringLiteral("b")});
        uInt unread = 0;
        MessageStore().CountUnread(unread);
        // Only "b" is unread, since "a" was deleted.
        QCOMPARE(unread, 1u);
    }

    void countsAndFilters() {
        // Three rows for HOLDER, two public rows under trust id "0" and one for OTHER, with
        // statuses and publish dates chosen so each filter and order below can be told apart.
        MessageStore().InsertMessages({
            makeMessage("h1", "HOLDER", "2014-01-03", kStatusUnread),
            makeMessage("h2", "HOLDER", "2014-01-01", kStatusRead, "  "),
            makeMessage("h3", "HOLDER", "2014-01-02", kStatusIgnored),
            makeMessage("p1", "0", "2014-01-05", kStatusUnread, ""),
            makeMessage("p2", "0", "2014-01-04", kStatusRead, ""),
            makeMessage("o1", "OTHER", "2014-01-06", kStatusRead),
        });
        const CertPtr holder = makeCert("Holder", "HOLDER", "2014-01-01");
        uInt total = 0, notRead = 0, needKey = 0;
        MessageStore().CountMessagesOfCert(holder, total, notRead, needKey);
        QCOMPARE(total, 3u);
        // Only h1 is unread; the ignored h3 does not count as unread.
        QCOMPARE(notRead, 1u);
        QCOMPARE(needKey, 3u); // private content is never NULL, so every row counts

        MessageList list;
        MessageStore().ListMessagesOfCert(holder, list, MessageStore::FilterNone, 0);
        // Rows of a certificate come oldest first by publish date: h2 (01-01), h3 (01-02), h1
        // (01-03).
        QCOMPARE(ids(list),
                 (QStringList{QStringLiteral("h2"), QStringLiteral("h3"), QStringLiteral("h1")}));
        QVERIFY(list[0]->bIsNeedKey); // addressed, even with blank private content
        QCOMPARE(list[0]->MsgType, 2);
        list.clear();
        MessageStore().ListMessagesOfCert(holder, list, MessageStore::FilterPrivate, 0);
        // FilterPrivate leaves h2 out and keeps the same order.
        QCOMPARE(ids(list), (QStringList{QStringLiteral("h3"), QStringLiteral("h1")}));
        list.clear();
        MessageStore().ListMessagesOfCert(holder, list, MessageStore::FilterStatus, kStatusUnread);
        QCOMPARE(ids(list), QStringList{QStringLiteral("h1")});

        list.clear();
        MessageStore().ListPublicMessages(list);
        // Public rows come newest first: p1 (01-05) before p2 (01-04).
        QCOMPARE(ids(list), (QStringList{QStringLiteral("p1"), QStringLiteral("p2")}));
        QVERIFY(!list[0]->bIsNeedKey);
        QCOMPARE(list[0]->MsgType, 1);

        uInt pubTotal = 0, pubUnread = 0;
        MessageStore().CountPublicMessages(pubTotal, pubUnread);
        QCOMPARE(pubTotal, 2u);
        QCOMPARE(pubUnread, 1u);

        // The overview's one-pass counts agree with the counts per certificate.
        std::map<string_t, MessageStore::TrustIdCounts> byTrustId;
        MessageStore().CountMessagesByTrustId(byTrustId);
        // One entry each for HOLDER, "0" and OTHER; operator[] below is used only after this size
        // check, so it cannot add keys unnoticed.
        QCOMPARE(byTrustId.size(), 3u);
        QCOMPARE(byTrustId["HOLDER"].total, total);
        QCOMPARE(byTrustId["HOLDER"].unread, notRead);
        QCOMPARE(byTrustId["HOLDER"].needKey, needKey);
        QCOMPARE(byTrustId["0"].total, pubTotal);
        QCOMPARE(byTrustId["0"].unread, pubUnread);
        QCOMPARE(byTrustId["OTHER"].total, 1u);

        MessagePtr latest;
        MessageStore().GetLatestUnread(latest);
        QVERIFY(latest);
        // Of the unread h1 (01-03) and p1 (01-05), the newer publish date wins.
        QCOMPARE(latest->sMessageId, std::string("p1"));

        MessageStore().DeleteMessagesOfCert(holder);
        MessageStore().DeleteMessagesOfTrustId("0");
        MessagePtr untouched = latest;
        MessageStore().GetLatestUnread(untouched);
        QCOMPARE(untouched, latest); // no unread left: the pointer stays
        uInt unread = 9;
        MessageStore().CountUnread(unread);
        // With only the read o1 left, the sentinel 9 is overwritten with 0.
        QCOMPARE(unread, 0u);
    }

    void certificates() {
        // Inserted in this order, the certificates get CIDs 1 to 4, so Alice is 2.
        MessageStore().InsertCert(makeCert("Carol", "T3", "2014-03-01"));
        MessageStore().InsertCert(makeCert("Alice", "T1", "2014-02-01"));
        MessageStore().InsertCert(makeCert("Bob", "T2", "2014-01-01"));
        MessageStore().InsertCert(makeCert("Public", "0", "2014-04-01"));

        CertList list;
        MessageStore().ListCerts(list, 0, MessageStore::OrderByLastUse);
        // Ascending last use: Bob (01-01), Alice (02-01), Carol (03-01), Public (04-01).
        QCOMPARE(cns(list), (QStringList{QStringLiteral("Bob"), QStringLiteral("Alice"),
                                         QStringLiteral("Carol"), QStringLiteral("Public")}));
        list.clear();
        // A limit of 2 cuts the name order after Alice and Bob; 0 means no limit, as the next call
        // shows.
        MessageStore().ListCerts(list, 2, MessageStore::OrderByCn);
        QCOMPARE(cns(list), (QStringList{QStringLiteral("Alice"), QStringLiteral("Bob")}));
        list.clear();
        MessageStore().ListCerts(list, 0, MessageStore::OrderNone);
        QCOMPARE(list.size(), size_t(4));

        uInt pub = 9, identities = 0;
        MessageStore().CountPublicAndIdentities(pub, identities);
        // The sentinel 9 becomes 0 with no messages stored, and three of the four certificates
        // count as identities.
        QCOMPARE(pub, 0u);
        QCOMPARE(identities, 3u);

        std::int64_t cid = 0;
        QVERIFY(MessageStore().CertExists("T1", &cid));
        QCOMPARE(cid, 2);
        DateTime later;
        later.parse("2015-05-05 05:05:05");
        MessageStore().UpdateCertLastUse(cid, later);
        CertPtr found;
        MessageStore().GetCertByTrustId("T1", found);
        QVERIFY(found);
        QCOMPARE(found->sCn, std::string("Alice"));
        // The new last-use time is read back through the trust id.
        QCOMPARE(found->LastUseTime, later);

        MessageStore().DeleteCerts({static_cast<uInt>(cid)});
        QVERIFY(!MessageStore().CertExists("T1"));
        CertPtr stays = found;
        MessageStore().GetCertByTrustId("T1", stays);
        // A lookup that finds nothing leaves the pointer as it was.
        QCOMPARE(stays, found);
    }

    // The lookup of a whole fetch runs in one read: afterwards the store that made it
    // holds no lock, so another connection writes at once, and the store goes on
    // writing and finding with its statements kept prepared.
    void findMessageIdsReleasesItsRead() {
        MessageStore store;
        store.InsertMessages({makeMessage("a", "T", "2014-01-01"),
                              makeMessage("b", "T", "2014-01-02"),
                              makeMessage("c", "T", "2014-01-03")});
        // Soft-deletes "b", which the lookup below must still map to its MID.
        store.DeleteMessages({2});
        std::map<string_t, std::int64_t> found;
        store.FindMessageIds({"c", "zzz", "b", "a"}, found);
        // Deleted "b" is found, unknown "zzz" is left out, and the input order does not matter.
        QCOMPARE(found, (std::map<string_t, std::int64_t>{{"a", 1}, {"b", 2}, {"c", 3}}));

        MessageStore other;
        other.Open(MessageStore::kFileName);
        // With no busy wait, the update fails at once if the first store still holds a lock.
        sqlite3_busy_timeout(other.handle(), 0);
        QCOMPARE(sqlite3_exec(other.handle(), "UPDATE MESSAGE SET STATUS=1 WHERE MID=1", nullptr,
                              nullptr, nullptr),
                 SQLITE_OK);
        store.InsertMessages({makeMessage("d", "T", "2014-01-04")});
        found.clear();
        // The first store still works after the other connection wrote.
        store.FindMessageIds({"d"}, found);
        QCOMPARE(found.size(), size_t{1});
    }

    // Counted at every start and every refresh of the popup: with years of read
    // messages a scan of the table would read the whole file each time.
    void unreadCountSearchesAnIndex() {
        MessageStore store;
        store.Open(MessageStore::kFileName);
        // In SQLite's EXPLAIN QUERY PLAN rows, column 3 holds the text of each step.
        auto stmt = store.Prepare("EXPLAIN QUERY PLAN SELECT COUNT(*) FROM MESSAGE WHERE "
                                  "DELETE_STATUS=0 AND STATUS=0");
        QVERIFY(stmt);
        QString plan;
        while (stmt->NextRow())
            plan += QString::fromStdString(stmt->ColumnText(3));
        // A covering index answers the count without reading table rows; on failure the plan is
        // printed.
        QVERIFY2(plan.startsWith(QLatin1String("SEARCH MESSAGE USING COVERING INDEX")),
                 qPrintable(plan));
    }

    // The reads of every start cost the same at any history: each comes from an index
    // alone, never a scan of the messages or a sort of them, on a new file and on one
    // with a history from before the index, once the background has built it.
    void startReadsComeFromIndexes_data() {
        QTest::addColumn<bool>("historyBeforeIndex");
        QTest::newRow("new file") << false;
        QTest::newRow("history from before the index") << true;
    }
    void startReadsComeFromIndexes() {
        QFETCH(bool, historyBeforeIndex);
        // Builds a file whose rows exist before the index, as an older file would have.
        if (historyBeforeIndex) {
            MessageStore store;
            store.Open(MessageStore::kFileName);
            store.Exec("DROP INDEX MESSAGE_UNREAD");
            store.InsertMessages({makeMessage("a", "T", "2014-01-01")});
        }
        // CreateTables runs as at a start, then the late indexes are built as the background step
        // does.
        MessageStore().CreateTables();
        QVERIFY(MessageStore().CreateLateIndexes());
        MessageStore store;
        store.Open(MessageStore::kFileName);
        for (const MessageStore::Query& query : MessageStore::StartQueries(1700000000)) {
            // The query's own parameters are bound, so the plan is the one the real query gets.
            auto stmt = store.Prepare(("EXPLAIN QUERY PLAN " + query.sql).c_str(), query.params);
            QVERIFY2(stmt, query.sql.c_str());
            QStringList plan;
            while (stmt->NextRow())
                plan << QString::fromStdString(stmt->ColumnText(3));
            // An empty plan would pass the step checks below without testing anything.
            QVERIFY2(!plan.isEmpty(), query.sql.c_str());
            for (const QString& step : plan) {
                // A count stops at its limit: its subquery is read as it runs.
                const bool fromIndex =
                    step.startsWith(QLatin1String("SEARCH MESSAGE USING COVERING INDEX")) ||
                    step == QLatin1String("CO-ROUTINE (subquery-1)") ||
                    step == QLatin1String("SCAN (subquery-1)") ||
                    step.startsWith(QLatin1String("SEARCH MESSAGE USING INTEGER PRIMARY KEY")) ||
                    step.startsWith(QLatin1String("SCALAR SUBQUERY"));
                // On failure both the SQL and its full plan are printed.
                QVERIFY2(fromIndex,
                         qPrintable(QString::fromStdString(query.sql) + QStringLiteral(" -> ") +
                                    plan.join(QStringLiteral(" | "))));
            }
        }
    }

    // The unread count is bounded: past its limit it reads "more than the limit", so
    // that it costs the same with any number of unread messages.
    void unreadCountStopsAtItsLimit() {
        MessageList many;
        // With a limit of L, L+5 unread public messages are stored, MIDs 1 to L+5.
        for (uInt i = 0; i < MessageStore::kUnreadCountLimit + 5; ++i)
            many.push_back(makeMessage("U" + std::to_string(i), "0", "2014-01-01"));
        MessageStore().InsertMessages(many);
        uInt unread = 0;
        MessageStore().CountUnread(unread);
        // Past the limit, the count reports L+1 to mean "more than L".
        QCOMPARE(unread, MessageStore::kUnreadCountLimit + 1);
        MessageStore().SetMessageStatus(1, kStatusRead);
        // Together with MID 1, five messages become read, leaving exactly L unread.
        for (uInt mid = 2; mid <= 5; ++mid)
            MessageStore().SetMessageStatus(mid, kStatusRead);
        MessageStore().CountUnread(unread);
        // Exactly L unread is reported as L, not as over the limit.
        QCOMPARE(unread, MessageStore::kUnreadCountLimit);
    }

    // A file with messages gains the index of unread messages in the background, not
    // in CreateTables at the start: building it reads every message.
    void historyGainsTheUnreadIndexBehindTheStart() {
        {
            // Drops the index and adds a row, the state of a file with history from before the
            // index.
            MessageStore store;
            store.Open(MessageStore::kFileName);
            store.Exec("DROP INDEX MESSAGE_UNREAD");
            store.InsertMessages({makeMessage("a", "T", "2014-01-01")});
        }
        // Opens its own connection each time, so it sees the schema as it is on disk.
        const auto indexed = [] {
            MessageStore store;
            store.Open(MessageStore::kFileName);
            auto stmt = store.Prepare("SELECT COUNT(*) FROM sqlite_schema WHERE "
                                      "name='MESSAGE_UNREAD'");
            return stmt && stmt->NextRow() && stmt->ColumnInt(0) == 1;
        };
        MessageStore().CreateTables();
        // CreateTables leaves the index out on a file that already holds messages.
        QVERIFY(!indexed());
        QVERIFY(MessageStore().CreateLateIndexes());
        QVERIFY(indexed());
        MessagePtr latest;
        MessageStore().GetLatestUnread(latest);
        // Reading the newest unread message works with the new index in place.
        QVERIFY(latest);
    }

    // An expired message is neither counted unread nor the newest unread, but every
    // list still holds it, marked. A date that could not be read (stored as a time
    // that is not positive) never expires.
    void expiredMessagesAreNotUnread() {
        // Expiry times are set around the real clock, since the store decides expiry against the
        // current time.
        const std::int64_t now = std::time(nullptr);
        const auto expiring = [](const char* id, const std::string& trustId, const char* pubDate,
                                 std::int64_t expires, bool unreadable = false) {
            MessagePtr m = makeMessage(id, trustId, pubDate);
            // The default DateTime stands for a date that could not be read; it is stored as a
            // time that is not positive.
            m->ExpireTime = DateTime();
            if (!unreadable)
                m->ExpireTime.setSeconds(expires);
            return m;
        };
        MessageStore().InsertMessages({
            expiring("live", "0", "2014-01-01", now + 3600),
            expiring("unreadable", "HOLDER", "2014-01-02", 0, true),
            expiring("epoch", "0", "2014-01-03", 0),
            expiring("gone", "HOLDER", "2014-01-05", now - 3600),
            expiring("gonePublic", "0", "2014-01-06", now - 60),
        });
        {
            MessageStore store;
            store.Open(MessageStore::kFileName);
            // Both the unreadable date and the epoch end up stored with EXPDATE at or below 0.
            auto stmt = store.Prepare("SELECT MSGID FROM MESSAGE WHERE EXPDATE<=0 ORDER BY MID");
            QStringList neverExpire;
            while (stmt && stmt->NextRow())
                neverExpire << QString::fromStdString(stmt->ColumnText(0));
            QCOMPARE(neverExpire,
                     (QStringList{QStringLiteral("unreadable"), QStringLiteral("epoch")}));
        }
        uInt unread = 0;
        MessageStore().CountUnread(unread);
        // Unread and live: live, unreadable and epoch; gone and gonePublic have expired.
        QCOMPARE(unread, 3u);
        MessagePtr latest;
        MessageStore().GetLatestUnread(latest);
        QVERIFY(latest);
        // gonePublic (01-06) is newer but expired, so epoch (01-03) is the newest unread.
        QCOMPARE(latest->sMessageId, std::string("epoch"));
        QVERIFY(!latest->bExpired);

        uInt total = 0, notRead = 0, needKey = 0;
        MessageStore().CountMessagesOfCert(makeCert("Holder", "HOLDER", "2014-01-01"), total,
                                           notRead, needKey);
        // HOLDER has unreadable and gone, of which only unreadable counts as unread.
        QCOMPARE(total, 2u);
        QCOMPARE(notRead, 1u);
        uInt pubTotal = 0, pubUnread = 0;
        MessageStore().CountPublicMessages(pubTotal, pubUnread);
        // Public rows are live, epoch and gonePublic; two of them are not expired.
        QCOMPARE(pubTotal, 3u);
        QCOMPARE(pubUnread, 2u);
        std::map<string_t, MessageStore::TrustIdCounts> byTrustId;
        MessageStore().CountMessagesByTrustId(byTrustId);
        QCOMPARE(byTrustId["HOLDER"].unread, 1u);
        QCOMPARE(byTrustId["0"].unread, 2u);

        MessageList all;
        MessageStore().ListAllMessages(all);
        // Expired rows stay in the list, in the same order they were inserted.
        QCOMPARE(ids(all), (QStringList{QStringLiteral("live"), QStringLiteral("unreadable"),
                                        QStringLiteral("epoch"), QStringLiteral("gone"),
                                        QStringLiteral("gonePublic")}));
        QList<bool> expired;
        for (const MessagePtr& m : all)
            expired << m->bExpired;
        QCOMPARE(expired, (QList<bool>{false, false, false, true, true}));
    }

    // The GUI thread and a task may use the file at once: a write that meets
    // another connection's read waits for it instead of failing.
    void writeWaitsForAReaderOnAnotherThread() {
        MessageStore().InsertMessages({makeMessage("a", "T", "2014-01-01")});
        std::atomic<bool> reading{false};
        // Opens its own connection on a second thread and keeps a read transaction open for half a
        // second.
        std::thread reader([&] {
            MessageStore store;
            store.Open(MessageStore::kFileName);
            store.Begin();
            auto stmt = store.Prepare("SELECT * FROM MESSAGE");
            stmt->NextRow(); // holds a shared lock from here on
            // Set only after the first row is read, so the main thread writes while the shared
            // lock is held.
            reading = true;
            std::this_thread::sleep_for(std::chrono::milliseconds(500));
            // The statement is finished before Commit ends the read transaction.
            stmt.reset();
            store.Commit();
        });
        // Waits until the reader holds its lock, so the insert below really meets it.
        while (!reading)
            std::this_thread::yield();
        // Must wait for the reader to finish rather than fail with a locked error.
        MessageStore().InsertMessages({makeMessage("b", "T", "2014-01-02")});
        reader.join();
        MessageList all;
        MessageStore().ListAllMessages(all);
        QCOMPARE(ids(all), (QStringList{QStringLiteral("a"), QStringLiteral("b")}));
        // Neither a failure nor a retry message about the lock may reach the log.
        QVERIFY2(!logText().contains("locked"), logText().constData());
    }
};

// Runs the test functions without a GUI application; the moc include provides the code Q_OBJECT
// needs for a class declared in a .cpp file.
QTEST_GUILESS_MAIN(TestMessageStore)
#include "tst_messagestore.moc"
