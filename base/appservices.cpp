#include "base/appservices.h"

#include "base/logging.h"

#include <mutex>

namespace {

// Held for the whole call into the installed object, so remove() cannot return while
// another thread is still inside it.
std::mutex gLock;
AppServices* gInstalled = nullptr;

} // namespace

void AppServices::install(AppServices* services) {
    std::lock_guard guard(gLock);
    gInstalled = services;
}

void AppServices::remove(AppServices* services) {
    std::lock_guard guard(gLock);
    if (gInstalled == services)
        gInstalled = nullptr;
}

bool AppServices::keyInserted() {
    std::lock_guard guard(gLock);
    return gInstalled && gInstalled->isKeyInserted();
}

void AppServices::stepFailed(const char* text) {
    std::unique_lock guard(gLock);
    if (gInstalled) {
        gInstalled->reportStepFailure(text);
        return;
    }
    guard.unlock();
    LOG_ERR_LINE("%s\n", text);
}
