#pragma once

#include <QByteArray>

// The client's files hold messages, the database pass phrase setting and the log of
// the user's activity: they are the user's alone, whatever umask the session has.
// Paths are in the file system's encoding (QFile::encodeName).
namespace platform {

// Creates the file empty with mode 0600 when it is missing; an existing file keeps
// its mode and content. True when the file exists afterwards.
bool createPrivateFile(const QByteArray& path);

// Creates the folder and any missing parents with mode 0700; existing folders keep
// theirs. True when the folder exists afterwards.
bool createPrivateDir(const QByteArray& path);

// Renames within one file system, never replacing anything: false when `to` exists
// or the rename fails; `from` is then left where it was.
bool renameNoReplace(const QByteArray& from, const QByteArray& to);

} // namespace platform
