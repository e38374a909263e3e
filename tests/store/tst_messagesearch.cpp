#include "store/messagestore.h"
#include "tests/store/searchfixture.h"

#include <QFile>
#include <QTest>
#include <algorithm>

using namespace searchtest;

class TestMessageSearch : public SearchTestBase {
    Q_OBJECT

private Q_SLOTS:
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
