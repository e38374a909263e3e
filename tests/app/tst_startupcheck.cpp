// When the database file is judged: a file that fails already when the tables are
// made is set aside at once; a trusted one is not read whole, and its damage is judged
// when a query meets it; an untrusted one is checked whole once asked, off the thread.
#include "app/startupcheck.h"
#include "tests/app/damagefixture.h"

#include <QDir>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <future>
#include <sqlite3.h>
#include <thread>

Q_DECLARE_METATYPE(DatabaseCheck::Outcome)

namespace {

const QByteArray kKey = QByteArray::fromHex("00112233445566778899aabbccddeeff");

enum class Damage { None, FirstPage, OverflowPage };

// Another connection that holds the file's write lock from take() until release().
class Locker {
public:
    explicit Locker(std::string path) : path_(std::move(path)) {}
    ~Locker() { release(); }
    void take(int holdMs) {
        std::promise<void> taken;
        auto held = taken.get_future();
        thread_ = std::thread([this, holdMs, &taken] {
            MessageStore db(path_, kKey);
            db.Open(path_.c_str());
            db.Exec("begin exclusive");
            taken.set_value();
            std::this_thread::sleep_for(std::chrono::milliseconds(holdMs));
            db.Rollback();
        });
        held.wait();
    }
    void release() {
        if (thread_.joinable())
            thread_.join();
    }

private:
    std::string path_;
    std::thread thread_;
};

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

    // Locked past the wait of every store: the check says nothing of the file, and a
    // clean end must not vouch for it.
    void checkWithoutVerdictLeavesItOutstanding() {
        damagefixture::makeDatabase(path_, kKey);
        StartupCheck check(path_, kKey);
        QSignalSpy checked(&check, &StartupCheck::sigChecked);
        check.open(false);
        Locker locker(path_);
        locker.take(SQLiteWrapper::kBusyTimeoutMs + 2000);
        check.runOwedCheck();
        QVERIFY(checked.wait(20000));
        QCOMPARE(checked.first().first().value<DatabaseCheck>().outcome, DatabaseCheck::Unchecked);
        QVERIFY(check.checkOutstanding());
    }

    // The client quits while the whole-file check of a damaged file runs: it gives the
    // check up at once, or, when the check has set the file aside already, the next
    // start learns which file went. Nothing goes without a word.
    void quitDuringTheCheckLeavesNothingUntold_data() {
        QTest::addColumn<int>("lockedMs");
        QTest::newRow("reading") << 0;
        QTest::newRow("waiting for a lock") << 1000;
    }

    void quitDuringTheCheckLeavesNothingUntold() {
        QFETCH(int, lockedMs);
        const qint64 overflowPage = damagefixture::makeDatabase(path_, kKey);
        QVERIFY(damagefixture::damagePage(path_, overflowPage));
        Locker locker(path_);
        {
            StartupCheck check(path_, kKey);
            QCOMPARE(check.open(false).outcome, DatabaseCheck::Missing);
            if (lockedMs > 0)
                locker.take(lockedMs);
            check.runOwedCheck();
            if (lockedMs > 0)
                QTest::qWait(100);
        } // the quit: the event loop that would tell the check's verdict runs no more
        const QStringList moved = setAside();
        if (lockedMs > 0)
            QVERIFY(moved.isEmpty());
        std::vector<std::string> untold;
        for (const QString& name : moved)
            untold.push_back(QFile::encodeName(dir_.filePath(name)).toStdString());
        QCOMPARE(databaserecovery::takeUntold(path_), untold);
        QVERIFY(databaserecovery::takeUntold(path_).empty());
        locker.release();
        // A file that stayed is checked again at the next start.
        StartupCheck next(path_, kKey);
        next.open(false);
        if (moved.isEmpty())
            QVERIFY(next.checkOutstanding());
    }
};

QTEST_GUILESS_MAIN(TestStartupCheck)
#include "tst_startupcheck.moc"
