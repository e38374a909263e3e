#pragma once

#include <QByteArray>
#include <QDateTime>
#include <atomic>
#include <string>
#include <vector>

// What the start-up check of the database file found, and what it did.
struct DatabaseCheck {
    enum Outcome {
        Missing,   // no file yet: the tables make a new one
        Sound,     // opens with the key and passes PRAGMA quick_check: left untouched
        SetAside,  // damaged or of another key: renamed to setAsideAs
        Unchecked, // could not be judged (locked, unreadable): left as it is
        NotMoved,  // damaged, but it could not be renamed: left as it is
    };
    Outcome outcome = Missing;
    // SQLite's error text or the first line of quick_check; one line, no content.
    std::string reason;
    // Narrow text (GB18030), like the file name.
    std::string setAsideAs;
};

// A database file that exists but does not open with the key, or fails
// PRAGMA quick_check, would leave the client running but storing nothing. Such a
// file is renamed in its own folder to "<name>.damaged-YYYYMMDD-HHMMSS" (with "-2",
// "-3" ... when that name is taken), so that the tables start a new database and
// nothing of the user's is deleted or overwritten. Only a verdict of damage moves a
// file: a locked or unreadable one stays. The check opens the file as every store
// does, so a hot journal left by a crash is rolled back first and the result judged.
namespace databaserecovery {

// fileName: narrow text. now: the time the new name carries. abandon: once set (from
// any thread), the check gives up at its next step, and the file stays unjudged.
DatabaseCheck setAsideIfDamaged(const std::string& fileName, const QByteArray& key,
                                const QDateTime& now = QDateTime::currentDateTime(),
                                const std::atomic<bool>* abandon = nullptr);

// Renames the file in its folder to "<name>.<label>-YYYYMMDD-HHMMSS" (with "-2", "-3"
// ... when taken), never replacing anything, and notes it untold. The new name, or
// empty when it could not be moved.
std::string setAside(const std::string& fileName, const char* label,
                     const QDateTime& now = QDateTime::currentDateTime());

// Every file set aside is noted beside the database until the user has been told of
// it: a verdict reached while the client quits is told at the next start.
// Takes the names (narrow text) noted and not yet told, those still there, oldest
// first; the note goes with them.
std::vector<std::string> takeUntold(const std::string& fileName);

} // namespace databaserecovery
