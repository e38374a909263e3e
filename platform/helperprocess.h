#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <sys/types.h>

namespace platform {

// A helper program of the client's, started with one end of a socket pair as
// descriptor childFd and nothing else of the client's open files, with the client's
// environment. Its other end stays here; messages are the caller's business.
class HelperProcess {
public:
    using Clock = std::chrono::steady_clock;

    HelperProcess() = default;
    ~HelperProcess() { kill(); }
    HelperProcess(const HelperProcess&) = delete;
    HelperProcess& operator=(const HelperProcess&) = delete;

    // False (with the reason in error) when it could not be started.
    bool start(const std::string& program, int childFd, std::string& error);
    bool running() const { return pid_ > 0; }
    pid_t pid() const { return pid_; }

    // False when the helper is gone.
    bool send(const std::string& data);
    // Exactly size bytes; false when the helper ends or stays silent past deadline.
    bool receive(char* out, std::size_t size, Clock::time_point deadline);

    // Closes the socket, which asks the helper to end, gives it grace to do so and
    // kills it after that; reaps it either way.
    void stop(std::chrono::milliseconds grace);
    // Ends it at once and reaps it.
    void kill();

private:
    void closeSocket();
    bool reapedWithin(std::chrono::milliseconds grace);

    int fd_ = -1;
    pid_t pid_ = -1;
};

// The helper program named name: in the running program's own folder (a build tree,
// or wherever the client was unpacked), else at installed. Empty when neither is an
// executable file.
std::string helperProgram(const std::string& name, const std::string& installed);

} // namespace platform
