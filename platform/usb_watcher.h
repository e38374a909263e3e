#pragma once

#include <QObject>

class QSocketNotifier;
struct udev;
struct udev_monitor;

// Reports USB devices being plugged in and pulled out, from udev, on the thread that
// owns the object (the GUI thread). Every USB device counts: whether it is a key is
// found out by the device task.
class UsbWatcher : public QObject {
    Q_OBJECT

public:
    explicit UsbWatcher(QObject* parent = nullptr);
    ~UsbWatcher() override;

    // Starts listening. Without a reachable udev (containers often have none) it logs
    // that, listens to nothing and returns false; the client then learns about keys
    // only from its other triggers.
    bool start();
    bool isWatching() const { return notifier_ != nullptr; }

Q_SIGNALS:
    void sigDeviceArrived();
    void sigDeviceRemoved();

private Q_SLOTS:
    void slotReadEvent();

private:
    void stop();

    udev* udev_ = nullptr;
    udev_monitor* monitor_ = nullptr;
    QSocketNotifier* notifier_ = nullptr;
};
