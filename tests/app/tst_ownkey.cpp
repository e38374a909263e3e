// The database key of the user's own, against a real secret store: gnome-keyring-daemon
// on this test's private session bus, its login keyring unlocked with a test password.
// The real client, run as a child process, re-keys an older client's file to a key it
// keeps in the store, opens it with that key at the next start, leaves it to db_key
// where the administrator set one, and keeps a file aside when the store lost its key.
#include "store/databasekey.h"
#include "store/databaserecovery.h"
#include "store/messagestore.h"

#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDir>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>
#include <csignal>

namespace {

// The key the older client's file is made with in the first test; after re-keying, the file must
// no longer open with it.
const QByteArray kBuiltIn =
    QByteArray::fromHex("51f018184e52abc546c3a030f4dcfc4024a2e089fc30c82cc8abc368cbee");

// Three messages with fixed ids, trust id and times, so each run can count that all of them
// survived.
MessageList threeMessages() {
    MessageList list;
    for (const char* id : {"M-1", "M-2", "M-3"}) {
        auto m = std::make_shared<Message>();
        m->sMessageId = id;
        m->sTrustId = "0";
        m->PublishTime.parse("2024-01-01 08:00:00");
        m->ExpireTime.parse("2030-01-01 00:00:00");
        list.push_back(m);
    }
    return list;
}

} // namespace

// Test functions run in declaration order and share one database under home_ and one keyring
// daemon. Each builds on the file and stored key the one before left, so they cannot run alone or
// reordered.
class TestOwnKey : public QObject {
    Q_OBJECT

    QTemporaryDir dir_;
    QString home_;
    // Started in initTestCase and terminated in cleanupTestCase.
    QProcess keyring_;

    // MessageStore and databasekey take the path as std::string, so it is encoded with the local
    // file name encoding first.
    std::string database() const {
        return QFile::encodeName(home_ + QStringLiteral("/zeln_msg.db3")).toStdString();
    }

    // Shared by the daemon, secret-tool and the client. HOME, XDG_DATA_HOME and XDG_RUNTIME_DIR
    // point into dir_, so the keyring's files and sockets are the test's own. Everything else,
    // DBUS_SESSION_BUS_ADDRESS included, comes from the system environment.
    QProcessEnvironment environment() const {
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("HOME"), dir_.filePath(QStringLiteral("user")));
        env.insert(QStringLiteral("XDG_DATA_HOME"), dir_.filePath(QStringLiteral("user/data")));
        env.insert(QStringLiteral("XDG_RUNTIME_DIR"), dir_.filePath(QStringLiteral("runtime")));
        return env;
    }

    // Empty until the log file exists, which runClient's wait reads as not ready yet.
    QByteArray logText() const {
        QFile f(home_ + QStringLiteral("/zeln_msg.log"));
        return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
    }

    // The key the store holds for the client, as secret-tool reads it; empty if none.
    QByteArray storedKey() const {
        // The attributes server=zeln_msg and user=database select the secret. secret-tool prints
        // it as hex, so output is trimmed of its newline and decoded; no output gives an empty
        // array.
        QProcess tool;
        tool.setProcessEnvironment(environment());
        tool.start(QStringLiteral("secret-tool"),
                   {QStringLiteral("lookup"), QStringLiteral("server"), QStringLiteral("zeln_msg"),
                    QStringLiteral("user"), QStringLiteral("database")});
        tool.waitForFinished(30000);
        return QByteArray::fromHex(tool.readAllStandardOutput().trimmed());
    }

    // Removes the secret under the same attributes; true only when secret-tool exits 0.
    bool clearStoredKey() const {
        return QProcess::execute(QStringLiteral("secret-tool"),
                                 {QStringLiteral("clear"), QStringLiteral("server"),
                                  QStringLiteral("zeln_msg"), QStringLiteral("user"),
                                  QStringLiteral("database")}) == 0;
    }

    // Truncates and rewrites the INI on each call with the fixed endpoint, module path and hot
    // keys off, plus any extra lines such as db_key. A failed QVERIFY returns only from this
    // helper.
    void writeSettings(const QByteArray& extra = {}) {
        QFile ini(home_ + QStringLiteral("/zeln_msg.ini"));
        QVERIFY(ini.open(QIODevice::WriteOnly | QIODevice::Truncate));
        ini.write("[main]\nendpoint=http://127.0.0.1:9/none\nrequest_time=3600\n"
                  "pkcs11_module=/nonexistent/module.so\nhot_keys=false\n" +
                  extra);
    }

    // One run of the client: started, up until its database has its tables, quit.
    void runClient() {
        // ZELN_HOME points the client at home_, and the offscreen platform lets it start without a
        // display. Its standard error goes straight to the test's.
        QProcess client;
        QProcessEnvironment env = environment();
        env.insert(QStringLiteral("ZELN_HOME"), home_);
        env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
        client.setProcessEnvironment(env);
        client.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        client.start(QStringLiteral(ZELN_MSG_PATH), {QStringLiteral("show_main_view")});
        QVERIFY(client.waitForStarted());
        // The log's "hot keys" or "udev" line is taken as the sign that start-up got past the
        // database. The extra second lets it settle before SIGTERM.
        QVERIFY(QTest::qWaitFor(
            [this] { return logText().contains("hot keys") || logText().contains("udev"); },
            30000));
        QTest::qWait(1000);
        ::kill(static_cast<pid_t>(client.processId()), SIGTERM);
        QVERIFY(client.waitForFinished(60000));
        // NormalExit means the client handled SIGTERM and returned; a process ended by the signal
        // itself is reported as CrashExit.
        QCOMPARE(client.exitStatus(), QProcess::NormalExit);
    }

    // Messages in the file when opened with key, or -1 when databasekey::opensWith refuses the
    // key, so a wrong key is told apart from an empty database (0).
    int stored(const QByteArray& key) const {
        if (!databasekey::opensWith(database(), key))
            return -1;
        MessageList all;
        MessageStore(database(), key).ListAllMessages(all);
        return static_cast<int>(all.size());
    }

private Q_SLOTS:
    void initTestCase() {
        // Without a session bus address the whole test is skipped.
        if (qEnvironmentVariableIsEmpty("DBUS_SESSION_BUS_ADDRESS"))
            QSKIP("needs the private session bus of dbus-run-session");
        QVERIFY(QDir().mkpath(dir_.filePath(QStringLiteral("user/data"))));
        QVERIFY(QDir().mkpath(dir_.filePath(QStringLiteral("runtime"))));
        keyring_.setProcessEnvironment(environment());
        keyring_.setProcessChannelMode(QProcess::MergedChannels);
        keyring_.start(QStringLiteral("gnome-keyring-daemon"),
                       {QStringLiteral("--foreground"), QStringLiteral("--unlock"),
                        QStringLiteral("--components=secrets")});
        QVERIFY(keyring_.waitForStarted());
        // With --unlock the daemon reads the login password from standard input; closing the
        // channel ends that input.
        keyring_.write("test password");
        keyring_.waitForBytesWritten();
        keyring_.closeWriteChannel();
        // Asked before the daemon holds its name, the bus would start another one, with
        // no login keyring.
        QVERIFY(QTest::qWaitFor(
            [] {
                return QDBusConnection::sessionBus().interface()->isServiceRegistered(
                    QStringLiteral("org.freedesktop.secrets"));
            },
            20000));
        // Up once the store answers: a probe written and read back.
        QVERIFY(QTest::qWaitFor(
            [this] {
                // Stores the secret "x" under the attribute probe=1. Each attempt gets 5 s and
                // counts only when secret-tool exits 0; attempts repeat for up to 20 s.
                QProcess store;
                store.setProcessEnvironment(environment());
                store.start(QStringLiteral("secret-tool"),
                            {QStringLiteral("store"), QStringLiteral("--label=probe"),
                             QStringLiteral("probe"), QStringLiteral("1")});
                store.write("x");
                store.closeWriteChannel();
                const bool ok = store.waitForFinished(5000) && store.exitCode() == 0;
                return ok;
            },
            20000));
        // home_ is set and made empty only once the store works.
        home_ = dir_.filePath(QStringLiteral("home"));
        QVERIFY(QDir().mkpath(home_));
    }

    void cleanupTestCase() {
        keyring_.terminate();
        keyring_.waitForFinished();
    }

    void olderFileIsRekeyedToAKeyInTheStore() {
        // Two short-lived stores: the first creates the tables with kBuiltIn, the second inserts
        // the three messages into that file.
        MessageStore(database(), kBuiltIn).CreateTables();
        MessageStore(database(), kBuiltIn).InsertMessages(threeMessages());
        writeSettings();
        runClient();
        // After the first run the store must hold a key of kKeyBytes. All three messages must open
        // with it, and the file must refuse kBuiltIn.
        const QByteArray key = storedKey();
        QCOMPARE(key.size(), databasekey::kKeyBytes);
        QCOMPARE(stored(key), 3);
        QCOMPARE(stored(kBuiltIn), -1);
        QVERIFY2(logText().contains("re-keyed to the user's own key"), logText().constData());
    }

    void nextStartOpensItWithTheSameKey() {
        const QByteArray key = storedKey();
        runClient();
        // The second run must keep the same stored key and the same three messages. The log is
        // shared by all runs, so one "re-keyed" line over all of it shows the file was not
        // re-keyed again.
        QCOMPARE(storedKey(), key);
        QCOMPARE(stored(key), 3);
        QCOMPARE(logText().count("re-keyed"), 1);
        QVERIFY(!logText().contains("set aside"));
    }

    void dbKeyWins() {
        const QByteArray key = storedKey();
        const QByteArray admin = QByteArray::fromHex("a1b2c3d4e5f60718293a4b5c6d7e8f90");
        // The own file and its .key file are moved out of the way, so the client starts with no
        // database. With db_key set, the file it makes must open with that key, and the stored key
        // must stay as it was.
        QVERIFY(QFile::rename(QString::fromStdString(database()),
                              QString::fromStdString(database()) + QStringLiteral(".own")));
        QFile::remove(QString::fromStdString(database() + ".key"));
        writeSettings("db_key=" + admin.toHex() + "\n");
        runClient();
        QVERIFY(databasekey::opensWith(database(), admin));
        QCOMPARE(storedKey(), key);
        // Back as it was.
        QFile::remove(QString::fromStdString(database()));
        QVERIFY(QFile::rename(QString::fromStdString(database()) + QStringLiteral(".own"),
                              QString::fromStdString(database())));
        QFile key2(QString::fromStdString(database() + ".key"));
        QVERIFY(key2.open(QIODevice::WriteOnly));
        key2.write("own\n");
        key2.close();
        writeSettings();
    }

    void fileOfALostKeyIsKeptAsideAndTold() {
        const QByteArray old = storedKey();
        // With the stored key cleared, the client cannot open the file with its key. It must move
        // the file to exactly one zeln_msg.db3.nokey-* name that still holds the three messages
        // under the old key, and log that the user is told.
        QVERIFY(clearStoredKey());
        runClient();
        const QStringList aside =
            QDir(home_).entryList({QStringLiteral("zeln_msg.db3.nokey-*")}, QDir::Files);
        QCOMPARE(aside.size(), 1);
        const std::string asidePath =
            QFile::encodeName(home_ + QLatin1Char('/') + aside.first()).toStdString();
        MessageList all;
        MessageStore(asidePath, old).ListAllMessages(all);
        QCOMPARE(all.size(), size_t(3));
        QVERIFY2(logText().contains("the user is told that the database was set aside as"),
                 logText().constData());
        // It then keeps a fresh key of kKeyBytes, different from the old one, and starts an empty
        // database with it.
        const QByteArray key = storedKey();
        QCOMPARE(key.size(), databasekey::kKeyBytes);
        QVERIFY(key != old);
        QCOMPARE(stored(key), 0);
    }
};

QTEST_GUILESS_MAIN(TestOwnKey)
#include "tst_ownkey.moc"
