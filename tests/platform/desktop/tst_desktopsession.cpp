// How the client names itself to an X11 desktop, against a private Xvfb: the window's
// WM_CLASS read back from the server by a connection of the test's own.
#include "base/programname.h"
#include "platform/desktop/desktopsession.h"
#include "tests/platform/desktop/privatexvfb.h"

#include <QGuiApplication>
#include <QProcess>
#include <QTest>
#include <QWindow>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <xcb/xcb.h>

namespace {

// The property's bytes as the server holds them; empty when it cannot be read.
QByteArray readProperty(xcb_window_t window, xcb_atom_t property) {
    xcb_connection_t* c = xcb_connect(nullptr, nullptr);
    QByteArray value;
    if (xcb_connection_has_error(c) == 0) {
        const xcb_get_property_cookie_t cookie =
            xcb_get_property(c, 0, window, property, XCB_ATOM_ANY, 0, 1024);
        if (xcb_get_property_reply_t* reply = xcb_get_property_reply(c, cookie, nullptr)) {
            value = QByteArray(static_cast<const char*>(xcb_get_property_value(reply)),
                               xcb_get_property_value_length(reply));
            std::free(reply);
        }
    }
    xcb_disconnect(c);
    return value;
}

} // namespace

class TestDesktopSession : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void initTestCase() { desktopsession::nameProgram(*qGuiApp); }

    // ASCII in the Latin-1 WM_CLASS, matching the desktop entry; the Chinese name stays
    // the display name that titles carry.
    void windowsCarryTheEntrysName() {
        QWindow window;
        window.setTitle(QStringLiteral("消息"));
        window.show();
        QVERIFY(QTest::qWaitForWindowExposed(&window));
        const QByteArray entry(programname::kDesktopEntry);
        QCOMPARE(readProperty(static_cast<xcb_window_t>(window.winId()), XCB_ATOM_WM_CLASS),
                 entry + '\0' + entry + '\0');
        QCOMPARE(QGuiApplication::applicationDisplayName(), QString::fromUtf8(programname::kName));
        QCOMPARE(QGuiApplication::desktopFileName(), QString::fromLatin1(entry));
    }
};

int main(int argc, char** argv) {
    return runOnPrivateXvfb<TestDesktopSession>(argc, argv);
}

#include "tst_desktopsession.moc"
