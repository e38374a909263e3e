#include "platform/usb_watcher.h"

#include "base/logging.h"

#include <QSocketNotifier>
#include <cstring>
#include <libudev.h>
#include <unistd.h>

namespace {

// Present while the udev daemon runs. Without it a monitor can still be made but is
// never told anything, so its absence is the only sign of a watcher that cannot work.
constexpr auto kUdevControl = "/run/udev/control";

} // namespace

UsbWatcher::UsbWatcher(QObject* parent) : QObject(parent) {}

UsbWatcher::~UsbWatcher() {
    stop();
}

bool UsbWatcher::start() {
    if (notifier_)
        return true;
    if (::access(kUdevControl, F_OK) != 0) {
        LOG_ERR_LINE("udev is not running (%s missing): USB keys are noticed only on request\n",
                     kUdevControl);
        return false;
    }
    udev_ = udev_new();
    if (udev_)
        monitor_ = udev_monitor_new_from_netlink(udev_, "udev");
    if (!monitor_ ||
        udev_monitor_filter_add_match_subsystem_devtype(monitor_, "usb", "usb_device") < 0 ||
        udev_monitor_enable_receiving(monitor_) < 0) {
        LOG_ERR_LINE("udev monitor for USB devices could not be set up\n");
        stop();
        return false;
    }
    notifier_ = new QSocketNotifier(udev_monitor_get_fd(monitor_), QSocketNotifier::Read, this);
    connect(notifier_, &QSocketNotifier::activated, this, &UsbWatcher::slotReadEvent);
    return true;
}

void UsbWatcher::stop() {
    delete notifier_;
    notifier_ = nullptr;
    if (monitor_)
        udev_monitor_unref(monitor_);
    monitor_ = nullptr;
    if (udev_)
        udev_unref(udev_);
    udev_ = nullptr;
}

void UsbWatcher::slotReadEvent() {
    // One notification may stand for several queued events.
    while (udev_device* device = udev_monitor_receive_device(monitor_)) {
        const char* action = udev_device_get_action(device);
        if (action && std::strcmp(action, "add") == 0)
            Q_EMIT sigDeviceArrived();
        else if (action && std::strcmp(action, "remove") == 0)
            Q_EMIT sigDeviceRemoved();
        udev_device_unref(device);
    }
}
