// The session bus address settled before the application starts: the user's bus where
// it is, and never one launched for the client alone.
#include "platform/displayserver.h"

#include <QDBusConnection>
#include <QDBusError>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>
#include <cstring>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

// Registers SessionBusChoice as a meta type so it can be stored in a QTest data column and read
// back with QFETCH.
Q_DECLARE_METATYPE(platform::SessionBusChoice)

namespace {

// Leaves a real Unix socket file at path by binding a stream socket there and closing the
// descriptor; the file stays on disk though nothing listens. Returns false when no socket can be
// made, when the path with its terminating NUL does not fit sun_path (hence >=), or when bind
// fails.
bool bindSocketAt(const QByteArray& path) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (fd < 0 || static_cast<size_t>(path.size()) >= sizeof address.sun_path)
        return false;
    // address was zero-initialised, so the byte after the copied path is already the terminating
    // NUL.
    std::memcpy(address.sun_path, path.constData(), static_cast<size_t>(path.size()));
    const bool bound = ::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
    ::close(fd);
    return bound;
}

} // namespace

class TestSessionBus : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void settle_data() {
        QTest::addColumn<QByteArray>("given");
        QTest::addColumn<QString>("busFile"); // "socket", "file" or "" for none
        QTest::addColumn<bool>("runtimeSet");
        QTest::addColumn<platform::SessionBusChoice>("choice");
        QTest::addColumn<QByteArray>("address"); // "@" stands for the runtime folder
        using C = platform::SessionBusChoice;
        // A preset address is left as it is, even though a user bus socket also exists in the
        // runtime folder.
        QTest::newRow("given stands") << QByteArray("unix:path=/nowhere") << "socket" << true
                                      << C::Given << QByteArray("unix:path=/nowhere");
        QTest::newRow("user's bus")
            << QByteArray() << "socket" << true << C::UsersBus << QByteArray("unix:path=@/bus");
        QTest::newRow("no bus socket")
            << QByteArray() << "" << true << C::NoBus << QByteArray("disabled:");
        // An ordinary file named bus gives NoBus: an entry at that path is not enough, it has to
        // be a socket.
        QTest::newRow("a file in its place")
            << QByteArray() << "file" << true << C::NoBus << QByteArray("disabled:");
        QTest::newRow("no runtime folder")
            << QByteArray() << "" << false << C::NoBus << QByteArray("disabled:");
    }

    void settle() {
        QFETCH(QByteArray, given);
        QFETCH(QString, busFile);
        QFETCH(bool, runtimeSet);
        QFETCH(platform::SessionBusChoice, choice);
        QFETCH(QByteArray, address);
        // Each row gets its own runtime folder, removed with its contents when runtime goes out of
        // scope at the end of the row.
        QTemporaryDir runtime;
        QVERIFY(runtime.isValid());
        const QByteArray bus = QFile::encodeName(runtime.filePath(QStringLiteral("bus")));
        if (busFile == QLatin1String("socket"))
            QVERIFY(bindSocketAt(bus));
        if (busFile == QLatin1String("file")) {
            QFile file(QFile::decodeName(bus));
            QVERIFY(file.open(QIODevice::WriteOnly));
        }
        // Both variables are set or cleared on every row, so nothing carries over from an earlier
        // row or from the environment the test was started in.
        if (runtimeSet)
            qputenv("XDG_RUNTIME_DIR", QFile::encodeName(runtime.path()));
        else
            qunsetenv("XDG_RUNTIME_DIR");
        if (given.isEmpty())
            qunsetenv("DBUS_SESSION_BUS_ADDRESS");
        else
            qputenv("DBUS_SESSION_BUS_ADDRESS", given);

        QCOMPARE(platform::settleSessionBus(), choice);
        // The "@" in the expected address becomes the runtime path; for a folder /tmp/x,
        // "unix:path=@/bus" becomes "unix:path=/tmp/x/bus".
        QCOMPARE(qgetenv("DBUS_SESSION_BUS_ADDRESS"),
                 QByteArray(address).replace('@', QFile::encodeName(runtime.path())));
    }

    // The address that switches the bus off is refused by the D-Bus library under Qt
    // at once; it neither connects nor launches anything.
    void switchedOffBusIsRefused() {
        // With neither variable set, settling gives NoBus, and the address it leaves behind must
        // make the session bus fail with an error instead of connecting.
        qunsetenv("DBUS_SESSION_BUS_ADDRESS");
        qunsetenv("XDG_RUNTIME_DIR");
        QCOMPARE(platform::settleSessionBus(), platform::SessionBusChoice::NoBus);
        QVERIFY(!QDBusConnection::sessionBus().isConnected());
        QVERIFY(QDBusConnection::sessionBus().lastError().isValid());
    }
};

QTEST_GUILESS_MAIN(TestSessionBus)
#include "tst_sessionbus.moc"
