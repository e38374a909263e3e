#include "base/logging.h"
#include "base/textcodec.h"
#include "config/appconfig.h"
#include "store/messagestore.h"
#include "store/searchcatchup.h"

#include <QFile>
#include <QTemporaryDir>
#include <QTest>
#include <algorithm>
#include <atomic>
#include <memory>

using namespace Qt::StringLiterals;

namespace {

MessagePtr makeMessage(const char* id, const char* trustId, int day, const QString& title,
                       const QString& pub, const QString& priv = QString()) {
    auto m = std::make_shared<Message>();
    m->sMessageId = id;
    m->sTrustId = trustId;
    m->sTitle = textcodec::toNarrow(title);
    m->sPubContent = textcodec::toNarrow(pub);
    m->sPrivateContent = textcodec::toNarrow(priv);
    m->PublishTime.parse("2024-06-01 08:00:00");
    m->PublishTime.day = day;
    m->ExpireTime.parse("2030-01-01 00:00:00");
    return m;
}

// Public messages P1 P2 Q1 G1, addressed ones A1 (T1) and B1 (T2), and D1 (T1),
// deleted; in this order of publication.
MessageList fixtureMessages() {
    return {
        makeMessage("P1", "0", 1, u"证书更新通知"_s, u"请于本月底前更新您的数字证书"_s),
        makeMessage("P2", "0", 2, u"System maintenance"_s, u"The service stops on Sunday"_s),
        makeMessage("A1", "T1", 3, u"账户提醒"_s, u"公开部分"_s, u"您的密码将于三天后过期"_s),
        makeMessage("B1", "T2", 4, u"Invoice ready"_s, u"see attachment"_s,
                    u"Secret code 4711 für 李四"_s),
        makeMessage("Q1", "0", 5, uR"(He said "AND" NEAR(x) * ^ 100% a_b \ {x}: -y)"_s,
                    u"quoted"_s),
        // In GB18030 these characters are 81 5A, 81 4A, 82 5A: "Z", "J" as second bytes.
        makeMessage("G1", "0", 6, u"乑丣俍"_s, u"😀"_s),
        makeMessage("D1", "T1", 7, u"证书更新通知 已删除"_s, u"gone"_s, u"密码 gone"_s),
    };
}

QStringList ids(const MessageList& list) {
    QStringList out;
    for (const auto& m : list)
        out << QString::fromStdString(m->sMessageId);
    return out;
}

QStringList search(const QString& text, const char* ownTrustId = "") {
    MessageList found;
    MessageStore().SearchMessages(textcodec::toNarrow(text), ownTrustId, found);
    return ids(found);
}

void deleteMessage(const char* id) {
    std::int64_t mid = 0;
    QVERIFY(MessageStore().MessageExists(id, &mid));
    MessageStore().DeleteMessages({uInt(mid)});
}

std::int64_t countOf(const char* sql) {
    MessageStore db(MessageStore::kFileName, MessageStore::configuredKey());
    db.Open(MessageStore::kFileName);
    auto stmt = db.Prepare(sql);
    return stmt && stmt->NextRow() ? stmt->ColumnInt64(0) : -1;
}

std::int64_t indexedCount() {
    return countOf("SELECT COUNT(*) FROM MESSAGE_SEARCH");
}

std::int64_t messageCount() {
    return countOf("SELECT COUNT(*) FROM MESSAGE");
}

// Every message has exactly one row in each index, and the indexes nothing else.
void verifyIndexedOnce() {
    QCOMPARE(indexedCount(), messageCount());
    QCOMPARE(countOf("SELECT COUNT(*) FROM MESSAGE WHERE MID NOT IN "
                     "(SELECT rowid FROM MESSAGE_SEARCH)"),
             0);
    QCOMPARE(countOf("SELECT COUNT(*) FROM MESSAGE_SEARCH_PAIRS"), messageCount());
    QCOMPARE(countOf("SELECT COUNT(*) FROM MESSAGE WHERE MID NOT IN "
                     "(SELECT rowid FROM MESSAGE_SEARCH_PAIRS)"),
             0);
}

// Brings the index up to date as the client does after its start, and waits for it.
void catchUp() {
    SearchCatchUp catchUp(MessageStore::kFileName, MessageStore::configuredKey());
    catchUp.start();
    catchUp.wait();
}

} // namespace

class TestMessageSearch : public QObject {
    Q_OBJECT

private:
    static constexpr int kHistory = 5000;
    std::unique_ptr<QTemporaryDir> home_;

    QByteArray logText() const {
        QFile f(home_->filePath(u"zeln_msg.log"_s));
        return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
    }

    // Runs SQL on the file as a client that knows nothing of the search index.
    static void execAsOlderClient(const char* sql, const SqlParams& params = {}) {
        MessageStore db(MessageStore::kFileName, MessageStore::configuredKey());
        QVERIFY(db.Open(MessageStore::kFileName));
        db.Exec(sql, params);
    }

    // A long history that this client has not indexed yet: count messages "H<n>" stored
    // by a client without the index.
    static void storeAsOlderClient(int count) {
        MessageStore db(MessageStore::kFileName, MessageStore::configuredKey());
        QVERIFY(db.Open(MessageStore::kFileName));
        db.Exec("begin");
        for (int i = 0; i < count; ++i)
            db.Exec(
                "INSERT INTO MESSAGE (MSGID,TRUSTID,TITLE,PUB_CONTENT,PRIV_CONTENT, PUBDATE, "
                "EXPDATE, STATUS,DELETE_STATUS) VALUES(?,'0',?,'','',1717200000,1893456000,0,0)",
                {"H" + std::to_string(i), textcodec::toNarrow(u"历史消息 第%1号"_s.arg(i))});
        db.Exec("commit");
    }

private Q_SLOTS:
    void init() {
        home_ = std::make_unique<QTemporaryDir>();
        qputenv("ZELN_HOME", home_->path().toLocal8Bit());
        AppConfig::instance().load(); // makes the folder the current directory
        logClose();
        logInit(textcodec::toNarrow(home_->filePath(u"zeln_msg.log"_s)).c_str(), LOG_TIME, false);
        MessageStore().CreateTables();
        MessageStore().InsertMessages(fixtureMessages());
        deleteMessage("D1");
        catchUp();
    }

    void cleanup() { logClose(); }

    void matches_data() {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QByteArray>("ownTrustId");
        QTest::addColumn<QStringList>("expected");
        const QStringList none;
        // Chinese, through the index and (under three characters) by scan.
        QTest::newRow("chinese title") << u"更新通知"_s << QByteArray() << QStringList{u"P1"_s};
        QTest::newRow("chinese, two characters")
            << u"证书"_s << QByteArray() << QStringList{u"P1"_s};
        QTest::newRow("chinese, one character") << u"底"_s << QByteArray() << QStringList{u"P1"_s};
        QTest::newRow("one character, last of a text")
            << u"知"_s << QByteArray() << QStringList{u"P1"_s};
        QTest::newRow("chinese public content")
            << u"数字证书"_s << QByteArray() << QStringList{u"P1"_s};
        // Latin, any case.
        QTest::newRow("latin title, other case")
            << u"MAINTENANCE"_s << QByteArray() << QStringList{u"P2"_s};
        QTest::newRow("latin, two letters") << u"SU"_s << QByteArray() << QStringList{u"P2"_s};
        QTest::newRow("letters either side of a space") << u"mm"_s << QByteArray() << none;
        QTest::newRow("non-ASCII letter, other case, short")
            << u"FÜ"_s << QByteArray("T2") << QStringList{u"B1"_s};
        QTest::newRow("non-ASCII letter") << u"für"_s << QByteArray("T2") << QStringList{u"B1"_s};
        QTest::newRow("outside the BMP") << u"😀"_s << QByteArray() << QStringList{u"G1"_s};
        // Every word, each anywhere in title or public content.
        QTest::newRow("words in title and content")
            << u"证书更新  本月底"_s << QByteArray() << QStringList{u"P1"_s};
        QTest::newRow("long and short word") << u"service 停"_s << QByteArray() << none;
        QTest::newRow("long and short word, both there")
            << u"证书更新 您的"_s << QByteArray() << QStringList{u"P1"_s};
        QTest::newRow("one word missing") << u"service 证书"_s << QByteArray() << none;
        // Titles and public content of every holder's messages.
        QTest::newRow("another holder's title")
            << u"Invoice"_s << QByteArray("T1") << QStringList{u"B1"_s};
        // Private content only of the inserted key's holder.
        QTest::newRow("private, own key")
            << u"密码将于"_s << QByteArray("T1") << QStringList{u"A1"_s};
        QTest::newRow("private, own key, short")
            << u"密码"_s << QByteArray("T1") << QStringList{u"A1"_s};
        QTest::newRow("private, own key, beside a public match")
            << u"您的"_s << QByteArray("T1") << QStringList{u"P1"_s, u"A1"_s};
        QTest::newRow("private, another key") << u"密码将于"_s << QByteArray("T2") << none;
        QTest::newRow("private, another key, short") << u"密码"_s << QByteArray("T2") << none;
        QTest::newRow("private, no key") << u"密码将于"_s << QByteArray() << none;
        QTest::newRow("private, public trust id") << u"密码"_s << QByteArray("0") << none;
        QTest::newRow("private of another holder") << u"Secret code"_s << QByteArray("T1") << none;
        QTest::newRow("private and public words, own key")
            << u"账户 过期"_s << QByteArray("T1") << QStringList{u"A1"_s};
        // Deleted messages are never found.
        QTest::newRow("deleted") << u"已删除"_s << QByteArray("T1") << none;
        QTest::newRow("deleted, private") << u"gone"_s << QByteArray("T1") << none;
        // The query language of the index and LIKE's wildcards are plain text.
        QTest::newRow("quoted AND") << u"\"AND\""_s << QByteArray() << QStringList{u"Q1"_s};
        QTest::newRow("unbalanced quote")
            << u"said \"AND"_s << QByteArray() << QStringList{u"Q1"_s};
        QTest::newRow("one quote") << u"\""_s << QByteArray() << QStringList{u"Q1"_s};
        QTest::newRow("NEAR group") << u"NEAR(x)"_s << QByteArray() << QStringList{u"Q1"_s};
        QTest::newRow("operator words") << u"AND NEAR"_s << QByteArray() << QStringList{u"Q1"_s};
        QTest::newRow("star") << u"*"_s << QByteArray() << QStringList{u"Q1"_s};
        QTest::newRow("caret") << u"^"_s << QByteArray() << QStringList{u"Q1"_s};
        QTest::newRow("column filter") << u"{x}:"_s << QByteArray() << QStringList{u"Q1"_s};
        QTest::newRow("minus") << u"-y"_s << QByteArray() << QStringList{u"Q1"_s};
        QTest::newRow("percent") << u"%"_s << QByteArray() << QStringList{u"Q1"_s};
        QTest::newRow("underscore") << u"_"_s << QByteArray() << QStringList{u"Q1"_s};
        QTest::newRow("underscore between") << u"a_"_s << QByteArray() << QStringList{u"Q1"_s};
        QTest::newRow("backslash") << u"\\"_s << QByteArray() << QStringList{u"Q1"_s};
        QTest::newRow("SQL quote") << u"'"_s << QByteArray() << none;
        // The text is searched decoded: the letters inside GB18030 bytes are no text.
        QTest::newRow("letter inside GB18030 bytes") << u"z"_s << QByteArray() << none;
        QTest::newRow("GB18030 characters") << u"丣俍"_s << QByteArray() << QStringList{u"G1"_s};
        QTest::newRow("GB18030 characters, indexed")
            << u"乑丣俍"_s << QByteArray() << QStringList{u"G1"_s};
        QTest::newRow("empty") << QString() << QByteArray() << none;
        QTest::newRow("white space only") << u" \t "_s << QByteArray() << none;
    }

    void matches() {
        QFETCH(QString, text);
        QFETCH(QByteArray, ownTrustId);
        QFETCH(QStringList, expected);
        QCOMPARE(search(text, ownTrustId.constData()), expected);
        QVERIFY2(!logText().contains("[ERR]"), logText().constData());
    }

    void oldestPublicationFirst() {
        MessageStore().InsertMessages({makeMessage("P0", "0", 0, u"证书 older"_s, u""_s)});
        catchUp();
        QCOMPARE(search(u"证书"_s), (QStringList{u"P0"_s, u"P1"_s}));
    }

    // The list reads its matches a screen at a time: all ids at once in list order,
    // oldest first and, at the same time, first stored first; then the messages of a
    // slice. Few matches are put in order by their dates, many by the index of dates.
    // Screens of an odd size end between two messages of one time.
    void matchIdsInListOrder_data() {
        QTest::addColumn<int>("count");
        QTest::addColumn<int>("screen");
        QTest::newRow("few") << 7 << 3;
        QTest::newRow("many") << 600 << 97;
    }

    void matchIdsInListOrder() {
        QFETCH(int, count);
        QFETCH(int, screen);
        MessageList batch;
        QStringList expected;
        // Stored newest first, two at each time.
        for (int i = 0; i < count; ++i) {
            const std::string id = "N" + std::to_string(i);
            const char* trustId = i % 3 == 0 ? "T1" : "0";
            MessagePtr m = makeMessage(id.c_str(), trustId, 1, u"分页测试"_s, u""_s);
            // Read and unread alike; N1, deleted below, is read.
            m->Status = i % 2 == 0 ? kStatusUnread : kStatusRead;
            const int time = (count - i) / 2;
            m->PublishTime.minute = time / 60;
            m->PublishTime.second = time % 60;
            batch.push_back(m);
        }
        for (int i = 0; i < count; ++i)
            if (i != 1)
                expected << u"N%1"_s.arg(i);
        std::sort(expected.begin(), expected.end(), [count](const QString& a, const QString& b) {
            const int ia = a.mid(1).toInt(), ib = b.mid(1).toInt();
            const int ta = (count - ia) / 2, tb = (count - ib) / 2;
            return ta != tb ? ta < tb : ia < ib;
        });
        MessageStore().InsertMessages(batch);
        deleteMessage("N1");
        catchUp();

        std::vector<std::int64_t> mids;
        QVERIFY(MessageStore().SearchMessageIds(textcodec::toNarrow(u"分页"_s), "T1", mids));
        QCOMPARE(int(mids.size()), expected.size());
        MessageList all;
        MessageStore().ListMessagesByIds(mids.data(), mids.size(), all);
        QCOMPARE(ids(all), expected);

        messagesearch::Matches matches;
        QVERIFY(MessageStore().SearchMatches(textcodec::toNarrow(u"分页"_s), "T1", matches));
        QCOMPARE(matches.count(), mids.size());
        std::vector<std::int64_t> screens;
        while (!matches.atEnd()) {
            std::vector<std::int64_t> next;
            QVERIFY(MessageStore().NextMatchIds(matches, size_t(screen), next));
            QVERIFY(!next.empty() && next.size() <= size_t(screen));
            screens.insert(screens.end(), next.begin(), next.end());
        }
        QCOMPARE(screens, mids);

        // A slice from the middle, with a message deleted since the ids were read.
        const size_t from = mids.size() / 3;
        const size_t length = mids.size() - from;
        MessageList slice;
        MessageStore().DeleteMessages({uInt(mids[from + 1])});
        MessageStore().ListMessagesByIds(mids.data() + from, length, slice);
        QStringList expectedSlice = expected.mid(qsizetype(from));
        expectedSlice.removeAt(1);
        QCOMPARE(ids(slice), expectedSlice);
    }

    void deletedAfterSearchIsGone() {
        QCOMPARE(search(u"maintenance"_s), QStringList{u"P2"_s});
        deleteMessage("P2");
        QCOMPARE(search(u"maintenance"_s), QStringList());
    }

    // A file from before the index: it gains the index at the next start and finds
    // what was stored before.
    void olderFileGainsTheIndexOnOpen() {
        execAsOlderClient("DROP TABLE MESSAGE_SEARCH");
        execAsOlderClient("DROP TABLE MESSAGE_SEARCH_PAIRS");
        MessageStore().InsertMessages({makeMessage("N1", "0", 8, u"新的通知"_s, u"x"_s)});
        QCOMPARE(search(u"通知"_s), QStringList());

        MessageStore().CreateTables();
        catchUp();
        QCOMPARE(search(u"通知"_s), (QStringList{u"P1"_s, u"N1"_s}));
        QCOMPARE(search(u"密码将于"_s, "T1"), QStringList{u"A1"_s});
        // A second start adds nothing twice.
        MessageStore().CreateTables();
        catchUp();
        QCOMPARE(search(u"新的通知"_s), QStringList{u"N1"_s});
        verifyIndexedOnce();
    }

    // A file indexed by a client that found short words by scanning, or kept the pairs
    // without their prefixes: its history gains the index of the short words behind
    // it, and the superseded index is dropped.
    void fileWithOlderShortWordsGainsThePairs_data() {
        QTest::addColumn<QByteArray>("olderIndex");
        QTest::newRow("trigrams only") << QByteArray();
        QTest::newRow("pairs without prefixes")
            << QByteArray("CREATE VIRTUAL TABLE MESSAGE_SEARCH_SHORT USING fts5(TITLE, "
                          "PUB_CONTENT, PRIV_CONTENT, tokenize='ascii', content='', "
                          "detail='column')");
    }

    void fileWithOlderShortWordsGainsThePairs() {
        QFETCH(QByteArray, olderIndex);
        execAsOlderClient("DROP TABLE MESSAGE_SEARCH_PAIRS");
        if (!olderIndex.isEmpty())
            execAsOlderClient(olderIndex.constData());
        MessageStore().InsertMessages({makeMessage("N1", "0", 8, u"新的通知"_s, u"x"_s)});

        MessageStore().CreateTables();
        catchUp();
        verifyIndexedOnce();
        QCOMPARE(
            countOf("SELECT COUNT(*) FROM sqlite_schema WHERE name LIKE 'MESSAGE_SEARCH_SHORT%'"),
            0);
        QCOMPARE(search(u"通知"_s), (QStringList{u"P1"_s, u"N1"_s}));
        QCOMPARE(search(u"密码"_s, "T1"), QStringList{u"A1"_s});
        QCOMPARE(search(u"新的通知"_s), QStringList{u"N1"_s});
    }

    // A client without the index stores a message between two of this one's: the
    // catch-up takes them all, in the order they were stored.
    void messagesOfAnOlderClientAreCaughtUp() {
        execAsOlderClient("INSERT INTO MESSAGE (MSGID,TRUSTID,TITLE,PUB_CONTENT,PRIV_CONTENT, "
                          "PUBDATE, EXPDATE, STATUS,DELETE_STATUS) VALUES(?,'0',?,'','',"
                          "1717200000,1893456000,0,0)",
                          {string_t("O1"), textcodec::toNarrow(u"旧版写入"_s)});
        MessageStore().InsertMessages({makeMessage("N1", "0", 8, u"新版写入"_s, u"x"_s)});
        catchUp();
        QCOMPARE(search(u"版写入"_s), (QStringList{u"O1"_s, u"N1"_s}));
        verifyIndexedOnce();
        MessageStore().InsertMessages({makeMessage("N2", "0", 9, u"新版再写入"_s, u"x"_s)});
        execAsOlderClient("INSERT INTO MESSAGE (MSGID,TRUSTID,TITLE,PUB_CONTENT,PRIV_CONTENT, "
                          "PUBDATE, EXPDATE, STATUS,DELETE_STATUS) VALUES(?,'0',?,'','',"
                          "1717200000,1893456000,0,0)",
                          {string_t("O2"), textcodec::toNarrow(u"旧版再写入"_s)});
        catchUp();
        QCOMPARE(search(u"版再写入"_s), (QStringList{u"O2"_s, u"N2"_s}));
        verifyIndexedOnce();
    }

    // The first start after an upgrade opens the file without indexing its history;
    // that is done behind it.
    void startUpLeavesTheHistoryToTheCatchUp_data() {
        QTest::addColumn<bool>("indexDropped");
        QTest::newRow("file from before the index") << true;
        QTest::newRow("messages of an older client") << false;
    }

    void startUpLeavesTheHistoryToTheCatchUp() {
        QFETCH(bool, indexDropped);
        if (indexDropped) {
            execAsOlderClient("DROP TABLE MESSAGE_SEARCH");
            execAsOlderClient("DROP TABLE MESSAGE_SEARCH_PAIRS");
        }
        storeAsOlderClient(kHistory);

        MessageStore().CreateTables();
        QVERIFY2(indexedCount() < messageCount() - kHistory / 2,
                 QByteArray::number(qlonglong(indexedCount())).constData());

        catchUp();
        verifyIndexedOnce();
        QCOMPARE(search(u"第4999号"_s), QStringList{u"H4999"_s});
        QCOMPARE(search(u"9号"_s).size(), qsizetype(kHistory / 10));
        QVERIFY2(!logText().contains("[ERR]"), logText().constData());
    }

    // What is fetched while the history is being indexed is indexed with it, whether
    // it is stored before or during the catch-up.
    void insertDuringCatchUpIsFoundOnceItEnds() {
        storeAsOlderClient(kHistory);
        MessageStore().CreateTables();
        MessageStore().InsertMessages({makeMessage("N1", "0", 8, u"抓取之一"_s, u"x"_s)});
        // The insert left the history to the catch-up rather than doing it itself.
        QVERIFY(indexedCount() < messageCount() - kHistory / 2);

        SearchCatchUp running(MessageStore::kFileName, MessageStore::configuredKey());
        running.start();
        MessageStore().InsertMessages({makeMessage("N2", "0", 9, u"抓取之二"_s, u"x"_s)});
        // As the client does after every change of the message table: a run that has
        // already passed the new row looks once more.
        running.start();
        running.wait();

        verifyIndexedOnce();
        QCOMPARE(search(u"抓取之"_s), (QStringList{u"N1"_s, u"N2"_s}));
    }

    // A fetch is stored without its index, so that a large one does not hold the
    // client; the catch-up the client starts after each change makes it searchable
    // and says so, once per catching up and only when it indexed something.
    void insertIsFoundAfterTheCatchUpReportsIt() {
        std::atomic<int> reports = 0;
        SearchCatchUp catchUp(MessageStore::kFileName, MessageStore::configuredKey(),
                              [&reports] { ++reports; });
        catchUp.start();
        catchUp.wait();
        QCOMPARE(reports.load(), 0);

        MessageStore().InsertMessages({makeMessage("N1", "0", 8, u"新到的消息"_s, u"x"_s),
                                       makeMessage("N2", "T1", 9, u"x"_s, u""_s, u"私信"_s)});
        QCOMPARE(search(u"新到的消息"_s), QStringList());
        QCOMPARE(search(u"私信"_s, "T1"), QStringList());

        catchUp.start();
        catchUp.wait();
        QCOMPARE(reports.load(), 1);
        QCOMPARE(search(u"新到的消息"_s), QStringList{u"N1"_s});
        QCOMPARE(search(u"私信"_s, "T1"), QStringList{u"N2"_s});
        verifyIndexedOnce();

        catchUp.start();
        catchUp.wait();
        QCOMPARE(reports.load(), 1);
    }

    // The first filling of a long history is reported when it is done, not chunk by
    // chunk.
    void longCatchUpReportsOnce() {
        storeAsOlderClient(kHistory);
        std::atomic<int> reports = 0;
        SearchCatchUp catchUp(MessageStore::kFileName, MessageStore::configuredKey(),
                              [&reports] { ++reports; });
        catchUp.start();
        catchUp.wait();
        QCOMPARE(reports.load(), 1);
        verifyIndexedOnce();
    }

    // A client that quits during the catch-up leaves whole chunks behind; the next
    // start goes on from there and indexes nothing twice.
    void interruptedCatchUpContinuesAtTheNextStart() {
        storeAsOlderClient(kHistory);
        MessageStore().CreateTables();
        QCOMPARE(MessageStore().IndexSearchChunk(), MessageStore::IndexStep::More);
        QCOMPARE(MessageStore().IndexSearchChunk(), MessageStore::IndexStep::More);
        const std::int64_t afterTwoChunks = indexedCount();
        QVERIFY(afterTwoChunks > 0 && afterTwoChunks < messageCount());
        {
            // Quitting while the thread runs: it stops after the chunk under way.
            SearchCatchUp quitting(MessageStore::kFileName, MessageStore::configuredKey());
            quitting.start();
        }
        QVERIFY(indexedCount() >= afterTwoChunks);

        MessageStore().CreateTables();
        catchUp();
        verifyIndexedOnce();
        QCOMPARE(search(u"第0号"_s), QStringList{u"H0"_s});
        QVERIFY2(!logText().contains("[ERR]"), logText().constData());
    }

    // A chunk that meets the file locked past the busy time-out is tried again later.
    void lockedChunkIsRetried() {
        storeAsOlderClient(kHistory / 5);
        MessageStore().CreateTables();
        SearchCatchUp catchUp(MessageStore::kFileName, MessageStore::configuredKey());
        {
            MessageStore writer(MessageStore::kFileName, MessageStore::configuredKey());
            QVERIFY(writer.Open(MessageStore::kFileName));
            writer.Exec("begin immediate");
            catchUp.start();
            QTest::qWait(SQLiteWrapper::kBusyTimeoutMs + 1000);
            QCOMPARE(indexedCount(), messageCount() - kHistory / 5);
            writer.Exec("commit");
        }
        catchUp.wait();
        verifyIndexedOnce();
    }

    // The index holds decoded text; it must be as unreadable as the messages.
    void indexIsEncrypted() {
        MessageStore().InsertMessages(
            {makeMessage("S1", "T9", 9, u"ZZPLAINTITLEZZ"_s, u""_s, u"ZZPRIVATEZZ 机密"_s)});
        catchUp();
        QCOMPARE(search(u"ZZPRIVATEZZ"_s, "T9"), QStringList{u"S1"_s});
        QFile file(QString::fromLatin1(MessageStore::kFileName));
        QVERIFY(file.open(QIODevice::ReadOnly));
        const QByteArray bytes = file.readAll();
        for (const QByteArray& plain :
             {"ZZPLAINTITLEZZ"_ba, "ZZPRIVATEZZ"_ba, u"机密"_s.toUtf8(), "ZZP"_ba, "PLA"_ba,
              // The pair 机密 in the index of the short words.
              "00673a005bc6"_ba})
            QVERIFY2(!bytes.contains(plain), plain.constData());
    }
};

QTEST_GUILESS_MAIN(TestMessageSearch)
#include "tst_messagesearch.moc"
