/*
 * Checks the message browser: a certificate list, radio buttons choosing certificate or public
 * messages, a list of message titles and a pane for the chosen message, or in single mode the
 * title list alone. Each test builds the widget itself or through open(), reaches its parts
 * through Parts, and drives it by clicks or by calling the slots that a fetch (slotUpdateMsgList)
 * or a device task's end (slotDeviceTaskStatusUpdate) would trigger. The device key is set on app_
 * through setKey and state. Whether that happens before or after a rebuild decides which case a
 * test covers. Checks read list texts and roles, stored statuses and app_'s feedback count.
 */
#include "tests/ui/browserfixture.h"
#include "ui/allmessageviewwidget.h"

#include <QTest>
#include <QTextBrowser>

using namespace Qt::StringLiterals;
using namespace browsertest;

class TestAllMessageViewWidget : public BrowserTestBase {
    Q_OBJECT

private Q_SLOTS:
    void listsTheGivenOrFirstCertificate_data() {
        QTest::addColumn<QByteArray>("given");
        QTest::addColumn<QStringList>("titles");
        QTest::addColumn<int>("currentCertRow");
        QTest::newRow("none: the one used longest ago") << QByteArray() << kT1Titles << 0;
        QTest::newRow("given") << QByteArray("T2") << kT2Titles << 1;
    }

    // Without a given certificate, row 0 is current; given T2, row 1 is current, with T2's titles.
    // Either way the certificate radio is on and its list is enabled.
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
        // Deletes certificates 1 and 2 before the widget is built; the test then expects no
        // certificate at all.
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
        // Chosen by a click at the centre of the item's rectangle, as a user picks a certificate.
        QListWidgetItem* chosen = p.certs->item(chosenRow);
        QTest::mouseClick(p.certs->viewport(), Qt::LeftButton, {},
                          p.certs->visualItemRect(chosen).center());
        QCOMPARE(p.titleTexts(), certTitles);

        QTest::mouseClick(p.publicRadio, Qt::LeftButton);
        QVERIFY(p.publicRadio->isChecked());
        // The public radio disables the certificate list but keeps its choice, which the
        // certificate radio lists again below.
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
        // Slots are called directly in a user's order: certificate, then the public radio when the
        // row asks for it, then the message.
        w.slotCertItemClicked(p.certs->item(certRow));
        if (publicMessages)
            p.publicRadio->click();
        w.slotMessageItemClicked(p.rowOf(shown.constData()));
        auto* pane = w.findChild<QTextBrowser*>(u"tbMessage"_s);
        QCOMPARE(pane->toPlainText(), u"公开内容"_s);

        // A refresh as after a fetch; the checks after it repeat the state from before it.
        w.slotUpdateMsgList(0);
        QCOMPARE(p.publicRadio->isChecked(), publicMessages);
        QCOMPARE(p.certs->isEnabled(), !publicMessages);
        QCOMPARE(p.titleTexts(), titles);
        QCOMPARE(p.titles->currentIndex(), p.rowOf(shown.constData()));
        QCOMPARE(pane->toPlainText(), u"公开内容"_s);
    }

    // The listed certificate was deleted: the first one is listed, as on opening.
    void messageTableUpdateAfterTheListedCertificateWent() {
        // Opened on T2, which is then deleted. The refresh falls back to the first certificate
        // left, T1.
        AllMessageViewWidget w(BrowserStore::cert("T2"), false);
        Parts p(w);
        MessageStore().DeleteCerts({BrowserStore::cert("T2")->uCID});
        w.slotUpdateMsgList(0);
        QCOMPARE(p.certNames(), QStringList{u"张三"_s});
        QCOMPARE(p.titleTexts(), kT1Titles);
    }

    void singleModeHasNoCertificateListAndIsNarrow() {
        // Built only to give the positions single mode is compared with.
        AllMessageViewWidget full(nullptr, false);
        AllMessageViewWidget single(nullptr, true);
        Parts p(single);
        QVERIFY(single.isSingleMode());
        for (const char* name : {"listCert", "roCertMessage", "roPubMsg", "label"})
            QVERIFY2(single.findChild<QWidget*>(QLatin1String(name))->isHidden(), name);
        for (const char* name :
             {"listMsgTitle", "btnClose", "label_2", "label_5", "lbCurrentCertCN"}) {
            // Each of these sits 300 pixels further left in single mode than in the full window.
            const QString n = QLatin1String(name);
            QCOMPARE(single.findChild<QWidget*>(n)->pos(),
                     full.findChild<QWidget*>(n)->pos() - QPoint(300, 0));
        }
        // Everything left fits into the 570-pixel view's content.
        QCOMPARE(single.width(), 560);
        // geometry().right() is x plus width minus 1, so a child may end on pixel 559 and still
        // pass.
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
        // Expected per case: A1 is blue in the certificate list but black in single mode, where a
        // prefix marks public and addressed titles. Single mode has no radio to choose, so
        // publicList is false for P2.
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
        // Every title row asks for a height of 30 pixels.
        QCOMPARE(row.data(Qt::SizeHintRole).toSize().height(), 30);
    }

    // An expired message is never hidden: it is listed with a mark and its expiry
    // date, greyed; one whose expiry date could not be read is not marked.
    void expiredMessagesAreListedMarked_data() {
        QTest::addColumn<bool>("readable");
        QTest::addColumn<QString>("text");
        QTest::addColumn<QColor>("colour");
        QTest::newRow("expired") << true << u"E1 标题（已过期 2024-06-10）"_s
                                 << QColor(128, 128, 128);
        QTest::newRow("unreadable expiry") << false << u"E1 标题"_s << QColor(0, 0, 0);
    }
    void expiredMessagesAreListedMarked() {
        QFETCH(bool, readable);
        QFETCH(QString, text);
        QFETCH(QColor, colour);
        const MessagePtr m = StoreHome::message("E1", "0", "2024-06-01 08:00:00", u"E1 标题"_s,
                                                u"公开内容"_s, QString(), kStatusUnread);
        // Cleared first, so the unreadable case keeps a default DateTime in place of the builder's
        // expiry. The readable case parses the date the expected text shows.
        m->ExpireTime = DateTime();
        if (readable)
            m->ExpireTime.parse("2024-06-10 12:00:00");
        StoreHome::insert(m);
        AllMessageViewWidget w(nullptr, false);
        Parts p(w);
        // E1 is public, so it is listed under the public radio.
        p.publicRadio->click();
        const QModelIndex row = p.rowOf("E1");
        QVERIFY(row.isValid());
        QCOMPARE(row.data().toString(), text);
        QCOMPARE(row.data(Qt::ForegroundRole).value<QColor>(), colour);
    }

    void initialReadIcons() {
        // Single mode lists public and addressed messages together, so one widget shows both kinds
        // of icon: P2 and A2 with the read icon, P1 and A1 without.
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
        // A null key stands for no device key. With T1, clicking A1 marks it read in the list and
        // in the store and starts one feedback task. With T2 or no key, A1 stays unread and no
        // feedback starts.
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
        // No key at first, so the click leaves A1 unread.
        app_->setKey(nullptr);
        auto w = open(nullptr, singleMode);
        QVERIFY(w);
        Parts p(*w);
        p.clickTitle("A1");
        QVERIFY(!showsReadIcon(p.rowOf("A1")));

        // Rebuilt before the key arrives; the current index must still be A1's row in the new
        // model.
        w->slotUpdateMsgList(0);
        QCOMPARE(p.titles->currentIndex(), p.rowOf("A1"));
        // The key appears and device task 0 ends idle, the event after which the shown message is
        // expected to be marked.
        app_->setKey("T1");
        w->slotDeviceTaskStatusUpdate(0, TaskIdle);

        QVERIFY(showsReadIcon(p.rowOf("A1")));
        QCOMPARE(BrowserStore::statusOf("A1"), kStatusRead);
        // Only the shown message is marked; P1 stays unread.
        QVERIFY(!showsReadIcon(p.rowOf("P1")));
    }

    // A message read before the rebuild comes back read from the store.
    void readMessageStaysReadAfterRebuild() {
        app_->setKey("T1");
        auto w = open(nullptr, false);
        QVERIFY(w);
        Parts p(*w);
        p.clickTitle("A1");
        // The rebuild reads A1 back as read and starts no second feedback task.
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
        // The message behind the row, kept so that it can be deleted by its row id.
        const MessagePtr shown = a2.data(Qt::UserRole).value<MessagePtr>();
        w.slotMessageItemClicked(a2);
        MessageStore().DeleteMessages({shown->uMID});
        w.slotUpdateMsgList(0);
        QCOMPARE(p.titleTexts(), QStringList{u"A1 标题"_s});
        // Asks the widget to mark the shown message. With A2 gone, A1, now the only row, must keep
        // no read icon.
        w.slotUpdateMsgItemIcon();
        QVERIFY(!showsReadIcon(p.rowOf("A1")));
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
        // At opening, the label shows the name given with the key.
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
        // New, other and same key show the name; key gone and no key clear the label.
        QCOMPARE(p.keyLabel->text(), label);
    }

    // A pulled key's record may still be held: the state alone says whether it is in.
    void currentKeyLabelAtOpening_data() { currentKeyLabel_data(); }

    void currentKeyLabelAtOpening() {
        QFETCH(int, state);
        QFETCH(QString, label);
        app_->setKey("T1", u"张三"_s);
        // Set before the widget is built, so the state decides the label at construction even
        // though setKey's record is still held.
        app_->state = state;
        AllMessageViewWidget w(nullptr, false);
        QCOMPARE(Parts(w).keyLabel->text(), label);
    }
};

QTEST_MAIN(TestAllMessageViewWidget)
#include "tst_allmessageviewwidget.moc"
