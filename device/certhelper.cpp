/*
 * Gets a certificate's subject through the key host and picks one field out of a subject text.
 * Create sends the DER bytes to the host, decodes the reply into subject_ and sets valid_.
 * XF_GetCertSubject hands that subject out only once valid_ is set, and getNameField splits such a
 * text into parts to find one field's value.
 */
#include "device/certhelper.h"

#include "base/textcodec.h"
#include "base/xexception.h"
#include "device/pkcs11module.h"
#include "device/zeln_api.h"
#include "keyhost/keyprotocol.h"

#include <cstring>
#include <string>
#include <string_view>

namespace {

[[noreturn]] void hostFailed(const char* why) {
    THROW_XEXCEPTION("zeln_api", ZELN_ERR_MODULE, "CertContextHelper::Create: %s", why);
}

} // namespace

void CertContextHelper::Create(const uInt8* der, uInt32 length) {
    // The host is held for the whole call; when it is not running, the module's last load error is
    // given as the reason.
    const KeyHostUse host;
    if (!host.running())
        hostFailed(Pkcs11Module::instance().lastLoadError().c_str());
    keyhost::Writer request(keyhost::Op::Subject);
    // A null der is sent as empty bytes, whatever length says.
    request.bytes(std::string_view(reinterpret_cast<const char*>(der), der ? length : 0));
    std::string body;
    if (!Pkcs11Module::instance().exchange(request, body))
        hostFailed("the key host ended");
    keyhost::Reader reply(body);
    std::uint64_t status = 0;
    std::uint64_t error = 0;
    std::string_view text;
    if (!reply.number(status))
        hostFailed("no answer understood");
    // A refused certificate comes back as the status, an error code and nothing more, and that
    // code becomes the openssl exception's code; any other shape falls through to the check below.
    if (status == static_cast<std::uint64_t>(keyhost::ParseStatus::BadCert) &&
        reply.number(error) && reply.finished())
        THROW_XEXCEPTION("openssl", static_cast<std::uint32_t>(error),
                         "CertContextHelper::Create->d2i_X509");
    if (status != static_cast<std::uint64_t>(keyhost::ParseStatus::Ok) || !reply.bytes(text) ||
        !reply.finished())
        hostFailed("no answer understood");
    subject_ = textcodec::utf8ToNarrow(text);
    valid_ = true;
}

void XF_GetCertSubject(const CertContextHelper& context, string_t& out) {
    if (!context.isValid())
        THROW_XEXCEPTION("tallun", static_cast<std::uint32_t>(-6), "XF_GetCertSubject");
    out = context.subject();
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
        // The field may sit anywhere in the part. For "C=CN; O=Example Org; CN=Example Holder"
        // with field "CN", the part "C=CN" holds "CN" but has no '=' after it and is skipped, and
        // " CN=Example Holder" gives "Example Holder"; trailing blanks are kept.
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
