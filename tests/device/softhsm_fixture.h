#pragma once

#include "base/types.h"

#include <QByteArray>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>

// A private SoftHSM2 token store and client home for one test: its own SoftHSM2
// configuration and token folder, a ZELN_HOME whose settings load the SoftHSM2 module
// directly, and the log file there. Tokens stand for keys: creating one plugs a key
// in, deleting it pulls the key out.
class SoftHsmFixture {
public:
    SoftHsmFixture();
    ~SoftHsmFixture();
    SoftHsmFixture(const SoftHsmFixture&) = delete;
    SoftHsmFixture& operator=(const SoftHsmFixture&) = delete;

    static constexpr const char* kModule = "/usr/lib/softhsm/libsofthsm2.so";

    bool isValid() const { return error_.isEmpty(); }
    const QString& error() const { return error_; }

    // A self-signed certificate (DER) made by openssl req. subject in openssl's
    // "/C=CN/O=.../CN=..." form (UTF-8); each extension "OID=ASN1:TYPE:value".
    QByteArray makeCertificate(const QString& subject, const QStringList& extensions);
    // The usual key certificate: both trust id parts given unless empty.
    QByteArray makeKeyCertificate(const QString& commonName, const QString& required,
                                  const QString& optional);

    // A new token with the DER certificate stored under objectLabel (none when der is
    // empty); returns its slot id, 0 on failure (see error()).
    uInt32 plugKey(const QString& tokenLabel, const QByteArray& der,
                   const QString& objectLabel = QStringLiteral("LAB_USERCERT_SIG"));
    bool pullKey(const QString& tokenLabel);

    // Points the pkcs11_module setting elsewhere and reloads the configuration.
    void setModule(const QString& path);
    QByteArray logText() const;

private:
    bool run(const QString& program, const QStringList& args, QByteArray* output = nullptr);
    void writeSettings(const QString& module);

    QTemporaryDir dir_;
    QString error_;
    QString logPath_;
    int certCount_ = 0;
};
