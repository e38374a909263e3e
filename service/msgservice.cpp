#include "service/msgservice.h"

#include "base/logging.h"
#include "base/textcodec.h"
#include "config/appconfig.h"
#include "platform/loadable.h"
#include "service/soap/soapcall.h"

#include <algorithm>

#ifndef ZELN_SOAP_MODULE_DIR
#error "ZELN_SOAP_MODULE_DIR names the installed modules' folder"
#endif

namespace {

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
    if (!module.call || !module.release) {
        module.call = nullptr;
        module.error = path + " lacks " + kZelnSoapCallSymbol;
    }
    return module;
}

const SoapModule& soapModule(bool tls) {
    if (tls) {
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

void logFailure(const wchar_t* callName, int code, const char* fault) {
    if (fault && *fault) {
        std::wstring wide = textcodec::narrowToWide(textcodec::utf8ToNarrow(fault));
        // The text is the server's: a line break in it must not start a log line of its own.
        std::replace_if(
            wide.begin(), wide.end(), [](wchar_t c) { return c < L' '; }, L' ');
        LOG_ERR_LINEW(L"%ls:%d %ls\n", callName, code, wide.c_str());
    } else {
        LOG_ERR_LINEW(L"%ls:%d\n", callName, code);
    }
}

} // namespace

MsgService::MsgService() : endpoint_(AppConfig::instance().getServerEndpoint()) {}

bool MsgService::call(const wchar_t* callName, int operation, const std::string& document,
                      std::string& answer) {
    const SoapModule& module = soapModule(zelnSoapIsHttps(endpoint_.c_str()));
    if (!module.call) {
        LOG_ERR_LINEW(L"%ls: %hs\n", callName, module.error.c_str());
        return false;
    }
    const std::string wire = toWire(document);
    const std::string caFile =
        textcodec::narrowToFileName(AppConfig::instance().getCaFile()).toStdString();
    const auto deadline = std::chrono::steady_clock::now() +
                          std::chrono::seconds(AppConfig::instance().getCallDeadline());
    const ZelnSoapCall in{
        endpoint_.c_str(),
        operation,
        wire.c_str(),
        std::chrono::duration_cast<std::chrono::nanoseconds>(deadline.time_since_epoch()).count(),
        kConnectTimeout,
        kSendTimeout,
        kRecvTimeout,
        caFile.c_str()};
    ZelnSoapAnswer out{};
    const int code = module.call(&in, &out);
    if (code != 0)
        logFailure(callName, code, out.fault);
    else
        answer = out.out ? out.out : "";
    module.release(&out);
    return code == 0;
}

int MsgService::query(const wchar_t* callName, const std::string& document, MessageList& messages,
                      std::string& clientId) {
    std::string answer;
    if (!call(callName, ZelnQueryMessage, document, answer))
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

int MsgService::MessageReceiveFeedBack(const MessageList& messages, int status, int& value) {
    std::string document;
    XMLMessageHelper().BuildStatusRequest(messages, status, document);
    std::string answer;
    if (!call(L"MsgServiceService::MessageReceiveFeedBack", ZelnSetStatus, document, answer))
        return -1;
    return XMLMessageHelper().ParseStatusResponse(answer.c_str(), value);
}

int MsgService::SetUserAction(int actionType, const ActionParams& params, int& value) {
    std::string document;
    XMLMessageHelper().BuildUserActionRequest(actionType, params, document);
    std::string answer;
    if (!call(L"MsgServiceService::SetUserAction", ZelnSetUserAction, document, answer))
        return -1;
    return XMLMessageHelper().ParseUserActionResponse(answer.c_str(), value);
}
