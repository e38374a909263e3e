#include "platform/desktop/wakewatcher.h"

#include "base/logging.h"

#include <QDBusConnection>
#include <QDBusError>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QDBusVariant>

namespace {

constexpr const char* kLogindService = "org.freedesktop.login1";
constexpr const char* kLogindPath = "/org/freedesktop/login1";
constexpr const char* kLogindManager = "org.freedesktop.login1.Manager";

constexpr const char* kNmService = "org.freedesktop.NetworkManager";
constexpr const char* kNmPath = "/org/freedesktop/NetworkManager";
constexpr const char* kNmManager = "org.freedesktop.NetworkManager";

// NetworkManager's NMState values: connected with full access to the Internet, and
// the states that are known not to be (disconnected, disconnecting, connecting,
// local only, site only). Anything else, asleep included, says nothing either way.
constexpr uint kNmConnectedGlobal = 70;
constexpr uint kNmFirstKnownOffline = 20;
constexpr uint kNmLastKnownOffline = 60;

bool isKnownOffline(uint state) {
    return state >= kNmFirstKnownOffline && state <= kNmLastKnownOffline && state % 10 == 0;
}

void logNetworkNotWatched() {
    LOG_ERR_LINE("network changes not watched: NetworkManager not reachable\n");
}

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

// Bound to NetworkManager's bus name as the sleep watch is to logind's. Subscribing
// first and reading the state after means no change falls between the two.
void WakeWatcher::watchNetwork() {
    QDBusConnection bus = QDBusConnection::systemBus();
    watchingNetwork_ =
        bus.isConnected() &&
        bus.connect(QLatin1String(kNmService), QLatin1String(kNmPath), QLatin1String(kNmManager),
                    QStringLiteral("StateChanged"), this, SLOT(slotNetworkStateChanged(uint)));
    if (!watchingNetwork_) {
        logNetworkNotWatched();
        return;
    }
    readNetworkState();
}

// Asked without waiting: start-up does not hang on a slow or absent NetworkManager,
// and an absent one is not started for us.
void WakeWatcher::readNetworkState() {
    QDBusMessage get = QDBusMessage::createMethodCall(
        QLatin1String(kNmService), QLatin1String(kNmPath),
        QStringLiteral("org.freedesktop.DBus.Properties"), QStringLiteral("Get"));
    get << QLatin1String(kNmManager) << QStringLiteral("State");
    get.setAutoStartService(false);
    auto* call = new QDBusPendingCallWatcher(QDBusConnection::systemBus().asyncCall(get), this);
    connect(call, &QDBusPendingCallWatcher::finished, this,
            [this](QDBusPendingCallWatcher* done) { takeFirstNetworkState(done); });
}

void WakeWatcher::takeFirstNetworkState(QDBusPendingCallWatcher* call) {
    call->deleteLater();
    const QDBusPendingReply<QDBusVariant> reply = *call;
    if (reply.isError()) {
        logNetworkNotWatched();
        stopWatchingNetwork();
        return;
    }
    bool isNumber = false;
    const uint state = reply.value().variant().toUInt(&isNumber);
    // A change heard while the answer was on its way is newer than the answer.
    if (isNumber && networkState_ == 0)
        networkState_ = state;
}

void WakeWatcher::stopWatchingNetwork() {
    if (!watchingNetwork_)
        return;
    QDBusConnection::systemBus().disconnect(
        QLatin1String(kNmService), QLatin1String(kNmPath), QLatin1String(kNmManager),
        QStringLiteral("StateChanged"), this, SLOT(slotNetworkStateChanged(uint)));
    watchingNetwork_ = false;
}

void WakeWatcher::slotPrepareForSleep(bool sleeping) {
    if (!sleeping)
        Q_EMIT sigResumed();
}

// Only a return to online from a state known not to be counts: a first state learnt
// late (unknown to online) is no change of the network.
void WakeWatcher::slotNetworkStateChanged(uint state) {
    const uint before = networkState_;
    networkState_ = state;
    if (state == kNmConnectedGlobal && isKnownOffline(before))
        Q_EMIT sigNetworkBack();
}
