/*
 * Parses DER certificates with OpenSSL and turns one extension's value, or the subject name, into
 * text or bytes. Each public function parses the certificate bytes afresh through parse. Every
 * OpenSSL object it allocates is owned by a unique_ptr with a matching deleter, so each early
 * return frees it. readExtension resolves the OID text, then the certificate, then the first
 * matching extension, and extensionValue decodes that extension's inner value. readSubject walks
 * the subject entries in order, naming each attribute through attributeName and converting its
 * value through entryValue.
 */
#include "keyhost/certparse.h"

#include <memory>
#include <openssl/asn1.h>
#include <openssl/err.h>
#include <openssl/objects.h>
#include <openssl/x509.h>

namespace keyhost {
namespace {

struct X509Free {
    void operator()(X509* x) const { X509_free(x); }
};
struct ObjectFree {
    void operator()(ASN1_OBJECT* o) const { ASN1_OBJECT_free(o); }
};
struct TypeFree {
    void operator()(ASN1_TYPE* t) const { ASN1_TYPE_free(t); }
};
using X509Ptr = std::unique_ptr<X509, X509Free>;

// Null when the bytes do not parse; bytes after the first certificate are ignored, because cursor
// is not checked afterwards.
X509Ptr parse(std::string_view der) {
    const auto* cursor = reinterpret_cast<const unsigned char*>(der.data());
    return X509Ptr(d2i_X509(nullptr, &cursor, static_cast<long>(der.size())));
}

bool isTextString(int asn1Type) {
    switch (asn1Type) {
    case V_ASN1_UTF8STRING:
    case V_ASN1_PRINTABLESTRING:
    case V_ASN1_IA5STRING:
    case V_ASN1_VISIBLESTRING:
    case V_ASN1_NUMERICSTRING:
    case V_ASN1_T61STRING:
    case V_ASN1_BMPSTRING:
    case V_ASN1_UNIVERSALSTRING:
        return true;
    default:
        return false;
    }
}

// ASN1_STRING_to_UTF8 converts from the string's own encoding (BMP, Universal, T61 and so on) into
// a new buffer; on failure there is nothing to free and out is left as it was.
bool toUtf8(const ASN1_STRING* value, std::string& out) {
    unsigned char* utf8 = nullptr;
    const int length = ASN1_STRING_to_UTF8(&utf8, value);
    if (length < 0)
        return false;
    out.assign(reinterpret_cast<const char*>(utf8), static_cast<size_t>(length));
    OPENSSL_free(utf8);
    return true;
}

void extensionValue(const ASN1_OCTET_STRING* data, ExtensionValue& out) {
    const unsigned char* der = ASN1_STRING_get0_data(data);
    const auto length = static_cast<size_t>(ASN1_STRING_length(data));
    const unsigned char* cursor = der;
    std::unique_ptr<ASN1_TYPE, TypeFree> inner(
        d2i_ASN1_TYPE(nullptr, &cursor, static_cast<long>(length)));
    // Text only when the inner DER fills the whole octet string: a UTF8String followed by stray
    // bytes falls back to the raw octets. Short-circuiting keeps inner from being dereferenced
    // when it is null.
    const bool wholeValue = inner && cursor == der + length;
    out.text =
        wholeValue && isTextString(inner->type) && toUtf8(inner->value.asn1_string, out.value);
    if (!out.text)
        out.value.assign(reinterpret_cast<const char*>(der), length);
}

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

// A value that cannot be converted gives an empty text, so the attribute still shows up, as
// "NAME=".
std::string entryValue(const X509_NAME_ENTRY* entry) {
    std::string text;
    if (!toUtf8(X509_NAME_ENTRY_get_data(entry), text))
        text.clear();
    return text;
}

} // namespace

// out is reset first, so every error path leaves found false. The OID is checked before the
// certificate, so input with both a bad OID and a bad certificate reports BadOid. A missing
// extension is Ok with found false.
ParseStatus readExtension(std::string_view der, const std::string& oid, ExtensionValue& out) {
    out = {};
    std::unique_ptr<ASN1_OBJECT, ObjectFree> object(OBJ_txt2obj(oid.c_str(), 1));
    if (!object)
        return ParseStatus::BadOid;
    const X509Ptr x509 = parse(der);
    if (!x509)
        return ParseStatus::BadCert;
    const int index = X509_get_ext_by_OBJ(x509.get(), object.get(), -1);
    if (index < 0)
        return ParseStatus::Ok;
    out.found = true;
    extensionValue(X509_EXTENSION_get_data(X509_get_ext(x509.get(), index)), out);
    return ParseStatus::Ok;
}

// The error queue is cleared so that ERR_get_error reports this parse's error and not an older
// one.
bool readSubject(std::string_view der, std::string& out, std::uint64_t& error) {
    out.clear();
    ERR_clear_error();
    const X509Ptr x509 = parse(der);
    if (!x509) {
        error = ERR_get_error();
        return false;
    }
    const X509_NAME* subject = X509_get_subject_name(x509.get());
    int previousSet = -1;
    for (int i = 0; i < X509_NAME_entry_count(subject); ++i) {
        const X509_NAME_ENTRY* entry = X509_NAME_get_entry(subject, i);
        // The index of the RDN the entry belongs to: for sets 0, 1, 1 the output reads "C=x; O=y +
        // OU=z".
        const int set = X509_NAME_ENTRY_set(entry);
        if (i > 0)
            out += set == previousSet ? " + " : "; ";
        previousSet = set;
        out += attributeName(X509_NAME_ENTRY_get_object(entry)) + "=" + entryValue(entry);
    }
    error = 0;
    return true;
}

} // namespace keyhost
