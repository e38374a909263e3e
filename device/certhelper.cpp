#include "device/certhelper.h"

#include "base/textcodec.h"
#include "base/xexception.h"

#include <cstring>
#include <openssl/err.h>
#include <openssl/objects.h>
#include <openssl/x509.h>
#include <string>
#include <string_view>

namespace {

// The attribute names that the X.500 name strings of the key makers' tools show;
// OpenSSL's own short names otherwise, the dotted OID for unknown attributes.
std::string attributeName(const ASN1_OBJECT* object) {
    const int nid = OBJ_obj2nid(object);
    switch (nid) {
    case NID_stateOrProvinceName:
        return "S";
    case NID_pkcs9_emailAddress:
        return "E";
    case NID_givenName:
        return "G";
    case NID_title:
        return "T";
    case NID_streetAddress:
        return "STREET";
    case NID_serialNumber:
        return "SERIALNUMBER";
    case NID_surname:
        return "SN";
    case NID_undef:
        break;
    default:
        if (const char* shortName = OBJ_nid2sn(nid))
            return shortName;
    }
    char dotted[128] = {};
    OBJ_obj2txt(dotted, sizeof dotted, object, 1);
    return std::string("OID.") + dotted;
}

std::string entryValue(const X509_NAME_ENTRY* entry) {
    unsigned char* utf8 = nullptr;
    const int length = ASN1_STRING_to_UTF8(&utf8, X509_NAME_ENTRY_get_data(entry));
    if (length < 0)
        return {};
    std::string text = textcodec::utf8ToNarrow(
        std::string_view(reinterpret_cast<const char*>(utf8), static_cast<size_t>(length)));
    OPENSSL_free(utf8);
    return text;
}

} // namespace

CertContextHelper::~CertContextHelper() {
    X509_free(cert_);
}

void CertContextHelper::Create(const uInt8* der, uInt32 length) {
    const unsigned char* cursor = der;
    X509* cert = d2i_X509(nullptr, &cursor, length);
    if (!cert)
        THROW_XEXCEPTION("openssl", static_cast<std::uint32_t>(ERR_get_error()),
                         "CertContextHelper::Create->d2i_X509");
    X509_free(cert_);
    cert_ = cert;
}

void XF_GetCertSubject(const CertContextHelper& context, string_t& out) {
    if (!context.get())
        THROW_XEXCEPTION("tallun", static_cast<std::uint32_t>(-6), "XF_GetCertSubject");
    const X509_NAME* subject = X509_get_subject_name(context.get());
    out.clear();
    int previousSet = -1;
    for (int i = 0; i < X509_NAME_entry_count(subject); ++i) {
        const X509_NAME_ENTRY* entry = X509_NAME_get_entry(subject, i);
        // Attributes of one multi-valued RDN are joined with " + ".
        const int set = X509_NAME_ENTRY_set(entry);
        if (i > 0)
            out += set == previousSet ? " + " : "; ";
        previousSet = set;
        out += attributeName(X509_NAME_ENTRY_get_object(entry)) + "=" + entryValue(entry);
    }
}

void getNameField(const char* name, const char* field, string_t& out, const char* separators) {
    out.clear();
    if (!name || !field || !separators)
        return;
    const std::string_view text(name);
    const std::string_view delimiters(separators);
    size_t start = 0;
    while (start < text.size()) {
        start = text.find_first_not_of(delimiters, start);
        if (start == std::string_view::npos)
            return;
        size_t end = text.find_first_of(delimiters, start);
        if (end == std::string_view::npos)
            end = text.size();
        const std::string_view token = text.substr(start, end - start);
        start = end;
        const size_t at = token.find(field);
        if (at == std::string_view::npos)
            continue;
        const size_t equals = token.find('=', at + std::strlen(field));
        if (equals == std::string_view::npos)
            continue;
        const size_t value = token.find_first_not_of(' ', equals + 1);
        out = value == std::string_view::npos ? std::string() : std::string(token.substr(value));
        return;
    }
}
