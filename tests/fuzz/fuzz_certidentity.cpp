// The identity read from a key's signature certificate: trust id from its
// extensions, subject text and common name. The bytes come from the key, so any
// key someone plugs in.
#include "base/xexception.h"
#include "device/certhelper.h"
#include "device/currentdevice.h"

#include <cstddef>
#include <cstdint>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::vector<uInt8> der(data, data + size);
    string_t trustId;
    try {
        getTrustId(der, trustId);
    } catch (const XException&) {
        // Bytes that are no certificate are refused; that is all the client asks.
    }
    try {
        CertContextHelper context;
        context.Create(der.data(), static_cast<uInt32>(der.size()));
        string_t subject;
        XF_GetCertSubject(context, subject);
        string_t commonName;
        getNameField(subject.c_str(), "CN", commonName, ";,");
    } catch (const XException&) {
    }
    return 0;
}
