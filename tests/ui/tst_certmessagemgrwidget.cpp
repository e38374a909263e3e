/*
 * Qt Test cases for CertMessageMgrWidget, driven through its child widgets by object name. Each
 * case opens the widget for one certificate from MgrStore, or for none, which shows the public
 * messages P1 and P2. It then works the table, filter radio buttons, select-all box and delete
 * button, and compares cells, BoxAnswers' recorded boxes, the app's recorded calls and MgrStore's
 * live ids. init starts the store before every case and cleanup tears it down, so each case begins
 * from the same eight messages.
 */
#include "tests/ui/mgrfixture.h"
#include "ui/certmessagemgrwidget.h"

#include <QBrush>
#include <QCheckBox>
#include <QPushButton>
#include <QRadioButton>
#include <QTableView>

using namespace Qt::StringLiterals;

class TestCertMessageMgrWidget : public MgrTest<CertMessageMgrWidget> {
    Q_OBJECT

private:
    // Column use in these cases: 0 holds the check box, 1 the title, 2 the read dot and 3 the key
    // mark.
    QTableView* table() const { return child<QTableView>("tblMessage"); }
    // Read through the view, so after a header sort the titles come back in sorted order.
    QStringList titles() const { return mgrtest::columnTexts(table(), 1); }
    QVariant cell(int row, int column, int role) const {
        return table()->model()->index(row, column).data(role);
    }
    // Each comparison adds 0 or 1, so the result is the number of rows whose column-0 state is
    // exactly Qt::Checked.
    int checkedCount() const {
        int checked = 0;
        for (int row = 0; row < table()->model()->rowCount(); ++row)
            checked += cell(row, 0, Qt::CheckStateRole).value<Qt::CheckState>() == Qt::Checked;
        return checked;
    }

    // A null trustId passes an empty CertPtr, which the cases below expect to list the public
    // messages.
    void open(const char* trustId) {
        show(std::make_unique<CertMessageMgrWidget>(trustId ? MgrStore::cert(trustId) : CertPtr()));
    }

private Q_SLOTS:
    void init() { startStore(); }
    void cleanup() { tearDown(); }

    // readColours gives the read dot's foreground per row in table order, and keyMarks gives the
    // column-3 text.
    void rowsShowReadStateAndKeyNeed_data() {
        QTest::addColumn<QString>("trustId");
        QTest::addColumn<QStringList>("titles");
        QTest::addColumn<QList<QColor>>("readColours");
        QTest::addColumn<QStringList>("keyMarks");
        const QColor green(0, 128, 0), red(255, 0, 0);
        QTest::newRow("certificate")
            << u"T2"_s << QStringList{u"B1"_s, u"B2"_s, u"B3"_s} << QList<QColor>{red, green, red}
            << QStringList{u"●"_s, u"●"_s, u"●"_s};
        QTest::newRow("public") << QString() << QStringList{u"P1"_s, u"P2"_s}
                                << QList<QColor>{red, green} << QStringList{u"-"_s, u"-"_s};
    }
    void rowsShowReadStateAndKeyNeed() {
        QFETCH(QString, trustId);
        QFETCH(QStringList, titles);
        QFETCH(QList<QColor>, readColours);
        QFETCH(QStringList, keyMarks);
        // The QByteArray behind qPrintable lives until the end of the full expression, so the
        // pointer stays valid while open looks up the certificate.
        open(trustId.isEmpty() ? nullptr : qPrintable(trustId));
        QCOMPARE(this->titles(), titles);
        QCOMPARE(mgrtest::columnTexts(table(), 3), keyMarks);
        for (int row = 0; row < titles.size(); ++row) {
            QCOMPARE(cell(row, 2, Qt::DisplayRole).toString(), QStringLiteral("●"));
            QCOMPARE(cell(row, 2, Qt::ForegroundRole).value<QBrush>().color(), readColours[row]);
            QCOMPARE(cell(row, 0, Qt::CheckStateRole).value<Qt::CheckState>(), Qt::Unchecked);
            // Only rows showing the key dot have their colour checked; public rows show "-"
            // instead.
            if (keyMarks[row] == QStringLiteral("●"))
                QCOMPARE(cell(row, 3, Qt::ForegroundRole).value<QBrush>().color(),
                         QColor(0, 0, 255));
        }
    }

    // For T2 the unread filter keeps only B1 and the need-key filter keeps B1 and B3. For the
    // public list both filters keep P1 and P2.
    void filters_data() {
        QTest::addColumn<QString>("trustId");
        QTest::addColumn<QString>("button");
        QTest::addColumn<QStringList>("titles");
        QTest::newRow("unread") << u"T2"_s << u"rbShowNotRead"_s << QStringList{u"B1"_s};
        QTest::newRow("needs key")
            << u"T2"_s << u"rbShowNeedKey"_s << QStringList{u"B1"_s, u"B3"_s};
        QTest::newRow("all again")
            << u"T2"_s << u"rbShowAll"_s << QStringList{u"B1"_s, u"B2"_s, u"B3"_s};
        QTest::newRow("public unread")
            << QString() << u"rbShowNotRead"_s << QStringList{u"P1"_s, u"P2"_s};
        QTest::newRow("public needs key")
            << QString() << u"rbShowNeedKey"_s << QStringList{u"P1"_s, u"P2"_s};
    }
    void filters() {
        QFETCH(QString, trustId);
        QFETCH(QString, button);
        QFETCH(QStringList, titles);
        open(trustId.isEmpty() ? nullptr : qPrintable(trustId));
        // Clicking rbShowNeedKey first means every target button, rbShowAll included, is reached
        // from another filter.
        QTest::mouseClick(child<QRadioButton>("rbShowNeedKey"), Qt::LeftButton);
        QTest::mouseClick(child<QRadioButton>(qPrintable(button)), Qt::LeftButton);
        QCOMPARE(this->titles(), titles);
    }

    void checkMarksAreLostOnRebuild() {
        open("T1");
        // T1 has two messages, so select-all should check exactly two rows.
        QTest::mouseClick(child<QCheckBox>("cbSelectAll"), Qt::LeftButton);
        QCOMPARE(checkedCount(), 2);
        // The list is rebuilt with the same titles, but the check marks are expected to be gone.
        widget_->slotUpdateMsgList(0);
        QCOMPARE(titles(), (QStringList{u"A1"_s, u"A2"_s}));
        QCOMPARE(checkedCount(), 0);
    }

    void answeringNoDeletesNothing() {
        open("T2");
        // Every box is answered No; the checked row must survive, with no app call and all eight
        // live ids kept.
        BoxAnswers boxes(QMessageBox::No);
        mgrtest::setChecked(table(), 0);
        QTest::mouseClick(child<QPushButton>("btnDelSel"), Qt::LeftButton);
        QCOMPARE(boxes.boxes.size(), 1);
        QCOMPARE(boxes.boxes[0].title, QStringLiteral("确认删除"));
        QCOMPARE(boxes.boxes[0].text, QStringLiteral("确定删除选中的消息？"));
        QCOMPARE(boxes.boxes[0].buttons, QMessageBox::Ok | QMessageBox::No);
        QCOMPARE(boxes.boxes[0].defaultButton, QMessageBox::No);
        QVERIFY(app_->calls.isEmpty());
        QCOMPARE(MgrStore::liveIds().size(), 8);
        QCOMPARE(checkedCount(), 1);
    }

    // With no row checked, a notice takes the place of the question, and the app gets no calls.
    void nothingCheckedOnlyTellsSo() {
        open("T2");
        BoxAnswers boxes(QMessageBox::Ok);
        QTest::mouseClick(child<QPushButton>("btnDelSel"), Qt::LeftButton);
        QCOMPARE(boxes.boxes.size(), 1);
        QCOMPARE(boxes.boxes[0].title, QStringLiteral("提示"));
        QCOMPARE(boxes.boxes[0].text, QStringLiteral("您没有选择消息！"));
        QVERIFY(app_->calls.isEmpty());
    }

    // Row 0 after sorting titles descending is B3, the last row as filled.
    void deletionAfterHeaderSortDeletesTheCheckedRows() {
        open("T2");
        BoxAnswers boxes(QMessageBox::Ok);
        // Descending sort on the title column turns B1, B2, B3 into B3, B2, B1.
        mgrtest::sortDescending(table()->horizontalHeader(), 1);
        QCOMPARE(titles(), (QStringList{u"B3"_s, u"B2"_s, u"B1"_s}));
        mgrtest::setChecked(table(), 0);
        mgrtest::setChecked(table(), 1);
        QTest::mouseClick(child<QPushButton>("btnDelSel"), Qt::LeftButton);
        // The deletion goes to the app first, followed by the table-change notice.
        QCOMPARE(app_->calls, (QStringList{u"deleteMessages"_s, u"notifyTablesChanged"_s}));
        // Of the eight ids, B3 and B2 (rows 0 and 1 in the sorted view) are gone.
        QCOMPARE(MgrStore::liveIds(),
                 (QStringList{u"P1"_s, u"P2"_s, u"A1"_s, u"A2"_s, u"B1"_s, u"X1"_s}));
        QCOMPARE(titles(), QStringList{u"B1"_s});
    }

    // A fetch that ends while the question is open brings an older message, which
    // comes first in the rebuilt table; the message checked before the question goes.
    void deletionHitsTheMessagesCheckedBeforeTheQuestion() {
        open("T2");
        mgrtest::setChecked(table(), titles().indexOf(u"B2"_s));
        BoxAnswers boxes(QMessageBox::Ok);
        // Runs while the box is still up. B0 is inserted and the list rebuilt, so B0 takes row 0
        // and B2 moves from row 1 to row 2. The expected ids keep B0 and B3 and drop only B2.
        boxes.beforeAnswer = [this] {
            MgrStore::insert(MgrStore::message("B0", "T2", "2024-05-01 08:00:00", u"B0"_s,
                                               u"公开内容"_s, u"secret b0"_s));
            widget_->slotUpdateMsgList(0);
        };
        QTest::mouseClick(child<QPushButton>("btnDelSel"), Qt::LeftButton);
        QCOMPARE(MgrStore::liveIds(), (QStringList{u"B0"_s, u"P1"_s, u"P2"_s, u"A1"_s, u"A2"_s,
                                                   u"B1"_s, u"B3"_s, u"X1"_s}));
    }

    // Fill order puts A1 in row 0, but after the descending sort row 0 shows A2; A2 must be the
    // message opened.
    void doubleClickOpensTheMessageOfTheRowSeen() {
        open("T1");
        mgrtest::sortDescending(table()->horizontalHeader(), 1);
        QCOMPARE(titles(), (QStringList{u"A2"_s, u"A1"_s}));
        mgrtest::doubleClickRow(table(), 0);
        QCOMPARE(app_->calls, QStringList{u"showMessageView"_s});
        QVERIFY(app_->shownMessage);
        QCOMPARE(app_->shownMessage->sMessageId, std::string("A2"));
    }
};

// QTEST_MAIN supplies main(), and the .moc include is needed because the Q_OBJECT class lives in
// this .cpp.
QTEST_MAIN(TestCertMessageMgrWidget)
#include "tst_certmessagemgrwidget.moc"
