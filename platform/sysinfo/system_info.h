#pragma once

#include <QByteArray>
#include <QString>

namespace platform {

// The login name of the user running the process (from the password database).
QString currentUserName();

// The kernel's id of the calling thread.
unsigned currentThreadId();

// Machine identity texts that seed the client id. selector 2: the machine id
// (/etc/machine-id); selector 3: the hardware product UUID. Returns 0 and sets
// text when the source could be read and is not empty, -1 otherwise.
int machineIdentityText(int selector, QByteArray& text);

// Makes a write to a connection whose peer has gone fail with EPIPE instead of
// ending the process with SIGPIPE. The signal is caught by a handler that does
// nothing rather than ignored: a caught signal returns to its default in the
// programs the process starts, an ignored one would stay ignored in them. Called
// once by the program's start-up, before any other thread runs.
void catchBrokenPipes();

// Hands the heap's free memory back to the system. The allocator keeps what large
// transient work freed (a catch-up of the search index, a whole-file check) for reuse,
// which a tray program that then idles for hours never makes.
void releaseFreedMemory();

} // namespace platform
