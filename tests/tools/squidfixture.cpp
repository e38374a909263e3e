/*
 * Runs squid as a local HTTP proxy for the tests. start() picks a port, writes squid.conf, a hosts
 * file and, for a user, an htpasswd file into the temporary folder, launches squid in the
 * foreground and polls until it accepts TCP connections. The hosts file maps kProxiedHost to
 * loopback, so that name resolves only through the proxy. url() and accessLog() rely on port_ and
 * the log that a successful start() produces, and the destructor stops the process.
 */
#include "tests/tools/squidfixture.h"

#include "tests/tools/pushsimfixture.h"

#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QTcpSocket>
#include <QThread>
#include <QUrl>

namespace squidtest {

namespace {

constexpr const char* kSquid = "/usr/sbin/squid";
constexpr const char* kBasicAuthHelper = "/usr/lib/squid/basic_ncsa_auth";
constexpr int kStartMs = 30000;

// A short write counts as failure; the file ends up readable by everyone and writable by its owner
// only.
bool writeFile(const QString& path, const QByteArray& text) {
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly) || file.write(text) != text.size())
        return false;
    file.close();
    // Squid started as root runs as its own user, which must read what we wrote.
    return file.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ReadGroup |
                               QFile::ReadOther);
}

// "user:$apr1$..." by openssl passwd, which basic_ncsa_auth reads.
QByteArray htpasswdLine(const QString& user, const QString& password, QString& error) {
    QProcess openssl;
    openssl.start(QStringLiteral("openssl"),
                  {QStringLiteral("passwd"), QStringLiteral("-apr1"), QStringLiteral("-stdin")});
    // The password goes in on stdin, ended by a newline, so it never appears on the command line.
    openssl.write(password.toUtf8() + '\n');
    openssl.closeWriteChannel();
    if (!openssl.waitForFinished(10000) || openssl.exitCode() != 0) {
        error = QStringLiteral("openssl passwd failed: ") +
                QString::fromLocal8Bit(openssl.readAllStandardError());
        return {};
    }
    // An empty result tells writeConfig that hashing failed, with error set.
    return user.toUtf8() + ':' + openssl.readAllStandardOutput().trimmed() + '\n';
}

} // namespace

Squid::~Squid() {
    if (process_ && process_->state() != QProcess::NotRunning) {
        // Asks squid to stop first and kills it only after ten seconds; shutdown_lifetime 0 in the
        // config keeps the orderly stop short.
        process_->terminate();
        if (!process_->waitForFinished(10000))
            process_->kill();
        process_->waitForFinished(5000);
    }
}

QString Squid::url(const QString& user, const QString& password) const {
    QString userPart;
    if (!user.isEmpty())
        userPart = QString::fromLatin1(QUrl::toPercentEncoding(user)) + QLatin1Char(':') +
                   QString::fromLatin1(QUrl::toPercentEncoding(password)) + QLatin1Char('@');
    return QStringLiteral("http://") + userPart + QStringLiteral("127.0.0.1:") +
           QString::number(port_);
}

QByteArray Squid::accessLog() const {
    QFile log(dir_.filePath(QStringLiteral("access.log")));
    return log.open(QIODevice::ReadOnly) ? log.readAll() : QByteArray();
}

bool Squid::writeConfig(const Options& options) {
    // The folder goes into the config as an absolute path for every file it names.
    const QByteArray dir = QDir(dir_.path()).absolutePath().toLocal8Bit();
    QByteArray config = "http_port 127.0.0.1:" + QByteArray::number(port_) +
                        "\n"
                        "pid_filename none\n"
                        "cache_log " +
                        dir +
                        "/cache.log\n"
                        "access_log stdio:" +
                        dir +
                        "/access.log squid\n"
                        "logfile_rotate 0\n"
                        "cache deny all\n"
                        "cache_mem 8 MB\n"
                        "max_filedescriptors 1024\n"
                        "netdb_filename none\n"
                        "coredump_dir " +
                        dir +
                        "\n"
                        "visible_hostname zeln-test-proxy\n"
                        "shutdown_lifetime 0 seconds\n"
                        // The service's name resolves here only; nothing else does.
                        "hosts_file " +
                        dir +
                        "/hosts\n"
                        "dns_nameservers 127.0.0.1\n"
                        "acl CONNECT method CONNECT\n";
    // Three access modes: denyAll refuses every request and wins over a user; a user requires
    // basic authentication against htpasswd through one helper process; otherwise every request is
    // allowed.
    if (options.denyAll) {
        config += "http_access deny all\n";
    } else if (!options.user.isEmpty()) {
        const QByteArray line = htpasswdLine(options.user, options.password, error_);
        if (line.isEmpty() || !writeFile(dir_.filePath(QStringLiteral("htpasswd")), line))
            return false;
        config += QByteArray("auth_param basic program ") + kBasicAuthHelper + ' ' + dir +
                  "/htpasswd\n"
                  "auth_param basic children 1\n"
                  "auth_param basic realm zeln-test\n"
                  "acl users proxy_auth REQUIRED\n"
                  "http_access allow users\n"
                  "http_access deny all\n";
    } else {
        config += "http_access allow all\n";
    }
    // The hosts file is written in every mode, denyAll included.
    return writeFile(dir_.filePath(QStringLiteral("hosts")),
                     QByteArray("127.0.0.1 ") + pushsimtest::kProxiedHost + '\n') &&
           writeFile(dir_.filePath(QStringLiteral("squid.conf")), config);
}

bool Squid::waitUntilListening() {
    // Polls roughly every 300 ms (a 200 ms connect attempt plus a 100 ms sleep) for up to 30 s; if
    // squid exits meanwhile, its stderr goes into error_.
    const QDeadlineTimer deadline(kStartMs);
    while (!deadline.hasExpired()) {
        if (process_->state() == QProcess::NotRunning) {
            error_ = QStringLiteral("squid ended: ") +
                     QString::fromLocal8Bit(process_->readAllStandardError());
            return false;
        }
        QTcpSocket probe;
        probe.connectToHost(QStringLiteral("127.0.0.1"), port_);
        if (probe.waitForConnected(200))
            return true;
        QThread::msleep(100);
    }
    error_ = QStringLiteral("squid did not listen within 30 s");
    return false;
}

bool Squid::start(const Options& options) {
    // Fails early when squid is not installed at the fixed path.
    if (!dir_.isValid() || !QFile::exists(QLatin1String(kSquid))) {
        error_ = QStringLiteral("no squid at ") + QLatin1String(kSquid);
        return false;
    }
    // Squid started as root writes its logs as its own user.
    QFile::setPermissions(dir_.path(), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner |
                                           QFile::ReadGroup | QFile::WriteGroup | QFile::ExeGroup |
                                           QFile::ReadOther | QFile::WriteOther | QFile::ExeOther);
    // The port is picked before the config is written because the config names it.
    port_ = pushsimtest::closedPort();
    if (!writeConfig(options))
        return false;
    process_ = std::make_unique<QProcess>();
    process_->setProcessChannelMode(QProcess::SeparateChannels);
    // -N keeps squid in the foreground, so the QProcess is squid itself and its state reflects
    // whether squid runs.
    process_->start(QLatin1String(kSquid), {QStringLiteral("-N"), QStringLiteral("-f"),
                                            dir_.filePath(QStringLiteral("squid.conf"))});
    if (!process_->waitForStarted(kStartMs)) {
        error_ = QStringLiteral("squid did not start: ") + process_->errorString();
        return false;
    }
    return waitUntilListening();
}

} // namespace squidtest
