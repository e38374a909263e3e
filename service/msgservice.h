#pragma once

#include "messagexml/xmlmessagehelper.h"
#include "soaproroDuvovoVerizovHttpBindingProxy.h"
#include "store/records.h"

#include <chrono>
#include <string>

// The client's one entry to the message push service. Each call builds its request
// document, sends it with one SOAP operation and reads the answer. An object serves
// one call on one thread and is then destroyed: the runtime context it owns is not
// shared, and no connection survives it.
class MsgService : public roroDuvovoVerizovHttpBindingProxy {
public:
    // Endpoint from the configuration; https endpoints verify the server against the
    // system's trusted authorities and the configured extra CA file.
    MsgService();
    MsgService(const MsgService&) = delete;
    MsgService& operator=(const MsgService&) = delete;

    // Each returns 0 when the exchange succeeded, -1 (logged) when it failed; a
    // failed call leaves its outputs untouched.
    int GetMessages(const CertList& certs, MessageList& messages, std::string& clientId);
    int GetPublicMessages(MessageList& messages, std::string& clientId);
    int MessageReceiveFeedBack(const MessageList& messages, int status, int& value);
    int SetUserAction(int actionType, const ActionParams& params, int& value);

    static constexpr int kConnectTimeout = 5; // seconds
    static constexpr int kSendTimeout = 4;
    static constexpr int kRecvTimeout = 4;

private:
    using Clock = std::chrono::steady_clock;

    void setUpTls();
    // Starts the clock of the call's overall deadline; due before each operation.
    void armDeadline();
    // What is left of the deadline, in microseconds; at most capSeconds.
    long long remainingMicros(int capSeconds) const;
    static SOAP_SOCKET openWithDeadline(struct soap* soap, const char* endpoint, const char* host,
                                        int port);
    static int sendWithDeadline(struct soap* soap, const char* data, size_t length);
    static size_t recvWithDeadline(struct soap* soap, char* buffer, size_t length);
    int query(const wchar_t* callName, const std::string& document, MessageList& messages,
              std::string& clientId);
    int reportFailure(const wchar_t* callName, int code);

    // A failed TLS set-up (unreadable CA file); every call then fails with it.
    int tlsError_ = SOAP_OK;
    Clock::time_point deadline_;
    // The runtime's own connect, send and receive, which ours wrap.
    SOAP_SOCKET (*plainOpen_)(struct soap*, const char*, const char*, int) = nullptr;
    int (*plainSend_)(struct soap*, const char*, size_t) = nullptr;
    size_t (*plainRecv_)(struct soap*, char*, size_t) = nullptr;
};
