/*
 * Thin wrappers over Linux and glibc calls: the user's login name, the kernel thread id, the
 * SIGPIPE handler, the machine identity files and heap trimming. Each function stands alone, and
 * they share no state.
 */
#include "platform/sysinfo/system_info.h"

#include <QFile>
#include <csignal>
#include <malloc.h>
#include <pwd.h>
#include <sys/syscall.h>
#include <unistd.h>
#include <vector>

namespace platform {

QString currentUserName() {
    std::vector<char> buf(16384);
    passwd pwd{};
    passwd* result = nullptr;
    // Looks up the effective uid reentrantly; a lookup error and a uid with no entry both give an
    // empty name.
    if (getpwuid_r(geteuid(), &pwd, buf.data(), buf.size(), &result) != 0 || !result)
        return {};
    return QString::fromLocal8Bit(result->pw_name);
}

namespace {

void onBrokenPipe(int) {}

} // namespace

void catchBrokenPipes() {
    struct sigaction action {};
    action.sa_handler = onBrokenPipe;
    sigemptyset(&action.sa_mask);
    // A read or wait that the signal interrupts goes on instead of failing with EINTR.
    action.sa_flags = SA_RESTART;
    ::sigaction(SIGPIPE, &action, nullptr);
}

unsigned currentThreadId() {
    return static_cast<unsigned>(::syscall(SYS_gettid));
}

namespace {

QByteArray identityFile(int selector) {
    // Tests point these at files of their own.
    const char* env = selector == 2 ? "ZELN_MACHINE_ID_FILE" : "ZELN_PRODUCT_UUID_FILE";
    if (const char* path = ::getenv(env))
        return path;
    // An environment variable, when set, overrides the fixed path.
    return selector == 2 ? "/etc/machine-id" : "/sys/class/dmi/id/product_uuid";
}

} // namespace

int machineIdentityText(int selector, QByteArray& text) {
    if (selector != 2 && selector != 3)
        return -1;
    QFile file(QString::fromLocal8Bit(identityFile(selector)));
    if (!file.open(QIODevice::ReadOnly))
        return -1;
    // Reads at most 255 bytes and strips the surrounding whitespace, so a file holding "abc\n"
    // gives "abc".
    const QByteArray content = file.read(255).trimmed();
    if (content.isEmpty())
        return -1;
    text = content;
    return 0;
}

void releaseFreedMemory() {
    malloc_trim(0);
}

} // namespace platform
