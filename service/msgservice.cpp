#include "service/msgservice.h"

#include "base/logging.h"
#include "base/textcodec.h"
#include "config/appconfig.h"

#include <algorithm>
#include <mutex>
#include <openssl/crypto.h>
#include <openssl/ssl.h>
#include <strings.h>
#include <sys/socket.h>

// The runtime library looks the namespace table up by the global name it defines.
// It lives here because a static library member that nothing else references would
// be left out of the link.
#include "roroDuvovoVerizovHttpBinding.nsmap"

namespace {

bool isHttps(const char* endpoint) {
    return endpoint && strncasecmp(endpoint, "https:", 6) == 0;
}

// Plain HTTP, the service's own transport, needs nothing of OpenSSL, yet the runtime
// would seed OpenSSL's generator from /dev/urandom as it makes its first context, and
// clear OpenSSL's error queue as it ends each one, which loads all of libcrypto's
// error texts. Both touch much of libcrypto, which would then stay resident in an idle
// client. The runtime is told that the program sets OpenSSL up itself (initTlsOnce,
// for an HTTPS endpoint only), and with a plain endpoint the texts are not loaded:
// that holds for the whole process, so an endpoint changed to HTTPS while it runs
// logs TLS failures with libcrypto's error codes rather than their texts. Returns the
// contexts' mode, so that it runs before the first context is made.
int runtimeMode() {
    static std::once_flag once;
    std::call_once(once, [] {
        soap_ssl_noinit();
        if (!isHttps(AppConfig::instance().getServerEndpoint().c_str()))
            OPENSSL_init_crypto(OPENSSL_INIT_NO_LOAD_CRYPTO_STRINGS, nullptr);
    });
    return SOAP_C_UTFSTRING;
}

// OpenSSL seeds its generator from the system by itself.
void initTlsOnce() {
    static std::once_flag once;
    std::call_once(once, [] {
        OPENSSL_init_ssl(OPENSSL_INIT_LOAD_SSL_STRINGS | OPENSSL_INIT_LOAD_CRYPTO_STRINGS, nullptr);
    });
}

// Request documents hold narrow text; the wire carries UTF-8 (the runtime's UTF-8
// string mode sends the bytes unchanged).
std::string toWire(const std::string& document) {
    return textcodec::narrowToUtf8(document);
}

} // namespace

MsgService::MsgService() : roroDuvovoVerizovHttpBindingProxy(runtimeMode()) {
    const AppConfig& config = AppConfig::instance();
    // A copy owned by the context: the configuration may be reloaded while we run.
    soap_endpoint = soap_strdup(soap, config.getServerEndpoint().c_str());
    soap->recv_timeout = kRecvTimeout;
    soap->send_timeout = kSendTimeout;
    soap->connect_timeout = kConnectTimeout;
    // A peer that drops the connection while we write fails the call instead of
    // raising SIGPIPE. TLS writes bypass these flags; for them the program catches
    // the signal at start-up (platform::catchBrokenPipes).
    soap->socket_flags = MSG_NOSIGNAL;
    // The timeouts above bound each single read and write; a server that trickles
    // its answer a byte at a time would renew them without end. The runtime's
    // transfer_timeout does not close that: it restarts for the request and for the
    // answer, counts whole seconds and is looked at only once a read has returned.
    // So every connect, read and write gets at most what is left of one deadline for
    // the whole call.
    soap->user = this;
    plainOpen_ = soap->fopen;
    plainSend_ = soap->fsend;
    plainRecv_ = soap->frecv;
    soap->fopen = openWithDeadline;
    soap->fsend = sendWithDeadline;
    soap->frecv = recvWithDeadline;
    armDeadline(); // and again at each call: the object may wait before its call
    if (isHttps(soap_endpoint))
        setUpTls();
}

void MsgService::setUpTls() {
    initTlsOnce();
    const QByteArray caFile = textcodec::narrowToFileName(AppConfig::instance().getCaFile());
    // Server certificate and host name checked; the system's trusted authorities
    // plus the configured CA file; nothing older than TLS 1.2.
    const unsigned short flags =
        SOAP_SSL_REQUIRE_SERVER_AUTHENTICATION | SOAP_TLSv1_2 | SOAP_TLSv1_3;
    tlsError_ =
        soap_ssl_client_context(soap, flags, nullptr, nullptr,
                                caFile.isEmpty() ? nullptr : caFile.constData(), nullptr, nullptr);
}

void MsgService::armDeadline() {
    deadline_ = Clock::now() + std::chrono::seconds(AppConfig::instance().getCallDeadline());
}

long long MsgService::remainingMicros(int capSeconds) const {
    const auto left =
        std::chrono::duration_cast<std::chrono::microseconds>(deadline_ - Clock::now()).count();
    return std::min<long long>(left, capSeconds * 1000000LL);
}

// The runtime takes a negative timeout as microseconds.
SOAP_SOCKET MsgService::openWithDeadline(struct soap* soap, const char* endpoint, const char* host,
                                         int port) {
    auto* self = static_cast<MsgService*>(soap->user);
    const long long left = self->remainingMicros(kConnectTimeout);
    if (left <= 0) {
        soap->error = SOAP_TCP_ERROR;
        return SOAP_INVALID_SOCKET;
    }
    soap->connect_timeout = -static_cast<int>(left);
    return self->plainOpen_(soap, endpoint, host, port);
}

int MsgService::sendWithDeadline(struct soap* soap, const char* data, size_t length) {
    auto* self = static_cast<MsgService*>(soap->user);
    const long long left = self->remainingMicros(kSendTimeout);
    if (left <= 0)
        return SOAP_EOF;
    soap->send_timeout = -static_cast<int>(left);
    return self->plainSend_(soap, data, length);
}

size_t MsgService::recvWithDeadline(struct soap* soap, char* buffer, size_t length) {
    auto* self = static_cast<MsgService*>(soap->user);
    const long long left = self->remainingMicros(kRecvTimeout);
    if (left <= 0)
        return 0; // the runtime reads this as the end of the input
    soap->recv_timeout = -static_cast<int>(left);
    return self->plainRecv_(soap, buffer, length);
}

int MsgService::reportFailure(const wchar_t* callName, int code) {
    // In UTF-8 string mode a fault string from the server arrives as UTF-8.
    const char* fault = soap_fault_string();
    if (fault && *fault) {
        std::wstring wide = textcodec::narrowToWide(textcodec::utf8ToNarrow(fault));
        // The text is the server's: a line break in it must not start a log line of its own.
        std::replace_if(
            wide.begin(), wide.end(), [](wchar_t c) { return c < L' '; }, L' ');
        LOG_ERR_LINEW(L"%ls:%d %ls\n", callName, code, wide.c_str());
    } else {
        LOG_ERR_LINEW(L"%ls:%d\n", callName, code);
    }
    return -1;
}

int MsgService::query(const wchar_t* callName, const std::string& document, MessageList& messages,
                      std::string& clientId) {
    std::string wire = toWire(document);
    _ns1__queryMessage request;
    request.in0 = wire.data();
    _ns1__queryMessageResponse response;
    armDeadline();
    const int code = tlsError_ != SOAP_OK ? tlsError_ : queryMessage(&request, response);
    if (code != SOAP_OK)
        return reportFailure(callName, code);
    // In UTF-8 string mode the answer arrives as UTF-8; the parser converts its values.
    return XMLMessageHelper().ParseQueryResponse(response.out ? response.out : "", messages,
                                                 clientId);
}

int MsgService::GetMessages(const CertList& certs, MessageList& messages, std::string& clientId) {
    std::string document;
    XMLMessageHelper().BuildQueryRequest(certs, document);
    return query(L"MsgServiceService::GetMessages", document, messages, clientId);
}

int MsgService::GetPublicMessages(MessageList& messages, std::string& clientId) {
    std::string document;
    XMLMessageHelper().BuildPublicQueryRequest(document);
    return query(L"MsgServiceService::GetPublicMessages", document, messages, clientId);
}

int MsgService::MessageReceiveFeedBack(const MessageList& messages, int status, int& value) {
    std::string document;
    XMLMessageHelper().BuildStatusRequest(messages, status, document);
    std::string wire = toWire(document);
    _ns1__setStatus request;
    request.in0 = wire.data();
    _ns1__setStatusResponse response;
    armDeadline();
    const int code = tlsError_ != SOAP_OK ? tlsError_ : setStatus(&request, response);
    if (code != SOAP_OK)
        return reportFailure(L"MsgServiceService::MessageReceiveFeedBack", code);
    return XMLMessageHelper().ParseStatusResponse(response.out, value);
}

int MsgService::SetUserAction(int actionType, const ActionParams& params, int& value) {
    std::string document;
    XMLMessageHelper().BuildUserActionRequest(actionType, params, document);
    std::string wire = toWire(document);
    _ns1__setUserAction request;
    request.in0 = wire.data();
    _ns1__setUserActionResponse response;
    armDeadline();
    const int code = tlsError_ != SOAP_OK ? tlsError_ : setUserAction(&request, response);
    if (code != SOAP_OK)
        return reportFailure(L"MsgServiceService::SetUserAction", code);
    return XMLMessageHelper().ParseUserActionResponse(response.out, value);
}
