#pragma once

#include <QByteArray>
#include <QProcess>
#include <QString>
#include <QTemporaryDir>
#include <memory>

// Debian's squid, started by a test on a free loopback port with a configuration of
// its own in a temporary folder. The service's host name (pushsimtest::kProxiedHost)
// resolves only inside the proxy, to 127.0.0.1, so a client that goes around the
// proxy cannot reach the service.
namespace squidtest {

struct Options {
    QString user;         // with a user, every request needs Basic authentication
    QString password;     // ... with this password (an htpasswd file made by openssl)
    bool denyAll = false; // answer every request with 403
};

class Squid {
public:
    Squid() = default;
    ~Squid();
    Squid(const Squid&) = delete;
    Squid& operator=(const Squid&) = delete;

    // false with the reason in error() when it did not come up.
    bool start(const Options& options = {});
    quint16 port() const { return port_; }
    // "http://127.0.0.1:<port>", with user:password@ when given.
    QString url(const QString& user = {}, const QString& password = {}) const;
    // The requests squid served, one line each: method, URL, status.
    QByteArray accessLog() const;
    QString error() const { return error_; }

private:
    bool writeConfig(const Options& options);
    bool waitUntilListening();

    QTemporaryDir dir_;
    std::unique_ptr<QProcess> process_;
    quint16 port_ = 0;
    QString error_;
};

} // namespace squidtest
