#pragma once

#include <QString>

class QGuiApplication;

// How the client presents itself to the desktop session.
namespace desktopsession {

// One name for the program wherever the desktop shows it (window titles, the tray
// item's title), and the desktop entry it belongs to, which Wayland compositors and
// notification services use to find its name and icon; on X11 the windows made from
// then on carry the entry's ASCII name as their WM_CLASS. Before the first window.
void nameProgram(QGuiApplication& app);

// notify_style=popup on a Wayland display: the compositor places the popup where it
// likes, not in the corner; said once in the log, the first time it matters.
void notePopupPlacement(const QString& platformName);

} // namespace desktopsession
