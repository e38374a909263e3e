/*
 * Tests the command channel's line protocol and how it treats peers. parseChannelLine is checked
 * against a table of accepted, unknown, malformed and overlong lines, and every valid line is
 * rebuilt through formatChannelLine and parsed again. The other cases listen on a real channel and
 * drive it through the fixture's postAndServe, runPostCommand, a QLocalSocket peer or a raw
 * socket, counting commandReceived with a QSignalSpy. Together they pin down the replies ok and
 * error, one log line per rejection with none of the rejected bytes in it, and one command per
 * connection. They also check that slow, broken or departed senders neither block the channel nor
 * get a command run.
 */
#include "platform/commandchannel.h"
#include "tests/platform/channelfixture.h"

#include <QLocalSocket>
#include <QSignalSpy>
#include <QTest>
#include <cstring>
#include <future>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

// Registers ChannelLineStatus with the meta-type system so it can serve as a QTest data column and
// be read back with QFETCH.
Q_DECLARE_METATYPE(ChannelLineStatus)

class TestCommandChannel : public ChannelTestBase {
    Q_OBJECT

private:
    // Sends raw bytes as a peer and returns the reply line ("" when none came).
    static QByteArray sendRaw(const QByteArray& bytes, bool hangUp) {
        // A connect failure returns a text that cannot equal any expected reply, so the caller's
        // comparison fails.
        QLocalSocket peer;
        peer.connectToServer(CommandChannel::socketPath());
        if (!peer.waitForConnected(5000))
            return "<no connection>";
        peer.write(bytes);
        peer.flush();
        // With hangUp the peer leaves without waiting for an answer; the 100 ms wait gives the
        // channel time to see the closed connection and log it before the caller checks.
        if (hangUp) {
            peer.disconnectFromServer();
            QTest::qWait(100);
            return {};
        }
        // Polls in 5 ms steps for up to about 10 s, until a whole line has arrived or the channel
        // has closed. Trimming then drops the newline, and the result is empty if no line came.
        for (int waited = 0; waited < 10000 && !peer.canReadLine() &&
                             peer.state() != QLocalSocket::UnconnectedState;
             waited += 5)
            QTest::qWait(5);
        return peer.readLine().trimmed();
    }

private Q_SLOTS:
    // Rows give the expected status; number and lParam are compared only for Valid rows, so the
    // other rows carry zeros that nothing reads.
    void parseLine_data() {
        QTest::addColumn<QByteArray>("line");
        QTest::addColumn<ChannelLineStatus>("status");
        QTest::addColumn<int>("number");
        QTest::addColumn<int>("lParam");
        const auto valid = ChannelLineStatus::Valid;
        const auto unknown = ChannelLineStatus::UnknownCommand;
        const auto bad = ChannelLineStatus::Malformed;
        const auto tooLong = ChannelLineStatus::TooLong;

        // Only 1225 through 1232 are accepted, optionally followed by exactly one space and one
        // lParam.
        QTest::newRow("first") << QByteArray("1225") << valid << 1225 << 0;
        QTest::newRow("last") << QByteArray("1232") << valid << 1232 << 0;
        QTest::newRow("lParam") << QByteArray("1232 4") << valid << 1232 << 4;
        QTest::newRow("lParam zero") << QByteArray("1232 0") << valid << 1232 << 0;
        QTest::newRow("negative lParam") << QByteArray("1232 -7") << valid << 1232 << -7;
        QTest::newRow("int max") << QByteArray("1231 2147483647") << valid << 1231 << 2147483647;
        // Written as a long long and then converted, because 2147483648 on its own does not fit an
        // int.
        QTest::newRow("int min") << QByteArray("1231 -2147483648") << valid << 1231
                                 << int(-2147483648LL);

        QTest::newRow("below") << QByteArray("1224") << unknown << 0 << 0;
        QTest::newRow("above") << QByteArray("1233 1") << unknown << 0 << 0;
        QTest::newRow("zero") << QByteArray("0") << unknown << 0 << 0;
        QTest::newRow("WM_USER") << QByteArray("1024") << unknown << 0 << 0;

        // Malformed is anything other than an unsigned decimal without a leading zero, optionally
        // followed by one space and a signed decimal lParam that fits an int. So '-0', stray
        // whitespace, a NUL and full-width digits are all rejected.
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

        // 33 bytes exceed the length limit, and TooLong wins over any judgement of content, as the
        // next row with its valid prefix shows.
        QTest::newRow("overlong digits") << QByteArray(33, '1') << tooLong << 0 << 0;
        QTest::newRow("overlong valid prefix")
            << (QByteArray("1228 ") + QByteArray(28, '1')) << tooLong << 0 << 0;
        // '1228 ' plus 27 ones is 32 bytes, within the limit, so it is parsed and fails as
        // Malformed because the lParam overflows an int. One byte more, as in the row above, makes
        // it TooLong.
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
        // A valid line must also survive formatting and parsing again with the same number and
        // lParam.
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
        // Every command below kLastChannelCommand is sent with lParam 0, then the last command
        // with several lParams including a negative one.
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
        // Signal argument 0 is the command number and argument 1 the lParam.
        QCOMPARE(received.at(0).at(0).toInt(), number);
        QCOMPARE(received.at(0).at(1).toInt(), lParam);
    }

    void postWithoutClientFails() {
        QString error;
        QVERIFY(!CommandChannel::post(1228, 0, &error));
        // The failure message must name the socket path that was tried.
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
        // post refuses out-of-range numbers with a message; the 50 ms wait lets any stray delivery
        // show up before the count is checked.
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
        // Exit code 0 means delivered, 2 a bad command line and 3 no listening client. -1 stands
        // for an empty result from runPostCommand, which the non-post rows expect.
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

        // argv[0] is a program name. The QByteArrays in storage own the bytes argv points at, so
        // storage is filled before argv is built and not changed afterwards.
        std::vector<QByteArray> storage{QByteArray("zeln_msg")};
        for (const QString& arg : args)
            storage.push_back(arg.toLocal8Bit());
        std::vector<const char*> argv;
        for (const QByteArray& arg : storage)
            argv.push_back(arg.constData());
        // runPostCommand runs on another thread, and this thread keeps turning events with qWait
        // until the future is ready.
        auto result = std::async(std::launch::async, [&] {
            return runPostCommand(static_cast<int>(argv.size()), argv.data());
        });
        while (result.wait_for(std::chrono::milliseconds(0)) != std::future_status::ready)
            QTest::qWait(5);
        const std::optional<int> code = result.get();

        // An empty optional, returned for a non-post, compares as -1.
        QCOMPARE(code.value_or(-1), exitCode);
        QTest::qWait(20);
        // Only a delivered post may raise commandReceived; the 20 ms wait gives a late delivery
        // time to show up.
        QCOMPARE(received.count(), exitCode == 0 ? 1 : 0);
        if (exitCode == 0)
            QCOMPARE(received.at(0).at(1).toInt(), lParam);
    }

    void rejectedLinesChangeNothingAndLogNoContent_data() {
        QTest::addColumn<QByteArray>("bytes");
        QTest::addColumn<bool>("hangUp");
        QTest::addColumn<QByteArray>("reply");
        // Every row except the hang-up expects the reply error; 424242 and Zq9marker are searched
        // for in the log afterwards.
        QTest::newRow("unknown number")
            << QByteArray("1299 424242\n") << false << QByteArray("error");
        QTest::newRow("garbage") << QByteArray("Zq9marker\n") << false << QByteArray("error");
        QTest::newRow("extra word")
            << QByteArray("1228 1 Zq9marker\n") << false << QByteArray("error");
        // 205 bytes with no newline must be refused on length alone.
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
        // Each rejection writes exactly one log line: wait for it, then wait 50 ms more to see
        // that no second line follows.
        QTRY_COMPARE(logText().count('\n'), linesBefore + 1);
        QTest::qWait(50);
        QCOMPARE(logText().count('\n'), linesBefore + 1);
        QCOMPARE(received.count(), 0);
        const QByteArray log = logText();
        // Rejected bytes must not reach the log; 4444 catches any run of the overlong rows'
        // digits.
        QVERIFY(!log.contains("Zq9marker"));
        QVERIFY(!log.contains("424242"));
        QVERIFY(!log.contains("4444"));

        // The channel keeps serving after a bad peer.
        QVERIFY(postAndServe(1229, 0, nullptr));
        QCOMPARE(received.count(), 1);
    }

    // A peer that is silent or sends its line in pieces holds up no one else, and its
    // line still counts once it is whole.
    void slowPeerHoldsUpNoOne_data() {
        // first is sent at once, and rest only after another sender has been served.
        QTest::addColumn<QByteArray>("first");
        QTest::addColumn<QByteArray>("rest");
        QTest::newRow("silent") << QByteArray() << QByteArray("1228\n");
        QTest::newRow("half a line") << QByteArray("12") << QByteArray("28\n");
    }

    void slowPeerHoldsUpNoOne() {
        QFETCH(QByteArray, first);
        QFETCH(QByteArray, rest);
        CommandChannel channel;
        QVERIFY(channel.listen());
        QSignalSpy received(&channel, &CommandChannel::commandReceived);
        QLocalSocket slow;
        slow.connectToServer(CommandChannel::socketPath());
        QVERIFY(slow.waitForConnected(5000));
        slow.write(first);
        slow.flush();
        // Gives the channel time to take the slow connection before the other post starts.
        QTest::qWait(20);

        // The other post must be served while the slow peer's line is still incomplete.
        QVERIFY(postAndServe(1229, 0, nullptr));
        QCOMPARE(received.count(), 1);
        slow.write(rest);
        slow.flush();
        QTRY_VERIFY(slow.canReadLine());
        QCOMPARE(slow.readLine().trimmed(), QByteArray("ok"));
        // Delivers events already queued on this thread, so the slow peer's command, answered ok
        // just above, is counted.
        QCoreApplication::sendPostedEvents();
        QCOMPARE(received.count(), 2);
        QCOMPARE(received.at(1).at(0).toInt(), 1228);
    }

    // The sender hears that its command was taken while the thread the channel lives
    // on is busy, and the command runs once that thread is free, once.
    void postIsTakenWhileTheChannelsThreadIsBusy() {
        CommandChannel channel;
        QVERIFY(channel.listen());
        QSignalSpy received(&channel, &CommandChannel::commandReceived);
        QString error;
        // This thread runs no events until the post has its answer.
        auto result = std::async(std::launch::async,
                                 [&error] { return CommandChannel::post(1228, 7, &error); });
        // wait_for blocks this thread without running events, so the answer must arrive without
        // this thread's event loop.
        QCOMPARE(result.wait_for(std::chrono::seconds(30)), std::future_status::ready);
        QVERIFY2(result.get(), qPrintable(error));
        // Nothing is delivered while the thread was blocked; QTRY runs events until the command
        // arrives, and the later checks show it came only once and with lParam 7.
        QCOMPARE(received.count(), 0);
        QTRY_COMPARE(received.count(), 1);
        QTest::qWait(50);
        QCOMPARE(received.count(), 1);
        QCOMPARE(received.at(0).at(1).toInt(), 7);
    }

    // A sender that can no longer hear the answer was never told "ok", so its command
    // is dropped rather than carried out behind its back.
    void commandOfASenderThatGaveUpIsDropped() {
        CommandChannel channel;
        QVERIFY(channel.listen());
        QSignalSpy received(&channel, &CommandChannel::commandReceived);
        const qsizetype linesBefore = logText().count('\n');
        // A raw socket is used so that its read side can be shut with shutdown before the line is
        // sent.
        const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        QVERIFY(fd >= 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        const QByteArray path = QFile::encodeName(CommandChannel::socketPath());
        std::memcpy(address.sun_path, path.constData(), static_cast<size_t>(path.size()));
        QCOMPARE(::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
        QCOMPARE(::shutdown(fd, SHUT_RD), 0); // what post does when it gives up
        QCOMPARE(::send(fd, "1228\n", 5, MSG_NOSIGNAL), ssize_t(5));

        // The drop is logged as the one new line, and the test waits for it before checking that
        // no signal came.
        QTRY_COMPARE(logText().count('\n'), linesBefore + 1);
        QVERIFY(logText().contains("dropped command 1228"));
        QTest::qWait(50);
        ::close(fd);
        QCOMPARE(received.count(), 0);
        QVERIFY(postAndServe(1229, 0, nullptr));
        QCOMPARE(received.count(), 1);
    }

    // Two lines arrive in one write: only the first is answered ok and delivered, and 1230 is
    // never run.
    void oneCommandPerConnection() {
        CommandChannel channel;
        QVERIFY(channel.listen());
        QSignalSpy received(&channel, &CommandChannel::commandReceived);
        QCOMPARE(sendRaw("1229\n1230\n", false), QByteArray("ok"));
        QTest::qWait(50);
        QCOMPARE(received.count(), 1);
        QCOMPARE(received.at(0).at(0).toInt(), 1229);
    }
};

QTEST_GUILESS_MAIN(TestCommandChannel)
#include "tst_commandchannel.moc"
