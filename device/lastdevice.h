#pragma once

#include "base/types.h"

#include <cstdint>

// What GetLastDeviceInfo reports about the key inserted last.
struct LastDeviceInfo {
    char szDeviceId[512] = {};  // manufacturer, model and serial number; NUL-terminated
    uInt32 uDevType = 0;        // the PKCS#11 slot id
    std::int64_t arrivalMs = 0; // when this client first saw the key, ms since 1970 UTC
};

// Codes of GetLastDeviceInfo beyond 0 (info filled).
constexpr int kNoKeyPresent = -1;
constexpr int kNoSlot = -3;
// The PKCS#11 module could not be loaded (the cause is logged). A failing PKCS#11
// call returns its CKR_* code instead.
constexpr int kModuleNotLoaded = -2;

// Among the slots holding a key (a token with a signature certificate), the one whose token this
// client saw first most recently. A token counts as seen from the first call that finds it until a
// call no longer finds it. Only the device task calls it.
int GetLastDeviceInfo(LastDeviceInfo* info);
