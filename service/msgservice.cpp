/*
 * Carries each MsgService request to the push service through a SOAP module loaded from a shared
 * library, picking the plain or the TLS module by the endpoint's scheme. A public method builds
 * the request document, then query or report hands it to call. call picks the proxy, sends the
 * UTF-8 document under a deadline and copies the answer out before giving the module's output
 * back. report then reads whether the answer took or refused the report. The modules and libproxy
 * are each loaded once per process and kept, and refusal_ carries a refusal's text from call or
 * the parser to the caller.
 */
#include "service/msgservice.h"

#include "base/logging.h"
#include "base/textcodec.h"
#include "config/appconfig.h"
#include "platform/loadable.h"
#include "service/proxychoice.h"
#include "service/soap/soapcall.h"

#include <algorithm>
#include <cstdlib>
#include <mutex>

#ifndef ZELN_SOAP_MODULE_DIR
#error "ZELN_SOAP_MODULE_DIR names the installed modules' folder"
#endif

namespace {

// The result of loading one module: call is null whenever the module cannot be used, and error
// then says why.
struct SoapModule {
    ZelnSoapCallFunction call = nullptr;
    ZelnSoapFreeFunction release = nullptr;
    std::string error;
};

// Beside the program first (the build tree), then where it is installed. Loaded once
// and kept: OpenSSL cannot be unloaded, and the next call needs it again.
SoapModule loadSoapModule(const char* fileName) {
    SoapModule module;
    const std::string path =
        platform::fileBesideProgram(fileName, std::string(ZELN_SOAP_MODULE_DIR "/") + fileName);
    // An empty path means that neither location holds the file.
    if (path.empty()) {
        module.error =
            std::string(fileName) + " not found beside the program nor in " + ZELN_SOAP_MODULE_DIR;
        return module;
    }
    void* handle = platform::loadModule(path, module.error);
    if (!handle)
        return module;
    module.call =
        reinterpret_cast<ZelnSoapCallFunction>(platform::moduleSymbol(handle, kZelnSoapCallSymbol));
    module.release =
        reinterpret_cast<ZelnSoapFreeFunction>(platform::moduleSymbol(handle, kZelnSoapFreeSymbol));
    // Both entry points are required; with either one missing, call is cleared so that callers see
    // the module as unusable.
    if (!module.call || !module.release) {
        module.call = nullptr;
        module.error = path + " lacks " + kZelnSoapCallSymbol;
    }
    return module;
}

const SoapModule& soapModule(bool tls) {
    if (tls) {
        // A function-local static is initialized once, on first use, even when several threads
        // call; a failed load is kept too and is not retried.
        static const SoapModule module = loadSoapModule("libzeln_soap_tls.so");
        return module;
    }
    static const SoapModule module = loadSoapModule("libzeln_soap_plain.so");
    return module;
}

// Request documents hold narrow text; the wire carries UTF-8.
std::string toWire(const std::string& document) {
    return textcodec::narrowToUtf8(document);
}

// The text is the server's: a line break in it must not start a log line of its own.
std::wstring loggable(const char* utf8) {
    std::wstring wide = textcodec::narrowToWide(textcodec::utf8ToNarrow(utf8));
    // Each control character becomes a space, so "bad\nline" is logged as "bad line".
    std::replace_if(
        wide.begin(), wide.end(), [](wchar_t c) { return c < L' '; }, L' ');
    return wide;
}

void logFailure(const wchar_t* callName, int code, const char* fault) {
    if (fault && *fault)
        LOG_ERR_LINEW(L"%ls:%d %ls\n", callName, code, loggable(fault).c_str());
    else
        LOG_ERR_LINEW(L"%ls:%d\n", callName, code);
}

// What the proxy answered, or that it could not be reached; its address, never the
// user part of its URL.
void logProxyFailure(const wchar_t* callName, const proxychoice::Proxy& proxy, int code,
                     const char* fault) {
    // A code from 100 to 599 is read as an HTTP status, so 407 logs "HTTP status 407"; any other
    // code is logged as "error" with its number.
    const bool httpStatus = code >= 100 && code < 600;
    LOG_ERR_LINEW(L"%ls: through the proxy %hs (%hs): %hs%d %ls\n", callName, proxy.shown().c_str(),
                  proxy.source.c_str(), httpStatus ? "HTTP status " : "error ", code,
                  fault ? loggable(fault).c_str() : L"");
}

void logRefusal(const wchar_t* callName, int result, const std::string& text) {
    LOG_ERR_LINEW(L"%ls: refused with result %d: %ls\n", callName, result,
                  loggable(text.c_str()).c_str());
}

// The desktop's proxy setting (GNOME's, KDE's, a PAC file or WPAD) through libproxy,
// loaded when the first call needs it and kept: nothing of it on the way to the tray.
struct DesktopProxies {
    using Factory = void*;
    Factory (*make)() = nullptr;
    char** (*proxies)(Factory, const char*) = nullptr;
    void (*release)(char**) = nullptr;
    Factory factory = nullptr;
    std::mutex lock; // libproxy's factory serves one caller at a time
};

DesktopProxies* desktopProxies() {
    // The lambda runs once; any failure logs and leaves the pointer null for the life of the
    // process, so later calls go without the desktop's setting.
    static DesktopProxies* loaded = []() -> DesktopProxies* {
        std::string error;
        void* module = platform::loadModule("libproxy.so.1", error);
        if (!module) {
            LOG_ERR_LINE("the desktop's proxy setting is not read: %s\n", error.c_str());
            return nullptr;
        }
        auto* px = new DesktopProxies;
        px->make = reinterpret_cast<DesktopProxies::Factory (*)()>(
            platform::moduleSymbol(module, "px_proxy_factory_new"));
        px->proxies = reinterpret_cast<char** (*)(DesktopProxies::Factory, const char*)>(
            platform::moduleSymbol(module, "px_proxy_factory_get_proxies"));
        px->release = reinterpret_cast<void (*)(char**)>(
            platform::moduleSymbol(module, "px_proxy_factory_free_proxies"));
        // The factory is made only when all three symbols were found; otherwise it stays null and
        // the object is discarded.
        if (px->make && px->proxies && px->release)
            px->factory = px->make();
        if (!px->factory) {
            LOG_ERR_LINE("the desktop's proxy setting is not read: libproxy.so.1 unusable\n");
            delete px;
            return nullptr;
        }
        return px;
    }();
    return loaded;
}

// The first proxy libproxy names that a call can use: direct, or an http one.
std::string desktopProxy(const std::string& endpoint) {
    DesktopProxies* px = desktopProxies();
    if (!px)
        return {};
    // The lock is held across both the query and the release of its list.
    std::lock_guard<std::mutex> guard(px->lock);
    char** list = px->proxies(px->factory, endpoint.c_str());
    std::string chosen;
    for (char** entry = list; entry && *entry; ++entry) {
        const std::string text = *entry;
        if (text.rfind("direct://", 0) == 0 || text.rfind("http://", 0) == 0) {
            chosen = text;
            break;
        }
    }
    if (list)
        px->release(list);
    return chosen;
}

proxychoice::Proxy proxyFor(const std::string& endpoint) {
    // Hands proxychoice the configured proxy, an environment reader that turns an unset variable
    // into an empty text, and the desktop lookup.
    return proxychoice::choose(
        endpoint, AppConfig::instance().getProxy(),
        [](const char* name) {
            const char* value = std::getenv(name);
            return std::string(value ? value : "");
        },
        desktopProxy);
}

} // namespace

MsgService::MsgService() : endpoint_(AppConfig::instance().getServerEndpoint()) {}

int MsgService::call(const wchar_t* callName, int operation, const std::string& document,
                     std::string& answer) {
    // The endpoint's scheme picks the TLS or the plain module.
    const SoapModule& module = soapModule(zelnSoapIsHttps(endpoint_.c_str()));
    if (!module.call) {
        LOG_ERR_LINEW(L"%ls: %hs\n", callName, module.error.c_str());
        return -1;
    }
    const proxychoice::Proxy proxy = proxyFor(endpoint_);
    if (!proxy.error.empty()) {
        LOG_ERR_LINEW(L"%ls: %hs (%hs)\n", callName, proxy.error.c_str(), proxy.source.c_str());
        return -1;
    }
    const std::string wire = toWire(document);
    const std::string caFile =
        textcodec::narrowToFileName(AppConfig::instance().getCaFile()).toStdString();
    // The deadline goes to the module as an absolute steady-clock time in nanoseconds; a
    // configured 30 puts it 30 seconds after this line.
    const auto deadline = std::chrono::steady_clock::now() +
                          std::chrono::seconds(AppConfig::instance().getCallDeadline());
    // Without a proxy the host is null; user and password are passed only when a user is set.
    const ZelnSoapCall in{
        endpoint_.c_str(),
        operation,
        wire.c_str(),
        std::chrono::duration_cast<std::chrono::nanoseconds>(deadline.time_since_epoch()).count(),
        kConnectTimeout,
        kSendTimeout,
        kRecvTimeout,
        caFile.c_str(),
        proxy.direct ? nullptr : proxy.host.c_str(),
        proxy.port,
        proxy.user.empty() ? nullptr : proxy.user.c_str(),
        proxy.user.empty() ? nullptr : proxy.password.c_str()};
    ZelnSoapAnswer out{};
    const int code = module.call(&in, &out);
    int outcome = 0;
    if (code != 0) {
        logFailure(callName, code, out.fault);
        if (!proxy.direct)
            logProxyFailure(callName, proxy, code, out.fault);
        // The module's refused flag tells a server refusal apart from a failed exchange; answer is
        // left untouched in both cases.
        outcome = out.refused ? kRefused : -1;
        refusal_ = out.fault ? out.fault : "";
    } else {
        answer = out.out ? out.out : "";
    }
    // Runs on every path, and only after the answer and the fault text were copied, because out is
    // handed back to the module here.
    module.release(&out);
    return outcome;
}

int MsgService::report(const wchar_t* callName, int operation, const std::string& document,
                       int& value) {
    std::string answer;
    // Cleared first, so that a refusal text from an earlier call on this object cannot be reported
    // with this call's outcome.
    refusal_.clear();
    if (const int outcome = call(callName, operation, document, answer); outcome != 0)
        return outcome;
    // The parser fills value and refusal_; a verdict other than taken or refused counts as a
    // failed exchange and returns -1.
    switch (XMLMessageHelper().ParseReportResponse(answer.c_str(), value, refusal_)) {
    case XMLMessageHelper::kReportTaken:
        return 0;
    case XMLMessageHelper::kReportRefused:
        logRefusal(callName, value, refusal_);
        return kRefused;
    default:
        return -1;
    }
}

int MsgService::query(const wchar_t* callName, const std::string& document, MessageList& messages,
                      std::string& clientId) {
    std::string answer;
    // Any nonzero outcome, kRefused included, becomes -1, since a query has no refused result.
    if (call(callName, ZelnQueryMessage, document, answer) != 0)
        return -1;
    // The answer arrives as UTF-8; the parser converts its values.
    return XMLMessageHelper().ParseQueryResponse(answer.c_str(), messages, clientId);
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

int MsgService::MessageReceiveFeedBack(const MessageList& messages, int status, int& value,
                                       const std::vector<std::int64_t>* madeAt) {
    std::string document;
    XMLMessageHelper().BuildStatusRequest(messages, status, document, madeAt);
    return report(L"MsgServiceService::MessageReceiveFeedBack", ZelnSetStatus, document, value);
}

int MsgService::SetUserAction(int actionType, const ActionParams& params, int& value) {
    std::string document;
    XMLMessageHelper().BuildUserActionRequest(actionType, params, document);
    return report(L"MsgServiceService::SetUserAction", ZelnSetUserAction, document, value);
}

// Works like the other overload, but the request also carries madeAt and keyInserted.
int MsgService::SetUserAction(int actionType, const ActionParams& params, std::int64_t madeAt,
                              bool keyInserted, int& value) {
    std::string document;
    XMLMessageHelper().BuildUserActionRequest(actionType, params, madeAt, keyInserted, document);
    return report(L"MsgServiceService::SetUserAction", ZelnSetUserAction, document, value);
}
