#include "platform/desktop/wakewatcher.h"

#include "base/logging.h"

#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusError>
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
constexpr const char* kProperties = "org.freedesktop.DBus.Properties";

// NetworkManager's NMState values.
enum NmState : uint {
    NmDisconnected = 20,
    NmDisconnecting = 30,
    NmConnectedLocal = 50,
    NmConnectedSite = 60,
    NmConnectedGlobal = 70,
};

// Asleep and connecting tell as little about the network as an unknown state.
QNetworkInformation::Reachability reachabilityOf(uint state) {
    using R = QNetworkInformation::Reachability;
    switch (state) {
    case NmDisconnected:
    case NmDisconnecting:
        return R::Disconnected;
    case NmConnectedLocal:
        return R::Local;
    case NmConnectedSite:
        return R::Site;
    case NmConnectedGlobal:
        return R::Online;
    default:
        return R::Unknown;
    }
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

// NetworkManager's state read over the system bus, bound to its bus name as logind's
// signal is. Not through Qt's network information: to load one backend it loads every
// backend plugin it finds, its GLib one among them, and with it GIO and what GIO pulls
// in, mapped for the life of the process.
void WakeWatcher::watchNetwork() {
    QDBusConnection bus = QDBusConnection::systemBus();
    if (!bus.isConnected() || !bus.interface()->isServiceRegistered(QLatin1String(kNmService))) {
        LOG_ERR_LINE("network changes not watched: NetworkManager not reachable\n");
        return;
    }
    watchingNetwork_ =
        bus.connect(QLatin1String(kNmService), QLatin1String(kNmPath), QLatin1String(kProperties),
                    QStringLiteral("PropertiesChanged"), this,
                    SLOT(slotNetworkPropertiesChanged(QString, QVariantMap, QStringList)));
    if (!watchingNetwork_) {
        LOG_ERR_LINE("network changes not watched: %s\n",
                     bus.lastError().message().toUtf8().constData());
        return;
    }
    askNetworkState(bus);
}

// Asked once the changes are subscribed to, so that none falls between the answer and
// the first change. The answer is where the network stands, not a change of it.
void WakeWatcher::askNetworkState(const QDBusConnection& bus) {
    QDBusMessage get =
        QDBusMessage::createMethodCall(QLatin1String(kNmService), QLatin1String(kNmPath),
                                       QLatin1String(kProperties), QStringLiteral("Get"));
    get << QLatin1String(kNmManager) << QStringLiteral("State");
    auto* call = new QDBusPendingCallWatcher(bus.asyncCall(get), this);
    connect(call, &QDBusPendingCallWatcher::finished, this, [this](QDBusPendingCallWatcher* done) {
        done->deleteLater();
        const QDBusPendingReply<QDBusVariant> reply = *done;
        if (!reply.isError())
            lastReachability_ = reachabilityOf(reply.value().variant().toUInt());
    });
}

void WakeWatcher::slotPrepareForSleep(bool sleeping) {
    if (!sleeping)
        Q_EMIT sigResumed();
}

void WakeWatcher::slotNetworkPropertiesChanged(const QString& interface, const QVariantMap& changed,
                                               const QStringList&) {
    const auto state = changed.constFind(QStringLiteral("State"));
    if (interface == QLatin1String(kNmManager) && state != changed.constEnd())
        reachabilityChanged(reachabilityOf(state->toUInt()));
}

// Only a return to online counts; a state learnt late (Unknown to Online) is no change
// of the network.
void WakeWatcher::reachabilityChanged(QNetworkInformation::Reachability reachability) {
    using R = QNetworkInformation::Reachability;
    const R before = lastReachability_;
    lastReachability_ = reachability;
    if (reachability == R::Online && before != R::Online && before != R::Unknown)
        Q_EMIT sigNetworkBack();
}
