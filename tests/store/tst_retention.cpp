#include "base/xexception.h"
#include "store/expirysweep.h"
#include "tests/store/searchfixture.h"

#include <QFileInfo>
#include <ctime>

using namespace searchtest;

namespace {

// Seconds in one day; expiry times below are set as this many seconds before the current time.
constexpr std::int64_t kDay = 24 * 60 * 60;

MessagePtr expiring(const char* id, const QString& title, std::int64_t expires,
                    const QString& body = u"正文"_s) {
    MessagePtr m = makeMessage(id, "0", 1, title, body);
    // ExpireTime is cleared first, so an expires of 0 leaves the message without a readable date.
    m->ExpireTime = DateTime();
    if (expires != 0)
        m->ExpireTime.setSeconds(expires);
    return m;
}

QString readable(std::uint32_t seed, int characters) {
    QString text;
    for (int i = 0; i < characters; ++i) {
        // One linear congruential step per character, seeded by the caller, so each message gets a
        // different but repeatable text.
        seed = seed * 1664525u + 1013904223u;
        // Picks one of 2000 characters from 0x4E00 upward, the start of the CJK unified
        // ideographs.
        text += QChar(char16_t(0x4E00 + (seed >> 8) % 2000));
    }
    return text;
}

qint64 fileSize() {
    return QFileInfo(QString::fromLatin1(MessageStore::kFileName)).size();
}

std::int64_t pragma(const char* name) {
    return countOf((std::string("PRAGMA ") + name).c_str());
}

bool indexesAreWhole() {
    MessageStore db;
    db.Open(MessageStore::kFileName);
    // FTS5's 'integrity-check' command raises an error when an index disagrees with its table; the
    // XException that the error produces is turned into false.
    for (const char* check :
         {"INSERT INTO MESSAGE_SEARCH(MESSAGE_SEARCH) VALUES('integrity-check')",
          "INSERT INTO MESSAGE_SEARCH_PAIRS(MESSAGE_SEARCH_PAIRS) "
          "VALUES('integrity-check')"}) {
        try {
            db.Exec(check);
        } catch (const XException&) {
            return false;
        }
    }
    return true;
}

} // namespace

class TestRetention : public SearchTestBase {
    Q_OBJECT

private Q_SLOTS:
    // Only messages whose readable expiry date lies before the cut are removed, with
    // their index entries; those without a readable date, and those indexed or not
    // yet, are handled alike.
    void removesExpiredWithTheirIndexEntries() {
        const std::int64_t now = std::time(nullptr);
        MessageStore().InsertMessages({
            expiring("OLD", u"过期很久的通知"_s, now - 30 * kDay),
            expiring("RECENT", u"刚过期的通知"_s, now - kDay),
            expiring("NEVER", u"没有期限的通知"_s, 0),
        });
        catchUp();
        MessageStore().InsertMessages({expiring("LATE", u"还没索引的旧通知"_s, now - 40 * kDay)});
        // With the cut at ten days ago, only OLD (30 days) and LATE (40 days, not yet indexed)
        // fall before it; RECENT (1 day) and NEVER (no date) stay.
        QCOMPARE(MessageStore().RemoveExpired(now - 10 * kDay, 100), 2);
        QVERIFY(!MessageStore().MessageExists("OLD"));
        QVERIFY(!MessageStore().MessageExists("LATE"));
        QVERIFY(MessageStore().MessageExists("RECENT"));
        QVERIFY(MessageStore().MessageExists("NEVER"));
        QVERIFY(indexesAreWhole());
        catchUp();
        verifyIndexedOnce();
        QCOMPARE(search(u"过期很久"_s), QStringList());
        // P1 comes from the fixture's messages.
        QCOMPARE(search(u"通知"_s), (QStringList{u"P1"_s, u"RECENT"_s, u"NEVER"_s}));
        QCOMPARE(search(u"期"_s), (QStringList{u"RECENT"_s, u"NEVER"_s}));
        // A second call finds nothing left to remove.
        QCOMPARE(MessageStore().RemoveExpired(now - 10 * kDay, 100), 0);
    }

    // The file shrinks once expired messages are removed: a new file through
    // incremental vacuum, a file from before it after its one conversion; both
    // still read as before.
    void removalGivesTheSpaceBack_data() {
        QTest::addColumn<bool>("fileFromBefore");
        QTest::newRow("new file") << false;
        QTest::newRow("file from before incremental vacuum") << true;
    }
    void removalGivesTheSpaceBack() {
        QFETCH(bool, fileFromBefore);
        if (fileFromBefore) {
            QFile::remove(QString::fromLatin1(MessageStore::kFileName));
            MessageStore store;
            store.Open(MessageStore::kFileName);
            // Writing a table before CreateTables leaves the file non-empty, so auto_vacuum cannot
            // be set on it and stays 0.
            store.Exec("CREATE TABLE EARLIER (A)");
            store.CreateTables();
            store.Exec("DROP TABLE EARLIER");
            store.InsertMessages(fixtureMessages());
            deleteMessage("D1");
        }
        // auto_vacuum is 2 for incremental and 0 for none.
        QCOMPARE(pragma("auto_vacuum"), fileFromBefore ? 0 : 2);
        const std::int64_t now = std::time(nullptr);
        MessageList many;
        for (int i = 0; i < 400; ++i)
            many.push_back(expiring(("X" + std::to_string(i)).c_str(), u"旧"_s, now - 9 * kDay,
                                    readable(std::uint32_t(i), 1000)));
        MessageStore().InsertMessages(many);
        catchUp();
        const qint64 full = fileSize();
        ExpirySweep sweep(MessageStore::kFileName, MessageStore::configuredKey(), 7);
        // With 7 days of retention, all 400 messages, expired 9 days ago, are removed.
        QCOMPARE(sweep.sweep(now), 400);
        // 400 messages of 1000 generated characters each take most of the file, so removing them
        // must leave less than a third of its size.
        QVERIFY2(fileSize() < full / 3, qPrintable(u"%1 of %2"_s.arg(fileSize()).arg(full)));
        QCOMPARE(pragma("auto_vacuum"), 2);
        // No free pages remain, so the freed space went back to the file system.
        QCOMPARE(pragma("freelist_count"), 0);
        QVERIFY(indexesAreWhole());
        QCOMPARE(search(u"证书"_s), QStringList{u"P1"_s});
    }

    // Retention is a number of days after the expiry date, and the thread sweeps at
    // its start.
    void sweepKeepsExpiredMessagesForTheirDays() {
        const std::int64_t now = std::time(nullptr);
        MessageStore().InsertMessages({expiring("TWO", u"两天前过期"_s, now - 2 * kDay),
                                       expiring("FOUR", u"四天前过期"_s, now - 4 * kDay)});
        // Three days of retention: TWO (2 days past expiry) is kept, FOUR (4 days) is removed.
        ExpirySweep sweep(MessageStore::kFileName, MessageStore::configuredKey(), 3);
        sweep.start();
        QTRY_COMPARE(sweep.sweeps(), 1);
        QVERIFY(MessageStore().MessageExists("TWO"));
        QVERIFY(!MessageStore().MessageExists("FOUR"));
    }
};

QTEST_GUILESS_MAIN(TestRetention)
#include "tst_retention.moc"
