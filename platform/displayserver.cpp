/*
 * Prepares the process environment before Qt starts. chooseDisplay orders Qt's platforms from
 * WAYLAND_DISPLAY and DISPLAY unless the user already set QT_QPA_PLATFORM, and settleSessionBus
 * fixes DBUS_SESSION_BUS_ADDRESS. While a DisplayStartGuard lives, its handler holds every Qt
 * message. A fatal message, such as no platform opening a display, becomes one line of explanation
 * and an immediate exit with the guard's code. The destructor restores the previous handler and
 * replays the held messages through it. The guard's state sits in file-level variables, so only
 * one guard can be alive at a time.
 */
#include "platform/displayserver.h"

#include <QByteArray>
#include <QList>
#include <QtGlobal>
#include <cstdio>
#include <cstdlib>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>

namespace platform {

namespace {

struct HeldMessage {
    QtMsgType type;
    QByteArray category;
    QString text;
};

QtMessageHandler previousHandler = nullptr;
int guardExitCode = 0;
QList<HeldMessage>* held = nullptr;

QString platformsTried() {
    const QByteArray chosen = qgetenv("QT_QPA_PLATFORM");
    // With the variable unset the message names xcb; otherwise it shows the list exactly as set.
    return chosen.isEmpty() ? QStringLiteral("xcb") : QString::fromLocal8Bit(chosen);
}

void guardHandler(QtMsgType type, const QMessageLogContext& context, const QString& text) {
    if (type == QtFatalMsg) {
        std::fprintf(stderr,
                     "zeln_msg: no display could be opened (Qt platforms tried: %s); on "
                     "Wayland the package qt6-wayland is needed\n",
                     qPrintable(platformsTried()));
        std::fflush(stderr);
        // _Exit ends the process without destructors or atexit handlers, so none of Qt's
        // half-built state is torn down.
        std::_Exit(guardExitCode);
    }
    // The category is copied because the context's pointer need not outlive this call.
    held->append({type, QByteArray(context.category), text});
}

} // namespace

DisplayChoice chooseDisplay() {
    if (qEnvironmentVariableIsSet("QT_QPA_PLATFORM"))
        return DisplayChoice::UsersChoice;
    const bool wayland = !qEnvironmentVariableIsEmpty("WAYLAND_DISPLAY");
    const bool x11 = !qEnvironmentVariableIsEmpty("DISPLAY");
    if (!wayland && !x11)
        return DisplayChoice::NoDisplay;
    // Qt tries the list in order. With DISPLAY set the result is "xcb;wayland", even if
    // WAYLAND_DISPLAY is set too; with only WAYLAND_DISPLAY it is "wayland;xcb".
    qputenv("QT_QPA_PLATFORM",
            x11 ? QByteArrayLiteral("xcb;wayland") : QByteArrayLiteral("wayland;xcb"));
    return DisplayChoice::Chosen;
}

void forgetDisplayChoice() {
    // This clears the variable whether chooseDisplay set it or the user did.
    qunsetenv("QT_QPA_PLATFORM");
}

SessionBusChoice settleSessionBus() {
    if (!qEnvironmentVariableIsEmpty("DBUS_SESSION_BUS_ADDRESS"))
        return SessionBusChoice::Given;
    // Where systemd or dbus-broker run the user's bus; a socket of someone else's
    // there is not ours to talk to.
    const QByteArray runtime = qgetenv("XDG_RUNTIME_DIR");
    // A relative or empty runtime directory is not used.
    if (runtime.startsWith('/')) {
        const QByteArray socket = runtime + "/bus";
        struct stat st {};
        // lstat does not follow links, so a symlink at that path fails S_ISSOCK. The socket must
        // also belong to the effective user.
        if (::lstat(socket.constData(), &st) == 0 && S_ISSOCK(st.st_mode) &&
            st.st_uid == ::geteuid()) {
            qputenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=" + socket);
            return SessionBusChoice::UsersBus;
        }
    }
    // An address of a kind no library connects to: both refuse it at once instead
    // of launching a bus.
    qputenv("DBUS_SESSION_BUS_ADDRESS", "disabled:");
    return SessionBusChoice::NoBus;
}

QString noDisplayText() {
    return QStringLiteral("zeln_msg: no display: neither WAYLAND_DISPLAY nor DISPLAY is set "
                          "(QT_QPA_PLATFORM chooses a Qt platform by hand)");
}

DisplayStartGuard::DisplayStartGuard(int exitCode) {
    guardExitCode = exitCode;
    held = new QList<HeldMessage>;
    previousHandler = qInstallMessageHandler(guardHandler);
}

DisplayStartGuard::~DisplayStartGuard() {
    qInstallMessageHandler(previousHandler);
    // The previous handler is back in place before the replay, so replayed messages reach it
    // instead of the list being freed.
    const QList<HeldMessage> messages = std::move(*held);
    delete held;
    held = nullptr;
    for (const HeldMessage& message : messages) {
        // Only the category survives; file, line and function are not kept for the replay.
        const QMessageLogContext context(nullptr, 0, nullptr, message.category.constData());
        qt_message_output(message.type, context, message.text);
    }
}

} // namespace platform
