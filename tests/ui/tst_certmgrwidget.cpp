/*
 * Qt Test cases for CertMgrWidget, whose table lists certificates by name in column 1 and last-use
 * time in column 2. init starts the store and shows a fresh widget before every case. The cases
 * work the row limit, delete button and column headers through child object names. They then
 * compare the table's names against MgrStore, the app's recorded calls and the recorded message
 * boxes.
 */
#include "tests/ui/mgrfixture.h"
#include "ui/certmgrwidget.h"

#include <QLineEdit>
#include <QPushButton>
#include <QTableWidget>

using namespace Qt::StringLiterals;

namespace {

// The fixture's three certificate names as they appear in column 1.
const QString kZhang = QStringLiteral("张三");
const QString kLi = QStringLiteral("李四");
const QString kWang = QStringLiteral("王五");

} // namespace

class TestCertMgrWidget : public MgrTest<CertMgrWidget> {
    Q_OBJECT

private:
    QTableWidget* table() const { return child<QTableWidget>("tblCertList"); }
    QStringList names() const { return mgrtest::columnTexts(table(), 1); }

    // The row is found by name in the current view order, so it still hits the right certificate
    // after a sort. Exactly one confirmation box is expected, defaulting to No.
    void deleteChecked(const QString& name, QMessageBox::StandardButton answer) {
        BoxAnswers boxes(answer);
        mgrtest::setChecked(table(), names().indexOf(name));
        QTest::mouseClick(child<QPushButton>("btnDelSel"), Qt::LeftButton);
        QCOMPARE(boxes.boxes.size(), 1);
        QCOMPARE(boxes.boxes[0].title, QStringLiteral("确认删除"));
        QCOMPARE(boxes.boxes[0].text, QStringLiteral("确定删除选中的证书？"));
        QCOMPARE(boxes.boxes[0].defaultButton, QMessageBox::No);
    }

private Q_SLOTS:
    void init() {
        startStore();
        show(std::make_unique<CertMgrWidget>());
    }
    void cleanup() { tearDown(); }

    // The limit edit starts at 100. The rows run from the oldest last use (张三, 2024-01-09) to the
    // newest (李四, 2024-11-20).
    void listsLeastRecentlyUsedFirst() {
        QCOMPARE(child<QLineEdit>("leMaxCertNum")->text(), QStringLiteral("100"));
        QCOMPARE(names(), (QStringList{kZhang, kWang, kLi}));
    }

    // "2" keeps the two least recently used. "abc", "0" and empty each bring back all three.
    void limit_data() {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QStringList>("expected");
        QTest::newRow("2") << u"2"_s << QStringList{kZhang, kWang};
        QTest::newRow("abc") << u"abc"_s << QStringList{kZhang, kWang, kLi};
        QTest::newRow("0") << u"0"_s << QStringList{kZhang, kWang, kLi};
        QTest::newRow("empty") << u""_s << QStringList{kZhang, kWang, kLi};
    }
    void limit() {
        QFETCH(QString, text);
        QFETCH(QStringList, expected);
        auto* edit = child<QLineEdit>("leMaxCertNum");
        // A limit of 1 is set first, so each case shows the new text changing the list from one
        // row.
        edit->setText(QStringLiteral("1"));
        QTest::mouseClick(child<QPushButton>("btnSetMaxRow"), Qt::LeftButton);
        QCOMPARE(names().size(), 1);
        edit->setText(text);
        QTest::mouseClick(child<QPushButton>("btnSetMaxRow"), Qt::LeftButton);
        QCOMPARE(names(), expected);
    }

    // The certificate goes; its messages stay.
    void deletionAfterConfirmation() {
        // The id is read before deletion, since the certificate leaves the store.
        const uInt cid = MgrStore::cert("T1")->uCID;
        deleteChecked(kZhang, QMessageBox::Ok);
        QCOMPARE(app_->deletedCerts, IdList{cid});
        // The store lists the survivors as 李四 then 王五, while the table orders them by last use as
        // 王五 then 李四.
        QCOMPARE(MgrStore::certNames(), (QStringList{kLi, kWang}));
        QCOMPARE(names(), (QStringList{kWang, kLi}));
        QCOMPARE(MgrStore::liveIds().size(), 8);
    }

    void answeringNoDeletesNothing() {
        deleteChecked(kWang, QMessageBox::No);
        QVERIFY(app_->calls.isEmpty());
        QCOMPARE(MgrStore::certNames().size(), 3);
    }

    void nothingCheckedOnlyTellsSo() {
        BoxAnswers boxes(QMessageBox::Ok);
        QTest::mouseClick(child<QPushButton>("btnDelSel"), Qt::LeftButton);
        QCOMPARE(boxes.boxes.size(), 1);
        QCOMPARE(boxes.boxes[0].text, QStringLiteral("您没有选择证书！"));
        QVERIFY(app_->calls.isEmpty());
    }

    // After a header sort the deletion hits the certificate the user checked.
    void deletionAfterHeaderSortHitsTheCheckedRow() {
        // Descending last use puts 李四 first, with 张三 last.
        mgrtest::sortDescending(table()->horizontalHeader(), 2);
        QCOMPARE(names(), (QStringList{kLi, kWang, kZhang}));
        deleteChecked(kLi, QMessageBox::Ok);
        QCOMPARE(MgrStore::certNames(), (QStringList{kZhang, kWang}));
    }

    // A key read while the question is open adds a certificate between the rows; the
    // one checked before the question goes, and only it.
    void deletionHitsTheCertificateCheckedBeforeTheQuestion() {
        // 赵六's last use of 2024-05-01 falls between 张三 (January) and 王五 (October). The rebuild
        // puts 赵六 in row 1 and pushes 王五 to row 2, yet 王五 is the one expected to go.
        mgrtest::setChecked(table(), names().indexOf(kWang));
        BoxAnswers boxes(QMessageBox::Ok);
        boxes.beforeAnswer = [this] {
            MgrStore::addCert(u"赵六"_s, "T4", "2024-05-01 08:00:00");
            widget_->slotUpdateCertList(0);
        };
        QTest::mouseClick(child<QPushButton>("btnDelSel"), Qt::LeftButton);
        QCOMPARE(MgrStore::certNames(), (QStringList{kZhang, kLi, u"赵六"_s}));
    }

    // The box as the user meets it: open over the window until its OK is clicked.
    void clickingOkInTheOpenBoxDeletes() {
        // No BoxAnswers here, so the real box opens and the store keeps all three certificates
        // until its OK button is clicked.
        mgrtest::setChecked(table(), names().indexOf(kWang));
        QTest::mouseClick(child<QPushButton>("btnDelSel"), Qt::LeftButton);
        auto* box = widget_->findChild<QMessageBox*>();
        QVERIFY(box);
        QVERIFY(box->isVisible());
        QCOMPARE(MgrStore::certNames().size(), 3);
        box->button(QMessageBox::Ok)->click();
        QCOMPARE(MgrStore::certNames(), (QStringList{kZhang, kLi}));
        // Polled because the box may leave the widget's children only after the event loop has
        // run.
        QTRY_VERIFY(!widget_->findChild<QMessageBox*>());
    }

    // Every field is zero-padded, so the texts compare correctly as plain strings.
    void lastUseTextIsPaddedDateTime() {
        QCOMPARE(mgrtest::columnTexts(table(), 2),
                 (QStringList{u"2024-01-09 08:05:09"_s, u"2024-10-01 09:30:00"_s,
                              u"2024-11-20 17:45:00"_s}));
    }

    // Unpadded digits would put 2024-1-9 after 2024-10-1.
    void lastUseSortsByTime() {
        mgrtest::sortDescending(table()->horizontalHeader(), 2);
        QCOMPARE(names(), (QStringList{kLi, kWang, kZhang}));
        // A second click on the same header reverses the sort to ascending.
        mgrtest::clickHeader(table()->horizontalHeader(), 2);
        QCOMPARE(names(), (QStringList{kZhang, kWang, kLi}));
    }
};

// QTEST_MAIN supplies main(), and the .moc include builds the Q_OBJECT class declared in this
// file.
QTEST_MAIN(TestCertMgrWidget)
#include "tst_certmgrwidget.moc"
