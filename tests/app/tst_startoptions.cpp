/*
 * Runs the client binary at ZELN_MSG_PATH as a child process, with the display variables removed
 * and every XDG folder pointed into a fresh temporary directory, and checks what it prints and how
 * it exits. The checks cover the version line, the help text with its start words and resolved
 * file paths, one-line refusals with their own exit codes, and a full run under a headless weston
 * compositor. init makes a new directory before every test function and data row, so no run sees
 * files left by another. environment builds the child's variables, and run returns standard output
 * only for a zero exit.
 */
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QScopeGuard>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>

// --version and --help of the real client, run as a child process without a display:
// a client that started its windows instead would fail to open one and not exit 0.
class TestStartOptions : public QObject {
    Q_OBJECT

private:
    // Held by pointer so init can replace it before each test function; resetting it removes the
    // previous directory and everything in it.
    std::unique_ptr<QTemporaryDir> dir_;

    // Path of name inside the current temporary directory; nothing is created by asking.
    QString under(const char* name) const { return dir_->filePath(QLatin1String(name)); }

    // Variables inherited from the test's own environment that would pick a display, a platform or
    // the portable home are removed first, so the child sees only what each test sets.
    QProcessEnvironment environment(bool portable) const {
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM", "ZELN_HOME"})
            env.remove(QLatin1String(name));
        env.insert(QStringLiteral("XDG_CONFIG_HOME"), under("config"));
        // sys comes before /etc/xdg, so the administrator settings resolve into the temporary
        // directory; the XDG row of the help test expects them there.
        env.insert(QStringLiteral("XDG_CONFIG_DIRS"), under("sys") + QStringLiteral(":/etc/xdg"));
        env.insert(QStringLiteral("XDG_DATA_HOME"), under("data"));
        env.insert(QStringLiteral("XDG_STATE_HOME"), under("state"));
        // The runtime folder is the temporary directory itself, so the command socket and weston's
        // socket both appear directly in it.
        env.insert(QStringLiteral("XDG_RUNTIME_DIR"), dir_->path());
        if (portable)
            env.insert(QStringLiteral("ZELN_HOME"), under("home"));
        return env;
    }

    // Standard output of the client; fails the test unless it exited 0 at once.
    QString run(const QStringList& args, bool portable = false) {
        QProcess client;
        client.setProcessEnvironment(environment(portable));
        client.start(QStringLiteral(ZELN_MSG_PATH), args);
        // A client still running after 30 s is killed and then reaped. Its exit status is then
        // CrashExit, so run returns an empty string.
        if (!client.waitForFinished(30000)) {
            client.kill();
            client.waitForFinished();
        }
        // Standard error is read only for the warning. A failed run yields an empty string, and
        // comparisons or substring checks against it then fail with that warning logged.
        const QByteArray err = client.readAllStandardError();
        if (client.exitStatus() != QProcess::NormalExit || client.exitCode() != 0)
            qWarning("client ended with %d: %s", client.exitCode(), err.constData());
        return client.exitStatus() == QProcess::NormalExit && client.exitCode() == 0
                   ? QString::fromLocal8Bit(client.readAllStandardOutput())
                   : QString();
    }

    // The help's line for one file: its label, then the path alone.
    static QString fileLine(const QString& help, const QString& label) {
        // Each line is trimmed, and the label must be followed by two spaces. For example, "
        // database  /t/data/ZELN/zeln_msg.db3" gives "/t/data/ZELN/zeln_msg.db3", while a line
        // where the label is followed by one space and more words is passed over. No match gives
        // an empty string.
        for (const QString& line : help.split(QLatin1Char('\n'))) {
            const QString trimmed = line.trimmed();
            if (trimmed.startsWith(label + QLatin1String("  ")))
                return trimmed.mid(label.size()).trimmed();
        }
        return {};
    }

private Q_SLOTS:
    void init() {
        // A fresh directory for each test function and each data row, so earlier runs leave no
        // files behind.
        dir_ = std::make_unique<QTemporaryDir>();
        QVERIFY(dir_->isValid());
    }

    void versionNamesProgramAndProjectVersion() {
        // ZELN_EXPECTED_VERSION is a string literal joined to the rest at compile time, and the
        // output must be exactly this one line, newline included.
        QCOMPARE(run({QStringLiteral("--version")}),
                 QStringLiteral("zeln_msg " ZELN_EXPECTED_VERSION "\n"));
    }

    void helpListsTheStartWordsAndPost_data() {
        QTest::addColumn<QString>("option");
        QTest::newRow("--help") << QStringLiteral("--help");
        QTest::newRow("-h") << QStringLiteral("-h");
    }

    void helpListsTheStartWordsAndPost() {
        QFETCH(QString, option);
        const QString help = run({option});
        // Each fragment is checked as a substring, so the wording around it may change. The
        // failure message names the missing fragment.
        for (const char* word :
             {"show_main_view", "req_pub_msg", "req_all_msg", "req_latest_user_msg", "runend_exit",
              "--post N [lParam]", "1225-1232", "--version", "3 when it",
              "1 when a client runs already", "4 for an option", "5 when no display", "qt6-wayland",
              "notify_style=popup on Wayland"})
            QVERIFY2(help.contains(QLatin1String(word)), word);
    }

    // The paths as the client resolves them, and resolving them creates none of them.
    void helpNamesTheFilesOfThisEnvironment_data() {
        QTest::addColumn<bool>("portable");
        QTest::addColumn<QStringList>("expected"); // settings, admin, database, log
        // XDG layout: settings under config, administrator settings under sys (first in
        // XDG_CONFIG_DIRS), database under data, log under state, each in a ZELN folder.
        QTest::newRow("XDG folders") << false
                                     << QStringList{QStringLiteral("config/ZELN/zeln_msg.ini"),
                                                    QStringLiteral("sys/ZELN/zeln_msg.ini"),
                                                    QStringLiteral("data/ZELN/zeln_msg.db3"),
                                                    QStringLiteral("state/ZELN/zeln_msg.log")};
        // With ZELN_HOME all three files are in home, and an empty entry stands for the
        // administrator line, which must read the fixed none text.
        QTest::newRow("ZELN_HOME") << true
                                   << QStringList{QStringLiteral("home/zeln_msg.ini"), QString(),
                                                  QStringLiteral("home/zeln_msg.db3"),
                                                  QStringLiteral("home/zeln_msg.log")};
    }

    void helpNamesTheFilesOfThisEnvironment() {
        QFETCH(bool, portable);
        QFETCH(QStringList, expected);
        const QString help = run({QStringLiteral("--help")}, portable);
        const QStringList labels{QStringLiteral("settings"),
                                 QStringLiteral("administrator settings"),
                                 QStringLiteral("database"), QStringLiteral("log")};
        for (qsizetype i = 0; i < labels.size(); ++i) {
            // Each non-empty entry is made absolute inside the temporary directory before it is
            // compared with what fileLine extracted.
            const QString want = expected[i].isEmpty() ? QStringLiteral("none (ZELN_HOME is set)")
                                                       : dir_->filePath(expected[i]);
            QCOMPARE(fileLine(help, labels[i]), want);
        }
        // The socket resolves into XDG_RUNTIME_DIR, which environment sets to the temporary
        // directory itself.
        QCOMPARE(fileLine(help, QStringLiteral("command socket")),
                 dir_->filePath(QStringLiteral("zeln-msg.sock")));
        // --help only names the paths: none of the four top folders may exist afterwards.
        for (const char* made : {"config", "data", "state", "home"})
            QVERIFY2(!QFile::exists(under(made)), made);
    }

    // A start that cannot go on says why in one line and ends with a code of its own,
    // never with Qt's abort and a core dump.
    void refusedStarts_data() {
        QTest::addColumn<QStringList>("args");
        QTest::addColumn<QString>("waylandDisplay"); // empty: unset
        QTest::addColumn<QString>("platform");       // QT_QPA_PLATFORM; empty: unset
        QTest::addColumn<int>("exitCode");
        QTest::addColumn<QString>("says");
        // Prefixes only, since err is checked with startsWith; whatever follows "no display: " or
        // the unknown option's name is not fixed.
        const QString unknown = QStringLiteral("zeln_msg: unknown option ");
        const QString none = QStringLiteral("zeln_msg: no display: ");
        const QString failed = QStringLiteral("zeln_msg: no display could be opened");
        // Exit code 4 for an unknown option, whether it comes first or after a start word.
        QTest::newRow("unknown option") << QStringList{QStringLiteral("--bogus")} << QString()
                                        << QString() << 4 << unknown + QStringLiteral("--bogus");
        QTest::newRow("unknown option after a start word")
            << QStringList{QStringLiteral("req_all_msg"), QStringLiteral("-x")} << QString()
            << QString() << 4 << unknown + QStringLiteral("-x");
        // With no DISPLAY, WAYLAND_DISPLAY or QT_QPA_PLATFORM, both a bare start and a fetch end
        // with 5.
        QTest::newRow("no display") << QStringList() << QString() << QString() << 5 << none;
        QTest::newRow("no display, a fetch")
            << QStringList{QStringLiteral("req_all_msg"), QStringLiteral("runend_exit")}
            << QString() << QString() << 5 << none;
        // WAYLAND_DISPLAY naming a socket that does not exist: the message must list wayland and
        // then xcb as tried.
        QTest::newRow("a Wayland display that is not there")
            << QStringList() << QStringLiteral("zeln-no-such-display") << QString() << 5
            << failed + QStringLiteral(" (Qt platforms tried: wayland;xcb)");
        // QT_QPA_PLATFORM naming a platform with no plugin: only that platform is listed as tried.
        QTest::newRow("a platform without its plugin")
            << QStringList() << QString() << QStringLiteral("zeln-no-such-platform") << 5
            << failed + QStringLiteral(" (Qt platforms tried: zeln-no-such-platform)");
    }

    void refusedStarts() {
        QFETCH(QStringList, args);
        QFETCH(QString, waylandDisplay);
        QFETCH(QString, platform);
        QFETCH(int, exitCode);
        QFETCH(QString, says);
        // The portable environment, so any file the client reaches for is under home rather than
        // in the XDG folders.
        QProcessEnvironment env = environment(true);
        if (!waylandDisplay.isEmpty())
            env.insert(QStringLiteral("WAYLAND_DISPLAY"), waylandDisplay);
        if (!platform.isEmpty())
            env.insert(QStringLiteral("QT_QPA_PLATFORM"), platform);
        QProcess client;
        client.setProcessEnvironment(env);
        client.start(QStringLiteral(ZELN_MSG_PATH), args);
        QVERIFY(client.waitForFinished(30000));
        // NormalExit rules out Qt's abort, which QProcess reports as CrashExit.
        QCOMPARE(client.exitStatus(), QProcess::NormalExit);
        QCOMPARE(client.exitCode(), exitCode);
        const QString err = QString::fromLocal8Bit(client.readAllStandardError()).trimmed();
        QVERIFY2(err.startsWith(says), qPrintable(err));
        // After trimming, standard error must hold exactly one line, and nothing may go to
        // standard output.
        QVERIFY2(!err.contains(QLatin1Char('\n')), qPrintable(err));
        QVERIFY(client.readAllStandardOutput().isEmpty());
    }

    // A Wayland session without XWayland (weston, headless): the client starts there
    // and runs its fetch to the end; the popup's placement is logged once.
    void startsOnAWaylandOnlySession() {
        // weston is looked up on PATH; the test is skipped when it is absent.
        const QString weston = QStandardPaths::findExecutable(QStringLiteral("weston"));
        if (weston.isEmpty())
            QSKIP("weston is not installed (scripts/setup.sh installs it)");
#if defined(__SANITIZE_THREAD__)
        // Qt's Wayland plugin and libwayland hand their display lock between threads
        // in ways an uninstrumented build cannot show ThreadSanitizer; none of it is
        // this program's threading, which the X11 and offscreen runs cover.
        QSKIP("the Wayland client libraries are not built for ThreadSanitizer");
#elif defined(__SANITIZE_ADDRESS__)
        // libwayland-client and a Wayland plugin Qt unloads at exit leave allocations
        // behind that LeakSanitizer reports (the plugin without a name to suppress).
        QSKIP("the Wayland client libraries leak at exit under LeakSanitizer");
#endif
        QProcess compositor;
        QProcessEnvironment westonEnv = environment(false);
        compositor.setProcessEnvironment(westonEnv);
        // Headless backend, a socket named zeln-test in XDG_RUNTIME_DIR, and an idle time of 0.
        compositor.start(weston,
                         {QStringLiteral("--backend=headless-backend.so"),
                          QStringLiteral("--socket=zeln-test"), QStringLiteral("--idle-time=0")});
        // The guard stops and reaps the compositor on every way out of the function, including the
        // early returns of a failed QVERIFY or a QSKIP.
        const auto stopCompositor = qScopeGuard([&] {
            compositor.terminate();
            compositor.waitForFinished();
        });
        // The compositor counts as ready once its socket file exists in the runtime directory.
        QVERIFY(QTest::qWaitFor(
            [&] { return QFile::exists(dir_->filePath(QStringLiteral("zeln-test"))); }, 30000));
        QVERIFY(QDir().mkpath(under("home")));
        QFile ini(under("home") + QStringLiteral("/zeln_msg.ini"));
        QVERIFY(ini.open(QIODevice::WriteOnly));
        // Settings for the run: the fixed endpoint and a module path that does not exist, popup
        // notifications, and hot keys off.
        ini.write("[main]\nendpoint=http://127.0.0.1:1/\npkcs11_module=/nonexistent.so\n"
                  "notify_style=popup\nhot_keys=false\n");
        ini.close();

        // ZELN_HOME makes the client read this INI and write its log in home. DISPLAY stays
        // removed, so only the Wayland display is offered.
        QProcessEnvironment env = environment(true);
        env.insert(QStringLiteral("WAYLAND_DISPLAY"), QStringLiteral("zeln-test"));
        QProcess client;
        client.setProcessEnvironment(env);
        client.start(QStringLiteral(ZELN_MSG_PATH),
                     {QStringLiteral("req_pub_msg"), QStringLiteral("runend_exit")});
        QVERIFY(client.waitForFinished(60000));
        QCOMPARE(client.exitStatus(), QProcess::NormalExit);
        // 3: the fetch failed, as it must with no service; the client ran to its end.
        QCOMPARE(client.exitCode(), 3);
        QFile log(under("home") + QStringLiteral("/zeln_msg.log"));
        QVERIFY(log.open(QIODevice::ReadOnly));
        // The placement line must appear exactly once in the log, not once per popup or attempt.
        QCOMPARE(log.readAll().count("notify_style popup on Wayland"), 1);
    }
};

QTEST_GUILESS_MAIN(TestStartOptions)
#include "tst_startoptions.moc"
