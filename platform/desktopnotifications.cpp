#include "platform/desktopnotifications.h"

#include <QDBusConnection>
#include <QDBusInterface>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QDBusServiceWatcher>
#include <QVariantMap>
#include <utility>

namespace {

const QString kService = QStringLiteral("org.freedesktop.Notifications");
const QString kPath = QStringLiteral("/org/freedesktop/Notifications");
const QString kInterface = QStringLiteral("org.freedesktop.Notifications");

// Like the popup, the notification stays until the user answers it.
constexpr int kNeverExpires = 0;
constexpr uchar kUrgencyNormal = 1;

QDBusMessage methodCall(const QString& method) {
    return QDBusMessage::createMethodCall(kService, kPath, kInterface, method);
}

QStringList flatActions(const QList<QPair<QString, QString>>& actions) {
    QStringList flat;
    for (const auto& [key, label] : actions)
        flat << key << label;
    return flat;
}

} // namespace

DesktopNotifications::DesktopNotifications(QObject* parent) : QObject(parent) {
    QDBusConnection bus = QDBusConnection::sessionBus();
    if (!bus.isConnected())
        return;
    // Connected through the well-known name: the bus delivers only what its
    // current owner sends.
    bus.connect(kService, kPath, kInterface, QStringLiteral("ActionInvoked"), this,
                SLOT(onActionInvoked(uint, QString)));
    bus.connect(kService, kPath, kInterface, QStringLiteral("NotificationClosed"), this,
                SLOT(onNotificationClosed(uint, uint)));
    // A service that restarts forgets our notification without telling.
    serviceWatcher_ =
        new QDBusServiceWatcher(kService, bus, QDBusServiceWatcher::WatchForOwnerChange, this);
    connect(serviceWatcher_, &QDBusServiceWatcher::serviceOwnerChanged, this,
            &DesktopNotifications::onServiceGone);
}

DesktopNotifications::~DesktopNotifications() = default;

void DesktopNotifications::show(const Notice& notice) {
    if (state_ != Idle)
        return;
    QDBusConnection bus = QDBusConnection::sessionBus();
    if (!bus.isConnected()) {
        fail(QStringLiteral("no session bus"));
        return;
    }
    state_ = Sending;
    closeWhenShown_ = false;
    pending_ = notice;
    if (capabilitiesKnown_) {
        sendNotify();
        return;
    }
    auto* call = new QDBusPendingCallWatcher(
        bus.asyncCall(methodCall(QStringLiteral("GetCapabilities"))), this);
    connect(call, &QDBusPendingCallWatcher::finished, this, &DesktopNotifications::onCapabilities);
}

void DesktopNotifications::onCapabilities(QDBusPendingCallWatcher* call) {
    call->deleteLater();
    QDBusPendingReply<QStringList> reply = *call;
    if (reply.isError()) {
        fail(reply.error().message());
        return;
    }
    capabilitiesKnown_ = true;
    bodyMarkup_ = reply.value().contains(QStringLiteral("body-markup"));
    sendNotify();
}

void DesktopNotifications::sendNotify() {
    // Message text is the sender's: where the service reads markup it must stay text.
    const QString body = bodyMarkup_ ? pending_.body.toHtmlEscaped() : pending_.body;
    QVariantMap hints;
    hints.insert(QStringLiteral("urgency"), QVariant::fromValue(kUrgencyNormal));
    QDBusMessage message = methodCall(QStringLiteral("Notify"));
    message << pending_.appName << uint(0) << QString() << pending_.summary << body
            << flatActions(pending_.actions) << hints << kNeverExpires;
    auto* call =
        new QDBusPendingCallWatcher(QDBusConnection::sessionBus().asyncCall(message), this);
    connect(call, &QDBusPendingCallWatcher::finished, this, &DesktopNotifications::onNotifyAnswer);
}

void DesktopNotifications::onNotifyAnswer(QDBusPendingCallWatcher* call) {
    call->deleteLater();
    QDBusPendingReply<uint> reply = *call;
    if (reply.isError()) {
        fail(reply.error().message());
        return;
    }
    id_ = reply.value();
    state_ = Shown;
    Q_EMIT sigShown();
    if (closeWhenShown_)
        close();
    else
        replayEarlyAnswers();
}

void DesktopNotifications::replayEarlyAnswers() {
    const QList<EarlyAnswer> early = std::exchange(early_, {});
    for (const EarlyAnswer& answer : early) {
        if (answer.actionKey.isEmpty())
            onNotificationClosed(answer.id, 0);
        else
            onActionInvoked(answer.id, answer.actionKey);
    }
}

void DesktopNotifications::close() {
    if (state_ == Sending) {
        closeWhenShown_ = true;
        return;
    }
    if (state_ != Shown)
        return;
    QDBusMessage message = methodCall(QStringLiteral("CloseNotification"));
    message << id_;
    QDBusConnection::sessionBus().asyncCall(message);
    finish();
}

void DesktopNotifications::onActionInvoked(uint id, const QString& key) {
    if (state_ == Sending && !key.isEmpty())
        early_.append({id, key});
    if (state_ != Shown || id != id_)
        return;
    Q_EMIT sigActionInvoked(key);
}

void DesktopNotifications::onNotificationClosed(uint id, uint /*reason*/) {
    if (state_ == Sending)
        early_.append({id, QString()});
    if (state_ != Shown || id != id_)
        return;
    finish();
}

void DesktopNotifications::onServiceGone() {
    capabilitiesKnown_ = false;
    if (state_ == Shown)
        finish();
}

void DesktopNotifications::fail(const QString& error) {
    state_ = Idle;
    early_.clear();
    Q_EMIT sigFailed(error);
}

void DesktopNotifications::finish() {
    state_ = Idle;
    id_ = 0;
    early_.clear();
    Q_EMIT sigClosed();
}
