#pragma once

// What the SOAP binding's tests share: a client home whose endpoint a case sets, the
// simulator serving two messages, and a server of our own for answers the simulator
// does not give.
#include "base/textcodec.h"
#include "service/msgservice.h"
#include "tests/tools/pushsimfixture.h"

#include <QTemporaryDir>
#include <QTest>
#include <arpa/inet.h>
#include <atomic>
#include <memory>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace msgservicetest {

inline const QByteArray kMessages = R"({
  "0": [ { "id": "P-1", "category": 1, "trustid": "###ALL###", "title": "系统维护通知",
           "public": "今晚停机 <两小时>", "private": "",
           "pubDate": "2014-10-29 15:30:05", "expDate": "20151029153005" } ],
  "T1": [ { "id": "M-1", "category": 2, "title": "证书即将到期",
            "public": "请及时更新", "private": "私密内容",
            "pubDate": "20141029153005", "expDate": "2015-10-29 15:30:05" } ]
})";

inline string_t narrow(const char* utf8) {
    return textcodec::toNarrow(QString::fromUtf8(utf8));
}

// A server on 127.0.0.1 that reads one request and sends a fixed HTTP answer in
// pieces, pausing between them: a server that trickles its answer, slowly enough
// that no single read waits out the receive timeout.
class ScriptedServer {
public:
    ScriptedServer(QByteArray answer, int pieces, int pauseMs)
        : answer_(std::move(answer)), pieces_(pieces), pauseMs_(pauseMs) {
        thread_ = std::thread([this] { run(); });
        while (port_.load() == 0)
            std::this_thread::yield();
    }
    ~ScriptedServer() {
        stop_ = true;
        thread_.join();
    }
    QString url() const {
        return QStringLiteral("http://127.0.0.1:%1/mps/services/roroDuvovoVerizov").arg(port_);
    }
    // Whether the whole answer went out.
    bool sentAll() const { return sentAll_; }

    // An HTTP answer whose body is a queryMessage response carrying document (the
    // text of ns1:out, escaped here once more for the envelope).
    static QByteArray queryAnswer(const QByteArray& document) {
        QByteArray escaped = document;
        escaped.replace('&', "&amp;").replace('<', "&lt;").replace('>', "&gt;");
        const QByteArray body =
            "<?xml version=\"1.0\" encoding=\"UTF-8\"?><SOAP-ENV:Envelope xmlns:SOAP-ENV="
            "\"http://schemas.xmlsoap.org/soap/envelope/\" xmlns:ns1=\"urn:zeln:mps:service\">"
            "<SOAP-ENV:Body><ns1:queryMessageResponse><ns1:out>" +
            escaped + "</ns1:out></ns1:queryMessageResponse></SOAP-ENV:Body></SOAP-ENV:Envelope>";
        return "HTTP/1.1 200 OK\r\nContent-Type: text/xml; charset=utf-8\r\nContent-Length: " +
               QByteArray::number(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
    }

private:
    // Plain sockets: a write through a Qt socket would set SIGPIPE to be ignored
    // process-wide, which the test of the SIGPIPE disposition must not meet.
    void run() {
        const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        if (::bind(listener, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
            ::listen(listener, 1) != 0 ||
            ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
            ::close(listener);
            port_ = 1; // nobody listens there: the call fails, the test reports it
            return;
        }
        port_ = ntohs(address.sin_port);
        serve(listener);
        ::close(listener);
    }

    // Bounded: a client that never comes, or never finishes its request, is given up.
    void serve(int listener) {
        if (!readable(listener, 20000))
            return;
        const int peer = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        QByteArray request;
        char buffer[4096];
        while (!stop_ && !request.contains("</SOAP-ENV:Envelope>") && readable(peer, 10000)) {
            const ssize_t n = ::recv(peer, buffer, sizeof buffer, 0);
            if (n <= 0)
                break;
            request.append(buffer, n);
        }
        const qsizetype step = (answer_.size() + pieces_ - 1) / pieces_;
        bool sent = true;
        for (qsizetype at = 0; at < answer_.size() && !stop_ && sent; at += step) {
            if (at > 0)
                std::this_thread::sleep_for(std::chrono::milliseconds(pauseMs_));
            const QByteArray piece = answer_.mid(at, step);
            sent = ::send(peer, piece.constData(), size_t(piece.size()), MSG_NOSIGNAL) ==
                   ssize_t(piece.size());
        }
        sentAll_ = sent && !stop_;
        if (sent)
            readable(peer, 5000); // until the client hangs up
        ::close(peer);
    }

    static bool readable(int fd, int timeoutMs) {
        pollfd p{fd, POLLIN, 0};
        return ::poll(&p, 1, timeoutMs) > 0;
    }

    QByteArray answer_;
    int pieces_;
    int pauseMs_;
    std::atomic<quint16> port_{0};
    std::atomic<bool> stop_{false};
    std::atomic<bool> sentAll_{false};
    std::thread thread_;
};

} // namespace msgservicetest

class MsgServiceTestBase : public QObject {
    Q_OBJECT

protected:
    std::unique_ptr<pushsimtest::ClientHome> home_;
    QTemporaryDir data_;
    QString messagesFile_;

    void useEndpoint(const QString& endpoint, const QString& caFile = {}) {
        home_->configure({{QStringLiteral("endpoint"), endpoint},
                          {QStringLiteral("client_id"), QStringLiteral("C")},
                          {QStringLiteral("debug"), QStringLiteral("false")},
                          {QStringLiteral("ca_file"), caFile}});
        home_->takeLog();
    }

    bool startSim(pushsimtest::PushSim& sim, const QStringList& arguments) {
        if (!sim.start(QStringList{QStringLiteral("--messages"), messagesFile_} + arguments)) {
            qWarning("%s", qPrintable(sim.error()));
            return false;
        }
        useEndpoint(sim.url());
        return true;
    }

private Q_SLOTS:
    void initTestCase() {
        home_ = std::make_unique<pushsimtest::ClientHome>();
        messagesFile_ = pushsimtest::writeMessages(data_, msgservicetest::kMessages);
    }
};
