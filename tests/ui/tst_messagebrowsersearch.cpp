/*
 * Tests the search field of the message browser on the fixture's message store. Each test
 * optionally sets the inserted key on app_ and opens an AllMessageViewWidget in normal or single
 * mode. It then types into the search field through Parts, waits with QTRY for the delayed search
 * to begin, and compares the listed titles. Titles carry a public or private mark, so one
 * comparison checks both which messages matched and how each is labelled. Other tests cover what
 * clearing, choosing a certificate or the public list, key changes and index reports do to a
 * running search.
 */
#include "tests/ui/browserfixture.h"
#include "ui/allmessageviewwidget.h"

#include <QLabel>
#include <QTest>

using namespace Qt::StringLiterals;
using namespace browsertest;

class TestMessageBrowserSearch : public BrowserTestBase {
    Q_OBJECT

private Q_SLOTS:
    // Titles and public content of every message, private content only of the
    // inserted key's holder; the matches are marked public or private.
    void searchListsMarkedMatches_data() {
        // One row per case of who may see what: titles and public content match for anyone,
        // private content only with its owner's key, and a lowercase "b" finds B1. In single mode
        // "A1 私有" lists only A1.
        QTest::addColumn<bool>("singleMode");
        QTest::addColumn<QByteArray>("key");
        QTest::addColumn<QString>("text");
        QTest::addColumn<QStringList>("titles");
        QTest::newRow("titles") << false << QByteArray() << u"标题"_s << kAllMarked;
        QTest::newRow("public content") << false << QByteArray("T2") << u"公开内容"_s << kAllMarked;
        QTest::newRow("private, its key") << false << QByteArray("T1") << u"私有内容"_s
                                          << QStringList{u"[私有] A1 标题"_s, u"[私有] A2 标题"_s};
        QTest::newRow("private, another key")
            << false << QByteArray("T2") << u"私有内容"_s << QStringList{u"[私有] B1 标题"_s};
        QTest::newRow("private, no key") << false << QByteArray() << u"私有内容"_s << QStringList();
        QTest::newRow("one letter, any case")
            << false << QByteArray() << u"b"_s << QStringList{u"[私有] B1 标题"_s};
        QTest::newRow("single mode")
            << true << QByteArray("T1") << u"A1 私有"_s << QStringList{u"[私有] A1 标题"_s};
    }

    void searchListsMarkedMatches() {
        QFETCH(bool, singleMode);
        QFETCH(QByteArray, key);
        QFETCH(QString, text);
        QFETCH(QStringList, titles);
        // An empty key column stands for no inserted key, passed as nullptr.
        app_->setKey(key.isEmpty() ? nullptr : key.constData());
        auto w = open(nullptr, singleMode);
        QVERIFY(w);
        Parts p(*w);
        // Typed through the input method, as Chinese is.
        p.search->setText(text);
        // QTRY because the search starts only after a delay.
        QTRY_VERIFY(w->isSearching());
        QCOMPARE(p.titleTexts(), titles);
    }

    // Nothing is looked up while the user is still typing; clearing the field lists
    // again what was listed before.
    void clearingTheSearchRestoresTheList_data() {
        QTest::addColumn<bool>("singleMode");
        QTest::addColumn<bool>("publicList");
        QTest::addColumn<QStringList>("listed");
        QTest::newRow("certificate messages") << false << false << kT2Titles;
        QTest::newRow("public messages") << false << true << kPublicTitles;
        QTest::newRow("single mode")
            << true << false
            << QStringList{u"[公共] P1 标题"_s, u"[公共] P2 标题"_s, u"[私有] A1 标题"_s,
                           u"[私有] A2 标题"_s, u"[私有] B1 标题"_s};
    }

    void clearingTheSearchRestoresTheList() {
        QFETCH(bool, singleMode);
        QFETCH(bool, publicList);
        QFETCH(QStringList, listed);
        // Opened on certificate T2; the public rows first switch to the public list.
        auto w = open(BrowserStore::cert("T2"), singleMode);
        QVERIFY(w);
        Parts p(*w);
        if (publicList)
            QTest::mouseClick(p.publicRadio, Qt::LeftButton);
        QCOMPARE(p.titleTexts(), listed);

        QTest::keyClicks(p.search, u"A2"_s);
        // Right after typing, no search has begun and the list is unchanged; the match list
        // appears only once the delay has passed.
        QVERIFY(!w->isSearching());
        QCOMPARE(p.titleTexts(), listed);
        QTRY_COMPARE(p.titleTexts(), QStringList{u"[私有] A2 标题"_s});

        p.search->clear();
        QTRY_VERIFY(!w->isSearching());
        QCOMPARE(p.titleTexts(), listed);
        // Clearing keeps whichever list was chosen, including the public radio button.
        QCOMPARE(p.publicRadio->isChecked(), publicList);
    }

    void searchFollowsTheKeyAndTableUpdates() {
        // Without a key no private content matches.
        app_->setKey(nullptr);
        AllMessageViewWidget w(nullptr, false);
        Parts p(w);
        p.search->setText(u"私有内容"_s);
        QTRY_VERIFY(w.isSearching());
        QCOMPARE(p.titleTexts(), QStringList());

        app_->setKey("T1");
        // Reporting an idle device task after the key is inserted reruns the search, so A1 and A2
        // now match.
        w.slotDeviceTaskStatusUpdate(0, TaskIdle);
        QCOMPARE(p.titleTexts(), (QStringList{u"[私有] A1 标题"_s, u"[私有] A2 标题"_s}));

        // A fetched message joins the matches once the catch-up reports it indexed.
        BrowserStore::insert(BrowserStore::message("A4", "T1", "2024-06-09 08:00:00", u"A4 标题"_s,
                                                   u""_s, u"私有内容"_s));
        // A fetched message stays out of the matches until it is indexed and the index report
        // arrives.
        w.slotUpdateMsgList(0);
        QVERIFY(w.isSearching());
        QCOMPARE(p.titleTexts(), (QStringList{u"[私有] A1 标题"_s, u"[私有] A2 标题"_s}));
        BrowserStore::indexForSearch();
        w.slotSearchIndexUpdate();
        QVERIFY(w.isSearching());
        QCOMPARE(p.titleTexts(),
                 (QStringList{u"[私有] A1 标题"_s, u"[私有] A2 标题"_s, u"[私有] A4 标题"_s}));

        // With the key gone, the same report empties the private matches.
        app_->state = CurrentDevice::StateKeyGone;
        w.slotDeviceTaskStatusUpdate(0, TaskIdle);
        QCOMPARE(p.titleTexts(), QStringList());
    }

    // The report of newly indexed messages leaves a list that is not a search alone.
    void indexReportOutsideASearchKeepsTheList() {
        auto w = open(BrowserStore::cert("T2"), false);
        QVERIFY(w);
        Parts p(*w);
        // B1 is selected first, so the check below also shows that the selection survives the
        // report.
        p.clickTitle("B1");
        w->slotSearchIndexUpdate();
        QVERIFY(!w->isSearching());
        QCOMPARE(p.titleTexts(), kT2Titles);
        QCOMPARE(p.titles->currentIndex(), p.rowOf("B1"));
    }

    void choosingACertificateOrThePublicMessagesEndsTheSearch() {
        auto w = open(nullptr, false);
        QVERIFY(w);
        Parts p(*w);
        p.search->setText(u"标题"_s);
        QTRY_VERIFY(w->isSearching());
        QListWidgetItem* second = p.certs->item(1);
        // Clicking the second certificate in the list ends the search, empties the field and lists
        // that certificate's messages.
        QTest::mouseClick(p.certs->viewport(), Qt::LeftButton, {},
                          p.certs->visualItemRect(second).center());
        QVERIFY(!w->isSearching());
        QVERIFY(p.search->text().isEmpty());
        QCOMPARE(p.titleTexts(), kT2Titles);

        p.search->setText(u"标题"_s);
        QTRY_VERIFY(w->isSearching());
        QTest::mouseClick(p.publicRadio, Qt::LeftButton);
        QVERIFY(!w->isSearching());
        QCOMPARE(p.titleTexts(), kPublicTitles);
        // The cleared field started no search of its own.
        QTest::qWait(AllMessageViewWidget::kSearchDelayMs * 2);
        QCOMPARE(p.titleTexts(), kPublicTitles);
    }

    // A word of a long history: the count and the first screen at once, the rest as
    // the list is scrolled to its end, in the order of publication.
    void manyMatchesAreReadAsTheListScrolls() {
        MessageList batch;
        // 450 public messages whose publish times step one second apart from 08:00:00 on one day,
        // e.g. i = 299 gives minute 4, second 59, so publication order equals i.
        for (int i = 0; i < 450; ++i) {
            const std::string id = "M" + std::to_string(i);
            MessagePtr m = BrowserStore::message(id.c_str(), "0", "2024-07-01 08:00:00",
                                                 u"批量 %1"_s.arg(i), u""_s, u""_s, kStatusRead);
            m->PublishTime.minute = i / 60;
            m->PublishTime.second = i % 60;
            batch.push_back(m);
        }
        MessageStore().InsertMessages(batch);
        BrowserStore::indexForSearch();
        auto w = open(nullptr, false);
        QVERIFY(w);
        Parts p(*w);
        p.search->setText(u"批量"_s);
        QTRY_VERIFY(w->isSearching());
        QCOMPARE(w->matchCount(), size_t(450));
        QVERIFY(w->findChild<QLabel*>(u"label_2"_s)->text().contains(u"450"_s));
        QAbstractItemModel* model = p.titles->model();
        // The first screen holds 200 rows while the count label already shows all 450 matches.
        QCOMPARE(model->rowCount(), 200);
        // Each scroll to the bottom must fetch more rows until all 450 are loaded and no more can
        // be fetched.
        while (model->rowCount() < 450) {
            const int before = model->rowCount();
            p.titles->scrollToBottom();
            QTRY_VERIFY(model->rowCount() > before);
        }
        QVERIFY(!model->canFetchMore({}));
        const QStringList titles = p.titleTexts();
        QCOMPARE(titles.first(), u"[公共] 批量 0"_s);
        QCOMPARE(titles.at(299), u"[公共] 批量 299"_s);
        QCOMPARE(titles.last(), u"[公共] 批量 449"_s);
        // Leaving the search restores the list and its title.
        p.search->clear();
        QTRY_VERIFY(!w->isSearching());
        // The label returns to its plain title once the search ends.
        QCOMPARE(w->findChild<QLabel*>(u"label_2"_s)->text(), u"消息标题"_s);
    }

    void aMatchOpensAndIsMarkedRead() {
        app_->setKey("T1");
        auto w = open(nullptr, false);
        QVERIFY(w);
        Parts p(*w);
        p.search->setText(u"A1"_s);
        QTRY_COMPARE(p.titleTexts(), QStringList{u"[私有] A1 标题"_s});
        p.clickTitle("A1");
        // Opening the match marks it read both in the list and in the store.
        QVERIFY(showsReadIcon(p.rowOf("A1")));
        QCOMPARE(BrowserStore::statusOf("A1"), kStatusRead);
    }
};

// QTEST_MAIN supplies main(), creating the application object before the tests run.
QTEST_MAIN(TestMessageBrowserSearch)
#include "tst_messagebrowsersearch.moc"
