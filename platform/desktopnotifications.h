#pragma once

#include <QByteArray>
#include <QList>
#include <QObject>
#include <QPair>
#include <QString>
#include <QStringList>
#include <QVariantMap>

class QDBusPendingCallWatcher;
class QDBusServiceWatcher;

// One notification at a time through the desktop's notification service
// (org.freedesktop.Notifications on the session bus). Every call is asynchronous: a
// hung service never stalls the caller. Only the service's own signals about the
// notification this object raised are passed on. A service that does not answer the
// first question within a short bound counts as missing.
class DesktopNotifications : public QObject {
    Q_OBJECT

public:
    struct Notice {
        QString appName;
        QString summary;
        // Plain text; escaped here where the service reads markup.
        QString body;
        // Pairs of action key and the label the user sees; "default" is the click
        // on the notification itself.
        QList<QPair<QString, QString>> actions;
        // The icon's theme name or file path, and the desktop entry (without
        // ".desktop") the service files the notification under.
        QString icon;
        QString desktopEntry;
        // The icon's pixels, 8-bit RGBA rows: servers that cannot find the icon by
        // name (a client run from its build, a server that looks in fixed folders
        // only) show these. None when empty.
        struct Image {
            int width = 0;
            int height = 0;
            int rowStride = 0;
            QByteArray rgba;
        } image;
    };

    explicit DesktopNotifications(QObject* parent = nullptr);
    ~DesktopNotifications() override;

    // Raises the notice; the service's answer comes as sigShown or sigFailed.
    void show(const Notice& notice);
    // Withdraws the notification if one is raised or on its way.
    void close();
    // A notification of ours is on its way or shown.
    bool isActive() const { return state_ != Idle; }
    // The service holds notifications back (do not disturb); false where the service
    // has no such property.
    bool isInhibited() const { return inhibited_; }

Q_SIGNALS:
    void sigShown();
    void sigFailed(const QString& error);
    void sigActionInvoked(const QString& key);
    // The notification went, by the user, by expiry, or with the service itself.
    void sigClosed();
    void sigInhibitedChanged(bool inhibited);

private Q_SLOTS:
    void onCapabilities(QDBusPendingCallWatcher* call);
    void onNotifyAnswer(QDBusPendingCallWatcher* call);
    void onActionInvoked(uint id, const QString& key);
    void onNotificationClosed(uint id, uint reason);
    void onServiceGone();
    void onInhibitedAnswer(QDBusPendingCallWatcher* call);
    void onPropertiesChanged(const QString& interfaceName, const QVariantMap& changed,
                             const QStringList& invalidated);

private:
    enum State { Idle, Sending, Shown };

    void watchService();
    void sendNotify();
    void queryInhibited();
    uint idAtTheEnd() const;
    void setInhibited(bool inhibited);
    void fail(const QString& error);
    void finish();

    // An answer of the service (an action, a close) that came in before the id of our
    // notification did: the call's reply and the signal travel separately.
    struct EarlyAnswer {
        uint id;
        QString actionKey; // empty: closed
    };

    void replayEarlyAnswers();

    State state_ = Idle;
    uint id_ = 0;
    QList<EarlyAnswer> early_;
    bool closeWhenShown_ = false;
    bool capabilitiesKnown_ = false;
    bool bodyMarkup_ = false;
    bool inhibited_ = false;
    Notice pending_;
    // The Notify call under way, whose answer is the id of our notification.
    QDBusPendingCallWatcher* notifyCall_ = nullptr;
    QDBusServiceWatcher* serviceWatcher_ = nullptr;
};
