#pragma once

#include "base/types.h"

typedef struct x509_st X509;

// Holds one parsed certificate.
class CertContextHelper {
public:
    CertContextHelper() = default;
    ~CertContextHelper();
    CertContextHelper(const CertContextHelper&) = delete;
    CertContextHelper& operator=(const CertContextHelper&) = delete;

    // Replaces the held certificate with the one parsed from DER bytes; raises
    // XException (module "openssl") when they do not parse.
    void Create(const uInt8* der, uInt32 length);
    X509* get() const { return cert_; }

private:
    X509* cert_ = nullptr;
};

// The subject name as narrow text, its parts in the certificate's order separated by
// "; " (C=CN; O=Example Org; CN=Example Holder). Raises without a certificate.
void XF_GetCertSubject(const CertContextHelper& context, string_t& out);

// The value of the first part of name (split at any of separators) that holds
// field and, after it, a "="; leading blanks are skipped. Empty when none does.
void getNameField(const char* name, const char* field, string_t& out, const char* separators);
