#include "platform/desktop/wakewatcher.h"

#include "base/logging.h"

#include <QDBusConnection>
#include <QDBusError>

namespace {

constexpr const char* kLogindService = "org.freedesktop.login1";
constexpr const char* kLogindPath = "/org/freedesktop/login1";
constexpr const char* kLogindManager = "org.freedesktop.login1.Manager";

} // namespace

WakeWatcher::WakeWatcher(QObject* parent) : QObject(parent) {}

void WakeWatcher::start() {
    watchSleep();
    watchNetwork();
}

// Bound to logind's bus name: only its owner's signal counts, not any program on the
// system bus that sends one of the same name.
void WakeWatcher::watchSleep() {
    QDBusConnection bus = QDBusConnection::systemBus();
    if (!bus.isConnected()) {
        LOG_ERR_LINE("resume not watched: no system bus (%s)\n",
                     bus.lastError().message().toUtf8().constData());
        return;
    }
    watchingSleep_ = bus.connect(QLatin1String(kLogindService), QLatin1String(kLogindPath),
                                 QLatin1String(kLogindManager), QStringLiteral("PrepareForSleep"),
                                 this, SLOT(slotPrepareForSleep(bool)));
    if (!watchingSleep_)
        LOG_ERR_LINE("resume not watched: %s\n", bus.lastError().message().toUtf8().constData());
}

// Qt's NetworkManager backend talks D-Bus only; its GLib one would bring GIO's own
// threads and modules into the process for the same answer.
void WakeWatcher::watchNetwork() {
    if (!QNetworkInformation::loadBackendByName(u"networkmanager")) {
        LOG_ERR_LINE("network changes not watched: NetworkManager not reachable\n");
        return;
    }
    QNetworkInformation* info = QNetworkInformation::instance();
    lastReachability_ = info->reachability();
    connect(info, &QNetworkInformation::reachabilityChanged, this,
            &WakeWatcher::slotReachabilityChanged);
    watchingNetwork_ = true;
}

void WakeWatcher::slotPrepareForSleep(bool sleeping) {
    if (!sleeping)
        Q_EMIT sigResumed();
}

// Only a return to online counts; a backend that learns the first state late
// (Unknown to Online) reports no change of the network.
void WakeWatcher::slotReachabilityChanged(QNetworkInformation::Reachability reachability) {
    using R = QNetworkInformation::Reachability;
    const R before = lastReachability_;
    lastReachability_ = reachability;
    if (reachability == R::Online && before != R::Online && before != R::Unknown)
        Q_EMIT sigNetworkBack();
}
