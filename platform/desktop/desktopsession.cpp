#include "platform/desktop/desktopsession.h"

#include "base/logging.h"
#include "base/programname.h"

#include <QEvent>
#include <QGuiApplication>
#include <QPlatformSurfaceEvent>
#include <QWindow>
#include <cstring>
#include <xcb/xcb.h>

namespace desktopsession {

namespace {

// Qt gives an X11 window the application name as its WM_CLASS class, and that
// property is Latin-1: the Chinese name would show as mojibake wherever the desktop
// cannot match the window to its entry. Each window is given the program's ASCII name
// there (instance and class, as the desktop entry is called) before it is mapped.
class WindowClassNamer : public QObject {
public:
    explicit WindowClassNamer(xcb_connection_t* connection, QObject* parent)
        : QObject(parent), connection_(connection) {}

    bool eventFilter(QObject* watched, QEvent* event) override {
        if (event->type() == QEvent::PlatformSurface &&
            static_cast<QPlatformSurfaceEvent*>(event)->surfaceEventType() ==
                QPlatformSurfaceEvent::SurfaceCreated) {
            if (auto* window = qobject_cast<QWindow*>(watched))
                nameWindowClass(window->winId());
        }
        return false;
    }

private:
    void nameWindowClass(WId window) {
        const char* name = programname::kDesktopEntry;
        const size_t length = std::strlen(name) + 1;
        QByteArray value(name, static_cast<qsizetype>(length));
        value.append(name, static_cast<qsizetype>(length));
        xcb_change_property(connection_, XCB_PROP_MODE_REPLACE, static_cast<xcb_window_t>(window),
                            XCB_ATOM_WM_CLASS, XCB_ATOM_STRING, 8,
                            static_cast<uint32_t>(value.size()), value.constData());
    }

    xcb_connection_t* connection_;
};

} // namespace

void nameProgram(QGuiApplication& app) {
    // The tray item's title is the application name.
    app.setApplicationName(QString::fromUtf8(programname::kName));
    app.setApplicationDisplayName(QString::fromUtf8(programname::kName));
    app.setDesktopFileName(QString::fromLatin1(programname::kDesktopEntry));
    // Other platforms (offscreen among them) may answer for X11 too, for their GL.
    if (QGuiApplication::platformName() != QLatin1String("xcb"))
        return;
    auto* x11 = app.nativeInterface<QNativeInterface::QX11Application>();
    if (x11 && x11->connection())
        app.installEventFilter(new WindowClassNamer(x11->connection(), &app));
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
