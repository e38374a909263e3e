#include "device/currentdevice.h"
#include "store/messagestore.h"
#include "tests/ui/idleapp.h"
#include "tests/ui/storehome.h"
#include "ui/allmessageviewwidget.h"

#include <QAbstractButton>
#include <QLabel>
#include <QLineEdit>
#include <QListView>
#include <QListWidget>
#include <QTest>
#include <QTextBrowser>
#include <memory>

using namespace Qt::StringLiterals;

namespace {

// A fresh client home with two certificates and public and addressed messages,
// read, unread and deleted. Titles are "<service id> 标题".
//
// Certificates by last use (oldest first): 张三 (T1), 李四 (T2).
// Messages by publication: P1 P2 (public), A1 A2 [A3 deleted] (T1), B1 (T2).
class BrowserStore : public StoreHome {
public:
    BrowserStore() {
        addCert(u"李四"_s, "T2", "2024-11-20 17:45:00");
        addCert(u"张三"_s, "T1", "2024-01-09 08:05:09");
        addMessage("P1", "0", kStatusUnread, 1);
        addMessage("P2", "0", kStatusRead, 2);
        addMessage("A1", "T1", kStatusUnread, 3);
        addMessage("A2", "T1", kStatusRead, 4);
        addMessage("A3", "T1", kStatusUnread, 5, true);
        addMessage("B1", "T2", kStatusUnread, 6);
        indexForSearch();
    }

private:
    static void addMessage(const char* id, const char* trustId, Int status, int day,
                           bool deleted = false) {
        const MessagePtr m =
            message(id, trustId, "2024-06-01 08:00:00", QString::fromLatin1(id) + u" 标题"_s,
                    u"公开内容"_s, u"私有内容"_s, status);
        m->PublishTime.day = day;
        if (deleted)
            insertDeleted(m);
        else
            insert(m);
    }
};

// The running client as the browser sees it: which key is in, and the feedback
// tasks asked for.
class KeyApp : public IdleApp {
public:
    KeyApp() { AppOperations::install(this); }
    ~KeyApp() override { AppOperations::remove(this); }
    KeyApp(const KeyApp&) = delete;
    KeyApp& operator=(const KeyApp&) = delete;

    // No trust id: no key.
    void setKey(const char* trustId, const QString& cn = QString()) {
        if (!trustId) {
            state = CurrentDevice::StateNoKey;
            device.reset();
            return;
        }
        state = CurrentDevice::StateNewKey;
        device = std::make_shared<Device>();
        device->pCert = std::make_shared<Cert>();
        device->pCert->sTrustId = trustId;
        device->pCert->sCn = textcodec::toNarrow(cn);
    }

    int state = CurrentDevice::StateNone;
    DevicePtr device;
    int feedbacks = 0;

    int currentDeviceState() const override { return state; }
    DevicePtr currentDevice() const override { return device; }
    void startMessageFeedbackTask(MessagePtr, int) override { ++feedbacks; }
};

QImage imageOf(const QIcon& icon) {
    return icon.pixmap(16, 16).toImage().convertToFormat(QImage::Format_ARGB32);
}

bool showsReadIcon(const QModelIndex& index) {
    return imageOf(index.data(Qt::DecorationRole).value<QIcon>()) ==
           imageOf(QIcon(u":/res/read"_s));
}

// The browser's parts, by the names the form gives them.
struct Parts {
    explicit Parts(AllMessageViewWidget& w)
        : certs(w.findChild<QListWidget*>(u"listCert"_s)),
          titles(w.findChild<QListView*>(u"listMsgTitle"_s)),
          certRadio(w.findChild<QAbstractButton*>(u"roCertMessage"_s)),
          publicRadio(w.findChild<QAbstractButton*>(u"roPubMsg"_s)),
          keyLabel(w.findChild<QLabel*>(u"lbCurrentCertCN"_s)),
          search(w.findChild<QLineEdit*>(u"leSearch"_s)) {}

    QStringList certNames() const {
        QStringList names;
        for (int row = 0; row < certs->count(); ++row)
            names << certs->item(row)->text();
        return names;
    }

    QStringList titleTexts() const {
        QStringList texts;
        for (int row = 0; row < titles->model()->rowCount(); ++row)
            texts << titles->model()->index(row, 0).data().toString();
        return texts;
    }

    QModelIndex rowOf(const char* id) const {
        QAbstractItemModel* model = titles->model();
        for (int row = 0; row < model->rowCount(); ++row) {
            const auto m = model->index(row, 0).data(Qt::UserRole).value<MessagePtr>();
            if (m && m->sMessageId == id)
                return model->index(row, 0);
        }
        return {};
    }

    void clickTitle(const char* id) const {
        const QModelIndex index = rowOf(id);
        QVERIFY(index.isValid());
        titles->scrollTo(index);
        QTest::mouseClick(titles->viewport(), Qt::LeftButton, {},
                          titles->visualRect(index).center());
    }

    QListWidget* certs;
    QListView* titles;
    QAbstractButton* certRadio;
    QAbstractButton* publicRadio;
    QLabel* keyLabel;
    QLineEdit* search;
};

const QStringList kT1Titles{u"A1 标题"_s, u"A2 标题"_s};
const QStringList kT2Titles{u"B1 标题"_s};
const QStringList kPublicTitles{u"P1 标题"_s, u"P2 标题"_s};
const QStringList kAllMarked{u"[公共] P1 标题"_s, u"[公共] P2 标题"_s, u"[私有] A1 标题"_s,
                             u"[私有] A2 标题"_s, u"[私有] B1 标题"_s};

} // namespace

class TestAllMessageViewWidget : public QObject {
    Q_OBJECT

private:
    std::unique_ptr<BrowserStore> store_;
    std::unique_ptr<KeyApp> app_;

    // A shown browser, so that clicks land where the user would click.
    std::unique_ptr<AllMessageViewWidget> open(CertPtr cert, bool singleMode) {
        auto w = std::make_unique<AllMessageViewWidget>(std::move(cert), singleMode);
        w->show();
        if (!QTest::qWaitForWindowExposed(w.get()))
            return nullptr;
        return w;
    }

private Q_SLOTS:
    void init() {
        store_ = std::make_unique<BrowserStore>();
        app_ = std::make_unique<KeyApp>();
    }

    void cleanup() {
        app_.reset();
        store_.reset();
    }

    void listsTheGivenOrFirstCertificate_data() {
        QTest::addColumn<QByteArray>("given");
        QTest::addColumn<QStringList>("titles");
        QTest::addColumn<int>("currentCertRow");
        QTest::newRow("none: the one used longest ago") << QByteArray() << kT1Titles << 0;
        QTest::newRow("given") << QByteArray("T2") << kT2Titles << 1;
    }

    void listsTheGivenOrFirstCertificate() {
        QFETCH(QByteArray, given);
        QFETCH(QStringList, titles);
        QFETCH(int, currentCertRow);
        AllMessageViewWidget w(given.isEmpty() ? nullptr : BrowserStore::cert(given), false);
        Parts p(w);
        QCOMPARE(p.certNames(), (QStringList{u"张三"_s, u"李四"_s}));
        QCOMPARE(p.titleTexts(), titles);
        QCOMPARE(p.certs->currentRow(), currentCertRow);
        QVERIFY(p.certRadio->isChecked());
        QVERIFY(p.certs->isEnabled());
    }

    void emptyStoreLeavesBothListsEmpty() {
        MessageStore().DeleteCerts({1, 2});
        AllMessageViewWidget w(nullptr, false);
        Parts p(w);
        QCOMPARE(p.certs->count(), 0);
        QCOMPARE(p.titles->model()->rowCount(), 0);
        // Switching back to certificate messages with no certificate lists nothing.
        p.publicRadio->click();
        QCOMPARE(p.titleTexts(), kPublicTitles);
        p.certRadio->click();
        QCOMPARE(p.titles->model()->rowCount(), 0);
    }

    // Back from the public messages, the certificate chosen before is listed again.
    void radioButtonsSwitchBetweenCertificateAndPublicMessages_data() {
        QTest::addColumn<int>("chosenRow");
        QTest::addColumn<QStringList>("certTitles");
        QTest::newRow("first") << 0 << kT1Titles;
        QTest::newRow("second") << 1 << kT2Titles;
    }

    void radioButtonsSwitchBetweenCertificateAndPublicMessages() {
        QFETCH(int, chosenRow);
        QFETCH(QStringList, certTitles);
        auto w = open(nullptr, false);
        QVERIFY(w);
        Parts p(*w);
        QListWidgetItem* chosen = p.certs->item(chosenRow);
        QTest::mouseClick(p.certs->viewport(), Qt::LeftButton, {},
                          p.certs->visualItemRect(chosen).center());
        QCOMPARE(p.titleTexts(), certTitles);

        QTest::mouseClick(p.publicRadio, Qt::LeftButton);
        QVERIFY(p.publicRadio->isChecked());
        QVERIFY(!p.certs->isEnabled());
        QCOMPARE(p.titleTexts(), kPublicTitles);

        QTest::mouseClick(p.certRadio, Qt::LeftButton);
        QVERIFY(p.certs->isEnabled());
        QCOMPARE(p.titleTexts(), certTitles);
    }

    // A fetch or a deletion elsewhere rebuilds the lists: what the user chose stays
    // listed, and the message in the pane stays shown and current.
    void messageTableUpdateKeepsTheChoiceAndTheShownMessage_data() {
        QTest::addColumn<bool>("publicMessages");
        QTest::addColumn<int>("certRow");
        QTest::addColumn<QByteArray>("shown");
        QTest::addColumn<QStringList>("titles");
        QTest::newRow("public messages") << true << 0 << QByteArray("P2") << kPublicTitles;
        QTest::newRow("second certificate") << false << 1 << QByteArray("B1") << kT2Titles;
    }

    void messageTableUpdateKeepsTheChoiceAndTheShownMessage() {
        QFETCH(bool, publicMessages);
        QFETCH(int, certRow);
        QFETCH(QByteArray, shown);
        QFETCH(QStringList, titles);
        AllMessageViewWidget w(nullptr, false);
        Parts p(w);
        w.slotCertItemClicked(p.certs->item(certRow));
        if (publicMessages)
            p.publicRadio->click();
        w.slotMessageItemClicked(p.rowOf(shown.constData()));
        auto* pane = w.findChild<QTextBrowser*>(u"tbMessage"_s);
        QCOMPARE(pane->toPlainText(), u"公开内容"_s);

        w.slotUpdateMsgList(0);
        QCOMPARE(p.publicRadio->isChecked(), publicMessages);
        QCOMPARE(p.certs->isEnabled(), !publicMessages);
        QCOMPARE(p.titleTexts(), titles);
        QCOMPARE(p.titles->currentIndex(), p.rowOf(shown.constData()));
        QCOMPARE(pane->toPlainText(), u"公开内容"_s);
    }

    // The listed certificate was deleted: the first one is listed, as on opening.
    void messageTableUpdateAfterTheListedCertificateWent() {
        AllMessageViewWidget w(BrowserStore::cert("T2"), false);
        Parts p(w);
        MessageStore().DeleteCerts({BrowserStore::cert("T2")->uCID});
        w.slotUpdateMsgList(0);
        QCOMPARE(p.certNames(), QStringList{u"张三"_s});
        QCOMPARE(p.titleTexts(), kT1Titles);
    }

    void singleModeHasNoCertificateListAndIsNarrow() {
        AllMessageViewWidget full(nullptr, false);
        AllMessageViewWidget single(nullptr, true);
        Parts p(single);
        QVERIFY(single.isSingleMode());
        for (const char* name : {"listCert", "roCertMessage", "roPubMsg", "label"})
            QVERIFY2(single.findChild<QWidget*>(QLatin1String(name))->isHidden(), name);
        for (const char* name :
             {"listMsgTitle", "btnClose", "label_2", "label_5", "lbCurrentCertCN"}) {
            const QString n = QLatin1String(name);
            QCOMPARE(single.findChild<QWidget*>(n)->pos(),
                     full.findChild<QWidget*>(n)->pos() - QPoint(300, 0));
        }
        // Everything left fits into the 570-pixel view's content.
        QCOMPARE(single.width(), 560);
        for (QWidget* child : single.findChildren<QWidget*>(Qt::FindDirectChildrenOnly))
            if (!child->isHidden())
                QVERIFY2(child->geometry().right() < 560, qPrintable(child->objectName()));
        // All messages, whoever they are addressed to, oldest first.
        QCOMPARE(p.titleTexts(),
                 (QStringList{u"[公共] P1 标题"_s, u"[公共] P2 标题"_s, u"[私有] A1 标题"_s,
                              u"[私有] A2 标题"_s, u"[私有] B1 标题"_s}));
    }

    void titleTextAndColour_data() {
        QTest::addColumn<bool>("singleMode");
        QTest::addColumn<bool>("publicList");
        QTest::addColumn<QByteArray>("id");
        QTest::addColumn<QString>("text");
        QTest::addColumn<QColor>("colour");
        const QColor blue(0, 0, 255);
        const QColor black(0, 0, 0);
        QTest::newRow("addressed") << false << false << QByteArray("A1") << u"A1 标题"_s << blue;
        QTest::newRow("public") << false << true << QByteArray("P1") << u"P1 标题"_s << black;
        QTest::newRow("single, addressed")
            << true << false << QByteArray("A1") << u"[私有] A1 标题"_s << black;
        QTest::newRow("single, public")
            << true << false << QByteArray("P2") << u"[公共] P2 标题"_s << blue;
    }

    void titleTextAndColour() {
        QFETCH(bool, singleMode);
        QFETCH(bool, publicList);
        QFETCH(QByteArray, id);
        QFETCH(QString, text);
        QFETCH(QColor, colour);
        AllMessageViewWidget w(nullptr, singleMode);
        Parts p(w);
        if (publicList)
            p.publicRadio->click();
        const QModelIndex row = p.rowOf(id.constData());
        QVERIFY(row.isValid());
        QCOMPARE(row.data().toString(), text);
        QCOMPARE(row.data(Qt::ForegroundRole).value<QColor>(), colour);
        QCOMPARE(row.data(Qt::SizeHintRole).toSize().height(), 30);
    }

    void initialReadIcons() {
        AllMessageViewWidget w(nullptr, true);
        Parts p(w);
        QVERIFY(!showsReadIcon(p.rowOf("P1")));
        QVERIFY(showsReadIcon(p.rowOf("P2")));
        QVERIFY(!showsReadIcon(p.rowOf("A1")));
        QVERIFY(showsReadIcon(p.rowOf("A2")));
    }

    void readIconAfterReading_data() {
        QTest::addColumn<QByteArray>("key");
        QTest::addColumn<bool>("read");
        QTest::newRow("its key") << QByteArray("T1") << true;
        QTest::newRow("another key") << QByteArray("T2") << false;
        QTest::newRow("no key") << QByteArray() << false;
    }

    void readIconAfterReading() {
        QFETCH(QByteArray, key);
        QFETCH(bool, read);
        app_->setKey(key.isEmpty() ? nullptr : key.constData());
        auto w = open(nullptr, false);
        QVERIFY(w);
        Parts p(*w);
        p.clickTitle("A1");
        QCOMPARE(showsReadIcon(p.rowOf("A1")), read);
        QCOMPARE(BrowserStore::statusOf("A1"), read ? kStatusRead : kStatusUnread);
        QCOMPARE(app_->feedbacks, read ? 1 : 0);
    }

    // The list is rebuilt while the pane still shows the message; the key comes
    // afterwards, and the row of the rebuilt list follows.
    void readIconFollowsTheShownMessageAfterRebuild_data() {
        QTest::addColumn<bool>("singleMode");
        QTest::newRow("certificate messages") << false;
        QTest::newRow("single mode") << true;
    }

    void readIconFollowsTheShownMessageAfterRebuild() {
        QFETCH(bool, singleMode);
        app_->setKey(nullptr);
        auto w = open(nullptr, singleMode);
        QVERIFY(w);
        Parts p(*w);
        p.clickTitle("A1");
        QVERIFY(!showsReadIcon(p.rowOf("A1")));

        w->slotUpdateMsgList(0);
        QCOMPARE(p.titles->currentIndex(), p.rowOf("A1"));
        app_->setKey("T1");
        w->slotDeviceTaskStatusUpdate(0, TaskIdle);

        QVERIFY(showsReadIcon(p.rowOf("A1")));
        QCOMPARE(BrowserStore::statusOf("A1"), kStatusRead);
        QVERIFY(!showsReadIcon(p.rowOf("P1")));
    }

    // A message read before the rebuild comes back read from the store.
    void readMessageStaysReadAfterRebuild() {
        app_->setKey("T1");
        auto w = open(nullptr, false);
        QVERIFY(w);
        Parts p(*w);
        p.clickTitle("A1");
        w->slotUpdateMsgList(0);
        QVERIFY(showsReadIcon(p.rowOf("A1")));
        QCOMPARE(app_->feedbacks, 1);
    }

    // The shown message was deleted elsewhere and is not among the rebuilt list's
    // rows: reading it later must touch no row of the new list.
    void messageNotListedAfterRebuildMarksNoRow() {
        AllMessageViewWidget w(nullptr, false);
        Parts p(w);
        const QModelIndex a2 = p.rowOf("A2");
        const MessagePtr shown = a2.data(Qt::UserRole).value<MessagePtr>();
        w.slotMessageItemClicked(a2);
        MessageStore().DeleteMessages({shown->uMID});
        w.slotUpdateMsgList(0);
        QCOMPARE(p.titleTexts(), QStringList{u"A1 标题"_s});
        w.slotUpdateMsgItemIcon();
        QVERIFY(!showsReadIcon(p.rowOf("A1")));
    }

    // Titles and public content of every message, private content only of the
    // inserted key's holder; the matches are marked public or private.
    void searchListsMarkedMatches_data() {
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
        app_->setKey(key.isEmpty() ? nullptr : key.constData());
        auto w = open(nullptr, singleMode);
        QVERIFY(w);
        Parts p(*w);
        // Typed through the input method, as Chinese is.
        p.search->setText(text);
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
        auto w = open(BrowserStore::cert("T2"), singleMode);
        QVERIFY(w);
        Parts p(*w);
        if (publicList)
            QTest::mouseClick(p.publicRadio, Qt::LeftButton);
        QCOMPARE(p.titleTexts(), listed);

        QTest::keyClicks(p.search, u"A2"_s);
        QVERIFY(!w->isSearching());
        QCOMPARE(p.titleTexts(), listed);
        QTRY_COMPARE(p.titleTexts(), QStringList{u"[私有] A2 标题"_s});

        p.search->clear();
        QTRY_VERIFY(!w->isSearching());
        QCOMPARE(p.titleTexts(), listed);
        QCOMPARE(p.publicRadio->isChecked(), publicList);
    }

    void searchFollowsTheKeyAndTableUpdates() {
        app_->setKey(nullptr);
        AllMessageViewWidget w(nullptr, false);
        Parts p(w);
        p.search->setText(u"私有内容"_s);
        QTRY_VERIFY(w.isSearching());
        QCOMPARE(p.titleTexts(), QStringList());

        app_->setKey("T1");
        w.slotDeviceTaskStatusUpdate(0, TaskIdle);
        QCOMPARE(p.titleTexts(), (QStringList{u"[私有] A1 标题"_s, u"[私有] A2 标题"_s}));

        // A fetched message joins the matches once the catch-up reports it indexed.
        BrowserStore::insert(BrowserStore::message("A4", "T1", "2024-06-09 08:00:00", u"A4 标题"_s,
                                                   u""_s, u"私有内容"_s));
        w.slotUpdateMsgList(0);
        QVERIFY(w.isSearching());
        QCOMPARE(p.titleTexts(), (QStringList{u"[私有] A1 标题"_s, u"[私有] A2 标题"_s}));
        BrowserStore::indexForSearch();
        w.slotSearchIndexUpdate();
        QVERIFY(w.isSearching());
        QCOMPARE(p.titleTexts(),
                 (QStringList{u"[私有] A1 标题"_s, u"[私有] A2 标题"_s, u"[私有] A4 标题"_s}));

        app_->state = CurrentDevice::StateKeyGone;
        w.slotDeviceTaskStatusUpdate(0, TaskIdle);
        QCOMPARE(p.titleTexts(), QStringList());
    }

    // The report of newly indexed messages leaves a list that is not a search alone.
    void indexReportOutsideASearchKeepsTheList() {
        auto w = open(BrowserStore::cert("T2"), false);
        QVERIFY(w);
        Parts p(*w);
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
        QCOMPARE(model->rowCount(), 200);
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
        QVERIFY(showsReadIcon(p.rowOf("A1")));
        QCOMPARE(BrowserStore::statusOf("A1"), kStatusRead);
    }

    void currentKeyLabel_data() {
        QTest::addColumn<int>("state");
        QTest::addColumn<QString>("label");
        QTest::newRow("new key") << int(CurrentDevice::StateNewKey) << u"张三"_s;
        QTest::newRow("other key") << int(CurrentDevice::StateOtherKey) << u"张三"_s;
        QTest::newRow("same key still in") << int(CurrentDevice::StateSameKey) << u"张三"_s;
        QTest::newRow("key gone") << int(CurrentDevice::StateKeyGone) << QString();
        QTest::newRow("no key") << int(CurrentDevice::StateNoKey) << QString();
    }

    void currentKeyLabel() {
        QFETCH(int, state);
        QFETCH(QString, label);
        app_->setKey("T1", u"张三"_s);
        AllMessageViewWidget w(nullptr, false);
        Parts p(w);
        QCOMPARE(p.keyLabel->text(), u"张三"_s);
        app_->state = state;
        // Another task's end, or an unfinished device run, changes nothing.
        w.slotDeviceTaskStatusUpdate(1, TaskIdle);
        w.slotDeviceTaskStatusUpdate(0, TaskRunning);
        QCOMPARE(p.keyLabel->text(), u"张三"_s);
        w.slotDeviceTaskStatusUpdate(0, TaskIdle);
        QCOMPARE(p.keyLabel->text(), label);
    }

    // A pulled key's record may still be held: the state alone says whether it is in.
    void currentKeyLabelAtOpening_data() { currentKeyLabel_data(); }

    void currentKeyLabelAtOpening() {
        QFETCH(int, state);
        QFETCH(QString, label);
        app_->setKey("T1", u"张三"_s);
        app_->state = state;
        AllMessageViewWidget w(nullptr, false);
        QCOMPARE(Parts(w).keyLabel->text(), label);
    }
};

QTEST_MAIN(TestAllMessageViewWidget)
#include "tst_allmessageviewwidget.moc"
