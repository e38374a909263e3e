#pragma once

#include "messagexml/xmlmessagehelper.h"
#include "store/records.h"

#include <chrono>
#include <cstdint>
#include <string>

// The client's one entry to the message push service. Each call builds its request
// document, sends it with one SOAP operation and reads the answer. The SOAP runtime
// is in a module loaded at the first call (service/soapcall.h): the one without TLS
// for an http endpoint, the one with OpenSSL for https. An object serves one call on
// one thread and is then destroyed; no connection survives it.
class MsgService {
public:
    // Endpoint from the configuration; https endpoints verify the server against the
    // system's trusted authorities and the configured extra CA file.
    MsgService();
    MsgService(const MsgService&) = delete;
    MsgService& operator=(const MsgService&) = delete;

    // Each returns 0 when the exchange succeeded, -1 (logged) when it failed; a
    // failed call leaves its outputs untouched. The two reports return kRefused
    // (logged) when the service was reached and would not take the report: a SOAP
    // fault, or an answer whose result says no; refusal() then holds its text, UTF-8.
    // value is the answer's result number.
    int GetMessages(const CertList& certs, MessageList& messages, std::string& clientId);
    int GetPublicMessages(MessageList& messages, std::string& clientId);
    // madeAt: when each status came about, sent with it (XMLMessageHelper).
    int MessageReceiveFeedBack(const MessageList& messages, int status, int& value,
                               const std::vector<std::int64_t>* madeAt = nullptr);
    int SetUserAction(int actionType, const ActionParams& params, int& value);
    // An action made earlier: its time (seconds since 1970) and whether a key was in.
    int SetUserAction(int actionType, const ActionParams& params, std::int64_t madeAt,
                      bool keyInserted, int& value);
    static constexpr int kRefused = 1;
    const std::string& refusal() const { return refusal_; }

    static constexpr int kConnectTimeout = 5; // seconds
    static constexpr int kSendTimeout = 4;
    static constexpr int kRecvTimeout = 4;

private:
    // Sends the document with the operation (a ZelnSoapOperation): 0 with the answer
    // document, kRefused when the server answered with a fault, -1 when the exchange
    // failed; both logged.
    int call(const wchar_t* callName, int operation, const std::string& document,
             std::string& answer);
    // The tail of both reports: the call and what its answer says.
    int report(const wchar_t* callName, int operation, const std::string& document, int& value);
    int query(const wchar_t* callName, const std::string& document, MessageList& messages,
              std::string& clientId);

    // A copy: the configuration may be reloaded while we run.
    std::string endpoint_;
    std::string refusal_;
};
