#pragma once

#include <QString>

// The desktop's secret store (the Secret Service: GNOME Keyring, KWallet, KeePassXC),
// reached through the secret host (zeln_secrethost), a program of its own that asks it
// through QtKeychain: the store's client libraries (libsecret, GIO) never stay in the
// client. Each call waits for its answer; the store may ask the user to unlock it
// first.
namespace secretstore {

enum class Result {
    Found,       // the secret
    NotFound,    // the store runs and holds nothing under that name
    Refused,     // the user did not unlock it, or it denied access
    Unavailable, // no store answers on this desktop (or no secret host)
};

struct Answer {
    Result result = Result::Unavailable;
    QString secret;
};

// service and name together name the secret ("zeln_msg", "database"); the secret is
// text, so that secret-tool and the desktop's key manager show it as it is.
Answer read(const QString& service, const QString& name);
// True when the store took it.
bool write(const QString& service, const QString& name, const QString& secret);

// The secret host's exit codes for a read: Found 0, then in the order above.
constexpr int exitCodeOf(Result result) {
    return static_cast<int>(result) * 10;
}

} // namespace secretstore
