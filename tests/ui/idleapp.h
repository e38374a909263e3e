#pragma once

#include "ui/appoperations.h"

// An AppOperations that asks nothing of the client: no key, and every request
// dropped. Tests and benchmarks override only the calls they watch.
class IdleApp : public AppOperations {
public:
    int currentDeviceState() const override { return 0; }
    DevicePtr currentDevice() const override { return nullptr; }
    void showNotifyView() override {}
    void showMessageView(MessagePtr) override {}
    void showMessages() override {}
    void showAllMessageView(bool, CertPtr) override {}
    void showMessageMgr() override {}
    void showCertMessageMgr(CertPtr) override {}
    void showCertMgr() override {}
    void closeAllViews() override {}
    void activateOpenView() override {}
    void deleteCerts(const IdList&) override {}
    void deleteMessages(const IdList&) override {}
    void startAllMsgTask() override {}
    void startMessageFeedbackTask(MessagePtr, int) override {}
    void startUserActionTask(int, const QString&) override {}
};
