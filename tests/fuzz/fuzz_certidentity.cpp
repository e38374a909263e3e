// The identity read from a key's signature certificate: trust id from its
// extensions, subject text and common name. The bytes come from the key, so any
// key someone plugs in; they are parsed in the key host, whose parsing this runs
// directly (one program per input would fuzz the process start instead).
#include "device/certhelper.h"
#include "device/currentdevice.h"
#include "keyhost/certparse.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view der(reinterpret_cast<const char*>(data), size);
    keyhost::ExtensionValue value;
    keyhost::readExtension(der, kTrustIdRequiredOid, value);
    keyhost::readExtension(der, kTrustIdOptionalOid, value);
    std::string subject;
    std::uint64_t error = 0;
    if (keyhost::readSubject(der, subject, error)) {
        string_t commonName;
        getNameField(subject.c_str(), "CN", commonName, ";,");
    }
    return 0;
}
