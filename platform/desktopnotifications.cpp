#include "platform/desktopnotifications.h"

#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusInterface>
#include <QDBusMetaType>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QDBusServiceWatcher>
#include <QDBusVariant>
#include <QDeadlineTimer>
#include <QThread>
#include <QTimer>
#include <QVariantMap>
#include <utility>

namespace {

const QString kService = QStringLiteral("org.freedesktop.Notifications");
const QString kPath = QStringLiteral("/org/freedesktop/Notifications");
const QString kInterface = QStringLiteral("org.freedesktop.Notifications");
const QString kProperties = QStringLiteral("org.freedesktop.DBus.Properties");
const QString kInhibited = QStringLiteral("Inhibited");

// Bounds the wait for the service at the end only: the withdrawal must leave before
// the connection closes, and a hung service must not hold the end up for long.
constexpr int kCloseAtEndTimeoutMs = 1000;

// A service that is installed but never starts (its desktop is not running) keeps the
// bus waiting on its activation far longer than the user waits for a notice: past
// this the popup shows instead.
constexpr int kServiceAnswerTimeoutMs = 2000;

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

// The image-data hint's structure, (iiibiiay).
struct NotifyImageData {
    int width = 0;
    int height = 0;
    int rowStride = 0;
    bool hasAlpha = true;
    int bitsPerSample = 8;
    int channels = 4;
    QByteArray data;
};
Q_DECLARE_METATYPE(NotifyImageData)

QDBusArgument& operator<<(QDBusArgument& argument, const NotifyImageData& image) {
    argument.beginStructure();
    argument << image.width << image.height << image.rowStride << image.hasAlpha
             << image.bitsPerSample << image.channels << image.data;
    argument.endStructure();
    return argument;
}

const QDBusArgument& operator>>(const QDBusArgument& argument, NotifyImageData& image) {
    argument.beginStructure();
    argument >> image.width >> image.height >> image.rowStride >> image.hasAlpha >>
        image.bitsPerSample >> image.channels >> image.data;
    argument.endStructure();
    return argument;
}

namespace {

QVariant imageHint(const DesktopNotifications::Notice::Image& image) {
    [[maybe_unused]] static const QMetaType registered = qDBusRegisterMetaType<NotifyImageData>();
    NotifyImageData data;
    data.width = image.width;
    data.height = image.height;
    data.rowStride = image.rowStride;
    data.data = image.rgba;
    return QVariant::fromValue(data);
}

} // namespace

// The bus is first met from the event loop: connecting and subscribing are round trips
// that the client's start, on its way to the tray icon, does not wait for.
DesktopNotifications::DesktopNotifications(QObject* parent) : QObject(parent) {
    QTimer::singleShot(0, this, &DesktopNotifications::watchService);
}

void DesktopNotifications::watchService() {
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
    bus.connect(kService, kPath, kProperties, QStringLiteral("PropertiesChanged"), this,
                SLOT(onPropertiesChanged(QString, QVariantMap, QStringList)));
    queryInhibited();
}

// Its buttons would lead nowhere once this end of them is gone.
DesktopNotifications::~DesktopNotifications() {
    const uint id = idAtTheEnd();
    if (id == 0)
        return;
    QDBusMessage message = methodCall(QStringLiteral("CloseNotification"));
    message << id;
    QDBusConnection::sessionBus().call(message, QDBus::Block, kCloseAtEndTimeoutMs);
}

// A notification whose id has not come back yet is shown all the same: its answer
// arrives on the bus's own thread, without this one's event loop, and is waited for
// briefly.
uint DesktopNotifications::idAtTheEnd() const {
    if (state_ == Shown)
        return id_;
    if (state_ != Sending || !notifyCall_)
        return 0;
    const QDeadlineTimer deadline(kCloseAtEndTimeoutMs);
    while (!notifyCall_->isFinished() && !deadline.hasExpired())
        QThread::msleep(10);
    const QDBusPendingReply<uint> reply = *notifyCall_;
    return reply.isFinished() && reply.isValid() ? reply.value() : 0;
}

void DesktopNotifications::queryInhibited() {
    QDBusMessage get =
        QDBusMessage::createMethodCall(kService, kPath, kProperties, QStringLiteral("Get"));
    get << kInterface << kInhibited;
    auto* call = new QDBusPendingCallWatcher(
        QDBusConnection::sessionBus().asyncCall(get, kServiceAnswerTimeoutMs), this);
    connect(call, &QDBusPendingCallWatcher::finished, this,
            &DesktopNotifications::onInhibitedAnswer);
}

// A service without the property answers with an error: it never holds back.
void DesktopNotifications::onInhibitedAnswer(QDBusPendingCallWatcher* call) {
    call->deleteLater();
    QDBusPendingReply<QDBusVariant> reply = *call;
    setInhibited(!reply.isError() && reply.value().variant().toBool());
}

void DesktopNotifications::onPropertiesChanged(const QString& interfaceName,
                                               const QVariantMap& changed,
                                               const QStringList& invalidated) {
    if (interfaceName != kInterface)
        return;
    if (changed.contains(kInhibited))
        setInhibited(changed.value(kInhibited).toBool());
    else if (invalidated.contains(kInhibited))
        queryInhibited();
}

void DesktopNotifications::setInhibited(bool inhibited) {
    if (inhibited == inhibited_)
        return;
    inhibited_ = inhibited;
    Q_EMIT sigInhibitedChanged(inhibited);
}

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
        bus.asyncCall(methodCall(QStringLiteral("GetCapabilities")), kServiceAnswerTimeoutMs),
        this);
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
    if (!pending_.desktopEntry.isEmpty())
        hints.insert(QStringLiteral("desktop-entry"), pending_.desktopEntry);
    if (!pending_.image.rgba.isEmpty())
        hints.insert(QStringLiteral("image-data"), imageHint(pending_.image));
    QDBusMessage message = methodCall(QStringLiteral("Notify"));
    message << pending_.appName << uint(0) << pending_.icon << pending_.summary << body
            << flatActions(pending_.actions) << hints << kNeverExpires;
    notifyCall_ =
        new QDBusPendingCallWatcher(QDBusConnection::sessionBus().asyncCall(message), this);
    connect(notifyCall_, &QDBusPendingCallWatcher::finished, this,
            &DesktopNotifications::onNotifyAnswer);
}

void DesktopNotifications::onNotifyAnswer(QDBusPendingCallWatcher* call) {
    call->deleteLater();
    notifyCall_ = nullptr;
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
    // The next service may hold back, or not, from the start.
    queryInhibited();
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
