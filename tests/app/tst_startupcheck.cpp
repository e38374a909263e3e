// When the database file is judged: a file that fails already when the tables are
// made is set aside at once; a trusted one is not read whole, and its damage is judged
// when a query meets it; an untrusted one is checked whole once asked, off the thread.
#include "app/startupcheck.h"
#include "tests/app/damagefixture.h"

#include <QDir>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

Q_DECLARE_METATYPE(DatabaseCheck::Outcome)

namespace {

const QByteArray kKey = QByteArray::fromHex("00112233445566778899aabbccddeeff");

enum class Damage { None, FirstPage, OverflowPage };

} // namespace

Q_DECLARE_METATYPE(Damage)

class TestStartupCheck : public QObject {
    Q_OBJECT

    QTemporaryDir dir_;
    std::string path_;

    QStringList setAside() const {
        return QDir(dir_.path()).entryList({QStringLiteral("db.damaged-*")}, QDir::Files);
    }

private Q_SLOTS:
    void init() {
        QDir(dir_.path()).removeRecursively();
        QDir().mkpath(dir_.path());
        path_ = QFile::encodeName(dir_.filePath(QStringLiteral("db"))).toStdString();
    }

    void fileIsJudgedWhenDue_data() {
        QTest::addColumn<Damage>("damage");
        QTest::addColumn<bool>("trusted");
        QTest::addColumn<bool>("setAsideAtOpen");
        QTest::addColumn<bool>("checkOwed");
        QTest::addColumn<DatabaseCheck::Outcome>("laterOutcome");
        QTest::newRow("trusted, first page")
            << Damage::FirstPage << true << true << false << DatabaseCheck::SetAside;
        QTest::newRow("trusted, page read later")
            << Damage::OverflowPage << true << false << false << DatabaseCheck::SetAside;
        QTest::newRow("untrusted, first page")
            << Damage::FirstPage << false << true << false << DatabaseCheck::SetAside;
        QTest::newRow("untrusted, page read later")
            << Damage::OverflowPage << false << false << true << DatabaseCheck::SetAside;
        QTest::newRow("untrusted, sound")
            << Damage::None << false << false << true << DatabaseCheck::Sound;
    }

    void fileIsJudgedWhenDue() {
        QFETCH(Damage, damage);
        QFETCH(bool, trusted);
        QFETCH(bool, setAsideAtOpen);
        QFETCH(bool, checkOwed);
        QFETCH(DatabaseCheck::Outcome, laterOutcome);
        const qint64 overflowPage = damagefixture::makeDatabase(path_, kKey);
        if (damage != Damage::None)
            QVERIFY(
                damagefixture::damagePage(path_, damage == Damage::FirstPage ? 0 : overflowPage));

        StartupCheck check(path_, kKey);
        QSignalSpy checked(&check, &StartupCheck::sigChecked);
        const DatabaseCheck atOpen = check.open(trusted);
        QCOMPARE(atOpen.outcome == DatabaseCheck::SetAside, setAsideAtOpen);
        QCOMPARE(setAside().size(), setAsideAtOpen ? 1 : 0);
        QCOMPARE(check.checkOutstanding(), checkOwed);
        if (setAsideAtOpen)
            return;

        check.runOwedCheck();
        QCOMPARE(check.checking(), checkOwed);
        if (!checkOwed) {
            // Nothing reads the damaged page until a query for the long message does.
            QCOMPARE(setAside().size(), 0);
            MessageList all;
            MessageStore(path_, kKey).ListAllMessages(all);
        }
        QVERIFY(checked.wait(10000));
        QCOMPARE(checked.first().first().value<DatabaseCheck>().outcome, laterOutcome);
        QCOMPARE(setAside().size(), laterOutcome == DatabaseCheck::SetAside ? 1 : 0);
        QVERIFY(!check.checking());
        QVERIFY(!check.checkOutstanding());
        // The file in place takes messages, whatever became of the old one.
        MessageStore(path_, kKey).InsertMessages({damagefixture::readMessage("new", 10)});
        QVERIFY(MessageStore(path_, kKey).MessageExists("new"));
    }
};

QTEST_GUILESS_MAIN(TestStartupCheck)
#include "tst_startupcheck.moc"
