#pragma once

#include "soaproroDuvovoVerizovHttpBindingService.h"
#include "tools/pushsim/messagebook.h"

#include <QString>
#include <cstdio>
#include <string>

// How the simulator answers; set from the command line.
struct SimulatorOptions {
    QString listenAddress = QStringLiteral("127.0.0.1");
    int port = 8080;
    QString messagesPath;          // empty: no messages
    QString recordPath;            // empty or "-": standard output
    QString tlsPemFile;            // key and certificate chain; empty: plain http
    bool fault = false;            // answer every call with a SOAP fault ...
    QString faultString;           // ... carrying this fault string, or none when empty
    bool soap12 = false;           // answer in a SOAP 1.2 envelope
    int delayMs = 0;               // wait before answering
    bool silent = false;           // read the request, never answer
    int htmlStatus = 0;            // answer with an HTML page and this HTTP status; 0: no
    bool truncate = false;         // cut the HTTP answer off halfway through its body
    bool malformed = false;        // answer 200 with a body that is not XML
    bool truncateDocument = false; // cut the answer document inside out in half
    bool refuse = false;           // answer reports with a result that refuses them ...
    QString refusal;               // ... carrying this text
    // The answer options above (not soap12) apply to the first faultyCalls calls of
    // faultyOperation (any when empty), or to all of them when faultyCalls < 0; later
    // calls are answered as asked, so a test can watch a fault clear.
    int faultyCalls = -1;
    QString faultyOperation;
};

// A push service that speaks the wire form of roroDuvovoVerizov on one thread, one
// connection at a time. Every request it reads is written to the record as one
// JSON line: {"operation", "document" (the in0 text), "raw" (HTTP request as read),
// "served" (the message ids of a query's answer document), "injected" (true when
// the call got one of the answer options instead of its answer)}.
class PushSimulator : public roroDuvovoVerizovHttpBindingService {
public:
    explicit PushSimulator(SimulatorOptions options);
    ~PushSimulator() override;

    // Opens the record and the messages, binds; false with a reason on failure.
    bool start(QString& error);
    // The URL the simulator serves at.
    QString url() const;
    // Serves until the process is ended.
    void serveForever();

    int queryMessage(_ns1__queryMessage* request, _ns1__queryMessageResponse& response) override;
    int setStatus(_ns1__setStatus* request, _ns1__setStatusResponse& response) override;
    int setUserAction(_ns1__setUserAction* request, _ns1__setUserActionResponse& response) override;
    int searchMessage(_ns1__searchMessage* request, _ns1__searchMessageResponse& response) override;
    int searchMessage1(_ns1__searchMessage1* request,
                       _ns1__searchMessage1Response& response) override;
    int setRead(_ns1__setRead* request, _ns1__setReadResponse& response) override;

private:
    // What becomes of the answer gSOAP writes.
    enum class Rewrite { None, Drop, HtmlPage, Truncate, Malformed };

    static size_t recordingRecv(struct soap* soap, char* buffer, size_t length);
    static int capturingSend(struct soap* soap, const char* data, size_t length);
    void serveOne();
    void waitForPeerToLeave();
    // Writes the record line and decides whether this call gets the answer options.
    void record(const char* operation, const char* document, const QStringList& served = {});
    bool takeFaultyCall(const char* operation);
    // Shared tail of every operation: delay, fault or SOAP 1.2 as asked.
    int answer(char*& out, const std::string& document);
    std::string reportAnswer() const;
    void sendRewritten();
    bool reloadBook();

    SimulatorOptions options_;
    MessageBook book_;
    FILE* recordFile_ = nullptr;
    std::string raw_;
    size_t (*plainRecv_)(struct soap*, char*, size_t) = nullptr;
    int (*plainSend_)(struct soap*, const char*, size_t) = nullptr;
    int boundPort_ = 0;
    int faultyCallsLeft_ = -1;
    bool injecting_ = false; // the current call gets the answer options
    Rewrite rewrite_ = Rewrite::None;
    std::string captured_; // the answer gSOAP wrote, held back for rewriting
};
