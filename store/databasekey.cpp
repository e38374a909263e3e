#include "store/databasekey.h"

#include "base/logging.h"
#include "base/textcodec.h"
#include "base/xexception.h"
#include "store/databaserecovery.h"
#include "store/sqlitewrapper.h"

#include <QFile>
#include <QRandomGenerator>
#include <QSaveFile>
#include <cstdio>
#include <sqlite3.h>

namespace databasekey {
namespace {

// Which key the file is on, beside it: a journal that a crash left can be played back
// only with the key of its transaction, and opening the file with another key spoils
// the file. So the file is never opened with a key it may not be on.
enum class FileKey { BuiltIn, Rekeying, Own };

QString qtPath(const std::string& path) {
    return QFile::decodeName(textcodec::narrowToFileName(path));
}

QString statePath(const std::string& path) {
    return qtPath(path + ".key");
}

bool exists(const std::string& path) {
    return QFile::exists(qtPath(path));
}

// No state: a file of a client from before the own key, on the built-in key.
FileKey readState(const std::string& path) {
    QFile file(statePath(path));
    if (!file.open(QIODevice::ReadOnly))
        return FileKey::BuiltIn;
    const QByteArray text = file.readAll().trimmed();
    if (text == "own")
        return FileKey::Own;
    return text == "rekeying" ? FileKey::Rekeying : FileKey::BuiltIn;
}

// All or nothing, on disk before the step it announces.
bool writeState(const std::string& path, FileKey state) {
    QSaveFile file(statePath(path));
    if (!file.open(QIODevice::WriteOnly))
        return false;
    file.write(state == FileKey::Own        ? "own\n"
               : state == FileKey::Rekeying ? "rekeying\n"
                                            : "builtin\n");
    return file.commit();
}

Choice builtInChoice(const QByteArray& builtIn, std::string why) {
    Choice choice;
    choice.key = builtIn;
    choice.why = std::move(why);
    return choice;
}

Choice ownChoice(const QByteArray& key) {
    Choice choice;
    choice.key = key;
    choice.own = true;
    return choice;
}

const char* whyBuiltIn(Secret::State state) {
    switch (state) {
    case Secret::Refused:
        return "the secret store is locked and was not unlocked; the built-in key is used";
    case Secret::Missing:
        return "the secret store did not take a new key; the built-in key is used";
    default:
        return "no secret store on this desktop; the built-in key is used";
    }
}

// The key in the store, or a new one it took; empty when there is none.
QByteArray storeKey(const Secret& secret, const Keeper& keeper) {
    if (secret.state == Secret::Found)
        return secret.key;
    if (secret.state != Secret::Missing || !keeper.write)
        return {};
    const QByteArray key = newKey();
    return keeper.write(key) ? key : QByteArray();
}

// A new file: made on the store's key, or on the built-in one.
Choice forNewFile(const std::string& path, const QByteArray& builtIn, const Secret& secret,
                  const Keeper& keeper) {
    const QByteArray key = storeKey(secret, keeper);
    if (key.isEmpty() || !writeState(path, FileKey::Own)) {
        writeState(path, FileKey::BuiltIn);
        return builtInChoice(builtIn, whyBuiltIn(secret.state));
    }
    return ownChoice(key);
}

// A file on the built-in key (or whose re-key did not finish, which the built-in key
// rolls back): re-keyed to the store's key. The key is in the store before the file
// changes, and the state says "rekeying" until the re-key has committed.
Choice forBuiltInFile(const std::string& path, const QByteArray& builtIn, const Secret& secret,
                      const Keeper& keeper) {
    if (!opensWith(path, builtIn)) {
        // Damaged: the start-up check judges it with the key it is on.
        return builtInChoice(builtIn,
                             "the database does not open; it is checked with the built-in key");
    }
    const QByteArray key = storeKey(secret, keeper);
    if (key.isEmpty()) {
        writeState(path, FileKey::BuiltIn);
        return builtInChoice(builtIn, whyBuiltIn(secret.state));
    }
    if (!writeState(path, FileKey::Rekeying) || !rekey(path, builtIn, key)) {
        // The store has the key: the next start re-keys again.
        return builtInChoice(
            builtIn, "the database could not be re-keyed now; the built-in key stays for this run");
    }
    writeState(path, FileKey::Own);
    Choice choice = ownChoice(key);
    choice.rekeyed = true;
    return choice;
}

// A file on the user's key: opened with nothing else. Without the key it is kept
// aside whole, never opened, and a new file follows.
Choice forOwnFile(const std::string& path, const QByteArray& builtIn, const Secret& secret,
                  const Keeper& keeper) {
    if (secret.state == Secret::Found)
        return ownChoice(secret.key);
    const std::string aside = databaserecovery::setAside(path, "nokey");
    if (aside.empty()) {
        // It stays, and the built-in key writes nothing into it: it does not open.
        return builtInChoice(
            builtIn, "the database's key is not at hand and the file could not be set aside");
    }
    Choice choice = forNewFile(path, builtIn, secret, keeper);
    choice.setAsideAs = aside;
    return choice;
}

} // namespace

QByteArray newKey() {
    QByteArray key(kKeyBytes, Qt::Uninitialized);
    QRandomGenerator::system()->generate(reinterpret_cast<quint32*>(key.data()),
                                         reinterpret_cast<quint32*>(key.data() + key.size()));
    return key;
}

bool opensWith(const std::string& path, const QByteArray& key) {
    SQLiteWrapper db(key.constData(), static_cast<int>(key.size()));
    try {
        db.Open(path.c_str());
    } catch (const XException&) {
        return false;
    }
    auto stmt = db.Prepare("SELECT COUNT(*) FROM sqlite_master");
    return stmt && stmt->NextRow();
}

namespace {

bool rekeyInPlace(const std::string& path, const QByteArray& from, const QByteArray& to) {
    SQLiteWrapper db(from.constData(), static_cast<int>(from.size()));
    try {
        db.Open(path.c_str());
    } catch (const XException&) {
        return false;
    }
    // The cipher and page size stay: the legacy ones the wrapper set for the old key.
    const int rc = sqlite3_rekey(db.handle(), to.constData(), static_cast<int>(to.size()));
    if (rc != SQLITE_OK) {
        LOG_ERR_LINE("re-keying the database failed: %s\n", sqlite3_errmsg(db.handle()));
        return false;
    }
    return true;
}

bool whole(const std::string& path, const QByteArray& key) {
    SQLiteWrapper db(key.constData(), static_cast<int>(key.size()));
    try {
        db.Open(path.c_str());
    } catch (const XException&) {
        return false;
    }
    auto stmt = db.Prepare("PRAGMA quick_check");
    return stmt && stmt->NextRow() && stmt->ColumnText(0) == "ok";
}

// A copy of the file as it was, durable before the re-key begins.
bool copyDurably(const QString& from, const QString& to) {
    QFile::remove(to);
    QFile source(from);
    QSaveFile target(to);
    if (!source.open(QIODevice::ReadOnly) || !target.open(QIODevice::WriteOnly))
        return false;
    constexpr qint64 kChunk = 1 << 20;
    while (!source.atEnd()) {
        const QByteArray chunk = source.read(kChunk);
        if (chunk.isEmpty() || target.write(chunk) != chunk.size())
            return false;
    }
    return target.commit();
}

} // namespace

// The engine re-keys in one transaction, so a crash leaves the file on the old key; but
// an I/O error it meets on the way can end in a committed file with pages on both keys.
// So the file is copied first, checked whole on the new key after, and put back from
// the copy when it is not.
bool rekey(const std::string& path, const QByteArray& from, const QByteArray& to) {
    const QString file = qtPath(path);
    const QString copy = qtPath(path + ".before-rekey");
    if (!copyDurably(file, copy)) {
        QFile::remove(copy);
        LOG_ERR_LINE("no room for a copy of the database before its re-key\n");
        return false;
    }
    if (rekeyInPlace(path, from, to) && whole(path, to)) {
        QFile::remove(copy);
        return true;
    }
    // Back as it was, journal and all: the copy is the file before the re-key began.
    QFile::remove(qtPath(path + "-journal"));
    if (std::rename(QFile::encodeName(copy).constData(), QFile::encodeName(file).constData()) != 0)
        LOG_ERR_LINE("the database could not be put back from %s\n",
                     (path + ".before-rekey").c_str());
    return false;
}

Choice choose(const std::string& path, const QByteArray& builtIn, const Keeper& keeper) {
    const Secret secret = keeper.read ? keeper.read() : Secret{};
    if (!exists(path))
        return forNewFile(path, builtIn, secret, keeper);
    switch (readState(path)) {
    case FileKey::Own:
        return forOwnFile(path, builtIn, secret, keeper);
    case FileKey::Rekeying:
        // Rolled back with the built-in key, or committed on the store's key.
        if (!opensWith(path, builtIn)) {
            // The copy kept for the re-key holds the messages on the built-in key.
            QFile::remove(qtPath(path + ".before-rekey"));
            writeState(path, FileKey::Own);
            return forOwnFile(path, builtIn, secret, keeper);
        }
        return forBuiltInFile(path, builtIn, secret, keeper);
    case FileKey::BuiltIn:
        break;
    }
    return forBuiltInFile(path, builtIn, secret, keeper);
}

} // namespace databasekey
