#include "device/devicetask.h"

#include "app/logging.h"
#include "app/xexception.h"
#include "device/currentdevice.h"

#include <QMutexLocker>

DeviceTask::DeviceTask(CurrentDevice* currentDevice)
    : TaskBase(nullptr), currentDevice_(currentDevice) {
    setTaskType(0);
}

DeviceTask::~DeviceTask() {
    // The body uses the record and the key library; neither may go while it runs.
    wait();
}

void DeviceTask::reset() {
    result = 0;
    TaskBase::reset();
}

void DeviceTask::doTask() {
    QMutexLocker guard(&lock_);
    try {
        switch (currentDevice_->refreshState()) {
        case CurrentDevice::StateNewKey:
        case CurrentDevice::StateSameKey:
        // A key that replaced the known one is read at once, like a new key, so that
        // swapping keys fetches the new holder's messages without another event.
        case CurrentDevice::StateOtherKey:
            if (!currentDevice_->readCertificate())
                currentDevice_->clear();
            break;
        case CurrentDevice::StateKeyGone:
        case CurrentDevice::StateNoKey:
            currentDevice_->clear();
            break;
        default:
            break;
        }
    } catch (const XException& e) {
        reportException(e);
        result = -1;
    }
}
