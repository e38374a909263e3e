#include "store/messagestore.h"
#include "store/searchcatchup.h"
#include "tests/store/searchfixture.h"

#include <QTest>
#include <atomic>

using namespace searchtest;

class TestSearchCatchUp : public SearchTestBase {
    Q_OBJECT

private:
    static constexpr int kHistory = 5000;
    // What one transaction of the catch-up indexes.
    static constexpr int kIndexChunkSize = 1000;

    // Runs SQL on the file as a client that knows nothing of the search index.
    static void execAsOlderClient(const char* sql, const SqlParams& params = {}) {
        MessageStore db(MessageStore::kFileName, MessageStore::configuredKey());
        QVERIFY(db.Open(MessageStore::kFileName));
        db.Exec(sql, params);
    }

    // A long history that this client has not indexed yet: count messages "H<n>" stored
    // by a client without the index, each with this public content.
    static void storeAsOlderClient(int count, const string_t& content = {}) {
        MessageStore db(MessageStore::kFileName, MessageStore::configuredKey());
        QVERIFY(db.Open(MessageStore::kFileName));
        db.Exec("begin");
        for (int i = 0; i < count; ++i)
            db.Exec("INSERT INTO MESSAGE (MSGID,TRUSTID,TITLE,PUB_CONTENT,PRIV_CONTENT, PUBDATE, "
                    "EXPDATE, STATUS,DELETE_STATUS) VALUES(?,'0',?,?,'',1717200000,1893456000,0,0)",
                    {"H" + std::to_string(i), textcodec::toNarrow(u"历史消息 第%1号"_s.arg(i)),
                     content});
        db.Exec("commit");
    }

private Q_SLOTS:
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

    // A file whose trigram index keeps a copy of every text, as earlier clients made
    // it: the catch-up rebuilds it without the copy, and every search finds what it
    // found before.
    void indexWithTextCopyIsRebuiltWithout() {
        execAsOlderClient("DROP TABLE MESSAGE_SEARCH");
        execAsOlderClient("CREATE VIRTUAL TABLE MESSAGE_SEARCH USING fts5(TITLE, PUB_CONTENT, "
                          "PRIV_CONTENT, tokenize='trigram')");
        execAsOlderClient("INSERT INTO MESSAGE_SEARCH (rowid, TITLE, PUB_CONTENT, PRIV_CONTENT) "
                          "VALUES(1, 'copy', 'copy', 'copy')");
        QCOMPARE(countOf("SELECT COUNT(*) FROM MESSAGE_SEARCH_content"), 1);

        MessageStore().CreateTables();
        catchUp();
        QCOMPARE(countOf("SELECT COUNT(*) FROM sqlite_schema WHERE name='MESSAGE_SEARCH_content'"),
                 0);
        verifyIndexedOnce();
        QCOMPARE(search(u"copy"_s), QStringList());
        QCOMPARE(search(u"证书更新"_s), QStringList{u"P1"_s});
        QCOMPARE(search(u"密码将于"_s, "T1"), QStringList{u"A1"_s});
        QCOMPARE(search(u"更新"_s), QStringList{u"P1"_s});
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

    // A fetch's insert that comes while a long history is being indexed gets the file
    // between two chunks, well within a wait far shorter than the usual busy time-out.
    void writerGetsInDuringCatchUp() {
        // Long texts, so that the history takes the catch-up many times the writer's wait.
        storeAsOlderClient(4 * kHistory,
                           textcodec::toNarrow(u"证书到期提醒 notice "_s.repeated(40)));
        MessageStore().CreateTables();
        const std::int64_t indexedBefore = indexedCount();
        SearchCatchUp catchUp(MessageStore::kFileName, MessageStore::configuredKey());
        catchUp.start();
        QVERIFY(QTest::qWaitFor([&] { return indexedCount() > indexedBefore; }));

        MessageStore writer(MessageStore::kFileName, MessageStore::configuredKey());
        writer.setBusyTimeout(SQLiteWrapper::kBusyTimeoutMs / 2);
        QVERIFY(writer.StoreFetched({makeMessage("W1", "0", 9, u"抓取"_s, u"x"_s)}, 0));
        // Else the history was indexed before the writer came, and nothing was shown.
        QVERIFY(indexedCount() < messageCount() - kIndexChunkSize);
        QVERIFY(MessageStore().MessageExists("W1"));
    }
};

QTEST_GUILESS_MAIN(TestSearchCatchUp)
#include "tst_searchcatchup.moc"
