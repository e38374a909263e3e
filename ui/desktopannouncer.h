#pragma once

#include "ui/unreadnotice.h"

#include <QObject>

class BannerSetting;
class DesktopNotifications;
class XfceDoNotDisturb;

// Announces unread messages through the desktop's notification service where the
// popup cannot rise: the popup's texts, and its choices as the notification's
// actions, carried out and reported as the popup's are.
class DesktopAnnouncer : public QObject {
    Q_OBJECT

public:
    explicit DesktopAnnouncer(QObject* parent = nullptr);
    ~DesktopAnnouncer() override;

    // Like the popup: nothing while an announcement is up or nothing is unread.
    void announce();
    bool isActive() const;
    // Withdraws the announcement once what it shows is read elsewhere: nothing is
    // unread any more, or the message it names is.
    void withdrawIfRead();
    // The desktop is in do not disturb (the notification service holds notifications
    // back, GNOME shows no banners, or Xfce's do not disturb is on): nothing should
    // rise in front of the user. GNOME's and Xfce's settings are opened and watched
    // from the first question on.
    bool doNotDisturb();

Q_SIGNALS:
    // The service is missing or refused: the caller raises the popup instead.
    void sigUnavailable();
    // Do not disturb ended: what waited unread may be announced now.
    void sigDoNotDisturbEnded();

private Q_SLOTS:
    void onFailed(const QString& error);
    void onAction(const QString& key);
    void onDoNotDisturbChanged();

private:
    BannerSetting* banners();
    XfceDoNotDisturb* xfce();

    DesktopNotifications* notifications_;
    // Opening it loads GIO's settings back end, which on dconf starts a thread of its
    // own: an idle client that never announces anything does without.
    BannerSetting* banners_ = nullptr;
    XfceDoNotDisturb* xfce_ = nullptr;
    UnreadNotice notice_;
    bool failureLogged_ = false;
};
