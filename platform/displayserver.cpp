#include "platform/displayserver.h"

#include <QByteArray>
#include <QtGlobal>

namespace platform {

bool preferXWayland() {
    if (qEnvironmentVariableIsSet("QT_QPA_PLATFORM") ||
        qEnvironmentVariableIsEmpty("WAYLAND_DISPLAY") || qEnvironmentVariableIsEmpty("DISPLAY"))
        return false;
    return qputenv("QT_QPA_PLATFORM", QByteArrayLiteral("xcb;wayland"));
}

void forgetDisplayChoice() {
    qunsetenv("QT_QPA_PLATFORM");
}

} // namespace platform
