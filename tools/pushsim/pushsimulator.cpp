#include "tools/pushsim/pushsimulator.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <arpa/inet.h>
#include <chrono>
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

} // namespace

PushSimulator::PushSimulator(SimulatorOptions options)
    : roroDuvovoVerizovHttpBindingService(SOAP_C_UTFSTRING), options_(std::move(options)) {
    soap->user = this;
    soap->bind_flags = SO_REUSEADDR;
    soap->accept_timeout = 0;
    soap->recv_timeout = kIoTimeout;
    soap->send_timeout = kIoTimeout;
    soap->socket_flags = MSG_NOSIGNAL;
    plainRecv_ = soap->frecv;
    soap->frecv = recordingRecv;
}

PushSimulator::~PushSimulator() {
    if (recordFile_ && recordFile_ != stdout)
        std::fclose(recordFile_);
}

bool PushSimulator::start(QString& error) {
    if (!options_.messagesPath.isEmpty() && !book_.load(options_.messagesPath, error))
        return false;
    if (options_.recordPath.isEmpty() || options_.recordPath == QStringLiteral("-")) {
        recordFile_ = stdout;
    } else if (!(recordFile_ = std::fopen(options_.recordPath.toLocal8Bit().constData(), "a"))) {
        error = options_.recordPath + QStringLiteral(": cannot open the record");
        return false;
    }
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
    if (!soap_valid_socket(soap_bind(soap, host.constData(), options_.port, 16))) {
        error = QStringLiteral("cannot listen on ") + options_.listenAddress + QLatin1Char(':') +
                QString::number(options_.port) + QStringLiteral(": ") +
                QString::fromUtf8(orEmpty(::soap_fault_string(soap)));
        return false;
    }
    sockaddr_storage address{};
    socklen_t length = sizeof address;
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
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            continue;
        }
        serveOne();
        soap_destroy(soap);
        soap_end(soap);
        soap_force_closesock(soap);
    }
}

void PushSimulator::serveOne() {
    raw_.clear();
    if (!options_.tlsPemFile.isEmpty() && soap_ssl_accept(soap) != SOAP_OK) {
        // A client that refuses our certificate ends up here; that is its right.
        std::fprintf(stderr, "TLS handshake failed: %s\n", orEmpty(::soap_fault_string(soap)));
        return;
    }
    if (options_.silent) {
        waitForPeerToLeave();
        return;
    }
    // The faults asked for on the command line are no news.
    if (serve() != SOAP_OK && soap->error != SOAP_EOF && !options_.fault)
        std::fprintf(stderr, "request failed: %d %s\n", soap->error,
                     orEmpty(::soap_fault_string(soap)));
}

void PushSimulator::waitForPeerToLeave() {
    char sink[4096];
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(kSilentHoldMs);
    while (std::chrono::steady_clock::now() < end) {
        pollfd fd{soap->socket, POLLIN, 0};
        if (poll(&fd, 1, 200) > 0 && recv(soap->socket, sink, sizeof sink, 0) <= 0)
            return;
    }
}

size_t PushSimulator::recordingRecv(struct soap* soap, char* buffer, size_t length) {
    auto* self = static_cast<PushSimulator*>(soap->user);
    const size_t n = self->plainRecv_(soap, buffer, length);
    self->raw_.append(buffer, n);
    return n;
}

void PushSimulator::record(const char* operation, const char* document) {
    QJsonObject line;
    line.insert(QStringLiteral("operation"), QLatin1String(operation));
    line.insert(QStringLiteral("document"),
                document ? QJsonValue(QString::fromUtf8(document)) : QJsonValue(QJsonValue::Null));
    line.insert(QStringLiteral("raw"), QString::fromUtf8(raw_.data(), qsizetype(raw_.size())));
    const QByteArray text = QJsonDocument(line).toJson(QJsonDocument::Compact) + '\n';
    std::fwrite(text.constData(), 1, size_t(text.size()), recordFile_);
    std::fflush(recordFile_);
}

int PushSimulator::answer(char*& out, const std::string& document) {
    if (options_.delayMs > 0)
        std::this_thread::sleep_for(std::chrono::milliseconds(options_.delayMs));
    if (options_.soap12)
        soap_set_version(soap, 2);
    if (options_.fault) {
        const QByteArray text = options_.faultString.toUtf8();
        auto* detail = soap_new_SOAP_ENV__Detail(soap);
        detail->ns1__SystemRunException = soap_new_ns2__SystemRunException(soap);
        soap_receiver_fault(soap, text.isEmpty() ? nullptr : soap_strdup(soap, text.constData()),
                            nullptr);
        (options_.soap12 ? soap->fault->SOAP_ENV__Detail : soap->fault->detail) = detail;
        return SOAP_FAULT;
    }
    out = soap_strdup(soap, document.c_str());
    return SOAP_OK;
}

int PushSimulator::queryMessage(_ns1__queryMessage* request, _ns1__queryMessageResponse& response) {
    const char* in0 = request ? request->in0 : nullptr;
    record("queryMessage", in0);
    QString clientId;
    QStringList trustIds;
    if (!parseQueryRequest(orEmpty(in0), clientId, trustIds))
        return soap_sender_fault(soap, "not a query document", nullptr);
    // The messages are read afresh for every query, so the file can be edited while
    // the simulator runs.
    if (!options_.messagesPath.isEmpty()) {
        QString error;
        if (!book_.load(options_.messagesPath, error)) {
            std::fprintf(stderr, "%s\n", error.toLocal8Bit().constData());
            return soap_receiver_fault(soap, "messages unreadable", nullptr);
        }
    }
    return answer(response.out, book_.responseDocument(clientId, trustIds));
}

int PushSimulator::setStatus(_ns1__setStatus* request, _ns1__setStatusResponse& response) {
    record("setStatus", request ? request->in0 : nullptr);
    return answer(response.out, "<response result=\"0\"/>");
}

int PushSimulator::setUserAction(_ns1__setUserAction* request,
                                 _ns1__setUserActionResponse& response) {
    record("setUserAction", request ? request->in0 : nullptr);
    return answer(response.out, "<response result=\"0\"/>");
}

int PushSimulator::searchMessage(_ns1__searchMessage*, _ns1__searchMessageResponse& response) {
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
