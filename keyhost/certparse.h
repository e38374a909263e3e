#pragma once

#include "keyhost/keyprotocol.h"

#include <cstdint>
#include <string>
#include <string_view>

// Certificate reading done in the key host, so that the client's own process never
// runs the parser (nor touches its pages) over a key's bytes. Texts are UTF-8.
namespace keyhost {

struct ExtensionValue {
    bool found = false;
    // The extension holds an ASN.1 text string: value is its text. Otherwise value
    // holds the extension's raw octets.
    bool text = false;
    std::string value;
};

// The first extension named by the dotted OID in the DER certificate.
ParseStatus readExtension(std::string_view der, const std::string& oid, ExtensionValue& out);

// The subject name, its parts in the certificate's order separated by "; ", the
// attributes of one multi-valued part joined with " + ". False when der does not
// parse, with the parser's error code (which may be 0).
bool readSubject(std::string_view der, std::string& out, std::uint64_t& error);

} // namespace keyhost
