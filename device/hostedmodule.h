#pragma once

#include <p11-kit/pkcs11.h>
#include <string_view>

// The PKCS#11 calls of the key code, forwarded to the module loaded in the key host
// (see Pkcs11Module). Calls the client makes no use of answer
// CKR_FUNCTION_NOT_SUPPORTED; a host that is gone, stuck or answers out of turn
// gives CKR_DEVICE_ERROR.
CK_FUNCTION_LIST* hostedFunctionList();

// The replies of the host, read into the caller's arguments. The host's replies are
// input like any other: a reply that does not fit the call (a count beyond the
// caller's room, a value longer than its buffer, a field missing or left over) is
// refused with CKR_DEVICE_ERROR and writes nothing.
namespace hostedreply {

CK_RV status(std::string_view body);
// count holds the room of list on entry.
CK_RV slotList(std::string_view body, CK_SLOT_ID_PTR list, CK_ULONG_PTR count);
CK_RV tokenInfo(std::string_view body, CK_TOKEN_INFO_PTR info);
CK_RV session(std::string_view body, CK_SESSION_HANDLE_PTR session);
CK_RV objects(std::string_view body, CK_OBJECT_HANDLE_PTR objects, CK_ULONG max,
              CK_ULONG_PTR count);
CK_RV attributeValues(std::string_view body, CK_ATTRIBUTE_PTR attributes, CK_ULONG count);

} // namespace hostedreply
