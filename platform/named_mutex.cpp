#include "platform/named_mutex.h"

#include "base/textcodec.h"
#include "base/xexception.h"
#include "platform/paths.h"

#include <QCryptographicHash>
#include <QFile>
#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

namespace {

// A file name that cannot leave the runtime folder: '/', '%' and control bytes are
// percent-encoded, other bytes of the name's file-system form kept, so names stay
// readable.
QByteArray lockFileName(const QString& name) {
    const QByteArray encoded = QFile::encodeName(name);
    QByteArray safe;
    for (char byte : encoded) {
        const auto c = static_cast<unsigned char>(byte);
        if (c == '/' || c == '%' || c < 0x20 || c == 0x7f) {
            char buf[4];
            std::snprintf(buf, sizeof buf, "%%%02X", c);
            safe += buf;
        } else {
            safe += byte;
        }
    }
    if (safe.isEmpty() || safe.size() > 180)
        safe = "sha1-" + QCryptographicHash::hash(encoded, QCryptographicHash::Sha1).toHex();
    return "zeln-mutex-" + safe + ".lock";
}

} // namespace

NamedMutex::NamedMutex(const QString& name) {
    const QString dir = platform::runtimeDir();
    if (dir.isEmpty())
        THROW_XEXCEPTION("win_api", EACCES, "CreateMutex %s", textcodec::toNarrow(name).c_str());
    const QByteArray path = QFile::encodeName(dir) + '/' + lockFileName(name);
    fd_ = ::open(path.constData(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd_ < 0)
        THROW_XEXCEPTION("win_api", static_cast<std::uint32_t>(errno), "CreateMutex %s",
                         textcodec::toNarrow(name).c_str());
    // flock locks belong to the open file description, so a second object in this
    // process conflicts with the first just like another process does.
    if (::flock(fd_, LOCK_EX | LOCK_NB) != 0) {
        const int err = errno;
        if (err != EWOULDBLOCK) {
            ::close(fd_);
            fd_ = -1;
            THROW_XEXCEPTION("win_api", static_cast<std::uint32_t>(err), "CreateMutex %s",
                             textcodec::toNarrow(name).c_str());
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

bool isNamedMutexPresent(const QString& name) {
    NamedMutex probe(name);
    return probe.existedBefore();
}
