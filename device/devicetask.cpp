#include "device/devicetask.h"

#include "base/logging.h"
#include "base/xexception.h"
#include "device/currentdevice.h"
#include "device/pkcs11module.h"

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
    // One initialisation for the whole run: p11-kit's proxy numbers its slots afresh
    // on each, and the slot in which the key was found must still hold it when its
    // certificate is read. A module that does not load is reported by the first step.
    const Pkcs11Use module;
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
