#pragma once

#include <QObject>

class QDBusPendingCallWatcher;

// Tells the client when the machine has come back from sleep (logind's
// PrepareForSleep(false) on the system bus) and when the network has come back
// (NetworkManager's state turning to globally connected again), so that it looks at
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
    void slotNetworkStateChanged(uint state);

private:
    void watchSleep();
    void watchNetwork();
    void readNetworkState();
    void takeFirstNetworkState(QDBusPendingCallWatcher* call);
    void stopWatchingNetwork();

    bool watchingSleep_ = false;
    bool watchingNetwork_ = false;
    // NetworkManager's NMState; 0 until it is known.
    uint networkState_ = 0;
};
