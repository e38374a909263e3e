/*
 * Sets up what the service-client tests run against: a temporary client home whose INI file and
 * log the tests write and read, the push-service simulator as a child process that records
 * requests as JSON lines, a throwaway PKI made by running the openssl command, and a loopback port
 * with no listener. The helpers at the top run openssl in a folder and join PEM parts.
 * TestPki::make chains them so that the CA key and certificate exist before any server certificate
 * is signed with them.
 */
#include "tests/tools/pushsimfixture.h"

#include "base/logging.h"
#include "base/textcodec.h"
#include "config/appconfig.h"
#include "platform/sysinfo/system_info.h"

#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QTcpServer>
#include <QUrl>
#include <csignal>
#include <sys/prctl.h>
#include <unistd.h>

namespace pushsimtest {

namespace {

// Runs openssl in dir with stdout and stderr merged, allowing 60 s; on timeout, crash or nonzero
// exit, error gets the command line, its output and the process error text.
bool run(const QString& dir, const QStringList& arguments, QString& error) {
    QProcess p;
    p.setWorkingDirectory(dir);
    p.setProcessChannelMode(QProcess::MergedChannels);
    p.start(QStringLiteral("openssl"), arguments);
    if (!p.waitForFinished(60000) || p.exitStatus() != QProcess::NormalExit || p.exitCode() != 0) {
        error = QStringLiteral("openssl ") + arguments.join(QLatin1Char(' ')) +
                QStringLiteral(": ") + QString::fromLocal8Bit(p.readAll()) + p.errorString();
        return false;
    }
    return true;
}

// Target is overwritten; the parts are appended in the given order, and false is returned as soon
// as target or any part cannot be opened.
bool concatenate(const QString& dir, const QStringList& parts, const QString& target) {
    QFile out(QDir(dir).filePath(target));
    if (!out.open(QIODevice::WriteOnly | QIODevice::Truncate))
        return false;
    for (const QString& part : parts) {
        QFile in(QDir(dir).filePath(part));
        if (!in.open(QIODevice::ReadOnly))
            return false;
        out.write(in.readAll());
    }
    return true;
}

const QStringList kEcKey = {
    QStringLiteral("-newkey"), QStringLiteral("ec"), QStringLiteral("-pkeyopt"),
    QStringLiteral("ec_paramgen_curve:prime256v1"), QStringLiteral("-nodes")};

// A server key and certificate for host, signed by the test CA, as one PEM file.
bool makeSignedServer(const QString& dir, const QString& name, const QString& host,
                      QString& error) {
    // The extension file makes a non-CA server certificate whose subjectAltName is host, the name
    // clients with host name checks compare.
    QFile ext(QDir(dir).filePath(name + QStringLiteral(".ext")));
    if (!ext.open(QIODevice::WriteOnly))
        return false;
    ext.write("basicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\nsubjectAltName=DNS:" +
              host.toLatin1() + "\n");
    ext.close();
    // Each step runs only if the previous one succeeded: a new P-256 key and CSR with CN=host,
    // then the CA signs it for two days with the extensions, then key and certificate are joined
    // into name.pem. -CAcreateserial creates the CA serial file on first use.
    return run(dir,
               QStringList{QStringLiteral("req")} + kEcKey +
                   QStringList{QStringLiteral("-keyout"), name + QStringLiteral(".key"),
                               QStringLiteral("-out"), name + QStringLiteral(".csr"),
                               QStringLiteral("-subj"), QStringLiteral("/CN=") + host},
               error) &&
           run(dir,
               {QStringLiteral("x509"), QStringLiteral("-req"), QStringLiteral("-in"),
                name + QStringLiteral(".csr"), QStringLiteral("-CA"), QStringLiteral("ca.pem"),
                QStringLiteral("-CAkey"), QStringLiteral("ca.key"),
                QStringLiteral("-CAcreateserial"), QStringLiteral("-days"), QStringLiteral("2"),
                QStringLiteral("-extfile"), name + QStringLiteral(".ext"), QStringLiteral("-out"),
                name + QStringLiteral(".crt")},
               error) &&
           concatenate(dir, {name + QStringLiteral(".key"), name + QStringLiteral(".crt")},
                       name + QStringLiteral(".pem"));
}

} // namespace

ClientHome::ClientHome() {
    // What the program's start-up does before any call to the service.
    platform::catchBrokenPipes();
    // Points ZELN_HOME at the fresh temporary folder before the log is reopened in it.
    qputenv("ZELN_HOME", dir_.path().toLocal8Bit());
    // Closes any log already open, so that logInit opens the one in this folder.
    logClose();
    logInit(textcodec::toNarrow(path(QStringLiteral("zeln_msg.log"))).c_str(),
            LOG_TIME | LOG_FILE_BASENAME, false);
}

ClientHome::~ClientHome() {
    logClose();
}

void ClientHome::configure(const QMap<QString, QString>& values) {
    QFile ini(path(QStringLiteral("zeln_msg.ini")));
    ini.open(QIODevice::WriteOnly | QIODevice::Truncate);
    // Keys come out in QMap order, sorted by key, as raw key=value lines with no escaping;
    // {"b":"2","a":"1"} gives "[main]\na=1\nb=2\n". The file is replaced each call, so keys from
    // an earlier call are dropped.
    QByteArray text = "[main]\n";
    for (auto it = values.cbegin(); it != values.cend(); ++it)
        text += it.key().toUtf8() + '=' + it.value().toUtf8() + '\n';
    ini.write(text);
    ini.close();
    // Reloads only after the file is closed, so the new text is on disk.
    AppConfig::instance().load();
}

QByteArray ClientHome::takeLog() {
    QFile log(path(QStringLiteral("zeln_msg.log")));
    if (!log.open(QIODevice::ReadWrite))
        return {};
    const QByteArray text = log.readAll();
    // Truncating after the read makes the next call return only what is logged afterwards; when
    // the file cannot be opened the result is empty.
    log.resize(0);
    return text;
}

PushSim::~PushSim() {
    stop();
}

bool PushSim::start(const QStringList& arguments) {
    // A restart kills any running simulator first; dir_ and its record file stay.
    stop();
    process_ = std::make_unique<QProcess>();
    process_->setProcessChannelMode(QProcess::ForwardedErrorChannel);
    // A test that crashes never reaches stop(); the simulator must not outlive it,
    // or ctest waits for the output it still holds open. The kernel sends the signal
    // when the thread that started the child ends, so start() belongs on a thread
    // that lives as long as the simulator should.
    const pid_t parent = ::getpid();
    // The modifier runs in the child after fork and before exec; parent is captured before the
    // fork so the child can compare it with its own parent.
    process_->setChildProcessModifier([parent] {
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (::getppid() != parent) // the parent died before the line above
            ::_exit(1);
    });
    QStringList all{QStringLiteral("--record"), dir_.filePath(QStringLiteral("record.jsonl"))};
    // Port 0 lets the system pick a free port; the port actually used comes back in the "Listening
    // on" line.
    if (!arguments.contains(QStringLiteral("--port")))
        all << QStringLiteral("--port") << QStringLiteral("0");
    process_->start(QStringLiteral(ZELN_PUSHSIM_PATH), all + arguments);
    const QByteArray prefix = "Listening on ";
    while (process_->waitForReadyRead(10000) || process_->canReadLine()) {
        if (!process_->canReadLine())
            continue;
        const QByteArray line = process_->readLine().trimmed();
        if (line.startsWith(prefix)) {
            url_ = QString::fromLatin1(line.mid(prefix.size()));
            return true;
        }
    }
    // Waits briefly for the child to end so that its exit code and remaining output can go into
    // error_.
    process_->waitForFinished(2000);
    error_ = QStringLiteral("simulator did not start, exit code ") +
             QString::number(process_->exitCode()) + QLatin1Char(' ') +
             QString::fromLocal8Bit(process_->readAll());
    return false;
}

void PushSim::stop() {
    if (!process_)
        return;
    // Killed outright, with up to five seconds for it to end before the QProcess is destroyed.
    process_->kill();
    process_->waitForFinished(5000);
    process_.reset();
}

QString PushSim::localhostUrl() const {
    QUrl url(url_);
    url.setHost(QStringLiteral("localhost"));
    return url.toString();
}

QList<QJsonObject> PushSim::records() const {
    QList<QJsonObject> list;
    QFile file(dir_.filePath(QStringLiteral("record.jsonl")));
    if (!file.open(QIODevice::ReadOnly))
        return list;
    // Blank lines are skipped; a line that is not a JSON object yields an empty QJsonObject in its
    // place.
    while (!file.atEnd()) {
        const QByteArray line = file.readLine().trimmed();
        if (!line.isEmpty())
            list.append(QJsonDocument::fromJson(line).object());
    }
    return list;
}

QString writeMessages(const QTemporaryDir& dir, const QByteArray& json) {
    // Always messages.json in dir, overwritten on each call.
    const QString path = dir.filePath(QStringLiteral("messages.json"));
    QFile file(path);
    file.open(QIODevice::WriteOnly | QIODevice::Truncate);
    file.write(json);
    return path;
}

bool TestPki::make(const QString& dir, QString& error) {
    const QDir d(dir);
    caFile = d.filePath(QStringLiteral("ca.pem"));
    trustedPem = d.filePath(QStringLiteral("trusted.pem"));
    wrongNamePem = d.filePath(QStringLiteral("wrongname.pem"));
    selfSignedPem = d.filePath(QStringLiteral("selfsigned.pem"));
    proxiedPem = d.filePath(QStringLiteral("proxied.pem"));
    // Paths are set before any step, so they are filled in even when a step fails. Order: the
    // self-signed CA with CA:TRUE and keyCertSign, then the three CA-signed servers, then the
    // self-signed localhost one; the chain stops at the first failure.
    return run(dir,
               QStringList{QStringLiteral("req"), QStringLiteral("-x509")} + kEcKey +
                   QStringList{QStringLiteral("-keyout"), QStringLiteral("ca.key"),
                               QStringLiteral("-out"), QStringLiteral("ca.pem"),
                               QStringLiteral("-days"), QStringLiteral("2"),
                               QStringLiteral("-subj"), QStringLiteral("/CN=ZELN Test CA"),
                               QStringLiteral("-addext"),
                               QStringLiteral("basicConstraints=critical,CA:TRUE"),
                               QStringLiteral("-addext"),
                               QStringLiteral("keyUsage=critical,keyCertSign,cRLSign")},
               error) &&
           makeSignedServer(dir, QStringLiteral("trusted"), QStringLiteral("localhost"), error) &&
           makeSignedServer(dir, QStringLiteral("wrongname"), QStringLiteral("other.host.invalid"),
                            error) &&
           makeSignedServer(dir, QStringLiteral("proxied"), QLatin1String(kProxiedHost), error) &&
           run(dir,
               QStringList{QStringLiteral("req"), QStringLiteral("-x509")} + kEcKey +
                   QStringList{QStringLiteral("-keyout"), QStringLiteral("selfsigned.key"),
                               QStringLiteral("-out"), QStringLiteral("selfsigned.crt"),
                               QStringLiteral("-days"), QStringLiteral("2"),
                               QStringLiteral("-subj"), QStringLiteral("/CN=localhost"),
                               QStringLiteral("-addext"),
                               QStringLiteral("subjectAltName=DNS:localhost")},
               error) &&
           concatenate(dir, {QStringLiteral("selfsigned.key"), QStringLiteral("selfsigned.crt")},
                       QStringLiteral("selfsigned.pem"));
}

quint16 closedPort() {
    QTcpServer server;
    // Port 0 makes the system choose a free port, which is read back and then released, so nobody
    // listens on it.
    server.listen(QHostAddress::LocalHost, 0);
    const quint16 port = server.serverPort();
    server.close();
    return port;
}

} // namespace pushsimtest
