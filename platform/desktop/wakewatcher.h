#pragma once

#include <QNetworkInformation> // its Reachability alone: no backend is loaded
#include <QObject>

class QDBusConnection;

// Tells the client when the machine has come back from sleep (logind's
// PrepareForSleep(false) on the system bus) and when the network has come back
// (NetworkManager's state turning online again, on the same bus), so that it looks at
// the key and the service at once instead of at the next periodic fetch.
class WakeWatcher : public QObject {
    Q_OBJECT

public:
    explicit WakeWatcher(QObject* parent = nullptr);

    // Starts both watches; each that this machine cannot offer logs one line and
    // stays off.
    void start();
    bool isWatchingSleep() const { return watchingSleep_; }
    bool isWatchingNetwork() const { return watchingNetwork_; }

Q_SIGNALS:
    void sigResumed();
    void sigNetworkBack();

private Q_SLOTS:
    void slotPrepareForSleep(bool sleeping);
    void slotNetworkPropertiesChanged(const QString& interface, const QVariantMap& changed,
                                      const QStringList& invalidated);

private:
    void watchSleep();
    void watchNetwork();
    void askNetworkState(const QDBusConnection& bus);
    void reachabilityChanged(QNetworkInformation::Reachability reachability);

    bool watchingSleep_ = false;
    bool watchingNetwork_ = false;
    QNetworkInformation::Reachability lastReachability_ =
        QNetworkInformation::Reachability::Unknown;
};
