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

} // namespace platform
