#include "platform/desktop/desktopsession.h"

#include "base/logging.h"
#include "base/programname.h"

#include <QGuiApplication>

namespace desktopsession {

void nameProgram(QGuiApplication& app) {
    // The tray item's title is the application name.
    app.setApplicationName(QString::fromUtf8(programname::kName));
    app.setApplicationDisplayName(QString::fromUtf8(programname::kName));
    app.setDesktopFileName(QString::fromLatin1(programname::kDesktopEntry));
}

void notePopupPlacement(const QString& platformName) {
    static bool noted = false;
    if (noted || !platformName.startsWith(QLatin1String("wayland")))
        return;
    noted = true;
    LOG_ERR_LINE("notify_style popup on Wayland: the compositor places the popup, not in the "
                 "corner; notify_style auto or desktop uses the desktop notification\n");
}

} // namespace desktopsession
