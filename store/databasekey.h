#pragma once

#include <QByteArray>
#include <functional>
#include <string>

// The pass phrase of the database file. The file format stays as it always was (the
// legacy AES-128 cipher, its page size); only the pass phrase is the user's own: made
// at random with the cipher's full strength and kept in the desktop's secret store, so
// that a copied file or a backup opens only with the user's store. The built-in pass
// phrase remains for a desktop without a secret store.
namespace databasekey {

// What the secret store gave.
struct Secret {
    enum State {
        Found,       // the key
        Missing,     // the store runs but holds no key (first start, or it was reset)
        Refused,     // locked, and the user did not unlock it
        Unavailable, // no secret store on this desktop
    };
    State state = Unavailable;
    QByteArray key;
};

// The secret store as the choice uses it: read once, written at most once.
struct Keeper {
    std::function<Secret()> read;
    // True when the store took the key.
    std::function<bool(const QByteArray& key)> write;
};

struct Choice {
    QByteArray key;   // what every connection of this run opens the file with
    bool own = false; // the user's own key, not the built-in one
    // An existing file that opens with no key at hand, renamed aside (noted untold,
    // databaserecovery::takeUntold); a new file follows. Narrow text.
    std::string setAsideAs;
    bool rekeyed = false;
    // One line for the log when the built-in key stays, and why; empty otherwise.
    std::string why;
};

// Bytes of a new key: AES-128 takes 16, the pass phrase is hashed to them; 32 random
// bytes leave nothing to guess short of the key itself.
constexpr int kKeyBytes = 32;

QByteArray newKey();

// Decides the key for the file (narrow path) at start, before anything opens it: the
// store's key; for a file on the built-in key, a new key kept in the store and the file
// re-keyed to it in place; the built-in key while the store cannot keep one. Which key
// the file is on is kept beside it ("<path>.key"): no file is ever opened with a key it
// is not on, since a journal a crash left would then be played back wrongly.
Choice choose(const std::string& path, const QByteArray& builtIn, const Keeper& keeper);

// True when the file opens with the key (its first page reads as a database).
bool opensWith(const std::string& path, const QByteArray& key);

// Re-keys the file in place, in one transaction: a crash leaves it on one key or the
// other, with all it held. True when it is on `to` afterwards.
bool rekey(const std::string& path, const QByteArray& from, const QByteArray& to);

} // namespace databasekey
