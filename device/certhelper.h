#pragma once

#include "base/types.h"

// One certificate, parsed by the key host (the client's own process never runs the
// certificate parser over a key's bytes).
class CertContextHelper {
public:
    CertContextHelper() = default;
    CertContextHelper(const CertContextHelper&) = delete;
    CertContextHelper& operator=(const CertContextHelper&) = delete;

    // Replaces the held certificate with the one parsed from DER bytes; raises
    // XException (module "openssl") when they do not parse, (module "zeln_api") when
    // the key host cannot be reached.
    void Create(const uInt8* der, uInt32 length);
    bool isValid() const { return valid_; }
    // The subject name as narrow text (see XF_GetCertSubject).
    const string_t& subject() const { return subject_; }

private:
    bool valid_ = false;
    string_t subject_;
};

// The subject name as narrow text, its parts in the certificate's order separated by
// "; " (C=CN; O=Example Org; CN=Example Holder). Raises without a certificate.
void XF_GetCertSubject(const CertContextHelper& context, string_t& out);

// The value of the first part of name (split at any of separators) that holds
// field and, after it, a "="; leading blanks are skipped. Empty when none does.
void getNameField(const char* name, const char* field, string_t& out, const char* separators);
