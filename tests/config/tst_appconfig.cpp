/*
 * Exercises how AppConfig finds, reads and saves zeln_msg.ini, how IniFile edits that file, and
 * how makeClientId derives an id. init gives every test function and data row a fresh folder named
 * by ZELN_HOME and clears the machine-id overrides. Tests that switch to the XDG layout unset
 * ZELN_HOME themselves, and cleanup removes the XDG variables again. AppConfig is a singleton
 * whose values outlive a test, so each test calls load() before reading. Tests that check what was
 * saved clear the client id before reloading.
 */
#include "config/appconfig.h"
#include "config/inifile.h"
#include "base/logging.h"
#include "base/textcodec.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTest>

namespace {

// Parent folders are created first, so nested paths work. QVERIFY here returns from the helper
// only; the failure is recorded and the caller goes on.
void writeFile(const QString& path, const QByteArray& content) {
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile f(path);
    QVERIFY(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
    f.write(content);
}

QByteArray readFile(const QString& path) {
    QFile f(path);
    // Returns an empty array when the file cannot be opened, so an absent file fails the
    // comparison.
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

} // namespace

class TestAppConfig : public QObject {
    Q_OBJECT

private:
    std::unique_ptr<QTemporaryDir> home_;

    // The settings file the client reads while ZELN_HOME names home_.
    QString ini() const { return home_->filePath(QStringLiteral("zeln_msg.ini")); }

private Q_SLOTS:
    void init() {
        home_ = std::make_unique<QTemporaryDir>();
        // Points the client at this row's folder. Tests that want the XDG folders unset this
        // variable again.
        qputenv("ZELN_HOME", home_->path().toLocal8Bit());
        qunsetenv("ZELN_MACHINE_ID_FILE");
        qunsetenv("ZELN_PRODUCT_UUID_FILE");
    }

    void cleanup() {
        // Two tests set these variables; unsetting them after every test returns the next one to
        // ZELN_HOME.
        for (const char* v :
             {"XDG_CONFIG_HOME", "XDG_CONFIG_DIRS", "XDG_DATA_HOME", "XDG_STATE_HOME"})
            qunsetenv(v);
    }

    void readsKeysWithTheirDefaults_data() {
        QTest::addColumn<QByteArray>("content");
        QTest::addColumn<bool>("debug");
        QTest::addColumn<QString>("endpoint");
        QTest::addColumn<QString>("clientId");
        QTest::addColumn<QString>("requestTime");

        const QString defEndpoint = QString::fromLatin1(AppConfig::kDefaultEndpoint);
        // This row relies on init giving each row an empty folder. Nothing is written, so every
        // getter returns its default: request_time "30" and an empty client id.
        QTest::newRow("no file") << QByteArray() << false << defEndpoint << QString()
                                 << QStringLiteral("30");
        QTest::newRow("debug true") << QByteArray("[main]\ndebug=true\n") << true << defEndpoint
                                    << QString() << QStringLiteral("30");
        // Only the exact lowercase "true" turns debug on; "TRUE" and "1" both read as false.
        QTest::newRow("debug in capitals") << QByteArray("[main]\ndebug=TRUE\n") << false
                                           << defEndpoint << QString() << QStringLiteral("30");
        QTest::newRow("debug as digit") << QByteArray("[main]\ndebug=1\n") << false << defEndpoint
                                        << QString() << QStringLiteral("30");
        // An empty value stays empty rather than taking the default, unlike a key that is absent.
        QTest::newRow("request_time empty") << QByteArray("[main]\nrequest_time=\n") << false
                                            << defEndpoint << QString() << QString();
        QTest::newRow("other section ignored") << QByteArray("[other]\nrequest_time=5\n") << false
                                               << defEndpoint << QString() << QStringLiteral("30");
        // Everything after '=' is the value, so ',', ';' and the query string are not taken as
        // comments or separators.
        QTest::newRow("url with query, comma and semicolon kept")
            << QByteArray("[main]\nendpoint=https://push.example.org:8443/services/"
                          "svc?a=1&b=x,y;z\nclient_id=ABC\n")
            << false << QStringLiteral("https://push.example.org:8443/services/svc?a=1&b=x,y;z")
            << QStringLiteral("ABC") << QStringLiteral("30");
        // Section and key names match in any case and CRLF line ends are accepted. Spaces around
        // '=' and after the closing quote are dropped and the quotes removed, while the inner
        // space stays.
        QTest::newRow("quoted value, names in other case")
            << QByteArray("[Main]\r\nEndPoint = \"http://h:1/a b\" \r\nCLIENT_ID=x\r\n") << false
            << QStringLiteral("http://h:1/a b") << QStringLiteral("x") << QStringLiteral("30");
        // A 300-character value comes back as its first 254 characters.
        QTest::newRow("long value cut to 254")
            << QByteArray("[main]\nclient_id=" + QByteArray(300, 'A') + "\n") << false
            << defEndpoint << QString(254, QLatin1Char('A')) << QStringLiteral("30");
    }

    void readsKeysWithTheirDefaults() {
        QFETCH(QByteArray, content);
        if (!content.isEmpty())
            writeFile(ini(), content);
        AppConfig& config = AppConfig::instance();
        // load returns 0 even when no file exists.
        QCOMPARE(config.load(), 0);
        QTEST(config.getDebug(), "debug");
        QTEST(QString::fromStdString(config.getServerEndpoint()), "endpoint");
        QTEST(QString::fromStdString(config.getClientId()), "clientId");
        QTEST(QString::fromStdString(config.getRequstTime()), "requestTime");
    }

    void callDeadline_data() {
        QTest::addColumn<QByteArray>("content");
        QTest::addColumn<int>("seconds");

        QTest::newRow("not set") << QByteArray("[main]\n") << AppConfig::kDefaultCallDeadline;
        // Spaces around '=' are allowed.
        QTest::newRow("set") << QByteArray("[main]\ncall_deadline = 15\n") << 15;
        // Only a positive whole number is used; 0, -5 and "1m" all fall back to
        // kDefaultCallDeadline.
        QTest::newRow("zero") << QByteArray("[main]\ncall_deadline=0\n")
                              << AppConfig::kDefaultCallDeadline;
        QTest::newRow("negative") << QByteArray("[main]\ncall_deadline=-5\n")
                                  << AppConfig::kDefaultCallDeadline;
        QTest::newRow("not a number")
            << QByteArray("[main]\ncall_deadline=1m\n") << AppConfig::kDefaultCallDeadline;
    }

    void callDeadline() {
        QFETCH(QByteArray, content);
        writeFile(ini(), content);
        AppConfig& config = AppConfig::instance();
        config.load();
        QTEST(config.getCallDeadline(), "seconds");
    }

    void loadPreparesFoldersAndWorkingDirectory_data() {
        QTest::addColumn<QString>("folder");
        QTest::newRow("nested") << QStringLiteral("a/b");
        QTest::newRow("chinese") << QStringLiteral(u"客户端/数据");
    }

    // Every file of the client (settings, database folder, log) is found under the
    // folder ZELN_HOME names, whatever characters its name has.
    void loadPreparesFoldersAndWorkingDirectory() {
        QFETCH(QString, folder);
        const QString nested = home_->filePath(folder);
        writeFile(nested + QStringLiteral("/zeln_msg.ini"), "[main]\nrequest_time=77\n");
        // QFile::encodeName gives the local 8-bit form, so the Chinese row checks that the client
        // decodes ZELN_HOME into the same folder.
        qputenv("ZELN_HOME", QFile::encodeName(nested));
        AppConfig& config = AppConfig::instance();
        config.load();
        QCOMPARE(config.getRequstTime(), std::string("77"));
        // The working directory carries a trailing slash and the log folder does not. load also
        // makes the folder the process's current directory.
        QCOMPARE(textcodec::fromNarrow(config.getAppWorkingDir()), nested + QLatin1Char('/'));
        QCOMPARE(textcodec::fromNarrow(config.getLogFolder()), nested);
        QCOMPARE(QDir::currentPath(), nested);
        std::string logFile;
        // appDataFile builds the path under the working directory, here nested/zeln_msg.log.
        appDataFile(logFile, "zeln_msg.log");
        QCOMPARE(textcodec::fromNarrow(logFile), nested + QStringLiteral("/zeln_msg.log"));
        // Closing first lets logInit start a logger on this path, since logInit returns 4 while
        // another logger is active.
        logClose();
        QCOMPARE(logInit(logFile.c_str(), 0, false), 0);
        LOG_ERR_LINE("written\n");
        logClose();
        // The line must land in the file under the nested folder, so the narrow path opened the
        // same file.
        QVERIFY(readFile(nested + QStringLiteral("/zeln_msg.log")).contains("written"));
    }

    void saveWritesTheClientIdAndKeepsTheRest() {
        const QByteArray endpoint = "http://10.1.2.3:8080/svc?x=1,2;y";
        // The file holds a comment line, a blank line and a second section, and save must keep all
        // of them in place.
        writeFile(ini(), "; managed by hand\n[main]\nendpoint=" + endpoint +
                             "\ndb_key=00ff\n\n[other]\nk=v\n");
        AppConfig& config = AppConfig::instance();
        config.load();
        QCOMPARE(QByteArray::fromStdString(config.getServerEndpoint()), endpoint);
        QVERIFY(config.getClientId().empty());
        // Forty characters, the length of the uppercase SHA-1 hex ids that clientIdForms expects
        // from makeClientId.
        config.setClientId("0123456789ABCDEF0123456789ABCDEF01234567");
        config.save();

        // client_id is appended after the last key of [main], before the blank line that precedes
        // [other]. No other byte changes.
        QCOMPARE(readFile(ini()), "; managed by hand\n[main]\nendpoint=" + endpoint +
                                      "\ndb_key=00ff\n"
                                      "client_id=0123456789ABCDEF0123456789ABCDEF01234567\n"
                                      "\n[other]\nk=v\n");
        // Clearing the id in memory before load means the id checked next can only come from the
        // file.
        config.setClientId("");
        config.load();
        QCOMPARE(QByteArray::fromStdString(config.getServerEndpoint()), endpoint);
        QCOMPARE(config.getClientId(), std::string("0123456789ABCDEF0123456789ABCDEF01234567"));
    }

    void saveCreatesTheFile() {
        AppConfig& config = AppConfig::instance();
        config.load();
        config.setClientId("ID");
        config.save();
        // Only the key that was set is written: the section header and client_id, with no
        // defaults.
        QCOMPARE(readFile(ini()), QByteArray("[main]\nclient_id=ID\n"));
    }

    void administratorFileFillsMissingKeys() {
        // Without ZELN_HOME the client uses the XDG folders: settings under the config home and
        // config dirs, working files under data and logs under state.
        qunsetenv("ZELN_HOME");
        qputenv("XDG_CONFIG_HOME", home_->filePath(QStringLiteral("user")).toLocal8Bit());
        qputenv("XDG_CONFIG_DIRS", home_->filePath(QStringLiteral("sys")).toLocal8Bit());
        qputenv("XDG_DATA_HOME", home_->filePath(QStringLiteral("data")).toLocal8Bit());
        qputenv("XDG_STATE_HOME", home_->filePath(QStringLiteral("state")).toLocal8Bit());
        writeFile(home_->filePath(QStringLiteral("sys/ZELN/zeln_msg.ini")),
                  "[main]\nendpoint=http://central:8080/svc\nrequest_time=600\n");
        writeFile(home_->filePath(QStringLiteral("user/ZELN/zeln_msg.ini")),
                  "[main]\nrequest_time=60\n");
        AppConfig& config = AppConfig::instance();
        config.load();
        QCOMPARE(config.getServerEndpoint(), std::string("http://central:8080/svc"));
        QCOMPARE(config.getRequstTime(), std::string("60"));
        // As in the ZELN_HOME case, the working directory keeps a trailing slash and the log
        // folder has none.
        QCOMPARE(QString::fromStdString(config.getAppWorkingDir()),
                 home_->filePath(QStringLiteral("data/ZELN/")));
        QCOMPARE(QString::fromStdString(config.getLogFolder()),
                 home_->filePath(QStringLiteral("state/ZELN")));
    }

    // The first start saves a new client id; the administrator's settings must stay
    // his, so that a later central change still reaches this user.
    void savedClientIdLeavesAdministratorSettingsCentral() {
        qunsetenv("ZELN_HOME");
        qputenv("XDG_CONFIG_HOME", home_->filePath(QStringLiteral("user")).toLocal8Bit());
        qputenv("XDG_CONFIG_DIRS", home_->filePath(QStringLiteral("sys")).toLocal8Bit());
        qputenv("XDG_DATA_HOME", home_->filePath(QStringLiteral("data")).toLocal8Bit());
        qputenv("XDG_STATE_HOME", home_->filePath(QStringLiteral("state")).toLocal8Bit());
        const QString central = home_->filePath(QStringLiteral("sys/ZELN/zeln_msg.ini"));
        writeFile(central, "[main]\nendpoint=http://old:8080/svc\nrequest_time=600\ndebug=true\n");
        AppConfig& config = AppConfig::instance();
        config.load();
        QVERIFY(config.getClientId().empty());
        config.setClientId("ID1");
        // save must write only client_id to the user's file, not copies of the administrator's
        // values.
        config.save();

        // The administrator changes endpoint and request_time and drops debug.
        writeFile(central, "[main]\nendpoint=http://new:8080/svc\nrequest_time=900\n");
        config.setClientId("");
        config.load();
        QCOMPARE(config.getServerEndpoint(), std::string("http://new:8080/svc"));
        QCOMPARE(config.getRequstTime(), std::string("900"));
        // If save had copied debug=true into the user's file, it would read true here. It reads
        // false because the central file no longer sets it.
        QCOMPARE(config.getDebug(), false);
        QCOMPARE(config.getClientId(), std::string("ID1"));
    }

    // A save must leave every line it did not set as it was, and a value it set must
    // read back from the file.
    void iniSaveKeepsWrittenValueReadable_data() {
        QTest::addColumn<QByteArray>("content");
        QTest::addColumn<QByteArray>("saved");
        // The UTF-8 byte-order mark. The rows show that save drops every leading copy of it,
        // however many there are.
        const QByteArray bom = "\xEF\xBB\xBF";
        QTest::newRow("plain") << QByteArray("[main]\nendpoint=a\nk=v\n")
                               << QByteArray("[main]\nendpoint=V\nk=v\n");
        QTest::newRow("one byte-order mark") << bom + "[main]\nendpoint=a\n"
                                             << QByteArray("[main]\nendpoint=V\n");
        QTest::newRow("three byte-order marks") << bom + bom + bom + "[main]\nendpoint=a\n"
                                                << QByteArray("[main]\nendpoint=V\n");
        // A file holding only the mark has no [main] section, so setValue creates one.
        QTest::newRow("byte-order mark alone") << bom << QByteArray("[main]\nendpoint=V\n");
    }

    void iniSaveKeepsWrittenValueReadable() {
        QFETCH(QByteArray, content);
        writeFile(ini(), content);
        IniFile file(ini());
        file.setValue(QStringLiteral("main"), QStringLiteral("endpoint"), QStringLiteral("V"));
        // setValue is visible through value() before save, and again after the saved file is
        // reopened.
        QCOMPARE(file.value(QStringLiteral("main"), QStringLiteral("endpoint")),
                 std::optional<QString>(QStringLiteral("V")));
        QVERIFY(file.save());
        QTEST(readFile(ini()), "saved");
        QCOMPARE(IniFile(ini()).value(QStringLiteral("main"), QStringLiteral("endpoint")),
                 std::optional<QString>(QStringLiteral("V")));
    }

    void clientIdForms_data() {
        QTest::addColumn<QByteArray>("machineId");
        QTest::addColumn<QByteArray>("productUuid");
        QTest::addColumn<QByteArray>("hashed"); // empty: GUID form expected
        QTest::newRow("both sources")
            << QByteArray("abc\n") << QByteArray("def") << QByteArray("abcdef");
        QTest::newRow("machine id only") << QByteArray("abc") << QByteArray() << QByteArray("abc");
        QTest::newRow("product uuid only")
            << QByteArray() << QByteArray("def") << QByteArray("def");
        // Neither file is written in this row, so both variables name paths that do not exist.
        QTest::newRow("neither: guid") << QByteArray() << QByteArray() << QByteArray();
    }

    void clientIdForms() {
        QFETCH(QByteArray, machineId);
        QFETCH(QByteArray, productUuid);
        QFETCH(QByteArray, hashed);
        const QString idFile = home_->filePath(QStringLiteral("machine-id"));
        const QString uuidFile = home_->filePath(QStringLiteral("product_uuid"));
        if (!machineId.isEmpty())
            writeFile(idFile, machineId);
        if (!productUuid.isEmpty())
            writeFile(uuidFile, productUuid);
        // Both variables are set in every row, including rows whose file was not written, so the
        // row alone decides which sources exist.
        qputenv("ZELN_MACHINE_ID_FILE", idFile.toLocal8Bit());
        qputenv("ZELN_PRODUCT_UUID_FILE", uuidFile.toLocal8Bit());

        const QString id = QString::fromStdString(makeClientId());
        if (hashed.isEmpty()) {
            // Without a source, the id is a random GUID in uppercase 8-4-4-4-12 hex form, and a
            // second call gives a different one.
            QVERIFY2(QRegularExpression(
                         QStringLiteral(
                             "^[0-9A-F]{8}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{12}$"))
                         .match(id)
                         .hasMatch(),
                     qPrintable(id));
            QVERIFY(id != QString::fromStdString(makeClientId()));
        } else {
            // With a source, the id is the uppercase hex SHA-1 of the joined contents, 40
            // characters long.
            QCOMPARE(
                id,
                QString::fromLatin1(
                    QCryptographicHash::hash(hashed, QCryptographicHash::Sha1).toHex().toUpper()));
        }
    }
};

QTEST_GUILESS_MAIN(TestAppConfig)
#include "tst_appconfig.moc"
