#pragma once

// What the client and its SOAP modules share. The gSOAP runtime and the binding made
// from the service's WSDL live in two loadable modules, one built on the runtime
// without TLS (libzeln_soap_plain.so) and one on the runtime with OpenSSL
// (libzeln_soap_tls.so): a client that speaks plain HTTP, the service's own transport,
// never loads OpenSSL, and neither is loaded before the first call. One C function
// each, so that nothing of the runtime's types or of C++'s ABI crosses.

#include <cstddef>
#include <strings.h>

extern "C" {

enum ZelnSoapOperation { ZelnQueryMessage = 0, ZelnSetStatus = 1, ZelnSetUserAction = 2 };

struct ZelnSoapCall {
    const char* endpoint;
    int operation;        // a ZelnSoapOperation
    const char* document; // the request document, UTF-8
    long long deadlineNs; // end of the whole call, on std::chrono::steady_clock
    int connectTimeout;   // seconds, caps on each connect, write and read
    int sendTimeout;
    int recvTimeout;
    const char* caFile; // file name bytes of extra trusted authorities; "" for none
    // An HTTP proxy to go through (https by CONNECT); null host for a direct call.
    // The user and password, when not null, authenticate with Basic.
    const char* proxyHost;
    int proxyPort;
    const char* proxyUser;
    const char* proxyPassword;
};

struct ZelnSoapAnswer {
    int code;    // the runtime's SOAP_OK (0) or its error code
    char* out;   // the answer document, UTF-8; null when there is none
    char* fault; // the server's fault string, UTF-8; null when there is none
    int refused; // 1 when the server answered with a SOAP fault: it was reached and said no
};

// Runs one call and fills the answer, whose strings zeln_soap_free releases.
using ZelnSoapCallFunction = int (*)(const ZelnSoapCall*, ZelnSoapAnswer*);
using ZelnSoapFreeFunction = void (*)(ZelnSoapAnswer*);
}

// An https endpoint needs the module with TLS; the client picks by it, the module
// sets TLS up by it.
inline bool zelnSoapIsHttps(const char* endpoint) {
    return endpoint && strncasecmp(endpoint, "https:", 6) == 0;
}

inline constexpr const char* kZelnSoapCallSymbol = "zeln_soap_call";
inline constexpr const char* kZelnSoapFreeSymbol = "zeln_soap_free";
