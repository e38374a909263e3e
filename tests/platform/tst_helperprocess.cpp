#include "platform/helperprocess.h"

#include <QFile>
#include <QTemporaryDir>
#include <QTest>
#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <string>
#include <unistd.h>

using namespace std::chrono_literals;

namespace {

constexpr int kChildFd = 3;

// A helper written as a shell script; it talks on descriptor 3.
QString writeHelper(const QTemporaryDir& dir, const QByteArray& body) {
    const QString path = dir.filePath(QStringLiteral("helper.sh"));
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly) || file.write("#!/bin/sh\n" + body) < 0)
        return {};
    file.close();
    file.setPermissions(file.permissions() | QFile::ExeOwner);
    return path;
}

std::string receiveLine(platform::HelperProcess& helper) {
    std::string line;
    char c = 0;
    const auto deadline = platform::HelperProcess::Clock::now() + 20s;
    while (helper.receive(&c, 1, deadline) && c != '\n')
        line += c;
    return line;
}

} // namespace

// The helper gets its end of the socket and the client's environment, and none of the
// client's other open files, close-on-exec or not.
class TstHelperProcess : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void inheritsOnlyItsSocket() {
        QTemporaryDir dir;
        const int leak = ::open("/dev/null", O_RDONLY); // no O_CLOEXEC
        QVERIFY(leak > kChildFd);
        qputenv("ZELN_TEST_LEAK", QByteArray::number(leak));
        const QString path =
            writeHelper(dir, "if [ -e /proc/self/fd/$ZELN_TEST_LEAK ]; then echo open >&3; "
                             "else echo closed >&3; fi\n");
        platform::HelperProcess helper;
        std::string error;
        QVERIFY2(helper.start(path.toStdString(), kChildFd, error), error.c_str());
        QCOMPARE(receiveLine(helper), std::string("closed"));
        helper.stop(5s);
        QVERIFY(!helper.running());
        ::close(leak);
        qunsetenv("ZELN_TEST_LEAK");
    }

    // One that neither answers nor ends when its socket closes is killed and reaped.
    void silentHelperIsEnded() {
        QTemporaryDir dir;
        const QString path = writeHelper(dir, "trap '' HUP PIPE\nexec sleep 600\n");
        platform::HelperProcess helper;
        std::string error;
        QVERIFY2(helper.start(path.toStdString(), kChildFd, error), error.c_str());
        const pid_t pid = helper.pid();
        char c = 0;
        QVERIFY(!helper.receive(&c, 1, platform::HelperProcess::Clock::now() + 100ms));
        helper.stop(100ms);
        QVERIFY(!helper.running());
        QCOMPARE(::kill(pid, 0), -1); // reaped: no such process any more
    }

    void missingProgram() {
        platform::HelperProcess helper;
        std::string error;
        QVERIFY(!helper.start("/nonexistent/helper", kChildFd, error));
        QVERIFY2(error.find("/nonexistent/helper") != std::string::npos, error.c_str());
        QVERIFY(!helper.running());
    }
};

QTEST_GUILESS_MAIN(TstHelperProcess)
#include "tst_helperprocess.moc"
