// The database, the INI file (it may hold the pass phrase setting) and the log are
// the user's alone, and so are the folders made for them, whatever the umask.
#include "config/appconfig.h"
#include "base/logging.h"
#include "base/textcodec.h"
#include "store/messagestore.h"

#include <QFile>
#include <QTemporaryDir>
#include <QTest>
#include <sys/stat.h>

namespace {

// Permission bits of path, set-id and sticky included, masked with 07777 so they compare directly
// with literals such as 0600. A path stat cannot reach gives -1, which never equals a wanted mode.
int modeOf(const QString& path) {
    struct stat st {};
    return ::stat(QFile::encodeName(path).constData(), &st) == 0 ? int(st.st_mode & 07777) : -1;
}

// Sets the process umask while in scope and restores the previous one on destruction, so a row's
// umask does not reach later rows or tests.
struct UmaskScope {
    explicit UmaskScope(mode_t mask) : old(::umask(mask)) {}
    ~UmaskScope() { ::umask(old); }
    mode_t old;
};

// Variables that choose where the client's files go; cleanup unsets each after every test function
// so one row's folders do not carry over.
const char* const kXdgVariables[] = {"ZELN_HOME", "XDG_CONFIG_HOME", "XDG_DATA_HOME",
                                     "XDG_STATE_HOME"};

} // namespace

class TestOwnerFiles : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void cleanup() {
        // The log is closed first, so a file opened under one row's folders is not written to in
        // the next.
        logClose();
        for (const char* name : kXdgVariables)
            qunsetenv(name);
    }

    // Two umasks crossed with two layouts. Under 022 a plain create gives 0644 files and 0755
    // folders, and under 000 world-writable ones, so in every row the client itself must bring
    // them to 0600 and 0700.
    void createdOwnerOnly_data() {
        QTest::addColumn<int>("mask");
        QTest::addColumn<bool>("portable"); // ZELN_HOME, else the XDG folders
        QTest::newRow("umask 022, ZELN_HOME") << 022 << true;
        QTest::newRow("umask 000, ZELN_HOME") << 0 << true;
        QTest::newRow("umask 022, XDG folders") << 022 << false;
        QTest::newRow("umask 000, XDG folders") << 0 << false;
    }

    void createdOwnerOnly() {
        QFETCH(int, mask);
        QFETCH(bool, portable);
        QTemporaryDir base;
        // Set after the temporary directory exists, so only what the client makes is created under
        // this umask; it is restored before that directory is removed.
        const UmaskScope scope(static_cast<mode_t>(mask));
        // Folders that do not exist yet, parents included: all made by the client.
        const QString root = base.filePath(QStringLiteral("new/home"));
        if (portable) {
            qputenv("ZELN_HOME", QFile::encodeName(root));
        } else {
            qputenv("XDG_CONFIG_HOME", QFile::encodeName(root + QStringLiteral("/config")));
            qputenv("XDG_DATA_HOME", QFile::encodeName(root + QStringLiteral("/data")));
            qputenv("XDG_STATE_HOME", QFile::encodeName(root + QStringLiteral("/state")));
        }
        // Loaded only after the variables are set, so the paths it resolves are this row's. save
        // then writes the INI file whose mode is checked.
        AppConfig& config = AppConfig::instance();
        config.load();
        config.setClientId("C1");
        config.save();
        std::string logPath;
        // appDataFile gives the log's path under the chosen folders. Writing one line makes sure
        // the log file exists before its mode is read.
        appDataFile(logPath, "zeln_msg.log");
        logInit(logPath.c_str(), LOG_TIME | LOG_FILE_BASENAME, false);
        QCOMPARE(LOG_ERR_LINE("a line\n"), LOG_OK);
        const std::string dbPath = config.getAppWorkingDir() + MessageStore::kFileName;
        // A temporary store creates the tables and is gone at the end of the statement. The second
        // store then opens the same file and begins a transaction, so the INSERT creates the
        // journal.
        MessageStore(dbPath, MessageStore::configuredKey()).CreateTables();
        MessageStore writer(dbPath, MessageStore::configuredKey());
        writer.Open(dbPath.c_str());
        writer.Begin();
        writer.Exec("INSERT INTO CERT (CN, LAST_USE_TIME) VALUES ('cn', 0)");
        // The journal lives only while a write is under way.
        const int journalMode = modeOf(QString::fromStdString(dbPath + "-journal"));
        // Rolling back leaves the table as CreateTables made it; the journal's mode was captured
        // while it still existed, since modeOf would give -1 afterwards.
        writer.Rollback();

        // The log and database paths are std::string and go through textcodec::fromNarrow to
        // become QString.
        const QStringList files = {config.iniPath(), textcodec::fromNarrow(logPath),
                                   textcodec::fromNarrow(dbPath)};
        for (const QString& file : files)
            QVERIFY2(modeOf(file) == 0600, qPrintable(file));
        QCOMPARE(journalMode, 0600);
        // root and its parent "new" are both made by the client. In the XDG layout, each of
        // config, data and state and its ZELN subfolder adds six more, all expected to be 0700.
        QStringList folders = {root, base.filePath(QStringLiteral("new"))};
        if (!portable) {
            for (const char* sub : {"/config", "/data", "/state"})
                folders << root + QLatin1String(sub)
                        << root + QLatin1String(sub) + QStringLiteral("/ZELN");
        }
        for (const QString& folder : folders)
            QVERIFY2(modeOf(folder) == 0700, qPrintable(folder));
    }

    // What the user set on a file of theirs stays as it is.
    void existingModesAreKept() {
        // Here the folder and INI exist before the client runs, the INI at 0640. Saving must
        // rewrite its contents without touching either mode.
        QTemporaryDir home;
        qputenv("ZELN_HOME", QFile::encodeName(home.path()));
        const QString ini = home.filePath(QStringLiteral("zeln_msg.ini"));
        QFile file(ini);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write("[main]\n");
        file.close();
        QVERIFY(::chmod(QFile::encodeName(ini).constData(), 0640) == 0);
        // Whatever mode QTemporaryDir gave the folder is the value the save must leave on it.
        const int homeMode = modeOf(home.path());

        AppConfig::instance().load();
        AppConfig::instance().setClientId("C2");
        AppConfig::instance().save();

        QCOMPARE(modeOf(ini), 0640);
        QCOMPARE(modeOf(home.path()), homeMode);
    }
};

QTEST_GUILESS_MAIN(TestOwnerFiles)
#include "tst_ownerfiles.moc"
