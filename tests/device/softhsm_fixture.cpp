/*
 * Sets up a throwaway SoftHSM2 environment for one test and drives the command-line tools against
 * it. The constructor makes token and home folders in a temporary directory, writes a SoftHSM2
 * configuration, points SOFTHSM2_CONF and ZELN_HOME at them, writes the client settings and
 * reopens the log inside that home. Certificates come from openssl, and tokens are created, filled
 * and deleted by softhsm2-util and pkcs11-tool, all through run(). A failing step sets error_
 * instead of throwing, so callers check isValid() after construction and read error() whenever a 0
 * or false comes back.
 */
#include "softhsm_fixture.h"

#include "config/appconfig.h"
#include "base/logging.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QRegularExpression>

SoftHsmFixture::SoftHsmFixture() {
    // If the temporary directory could not be made, nothing else is set up and the non-empty
    // error_ makes isValid() false.
    if (!dir_.isValid()) {
        error_ = QStringLiteral("no temporary folder");
        return;
    }
    const QString tokens = dir_.filePath(QStringLiteral("tokens"));
    const QString home = dir_.filePath(QStringLiteral("home"));
    QDir().mkpath(tokens);
    QDir().mkpath(home);
    QFile conf(dir_.filePath(QStringLiteral("softhsm2.conf")));
    if (!conf.open(QIODevice::WriteOnly)) {
        error_ = QStringLiteral("cannot write the SoftHSM2 configuration");
        return;
    }
    // The token folder named here is the only store, so the module and every tool started later
    // from this process work on the same private tokens.
    conf.write("directories.tokendir = " + tokens.toUtf8() +
               "\nobjectstore.backend = file\nlog.level = ERROR\nslots.removable = true\n");
    conf.close();
    // Set before any tool runs: QProcess children inherit this process's environment, which is how
    // softhsm2-util and pkcs11-tool find this configuration.
    qputenv("SOFTHSM2_CONF", conf.fileName().toLocal8Bit());
    qputenv("ZELN_HOME", home.toLocal8Bit());
    // The first settings load the SoftHSM2 library itself, so tests see its own slot ids until
    // setModule() points elsewhere.
    writeSettings(QString::fromLatin1(kModule));
    logPath_ = home + QStringLiteral("/zeln_msg.log");
    // Any log already open is closed first, so logging moves into this fixture's home.
    logClose();
    logInit(logPath_.toLocal8Bit().constData(), 0x60000, false);
}

// Runs before the members are destroyed, so the log file is closed before dir_ removes the folder
// that holds it.
SoftHsmFixture::~SoftHsmFixture() {
    logClose();
    qunsetenv("ZELN_HOME");
}

// Truncate replaces the whole file, which holds only the pkcs11_module entry. The reload makes the
// running AppConfig pick up the new value at once; it is skipped when the file cannot be written.
void SoftHsmFixture::writeSettings(const QString& module) {
    QFile ini(dir_.filePath(QStringLiteral("home/zeln_msg.ini")));
    if (!ini.open(QIODevice::WriteOnly | QIODevice::Truncate)) {
        error_ = QStringLiteral("cannot write the settings");
        return;
    }
    ini.write("[main]\npkcs11_module=" + module.toUtf8() + "\n");
    ini.close();
    AppConfig::instance().load();
}

void SoftHsmFixture::setModule(const QString& path) {
    writeSettings(path);
}

// Returns an empty array while nothing has been logged and the file does not yet exist.
QByteArray SoftHsmFixture::logText() const {
    QFile file(logPath_);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// Succeeds only when the program finishes within 60 seconds, exits normally and returns 0.
// Otherwise error_ holds the command line and the program's standard error, and output is left
// untouched.
bool SoftHsmFixture::run(const QString& program, const QStringList& args, QByteArray* output) {
    QProcess process;
    process.start(program, args);
    if (!process.waitForFinished(60000) || process.exitStatus() != QProcess::NormalExit ||
        process.exitCode() != 0) {
        error_ = program + QLatin1Char(' ') + args.join(QLatin1Char(' ')) + QStringLiteral(": ") +
                 QString::fromLocal8Bit(process.readAllStandardError());
        return false;
    }
    if (output)
        *output = process.readAllStandardOutput();
    return true;
}

QByteArray SoftHsmFixture::makeCertificate(const QString& subject, const QStringList& extensions) {
    // The counter gives each call its own files: the first call writes cert1.der and key1.pem, the
    // second cert2.der and key2.pem.
    const QString out = dir_.filePath(QStringLiteral("cert%1.der").arg(++certCount_));
    const QString key = dir_.filePath(QStringLiteral("key%1.pem").arg(certCount_));
    QStringList args{QStringLiteral("req"),
                     QStringLiteral("-x509"),
                     QStringLiteral("-utf8"),
                     QStringLiteral("-newkey"),
                     QStringLiteral("ec"),
                     QStringLiteral("-pkeyopt"),
                     QStringLiteral("ec_paramgen_curve:P-256"),
                     QStringLiteral("-nodes"),
                     QStringLiteral("-keyout"),
                     key,
                     QStringLiteral("-days"),
                     QStringLiteral("30"),
                     QStringLiteral("-subj"),
                     subject,
                     QStringLiteral("-outform"),
                     QStringLiteral("DER"),
                     QStringLiteral("-out"),
                     out};
    // Each extension needs its own -addext flag.
    for (const QString& extension : extensions)
        args << QStringLiteral("-addext") << extension;
    if (!run(QStringLiteral("openssl"), args))
        return {};
    QFile file(out);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

QByteArray SoftHsmFixture::makeKeyCertificate(const QString& commonName, const QString& required,
                                              const QString& optional) {
    QStringList extensions;
    // An empty part adds no extension at all, rather than an empty one.
    if (!required.isEmpty())
        extensions << QStringLiteral("1.2.86.21.1.3=ASN1:FORMAT:UTF8,UTF8String:") + required;
    if (!optional.isEmpty())
        extensions << QStringLiteral("1.2.86.21.1.1=ASN1:FORMAT:UTF8,UTF8String:") + optional;
    QString subject = QStringLiteral("/C=CN/O=Example Org");
    // C and O are always present; CN only when given, so a certificate without a common name can
    // be made.
    if (!commonName.isEmpty())
        subject += QStringLiteral("/CN=") + commonName;
    return makeCertificate(subject, extensions);
}

uInt32 SoftHsmFixture::plugKey(const QString& tokenLabel, const QByteArray& der,
                               const QString& objectLabel) {
    QByteArray output;
    // --free puts the new token in the first free slot, and the tool reports the slot id that
    // token was given.
    if (!run(QStringLiteral("softhsm2-util"),
             {QStringLiteral("--init-token"), QStringLiteral("--free"), QStringLiteral("--label"),
              tokenLabel, QStringLiteral("--so-pin"), QStringLiteral("12345678"),
              QStringLiteral("--pin"), QStringLiteral("123456")},
             &output))
        return 0;
    // For output ending in "reassigned to slot 1234", captured(1) is "1234", which becomes the
    // slot id 1234.
    const auto match = QRegularExpression(QStringLiteral("reassigned to slot (\\d+)"))
                           .match(QString::fromLatin1(output));
    if (!match.hasMatch()) {
        error_ = QStringLiteral("no slot in: ") + QString::fromLatin1(output);
        return 0;
    }
    const auto slot = static_cast<uInt32>(match.captured(1).toULong());
    // With no certificate the token stays blank, which tests use for tokens that are not keys.
    if (der.isEmpty())
        return slot;
    // The file is named after the token label, so plugging a label again overwrites the earlier
    // file.
    const QString file = dir_.filePath(tokenLabel + QStringLiteral(".der"));
    QFile certFile(file);
    if (!certFile.open(QIODevice::WriteOnly) || certFile.write(der) != der.size()) {
        error_ = QStringLiteral("cannot write ") + file;
        return 0;
    }
    certFile.close();
    // pkcs11-tool goes to the SoftHSM2 library directly, finds the token by label and logs in with
    // the user PIN given at creation, which it needs to write the certificate object.
    if (!run(QStringLiteral("pkcs11-tool"),
             {QStringLiteral("--module"), QString::fromLatin1(kModule),
              QStringLiteral("--token-label"), tokenLabel, QStringLiteral("--login"),
              QStringLiteral("--pin"), QStringLiteral("123456"), QStringLiteral("--write-object"),
              file, QStringLiteral("--type"), QStringLiteral("cert"), QStringLiteral("--label"),
              objectLabel}))
        return 0;
    return slot;
}

// Deleting the token removes its slot, which the tests treat as the key being pulled out.
bool SoftHsmFixture::pullKey(const QString& tokenLabel) {
    return run(QStringLiteral("softhsm2-util"),
               {QStringLiteral("--delete-token"), QStringLiteral("--token"), tokenLabel});
}
