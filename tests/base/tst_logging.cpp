/*
 * Checks the logger's line layout, flags, text encoding and return codes by writing to a fresh
 * file in a temporary folder and reading the bytes back. Each test calls openLog first, which
 * closes any logger left open and starts the process-wide logger again with the flags under test.
 * cleanup closes it after each test, so no test sees another's settings. Layouts are matched with
 * regular expressions built around kDate, since the timestamp differs on every run. Byte-exact
 * cases compare whole file contents.
 */
#include "base/logging.h"
#include "base/textcodec.h"
#include "base/xexception.h"

#include <QFile>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTest>
#include <thread>
#include <vector>

namespace {

// Matches the bracketed timestamp element: a four-digit year, then two-digit month, day, hours,
// minutes and seconds. It has no anchors, so it is spliced between other parts of a pattern.
const QString kDate = QStringLiteral(R"(\[\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}\])");

QByteArray readAll(const QString& path) {
    QFile f(path);
    // Returns an empty array when the file cannot be opened, so a log that was never created shows
    // up as a failed comparison rather than an error.
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

} // namespace

class TestLogging : public QObject {
    Q_OBJECT

private:
    // Created once for the whole test object. Every test writes the same file name inside it, and
    // openLog removes that file first.
    QTemporaryDir dir_;
    QString logPath_;

    // logClose must come first because the logger is global, and a second logInit while one is
    // active returns 4 (see returnCodes). Removing the file makes readAll see only the current
    // test's output.
    void openLog(std::uint32_t flags) {
        logClose();
        logPath_ = dir_.filePath(QStringLiteral("zeln_msg.log"));
        QFile::remove(logPath_);
        QCOMPARE(logInit(textcodec::toNarrow(logPath_).c_str(), flags, false), 0);
    }

private Q_SLOTS:
    void cleanup() { logClose(); }

    void lineLayout_data() {
        QTest::addColumn<uint>("flags");
        QTest::addColumn<int>("severity");
        QTest::addColumn<QByteArray>("source");
        QTest::addColumn<QString>("pattern");

        // Severity 3 gives [ERR], 2 gives [WAR], 1 gives [IFO] and 0 gives no tag at all. With
        // time or file elements a space comes before the arrow; without them the arrow follows the
        // last bracket directly.
        const uint client = LOG_TIME | LOG_FILE_BASENAME;
        // The base name is what follows the last backslash, so C:\src\app\main.cpp becomes
        // main.cpp.
        QTest::newRow("client flags, base name after backslash")
            << client << 3 << QByteArray("C:\\src\\app\\main.cpp")
            << QStringLiteral(R"(^\[ERR\])") + kDate +
                   QStringLiteral(R"(\["main\.cpp"\]\[L-42\] ==> hello 7\n$)");
        // Forward slashes are not taken as separators, so this name is written whole.
        QTest::newRow("name without backslash kept whole, slashes too")
            << client << 3 << QByteArray("tallun/win32_util")
            << QStringLiteral(R"(^\[ERR\])") + kDate +
                   QStringLiteral(R"(\["tallun/win32_util"\]\[L-42\] ==> hello 7\n$)");
        // With LOG_FILE_FULLPATH also set, the path is written as given, backslashes included.
        QTest::newRow("full path wins over base name")
            << (client | LOG_FILE_FULLPATH) << 2 << QByteArray("C:\\src\\x.cpp")
            << QStringLiteral(R"(^\[WAR\])") + kDate +
                   QStringLiteral(R"(\["C:\\src\\x\.cpp"\]\[L-42\] ==> hello 7\n$)");
        QTest::newRow("severity 0 starts with the date")
            << client << 0 << QByteArray("a.cpp")
            << QStringLiteral("^") + kDate +
                   QStringLiteral(R"(\["a\.cpp"\]\[L-42\] ==> hello 7\n$)");
        QTest::newRow("no flags: tag and arrow only")
            << 0u << 1 << QByteArray("a.cpp") << QStringLiteral(R"(^\[IFO\]==> hello 7\n$)");
        QTest::newRow("thread id") << uint(LOG_THREAD) << 3 << QByteArray("a.cpp")
                                   << QStringLiteral(R"(^\[ERR\]\[T-\d+\]==> hello 7\n$)");
    }

    void lineLayout() {
        QFETCH(uint, flags);
        QFETCH(int, severity);
        QFETCH(QByteArray, source);
        QFETCH(QString, pattern);
        openLog(flags);
        QCOMPARE(logLine("hello %d\n", source.constData(), 42, severity, 7), LOG_OK);
        const QString line = QString::fromLatin1(readAll(logPath_));
        QVERIFY2(QRegularExpression(pattern).match(line).hasMatch(), qPrintable(line));
    }

    void userElementOnlyWhenAsked() {
        openLog(LOG_USER);
        logLine("x\n", "a.cpp", 1, 3);
        const QByteArray line = readAll(logPath_);
        // The test runs as a user with a name; the element precedes the arrow.
        QVERIFY2(QRegularExpression(QStringLiteral(R"(^\[ERR\]\[[^\]]+\]==> x\n$)"))
                     .match(QString::fromLatin1(line))
                     .hasMatch(),
                 line.constData());
    }

    void exceptionTextIsLoggedUnchanged() {
        openLog(LOG_TIME | LOG_FILE_BASENAME);
        // The exception text has the same layout as a log line plus [win_api][] after the line
        // element, and it ends with " Code:183" after the formatted message.
        const XException e("", XEXCEPTION_FLAGS, "tallun/win32_util", 1200, 3, "win_api", 183,
                           "CreateMutex %s", "100% sure");
        const QString pattern =
            QStringLiteral(R"(^\[ERR\])") + kDate +
            QStringLiteral(
                R"(\["tallun/win32_util"\]\[L-1200\]\[win_api\]\[\]==> CreateMutex 100% sure Code:183\n$)");
        QVERIFY2(QRegularExpression(pattern).match(QString::fromStdString(e.text())).hasMatch(),
                 e.text().c_str());
        QCOMPARE(e.module(), std::string("win_api"));
        QCOMPARE(e.code(), 183u);

        reportException(e);
        // The file equals e.text() byte for byte, so the '%' in "100% sure" is written as it
        // stands and not read as a format directive a second time.
        QCOMPARE(readAll(logPath_), QByteArray::fromStdString(e.text()));
    }

    // The file element names the source as it lies in the tree, whatever folder the
    // build lives in and whether a compiler cache rewrote the path.
    void sourceNameIsRelativeToTheTree() {
        openLog(LOG_TIME | LOG_FILE_BASENAME);
        // The name carries forward slashes only, so LOG_FILE_BASENAME keeps it whole, as in the
        // lineLayout row for tallun/win32_util.
        QCOMPARE(LOG_ERR_LINE("%s\n", "where"), LOG_OK);
        const QByteArray line = readAll(logPath_);
        QVERIFY2(line.contains(R"(["tests/base/tst_logging.cpp"])"), line.constData());
    }

    void wideLineIsWrittenAsNarrowText() {
        openLog(0);
        const std::wstring name = QStringLiteral(u"中文证书😀").toStdWString();
        // %ls takes the wide name. The expected bytes come from the same toNarrow conversion, and
        // with no flags the line starts with [ERR]==> directly.
        QCOMPARE(logLineW(L"cn=%ls n=%d\n", "a.cpp", 1, 3, name.c_str(), 5), LOG_OK);
        const QByteArray expected =
            "[ERR]==> cn=" +
            QByteArray::fromStdString(textcodec::toNarrow(QStringLiteral(u"中文证书😀"))) + " n=5\n";
        QCOMPARE(readAll(logPath_), expected);
        // GBK bytes for the common characters: the log stays readable as code page 936.
        QVERIFY(expected.contains(QByteArray::fromHex("d6d0cec4")));
    }

    // A service text or message field logged as it came must not steer the terminal
    // that shows the log, nor hide part of a line.
    void controlCharactersNeverReachTheLog() {
        openLog(0);
        // Holds escape, bell, carriage return and delete bytes, along with a tab.
        const char* hostile = "t\x1b]0;x\x07\x1b[2J\rfake\x7f|tab\tend";
        QCOMPARE(LOG_ERR_LINE("title=%s\n", hostile), LOG_OK);
        QCOMPARE(logRaw("%s\n", hostile), LOG_OK);
        // Each of those bytes becomes '?' while the tab stays. logLine and logRaw apply the same
        // replacement, and logRaw adds no tag.
        const QByteArray line = "t?]0;x??[2J?fake?|tab\tend\n";
        QCOMPARE(readAll(logPath_), "[ERR]==> title=" + line + line);
    }

    void returnCodes() {
        logClose();
        // With no logger, both writers return LOG_NO_LOGGER, and a null path makes logInit return
        // 1.
        QCOMPARE(logLine("x\n", "a.cpp", 1, 3), LOG_NO_LOGGER);
        QCOMPARE(logRaw("x\n"), LOG_NO_LOGGER);
        QCOMPARE(logInit(nullptr, 0, false), 1);

        const std::string missing =
            textcodec::toNarrow(dir_.filePath(QStringLiteral("no/such/dir/x.log")));
        // Init succeeds for a path whose folders do not exist; the file is opened at the first
        // write instead.
        QCOMPARE(logInit(missing.c_str(), 0, false), 0);
        // While that logger is active, a second logInit returns 4 and the first path stays in
        // force, which is why the next write returns LOG_OPEN_FAILED.
        QCOMPARE(logInit("/tmp/other.log", 0, false), 4);
        QCOMPARE(logLine("x\n", "a.cpp", 1, 3), LOG_OPEN_FAILED);
    }

    void linesOfThreadsDoNotMix() {
        openLog(LOG_TIME | LOG_FILE_BASENAME | LOG_THREAD);
        // 300 characters make each line long enough that writes from different threads would be
        // caught interleaving if a line were not written whole.
        const std::string payload(300, 'p');
        std::vector<std::thread> threads;
        for (int t = 0; t < 4; ++t)
            threads.emplace_back([&] {
                for (int i = 0; i < 50; ++i)
                    logLine("%s\n", "a.cpp", i, 3, payload.c_str());
            });
        for (auto& t : threads)
            t.join();
        const QList<QByteArray> lines = readAll(logPath_).split('\n');
        // 4 threads times 50 lines gives 200 lines. Splitting on '\n' leaves one empty element
        // after the final newline.
        QCOMPARE(lines.size(), 201); // 200 lines and the empty tail
        // Each line must keep its own tag at the start and the full payload at the end.
        for (int i = 0; i < 200; ++i)
            QVERIFY2(lines[i].startsWith("[ERR][") &&
                         lines[i].endsWith(QByteArray::fromStdString(payload)),
                     lines[i].constData());
    }
};

QTEST_GUILESS_MAIN(TestLogging)
#include "tst_logging.moc"
