// The key host's replies as the client reads them: the host runs a vendor's module,
// so its answers are input like any other. The first byte picks the call, the rest is
// the reply's body; every call's arguments stand ready with little room, as the
// client's are.
#include "device/hostedmodule.h"

#include <cstddef>
#include <cstdint>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0)
        return 0;
    const std::string_view body(reinterpret_cast<const char*>(data) + 1, size - 1);
    CK_ULONG ids[4] = {};
    CK_ULONG count = 4;
    CK_TOKEN_INFO info{};
    CK_SESSION_HANDLE session = 0;
    char values[2][16] = {};
    CK_ATTRIBUTE attributes[3] = {{CKA_VALUE, values[0], sizeof values[0]},
                                  {CKA_LABEL, nullptr, 0},
                                  {CKA_ID, values[1], sizeof values[1]}};
    switch (data[0] % 6) {
    case 0:
        hostedreply::status(body);
        break;
    case 1:
        hostedreply::slotList(body, data[0] & 0x80 ? nullptr : ids, &count);
        break;
    case 2:
        hostedreply::tokenInfo(body, &info);
        break;
    case 3:
        hostedreply::session(body, &session);
        break;
    case 4:
        hostedreply::objects(body, ids, 4, &count);
        break;
    default:
        hostedreply::attributeValues(body, attributes, 3);
        break;
    }
    return 0;
}
