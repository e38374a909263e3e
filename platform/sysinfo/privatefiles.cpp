#include "platform/sysinfo/privatefiles.h"

#include <cerrno>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

namespace platform {
namespace {

constexpr mode_t kPrivateFileMode = 0600;
constexpr mode_t kPrivateDirMode = 0700;

bool isDir(const char* path) {
    struct stat st {};
    return ::stat(path, &st) == 0 && S_ISDIR(st.st_mode);
}

// The umask can only take bits away at creation: the mode is set again afterwards,
// on what this call created and nothing else.
bool makeOneDir(const QByteArray& path) {
    if (::mkdir(path.constData(), kPrivateDirMode) == 0)
        return ::chmod(path.constData(), kPrivateDirMode) == 0;
    return isDir(path.constData()); // made by someone else meanwhile, or there before
}

} // namespace

bool createPrivateFile(const QByteArray& path) {
    if (path.isEmpty())
        return false;
    const int fd =
        ::open(path.constData(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, kPrivateFileMode);
    if (fd < 0)
        return errno == EEXIST;
    const bool modeSet = ::fchmod(fd, kPrivateFileMode) == 0;
    ::close(fd);
    return modeSet;
}

bool createPrivateDir(const QByteArray& path) {
    if (path.isEmpty())
        return false;
    if (isDir(path.constData()))
        return true;
    for (qsizetype slash = path.indexOf('/', 1); slash > 0; slash = path.indexOf('/', slash + 1)) {
        if (!makeOneDir(path.left(slash)))
            return false;
    }
    return makeOneDir(path);
}

bool renameNoReplace(const QByteArray& from, const QByteArray& to) {
    if (::renameat2(AT_FDCWD, from.constData(), AT_FDCWD, to.constData(), RENAME_NOREPLACE) == 0)
        return true;
    if (errno != EINVAL && errno != ENOSYS)
        return false;
    // File systems without RENAME_NOREPLACE: a hard link also refuses an existing name.
    if (::link(from.constData(), to.constData()) != 0)
        return false;
    ::unlink(from.constData());
    return true;
}

} // namespace platform
