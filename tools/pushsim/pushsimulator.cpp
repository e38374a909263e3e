/*
 * Serves the SOAP operations of roroDuvovoVerizovHttpBindingService one connection at a time,
 * answering queryMessage from a MessageBook and logging each call as a JSON line. The constructor
 * wraps gSOAP's receive and send hooks: recordingRecv keeps the raw request bytes in raw_, and
 * capturingSend diverts the written answer into captured_ whenever rewrite_ is set. Every
 * operation calls record before anything is answered, and record decides through takeFaultyCall
 * whether this call is to be broken. answer then applies the chosen failure, and serveOne sends
 * any rewritten answer through the plain send hook. start must succeed before url or serveForever
 * is used.
 */
#include "tools/pushsim/pushsimulator.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <arpa/inet.h>
#include <chrono>
#include <cstring>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace {

constexpr const char* kServicePath = "/mps/services/roroDuvovoVerizov";
// A client that stalls must not hold the single-threaded server for long.
constexpr int kIoTimeout = 10;
// How long a silent answer keeps the connection before giving up on the peer.
constexpr int kSilentHoldMs = 60000;

const char* orEmpty(const char* text) {
    return text ? text : "";
}

// Content-Length is the real body size and the connection is closed after each answer, so one
// answer is sent per accepted socket.
std::string httpAnswer(int status, const char* reason, const char* type, const std::string& body) {
    return "HTTP/1.1 " + std::to_string(status) + ' ' + reason + "\r\nContent-Type: " + type +
           "\r\nContent-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" +
           body;
}

// What a proxy or an overloaded web server puts in place of the service.
std::string htmlPage(int status) {
    // Statuses other than 503, 502 and 200 get the reason "Error". Status 0 never gets here, since
    // answer selects the page only for a non-zero status.
    const char* reason = status == 503   ? "Service Unavailable"
                         : status == 502 ? "Bad Gateway"
                         : status == 200 ? "OK"
                                         : "Error";
    const std::string title = std::to_string(status) + ' ' + reason;
    return httpAnswer(status, reason, "text/html; charset=utf-8",
                      "<!DOCTYPE html>\n<html><head><title>" + title + "</title></head><body><h1>" +
                          title + "</h1><p>The service is not available.</p></body></html>\n");
}

// The answer as written, with the head kept and the body cut off halfway.
std::string truncated(const std::string& answer) {
    const size_t head = answer.find("\r\n\r\n");
    const size_t body = head == std::string::npos ? 0 : head + 4;
    // E.g. a 180-byte answer whose head ends at byte 80 keeps 80 + 100/2 = 130 bytes. Its
    // Content-Length still announces the full 100-byte body.
    return answer.substr(0, body + (answer.size() - body) / 2);
}

// The answer as written, with a stray "<&" in the middle of its body: its length,
// and so its Content-Length, stays right, but it is no longer XML.
std::string malformed(std::string answer) {
    const size_t head = answer.find("\r\n\r\n");
    const size_t body = head == std::string::npos ? 0 : head + 4;
    const size_t middle = body + (answer.size() - body) / 2;
    // With an empty body middle equals the size, so nothing is replaced and the answer goes out
    // unchanged.
    if (middle + 2 <= answer.size())
        answer.replace(middle, 2, "<&");
    return answer;
}

// The document cut off before the tag nearest its middle, so that the text stays
// whole UTF-8 and only the XML is unfinished.
std::string halfDocument(const std::string& document) {
    // E.g. in a 100-byte document the last '<' at or before byte 50 is where it stops. With no '<'
    // there, or only one at the start, it falls back to half the length.
    const size_t cut = document.rfind('<', document.size() / 2);
    return document.substr(0, cut == std::string::npos || cut == 0 ? document.size() / 2 : cut);
}

} // namespace

PushSimulator::PushSimulator(SimulatorOptions options)
    : roroDuvovoVerizovHttpBindingService(SOAP_C_UTFSTRING), options_(std::move(options)) {
    // The static hooks below find this object again through soap->user.
    soap->user = this;
    soap->bind_flags = SO_REUSEADDR;
    // An accept timeout of 0 makes soap_accept wait for a connection indefinitely.
    soap->accept_timeout = 0;
    soap->recv_timeout = kIoTimeout;
    soap->send_timeout = kIoTimeout;
    // MSG_NOSIGNAL keeps a write to a closed peer from raising SIGPIPE.
    soap->socket_flags = MSG_NOSIGNAL;
    // The plain hooks are saved before being replaced, because the wrappers and sendRewritten
    // still need them to reach the socket.
    plainRecv_ = soap->frecv;
    soap->frecv = recordingRecv;
    plainSend_ = soap->fsend;
    soap->fsend = capturingSend;
    // Counted down by takeFaultyCall; a negative start value never reaches 0.
    faultyCallsLeft_ = options_.faultyCalls;
}

PushSimulator::~PushSimulator() {
    if (recordFile_ && recordFile_ != stdout)
        std::fclose(recordFile_);
}

bool PushSimulator::start(QString& error) {
    // An empty messages path loads nothing and leaves the book empty, which is not an error.
    if (!options_.messagesPath.isEmpty() && !book_.load(options_.messagesPath, error))
        return false;
    if (options_.recordPath.isEmpty() || options_.recordPath == QStringLiteral("-")) {
        recordFile_ = stdout;
    } else if (!(recordFile_ = std::fopen(options_.recordPath.toLocal8Bit().constData(), "a"))) {
        error = options_.recordPath + QStringLiteral(": cannot open the record");
        return false;
    }
    // Set up before binding so that a bad PEM file stops start before any port is taken.
    if (!options_.tlsPemFile.isEmpty() &&
        soap_ssl_server_context(soap, SOAP_SSL_NO_AUTHENTICATION | SOAP_TLSv1_2 | SOAP_TLSv1_3,
                                options_.tlsPemFile.toLocal8Bit().constData(), nullptr, nullptr,
                                nullptr, nullptr, nullptr, nullptr) != SOAP_OK) {
        error = QStringLiteral("TLS set-up failed: ") +
                QString::fromUtf8(orEmpty(::soap_fault_string(soap))) + QLatin1Char(' ') +
                QString::fromUtf8(orEmpty(::soap_fault_detail(soap)));
        return false;
    }
    const QByteArray host = options_.listenAddress.toLatin1();
    // 16 is the listen backlog.
    if (!soap_valid_socket(soap_bind(soap, host.constData(), options_.port, 16))) {
        error = QStringLiteral("cannot listen on ") + options_.listenAddress + QLatin1Char(':') +
                QString::number(options_.port) + QStringLiteral(": ") +
                QString::fromUtf8(orEmpty(::soap_fault_string(soap)));
        return false;
    }
    sockaddr_storage address{};
    socklen_t length = sizeof address;
    // Reads back the bound address because port 0 lets the system pick the port that url must
    // report.
    getsockname(soap->master, reinterpret_cast<sockaddr*>(&address), &length);
    boundPort_ =
        ntohs(address.ss_family == AF_INET6 ? reinterpret_cast<sockaddr_in6*>(&address)->sin6_port
                                            : reinterpret_cast<sockaddr_in*>(&address)->sin_port);
    return true;
}

QString PushSimulator::url() const {
    const bool v6 = options_.listenAddress.contains(QLatin1Char(':'));
    return (options_.tlsPemFile.isEmpty() ? QStringLiteral("http://")
                                          : QStringLiteral("https://")) +
           (v6 ? QLatin1Char('[') + options_.listenAddress + QLatin1Char(']')
               : options_.listenAddress) +
           QLatin1Char(':') + QString::number(boundPort_) + QLatin1String(kServicePath);
}

void PushSimulator::serveForever() {
    for (;;) {
        if (!soap_valid_socket(soap_accept(soap))) {
            std::fprintf(stderr, "accept failed: %s\n", orEmpty(::soap_fault_string(soap)));
            // Pauses after a failed accept so a lasting error does not spin the loop.
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            continue;
        }
        serveOne();
        // Frees what gSOAP allocated for this call and closes the socket whatever serveOne did, so
        // no state passes to the next connection.
        soap_destroy(soap);
        soap_end(soap);
        soap_force_closesock(soap);
    }
}

void PushSimulator::serveOne() {
    // Per-connection state is reset first, as record, answer and the hooks all read it during
    // serve.
    raw_.clear();
    captured_.clear();
    injecting_ = false;
    rewrite_ = Rewrite::None;
    if (!options_.tlsPemFile.isEmpty() && soap_ssl_accept(soap) != SOAP_OK) {
        // A client that refuses our certificate ends up here; that is its right.
        std::fprintf(stderr, "TLS handshake failed: %s\n", orEmpty(::soap_fault_string(soap)));
        return;
    }
    // The faults asked for on the command line are no news.
    if (serve() != SOAP_OK && soap->error != SOAP_EOF && !injecting_)
        std::fprintf(stderr, "request failed: %d %s\n", soap->error,
                     orEmpty(::soap_fault_string(soap)));
    // Runs after serve has written the whole answer into captured_, which Truncate and Malformed
    // need complete.
    sendRewritten();
}

void PushSimulator::sendRewritten() {
    std::string text;
    switch (rewrite_) {
    case Rewrite::None:
    // Drop means the silent mode already held the connection, so nothing at all is sent.
    case Rewrite::Drop:
        return;
    case Rewrite::HtmlPage:
        text = htmlPage(options_.htmlStatus);
        break;
    case Rewrite::Truncate:
        text = truncated(captured_);
        break;
    case Rewrite::Malformed:
        text = malformed(captured_);
        break;
    }
    plainSend_(soap, text.data(), text.size());
}

void PushSimulator::waitForPeerToLeave() {
    char sink[4096];
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(kSilentHoldMs);
    while (std::chrono::steady_clock::now() < end) {
        pollfd fd{soap->socket, POLLIN, 0};
        // Polls in 200 ms slices and throws the data away; a recv of 0 or less means the peer has
        // gone or failed, which ends the wait early.
        if (poll(&fd, 1, 200) > 0 && recv(soap->socket, sink, sizeof sink, 0) <= 0)
            return;
    }
}

int PushSimulator::capturingSend(struct soap* soap, const char* data, size_t length) {
    auto* self = static_cast<PushSimulator*>(soap->user);
    // Until answer picks a rewrite the bytes go straight out; afterwards they are only collected
    // for sendRewritten.
    if (self->rewrite_ == Rewrite::None)
        return self->plainSend_(soap, data, length);
    self->captured_.append(data, length);
    return SOAP_OK;
}

size_t PushSimulator::recordingRecv(struct soap* soap, char* buffer, size_t length) {
    auto* self = static_cast<PushSimulator*>(soap->user);
    const size_t n = self->plainRecv_(soap, buffer, length);
    // The request is recorded exactly as received, HTTP head included, across as many reads as
    // gSOAP makes.
    self->raw_.append(buffer, n);
    return n;
}

bool PushSimulator::takeFaultyCall(const char* operation) {
    // Calls of another operation neither break nor use up the count when --faulty-operation is
    // set.
    if (!options_.faultyOperation.isEmpty() && options_.faultyOperation != QLatin1String(operation))
        return false;
    if (faultyCallsLeft_ == 0)
        return false;
    // E.g. with --faulty-calls 2 the first two matching calls are broken and the third is served
    // normally.
    if (faultyCallsLeft_ > 0)
        --faultyCallsLeft_;
    return true;
}

void PushSimulator::record(const char* operation, const char* document, const QStringList& served) {
    // Sets injecting_ for answer and reportAnswer, so record must come before either of them for
    // each call.
    injecting_ = takeFaultyCall(operation);
    // soap12 and delay alone do not break an answer, so they alone never mark a line as injected.
    const bool breaksAnswer = options_.fault || options_.silent || options_.htmlStatus != 0 ||
                              options_.truncate || options_.malformed ||
                              options_.truncateDocument || options_.refuse;
    QJsonObject line;
    line.insert(QStringLiteral("operation"), QLatin1String(operation));
    line.insert(QStringLiteral("document"),
                document ? QJsonValue(QString::fromUtf8(document)) : QJsonValue(QJsonValue::Null));
    line.insert(QStringLiteral("raw"), QString::fromUtf8(raw_.data(), qsizetype(raw_.size())));
    if (std::strcmp(operation, "queryMessage") == 0)
        line.insert(QStringLiteral("served"), QJsonArray::fromStringList(served));
    if (injecting_ && breaksAnswer)
        line.insert(QStringLiteral("injected"), true);
    const QByteArray text = QJsonDocument(line).toJson(QJsonDocument::Compact) + '\n';
    std::fwrite(text.constData(), 1, size_t(text.size()), recordFile_);
    // Flushed per line so a reader of the record sees each call as soon as it is served.
    std::fflush(recordFile_);
}

int PushSimulator::answer(char*& out, const std::string& document) {
    // Applies to every call, injected or not, which is why --faulty-calls excludes it.
    if (options_.soap12)
        soap_set_version(soap, 2);
    // Calls not taken as faulty get the document as is, without delay or any other failure.
    if (!injecting_) {
        out = soap_strdup(soap, document.c_str());
        return SOAP_OK;
    }
    if (options_.delayMs > 0)
        std::this_thread::sleep_for(std::chrono::milliseconds(options_.delayMs));
    // The checks go in a fixed order: silent wins over fault, and fault over the HTTP rewrites.
    // --truncate-document still applies together with any rewrite chosen below.
    if (options_.silent) {
        rewrite_ = Rewrite::Drop;
        waitForPeerToLeave();
        return SOAP_EOF;
    }
    if (options_.fault) {
        const QByteArray text = options_.faultString.toUtf8();
        auto* detail = soap_new_SOAP_ENV__Detail(soap);
        detail->ns1__SystemRunException = soap_new_ns2__SystemRunException(soap);
        soap_receiver_fault(soap, text.isEmpty() ? nullptr : soap_strdup(soap, text.constData()),
                            nullptr);
        (options_.soap12 ? soap->fault->SOAP_ENV__Detail : soap->fault->detail) = detail;
        return SOAP_FAULT;
    }
    // Of html page, truncate and malformed only the first one set takes effect.
    if (options_.htmlStatus != 0)
        rewrite_ = Rewrite::HtmlPage;
    else if (options_.truncate)
        rewrite_ = Rewrite::Truncate;
    else if (options_.malformed)
        rewrite_ = Rewrite::Malformed;
    out =
        soap_strdup(soap, (options_.truncateDocument ? halfDocument(document) : document).c_str());
    return SOAP_OK;
}

bool PushSimulator::reloadBook() {
    // Without a messages path there is nothing to reread, and the empty book stays in use.
    if (options_.messagesPath.isEmpty())
        return true;
    QString error;
    if (book_.load(options_.messagesPath, error))
        return true;
    std::fprintf(stderr, "%s\n", error.toLocal8Bit().constData());
    return false;
}

int PushSimulator::queryMessage(_ns1__queryMessage* request, _ns1__queryMessageResponse& response) {
    const char* in0 = request ? request->in0 : nullptr;
    QString clientId;
    QStringList trustIds;
    // A missing request or body becomes an empty text, which fails to parse and gets a sender
    // fault. It is still recorded, and it still uses up a faulty call.
    if (!parseQueryRequest(orEmpty(in0), clientId, trustIds)) {
        record("queryMessage", in0);
        return soap_sender_fault(soap, "not a query document", nullptr);
    }
    // The messages are read afresh for every query, so the file can be edited while
    // the simulator runs.
    if (!reloadBook()) {
        record("queryMessage", in0);
        return soap_receiver_fault(soap, "messages unreadable", nullptr);
    }
    QStringList served;
    const std::string document = book_.responseDocument(clientId, trustIds, &served);
    record("queryMessage", in0, served);
    return answer(response.out, document);
}

// A report is taken with result 0; --refuse answers it with a result that says no.
std::string PushSimulator::reportAnswer() const {
    // The refusal is given only to calls taken as faulty, so --faulty-calls limits it like the
    // other options.
    if (!injecting_ || !options_.refuse)
        return "<response result=\"0\"/>";
    // Escaping turns quotes, ampersands and angle brackets in the text into entities, so it stays
    // inside the message attribute.
    QString text = options_.refusal.toHtmlEscaped();
    return "<response result=\"1\" message=\"" + text.toStdString() + "\"/>";
}

int PushSimulator::setStatus(_ns1__setStatus* request, _ns1__setStatusResponse& response) {
    record("setStatus", request ? request->in0 : nullptr);
    return answer(response.out, reportAnswer());
}

int PushSimulator::setUserAction(_ns1__setUserAction* request,
                                 _ns1__setUserActionResponse& response) {
    record("setUserAction", request ? request->in0 : nullptr);
    return answer(response.out, reportAnswer());
}

int PushSimulator::searchMessage(_ns1__searchMessage*, _ns1__searchMessageResponse& response) {
    // The request is not looked at, and its document is recorded as null.
    record("searchMessage", nullptr);
    return answer(response.out, "<response/>");
}

int PushSimulator::searchMessage1(_ns1__searchMessage1* request,
                                  _ns1__searchMessage1Response& response) {
    record("searchMessage1", request ? request->in0 : nullptr);
    return answer(response.out, "<response/>");
}

int PushSimulator::setRead(_ns1__setRead* request, _ns1__setReadResponse& response) {
    record("setRead", request ? request->in0 : nullptr);
    return answer(response.out, "<response/>");
}
