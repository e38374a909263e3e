#include "base/logging.h"
#include "platform/commandchannel.h"

#include <QFile>
#include <QLocalSocket>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <future>
#include <grp.h>
#include <memory>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

Q_DECLARE_METATYPE(ChannelLineStatus)

namespace {

constexpr uid_t kNobody = 65534;

// Child exit codes of the other-user probe.
enum ProbeResult {
    ProbeConnectRefused = 10, // the file system kept it out
    ProbeAnsweredOk = 20,     // the command was taken: the fault we look for
    ProbeCutOff = 21,         // connected, but the client hung up without taking it
    ProbeOtherFailure = 30,
    ProbeCannotDropRoot = 99,
};

sockaddr_un addressOf(const QByteArray& path) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, path.constData(),
                std::min(sizeof address.sun_path - 1, static_cast<size_t>(path.size())));
    return address;
}

// In a forked child: only plain system calls from here to _exit.
[[noreturn]] void probeAsNobody(const QByteArray& path) {
    if (::setgroups(0, nullptr) != 0 || ::setgid(kNobody) != 0 || ::setuid(kNobody) != 0)
        ::_exit(ProbeCannotDropRoot);
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    const sockaddr_un address = addressOf(path);
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0)
        ::_exit(errno == EACCES ? ProbeConnectRefused : ProbeOtherFailure);
    if (::send(fd, "1228\n", 5, MSG_NOSIGNAL) != 5)
        ::_exit(ProbeCutOff);
    char reply[8] = {};
    const ssize_t n = ::read(fd, reply, sizeof reply - 1);
    if (n <= 0)
        ::_exit(ProbeCutOff);
    ::_exit(std::strncmp(reply, "ok", 2) == 0 ? ProbeAnsweredOk : ProbeCutOff);
}

} // namespace

class TestCommandChannel : public QObject {
    Q_OBJECT

private:
    QTemporaryDir logDir_;
    std::unique_ptr<QTemporaryDir> runtime_;

    QString logPath() const { return logDir_.filePath(QStringLiteral("zeln_msg.log")); }
    QByteArray logText() const {
        QFile file(logPath());
        return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
    }

    // post blocks until the reply, so it runs on a thread of its own while this one
    // serves the channel.
    static bool postAndServe(int number, int lParam, QString* error) {
        auto result = std::async(std::launch::async, [=] {
            QString text;
            const bool ok = CommandChannel::post(number, lParam, &text);
            return std::make_pair(ok, text);
        });
        while (result.wait_for(std::chrono::milliseconds(0)) != std::future_status::ready)
            QTest::qWait(5);
        const auto [ok, text] = result.get();
        if (error)
            *error = text;
        return ok;
    }

    // Sends raw bytes as a peer and returns the reply line ("" when none came).
    static QByteArray sendRaw(const QByteArray& bytes, bool hangUp) {
        QLocalSocket peer;
        peer.connectToServer(CommandChannel::socketPath());
        if (!peer.waitForConnected(5000))
            return "<no connection>";
        peer.write(bytes);
        peer.flush();
        if (hangUp) {
            peer.disconnectFromServer();
            QTest::qWait(100);
            return {};
        }
        for (int waited = 0; waited < 10000 && !peer.canReadLine() &&
                             peer.state() != QLocalSocket::UnconnectedState;
             waited += 5)
            QTest::qWait(5);
        return peer.readLine().trimmed();
    }

    // Leaves a socket file behind as a killed client does: bound and listening, then
    // the process dies without cleaning up.
    static bool leaveSocketOfDeadProcess(const QByteArray& path) {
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
            for (;;)
                ::pause();
        }
        ::close(ready[1]);
        char byte = 0;
        const bool listened = ::read(ready[0], &byte, 1) == 1;
        ::close(ready[0]);
        ::kill(child, SIGKILL);
        int status = 0;
        ::waitpid(child, &status, 0);
        return listened;
    }

private Q_SLOTS:
    void initTestCase() {
        QVERIFY(logDir_.isValid());
        QCOMPARE(logInit(logPath().toLocal8Bit().constData(), 0, false), 0);
    }

    void cleanupTestCase() { logClose(); }

    // Every case gets an empty runtime folder of its own.
    void init() {
        runtime_ = std::make_unique<QTemporaryDir>();
        QVERIFY(runtime_->isValid());
        qputenv("XDG_RUNTIME_DIR", runtime_->path().toLocal8Bit());
    }

    void parseLine_data() {
        QTest::addColumn<QByteArray>("line");
        QTest::addColumn<ChannelLineStatus>("status");
        QTest::addColumn<int>("number");
        QTest::addColumn<int>("lParam");
        const auto valid = ChannelLineStatus::Valid;
        const auto unknown = ChannelLineStatus::UnknownCommand;
        const auto bad = ChannelLineStatus::Malformed;
        const auto tooLong = ChannelLineStatus::TooLong;

        QTest::newRow("first") << QByteArray("1225") << valid << 1225 << 0;
        QTest::newRow("last") << QByteArray("1232") << valid << 1232 << 0;
        QTest::newRow("lParam") << QByteArray("1232 4") << valid << 1232 << 4;
        QTest::newRow("lParam zero") << QByteArray("1232 0") << valid << 1232 << 0;
        QTest::newRow("negative lParam") << QByteArray("1232 -7") << valid << 1232 << -7;
        QTest::newRow("int max") << QByteArray("1231 2147483647") << valid << 1231 << 2147483647;
        QTest::newRow("int min") << QByteArray("1231 -2147483648") << valid << 1231
                                 << int(-2147483648LL);

        QTest::newRow("below") << QByteArray("1224") << unknown << 0 << 0;
        QTest::newRow("above") << QByteArray("1233 1") << unknown << 0 << 0;
        QTest::newRow("zero") << QByteArray("0") << unknown << 0 << 0;
        QTest::newRow("WM_USER") << QByteArray("1024") << unknown << 0 << 0;

        QTest::newRow("empty") << QByteArray() << bad << 0 << 0;
        QTest::newRow("space only") << QByteArray(" ") << bad << 0 << 0;
        QTest::newRow("trailing space") << QByteArray("1228 ") << bad << 0 << 0;
        QTest::newRow("leading space") << QByteArray(" 1228") << bad << 0 << 0;
        QTest::newRow("two spaces") << QByteArray("1232  1") << bad << 0 << 0;
        QTest::newRow("tab") << QByteArray("1232\t1") << bad << 0 << 0;
        QTest::newRow("carriage return") << QByteArray("1228\r") << bad << 0 << 0;
        QTest::newRow("extra word") << QByteArray("1232 1 2") << bad << 0 << 0;
        QTest::newRow("word after") << QByteArray("1228 now") << bad << 0 << 0;
        QTest::newRow("plus sign") << QByteArray("+1228") << bad << 0 << 0;
        QTest::newRow("negative number") << QByteArray("-1228") << bad << 0 << 0;
        QTest::newRow("leading zero") << QByteArray("01228") << bad << 0 << 0;
        QTest::newRow("lParam leading zero") << QByteArray("1232 01") << bad << 0 << 0;
        QTest::newRow("lParam plus") << QByteArray("1232 +1") << bad << 0 << 0;
        QTest::newRow("minus zero") << QByteArray("1232 -0") << bad << 0 << 0;
        QTest::newRow("lone minus") << QByteArray("1232 -") << bad << 0 << 0;
        QTest::newRow("hex") << QByteArray("0x4cc") << bad << 0 << 0;
        QTest::newRow("letters inside") << QByteArray("12a8") << bad << 0 << 0;
        QTest::newRow("lParam overflow") << QByteArray("1232 2147483648") << bad << 0 << 0;
        QTest::newRow("lParam underflow") << QByteArray("1232 -2147483649") << bad << 0 << 0;
        QTest::newRow("number overflow") << QByteArray("99999999999") << bad << 0 << 0;
        QTest::newRow("NUL inside") << QByteArray("1228\0 1", 7) << bad << 0 << 0;
        QTest::newRow("UTF-8") << QByteArray("１２２８") << bad << 0 << 0;

        QTest::newRow("overlong digits") << QByteArray(33, '1') << tooLong << 0 << 0;
        QTest::newRow("overlong valid prefix")
            << (QByteArray("1228 ") + QByteArray(28, '1')) << tooLong << 0 << 0;
        QTest::newRow("at the limit is judged on content")
            << (QByteArray("1228 ") + QByteArray(27, '1')) << bad << 0 << 0;
    }

    void parseLine() {
        QFETCH(QByteArray, line);
        QFETCH(ChannelLineStatus, status);
        QFETCH(int, number);
        QFETCH(int, lParam);
        const ChannelLine parsed =
            parseChannelLine(std::string_view(line.constData(), static_cast<size_t>(line.size())));
        QCOMPARE(parsed.status, status);
        if (status == ChannelLineStatus::Valid) {
            QCOMPARE(parsed.number, number);
            QCOMPARE(parsed.lParam, lParam);
            // What post sends reads back as the same command.
            const ChannelLine again = parseChannelLine(formatChannelLine(number, lParam));
            QCOMPARE(again.status, ChannelLineStatus::Valid);
            QCOMPARE(again.number, number);
            QCOMPARE(again.lParam, lParam);
        }
    }

    void roundTrip_data() {
        QTest::addColumn<int>("number");
        QTest::addColumn<int>("lParam");
        for (int number = kFirstChannelCommand; number < kLastChannelCommand; ++number)
            QTest::addRow("%d", number) << number << 0;
        for (int lParam : {0, 1, 2, 3, 4, 5, -1})
            QTest::addRow("1232 %d", lParam) << kLastChannelCommand << lParam;
    }

    void roundTrip() {
        QFETCH(int, number);
        QFETCH(int, lParam);
        CommandChannel channel;
        QString error;
        QVERIFY2(channel.listen(&error), qPrintable(error));
        QSignalSpy received(&channel, &CommandChannel::commandReceived);
        QVERIFY2(postAndServe(number, lParam, &error), qPrintable(error));
        QCOMPARE(received.count(), 1);
        QCOMPARE(received.at(0).at(0).toInt(), number);
        QCOMPARE(received.at(0).at(1).toInt(), lParam);
    }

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
        QVERIFY(QFile::setPermissions(runtime_->path(),
                                      QFileDevice::ReadOwner | QFileDevice::WriteOwner |
                                          QFileDevice::ExeOwner | QFileDevice::ExeOther));
        CommandChannel channel;
        QString error;
        QVERIFY(!channel.listen(&error));
        QVERIFY(!error.isEmpty());
        QVERIFY(!QFile::exists(CommandChannel::socketPath()));
    }

    void postWithoutClientFails() {
        QString error;
        QVERIFY(!CommandChannel::post(1228, 0, &error));
        QVERIFY2(error.contains(CommandChannel::socketPath()), qPrintable(error));
    }

    void postRefusesNumbersOutsideTheCommands_data() {
        QTest::addColumn<int>("number");
        QTest::newRow("below") << 1224;
        QTest::newRow("above") << 1233;
        QTest::newRow("negative") << -1228;
    }

    void postRefusesNumbersOutsideTheCommands() {
        QFETCH(int, number);
        CommandChannel channel;
        QVERIFY(channel.listen());
        QSignalSpy received(&channel, &CommandChannel::commandReceived);
        QString error;
        QVERIFY(!postAndServe(number, 0, &error));
        QVERIFY(!error.isEmpty());
        QTest::qWait(50);
        QCOMPARE(received.count(), 0);
    }

    void postCommandLine_data() {
        QTest::addColumn<QStringList>("args");
        QTest::addColumn<bool>("clientRuns");
        QTest::addColumn<int>("exitCode"); // -1: not a post
        QTest::addColumn<int>("lParam");
        const auto p = QStringLiteral("--post");
        QTest::newRow("no arguments") << QStringList{} << false << -1 << 0;
        QTest::newRow("start word")
            << QStringList{QStringLiteral("req_pub_msg")} << false << -1 << 0;
        QTest::newRow("delivered") << QStringList{p, QStringLiteral("1228")} << true << 0 << 0;
        QTest::newRow("delivered with lParam")
            << QStringList{p, QStringLiteral("1232"), QStringLiteral("3")} << true << 0 << 3;
        QTest::newRow("no client") << QStringList{p, QStringLiteral("1228")} << false << 3 << 0;
        QTest::newRow("no number") << QStringList{p} << true << 2 << 0;
        QTest::newRow("unknown number") << QStringList{p, QStringLiteral("1240")} << true << 2 << 0;
        QTest::newRow("not a number") << QStringList{p, QStringLiteral("show")} << true << 2 << 0;
        QTest::newRow("bad lParam")
            << QStringList{p, QStringLiteral("1232"), QStringLiteral("x")} << true << 2 << 0;
        QTest::newRow("too many") << QStringList{p, QStringLiteral("1232"), QStringLiteral("1"),
                                                 QStringLiteral("2")}
                                  << true << 2 << 0;
        QTest::newRow("two in one argument")
            << QStringList{p, QStringLiteral("1232 3")} << true << 2 << 0;
    }

    void postCommandLine() {
        QFETCH(QStringList, args);
        QFETCH(bool, clientRuns);
        QFETCH(int, exitCode);
        QFETCH(int, lParam);
        CommandChannel channel;
        if (clientRuns)
            QVERIFY(channel.listen());
        QSignalSpy received(&channel, &CommandChannel::commandReceived);

        std::vector<QByteArray> storage{QByteArray("zeln_msg")};
        for (const QString& arg : args)
            storage.push_back(arg.toLocal8Bit());
        std::vector<const char*> argv;
        for (const QByteArray& arg : storage)
            argv.push_back(arg.constData());
        auto result = std::async(std::launch::async, [&] {
            return runPostCommand(static_cast<int>(argv.size()), argv.data());
        });
        while (result.wait_for(std::chrono::milliseconds(0)) != std::future_status::ready)
            QTest::qWait(5);
        const std::optional<int> code = result.get();

        QCOMPARE(code.value_or(-1), exitCode);
        QTest::qWait(20);
        QCOMPARE(received.count(), exitCode == 0 ? 1 : 0);
        if (exitCode == 0)
            QCOMPARE(received.at(0).at(1).toInt(), lParam);
    }

    void rejectedLinesChangeNothingAndLogNoContent_data() {
        QTest::addColumn<QByteArray>("bytes");
        QTest::addColumn<bool>("hangUp");
        QTest::addColumn<QByteArray>("reply");
        QTest::newRow("unknown number")
            << QByteArray("1299 424242\n") << false << QByteArray("error");
        QTest::newRow("garbage") << QByteArray("Zq9marker\n") << false << QByteArray("error");
        QTest::newRow("extra word")
            << QByteArray("1228 1 Zq9marker\n") << false << QByteArray("error");
        QTest::newRow("overlong without end")
            << (QByteArray("1228 ") + QByteArray(200, '4')) << false << QByteArray("error");
        QTest::newRow("overlong line") << (QByteArray("Zq9marker") + QByteArray(60, 'z') + '\n')
                                       << false << QByteArray("error");
        QTest::newRow("hung up in the line") << QByteArray("1228") << true << QByteArray();
    }

    void rejectedLinesChangeNothingAndLogNoContent() {
        QFETCH(QByteArray, bytes);
        QFETCH(bool, hangUp);
        QFETCH(QByteArray, reply);
        CommandChannel channel;
        QVERIFY(channel.listen());
        QSignalSpy received(&channel, &CommandChannel::commandReceived);
        const qsizetype linesBefore = logText().count('\n');

        QCOMPARE(sendRaw(bytes, hangUp), reply);
        QTRY_COMPARE(logText().count('\n'), linesBefore + 1);
        QTest::qWait(50);
        QCOMPARE(logText().count('\n'), linesBefore + 1);
        QCOMPARE(received.count(), 0);
        const QByteArray log = logText();
        QVERIFY(!log.contains("Zq9marker"));
        QVERIFY(!log.contains("424242"));
        QVERIFY(!log.contains("4444"));

        // The channel keeps serving after a bad peer.
        QVERIFY(postAndServe(1229, 0, nullptr));
        QCOMPARE(received.count(), 1);
    }

    void oneCommandPerConnection() {
        CommandChannel channel;
        QVERIFY(channel.listen());
        QSignalSpy received(&channel, &CommandChannel::commandReceived);
        QCOMPARE(sendRaw("1229\n1230\n", false), QByteArray("ok"));
        QTest::qWait(50);
        QCOMPARE(received.count(), 1);
        QCOMPARE(received.at(0).at(0).toInt(), 1229);
    }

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
        if (::geteuid() != 0)
            QSKIP("acting as another user needs root (the test forks a child that becomes "
                  "nobody); run as root to cover the peer check");
        CommandChannel channel;
        QVERIFY(channel.listen());
        QSignalSpy received(&channel, &CommandChannel::commandReceived);
        const QByteArray path = QFile::encodeName(CommandChannel::socketPath());
        if (loosened) {
            QCOMPARE(::chmod(QFile::encodeName(runtime_->path()).constData(), 0711), 0);
            QCOMPARE(::chmod(path.constData(), 0666), 0);
        }
        const qsizetype linesBefore = logText().count('\n');

        const pid_t child = ::fork();
        if (child == 0)
            probeAsNobody(path);
        QVERIFY(child > 0);
        int status = 0;
        pid_t reaped = 0;
        for (int waited = 0; reaped == 0 && waited < 20000; waited += 5) {
            QTest::qWait(5);
            reaped = ::waitpid(child, &status, WNOHANG);
        }
        QCOMPARE(reaped, child);
        QVERIFY(WIFEXITED(status));
        if (WEXITSTATUS(status) == ProbeCannotDropRoot)
            QSKIP("cannot become nobody (65534) here");
        QCOMPARE(WEXITSTATUS(status), expected);
        QTest::qWait(50);
        QCOMPARE(received.count(), 0);
        if (loosened)
            QCOMPARE(logText().count('\n'), linesBefore + 1);
        QVERIFY(postAndServe(1228, 0, nullptr));
        QCOMPARE(received.count(), 1);
    }
};

QTEST_GUILESS_MAIN(TestCommandChannel)
#include "tst_commandchannel.moc"
