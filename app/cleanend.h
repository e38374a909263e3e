#pragma once

#include <QString>
#include <QtGlobal>

// The mark a clean quit leaves in the data folder as its very last step, and that
// every start takes away at once: a start that finds none follows a crash, a kill or
// a quit that had to leave a task behind. It records the database file as the clean
// end left it (size and time of change), so that a start can also tell whether the
// file was touched since, and may then trust it without reading it whole.
namespace cleanend {

inline constexpr const char* kFileName = "zeln_msg.clean";

struct Mark {
    bool present = false;
    qint64 databaseSize = -1;
    qint64 databaseChangedMs = -1;
};

// Reads the mark and removes it; a mark that cannot be removed counts as absent, or
// it would vouch for every later end too.
Mark take(const QString& markPath);
// Writes the mark for the database file as it is now; false when it could not.
bool write(const QString& markPath, const QString& databasePath);
// True when the mark was left and the database file is as the clean end left it.
bool databaseUnchanged(const Mark& mark, const QString& databasePath);

} // namespace cleanend
