#pragma once

#include <QString>

namespace platform {

// Chooses the Qt platforms the application about to be created tries, in order, and
// puts them in QT_QPA_PLATFORM for this process (see forgetDisplayChoice()). On a
// Wayland session that also runs XWayland X11 comes first: only there can the popup
// place itself in the corner and stay on top. A platform that cannot start (its
// plugin missing, its display gone) hands over to the next. A choice the user made
// in QT_QPA_PLATFORM stands.
enum class DisplayChoice { Chosen, UsersChoice, NoDisplay };
DisplayChoice chooseDisplay();
// Takes the choice back out of the environment once the application exists, so
// that programs the client starts choose for themselves.
void forgetDisplayChoice();

// While it lives, a Qt platform that cannot start ends the process with one line
// on standard error and exitCode, in place of Qt's abort with a core dump. Qt's
// messages about the platforms it tried are held back, and passed on when one starts.
class DisplayStartGuard {
public:
    explicit DisplayStartGuard(int exitCode);
    ~DisplayStartGuard();
    DisplayStartGuard(const DisplayStartGuard&) = delete;
    DisplayStartGuard& operator=(const DisplayStartGuard&) = delete;
};

// Without DBUS_SESSION_BUS_ADDRESS, the D-Bus libraries under Qt and GIO start a
// session bus of their own on X11 (dbus-launch), which outlives the client and holds
// up its start. Before the application exists, this names the user's bus in the
// runtime folder where there is one, and otherwise switches the session bus off for
// this process and the programs it starts: no notifications, nothing left behind.
// An address already given stands.
enum class SessionBusChoice { Given, UsersBus, NoBus };
SessionBusChoice settleSessionBus();

// "zeln_msg: no display: ..." for a start without any display to open.
QString noDisplayText();

} // namespace platform
