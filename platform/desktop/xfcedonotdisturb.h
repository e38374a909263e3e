#pragma once

#include <QObject>

class QDBusVariant;

// Xfce's do not disturb: xfce4-notifyd keeps it in xfconf (channel xfce4-notifyd,
// property /do-not-disturb), not in the notification service, and read from the
// xfconf daemon over the session bus and watched there. The first read waits briefly
// for the answer, so that the first question is answered as the desktop stands; the
// daemon is never started for it, and where none runs nothing is held back. When
// xfconf comes (back) the setting is read again.
class XfceDoNotDisturb : public QObject {
    Q_OBJECT

public:
    explicit XfceDoNotDisturb(QObject* parent = nullptr);

    bool isOn() const { return on_; }

Q_SIGNALS:
    void sigChanged(bool on);

private Q_SLOTS:
    void onPropertyChanged(const QString& channel, const QString& property,
                           const QDBusVariant& value);
    void onPropertyRemoved(const QString& channel, const QString& property);

private:
    void readNow();
    void readLater();
    void set(bool on);

    bool on_ = false;
};
