#include "platform/commandchannel.h"

#include "base/logging.h"
#include "platform/paths.h"

#include <QFile>
#include <QLocalServer>
#include <QLocalSocket>
#include <QPointer>
#include <QTimer>
#include <QVariant>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace {

constexpr auto kSocketName = "zeln-msg.sock";
// Set on a connection once its one line has been answered; later bytes are ignored.
constexpr auto kAnsweredProperty = "zelnAnswered";
// A connection that sends no full line in this time is dropped, so an idle peer
// cannot pin a socket forever.
constexpr int kConnectionTimeoutMs = 5000;
// How long post waits for the client's reply; the client answers before it acts.
constexpr int kReplyTimeoutMs = 5000;

const char* statusReason(ChannelLineStatus status) {
    switch (status) {
    case ChannelLineStatus::UnknownCommand:
        return "an unknown command number";
    case ChannelLineStatus::TooLong:
        return "an overlong line";
    default:
        return "a malformed line";
    }
}

// Strict decimal: digits only (an optional '-' where allowed), no leading zeros, and
// the value must fit an int.
bool parseDecimal(std::string_view text, bool allowNegative, int& value) {
    if (text.empty())
        return false;
    std::string_view digits = text;
    if (allowNegative && digits.front() == '-')
        digits.remove_prefix(1);
    if (digits.empty() || (digits.size() > 1 && digits.front() == '0'))
        return false;
    if (digits.size() != text.size() && digits == "0")
        return false; // "-0"
    for (char c : digits)
        if (c < '0' || c > '9')
            return false;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    return ec == std::errc() && end == text.data() + text.size();
}

bool isPrivateDir(const QString& path) {
    struct stat st {};
    if (::lstat(QFile::encodeName(path).constData(), &st) != 0)
        return false;
    return S_ISDIR(st.st_mode) && st.st_uid == ::geteuid() && (st.st_mode & 077) == 0;
}

bool makeAddress(const QByteArray& path, sockaddr_un& address) {
    std::memset(&address, 0, sizeof address);
    address.sun_family = AF_UNIX;
    if (path.isEmpty() || static_cast<size_t>(path.size()) >= sizeof address.sun_path)
        return false;
    std::memcpy(address.sun_path, path.constData(), static_cast<size_t>(path.size()));
    return true;
}

// A connected socket to path, or -1 with errno set.
int connectTo(const QByteArray& path) {
    sockaddr_un address{};
    if (!makeAddress(path, address)) {
        errno = ENAMETOOLONG;
        return -1;
    }
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    int rc;
    do
        rc = ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address);
    while (rc != 0 && errno == EINTR);
    if (rc != 0) {
        const int err = errno;
        ::close(fd);
        errno = err;
        return -1;
    }
    return fd;
}

bool peerIsThisUser(int fd) {
    ucred peer{};
    socklen_t size = sizeof peer;
    return ::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &size) == 0 && size == sizeof peer &&
           peer.uid == ::geteuid();
}

bool sendAll(int fd, const std::string& data) {
    size_t sent = 0;
    while (sent < data.size()) {
        const ssize_t n = ::send(fd, data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        sent += static_cast<size_t>(n);
    }
    return true;
}

// The reply line without its end-of-line; empty when none came in time.
std::string readReply(int fd) {
    std::string reply;
    while (reply.size() < 16) {
        pollfd p{fd, POLLIN, 0};
        const int ready = ::poll(&p, 1, kReplyTimeoutMs);
        if (ready < 0 && errno == EINTR)
            continue;
        if (ready <= 0)
            return {};
        char c = 0;
        const ssize_t n = ::read(fd, &c, 1);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return {};
        if (c == '\n')
            return reply;
        reply += c;
    }
    return {};
}

void setError(QString* error, const QString& text) {
    if (error)
        *error = text;
}

} // namespace

ChannelLine parseChannelLine(std::string_view line) {
    ChannelLine result;
    if (line.size() > static_cast<size_t>(kMaxChannelLineLength)) {
        result.status = ChannelLineStatus::TooLong;
        return result;
    }
    const size_t space = line.find(' ');
    const std::string_view numberText = line.substr(0, space);
    int number = 0;
    int lParam = 0;
    if (!parseDecimal(numberText, false, number))
        return result;
    if (space != std::string_view::npos && !parseDecimal(line.substr(space + 1), true, lParam))
        return result;
    if (number < kFirstChannelCommand || number > kLastChannelCommand) {
        result.status = ChannelLineStatus::UnknownCommand;
        return result;
    }
    result.status = ChannelLineStatus::Valid;
    result.number = number;
    result.lParam = lParam;
    return result;
}

std::string formatChannelLine(int number, int lParam) {
    return lParam == 0 ? std::to_string(number)
                       : std::to_string(number) + ' ' + std::to_string(lParam);
}

CommandChannel::CommandChannel(QObject* parent) : QObject(parent), server_(new QLocalServer(this)) {
    connect(server_, &QLocalServer::newConnection, this, &CommandChannel::acceptConnections);
}

CommandChannel::~CommandChannel() {
    // QLocalServer removes its socket file on close, so a clean exit leaves nothing.
    server_->close();
}

QString CommandChannel::socketPath() {
    const QString dir = platform::runtimeDir();
    if (dir.isEmpty())
        return {};
    return dir + QLatin1Char('/') + QLatin1String(kSocketName);
}

bool CommandChannel::isListening() const {
    return server_->isListening();
}

bool CommandChannel::listen(QString* error) {
    const QString path = socketPath();
    if (path.isEmpty() || !isPrivateDir(platform::runtimeDir())) {
        setError(error, QStringLiteral("no private runtime folder for the command socket"));
        return false;
    }
    const QByteArray encoded = QFile::encodeName(path);
    struct stat st {};
    if (::lstat(encoded.constData(), &st) == 0) {
        // Only our own socket may be replaced, and only when nobody answers on it:
        // Qt's listen renames its fresh socket over whatever is at the path.
        if (!S_ISSOCK(st.st_mode) || st.st_uid != ::geteuid()) {
            setError(error, path + QStringLiteral(" is in the way and is not our socket"));
            return false;
        }
        const int fd = connectTo(encoded);
        if (fd >= 0) {
            ::close(fd);
            setError(error, QStringLiteral("another client listens on ") + path);
            return false;
        }
        if (errno != ECONNREFUSED && errno != ENOENT) {
            setError(error, QStringLiteral("cannot tell whether a client listens on ") + path +
                                QStringLiteral(": ") + QString::fromLocal8Bit(strerror(errno)));
            return false;
        }
        if (::unlink(encoded.constData()) != 0 && errno != ENOENT) {
            setError(error, QStringLiteral("cannot remove the stale socket ") + path);
            return false;
        }
    }
    server_->setSocketOptions(QLocalServer::UserAccessOption);
    if (!server_->listen(path)) {
        setError(error, server_->errorString());
        return false;
    }
    // Qt grants the owner rwx; a socket needs no execute bit.
    ::chmod(encoded.constData(), 0600);
    return true;
}

void CommandChannel::acceptConnections() {
    while (QLocalSocket* socket = server_->nextPendingConnection()) {
        // The folder and the socket already shut out other users; root and a
        // loosened folder do not, so the peer's uid decides.
        if (!peerIsThisUser(static_cast<int>(socket->socketDescriptor()))) {
            LOG_ERR_LINE("command channel: refused a connection from another user\n");
            socket->abort();
            socket->deleteLater();
            continue;
        }
        socket->setReadBufferSize(kMaxChannelLineLength + 2);
        auto* timer = new QTimer(socket);
        timer->setSingleShot(true);
        connect(timer, &QTimer::timeout, socket, [socket] {
            LOG_ERR_LINE("command channel: dropped a connection that sent no line\n");
            socket->abort();
        });
        timer->start(kConnectionTimeoutMs);
        connect(socket, &QLocalSocket::readyRead, this, [this, socket] { readLine(socket); });
        connect(socket, &QLocalSocket::disconnected, socket, [socket] {
            // A peer that hung up in the middle of a line sent no command.
            if (socket->property(kAnsweredProperty).isNull() && socket->bytesAvailable() > 0)
                LOG_ERR_LINE("command channel: ignored %s\n",
                             statusReason(ChannelLineStatus::Malformed));
            socket->deleteLater();
        });
        readLine(socket);
    }
}

void CommandChannel::readLine(QLocalSocket* socket) {
    if (!socket->property(kAnsweredProperty).isNull())
        return;
    const QByteArray pending = socket->peek(kMaxChannelLineLength + 2);
    const qsizetype end = pending.indexOf('\n');
    if (end < 0 && pending.size() <= kMaxChannelLineLength)
        return; // the rest of the line is still on its way
    ChannelLine parsed;
    if (end < 0) {
        parsed.status = ChannelLineStatus::TooLong;
    } else {
        socket->read(end + 1);
        parsed = parseChannelLine(std::string_view(pending.constData(), static_cast<size_t>(end)));
    }
    socket->setProperty(kAnsweredProperty, true);
    const bool valid = parsed.status == ChannelLineStatus::Valid;
    if (!valid)
        LOG_ERR_LINE("command channel: ignored %s\n", statusReason(parsed.status));
    // Reply before acting: a command may open a modal box, and the sender must not
    // wait for the user.
    socket->write(valid ? "ok\n" : "error\n");
    socket->flush();
    socket->disconnectFromServer();
    if (valid)
        Q_EMIT commandReceived(parsed.number, parsed.lParam);
}

bool CommandChannel::post(int number, int lParam, QString* error) {
    if (number < kFirstChannelCommand || number > kLastChannelCommand) {
        setError(error, QStringLiteral("%1 is not a command number (%2-%3)")
                            .arg(number)
                            .arg(kFirstChannelCommand)
                            .arg(kLastChannelCommand));
        return false;
    }
    const QString path = socketPath();
    if (path.isEmpty()) {
        setError(error, QStringLiteral("no private runtime folder, so no client can be running"));
        return false;
    }
    const int fd = connectTo(QFile::encodeName(path));
    if (fd < 0) {
        setError(error, QStringLiteral("no running client answers on %1 (%2)")
                            .arg(path, QString::fromLocal8Bit(strerror(errno))));
        return false;
    }
    // Commands go only to a client of this user, even if the path was swapped.
    if (!peerIsThisUser(fd)) {
        ::close(fd);
        setError(error, path + QStringLiteral(" belongs to another user"));
        return false;
    }
    const bool sent = sendAll(fd, formatChannelLine(number, lParam) + '\n');
    const std::string reply = sent ? readReply(fd) : std::string();
    ::close(fd);
    if (reply == "ok")
        return true;
    if (reply == "error")
        setError(error, QStringLiteral("the running client refused the command"));
    else
        setError(error, QStringLiteral("the running client did not answer"));
    return false;
}

std::optional<int> runPostCommand(int argc, const char* const* argv) {
    if (argc < 2 || std::strcmp(argv[1], "--post") != 0)
        return std::nullopt;
    ChannelLine parsed;
    const auto isWord = [](const char* arg) { return std::strchr(arg, ' ') == nullptr; };
    if ((argc == 3 && isWord(argv[2])) || (argc == 4 && isWord(argv[2]) && isWord(argv[3]))) {
        std::string line = argv[2];
        if (argc == 4)
            line += std::string(" ") + argv[3];
        parsed = parseChannelLine(line);
    }
    if (parsed.status != ChannelLineStatus::Valid) {
        std::fprintf(stderr, "%s: usage: --post N [lParam] with N in %d-%d and lParam an integer\n",
                     argv[0], kFirstChannelCommand, kLastChannelCommand);
        return 2;
    }
    QString error;
    if (!CommandChannel::post(parsed.number, parsed.lParam, &error)) {
        std::fprintf(stderr, "%s: command %d not delivered: %s\n", argv[0], parsed.number,
                     error.toLocal8Bit().constData());
        return 3;
    }
    return 0;
}
