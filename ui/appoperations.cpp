#include "ui/appoperations.h"

#include "device/currentdevice.h"
#include "store/messagestore.h"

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

void AppOperations::setMessageStatus(const MessagePtr& message, Int status) {
    if (message)
        MessageStore().SetMessageStatus(message->uMID, status);
}

void AppOperations::deleteMessagesOfTrustIds(const std::vector<string_t>& trustIds) {
    {
        MessageStore store;
        for (const string_t& trustId : trustIds)
            store.DeleteMessagesOfTrustId(trustId);
    }
    notifyTablesChanged();
}
