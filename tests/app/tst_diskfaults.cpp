// Faults on the disk side, end to end: the real client as a child process, the
// push-service simulator, and the database locked, read-only, full, or the client
// killed in the middle of a large insert. Whatever the fault, once it clears and the
// next fetch runs, every served message is stored once and acknowledged once.
#include "tests/app/clientharness.h"

#include <QFileInfo>
#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <unistd.h>

namespace {

constexpr int kFetchPublic = 1229;

// Root writes to any file whatever its mode; the immutable flag stops root too.
bool setImmutable(const QString& path, bool on) {
    const int fd = ::open(QFile::encodeName(path).constData(), O_RDONLY);
    if (fd < 0)
        return false;
    int flags = 0;
    bool ok = ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
    flags = on ? (flags | FS_IMMUTABLE_FL) : (flags & ~FS_IMMUTABLE_FL);
    ok = ok && ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
    ::close(fd);
    return ok;
}

bool makeReadOnly(const QString& path, bool readOnly) {
    if (::geteuid() == 0)
        return setImmutable(path, readOnly);
    return QFile::setPermissions(path, readOnly ? QFile::ReadOwner
                                                : QFile::ReadOwner | QFile::WriteOwner);
}

// The most bytes the child may write into any one file. Only the soft limit moves,
// so that it can be lifted again without privilege.
bool limitFileSize(pid_t pid, rlim_t bytes) {
    const rlimit limit{bytes, RLIM_INFINITY};
    return ::prlimit(pid, RLIMIT_FSIZE, &limit, nullptr) == 0;
}

} // namespace

class TestDiskFaults : public QObject {
    Q_OBJECT

private:
    std::unique_ptr<ClientHarness> h_;

    // Starts the simulator with this book and an idle client that has made its
    // database.
    std::unique_ptr<QProcess> startIdleClient(const QByteArrayList& book,
                                              ClientHarness::ChildSetup setup = {}) {
        if (!h_->serve(book) || !h_->startSim())
            return nullptr;
        h_->recordCert("T1");
        auto client = h_->startClient({QStringLiteral("show_main_view")}, std::move(setup));
        return h_->waitUntilIdle() ? std::move(client) : nullptr;
    }

    // Asks for the public messages and waits until the client has reacted to the
    // answer, which the failure's log line tells.
    bool fetchFailingWith(const QByteArray& failure) {
        return h_->post(kFetchPublic) && h_->waitForLog(failure) && h_->waitUntilIdle();
    }

    // The fault has cleared: the next fetch must deliver everything served.
    void fetchAgainAndCheck(QProcess& client, const QByteArrayList& served) {
        QVERIFY(h_->post(kFetchPublic));
        QVERIFY(h_->waitForReceipts(served));
        QVERIFY(h_->waitUntilIdle());
        const QString wrong = h_->checkDelivered(served);
        QVERIFY2(wrong.isEmpty(), qPrintable(wrong));
        QCOMPARE(client.state(), QProcess::Running);
        QVERIFY(ClientHarness::terminate(client));
    }

    void checkNothingStoredOrAcknowledged(const QByteArrayList& served) {
        QVERIFY(h_->acknowledged().isEmpty());
        const QMap<QByteArray, int> stored = h_->storedRows();
        for (const QByteArray& id : served)
            QCOMPARE(stored.value(id), 0);
    }

private Q_SLOTS:
    void init() {
        h_ = std::make_unique<ClientHarness>();
        QVERIFY2(h_->hsm().isValid(), qPrintable(h_->hsm().error()));
    }

    void cleanup() { h_.reset(); }

    // Another process holds the lock longer than the client waits for it.
    void lockedPastBusyTimeout_data() {
        QTest::addColumn<QByteArray>("begin");
        QTest::addColumn<QByteArray>("failure");
        QTest::newRow("writers locked out")
            << QByteArray("BEGIN IMMEDIATE") << QByteArray("database is locked");
        // The duplicate test cannot run, so nothing is even tried.
        QTest::newRow("readers locked out too")
            << QByteArray("BEGIN EXCLUSIVE") << QByteArray("could not be looked up");
    }

    void lockedPastBusyTimeout() {
        QFETCH(QByteArray, begin);
        QFETCH(QByteArray, failure);
        const QByteArrayList served = ClientHarness::numberedIds("P-", 3);
        auto client = startIdleClient({ClientHarness::messagesOf("0", served)});
        QVERIFY(client);
        {
            MessageStore holder(h_->dbPath(), MessageStore::configuredKey());
            QVERIFY(holder.Open(h_->dbPath().c_str()));
            holder.Exec(begin.constData());
            QVERIFY(fetchFailingWith(failure));
            checkNothingStoredOrAcknowledged(served);
        }
        fetchAgainAndCheck(*client, served);
    }

    // The lock goes while the client tests which fetched messages it holds: a
    // message it could not look up must not be taken for a new one.
    void lockReleasedDuringDuplicateTest() {
        const QByteArrayList served = ClientHarness::numberedIds("P-", 3);
        auto client = startIdleClient({ClientHarness::messagesOf("0", served.mid(0, 1))});
        QVERIFY(client);
        QVERIFY(h_->post(kFetchPublic));
        QVERIFY(h_->waitForReceipts(served.mid(0, 1)));
        // The popup would read the database too and hold up the client meanwhile.
        QVERIFY(h_->post(1232, 4));
        QVERIFY(h_->waitUntilIdle());

        QVERIFY(h_->serve({ClientHarness::messagesOf("0", served)}));
        {
            MessageStore holder(h_->dbPath(), MessageStore::configuredKey());
            QVERIFY(holder.Open(h_->dbPath().c_str()));
            holder.Exec("BEGIN EXCLUSIVE");
            // The command is read at once, but its answer may wait behind a read of the
            // locked file on the client's GUI thread; the simulator shows the fetch.
            h_->post(kFetchPublic);
            QVERIFY(QTest::qWaitFor([&] { return h_->queries() == 2; }, ClientHarness::kWaitMs));
            // The first lookup gives up after the busy time-out; the second one waits
            // for the lock and gets it when it goes, half-way through its wait.
            QTest::qWait(SQLiteWrapper::kBusyTimeoutMs + SQLiteWrapper::kBusyTimeoutMs / 2);
        }
        QVERIFY(h_->waitUntilIdle());
        fetchAgainAndCheck(*client, served);
    }

    void readOnlyDatabase() {
        const QByteArrayList served = ClientHarness::numberedIds("P-", 3);
        auto client = startIdleClient({ClientHarness::messagesOf("0", served)});
        QVERIFY(client);
        const QString db = QString::fromStdString(h_->dbPath());
        QVERIFY(makeReadOnly(db, true));
        const bool failed = fetchFailingWith("readonly database");
        QVERIFY(makeReadOnly(db, false));
        QVERIFY(failed);
        checkNothingStoredOrAcknowledged(served);
        fetchAgainAndCheck(*client, served);
    }

    // The file-size limit of the running client stands for a full disk: it needs no
    // privilege, no test build of SQLite, and is lifted from outside while the client
    // keeps running. The database cannot grow, as on a full disk; SQLite reports the
    // refused write (EFBIG) as an I/O error where a full disk (ENOSPC) would give
    // SQLITE_FULL, and takes the same road of a failed commit.
    void diskFull() {
        const QByteArrayList served = ClientHarness::numberedIds("P-", 40);
        // A full disk has no signal for the writer; the limit would send SIGXFSZ.
        auto client = startIdleClient({ClientHarness::messagesOf("0", served, 2000)},
                                      [] { ::signal(SIGXFSZ, SIG_IGN); });
        QVERIFY(client);
        const qint64 used =
            std::max(QFileInfo(QString::fromStdString(h_->dbPath())).size(),
                     QFileInfo(h_->home() + QStringLiteral("/zeln_msg.log")).size());
        const auto pid = static_cast<pid_t>(client->processId());
        QVERIFY(limitFileSize(pid, static_cast<rlim_t>(used + 20000 + 7)));
        const bool failed = fetchFailingWith("disk I/O error");
        QVERIFY(limitFileSize(pid, RLIM_INFINITY));
        QVERIFY(failed);
        checkNothingStoredOrAcknowledged(served);
        fetchAgainAndCheck(*client, served);
    }

    // Killed while a batch of thousands is being written: the file opens whole, the
    // batch is all there or not at all, and the next fetch completes it.
    void killedDuringLargeInsert() {
        const QByteArrayList served = ClientHarness::numberedIds("BATCH-", 3000);
        QVERIFY(h_->serve({ClientHarness::messagesOf("0", served, 1000)}));
        // The search catch-up of the batch may hold the file past a drain's busy wait
        // (under ThreadSanitizer it does): the drain then tries again soon.
        h_->setSetting("retry_base_ms", "1000");
        QVERIFY(h_->startSim());
        h_->recordCert("T1");
        const QString journal = QString::fromStdString(h_->dbPath()) + QStringLiteral("-journal");
        auto client = h_->startClient({QStringLiteral("req_pub_msg")});
        // The rollback journal exists exactly while a write transaction runs.
        QVERIFY(QTest::qWaitFor([&] { return QFile::exists(journal); }, ClientHarness::kWaitMs));
        ::kill(static_cast<pid_t>(client->processId()), SIGKILL);
        QVERIFY(client->waitForFinished(ClientHarness::kWaitMs));
        QVERIFY2(QFile::exists(journal), "the insert ended before the kill");
        QVERIFY(h_->acknowledged().isEmpty());

        {
            MessageStore store(h_->dbPath(), MessageStore::configuredKey());
            QVERIFY(store.Open(h_->dbPath().c_str()));
            auto check = store.Prepare("PRAGMA integrity_check");
            QVERIFY(check && check->NextRow());
            QCOMPARE(QByteArray::fromStdString(check->ColumnText(0)), QByteArray("ok"));
        }
        const int kept = h_->storedRows().size();
        QVERIFY2(kept == 0 || kept == served.size(), qPrintable(QString::number(kept)));

        auto next = h_->startClient({QStringLiteral("req_pub_msg")});
        QVERIFY(h_->waitForReceipts(served));
        QVERIFY(h_->waitUntilIdle());
        const QString wrong = h_->checkDelivered(served);
        QVERIFY2(wrong.isEmpty(), qPrintable(wrong));
        QVERIFY(ClientHarness::terminate(*next));
    }
};

QTEST_GUILESS_MAIN(TestDiskFaults)
#include "tst_diskfaults.moc"
