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

constexpr int kMaxNameAttempts = 1000;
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
    return {SQLiteWrapper::meansDamage(rc) ? Verdict::Damaged : Verdict::Unknown,
            oneLine(text && *text ? text : sqlite3_errstr(rc))};
}

// How many steps of the check run between two looks at the abandon flag.
constexpr int kStepsPerLook = 1000;
constexpr int kLockPollMs = 10;

int abandoned(void* flag) {
    return flag && static_cast<const std::atomic<bool>*>(flag)->load() ? 1 : 0;
}

// Waits for another connection's lock as every store does, but no longer than the
// client wants the check.
int waitUnlessAbandoned(void* flag, int attempt) {
    if (abandoned(flag) || attempt * kLockPollMs >= SQLiteWrapper::kBusyTimeoutMs)
        return 0;
    sqlite3_sleep(kLockPollMs);
    return 1;
}

QByteArray untoldNotePath(const std::string& fileName) {
    return encoded(fileName + ".untold");
}

// One line per file set aside; appended, so that none told before is lost.
void noteUntold(const std::string& fileName, const std::string& setAsideAs) {
    QFile note(QFile::decodeName(untoldNotePath(fileName)));
    if (note.open(QIODevice::WriteOnly | QIODevice::Append))
        note.write(QByteArray::fromStdString(setAsideAs) + '\n');
}

Finding quickCheck(const std::string& fileName, const QByteArray& key,
                   const std::atomic<bool>* abandon) {
    SQLiteWrapper db(key.constData(), static_cast<int>(key.size()));
    try {
        db.Open(fileName.c_str());
    } catch (const XException& e) {
        return failure(static_cast<int>(e.code()), nullptr);
    }
    // The check of a long history takes seconds; a quit must not wait for it.
    void* flag = const_cast<std::atomic<bool>*>(abandon);
    sqlite3_progress_handler(db.handle(), kStepsPerLook, &abandoned, flag);
    sqlite3_busy_handler(db.handle(), &waitUnlessAbandoned, flag);
    sqlite3_stmt* raw = nullptr;
    int rc = sqlite3_prepare_v2(db.handle(), "PRAGMA quick_check", -1, &raw, nullptr);
    const std::unique_ptr<sqlite3_stmt, StatementDeleter> stmt(raw);
    if (rc != SQLITE_OK)
        return failure(rc, sqlite3_errmsg(db.handle()));
    rc = sqlite3_step(stmt.get());
    if (rc != SQLITE_ROW)
        return failure(rc, sqlite3_errmsg(db.handle()));
    const auto* first = reinterpret_cast<const char*>(sqlite3_column_text(stmt.get(), 0));
    const std::string result = first ? first : "";
    if (result == "ok")
        return {Verdict::Sound, {}};
    return {Verdict::Damaged, oneLine(result)};
}

std::string setAsideName(const std::string& fileName, const char* label, const QDateTime& now,
                         int attempt) {
    std::string name = fileName + "." + label + "-" +
                       now.toString(QStringLiteral("yyyyMMdd-HHmmss")).toStdString();
    if (attempt > 1)
        name += "-" + std::to_string(attempt);
    return name;
}

bool rename(const std::string& from, const std::string& to) {
    return platform::renameNoReplace(encoded(from), encoded(to));
}

std::string moveAside(const std::string& fileName, const char* label, const QDateTime& now) {
    for (int attempt = 1; attempt <= kMaxNameAttempts; ++attempt) {
        const std::string target = setAsideName(fileName, label, now, attempt);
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

std::string setAside(const std::string& fileName, const char* label, const QDateTime& now) {
    const std::string target = moveAside(fileName, label, now);
    if (target.empty())
        return target;
    // A journal a crash left goes with its file: it belongs to that file and its key,
    // and played back into the new file it would spoil it.
    if (exists(fileName + "-journal"))
        rename(fileName + "-journal", target + "-journal");
    noteUntold(fileName, target);
    return target;
}

std::vector<std::string> takeUntold(const std::string& fileName) {
    std::vector<std::string> names;
    QFile note(QFile::decodeName(untoldNotePath(fileName)));
    if (!note.open(QIODevice::ReadOnly))
        return names;
    const QList<QByteArray> lines = note.readAll().split('\n');
    note.close();
    // Told once: a note that cannot go would tell every start again.
    if (!note.remove())
        return names;
    for (const QByteArray& line : lines)
        if (!line.isEmpty() && exists(line.toStdString()))
            names.push_back(line.toStdString());
    return names;
}

DatabaseCheck setAsideIfDamaged(const std::string& fileName, const QByteArray& key,
                                const QDateTime& now, const std::atomic<bool>* abandon) {
    DatabaseCheck check;
    if (!exists(fileName))
        return check;
    const Finding finding = quickCheck(fileName, key, abandon);
    check.reason = finding.reason;
    if (finding.verdict == Verdict::Sound) {
        check.outcome = DatabaseCheck::Sound;
    } else if (finding.verdict == Verdict::Unknown) {
        check.outcome = DatabaseCheck::Unchecked;
    } else {
        check.setAsideAs = setAside(fileName, "damaged", now);
        check.outcome =
            check.setAsideAs.empty() ? DatabaseCheck::NotMoved : DatabaseCheck::SetAside;
    }
    return check;
}

} // namespace databaserecovery
