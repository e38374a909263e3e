/*
 * Drives the management window that lists one row per certificate under a public row, over the
 * MgrStore data, with the clicks a user makes. init() gives each test a fresh store, a StoreApp
 * and the shown window, and cleanup() tears them down. BoxAnswers answers the confirmation boxes,
 * and its beforeAnswer hook lets a test refresh, re-sort or destroy the window while a question is
 * open. The checks then read the table, the store through MgrStore::liveIds and certNames, and the
 * calls StoreApp recorded.
 */
#include "tests/ui/mgrfixture.h"
#include "ui/allmessagemgrwidget.h"

#include <QCheckBox>
#include <QFontDatabase>
#include <QFontInfo>
#include <QPushButton>
#include <QRadioButton>
#include <QTableWidget>

using namespace Qt::StringLiterals;

namespace {

// Column 1 texts: the public row's label and the common names MgrStore gives certificates T1, T2
// and T3.
const QString kPublic = QStringLiteral("公共消息");
const QString kZhang = QStringLiteral("张三");
const QString kLi = QStringLiteral("李四");
const QString kWang = QStringLiteral("王五");

} // namespace

class TestAllMessageMgrWidget : public MgrTest<AllMessageMgrWidget> {
    Q_OBJECT

private:
    QTableWidget* table() const { return child<QTableWidget>("tblMsgInfo"); }
    QStringList names() const { return mgrtest::columnTexts(table(), 1); }
    // Texts from column 1 onward of the row that shows name. The row >= 0 guard yields an empty
    // list when no row shows it.
    QStringList rowTexts(const QString& name) const {
        const int row = names().indexOf(name);
        QStringList texts;
        for (int column = 1; row >= 0 && column < table()->columnCount(); ++column)
            texts << table()->item(row, column)->text();
        return texts;
    }

private Q_SLOTS:
    void init() {
        startStore();
        show(std::make_unique<AllMessageMgrWidget>());
    }
    void cleanup() { tearDown(); }

    // Worked from MgrStore. The public row counts P1 and P2 but not the deleted P3, with only P1
    // unread. T1 counts A1 and A2, with A1 unread. T2 counts B1, B2 and B3 with only B1 unread, so
    // the ignored B3 does not count as unread. X1's T9 has no certificate, so X1 shows in no row.
    // T2's last column is left out of the check.
    void publicRowFirstThenCertificatesWithTheirCounts() {
        QCOMPARE(names(), (QStringList{kPublic, kZhang, kLi, kWang}));
        QCOMPARE(rowTexts(kPublic), (QStringList{kPublic, u"2"_s, u"1"_s, u"-"_s}));
        QCOMPARE(rowTexts(kZhang), (QStringList{kZhang, u"2"_s, u"1"_s, u"2"_s}));
        QCOMPARE(rowTexts(kLi).mid(0, 3), (QStringList{kLi, u"3"_s, u"1"_s}));
        QCOMPARE(rowTexts(kWang), (QStringList{kWang, u"0"_s, u"0"_s, u"0"_s}));
        for (int row = 0; row < table()->rowCount(); ++row)
            QCOMPARE(table()->item(row, 0)->checkState(), Qt::Unchecked);
    }

    // The header reads in the CJK sans face of the rest of the window, not in what
    // fontconfig substitutes for a face the machine lacks.
    void headerUsesTheSansFace() {
        // Skipped rather than failed without the face, since the comparison would then see only
        // the substitute.
        if (!QFontDatabase::hasFamily(u"Noto Sans CJK SC"_s))
            QSKIP("fonts-noto-cjk is not installed");
        for (int column = 0; column < table()->columnCount(); ++column)
            QCOMPARE(QFontInfo(table()->horizontalHeaderItem(column)->font()).family(),
                     u"Noto Sans CJK SC"_s);
    }

    // Deletes ids 1 to 3 and refreshes as a fetch would. Only the public row is left, and its last
    // column is still a dash.
    void withoutCertificatesOnlyThePublicRow() {
        MessageStore().DeleteCerts({1, 2, 3});
        widget_->slotUpdateMsgList(0);
        QCOMPARE(names(), QStringList{kPublic});
        QCOMPARE(table()->item(0, 4)->text(), QStringLiteral("-"));
    }

    // The public row stays first in both orders. By last use, oldest first, the order is T1, T3,
    // T2. By name, it is the order the MgrStore comment gives.
    void sortOrder_data() {
        QTest::addColumn<QString>("button");
        QTest::addColumn<QStringList>("expected");
        QTest::newRow("last use") << u"rbSortByUseTime"_s
                                  << QStringList{kPublic, kZhang, kWang, kLi};
        QTest::newRow("name") << u"rbSortByName"_s << QStringList{kPublic, kLi, kWang, kZhang};
    }
    void sortOrder() {
        QFETCH(QString, button);
        QFETCH(QStringList, expected);
        // A header sort from before must not hide the chosen order.
        mgrtest::clickHeader(table()->horizontalHeader(), 2);
        QTest::mouseClick(child<QRadioButton>(qPrintable(button)), Qt::LeftButton);
        QCOMPARE(names(), expected);
    }

    // Checks the public and T1 rows and confirms with Ok.
    void deletingCheckedRowsMarksTheirMessagesDeleted() {
        BoxAnswers boxes(QMessageBox::Ok);
        mgrtest::setChecked(table(), names().indexOf(kPublic));
        mgrtest::setChecked(table(), names().indexOf(kZhang));
        QTest::mouseClick(child<QPushButton>("btnDelSel"), Qt::LeftButton);

        QCOMPARE(boxes.boxes.size(), 1);
        QCOMPARE(boxes.boxes[0].title, QStringLiteral("确认删除"));
        QCOMPARE(boxes.boxes[0].text,
                 QStringLiteral("确定删除选中证书的所有消息，删除后不可恢复？"));
        // The box offers Ok and No with No as its default, even though this test answers Ok.
        QCOMPARE(boxes.boxes[0].buttons, QMessageBox::Ok | QMessageBox::No);
        QCOMPARE(boxes.boxes[0].defaultButton, QMessageBox::No);
        // P1, P2, A1 and A2 go. X1 stays because its T9 has no certificate, so no checked row
        // holds it. The certificates themselves are kept, so their rows stay and now count 0.
        QCOMPARE(MgrStore::liveIds(), (QStringList{u"B1"_s, u"B2"_s, u"B3"_s, u"X1"_s}));
        QCOMPARE(MgrStore::certNames(), (QStringList{kZhang, kLi, kWang}));
        QCOMPARE(rowTexts(kPublic), (QStringList{kPublic, u"0"_s, u"0"_s, u"-"_s}));
        QCOMPARE(rowTexts(kZhang), (QStringList{kZhang, u"0"_s, u"0"_s, u"0"_s}));
        QCOMPARE(names().first(), kPublic);
        QCOMPARE(mgrtest::columnTexts(table(), 0).size(), 4);
        QCOMPARE(checkedCount(), 0);
        // The window deletes through the store itself and only tells the client the tables
        // changed; StoreApp's deleteMessages is never called.
        QCOMPARE(app_->calls, QStringList{u"notifyTablesChanged"_s});
    }

    // Answering No leaves all 8 live messages and makes no call, not even notifyTablesChanged.
    void answeringNoDeletesNothing() {
        BoxAnswers boxes(QMessageBox::No);
        mgrtest::setChecked(table(), names().indexOf(kLi));
        QTest::mouseClick(child<QPushButton>("btnDelSel"), Qt::LeftButton);
        QCOMPARE(boxes.boxes.size(), 1);
        QCOMPARE(MgrStore::liveIds().size(), 8);
        QVERIFY(app_->calls.isEmpty());
    }

    // With no row checked, a single information box is the only response: no confirmation is
    // asked, and Ok deletes nothing.
    void nothingCheckedOnlyTellsSo() {
        BoxAnswers boxes(QMessageBox::Ok);
        QTest::mouseClick(child<QPushButton>("btnDelSel"), Qt::LeftButton);
        QCOMPARE(boxes.boxes.size(), 1);
        QCOMPARE(boxes.boxes[0].icon, QMessageBox::Information);
        QCOMPARE(boxes.boxes[0].title, QStringLiteral("提示"));
        QCOMPARE(boxes.boxes[0].text, QStringLiteral("您没有选择消息！"));
        QCOMPARE(MgrStore::liveIds().size(), 8);
    }

    // The box toggles all four rows on and off, the public row included.
    void selectAllChecksEveryRow() {
        QTest::mouseClick(child<QCheckBox>("cbSelectAll"), Qt::LeftButton);
        QCOMPARE(checkedCount(), 4);
        QTest::mouseClick(child<QCheckBox>("cbSelectAll"), Qt::LeftButton);
        QCOMPARE(checkedCount(), 0);
    }

    // The rows the user sees after a header click, not the rows as filled.
    void doubleClickOpensTheRowsCertificateAfterHeaderSort_data() {
        QTest::addColumn<QString>("name");
        QTest::newRow("certificate") << kWang;
        QTest::newRow("public") << kPublic;
    }
    void doubleClickOpensTheRowsCertificateAfterHeaderSort() {
        QFETCH(QString, name);
        // Sorts by name, largest first. The check below proves the rows moved from their order as
        // filled, so the double-click lands on a row whose position changed.
        mgrtest::sortDescending(table()->horizontalHeader(), 1);
        const int row = names().indexOf(name);
        QVERIFY(names() != (QStringList{kPublic, kZhang, kLi, kWang}));
        mgrtest::doubleClickRow(table(), row);
        QCOMPARE(app_->calls, QStringList{u"showCertMessageMgr"_s});
        // The public row has no certificate, so the window asks for the manager with a null one.
        if (name == kPublic) {
            QVERIFY(!app_->certMessageMgrCert);
        } else {
            QVERIFY(app_->certMessageMgrCert);
            QCOMPARE(textcodec::fromNarrow(app_->certMessageMgrCert->sCn), name);
        }
    }

    // A deletion after a header click hits the rows the user checked.
    void deletionAfterHeaderSortHitsTheCheckedRows() {
        // Sorts by column 2 before T2's row is checked. B1, B2 and B3 go, and the other five of
        // the 8 stay.
        BoxAnswers boxes(QMessageBox::Ok);
        mgrtest::clickHeader(table()->horizontalHeader(), 2);
        mgrtest::setChecked(table(), names().indexOf(kLi));
        QTest::mouseClick(child<QPushButton>("btnDelSel"), Qt::LeftButton);
        QCOMPARE(MgrStore::liveIds(), (QStringList{u"P1"_s, u"P2"_s, u"A1"_s, u"A2"_s, u"X1"_s}));
    }

    // A fetch that ends while the question is open rebuilds the table: a new
    // certificate row, and the user's header sort applied anew. The deletion still
    // hits the certificate checked before the question.
    void deletionHitsTheRowsCheckedBeforeTheQuestion() {
        mgrtest::setChecked(table(), names().indexOf(kZhang));
        BoxAnswers boxes(QMessageBox::Ok);
        // Runs while the question is up: adds certificate T4 with message D1, refreshes, and
        // re-sorts by name, so T1's row moves and a new row appears. Only A1 and A2 go; D1 stays.
        boxes.beforeAnswer = [this] {
            MgrStore::addCert(u"赵六"_s, "T4", "2024-03-01 08:00:00");
            MgrStore::insert(MgrStore::message("D1", "T4", "2024-06-20 08:00:00", u"D1"_s,
                                               u"公开内容"_s, u"secret d1"_s));
            widget_->slotUpdateMsgList(0);
            mgrtest::sortDescending(table()->horizontalHeader(), 1);
        };
        QTest::mouseClick(child<QPushButton>("btnDelSel"), Qt::LeftButton);
        QCOMPARE(MgrStore::liveIds(),
                 (QStringList{u"P1"_s, u"P2"_s, u"B1"_s, u"B2"_s, u"B3"_s, u"X1"_s, u"D1"_s}));
    }

    // A command closes the views while the question is open: the window goes, the box
    // with it, and nothing is deleted, whatever the box would have been answered.
    void windowDeletedUnderTheQuestionTakesItAlong() {
        mgrtest::setChecked(table(), names().indexOf(kLi));
        BoxAnswers boxes(QMessageBox::Ok);
        // release() first, so that tearDown does not delete the window a second time.
        boxes.beforeAnswer = [this] { delete widget_.release(); };
        // Kept as a raw pointer because widget_ is null once the hook has run. BoxAnswers then
        // sees through its QPointer that the box went with the window, and leaves it unanswered.
        AllMessageMgrWidget* window = widget_.get();
        window->slotDeleteSelect();
        QCOMPARE(boxes.boxes.size(), 1);
        // Lets deferred deletions run before the store is checked.
        QCoreApplication::processEvents();
        QCOMPARE(MgrStore::liveIds().size(), 8);
        QVERIFY(app_->calls.isEmpty());
    }

    // A box left open while the window closes goes with the window, unanswered.
    void closingTheWindowClosesAnOpenQuestion() {
        mgrtest::setChecked(table(), names().indexOf(kLi));
        BoxAnswers boxes(QMessageBox::NoButton);
        QTest::mouseClick(child<QPushButton>("btnDelSel"), Qt::LeftButton);
        QVERIFY(boxes.openBox);
        widget_->close();
        // release() hands ownership to deleteLater, so widget_ no longer deletes the window.
        widget_.release()->deleteLater();
        // Spins the event loop until the deferred deletion runs and the QPointer to the box turns
        // null.
        QTRY_VERIFY(!boxes.openBox);
        QCOMPARE(MgrStore::liveIds().size(), 8);
        QVERIFY(app_->calls.isEmpty());
    }

private:
    // Counts rows whose column-0 item is checked; each comparison adds 1 or 0.
    int checkedCount() const {
        int checked = 0;
        for (int row = 0; row < table()->rowCount(); ++row)
            checked += table()->item(row, 0)->checkState() == Qt::Checked;
        return checked;
    }
};

QTEST_MAIN(TestAllMessageMgrWidget)
#include "tst_allmessagemgrwidget.moc"
