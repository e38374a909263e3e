#pragma once

#include "base/types.h"

#include <string>

// The key library: the few calls the client makes on a USB crypto key, built on the
// PKCS#11 module of the pkcs11_module setting. Each call returns 0 on success, else a
// PKCS#11 CKR_* code or one of the codes below.

// The module could not be loaded.
constexpr uInt32 ZELN_ERR_MODULE = 0xE0000001u;
// ZELN_ReadLabel before ZELN_Initialize.
constexpr uInt32 ZELN_ERR_NOT_INITIALIZED = 0xE0000002u;
// No object with that label on the key.
constexpr uInt32 ZELN_ERR_LABEL_NOT_FOUND = 0xE0000003u;
// The certificate bytes do not parse.
constexpr uInt32 ZELN_ERR_BAD_CERT = 0xE0000004u;
// Unknown information kind, label type or OID text.
constexpr uInt32 ZELN_ERR_ARGUMENT = 0xE0000005u;
// The slot holds another token than the one named with ZELN_SetDeviceId.
constexpr uInt32 ZELN_ERR_WRONG_TOKEN = 0xE0000006u;

// Information kind of ZELN_GetInfoByOID: the value of a certificate extension.
constexpr uInt32 ZELN_INFO_EXTENSION = 2;

// Label types: certificates (signature, encryption, CA) and plain data objects.
constexpr uInt32 ZELN_LABEL_DATA = 3;

// Names the key to use: its PKCS#11 slot id.
uInt32 ZELN_SetDeviceType(uInt32 devType);
// Names the token expected in that slot (see tokenIdentifier); null or empty for
// whichever token is there.
uInt32 ZELN_SetDeviceId(const char* deviceId);
// Opens a session on the token in that slot; ZELN_ERR_WRONG_TOKEN when it is not the
// one named.
uInt32 ZELN_Initialize();
// The value (CKA_VALUE) of the object labelled name: a certificate, or a data object
// for ZELN_LABEL_DATA. Writes at most capacity bytes; a longer value is not copied
// but its length is reported in outLen.
uInt32 ZELN_ReadLabel(const char* name, uInt32 nameLen, uInt32 type, uInt8* out, uInt32 capacity,
                      uInt32* outLen);
// With ZELN_INFO_EXTENSION: the value of the extension named by the dotted OID in
// the DER certificate: the text of the ASN.1 string it holds (as narrow text), or
// its raw octets when it holds anything else. A certificate without that extension
// gives an empty value. A value longer than capacity is not copied but its length is
// reported in outLen.
uInt32 ZELN_GetInfoByOID(const uInt8* cert, uInt32 certLen, uInt32 kind, const char* oid,
                         uInt32 oidLen, uInt32 reserved, uInt8* out, uInt32 capacity,
                         uInt32* outLen);
// Closes the session.
uInt32 ZELN_Finalize();

// The checked layer: a failing call raises XException (module "zeln_api", the
// call's code).
namespace zelnapi {

constexpr uInt32 kLabelBufferSize = 2048;
constexpr uInt32 kOidValueSize = 32;

void setDeviceType(uInt32 devType);
void setDeviceId(const std::string& deviceId);
void initialize();
// Raises "Buffer overflow" (module "sys") for a value beyond the buffer.
uInt32 readLabel(const char* name, uInt32 type, uInt8 (&buffer)[kLabelBufferSize]);
// A value too long for the buffer leaves it empty (length 0). A failure raises when
// required, else only its code is returned.
uInt32 getInfoByOid(const uInt8* cert, uInt32 certLen, const char* oid,
                    uInt8 (&value)[kOidValueSize], uInt32& valueLen, bool required);
void finalize();

} // namespace zelnapi

// One short use of a key: the constructor selects the key and opens it, the end of
// the scope closes it, after a failure too.
class ZelnSession {
public:
    // deviceId: the token expected in that slot, as GetLastDeviceInfo names it; empty
    // for whichever token is there.
    explicit ZelnSession(uInt32 devType, const std::string& deviceId = {});
    ~ZelnSession();
    ZelnSession(const ZelnSession&) = delete;
    ZelnSession& operator=(const ZelnSession&) = delete;

    // Closes now and raises when closing fails; the destructor only logs that,
    // because it may run while another failure is on its way out.
    void close();

private:
    bool open_ = false;
};
