/*
 * Mirrors xfce4-notifyd's do-not-disturb setting by asking the xfconf daemon on the session bus.
 * The constructor subscribes to PropertyChanged, PropertyRemoved and to owner changes of the
 * daemon's name, then makes one blocking read, so isOn holds a real value once construction ends.
 * Later owner changes start a non-blocking read instead. Every source of a value (both reads and
 * both signals) goes through set, the only writer of on_.
 */
#include "platform/desktop/xfcedonotdisturb.h"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QDBusServiceWatcher>
#include <QDBusVariant>

namespace {

const QString kService = QStringLiteral("org.xfce.Xfconf");
const QString kPath = QStringLiteral("/org/xfce/Xfconf");
const QString kInterface = QStringLiteral("org.xfce.Xfconf");
const QString kChannel = QStringLiteral("xfce4-notifyd");
const QString kProperty = QStringLiteral("/do-not-disturb");

// The first read is made where the answer is needed at once; a running daemon answers
// in milliseconds, a hung one must not hold up the client.
constexpr int kFirstReadTimeoutMs = 500;
constexpr int kReadTimeoutMs = 2000;

QDBusMessage getProperty() {
    QDBusMessage get =
        QDBusMessage::createMethodCall(kService, kPath, kInterface, QStringLiteral("GetProperty"));
    get << kChannel << kProperty;
    // Where Xfce does not run, its settings daemon has no business starting.
    get.setAutoStartService(false);
    return get;
}

// A property that is not set, or no daemon: off.
bool valueOf(const QDBusMessage& reply) {
    if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty())
        return false;
    // The single reply argument arrives as a QDBusVariant; a value that is not boolean is
    // converted by QVariant's own rules.
    return reply.arguments().constFirst().value<QDBusVariant>().variant().toBool();
}

} // namespace

XfceDoNotDisturb::XfceDoNotDisturb(QObject* parent) : QObject(parent) {
    QDBusConnection bus = QDBusConnection::sessionBus();
    if (!bus.isConnected())
        return;
    // The subscriptions come before the first read, so a change made after the daemon answers
    // still reaches onPropertyChanged.
    bus.connect(kService, kPath, kInterface, QStringLiteral("PropertyChanged"), this,
                SLOT(onPropertyChanged(QString, QString, QDBusVariant)));
    bus.connect(kService, kPath, kInterface, QStringLiteral("PropertyRemoved"), this,
                SLOT(onPropertyRemoved(QString, QString)));
    auto* watcher =
        new QDBusServiceWatcher(kService, bus, QDBusServiceWatcher::WatchForOwnerChange, this);
    // This fires when the daemon appears, restarts or leaves. When it leaves, the read fails and
    // valueOf turns that into off.
    connect(watcher, &QDBusServiceWatcher::serviceOwnerChanged, this, [this] { readLater(); });
    readNow();
}

void XfceDoNotDisturb::readNow() {
    set(valueOf(
        QDBusConnection::sessionBus().call(getProperty(), QDBus::Block, kFirstReadTimeoutMs)));
}

void XfceDoNotDisturb::readLater() {
    auto* call = new QDBusPendingCallWatcher(
        QDBusConnection::sessionBus().asyncCall(getProperty(), kReadTimeoutMs), this);
    connect(call, &QDBusPendingCallWatcher::finished, this, [this](QDBusPendingCallWatcher* done) {
        done->deleteLater();
        set(valueOf(done->reply()));
    });
}

void XfceDoNotDisturb::onPropertyChanged(const QString& channel, const QString& property,
                                         const QDBusVariant& value) {
    // The signal names a channel and a property. Only this channel and property count; any other
    // is ignored.
    if (channel == kChannel && property == kProperty)
        set(value.variant().toBool());
}

void XfceDoNotDisturb::onPropertyRemoved(const QString& channel, const QString& property) {
    // A removed property counts as off, the same as one that was never set.
    if (channel == kChannel && property == kProperty)
        set(false);
}

void XfceDoNotDisturb::set(bool on) {
    // An unchanged value emits nothing. Because on_ starts false, a first read that finds off
    // emits nothing either.
    if (on == on_)
        return;
    on_ = on;
    Q_EMIT sigChanged(on);
}
