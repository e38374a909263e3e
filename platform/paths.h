#pragma once

#include <QString>

// Where the client keeps its files, following the XDG base directories.
// ZELN_HOME, when set, puts all of them into that one folder.
namespace platform {

// The user's INI file ($XDG_CONFIG_HOME/ZELN/zeln_msg.ini).
QString userConfigFile();
// The administrator's INI file read for keys the user's file lacks
// (/etc/xdg/ZELN/zeln_msg.ini, or the first folder of $XDG_CONFIG_DIRS).
// Empty under ZELN_HOME.
QString systemConfigFile();
// The folder of the database ($XDG_DATA_HOME/ZELN).
QString dataDir();
// The folder of the log file ($XDG_STATE_HOME/ZELN).
QString logDir();
// Per-user folder for runtime files such as locks: $XDG_RUNTIME_DIR, else a folder
// of the user's own under the temporary folder (created 0700, ownership checked).
// Empty when no safe folder can be had.
QString runtimeDir();

// Creates the folder and its parents when missing, owner-only (0700); true when it
// exists afterwards. An existing folder keeps its mode.
bool ensureDir(const QString& path);
// Makes path the process's current directory.
bool setCurrentDir(const QString& path);

} // namespace platform
