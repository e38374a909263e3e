#include "store/databaserecovery.h"

#include "base/textcodec.h"
#include "base/xexception.h"
#include "platform/sysinfo/privatefiles.h"
#include "store/sqlitewrapper.h"

#include <QFile>
#include <algorithm>
#include <memory>
#include <sqlite3.h>

namespace databaserecovery {
namespace {

// Names tried per set-aside: the bare dated name, then "-2" up to "-1000"; past that the file
// stays where it is.
constexpr int kMaxNameAttempts = 1000;
// Counted in bytes, not characters.
constexpr std::size_t kMaxReasonLength = 200;

enum class Verdict { Sound, Damaged, Unknown };

struct Finding {
    Verdict verdict;
    std::string reason;
};

struct StatementDeleter {
    void operator()(sqlite3_stmt* stmt) const { sqlite3_finalize(stmt); }
};

QByteArray encoded(const std::string& narrowPath) {
    return textcodec::narrowToFileName(narrowPath);
}

bool exists(const std::string& narrowPath) {
    return QFile::exists(QFile::decodeName(encoded(narrowPath)));
}

// Control bytes such as newlines and tabs become spaces, so the reason fits one log line; bytes of
// 0x80 and up are never below a space and stay, whether char is signed or not.
std::string oneLine(std::string text) {
    std::replace_if(
        text.begin(), text.end(), [](char c) { return c >= 0 && c < ' '; }, ' ');
    if (text.size() > kMaxReasonLength)
        text.resize(kMaxReasonLength);
    return text;
}

// Damage and a key that does not fit both read as "not a database" or "malformed";
// anything else (busy, locked, no access, out of memory) says nothing about the file.
Finding failure(int rc, const char* text) {
    // Uses SQLite's own message when the caller has a non-empty one, otherwise the generic text of
    // the code.
    return {SQLiteWrapper::meansDamage(rc) ? Verdict::Damaged : Verdict::Unknown,
            oneLine(text && *text ? text : sqlite3_errstr(rc))};
}

Finding quickCheck(const std::string& fileName, const QByteArray& key) {
    SQLiteWrapper db(key.constData(), static_cast<int>(key.size()));
    try {
        db.Open(fileName.c_str());
    } catch (const XException& e) {
        // An open that throws carries its SQLite code, which is judged like any other failure.
        return failure(static_cast<int>(e.code()), nullptr);
    }
    sqlite3_stmt* raw = nullptr;
    int rc = sqlite3_prepare_v2(db.handle(), "PRAGMA quick_check", -1, &raw, nullptr);
    const std::unique_ptr<sqlite3_stmt, StatementDeleter> stmt(raw);
    if (rc != SQLITE_OK)
        return failure(rc, sqlite3_errmsg(db.handle()));
    rc = sqlite3_step(stmt.get());
    // A step that gives no row has failed, and is judged by its code.
    if (rc != SQLITE_ROW)
        return failure(rc, sqlite3_errmsg(db.handle()));
    const auto* first = reinterpret_cast<const char*>(sqlite3_column_text(stmt.get(), 0));
    const std::string result = first ? first : "";
    // A sound file yields the single row "ok"; otherwise the first row holds the first problem
    // reported.
    if (result == "ok")
        return {Verdict::Sound, {}};
    return {Verdict::Damaged, oneLine(result)};
}

std::string setAsideName(const std::string& fileName, const QDateTime& now, int attempt) {
    std::string name =
        fileName + ".damaged-" + now.toString(QStringLiteral("yyyyMMdd-HHmmss")).toStdString();
    // The first attempt has no counter: attempts 1, 2 and 3 give ".damaged-YYYYMMDD-HHMMSS", then
    // "-2", then "-3".
    if (attempt > 1)
        name += "-" + std::to_string(attempt);
    return name;
}

bool rename(const std::string& from, const std::string& to) {
    return platform::renameNoReplace(encoded(from), encoded(to));
}

std::string moveAside(const std::string& fileName, const QDateTime& now) {
    for (int attempt = 1; attempt <= kMaxNameAttempts; ++attempt) {
        const std::string target = setAsideName(fileName, now, attempt);
        // A name already in use is skipped without trying the rename.
        if (exists(target))
            continue;
        if (rename(fileName, target))
            return target;
        // Taken between the test and the rename: try the next name; else give up.
        if (!exists(target))
            return {};
    }
    return {};
}

} // namespace

DatabaseCheck setAsideIfDamaged(const std::string& fileName, const QByteArray& key,
                                const QDateTime& now) {
    DatabaseCheck check;
    // With no file, the outcome stays Missing and the reason stays empty.
    if (!exists(fileName))
        return check;
    const Finding finding = quickCheck(fileName, key);
    check.reason = finding.reason;
    if (finding.verdict == Verdict::Sound) {
        check.outcome = DatabaseCheck::Sound;
    } else if (finding.verdict == Verdict::Unknown) {
        check.outcome = DatabaseCheck::Unchecked;
    } else {
        // An empty name from moveAside means no rename succeeded.
        check.setAsideAs = moveAside(fileName, now);
        check.outcome =
            check.setAsideAs.empty() ? DatabaseCheck::NotMoved : DatabaseCheck::SetAside;
    }
    return check;
}

} // namespace databaserecovery
