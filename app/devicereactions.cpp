#include "app/startupcheck.h"
#include "app/zelnmessageapp.h"
#include "platform/named_mutex.h"
#include "ui/mainwindow.h"

#include <QTimer>

namespace {

// USB arrivals: the token service needs a moment before a new key shows in its slot
// list, and sometimes longer.
constexpr int kArrivalSettleMs = 1500;
constexpr int kArrivalRetryMs = 4000;

} // namespace

void ZELNMessageApp::startDeviceTask() {
    if (deviceTask_.isRunning()) {
        deviceRerunPending_ = true;
        return;
    }
    deviceTask_.start(false);
}

int ZELNMessageApp::currentDeviceState() const {
    return currentDevice_.state();
}

DevicePtr ZELNMessageApp::currentDevice() const {
    return currentDevice_.device();
}

// Called from the user action task's thread: one locked read of state and record.
bool ZELNMessageApp::isKeyInserted() const {
    return currentDevice_.insertedDevice() != nullptr;
}

void ZELNMessageApp::slotDeviceTaskStatusUpdate(Int iTaskType, TaskStatus newStats) {
    if (iTaskType != 0 || newStats != TaskIdle)
        return;
    const Int32 state = currentDevice_.state();
    if (state == CurrentDevice::StateNewKey || state == CurrentDevice::StateOtherKey) {
        const DevicePtr device = currentDevice_.device();
        if (deviceTask_.getResult() == 0 && device && device->pCert &&
            !device->pCert->sTrustId.empty()) {
            // The icon first: recording the use waits for the disk.
            if (mainWindow_)
                mainWindow_->showTrayIcon();
            recordCertUseWhenChecked(device);
            startUserMsgTask(device->pCert);
        }
    } else if (state != CurrentDevice::StateSameKey && mainWindow_) {
        // The same key still in changes nothing the user sees: the key is read again
        // after resume, network return and command 1228 too.
        mainWindow_->hideTrayIcon();
    }
    deviceTask_.reset();
    afterDeviceRun(state);
    releaseMemoryWhenQuiet();
    startBackgroundWork();
}

// One write a certificate, however often its key came back meanwhile.
void ZELNMessageApp::recordCertUseWhenChecked(const DevicePtr& device) {
    afterFileCheck("use " + device->pCert->sTrustId, [this, device] { recordCertUse(device); });
}

void ZELNMessageApp::afterDeviceRun(Int32 state) {
    const bool unchanged = state == CurrentDevice::StateSameKey ||
                           state == CurrentDevice::StateNoKey || state == CurrentDevice::StateNone;
    if (unchanged && arrivalRetriesLeft_ > 0) {
        --arrivalRetriesLeft_;
        QTimer::singleShot(kArrivalRetryMs, this, &ZELNMessageApp::startDeviceTask);
    } else if (!unchanged) {
        arrivalRetriesLeft_ = 0;
    }
    // Queued, so that every receiver of this run's end has seen it before the next
    // run reports its start.
    if (deviceRerunPending_) {
        deviceRerunPending_ = false;
        QTimer::singleShot(0, this, &ZELNMessageApp::startDeviceTask);
    }
}

bool ZELNMessageApp::certClientGone() {
    certClientRunning_ = isNamedMutexPresent(QString::fromUtf8(kCertClientLockName));
    return !certClientRunning_;
}

void ZELNMessageApp::slotDeviceArrived() {
    if (!certClientGone())
        return;
    arrivalRetriesLeft_ = 1;
    QTimer::singleShot(kArrivalSettleMs, this, &ZELNMessageApp::startDeviceTask);
}

void ZELNMessageApp::slotDeviceRemoved() {
    if (certClientGone())
        startDeviceTask();
}
