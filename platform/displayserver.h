#pragma once

namespace platform {

// On a Wayland session that also runs XWayland, and unless the user chose a Qt
// platform, makes the Qt application about to be created use X11 (falling back to
// Wayland): only there can the popup place itself in the corner and stay on top.
// Returns true when it made that choice; the choice is meant for this process only,
// see forgetDisplayChoice().
bool preferXWayland();
// Takes the choice back out of the environment once the application exists, so
// that programs the client starts choose for themselves.
void forgetDisplayChoice();

} // namespace platform
