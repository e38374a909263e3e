/*
 * Starts a helper program through posix_spawn and keeps one end of a Unix stream socket pair to
 * talk to it. The helper gets the other end at childFd, with every higher descriptor closed and
 * its signal mask and dispositions reset. The object tracks fd_ and pid_: send and receive use the
 * socket, and stop or kill end the helper and reap it. start kills any earlier helper first. stop
 * closes the socket, waits up to grace for the helper to exit, and only then kills it.
 */
#include "platform/helperprocess.h"

#include "platform/loadable.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

extern char** environ;

namespace platform {
namespace {

// The client may ignore or block signals that the helper must feel as usual.
void defaultSignals(posix_spawnattr_t& attr) {
    // An empty mask, so the helper starts with nothing blocked, whatever the spawning thread
    // blocks.
    sigset_t none;
    sigemptyset(&none);
    posix_spawnattr_setsigmask(&attr, &none);
    sigset_t defaults;
    sigemptyset(&defaults);
    // An ignored disposition survives exec, so these are reset to default in the child.
    for (const int signal : {SIGPIPE, SIGTERM, SIGINT, SIGHUP, SIGCHLD})
        sigaddset(&defaults, signal);
    posix_spawnattr_setsigdefault(&attr, &defaults);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
}

// Returns posix_spawn's error number, 0 on success; pid is only meaningful then.
int spawn(const std::string& program, int socket, int childFd, pid_t& pid) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The dup2 copy loses close-on-exec, so only this copy of the pair reaches the helper.
    posix_spawn_file_actions_adddup2(&actions, socket, childFd);
    // Whatever else the client has open, with or without close-on-exec.
    posix_spawn_file_actions_addclosefrom_np(&actions, childFd + 1);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    defaultSignals(attr);
    char* argv[] = {const_cast<char*>(program.c_str()), nullptr};
    const int rc = ::posix_spawn(&pid, program.c_str(), &actions, &attr, argv, environ);
    posix_spawnattr_destroy(&attr);
    posix_spawn_file_actions_destroy(&actions);
    return rc;
}

bool isExecutable(const std::string& path) {
    return !path.empty() && ::access(path.c_str(), X_OK) == 0;
}

} // namespace

bool HelperProcess::start(const std::string& program, int childFd, std::string& error) {
    // Ends any earlier helper, so one object never holds two.
    kill();
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) {
        error = std::string("socketpair: ") + std::strerror(errno);
        return false;
    }
    // dup2 onto itself would keep close-on-exec: move the child's end out of the way.
    if (fds[1] <= childFd) {
        const int moved = ::fcntl(fds[1], F_DUPFD_CLOEXEC, childFd + 1);
        ::close(fds[1]);
        fds[1] = moved;
    }
    pid_t pid = -1;
    // A failed move reports fcntl's errno as if the spawn had failed.
    const int rc = fds[1] < 0 ? errno : spawn(program, fds[1], childFd, pid);
    // The client keeps no copy of the child's end, so closing fd_ leaves the helper at
    // end-of-file.
    if (fds[1] >= 0)
        ::close(fds[1]);
    if (rc != 0) {
        ::close(fds[0]);
        error = program + ": " + std::strerror(rc);
        return false;
    }
    fd_ = fds[0];
    pid_ = pid;
    return true;
}

bool HelperProcess::send(const std::string& data) {
    const char* at = data.data();
    std::size_t left = data.size();
    // Partial sends continue from where they stopped. MSG_NOSIGNAL turns a vanished helper into an
    // error instead of SIGPIPE.
    while (fd_ >= 0 && left > 0) {
        const ssize_t sent = ::send(fd_, at, left, MSG_NOSIGNAL);
        if (sent < 0 && errno == EINTR)
            continue;
        if (sent <= 0)
            return false;
        at += sent;
        left -= static_cast<std::size_t>(sent);
    }
    return fd_ >= 0;
}

bool HelperProcess::receive(char* out, std::size_t size, Clock::time_point deadline) {
    while (fd_ >= 0 && size > 0) {
        // Rounding up means 0.4 ms left polls for 1 ms instead of giving up early.
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0)
            return false;
        pollfd readable{fd_, POLLIN, 0};
        const int ready =
            ::poll(&readable, 1, static_cast<int>(std::min<long long>(left.count(), INT_MAX)));
        if (ready < 0 && errno == EINTR)
            continue;
        // A timeout returns false and leaves the bytes read so far in out.
        if (ready <= 0)
            return false;
        const ssize_t got = ::read(fd_, out, size);
        if (got < 0 && errno == EINTR)
            continue;
        // A read of 0 bytes is end-of-file: the helper closed its end or exited.
        if (got <= 0)
            return false;
        out += got;
        size -= static_cast<std::size_t>(got);
    }
    return fd_ >= 0;
}

void HelperProcess::closeSocket() {
    if (fd_ >= 0)
        ::close(fd_);
    fd_ = -1;
}

// The key read's end waits for its host to end: woken the moment it does, through a
// descriptor for the process, rather than at the next of a series of short sleeps.
bool HelperProcess::reapedWithin(std::chrono::milliseconds grace) {
    const auto deadline = Clock::now() + grace;
    // A pidfd becomes readable when the process ends. If it cannot be opened, the loop below polls
    // instead.
    const int process = static_cast<int>(::syscall(SYS_pidfd_open, pid_, 0));
    if (process >= 0) {
        pollfd ended{process, POLLIN, 0};
        int ready = 0;
        do {
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
            // A deadline already passed is clamped to 0, because -1 would make poll wait forever.
            ready = ::poll(&ended, 1, static_cast<int>(std::max<long long>(left.count(), 0)));
        } while (ready < 0 && errno == EINTR);
        ::close(process);
    }
    for (;;) {
        const pid_t done = ::waitpid(pid_, nullptr, WNOHANG);
        // An error other than EINTR, such as ECHILD, leaves nothing to wait for, so it counts as
        // reaped.
        if (done == pid_ || (done < 0 && errno != EINTR))
            return true;
        if (Clock::now() >= deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

void HelperProcess::stop(std::chrono::milliseconds grace) {
    // The socket closes first: end-of-file is the helper's request to end.
    closeSocket();
    if (pid_ > 0 && !reapedWithin(grace))
        kill();
    pid_ = -1;
}

void HelperProcess::kill() {
    closeSocket();
    if (pid_ <= 0)
        return;
    ::kill(pid_, SIGKILL);
    while (::waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
    }
    pid_ = -1;
}

std::string helperProgram(const std::string& name, const std::string& installed) {
    return besideProgramOr(name, installed, isExecutable);
}

} // namespace platform
