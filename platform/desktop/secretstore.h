#pragma once

#include <QString>

// The desktop's secret store (the Secret Service: GNOME Keyring, KWallet, KeePassXC),
// through QtKeychain. Each call waits for its answer, running an event loop of its own
// meanwhile: the store may ask the user to unlock it first.
namespace secretstore {

enum class Result {
    Found,       // the secret
    NotFound,    // the store runs and holds nothing under that name
    Refused,     // the user did not unlock it, or it denied access
    Unavailable, // no store answers on this desktop
};

struct Answer {
    Result result = Result::Unavailable;
    QString secret;
    QString error; // the store's words when it did not give the secret
};

// service and name together name the secret ("zeln_msg", "database"); the secret is
// text, so that secret-tool and the desktop's key manager show it as it is.
Answer read(const QString& service, const QString& name);
// True when the store took it.
bool write(const QString& service, const QString& name, const QString& secret,
           QString* error = nullptr);
bool remove(const QString& service, const QString& name);

} // namespace secretstore
