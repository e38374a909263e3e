#include "platform/commandchannel.h"

#include "base/logging.h"
#include "platform/paths.h"

#include <QFile>
#include <QSocketNotifier>
#include <QThread>
#include <QTimer>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace {

constexpr auto kSocketName = "zeln-msg.sock";
// What a connection may buffer: a longest line, its end and one byte to tell that
// a line without an end is too long.
constexpr int kMaxPendingBytes = kMaxChannelLineLength + 2;
// Connections the kernel holds for us while the channel's thread catches up.
constexpr int kListenBacklog = 50;
// A connection that sends no full line in this time is dropped, so an idle peer
// cannot pin a socket forever.
constexpr int kConnectionTimeoutMs = 5000;
// How long post waits for the client's reply. The client answers from a thread of its
// own, so only a machine that is stalled as a whole runs into this.
constexpr std::chrono::milliseconds kReplyTimeout{5000};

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

int millisecondsUntil(std::chrono::steady_clock::time_point deadline) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    return left.count() > 0 ? static_cast<int>(left.count()) : 0;
}

// The reply line without its end-of-line; empty when none came in time. Giving up
// shuts the socket for reading first: from then on the client's reply fails, so it
// never acts on a command whose sender was told that it was not delivered, and a
// reply that made it in before is still read and counts.
std::string readReply(int fd) {
    const auto deadline = std::chrono::steady_clock::now() + kReplyTimeout;
    bool gaveUp = false;
    std::string reply;
    while (reply.size() < 16) {
        const int left = millisecondsUntil(deadline);
        if (left == 0 && !gaveUp) {
            ::shutdown(fd, SHUT_RD);
            gaveUp = true;
        }
        pollfd p{fd, POLLIN, 0};
        const int ready = ::poll(&p, 1, gaveUp ? 0 : left);
        if (ready < 0 && errno == EINTR)
            continue;
        if (ready < 0 || (ready == 0 && gaveUp))
            return {};
        if (ready == 0)
            continue;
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

QString systemError() {
    return QString::fromLocal8Bit(strerror(errno));
}

// Takes a valid command: queues it, then calls acknowledge, which tells the sender;
// the command is carried out only when acknowledge returns true.
using CommandIntake =
    std::function<void(int number, int lParam, const std::function<bool()>& acknowledge)>;

// One connection from a process of this user: one line, one reply, then it is closed
// and later bytes are never read. The socket is non-blocking and read only when the
// channel's event loop says it is readable, so a silent or slow peer holds nothing but
// itself.
class ChannelPeer : public QObject {
public:
    using CommandHandler = CommandIntake;

    ChannelPeer(int fd, CommandHandler onCommand, QObject* parent)
        : QObject(parent), fd_(fd), onCommand_(std::move(onCommand)),
          notifier_(fd, QSocketNotifier::Read) {
        connect(&notifier_, &QSocketNotifier::activated, this, [this] { readAvailable(); });
        timer_.setSingleShot(true);
        connect(&timer_, &QTimer::timeout, this, [this] {
            LOG_ERR_LINE("command channel: dropped a connection that sent no line\n");
            finish();
        });
        timer_.start(kConnectionTimeoutMs);
    }

    ~ChannelPeer() override { closeSocket(); }

    void readAvailable() {
        if (fd_ < 0)
            return;
        const bool peerGone = receive();
        const qsizetype end = pending_.indexOf('\n');
        if (end >= 0 || pending_.size() > kMaxChannelLineLength) {
            answer(end);
        } else if (peerGone) {
            // A peer that hung up in the middle of a line sent no command.
            if (!pending_.isEmpty())
                LOG_ERR_LINE("command channel: ignored %s\n",
                             statusReason(ChannelLineStatus::Malformed));
            finish();
        }
    }

private:
    // Reads what has come, up to the bound; true when the peer has hung up.
    bool receive() {
        while (pending_.size() < kMaxPendingBytes) {
            char chunk[kMaxPendingBytes];
            const ssize_t n =
                ::recv(fd_, chunk, static_cast<size_t>(kMaxPendingBytes - pending_.size()), 0);
            if (n > 0) {
                pending_.append(chunk, n);
                continue;
            }
            if (n < 0 && errno == EINTR)
                continue;
            return n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK);
        }
        return false;
    }

    // end: where the line ends in pending_, or -1 when it is too long to end in time.
    void answer(qsizetype end) {
        ChannelLine parsed;
        if (end < 0)
            parsed.status = ChannelLineStatus::TooLong;
        else
            parsed =
                parseChannelLine(std::string_view(pending_.constData(), static_cast<size_t>(end)));
        if (parsed.status != ChannelLineStatus::Valid) {
            LOG_ERR_LINE("command channel: ignored %s\n", statusReason(parsed.status));
            reply("error\n");
        } else {
            onCommand_(parsed.number, parsed.lParam, [this] { return reply("ok\n"); });
        }
        finish();
    }

    // A fresh connection's buffer always has room for the reply, so it goes whole or
    // not at all; it fails when the sender has hung up or given up.
    bool reply(std::string_view text) {
        const ssize_t sent = ::send(fd_, text.data(), text.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        return sent == static_cast<ssize_t>(text.size());
    }

    void finish() {
        timer_.stop();
        closeSocket();
        deleteLater();
    }

    void closeSocket() {
        if (fd_ < 0)
            return;
        notifier_.setEnabled(false);
        ::close(fd_);
        fd_ = -1;
    }

    int fd_;
    CommandHandler onCommand_;
    QSocketNotifier notifier_;
    QTimer timer_;
    QByteArray pending_;
};

void acceptConnections(int listenFd, const CommandIntake& intake, QObject* peers) {
    for (;;) {
        const int fd = ::accept4(listenFd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0) {
            if (errno == EINTR || errno == ECONNABORTED)
                continue;
            return; // none left; any other failure is tried again when the socket is ready
        }
        // The folder and the socket already shut out other users; root and a
        // loosened folder do not, so the peer's uid decides.
        if (!peerIsThisUser(fd)) {
            LOG_ERR_LINE("command channel: refused a connection from another user\n");
            ::close(fd);
            continue;
        }
        auto* peer = new ChannelPeer(fd, intake, peers);
        peer->readAvailable();
    }
}

} // namespace

// Serves the listening socket on a thread of its own, so that a sender hears whether
// its command was taken even while the thread the channel belongs to is busy.
class CommandChannel::ServingThread : public QThread {
public:
    ServingThread(int listenFd, CommandIntake intake)
        : listenFd_(listenFd), intake_(std::move(intake)) {}

protected:
    void run() override {
        QObject peers; // every open connection; they go with the thread
        QSocketNotifier notifier(listenFd_, QSocketNotifier::Read);
        QObject::connect(&notifier, &QSocketNotifier::activated, &peers,
                         [this, &peers] { acceptConnections(listenFd_, intake_, &peers); });
        exec();
        ended_.store(true, std::memory_order_release);
    }

public:
    // After wait(): whether the thread is done with this object. QThread::wait's own
    // hand-over is made inside Qt, where ThreadSanitizer does not see it; this one it
    // sees, so the deletion that follows is known to come after the thread's reads.
    bool ended() const { return ended_.load(std::memory_order_acquire); }

private:
    int listenFd_;
    CommandIntake intake_;
    std::atomic<bool> ended_{false};
};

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

CommandChannel::CommandChannel(QObject* parent) : QObject(parent) {}

CommandChannel::~CommandChannel() {
    close();
}

QString CommandChannel::socketPath() {
    const QString dir = platform::runtimeDir();
    if (dir.isEmpty())
        return {};
    return dir + QLatin1Char('/') + QLatin1String(kSocketName);
}

bool CommandChannel::isListening() const {
    return listenFd_ >= 0;
}

bool CommandChannel::listen(QString* error) {
    if (isListening()) {
        setError(error, QStringLiteral("the command channel already listens"));
        return false;
    }
    const QString path = socketPath();
    if (path.isEmpty() || !isPrivateDir(platform::runtimeDir())) {
        setError(error, QStringLiteral("no private runtime folder for the command socket"));
        return false;
    }
    const QByteArray encoded = QFile::encodeName(path);
    struct stat st {};
    if (::lstat(encoded.constData(), &st) == 0) {
        // Only our own socket may be replaced, and only when nobody answers on it.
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
                                QStringLiteral(": ") + systemError());
            return false;
        }
        if (::unlink(encoded.constData()) != 0 && errno != ENOENT) {
            setError(error, QStringLiteral("cannot remove the stale socket ") + path);
            return false;
        }
    }
    return bindSocket(encoded, error);
}

// Binding never replaces a file: a client that bound the path since the check above
// keeps it and this one fails.
bool CommandChannel::bindSocket(const QByteArray& path, QString* error) {
    const QString shown = QFile::decodeName(path);
    sockaddr_un address{};
    if (!makeAddress(path, address)) {
        setError(error, QStringLiteral("the socket path %1 is too long").arg(shown));
        return false;
    }
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        setError(error, QStringLiteral("cannot make the command socket: ") + systemError());
        return false;
    }
    bool bound = false;
    QString failure;
    struct stat st {};
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        failure = systemError();
    } else {
        bound = true;
        // The folder already keeps others out; the socket needs no execute bit either.
        if (::chmod(path.constData(), 0600) != 0 || ::listen(fd, kListenBacklog) != 0 ||
            ::lstat(path.constData(), &st) != 0)
            failure = systemError();
    }
    if (!failure.isEmpty()) {
        if (bound)
            ::unlink(path.constData());
        ::close(fd);
        setError(error, QStringLiteral("cannot listen on %1: %2").arg(shown, failure));
        return false;
    }
    listenFd_ = fd;
    path_ = path;
    device_ = st.st_dev;
    inode_ = st.st_ino;
    thread_ = std::make_unique<ServingThread>(
        fd, [this](int number, int lParam, const std::function<bool()>& acknowledge) {
            take(number, lParam, acknowledge);
        });
    thread_->start();
    return true;
}

// A clean exit leaves no socket behind; a file that is no longer the one bound here
// belongs to someone else and stays.
void CommandChannel::close() {
    if (listenFd_ < 0)
        return;
    thread_->quit();
    thread_->wait();
    // True as soon as wait() returns; taking it is what orders the deletion after the
    // thread's last read for ThreadSanitizer.
    while (!thread_->ended())
        QThread::yieldCurrentThread();
    thread_.reset();
    struct stat st {};
    if (::lstat(path_.constData(), &st) == 0 && st.st_dev == device_ && st.st_ino == inode_)
        ::unlink(path_.constData());
    ::close(listenFd_);
    listenFd_ = -1;
}

// On the serving thread. The command is queued for this object's thread before the
// sender is told, and that thread waits for the telling to end before it acts: a
// sender told "ok" finds the command queued, and one that was not told finds it
// dropped.
void CommandChannel::take(int number, int lParam, const std::function<bool()>& acknowledge) {
    struct Ticket {
        std::mutex mutex;
        bool acknowledged = false;
    };
    const auto ticket = std::make_shared<Ticket>();
    const std::lock_guard<std::mutex> lock(ticket->mutex);
    QMetaObject::invokeMethod(
        this,
        [this, ticket, number, lParam] {
            bool acknowledged = false;
            {
                const std::lock_guard<std::mutex> held(ticket->mutex);
                acknowledged = ticket->acknowledged;
            }
            if (acknowledged)
                Q_EMIT commandReceived(number, lParam);
            else
                LOG_ERR_LINE("command channel: dropped command %d, its sender no longer "
                             "waited for the answer\n",
                             number);
        },
        Qt::QueuedConnection);
    ticket->acknowledged = acknowledge();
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
        setError(error,
                 QStringLiteral("no running client answers on %1 (%2)").arg(path, systemError()));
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
