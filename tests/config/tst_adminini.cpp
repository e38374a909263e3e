/*
 * Each test function gets a fresh temporary folder, points the XDG variables into it and clears
 * ZELN_HOME, so the client reads only what is placed there. The shipped INI is read from the
 * source tree named by ZELN_SOURCE_DIR and installed as the system-wide file under sys/ZELN.
 * loadSettings then reloads the AppConfig singleton and maps each setting to its INI key.
 * Comparing those maps before and after installing checks both the file's defaults and each key's
 * effect.
 */
#include "config/appconfig.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>

// The commented administrator's INI that the package installs (dist/zeln_msg.ini): as
// shipped it changes no setting, and each key an administrator uncomments reaches the
// client under the name the client reads.
class TestAdminIni : public QObject {
    Q_OBJECT

private:
    // Recreated by init before every test function and data row. Replacing it removes the previous
    // folder and everything written in it.
    std::unique_ptr<QTemporaryDir> dir_;

    static QByteArray shippedIni() {
        // Empty when ZELN_SOURCE_DIR is unset or the file cannot be read.
        // shippedFileChangesNothing checks for that, since an empty file would also change
        // nothing.
        QFile f(qEnvironmentVariable("ZELN_SOURCE_DIR") + QStringLiteral("/dist/zeln_msg.ini"));
        return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
    }

    // With XDG_CONFIG_DIRS set to sys, this is where the client looks for the administrator's
    // file.
    QString adminIniPath() const { return dir_->filePath(QStringLiteral("sys/ZELN/zeln_msg.ini")); }

    bool installAdminIni(const QByteArray& content) const {
        // Creates sys/ZELN first. write returns -1 on failure, which makes the result false.
        QDir().mkpath(QFileInfo(adminIniPath()).absolutePath());
        QFile f(adminIniPath());
        return f.open(QIODevice::WriteOnly | QIODevice::Truncate) && f.write(content) >= 0;
    }

    // Every setting the client read, by its key.
    static QMap<QString, QString> loadSettings() {
        // The singleton keeps its values between calls, so load() runs every time to read the
        // files as they are now.
        AppConfig& config = AppConfig::instance();
        config.load();
        const auto text = [](const std::string& s) { return QString::fromStdString(s); };
        // Map keys are the INI key names, so uncommentedKeyTakesEffect can look up a setting by
        // the key it edits.
        return {{QStringLiteral("endpoint"), text(config.getServerEndpoint())},
                {QStringLiteral("client_id"), text(config.getClientId())},
                {QStringLiteral("request_time"), text(config.getRequstTime())},
                {QStringLiteral("debug"),
                 config.getDebug() ? QStringLiteral("true") : QStringLiteral("false")},
                {QStringLiteral("db_key"), text(config.getDbKeyHex())},
                {QStringLiteral("pkcs11_module"), text(config.getPkcs11Module())},
                {QStringLiteral("ca_file"), text(config.getCaFile())},
                {QStringLiteral("proxy"), text(config.getProxy())},
                {QStringLiteral("call_deadline"), QString::number(config.getCallDeadline())},
                {QStringLiteral("expired_retention_days"),
                 QString::number(config.getExpiredRetentionDays())}};
    }

private Q_SLOTS:
    void init() {
        dir_ = std::make_unique<QTemporaryDir>();
        QVERIFY(dir_->isValid());
        // Unset so that the XDG folders decide. The user folder stays empty, which leaves the
        // administrator's file as the only source, and data and state also point into the
        // temporary folder.
        qunsetenv("ZELN_HOME");
        qputenv("XDG_CONFIG_HOME", QFile::encodeName(dir_->filePath(QStringLiteral("user"))));
        qputenv("XDG_DATA_HOME", QFile::encodeName(dir_->filePath(QStringLiteral("data"))));
        qputenv("XDG_STATE_HOME", QFile::encodeName(dir_->filePath(QStringLiteral("state"))));
        qputenv("XDG_CONFIG_DIRS", QFile::encodeName(dir_->filePath(QStringLiteral("sys"))));
    }

    void shippedFileChangesNothing() {
        // Taken before any file is installed, so these are the client's built-in values.
        const QMap<QString, QString> defaults = loadSettings();
        QCOMPARE(defaults.value(QStringLiteral("endpoint")),
                 QString::fromLatin1(AppConfig::kDefaultEndpoint));
        QCOMPARE(defaults.value(QStringLiteral("db_key")),
                 QString::fromLatin1(AppConfig::kDefaultDbKeyHex));

        QVERIFY(!shippedIni().isEmpty());
        QVERIFY(installAdminIni(shippedIni()));
        QCOMPARE(loadSettings(), defaults);
    }

    // documented: the commented line shows the client's default (not an example).
    void uncommentedKeyTakesEffect_data() {
        QTest::addColumn<QString>("key");
        QTest::addColumn<QString>("value");
        QTest::addColumn<bool>("documented");
        QTest::newRow("endpoint") << QStringLiteral("endpoint")
                                  << QStringLiteral("https://push.example.cn/mps/services/x")
                                  << true;
        QTest::newRow("request_time")
            << QStringLiteral("request_time") << QStringLiteral("45") << true;
        QTest::newRow("pkcs11_module") << QStringLiteral("pkcs11_module")
                                       << QStringLiteral("/usr/lib/maker-pkcs11.so") << true;
        QTest::newRow("ca_file") << QStringLiteral("ca_file")
                                 << QStringLiteral("/etc/zeln/other-ca.pem") << false;
        QTest::newRow("proxy") << QStringLiteral("proxy")
                               << QStringLiteral("http://proxy.corp.example:3128") << false;
        QTest::newRow("call_deadline")
            << QStringLiteral("call_deadline") << QStringLiteral("90") << true;
        QTest::newRow("debug") << QStringLiteral("debug") << QStringLiteral("true") << true;
        QTest::newRow("expired_retention_days")
            << QStringLiteral("expired_retention_days") << QStringLiteral("30") << true;
        QTest::newRow("db_key") << QStringLiteral("db_key")
                                << QStringLiteral("00112233445566778899aabbccddeeff") << false;
    }

    void uncommentedKeyTakesEffect() {
        QFETCH(QString, key);
        QFETCH(QString, value);
        QFETCH(bool, documented);
        QByteArray content = shippedIni();
        const QByteArray commented = "\n;" + key.toLatin1() + '=';
        // The key must start a line and be commented with ';'. It cannot be on the very first line
        // of the file, since the search includes the newline before it.
        const qsizetype at = content.indexOf(commented);
        QVERIFY2(at >= 0, "the key is not documented");
        const qsizetype end = content.indexOf('\n', at + 1);
        if (documented) {
            // For a documented key, the text after '=' up to the newline must equal the value read
            // while no administrator file exists yet. ca_file, proxy and db_key carry examples
            // instead, so only their effect is checked.
            const qsizetype from = at + commented.size();
            QCOMPARE(QString::fromUtf8(content.mid(from, end - from)), loadSettings().value(key));
        }
        // Replaces everything from the ';' to just before the newline, so ";request_time=…"
        // becomes "request_time=45" and the line break is kept.
        content.replace(at + 1, end - at - 1, (key + QLatin1Char('=') + value).toUtf8());
        QVERIFY(installAdminIni(content));
        // The value must come back exactly as written, including "true" for debug and the plain
        // number for call_deadline.
        QCOMPARE(loadSettings().value(key), value);
    }
};

QTEST_GUILESS_MAIN(TestAdminIni)
#include "tst_adminini.moc"
