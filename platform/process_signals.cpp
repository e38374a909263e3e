/*
 * Handles signals for the whole process. Fatal signals get a handler on an alternate stack that
 * writes one prepared line and re-raises the signal with its default action. Quit signals are
 * written as one byte each into a non-blocking pipe, whose read end a QSocketNotifier watches.
 * slotReadSignal turns each byte into sigQuitRequested on the owning thread.
 */
#include "platform/process_signals.h"

#include "base/logging.h"

#include <QSocketNotifier>
#include <array>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

namespace {

// Everything the fatal handler touches is prepared beforehand: it may only call
// async-signal-safe functions (write, open, close, sigaction, raise).
char gLogPath[4096] = {};
// Room for the handler itself when the stack has overflowed.
alignas(16) char gAltStack[64 * 1024];

constexpr std::array kFatalSignals = {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT};
constexpr std::array kQuitSignals = {SIGTERM, SIGINT, SIGHUP};

const char* fatalName(int sig) {
    switch (sig) {
    case SIGSEGV:
        return "SIGSEGV";
    case SIGBUS:
        return "SIGBUS";
    case SIGFPE:
        return "SIGFPE";
    case SIGILL:
        return "SIGILL";
    case SIGABRT:
        return "SIGABRT";
    default:
        return "signal";
    }
}

void writeAll(int fd, const char* text, size_t length) {
    while (length > 0) {
        const ssize_t n = ::write(fd, text, length);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return;
        text += n;
        length -= static_cast<size_t>(n);
    }
}

// "[ERR]==> fatal signal SIGSEGV, the client ends\n", assembled without formatting.
size_t composeFatalLine(int sig, char* out, size_t size) {
    size_t used = 0;
    // Copies stop one byte short of size. The longest line fits well within the 128-byte buffer.
    for (const char* part : {"[ERR]==> fatal signal ", fatalName(sig), ", the client ends\n"}) {
        for (; *part && used + 1 < size; ++part)
            out[used++] = *part;
    }
    return used;
}

void onFatalSignal(int sig) {
    // errno is restored before returning, because the interrupted code may still read it.
    const int savedErrno = errno;
    char line[128];
    const size_t length = composeFatalLine(sig, line, sizeof line);
    writeAll(STDERR_FILENO, line, length);
    if (gLogPath[0] != '\0') {
        // The log is opened per crash with open, which is async-signal-safe; nothing is held open
        // beforehand.
        const int fd = ::open(gLogPath, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
        if (fd >= 0) {
            writeAll(fd, line, length);
            ::close(fd);
        }
    }
    errno = savedErrno;
    // With the default action restored, the re-raise ends the process instead of re-entering this
    // handler.
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    sigemptyset(&dfl.sa_mask);
    ::sigaction(sig, &dfl, nullptr);
    // The signal is blocked while its handler runs; raise() delivers it on return.
    ::raise(sig);
}

// A self-pipe: index 0 is read by the notifier, index 1 is written by the handler.
int gQuitPipe[2] = {-1, -1};

void onQuitSignal(int sig) {
    const int savedErrno = errno;
    const unsigned char number = static_cast<unsigned char>(sig);
    // One byte per signal. Because the pipe is non-blocking, a full pipe drops the byte instead of
    // hanging the handler.
    [[maybe_unused]] const ssize_t n = ::write(gQuitPipe[1], &number, 1);
    errno = savedErrno;
}

bool setHandler(int sig, void (*handler)(int), int flags) {
    struct sigaction action {};
    action.sa_handler = handler;
    action.sa_flags = flags;
    sigemptyset(&action.sa_mask);
    return ::sigaction(sig, &action, nullptr) == 0;
}

} // namespace

namespace platform {

void installCrashHandler(const char* logPath) {
    // A null path becomes empty, which skips the log file. Longer paths are truncated to fit.
    std::strncpy(gLogPath, logPath ? logPath : "", sizeof gLogPath - 1);
    gLogPath[sizeof gLogPath - 1] = '\0';
    stack_t stack{};
    stack.ss_sp = gAltStack;
    stack.ss_size = sizeof gAltStack;
    ::sigaltstack(&stack, nullptr);
    for (int sig : kFatalSignals)
        setHandler(sig, onFatalSignal, SA_ONSTACK);
}

} // namespace platform

QuitSignalNotifier::QuitSignalNotifier(QObject* parent) : QObject(parent) {
    // The pipe is created once per process; a later object reuses it.
    if (gQuitPipe[0] < 0 && ::pipe2(gQuitPipe, O_CLOEXEC | O_NONBLOCK) != 0) {
        LOG_ERR_LINE("no pipe for the quit signals, errno %d\n", errno);
        return;
    }
    notifier_ = new QSocketNotifier(gQuitPipe[0], QSocketNotifier::Read, this);
    connect(notifier_, &QSocketNotifier::activated, this, &QuitSignalNotifier::slotReadSignal);
    // SA_RESTART resumes system calls that the signal interrupted.
    for (int sig : kQuitSignals)
        setHandler(sig, onQuitSignal, SA_RESTART);
}

QuitSignalNotifier::~QuitSignalNotifier() {
    // When setup failed no handlers were set, so there is nothing to restore.
    if (!notifier_)
        return;
    for (int sig : kQuitSignals)
        setHandler(sig, SIG_DFL, 0);
}

void QuitSignalNotifier::slotReadSignal() {
    unsigned char number = 0;
    // The read end is non-blocking, so this drains every pending byte and stops when the pipe is
    // empty.
    while (::read(gQuitPipe[0], &number, 1) == 1)
        Q_EMIT sigQuitRequested(number);
}
