/*
 * Gives the client a PKCS#11 function list whose calls run in the key host rather than in this
 * process. Each hosted call checks its arguments, writes an Op and its parameters with
 * keyhost::Writer, exchanges them through Pkcs11Module and hands the reply body to a hostedreply
 * decoder that fills the caller's outputs. Every reply opens with a CK_RV, and a failure's reply
 * ends there. A reply that does not match its expected shape becomes CKR_DEVICE_ERROR, as does an
 * exchange that gets no answer. The list's other entries return CKR_FUNCTION_NOT_SUPPORTED.
 */
#include "device/hostedmodule.h"

#include "device/pkcs11module.h"
#include "keyhost/keyprotocol.h"

#include <cstring>
#include <string>
#include <type_traits>
#include <vector>

using keyhost::Op;
using keyhost::Reader;
using keyhost::Writer;

namespace hostedreply {
namespace {

// These are the return values after which C_GetAttributeValue still reports a length for each
// attribute, so the reply carries the per-attribute part as well.
bool lengthsFollow(CK_RV rv) {
    return rv == CKR_OK || rv == CKR_ATTRIBUTE_SENSITIVE || rv == CKR_ATTRIBUTE_TYPE_INVALID ||
           rv == CKR_BUFFER_TOO_SMALL;
}

// The status that opens every reply; a failure's reply holds nothing else.
bool leadingStatus(Reader& in, CK_RV& rv) {
    std::uint64_t value = 0;
    if (!in.number(value))
        return false;
    rv = static_cast<CK_RV>(value);
    return true;
}

struct AttributeReply {
    CK_ULONG length = 0;
    std::string_view value;
    bool hasValue = false;
};

// Each attribute comes as a length, a flag limited to 0 or 1 and, when the flag is 1, the value
// bytes. A value is accepted only when the caller gave a buffer, its size equals the stated length
// and that length fits ulValueLen: with 64 bytes asked for, a 100-byte value is refused. Nothing
// is written to the caller here.
bool readAttribute(Reader& in, const CK_ATTRIBUTE& asked, AttributeReply& out) {
    std::uint64_t length = 0;
    std::uint64_t hasValue = 0;
    if (!in.number(length) || !in.count(hasValue, 1))
        return false;
    out.length = static_cast<CK_ULONG>(length);
    out.hasValue = hasValue == 1;
    if (!out.hasValue)
        return true;
    return asked.pValue && in.bytes(out.value) && out.value.size() == length &&
           length <= asked.ulValueLen;
}

// count handles (slot ids and object handles are both CK_ULONG), then the reply's end.
bool readHandles(Reader& in, std::uint64_t count, std::vector<CK_ULONG>& out) {
    // Sized to count before reading; the callers have already bounded count.
    out.resize(static_cast<size_t>(count));
    for (CK_ULONG& handle : out) {
        std::uint64_t value = 0;
        if (!in.number(value))
            return false;
        handle = static_cast<CK_ULONG>(value);
    }
    return in.finished();
}

} // namespace

CK_RV status(std::string_view body) {
    Reader in(body);
    CK_RV rv = CKR_OK;
    // A status-only reply must end after the status; trailing bytes turn it into CKR_DEVICE_ERROR.
    return leadingStatus(in, rv) && in.finished() ? rv : CKR_DEVICE_ERROR;
}

CK_RV slotList(std::string_view body, CK_SLOT_ID_PTR list, CK_ULONG_PTR count) {
    Reader in(body);
    CK_RV rv = CKR_OK;
    if (!leadingStatus(in, rv))
        return CKR_DEVICE_ERROR;
    // Other failures carry only the status, but CKR_BUFFER_TOO_SMALL still carries the slot count.
    if (rv != CKR_OK && rv != CKR_BUFFER_TOO_SMALL)
        return in.finished() ? rv : CKR_DEVICE_ERROR;
    std::uint64_t found = 0;
    // Handles follow only for a successful call with a list, and then the count is read with the
    // caller's capacity in *count as its limit. Without a list, or when the list was too small,
    // only the count comes, bounded by keyhost::kMaxItems. Example: with room for 4 and a reply of
    // CKR_OK and 2, two handles are read and *count becomes 2.
    const bool listed = rv == CKR_OK && list;
    if (!in.count(found, listed ? *count : keyhost::kMaxItems))
        return CKR_DEVICE_ERROR;
    std::vector<CK_ULONG> slots;
    if (!readHandles(in, listed ? found : 0, slots))
        return CKR_DEVICE_ERROR;
    // Reached only after the whole reply has been checked, so a malformed reply leaves the
    // caller's list and count untouched; with no handles, the copy writes nothing, even to a null
    // list.
    std::copy(slots.begin(), slots.end(), list);
    *count = static_cast<CK_ULONG>(found);
    return rv;
}

CK_RV tokenInfo(std::string_view body, CK_TOKEN_INFO_PTR info) {
    Reader in(body);
    CK_RV rv = CKR_OK;
    if (!leadingStatus(in, rv))
        return CKR_DEVICE_ERROR;
    if (rv != CKR_OK)
        return in.finished() ? rv : CKR_DEVICE_ERROR;
    std::string_view raw;
    // The host sends the CK_TOKEN_INFO structure as raw bytes, so they are accepted only at
    // exactly its size and copied whole.
    if (!in.bytes(raw) || raw.size() != sizeof *info || !in.finished())
        return CKR_DEVICE_ERROR;
    std::memcpy(info, raw.data(), sizeof *info);
    return rv;
}

CK_RV session(std::string_view body, CK_SESSION_HANDLE_PTR session) {
    Reader in(body);
    CK_RV rv = CKR_OK;
    if (!leadingStatus(in, rv))
        return CKR_DEVICE_ERROR;
    if (rv != CKR_OK)
        return in.finished() ? rv : CKR_DEVICE_ERROR;
    std::uint64_t handle = 0;
    if (!in.number(handle) || !in.finished())
        return CKR_DEVICE_ERROR;
    *session = static_cast<CK_SESSION_HANDLE>(handle);
    return rv;
}

CK_RV objects(std::string_view body, CK_OBJECT_HANDLE_PTR objects, CK_ULONG max,
              CK_ULONG_PTR count) {
    Reader in(body);
    CK_RV rv = CKR_OK;
    if (!leadingStatus(in, rv))
        return CKR_DEVICE_ERROR;
    if (rv != CKR_OK)
        return in.finished() ? rv : CKR_DEVICE_ERROR;
    std::uint64_t found = 0;
    // At most max handles are accepted, the room the caller gave in objects.
    if (!in.count(found, max))
        return CKR_DEVICE_ERROR;
    std::vector<CK_ULONG> handles;
    if (!readHandles(in, found, handles))
        return CKR_DEVICE_ERROR;
    std::copy(handles.begin(), handles.end(), objects);
    *count = static_cast<CK_ULONG>(found);
    return rv;
}

CK_RV attributeValues(std::string_view body, CK_ATTRIBUTE_PTR attributes, CK_ULONG count) {
    Reader in(body);
    CK_RV rv = CKR_OK;
    if (!leadingStatus(in, rv))
        return CKR_DEVICE_ERROR;
    if (!lengthsFollow(rv))
        return in.finished() ? rv : CKR_DEVICE_ERROR;
    std::uint64_t answered = 0;
    // The host must answer exactly as many attributes as were asked for.
    if (!in.number(answered) || answered != count)
        return CKR_DEVICE_ERROR;
    // Replies are parsed first and copied out only after the reply's end is confirmed, so a
    // malformed reply changes no attribute.
    std::vector<AttributeReply> replies(count);
    for (CK_ULONG i = 0; i < count; ++i) {
        if (!readAttribute(in, attributes[i], replies[i]))
            return CKR_DEVICE_ERROR;
    }
    if (!in.finished())
        return CKR_DEVICE_ERROR;
    for (CK_ULONG i = 0; i < count; ++i) {
        if (replies[i].hasValue)
            std::memcpy(attributes[i].pValue, replies[i].value.data(), replies[i].value.size());
        // ulValueLen is set for every attribute, valued or not, to the length the host reported.
        attributes[i].ulValueLen = replies[i].length;
    }
    return rv;
}

} // namespace hostedreply

namespace {

// False when the host gave no reply in time; it has been ended then.
bool ask(const Writer& request, std::string& body) {
    return Pkcs11Module::instance().exchange(request, body);
}

CK_RV statusCall(const Writer& request) {
    std::string body;
    // No answer from the host reads as CKR_DEVICE_ERROR, as in every hosted call.
    return ask(request, body) ? hostedreply::status(body) : CKR_DEVICE_ERROR;
}

CK_RV hostedInitialize(CK_VOID_PTR args) {
    // The host's module uses its own locking: there is only the flags to pass.
    const auto* given = static_cast<CK_C_INITIALIZE_ARGS*>(args);
    Writer request(Op::Initialize);
    // The request says whether args were given and, if so, carries their flags; otherwise it
    // carries 0.
    request.number(given ? 1 : 0).number(given ? given->flags : 0);
    return statusCall(request);
}

CK_RV hostedFinalize(CK_VOID_PTR reserved) {
    // The standard requires the reserved pointer to be null.
    if (reserved)
        return CKR_ARGUMENTS_BAD;
    return statusCall(Writer(Op::Finalize));
}

CK_RV hostedGetSlotList(CK_BBOOL tokenPresent, CK_SLOT_ID_PTR list, CK_ULONG_PTR count) {
    if (!count)
        return CKR_ARGUMENTS_BAD;
    Writer request(Op::GetSlotList);
    // Sends whether a list was given and its capacity; without a list the capacity sent is 0,
    // because the call then only asks for the count.
    request.number(tokenPresent).number(list ? 1 : 0).number(list ? *count : 0);
    std::string body;
    return ask(request, body) ? hostedreply::slotList(body, list, count) : CKR_DEVICE_ERROR;
}

CK_RV hostedGetTokenInfo(CK_SLOT_ID slot, CK_TOKEN_INFO_PTR info) {
    if (!info)
        return CKR_ARGUMENTS_BAD;
    Writer request(Op::GetTokenInfo);
    request.number(slot);
    std::string body;
    return ask(request, body) ? hostedreply::tokenInfo(body, info) : CKR_DEVICE_ERROR;
}

CK_RV hostedOpenSession(CK_SLOT_ID slot, CK_FLAGS flags, CK_VOID_PTR /*application*/,
                        CK_NOTIFY notify, CK_SESSION_HANDLE_PTR session) {
    // Callbacks cannot cross into the host.
    if (notify)
        return CKR_FUNCTION_NOT_SUPPORTED;
    if (!session)
        return CKR_ARGUMENTS_BAD;
    Writer request(Op::OpenSession);
    request.number(slot).number(flags);
    std::string body;
    return ask(request, body) ? hostedreply::session(body, session) : CKR_DEVICE_ERROR;
}

CK_RV hostedCloseSession(CK_SESSION_HANDLE session) {
    Writer request(Op::CloseSession);
    request.number(session);
    return statusCall(request);
}

CK_RV hostedFindObjectsInit(CK_SESSION_HANDLE session, CK_ATTRIBUTE_PTR query, CK_ULONG count) {
    if (count > 0 && !query)
        return CKR_ARGUMENTS_BAD;
    Writer request(Op::FindObjectsInit);
    request.number(session).number(count);
    for (CK_ULONG i = 0; i < count; ++i) {
        const auto* value = static_cast<const char*>(query[i].pValue);
        // Each template entry goes as its type and value bytes; a null pValue is sent as empty
        // bytes.
        request.number(query[i].type)
            .bytes(value ? std::string_view(value, query[i].ulValueLen) : std::string_view());
    }
    return statusCall(request);
}

CK_RV hostedFindObjects(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE_PTR objects, CK_ULONG max,
                        CK_ULONG_PTR count) {
    if (!objects || !count)
        return CKR_ARGUMENTS_BAD;
    Writer request(Op::FindObjects);
    request.number(session).number(max);
    std::string body;
    return ask(request, body) ? hostedreply::objects(body, objects, max, count) : CKR_DEVICE_ERROR;
}

CK_RV hostedFindObjectsFinal(CK_SESSION_HANDLE session) {
    Writer request(Op::FindObjectsFinal);
    request.number(session);
    return statusCall(request);
}

CK_RV hostedGetAttributeValue(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE object,
                              CK_ATTRIBUTE_PTR attributes, CK_ULONG count) {
    if (count > 0 && !attributes)
        return CKR_ARGUMENTS_BAD;
    Writer request(Op::GetAttributeValue);
    request.number(session).number(object).number(count);
    for (CK_ULONG i = 0; i < count; ++i)
        request.number(attributes[i].type)
            .number(attributes[i].pValue ? 1 : 0)
            .number(attributes[i].ulValueLen);
    std::string body;
    return ask(request, body) ? hostedreply::attributeValues(body, attributes, count)
                              : CKR_DEVICE_ERROR;
}

// An entry for a call the client makes no use of.
template <typename Call>
struct Unsupported;
// Matches a function-pointer type and takes its parameter list, so call has exactly the signature
// of the entry it fills.
template <typename... Args>
struct Unsupported<CK_RV (*)(Args...)> {
    static CK_RV call(Args...) { return CKR_FUNCTION_NOT_SUPPORTED; }
};

// A fold over member pointers: each named entry of the list gets the Unsupported call of its own
// type.
template <auto... Entries>
void fillUnsupported(CK_FUNCTION_LIST& list) {
    ((list.*Entries = &Unsupported<std::remove_reference_t<decltype(list.*Entries)>>::call), ...);
}

// Declared ahead because makeList stores it, while its body needs hostedFunctionList, which is
// defined after makeList.
CK_RV hostedGetFunctionList(CK_FUNCTION_LIST_PTR_PTR list);

CK_FUNCTION_LIST makeList() {
    CK_FUNCTION_LIST list{};
    // Reports PKCS#11 version 2.40 as the list's version.
    list.version = {2, 40};
    // Every listed entry gets the unsupported stub first, so none of them is left null; the
    // assignments below then replace the calls the client uses.
    fillUnsupported<
        &CK_FUNCTION_LIST::C_Initialize, &CK_FUNCTION_LIST::C_Finalize,
        &CK_FUNCTION_LIST::C_GetInfo, &CK_FUNCTION_LIST::C_GetFunctionList,
        &CK_FUNCTION_LIST::C_GetSlotList, &CK_FUNCTION_LIST::C_GetSlotInfo,
        &CK_FUNCTION_LIST::C_GetTokenInfo, &CK_FUNCTION_LIST::C_GetMechanismList,
        &CK_FUNCTION_LIST::C_GetMechanismInfo, &CK_FUNCTION_LIST::C_InitToken,
        &CK_FUNCTION_LIST::C_InitPIN, &CK_FUNCTION_LIST::C_SetPIN, &CK_FUNCTION_LIST::C_OpenSession,
        &CK_FUNCTION_LIST::C_CloseSession, &CK_FUNCTION_LIST::C_CloseAllSessions,
        &CK_FUNCTION_LIST::C_GetSessionInfo, &CK_FUNCTION_LIST::C_GetOperationState,
        &CK_FUNCTION_LIST::C_SetOperationState, &CK_FUNCTION_LIST::C_Login,
        &CK_FUNCTION_LIST::C_Logout, &CK_FUNCTION_LIST::C_CreateObject,
        &CK_FUNCTION_LIST::C_CopyObject, &CK_FUNCTION_LIST::C_DestroyObject,
        &CK_FUNCTION_LIST::C_GetObjectSize, &CK_FUNCTION_LIST::C_GetAttributeValue,
        &CK_FUNCTION_LIST::C_SetAttributeValue, &CK_FUNCTION_LIST::C_FindObjectsInit,
        &CK_FUNCTION_LIST::C_FindObjects, &CK_FUNCTION_LIST::C_FindObjectsFinal,
        &CK_FUNCTION_LIST::C_EncryptInit, &CK_FUNCTION_LIST::C_Encrypt,
        &CK_FUNCTION_LIST::C_EncryptUpdate, &CK_FUNCTION_LIST::C_EncryptFinal,
        &CK_FUNCTION_LIST::C_DecryptInit, &CK_FUNCTION_LIST::C_Decrypt,
        &CK_FUNCTION_LIST::C_DecryptUpdate, &CK_FUNCTION_LIST::C_DecryptFinal,
        &CK_FUNCTION_LIST::C_DigestInit, &CK_FUNCTION_LIST::C_Digest,
        &CK_FUNCTION_LIST::C_DigestUpdate, &CK_FUNCTION_LIST::C_DigestKey,
        &CK_FUNCTION_LIST::C_DigestFinal, &CK_FUNCTION_LIST::C_SignInit, &CK_FUNCTION_LIST::C_Sign,
        &CK_FUNCTION_LIST::C_SignUpdate, &CK_FUNCTION_LIST::C_SignFinal,
        &CK_FUNCTION_LIST::C_SignRecoverInit, &CK_FUNCTION_LIST::C_SignRecover,
        &CK_FUNCTION_LIST::C_VerifyInit, &CK_FUNCTION_LIST::C_Verify,
        &CK_FUNCTION_LIST::C_VerifyUpdate, &CK_FUNCTION_LIST::C_VerifyFinal,
        &CK_FUNCTION_LIST::C_VerifyRecoverInit, &CK_FUNCTION_LIST::C_VerifyRecover,
        &CK_FUNCTION_LIST::C_DigestEncryptUpdate, &CK_FUNCTION_LIST::C_DecryptDigestUpdate,
        &CK_FUNCTION_LIST::C_SignEncryptUpdate, &CK_FUNCTION_LIST::C_DecryptVerifyUpdate,
        &CK_FUNCTION_LIST::C_GenerateKey, &CK_FUNCTION_LIST::C_GenerateKeyPair,
        &CK_FUNCTION_LIST::C_WrapKey, &CK_FUNCTION_LIST::C_UnwrapKey,
        &CK_FUNCTION_LIST::C_DeriveKey, &CK_FUNCTION_LIST::C_SeedRandom,
        &CK_FUNCTION_LIST::C_GenerateRandom, &CK_FUNCTION_LIST::C_GetFunctionStatus,
        &CK_FUNCTION_LIST::C_CancelFunction, &CK_FUNCTION_LIST::C_WaitForSlotEvent>(list);
    // C_GetFunctionList is answered locally from the static list; the ten calls after it go to the
    // host.
    list.C_GetFunctionList = hostedGetFunctionList;
    list.C_Initialize = hostedInitialize;
    list.C_Finalize = hostedFinalize;
    list.C_GetSlotList = hostedGetSlotList;
    list.C_GetTokenInfo = hostedGetTokenInfo;
    list.C_OpenSession = hostedOpenSession;
    list.C_CloseSession = hostedCloseSession;
    list.C_FindObjectsInit = hostedFindObjectsInit;
    list.C_FindObjects = hostedFindObjects;
    list.C_FindObjectsFinal = hostedFindObjectsFinal;
    list.C_GetAttributeValue = hostedGetAttributeValue;
    return list;
}

} // namespace

CK_FUNCTION_LIST* hostedFunctionList() {
    // Built on first use; a static local is initialised exactly once, even with concurrent
    // callers, and every call returns the same address.
    static CK_FUNCTION_LIST list = makeList();
    return &list;
}

namespace {

CK_RV hostedGetFunctionList(CK_FUNCTION_LIST_PTR_PTR list) {
    if (!list)
        return CKR_ARGUMENTS_BAD;
    *list = hostedFunctionList();
    return CKR_OK;
}

} // namespace
