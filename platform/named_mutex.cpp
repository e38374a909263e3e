#include "platform/named_mutex.h"

#include "app/xexception.h"
#include "platform/paths.h"

#include <QCryptographicHash>
#include <QFile>
#include <cerrno>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

namespace {

// A file name that cannot leave the runtime folder: '/', '%' and control bytes are
// percent-encoded, other bytes (UTF-8 included) kept, so names stay readable.
std::string lockFileName(const std::string& name) {
    std::string safe;
    for (unsigned char c : name) {
        if (c == '/' || c == '%' || c < 0x20 || c == 0x7f) {
            char buf[4];
            std::snprintf(buf, sizeof buf, "%%%02X", c);
            safe += buf;
        } else {
            safe += static_cast<char>(c);
        }
    }
    if (safe.empty() || safe.size() > 180) {
        const QByteArray digest =
            QCryptographicHash::hash(QByteArray::fromStdString(name), QCryptographicHash::Sha1);
        safe = "sha1-" + digest.toHex().toStdString();
    }
    return "zeln-mutex-" + safe + ".lock";
}

} // namespace

NamedMutex::NamedMutex(const std::string& name) {
    const QString dir = platform::runtimeDir();
    if (dir.isEmpty())
        THROW_XEXCEPTION("win_api", EACCES, "CreateMutex %s", name.c_str());
    const QByteArray path =
        QFile::encodeName(dir) + '/' + QByteArray::fromStdString(lockFileName(name));
    fd_ = ::open(path.constData(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd_ < 0)
        THROW_XEXCEPTION("win_api", static_cast<std::uint32_t>(errno), "CreateMutex %s",
                         name.c_str());
    // flock locks belong to the open file description, so a second object in this
    // process conflicts with the first just like another process does.
    if (::flock(fd_, LOCK_EX | LOCK_NB) != 0) {
        const int err = errno;
        if (err != EWOULDBLOCK) {
            ::close(fd_);
            fd_ = -1;
            THROW_XEXCEPTION("win_api", static_cast<std::uint32_t>(err), "CreateMutex %s",
                             name.c_str());
        }
        existedBefore_ = true;
    }
}

NamedMutex::~NamedMutex() {
    release();
}

void NamedMutex::release() {
    // The file stays: removing it would let a waiting opener lock a file that a newer
    // holder no longer sees.
    if (fd_ >= 0) {
        ::close(fd_);
        fd_ = -1;
    }
}

bool isNamedMutexPresent(const std::string& name) {
    NamedMutex probe(name);
    return probe.existedBefore();
}
