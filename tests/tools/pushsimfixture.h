#pragma once

#include "store/records.h"

#include <QByteArray>
#include <QJsonObject>
#include <QList>
#include <QMap>
#include <QProcess>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>
#include <memory>

// What the tests of the service client share: a client home with its INI file and
// log, and the push-service simulator run as a child process.
namespace pushsimtest {

// Records with just the field a request document takes from them.
inline CertPtr certWithTrustId(const char* trustId) {
    auto c = std::make_shared<Cert>();
    c->sTrustId = trustId;
    return c;
}

inline MessagePtr messageWithId(const char* id) {
    auto m = std::make_shared<Message>();
    m->sMessageId = id;
    return m;
}

// ZELN_HOME in a fresh folder, the log file opened in it, SIGPIPE caught as at the
// program's start-up. One per test process.
class ClientHome {
public:
    ClientHome();
    ~ClientHome();

    // Writes the INI file's section "main" with these keys and reloads the
    // configuration.
    void configure(const QMap<QString, QString>& values);
    QString path(const QString& name) const { return dir_.filePath(name); }
    // The log written since the last call.
    QByteArray takeLog();

private:
    QTemporaryDir dir_;
};

// The simulator on a free loopback port. The record of the requests it received is
// read back with records(). It is killed when the thread that started it ends, the
// test process crashing included.
class PushSim {
public:
    PushSim() = default;
    ~PushSim();
    PushSim(const PushSim&) = delete;
    PushSim& operator=(const PushSim&) = delete;

    // Starts with these arguments (plus --record, and --port 0 unless they name a
    // port); false when it did not come up, with its output in error(). The record
    // lives as long as this object, over restarts.
    bool start(const QStringList& arguments);
    void stop();
    // The URL it serves at, as it printed it.
    QString url() const { return url_; }
    // Its process id; 0 when it does not run.
    qint64 processId() const { return process_ ? process_->processId() : 0; }
    // The same URL with the host name localhost, for https with host name checks.
    QString localhostUrl() const;
    QList<QJsonObject> records() const;
    QString error() const { return error_; }

private:
    std::unique_ptr<QProcess> process_;
    QTemporaryDir dir_;
    QString url_;
    QString error_;
};

// Writes a messages file (JSON text) into dir and returns its path.
QString writeMessages(const QTemporaryDir& dir, const QByteArray& json);

// A name that resolves nowhere but inside the tests' proxy (tests/tools/squidfixture.h).
inline constexpr const char* kProxiedHost = "zeln-service.test";

// A test CA and four server PEM files (key and certificate) made with the openssl
// command: signed by the CA for localhost, signed by the CA for another name,
// self-signed for localhost, and signed by the CA for kProxiedHost.
struct TestPki {
    QString caFile;
    QString trustedPem;
    QString wrongNamePem;
    QString selfSignedPem;
    QString proxiedPem;
    bool make(const QString& dir, QString& error);
};

// A loopback port that nobody listens on.
quint16 closedPort();

} // namespace pushsimtest
