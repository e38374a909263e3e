// A data folder whose path has Chinese in it: the real client, run as a child process,
// leaves its clean-end mark there at a quit, and after a kill tells the next start.
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>
#include <csignal>

class TestDataFolder : public QObject {
    Q_OBJECT

    QTemporaryDir dir_;
    QString home_;

    QProcessEnvironment environment() const {
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.remove(QStringLiteral("DISPLAY"));
        env.remove(QStringLiteral("WAYLAND_DISPLAY"));
        env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
        env.insert(QStringLiteral("ZELN_HOME"), home_);
        env.insert(QStringLiteral("XDG_RUNTIME_DIR"), dir_.path());
        return env;
    }

    QByteArray logText() const {
        QFile f(home_ + QStringLiteral("/zeln_msg.log"));
        return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
    }

    // Started with a word that reads no key; running once its database is there.
    std::unique_ptr<QProcess> start() {
        auto client = std::make_unique<QProcess>();
        client->setProcessEnvironment(environment());
        client->setProcessChannelMode(QProcess::ForwardedErrorChannel);
        client->start(QStringLiteral(ZELN_MSG_PATH), {QStringLiteral("show_main_view")});
        if (!client->waitForStarted())
            return nullptr;
        if (!QTest::qWaitFor([this] { return QFile::exists(database()); }, 30000))
            return nullptr;
        // The start goes on past the file's creation to its event loop.
        QTest::qWait(1500);
        return client;
    }

    QString database() const { return home_ + QStringLiteral("/zeln_msg.db3"); }
    QString mark() const { return home_ + QStringLiteral("/zeln_msg.clean"); }

private Q_SLOTS:
    void initTestCase() {
        home_ = dir_.filePath(QStringLiteral("用户 数据/消息"));
        QVERIFY(QDir().mkpath(home_));
        QFile ini(home_ + QStringLiteral("/zeln_msg.ini"));
        QVERIFY(ini.open(QIODevice::WriteOnly));
        ini.write("[main]\nendpoint=http://127.0.0.1:9/none\nrequest_time=3600\n"
                  "pkcs11_module=/nonexistent/module.so\nhot_keys=false\n");
    }

    void quitLeavesTheMarkThere() {
        auto client = start();
        QVERIFY(client);
        ::kill(static_cast<pid_t>(client->processId()), SIGTERM);
        QVERIFY(client->waitForFinished(60000));
        QCOMPARE(client->exitStatus(), QProcess::NormalExit);
        QVERIFY2(QFile::exists(mark()), logText().constData());
    }

    void killIsToldAtTheNextStart() {
        auto client = start();
        QVERIFY(client);
        QVERIFY(!logText().contains("did not end cleanly"));
        client->kill();
        QVERIFY(client->waitForFinished());
        client = start();
        QVERIFY(client);
        QVERIFY2(logText().contains("the previous run did not end cleanly"), logText().constData());
        ::kill(static_cast<pid_t>(client->processId()), SIGTERM);
        QVERIFY(client->waitForFinished(60000));
    }
};

QTEST_GUILESS_MAIN(TestDataFolder)
#include "tst_datafolder.moc"
