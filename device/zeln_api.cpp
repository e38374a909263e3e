/*
 * Drives the key library over the hosted PKCS#11 module. ZELN_SetDeviceType and ZELN_SetDeviceId
 * only record the slot and token identifier in the shared gKey. ZELN_Initialize then opens a
 * module bracket and one session on that slot. ZELN_ReadLabel reads objects through that session,
 * and ZELN_Finalize closes both the session and the bracket. ZELN_GetInfoByOID needs no session:
 * it holds only the key host and has it parse the certificate. The zelnapi wrappers turn nonzero
 * codes into XException, and ZelnSession runs set, set, initialise in its constructor and finalise
 * at close() or destruction.
 */
#include "device/zeln_api.h"

#include "base/logging.h"
#include "base/textcodec.h"
#include "base/xexception.h"
#include "device/pkcs11module.h"
#include "keyhost/keyprotocol.h"

#include <algorithm>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace {

// The one session of the key library; only the device task opens it, under its lock.
struct KeyState {
    CK_SLOT_ID slot = 0;
    std::string deviceId;
    CK_SESSION_HANDLE session = CK_INVALID_HANDLE;
    // True while this state holds one Pkcs11Module::open() that ZELN_Finalize must balance with
    // close(); it can be true only together with a valid session.
    bool moduleOpen = false;
};
KeyState gKey;

// Only ZELN_LABEL_DATA searches data objects; every other type, including unknown values, searches
// certificates.
CK_OBJECT_CLASS objectClassOf(uInt32 labelType) {
    return labelType == ZELN_LABEL_DATA ? CKO_DATA : CKO_CERTIFICATE;
}

// Needs an open session and module bracket, since functions() is nullptr outside one. At most one
// handle is asked for, so count is 0 or 1; 0 becomes ZELN_ERR_LABEL_NOT_FOUND.
uInt32 findLabelled(const std::string& label, CK_OBJECT_CLASS cls, CK_OBJECT_HANDLE& found) {
    CK_FUNCTION_LIST* p11 = Pkcs11Module::instance().functions();
    CK_ATTRIBUTE query[] = {
        {CKA_CLASS, &cls, sizeof cls},
        {CKA_LABEL, const_cast<char*>(label.data()), label.size()},
    };
    CK_RV rv = p11->C_FindObjectsInit(gKey.session, query, 2);
    if (rv != CKR_OK)
        return static_cast<uInt32>(rv);
    CK_ULONG count = 0;
    rv = p11->C_FindObjects(gKey.session, &found, 1, &count);
    // Runs even when C_FindObjects failed, so the session is never left inside a find operation.
    p11->C_FindObjectsFinal(gKey.session);
    if (rv != CKR_OK)
        return static_cast<uInt32>(rv);
    return count == 1 ? 0 : ZELN_ERR_LABEL_NOT_FOUND;
}

// The extension's value from the key host's reply.
uInt32 extensionReply(std::string_view body, uInt8* out, uInt32 capacity, uInt32* outLen) {
    keyhost::Reader reply(body);
    std::uint64_t status = 0;
    if (!reply.number(status))
        return CKR_DEVICE_ERROR;
    switch (static_cast<keyhost::ParseStatus>(status)) {
    case keyhost::ParseStatus::BadOid:
        return reply.finished() ? ZELN_ERR_ARGUMENT : CKR_DEVICE_ERROR;
    case keyhost::ParseStatus::BadCert:
        return reply.finished() ? ZELN_ERR_BAD_CERT : CKR_DEVICE_ERROR;
    case keyhost::ParseStatus::Ok:
        break;
    default:
        return CKR_DEVICE_ERROR;
    }
    std::uint64_t found = 0;
    std::uint64_t text = 0;
    std::string_view raw;
    if (!reply.count(found, 1) || !reply.count(text, 1) || !reply.bytes(raw) || !reply.finished())
        return CKR_DEVICE_ERROR;
    // Text values are converted from UTF-8 before measuring, so outLen counts the converted bytes,
    // not the host's.
    const std::string value = text ? textcodec::utf8ToNarrow(raw) : std::string(raw);
    *outLen = static_cast<uInt32>(value.size());
    // A value that does not fit still returns 0 with only outLen set: a 70-byte value and capacity
    // 64 give outLen 70 and copy nothing.
    if (value.size() <= capacity)
        std::copy(value.begin(), value.end(), out);
    return 0;
}

} // namespace

// Only stored; it takes effect at the next ZELN_Initialize.
uInt32 ZELN_SetDeviceType(uInt32 devType) {
    gKey.slot = devType;
    return 0;
}

uInt32 ZELN_SetDeviceId(const char* deviceId) {
    // A null id is kept as empty, which skips the token check in ZELN_Initialize.
    gKey.deviceId = deviceId ? deviceId : "";
    return 0;
}

uInt32 ZELN_Initialize() {
    // A session still open is finalised first, so repeated initialisations do not stack module
    // brackets.
    if (gKey.session != CK_INVALID_HANDLE)
        ZELN_Finalize();
    const uInt32 rv = Pkcs11Module::instance().open();
    if (rv == Pkcs11Module::kLoadFailed) {
        LOG_ERR_LINE("PKCS#11 module not loaded: %s\n",
                     Pkcs11Module::instance().lastLoadError().c_str());
        return ZELN_ERR_MODULE;
    }
    // A C_Initialize failure comes back as its own CKR_* code.
    if (rv != CKR_OK)
        return rv;
    CK_FUNCTION_LIST* p11 = Pkcs11Module::instance().functions();
    CK_SESSION_HANDLE session = CK_INVALID_HANDLE;
    CK_RV opened = p11->C_OpenSession(gKey.slot, CKF_SERIAL_SESSION, nullptr, nullptr, &session);
    if (opened == CKR_OK && !gKey.deviceId.empty()) {
        // Checked after opening, so that the token cannot change between the check
        // and the session: a module initialised since the slot was found (p11-kit's
        // proxy numbers its slots afresh then) may show another key in it.
        CK_TOKEN_INFO info{};
        opened = p11->C_GetTokenInfo(gKey.slot, &info);
        if (opened == CKR_OK && tokenIdentifier(info) != gKey.deviceId)
            opened = ZELN_ERR_WRONG_TOKEN;
        if (opened != CKR_OK)
            p11->C_CloseSession(session);
    }
    // Every failure after open() releases its bracket, and gKey keeps no session.
    if (opened != CKR_OK) {
        Pkcs11Module::instance().close();
        return static_cast<uInt32>(opened);
    }
    gKey.session = session;
    gKey.moduleOpen = true;
    return 0;
}

uInt32 ZELN_ReadLabel(const char* name, uInt32 nameLen, uInt32 type, uInt8* out, uInt32 capacity,
                      uInt32* outLen) {
    if (!name || !out || !outLen)
        return ZELN_ERR_ARGUMENT;
    if (gKey.session == CK_INVALID_HANDLE)
        return ZELN_ERR_NOT_INITIALIZED;
    CK_OBJECT_HANDLE object = CK_INVALID_HANDLE;
    if (const uInt32 rv = findLabelled(std::string(name, nameLen), objectClassOf(type), object))
        return rv;
    CK_FUNCTION_LIST* p11 = Pkcs11Module::instance().functions();
    // The first call, with no buffer, only reports the value's length.
    CK_ATTRIBUTE value{CKA_VALUE, nullptr, 0};
    if (const CK_RV rv = p11->C_GetAttributeValue(gKey.session, object, &value, 1); rv != CKR_OK)
        return static_cast<uInt32>(rv);
    // Too small a buffer returns 0 with the needed length, clamped to UINT32_MAX when the module
    // reports more than 32 bits hold.
    if (value.ulValueLen > capacity) {
        *outLen =
            value.ulValueLen > UINT32_MAX ? UINT32_MAX : static_cast<uInt32>(value.ulValueLen);
        return 0;
    }
    value.pValue = out;
    if (const CK_RV rv = p11->C_GetAttributeValue(gKey.session, object, &value, 1); rv != CKR_OK)
        return static_cast<uInt32>(rv);
    *outLen = static_cast<uInt32>(value.ulValueLen);
    return 0;
}

uInt32 ZELN_GetInfoByOID(const uInt8* cert, uInt32 certLen, uInt32 kind, const char* oid,
                         uInt32 oidLen, uInt32 /*reserved*/, uInt8* out, uInt32 capacity,
                         uInt32* outLen) {
    if (kind != ZELN_INFO_EXTENSION || !cert || !oid || !out || !outLen)
        return ZELN_ERR_ARGUMENT;
    // Keeps the host running for this one exchange without loading the module; the destructor
    // releases it on every return.
    const KeyHostUse host;
    if (!host.running()) {
        LOG_ERR_LINE("key host not started: %s\n",
                     Pkcs11Module::instance().lastLoadError().c_str());
        return ZELN_ERR_MODULE;
    }
    keyhost::Writer request(keyhost::Op::ExtensionValue);
    request.bytes(std::string_view(reinterpret_cast<const char*>(cert), certLen))
        .bytes(std::string_view(oid, oidLen));
    std::string body;
    // A failed exchange has already ended the host.
    if (!Pkcs11Module::instance().exchange(request, body))
        return CKR_DEVICE_ERROR;
    return extensionReply(body, out, capacity, outLen);
}

uInt32 ZELN_Finalize() {
    uInt32 result = 0;
    // The session's CKR code becomes the result, but the module bracket is closed whatever it is.
    if (gKey.session != CK_INVALID_HANDLE)
        result =
            static_cast<uInt32>(Pkcs11Module::instance().functions()->C_CloseSession(gKey.session));
    gKey.session = CK_INVALID_HANDLE;
    if (gKey.moduleOpen)
        Pkcs11Module::instance().close();
    gKey.moduleOpen = false;
    return result;
}

namespace zelnapi {

void setDeviceType(uInt32 devType) {
    if (const uInt32 rv = ZELN_SetDeviceType(devType))
        THROW_XEXCEPTION("zeln_api", rv, "ZELN_SetDeviceType,devType:%d ",
                         static_cast<int>(devType));
}

void setDeviceId(const std::string& deviceId) {
    if (const uInt32 rv = ZELN_SetDeviceId(deviceId.c_str()))
        THROW_XEXCEPTION("zeln_api", rv, "ZELN_SetDeviceId");
}

void initialize() {
    if (const uInt32 rv = ZELN_Initialize())
        THROW_XEXCEPTION("zeln_api", rv, "ZELN_Initialize");
}

uInt32 readLabel(const char* name, uInt32 type, uInt8 (&buffer)[kLabelBufferSize]) {
    uInt32 length = 0;
    // name must be NUL-terminated; its length excludes the terminator.
    const auto nameLength = static_cast<uInt32>(std::char_traits<char>::length(name));
    if (const uInt32 rv = ZELN_ReadLabel(name, nameLength, type, buffer, kLabelBufferSize, &length))
        THROW_XEXCEPTION("zeln_api", rv, "ZELN_ReadLabel lbName: %s", name);
    // Reached when ZELN_ReadLabel reported only the needed size because the value does not fit the
    // buffer.
    if (length > kLabelBufferSize)
        THROW_XEXCEPTION("sys", 0, "Buffer overflow, buffer size: %u, write length:%u",
                         kLabelBufferSize, length);
    return length;
}

uInt32 getInfoByOid(const uInt8* cert, uInt32 certLen, const char* oid,
                    uInt8 (&value)[kOidValueSize], uInt32& valueLen, bool required) {
    valueLen = 0;
    const auto oidLength = static_cast<uInt32>(std::char_traits<char>::length(oid));
    const uInt32 rv = ZELN_GetInfoByOID(cert, certLen, ZELN_INFO_EXTENSION, oid, oidLength, 0,
                                        value, kOidValueSize, &valueLen);
    if (rv != 0) {
        valueLen = 0;
        // Optional extensions return the code with valueLen 0 instead of throwing.
        if (required)
            THROW_XEXCEPTION("zeln_api", rv, "ZELN_GetInfoByOID Error!");
        return rv;
    }
    // A value too long for the buffer is reported as empty with success, not as an error.
    if (valueLen > kOidValueSize)
        valueLen = 0;
    return 0;
}

void finalize() {
    if (const uInt32 rv = ZELN_Finalize())
        THROW_XEXCEPTION("zeln_api", rv, "ZELN_Finalize");
}

} // namespace zelnapi

ZelnSession::ZelnSession(uInt32 devType, const std::string& deviceId) {
    zelnapi::setDeviceType(devType);
    zelnapi::setDeviceId(deviceId);
    zelnapi::initialize();
    // Set only after initialize() succeeds; if any step throws, the constructor fails and no
    // finalisation runs.
    open_ = true;
}

ZelnSession::~ZelnSession() {
    if (!open_)
        return;
    // Exceptions are reported rather than rethrown, since a destructor must not throw.
    try {
        zelnapi::finalize();
    } catch (const XException& e) {
        reportException(e);
    }
}

void ZelnSession::close() {
    if (!open_)
        return;
    // Cleared before finalize(), so the destructor never finalises twice, even when finalize()
    // throws.
    open_ = false;
    zelnapi::finalize();
}
