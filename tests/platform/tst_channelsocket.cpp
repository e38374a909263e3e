/*
 * Checks the file-system side of the command channel's Unix socket: where it lives, its owner-only
 * mode, its removal when the channel goes, and what listen does when the path is already taken by
 * a dead client's socket, a live channel or an ordinary file. Raw POSIX calls act as other
 * processes. A forked child that binds and is then killed leaves a stale socket behind. A forked
 * child that drops to the nobody user probes whether another account can get a command accepted.
 */
#include "platform/commandchannel.h"
#include "tests/platform/channelfixture.h"

#include <QFile>
#include <QSignalSpy>
#include <QTest>
#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <grp.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// User and group id the probe switches to; the skip message further down calls it nobody.
constexpr uid_t kNobody = 65534;

// Child exit codes of the other-user probe.
enum ProbeResult {
    ProbeConnectRefused = 10, // the file system kept it out
    ProbeAnsweredOk = 20,     // the command was taken: the fault we look for
    ProbeCutOff = 21,         // connected, but the client hung up without taking it
    ProbeOtherFailure = 30,
    // Returned when setgroups, setgid or setuid fails, so the test skips instead of failing.
    ProbeCannotDropRoot = 99,
};

// The struct is zeroed and at most sizeof sun_path - 1 bytes are copied, so a path that is too
// long is cut short but the name always ends in a NUL.
sockaddr_un addressOf(const QByteArray& path) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, path.constData(),
                std::min(sizeof address.sun_path - 1, static_cast<size_t>(path.size())));
    return address;
}

// In a forked child: only plain system calls from here to _exit.
[[noreturn]] void probeAsNobody(const QByteArray& path) {
    // Supplementary groups are dropped first and the user id last, because once setuid gives up
    // root the process may no longer change its groups or group id.
    if (::setgroups(0, nullptr) != 0 || ::setgid(kNobody) != 0 || ::setuid(kNobody) != 0)
        ::_exit(ProbeCannotDropRoot);
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    const sockaddr_un address = addressOf(path);
    // Only EACCES counts as the file system refusing entry; any other connect error, such as a
    // missing socket, gets its own code so it cannot pass as a refusal.
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0)
        ::_exit(errno == EACCES ? ProbeConnectRefused : ProbeOtherFailure);
    // MSG_NOSIGNAL keeps a closed connection from raising SIGPIPE; a short or failed send counts
    // as being cut off.
    if (::send(fd, "1228\n", 5, MSG_NOSIGNAL) != 5)
        ::_exit(ProbeCutOff);
    char reply[8] = {};
    // At most 7 bytes are read so the zeroed buffer keeps a terminator for strncmp; end of file or
    // an error means the channel hung up without answering.
    const ssize_t n = ::read(fd, reply, sizeof reply - 1);
    if (n <= 0)
        ::_exit(ProbeCutOff);
    ::_exit(std::strncmp(reply, "ok", 2) == 0 ? ProbeAnsweredOk : ProbeCutOff);
}

} // namespace

class TestChannelSocket : public ChannelTestBase {
    Q_OBJECT

private:
    // Leaves a socket file behind as a killed client does: bound and listening, then
    // the process dies without cleaning up.
    static bool leaveSocketOfDeadProcess(const QByteArray& path) {
        // The pipe lets the parent wait until the child is really listening before it kills it.
        int ready[2];
        if (::pipe(ready) != 0)
            return false;
        const pid_t child = ::fork();
        if (child == 0) {
            const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
            const sockaddr_un address = addressOf(path);
            if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
                ::listen(fd, 1) != 0)
                ::_exit(1);
            // Unannounced, the parent reads end of file and the case fails.
            if (::write(ready[1], "x", 1) != 1)
                ::_exit(1);
            // On success the child never reaches _exit; it sleeps until the parent's SIGKILL, so
            // no destructor or unlink runs and the socket file stays.
            for (;;)
                ::pause();
        }
        ::close(ready[1]);
        // The parent's write end was closed just above, so if the child dies before announcing,
        // this read sees end of file instead of blocking forever.
        char byte = 0;
        const bool listened = ::read(ready[0], &byte, 1) == 1;
        ::close(ready[0]);
        ::kill(child, SIGKILL);
        // Reaping the killed child keeps it from lingering as a zombie during later cases.
        int status = 0;
        ::waitpid(child, &status, 0);
        return listened;
    }

private Q_SLOTS:
    // The socket must lie inside the runtime folder and be a socket; lstat is used, so a symlink
    // would not pass. It must have mode exactly 0600, be owned by the effective user and vanish
    // when the channel is destroyed, after which a post finds no one.
    void socketIsOwnerOnlyAndGoesWithTheChannel() {
        const QByteArray path = QFile::encodeName(CommandChannel::socketPath());
        QVERIFY(path.startsWith(QFile::encodeName(runtime_->path())));
        {
            CommandChannel channel;
            QVERIFY(channel.listen());
            struct stat st {};
            QCOMPARE(::lstat(path.constData(), &st), 0);
            QVERIFY(S_ISSOCK(st.st_mode));
            QCOMPARE(st.st_mode & 0777, mode_t(0600));
            QCOMPARE(st.st_uid, ::geteuid());
        }
        QVERIFY(!QFile::exists(QString::fromLocal8Bit(path)));
        QString error;
        QVERIFY(!CommandChannel::post(1228, 0, &error));
    }

    void listenNeedsAPrivateFolder() {
        // The folder mode becomes 0701: rwx for the owner plus execute for others. listen must
        // refuse such a folder, say why, and create no socket.
        QVERIFY(QFile::setPermissions(runtime_->path(),
                                      QFileDevice::ReadOwner | QFileDevice::WriteOwner |
                                          QFileDevice::ExeOwner | QFileDevice::ExeOther));
        CommandChannel channel;
        QString error;
        QVERIFY(!channel.listen(&error));
        QVERIFY(!error.isEmpty());
        QVERIFY(!QFile::exists(CommandChannel::socketPath()));
    }

    // A stale socket file accepts no connections, so the first post fails; listen must then
    // replace the file, and the new socket must carry a command.
    void staleSocketOfDeadClientIsReplaced() {
        const QByteArray path = QFile::encodeName(CommandChannel::socketPath());
        QVERIFY2(leaveSocketOfDeadProcess(path), "no dead process left its listening socket");
        struct stat st {};
        QCOMPARE(::lstat(path.constData(), &st), 0);
        QVERIFY(S_ISSOCK(st.st_mode));
        QVERIFY(!CommandChannel::post(1228, 0, nullptr));

        CommandChannel channel;
        QString error;
        QVERIFY2(channel.listen(&error), qPrintable(error));
        QSignalSpy received(&channel, &CommandChannel::commandReceived);
        QVERIFY(postAndServe(1228, 0, &error));
        QCOMPARE(received.count(), 1);
    }

    // The second listen must fail without touching the first channel's socket: an unchanged inode
    // shows the file was neither unlinked nor rebound, and a post still reaches only the first
    // channel.
    void liveClientIsNeverTakenOver() {
        const QByteArray path = QFile::encodeName(CommandChannel::socketPath());
        CommandChannel first;
        QVERIFY(first.listen());
        struct stat before {};
        QCOMPARE(::lstat(path.constData(), &before), 0);

        CommandChannel second;
        QString error;
        QVERIFY(!second.listen(&error));
        QVERIFY(!error.isEmpty());
        QVERIFY(!second.isListening());

        struct stat after {};
        QCOMPARE(::lstat(path.constData(), &after), 0);
        QCOMPARE(after.st_ino, before.st_ino);
        QSignalSpy toFirst(&first, &CommandChannel::commandReceived);
        QSignalSpy toSecond(&second, &CommandChannel::commandReceived);
        QVERIFY(postAndServe(1230, 0, &error));
        QCOMPARE(toFirst.count(), 1);
        QCOMPARE(toSecond.count(), 0);
    }

    // A regular file at the socket path makes listen fail, and the file's bytes must be exactly as
    // written.
    void somethingElseInTheWayIsLeftAlone() {
        const QString path = CommandChannel::socketPath();
        QFile file(path);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write("keep me");
        file.close();
        CommandChannel channel;
        QVERIFY(!channel.listen());
        QVERIFY(file.open(QIODevice::ReadOnly));
        QCOMPARE(file.readAll(), QByteArray("keep me"));
    }

    void anotherUserIsRefused_data() {
        QTest::addColumn<bool>("loosened");
        QTest::addColumn<int>("expected");
        // As made, the folder and the socket keep the other user out.
        QTest::newRow("as made") << false << int(ProbeConnectRefused);
        // With them opened up, the peer check alone must refuse the command.
        QTest::newRow("folder and socket opened") << true << int(ProbeCutOff);
    }

    void anotherUserIsRefused() {
        QFETCH(bool, loosened);
        QFETCH(int, expected);
        // Only root can switch a child to another user, so without root the case is skipped.
        if (::geteuid() != 0)
            QSKIP("acting as another user needs root (the test forks a child that becomes "
                  "nobody); run as root to cover the peer check");
        CommandChannel channel;
        QVERIFY(channel.listen());
        QSignalSpy received(&channel, &CommandChannel::commandReceived);
        const QByteArray path = QFile::encodeName(CommandChannel::socketPath());
        // Folder 0711 and socket 0666 let any user reach the socket and connect. Only the
        // channel's own peer check is then left to refuse the command, and it must also write one
        // log line.
        if (loosened) {
            QCOMPARE(::chmod(QFile::encodeName(runtime_->path()).constData(), 0711), 0);
            QCOMPARE(::chmod(path.constData(), 0666), 0);
        }
        // Counted before the probe so that exactly one new log line can be checked in the
        // opened-up row.
        const qsizetype linesBefore = logText().count('\n');

        const pid_t child = ::fork();
        if (child == 0)
            probeAsNobody(path);
        QVERIFY(child > 0);
        int status = 0;
        pid_t reaped = 0;
        // Polls with WNOHANG in 5 ms steps for up to 20000 ms of waits; qWait keeps this thread's
        // events running while the child talks to the channel.
        for (int waited = 0; reaped == 0 && waited < 20000; waited += 5) {
            QTest::qWait(5);
            reaped = ::waitpid(child, &status, WNOHANG);
        }
        QCOMPARE(reaped, child);
        QVERIFY(WIFEXITED(status));
        if (WEXITSTATUS(status) == ProbeCannotDropRoot)
            QSKIP("cannot become nobody (65534) here");
        QCOMPARE(WEXITSTATUS(status), expected);
        // Gives a late commandReceived time to arrive before checking that none did.
        QTest::qWait(50);
        QCOMPARE(received.count(), 0);
        if (loosened)
            QCOMPARE(logText().count('\n'), linesBefore + 1);
        // After refusing the other user, the channel still serves its own user.
        QVERIFY(postAndServe(1228, 0, nullptr));
        QCOMPARE(received.count(), 1);
    }
};

QTEST_GUILESS_MAIN(TestChannelSocket)
#include "tst_channelsocket.moc"
