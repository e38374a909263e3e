#pragma once

#include "tasks/taskbase.h"

#include <QMutex>

class CurrentDevice;

// Brings the current-device record up to date after a key may have been plugged in
// or pulled out. result is 0 when the run ended normally, -1 after a failure.
class DeviceTask : public TaskBase {
    Q_OBJECT

public:
    // currentDevice: owned by the caller, must outlive every run.
    explicit DeviceTask(CurrentDevice* currentDevice);
    ~DeviceTask() override;

    void reset() override;

protected:
    void doTask() override;

private:
    CurrentDevice* currentDevice_;
    QMutex lock_;
};
