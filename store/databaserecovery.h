#pragma once

#include <QByteArray>
#include <QDateTime>
#include <string>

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

// fileName: narrow text. now: the time the new name carries.
DatabaseCheck setAsideIfDamaged(const std::string& fileName, const QByteArray& key,
                                const QDateTime& now = QDateTime::currentDateTime());

} // namespace databaserecovery
