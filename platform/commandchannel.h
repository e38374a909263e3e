#pragma once

#include <QObject>
#include <QString>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>

// Numbered commands that other programs of the user send to the running client: the
// numbers the Windows client took as private window messages (1225 open the messages,
// 1226/1227 the certificate client started/stopped, 1228 read the key again,
// 1229-1231 fetch, 1232 a hot key with its value as lParam).
inline constexpr int kFirstChannelCommand = 1225;
inline constexpr int kLastChannelCommand = 1232;
// A line longer than this is not a command; it bounds what a connection may buffer.
inline constexpr int kMaxChannelLineLength = 32;

// Why a line was not taken. Kept apart from the text so that a log line can say why
// without repeating what another program sent.
enum class ChannelLineStatus { Valid, Malformed, UnknownCommand, TooLong };

struct ChannelLine {
    ChannelLineStatus status = ChannelLineStatus::Malformed;
    int number = 0;
    int lParam = 0;
};

// One command line without its end-of-line: "N" or "N lParam", decimal, one space
// between, no leading zeros (bar "0"), lParam may be negative and must fit an int, N
// within the command numbers. Anything else is refused. Pure, for fuzzing.
ChannelLine parseChannelLine(std::string_view line);
// The line that parseChannelLine reads back as the same command.
std::string formatChannelLine(int number, int lParam);

// The running client's end: a local socket in the user's runtime folder that only the
// user can reach (folder 0700, socket 0600, and the peer's uid checked on every
// connection). Each connection carries one line and gets one reply line, "ok" when
// the command was taken and queued, "error" otherwise. The socket is served on a
// thread of its own; commands arrive on the channel's thread, only those whose "ok"
// reached the sender.
class CommandChannel : public QObject {
    Q_OBJECT

public:
    explicit CommandChannel(QObject* parent = nullptr);
    ~CommandChannel() override;

    // Starts listening. A socket left by a dead instance is replaced; one that a live
    // instance answers on is left alone and listening fails. False with a reason.
    bool listen(QString* error = nullptr);
    bool isListening() const;

    // The socket's path, empty when the runtime folder is not safe to use.
    static QString socketPath();

    // Sends one command to the running client and waits for its reply. True when the
    // client took it; false with a reason when no client runs, the number is not a
    // command, the client refused it or did not answer in time, and then the client
    // never carries it out. Needs no event loop.
    static bool post(int number, int lParam, QString* error = nullptr);

Q_SIGNALS:
    // A valid command from a process of this user.
    void commandReceived(int number, int lParam);

private:
    class ServingThread;

    bool bindSocket(const QByteArray& path, QString* error);
    void close();
    void take(int number, int lParam, const std::function<bool()>& acknowledge);

    // The listening socket, non-blocking, served by thread_; -1 when closed.
    int listenFd_ = -1;
    std::unique_ptr<ServingThread> thread_;
    QByteArray path_;
    // The socket file as bound, so that closing removes only our own.
    unsigned long long device_ = 0;
    unsigned long long inode_ = 0;
};

// "--post N [lParam]" of the client's command line: when argv asks for it, sends the
// command and returns the process exit code (0 delivered, 2 bad usage, 3 not
// delivered, with a message on standard error); nothing when argv asks for no post.
std::optional<int> runPostCommand(int argc, const char* const* argv);
