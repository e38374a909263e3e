// The SOAP module: one call to the push service through the gSOAP runtime, built
// twice (service/CMakeLists.txt): on the plain runtime, and with ZELN_SOAP_TLS on the
// runtime with OpenSSL. It knows nothing of the client; the client's MsgService builds
// the documents, reads the answers and logs.
#include "service/soap/soapcall.h"
#include "soaproroDuvovoVerizovHttpBindingProxy.h"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <sys/socket.h>

#ifdef ZELN_SOAP_TLS
#include <mutex>
#include <openssl/ssl.h>
#endif

// The runtime looks the namespace table up by the global name it defines.
#include "roroDuvovoVerizovHttpBinding.nsmap"

namespace {

using Clock = std::chrono::steady_clock;

// What stands for a byte of the answer that is no text: a control character, which the
// runtime passes on as it is and the client shows as U+FFFD.
constexpr char kNoText = '\x01';

// The length of the well-formed UTF-8 sequence at text[0], 0 when it is none, and -1
// when the bytes end before it can tell.
int utf8SequenceLength(const unsigned char* text, size_t available) {
    const unsigned char lead = text[0];
    if (lead >= 0x01 && lead < 0x80)
        return 1;
    int length = 0;
    unsigned char low = 0x80, high = 0xBF; // bounds of the second byte
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        low = lead == 0xE0 ? 0xA0 : 0x80;
        high = lead == 0xED ? 0x9F : 0xBF; // no surrogates
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        low = lead == 0xF0 ? 0x90 : 0x80;
        high = lead == 0xF4 ? 0x8F : 0xBF;
    } else {
        return 0; // NUL, a stray continuation byte, an overlong or out-of-range lead
    }
    for (int i = 1; i < length; ++i) {
        if (size_t(i) >= available)
            return -1;
        const unsigned char byte = text[i];
        const bool ok = i == 1 ? (byte >= low && byte <= high) : (byte >= 0x80 && byte <= 0xBF);
        if (!ok)
            return 0;
    }
    return length;
}

// The runtime decodes UTF-8 leniently: an overlong form becomes the character it
// imitates ("\xC0\xAF" a '/'), a stray byte a Latin-1 letter, and a NUL ends the
// document the answer carries, losing every message in it. So every byte of the
// answer that is no well-formed UTF-8 is replaced before the runtime sees it, one byte
// for one, so that lengths and the HTTP framing stay as they are. A sequence cut by
// the end of one read is held back for the next.
class Utf8Guard {
public:
    // Checks buffer[0, filled) in place; returns how many bytes may be handed on. The
    // rest, the start of a sequence, is kept and put first at the next call.
    size_t check(char* buffer, size_t filled, bool atEnd) {
        auto* bytes = reinterpret_cast<unsigned char*>(buffer);
        size_t at = 0;
        while (at < filled) {
            const int length = utf8SequenceLength(bytes + at, filled - at);
            if (length < 0 && !atEnd)
                break;
            if (length <= 0) {
                buffer[at++] = kNoText;
                continue;
            }
            at += size_t(length);
        }
        held_ = filled - at;
        std::memcpy(heldBytes_, buffer + at, held_);
        return at;
    }

    // Puts the bytes held back at the start of buffer; returns their count.
    size_t restore(char* buffer) {
        std::memcpy(buffer, heldBytes_, held_);
        const size_t count = held_;
        held_ = 0;
        return count;
    }

private:
    char heldBytes_[4] = {};
    size_t held_ = 0;
};

char* copied(const char* text) {
    return text ? strdup(text) : nullptr;
}

// The codes the runtime gives a Fault element it read from the answer; a failed
// connect, a broken answer or an HTTP error page get codes of their own.
bool isServerFault(int code) {
    return code == SOAP_FAULT || code == SOAP_CLI_FAULT || code == SOAP_SVR_FAULT ||
           code == SOAP_MUSTUNDERSTAND || code == SOAP_VERSIONMISMATCH;
}

#ifdef ZELN_SOAP_TLS
// The runtime would seed OpenSSL's generator from /dev/urandom with its first context
// and clear OpenSSL's error queue at each context's end; the module sets OpenSSL up
// once itself, with the error texts that the log shows.
void initTlsOnce() {
    static std::once_flag once;
    std::call_once(once, [] {
        soap_ssl_noinit();
        OPENSSL_init_ssl(OPENSSL_INIT_LOAD_SSL_STRINGS | OPENSSL_INIT_LOAD_CRYPTO_STRINGS, nullptr);
    });
}
#endif

// Request documents go as UTF-8, which the runtime's UTF-8 string mode sends unchanged.
int runtimeMode() {
#ifdef ZELN_SOAP_TLS
    initTlsOnce();
#endif
    return SOAP_C_UTFSTRING;
}

// One call's context. The timeouts bound each single read and write; a server that
// trickles its answer a byte at a time would renew them without end, and the runtime's
// transfer_timeout does not close that (it restarts for the request and for the
// answer, counts whole seconds and is looked at only once a read has returned). So
// every connect, read and write gets at most what is left of one deadline.
class Call : public roroDuvovoVerizovHttpBindingProxy {
public:
    explicit Call(const ZelnSoapCall& in)
        : roroDuvovoVerizovHttpBindingProxy(runtimeMode()), in_(in),
          deadline_(Clock::time_point(std::chrono::nanoseconds(in.deadlineNs))) {
        soap_endpoint = soap_strdup(soap, in.endpoint);
        soap->recv_timeout = in.recvTimeout;
        soap->send_timeout = in.sendTimeout;
        soap->connect_timeout = in.connectTimeout;
        // A peer that drops the connection while we write fails the call instead of
        // raising SIGPIPE. TLS writes bypass these flags; for them the client catches
        // the signal at start-up.
        soap->socket_flags = MSG_NOSIGNAL;
        soap->user = this;
        plainOpen_ = soap->fopen;
        plainSend_ = soap->fsend;
        plainRecv_ = soap->frecv;
        soap->fopen = openWithDeadline;
        soap->fsend = sendWithDeadline;
        soap->frecv = recvWithDeadline;
        useProxy();
        if (zelnSoapIsHttps(in.endpoint))
            setUpTls();
    }

    Call(const Call&) = delete;
    Call& operator=(const Call&) = delete;

    void run(ZelnSoapAnswer& answer) {
        answer.code = setUpError_ != SOAP_OK ? setUpError_ : send(answer.out);
        if (answer.code != SOAP_OK) {
            answer.refused = isServerFault(answer.code) ? 1 : 0;
            // In UTF-8 string mode a fault string from the server arrives as UTF-8.
            answer.fault = copied(soap_fault_string());
            std::free(answer.out);
            answer.out = nullptr;
        }
    }

private:
    int send(char*& out) {
        switch (in_.operation) {
        case ZelnQueryMessage:
            return exchange<_ns1__queryMessage, _ns1__queryMessageResponse>(
                out,
                [this](auto* request, auto& response) { return queryMessage(request, response); });
        case ZelnSetStatus:
            return exchange<_ns1__setStatus, _ns1__setStatusResponse>(
                out,
                [this](auto* request, auto& response) { return setStatus(request, response); });
        case ZelnSetUserAction:
            return exchange<_ns1__setUserAction, _ns1__setUserActionResponse>(
                out,
                [this](auto* request, auto& response) { return setUserAction(request, response); });
        default:
            return SOAP_NO_METHOD;
        }
    }

    // Every operation of the service takes one document and answers with one.
    template <typename Request, typename Response, typename Operation>
    int exchange(char*& out, Operation operation) {
        Request request;
        // The runtime's strings are not const; the document is not changed.
        request.in0 = const_cast<char*>(in_.document);
        Response response;
        const int code = operation(&request, response);
        out = code == SOAP_OK ? copied(response.out) : nullptr;
        return code;
    }

    // The runtime sends a plain call to the proxy with the whole URL and tunnels an
    // https one with CONNECT; the server is verified at the tunnel's end as without.
    void useProxy() {
        if (!in_.proxyHost || !*in_.proxyHost)
            return;
        soap->proxy_host = soap_strdup(soap, in_.proxyHost);
        soap->proxy_port = in_.proxyPort;
        if (in_.proxyUser && *in_.proxyUser) {
            soap->proxy_userid = soap_strdup(soap, in_.proxyUser);
            soap->proxy_passwd = soap_strdup(soap, in_.proxyPassword ? in_.proxyPassword : "");
        }
    }

    // Server certificate and host name checked; the system's trusted authorities
    // plus the configured CA file; nothing older than TLS 1.2. The plain module has
    // no TLS: an https endpoint fails there as the runtime reports it.
    void setUpTls() {
#ifdef ZELN_SOAP_TLS
        const unsigned short flags =
            SOAP_SSL_REQUIRE_SERVER_AUTHENTICATION | SOAP_TLSv1_2 | SOAP_TLSv1_3;
        const bool withCaFile = in_.caFile && *in_.caFile;
        setUpError_ = soap_ssl_client_context(soap, flags, nullptr, nullptr,
                                              withCaFile ? in_.caFile : nullptr, nullptr, nullptr);
#endif
    }

    long long remainingMicros(int capSeconds) const {
        const auto left =
            std::chrono::duration_cast<std::chrono::microseconds>(deadline_ - Clock::now()).count();
        return std::min<long long>(left, capSeconds * 1000000LL);
    }

    // The runtime takes a negative timeout as microseconds.
    static SOAP_SOCKET openWithDeadline(struct soap* soap, const char* endpoint, const char* host,
                                        int port) {
        auto* self = static_cast<Call*>(soap->user);
        const long long left = self->remainingMicros(self->in_.connectTimeout);
        if (left <= 0) {
            soap->error = SOAP_TCP_ERROR;
            return SOAP_INVALID_SOCKET;
        }
        soap->connect_timeout = -static_cast<int>(left);
        return self->plainOpen_(soap, endpoint, host, port);
    }

    static int sendWithDeadline(struct soap* soap, const char* data, size_t length) {
        auto* self = static_cast<Call*>(soap->user);
        const long long left = self->remainingMicros(self->in_.sendTimeout);
        if (left <= 0)
            return SOAP_EOF;
        soap->send_timeout = -static_cast<int>(left);
        return self->plainSend_(soap, data, length);
    }

    static size_t recvWithDeadline(struct soap* soap, char* buffer, size_t length) {
        auto* self = static_cast<Call*>(soap->user);
        size_t filled = self->utf8_.restore(buffer);
        for (;;) {
            const size_t got =
                filled < length ? self->recvRaw(buffer + filled, length - filled) : 0;
            filled += got;
            const size_t ready = self->utf8_.check(buffer, filled, got == 0);
            // Only a cut sequence and nothing else yet: read on, the runtime would take
            // an empty read for the end of the answer.
            if (ready > 0 || got == 0)
                return ready;
        }
    }

    size_t recvRaw(char* buffer, size_t length) {
        const long long left = remainingMicros(in_.recvTimeout);
        if (left <= 0)
            return 0; // the runtime reads this as the end of the input
        soap->recv_timeout = -static_cast<int>(left);
        return plainRecv_(soap, buffer, length);
    }

    const ZelnSoapCall& in_;
    const Clock::time_point deadline_;
    Utf8Guard utf8_;
    int setUpError_ = SOAP_OK;
    SOAP_SOCKET (*plainOpen_)(struct soap*, const char*, const char*, int) = nullptr;
    int (*plainSend_)(struct soap*, const char*, size_t) = nullptr;
    size_t (*plainRecv_)(struct soap*, char*, size_t) = nullptr;
};

} // namespace

extern "C" __attribute__((visibility("default"))) int zeln_soap_call(const ZelnSoapCall* in,
                                                                     ZelnSoapAnswer* answer) {
    *answer = ZelnSoapAnswer{SOAP_OK, nullptr, nullptr, 0};
    Call(*in).run(*answer);
    return answer->code;
}

extern "C" __attribute__((visibility("default"))) void zeln_soap_free(ZelnSoapAnswer* answer) {
    std::free(answer->out);
    std::free(answer->fault);
    answer->out = nullptr;
    answer->fault = nullptr;
}
