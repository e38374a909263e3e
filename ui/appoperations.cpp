/*
 * Keeps the one installed AppOperations in a file-scope pointer. remove() clears it only when
 * given the object that is installed, so removing an old object leaves a newer one in place.
 */
#include "ui/appoperations.h"

#include "device/currentdevice.h"

namespace {
// GUI thread only, like every call through it.
AppOperations* gInstalled = nullptr;
} // namespace

AppOperations* AppOperations::instance() {
    return gInstalled;
}

void AppOperations::install(AppOperations* operations) {
    gInstalled = operations;
}

void AppOperations::remove(AppOperations* operations) {
    if (gInstalled == operations)
        gInstalled = nullptr;
}

DevicePtr AppOperations::insertedDevice() const {
    return CurrentDevice::isKeyPresent(currentDeviceState()) ? currentDevice() : nullptr;
}
