#include "device/lastdevice.h"

#include "base/logging.h"
#include "device/currentdevice.h"
#include "device/pkcs11module.h"

#include <QDateTime>
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace {

struct PresentToken {
    std::string id;
    CK_SLOT_ID slot = 0;
};

struct FirstSeen {
    std::int64_t ms = 0;
    std::uint64_t order = 0; // breaks ties between tokens found by one call
};

std::mutex gSeenLock;
std::map<std::string, FirstSeen> gSeen;
std::uint64_t gNextOrder = 0;

CK_RV slotList(CK_FUNCTION_LIST* p11, CK_BBOOL withToken, std::vector<CK_SLOT_ID>& slots) {
    for (;;) {
        CK_ULONG count = 0;
        if (const CK_RV rv = p11->C_GetSlotList(withToken, nullptr, &count); rv != CKR_OK)
            return rv;
        slots.resize(count);
        const CK_RV rv = p11->C_GetSlotList(withToken, slots.data(), &count);
        if (rv == CKR_BUFFER_TOO_SMALL)
            continue; // a key arrived between the two calls
        slots.resize(count);
        return rv;
    }
}

// Whether the token carries a signature certificate. Smart cards, security keys and
// other tokens that the module also reaches carry none and are no keys of this client.
bool isKey(CK_FUNCTION_LIST* p11, CK_SLOT_ID slot) {
    std::string label;
    uInt32 type = 0;
    GetLableInfo(kLabelSignatureCert, label, type);
    CK_SESSION_HANDLE session = CK_INVALID_HANDLE;
    if (p11->C_OpenSession(slot, CKF_SERIAL_SESSION, nullptr, nullptr, &session) != CKR_OK)
        return false; // pulled out meanwhile
    CK_OBJECT_CLASS cls = CKO_CERTIFICATE;
    CK_ATTRIBUTE query[] = {
        {CKA_CLASS, &cls, sizeof cls},
        {CKA_LABEL, label.data(), label.size()},
    };
    CK_OBJECT_HANDLE found = CK_INVALID_HANDLE;
    CK_ULONG count = 0;
    if (p11->C_FindObjectsInit(session, query, 2) == CKR_OK) {
        if (p11->C_FindObjects(session, &found, 1, &count) != CKR_OK)
            count = 0;
        p11->C_FindObjectsFinal(session);
    }
    p11->C_CloseSession(session);
    return count > 0;
}

// A slot that holds an uninitialised token (SoftHSM's spare slot, a blank key)
// carries no certificate and is no key of this client.
CK_RV presentTokens(CK_FUNCTION_LIST* p11, bool& anySlot, std::vector<PresentToken>& tokens) {
    std::vector<CK_SLOT_ID> slots;
    if (const CK_RV rv = slotList(p11, CK_FALSE, slots); rv != CKR_OK)
        return rv;
    anySlot = !slots.empty();
    if (const CK_RV rv = slotList(p11, CK_TRUE, slots); rv != CKR_OK)
        return rv;
    for (const CK_SLOT_ID slot : slots) {
        CK_TOKEN_INFO info{};
        if (p11->C_GetTokenInfo(slot, &info) != CKR_OK)
            continue; // pulled out meanwhile
        if (!(info.flags & CKF_TOKEN_INITIALIZED) || slot > UINT32_MAX || !isKey(p11, slot))
            continue;
        const std::string id = tokenIdentifier(info);
        const bool duplicate = std::any_of(tokens.begin(), tokens.end(),
                                           [&](const PresentToken& t) { return t.id == id; });
        if (!duplicate)
            tokens.push_back({id, slot});
    }
    return CKR_OK;
}

// Forgets the tokens that are gone, remembers the new ones and returns the present
// token seen first most recently.
const PresentToken& lastArrived(const std::vector<PresentToken>& tokens, FirstSeen& seen) {
    std::lock_guard guard(gSeenLock);
    std::erase_if(gSeen, [&](const auto& entry) {
        return std::none_of(tokens.begin(), tokens.end(),
                            [&](const PresentToken& t) { return t.id == entry.first; });
    });
    const std::int64_t now = QDateTime::currentMSecsSinceEpoch();
    for (const PresentToken& token : tokens)
        gSeen.try_emplace(token.id, FirstSeen{now, gNextOrder++});
    const PresentToken* last = &tokens.front();
    for (const PresentToken& token : tokens) {
        if (gSeen[token.id].order > gSeen[last->id].order)
            last = &token;
    }
    seen = gSeen[last->id];
    return *last;
}

} // namespace

int GetLastDeviceInfo(LastDeviceInfo* info) {
    const Pkcs11Use p11;
    if (p11.result() == Pkcs11Module::kLoadFailed) {
        LOG_ERR_LINE("PKCS#11 module not loaded: %s\n",
                     Pkcs11Module::instance().lastLoadError().c_str());
        return kModuleNotLoaded;
    }
    if (p11.result() != CKR_OK)
        return static_cast<int>(p11.result());
    bool anySlot = false;
    std::vector<PresentToken> tokens;
    if (const CK_RV rv = presentTokens(p11.functions(), anySlot, tokens); rv != CKR_OK)
        return static_cast<int>(rv);
    if (tokens.empty()) {
        std::lock_guard guard(gSeenLock);
        gSeen.clear();
        return anySlot ? kNoKeyPresent : kNoSlot;
    }
    FirstSeen seen;
    const PresentToken& last = lastArrived(tokens, seen);
    *info = LastDeviceInfo{};
    std::strncpy(info->szDeviceId, last.id.c_str(), sizeof info->szDeviceId - 1);
    info->uDevType = static_cast<uInt32>(last.slot);
    info->arrivalMs = seen.ms;
    return 0;
}
