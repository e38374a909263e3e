/*
 * Builds the client's file locations from XDG variables, falling back to folders under home, each
 * ending in the ZELN folder. ZELN_HOME replaces all of them with one folder and turns off the
 * system file. runtimeDir supplies a per-user folder for locks, checking one it made itself in the
 * temporary folder.
 */
#include "platform/paths.h"

#include "platform/sysinfo/privatefiles.h"

#include <QDir>
#include <QFileInfo>
#include <cerrno>
#include <sys/stat.h>
#include <unistd.h>

namespace platform {
namespace {

constexpr auto kVendorFolder = "ZELN";
constexpr auto kIniName = "zeln_msg.ini";

QString envPath(const char* name) {
    const QByteArray value = qgetenv(name);
    // XDG: a relative path in these variables is invalid and must be ignored.
    if (value.isEmpty() || value.at(0) != '/')
        return {};
    return QFile::decodeName(value);
}

QString portableHome() {
    return envPath("ZELN_HOME");
}

QString xdgDir(const char* variable, const char* fallbackUnderHome) {
    if (const QString portable = portableHome(); !portable.isEmpty())
        return portable;
    QString base = envPath(variable);
    if (base.isEmpty())
        base = QDir::homePath() + QLatin1Char('/') + QLatin1String(fallbackUnderHome);
    return base + QLatin1Char('/') + QLatin1String(kVendorFolder);
}

bool isPrivateDirOfUser(const QByteArray& path) {
    struct stat st {};
    if (::lstat(path.constData(), &st) != 0)
        return false;
    // lstat rejects a symlink. The folder must belong to the effective user and have no group or
    // other bits.
    return S_ISDIR(st.st_mode) && st.st_uid == ::geteuid() && (st.st_mode & 077) == 0;
}

} // namespace

QString userConfigFile() {
    return xdgDir("XDG_CONFIG_HOME", ".config") + QLatin1Char('/') + QLatin1String(kIniName);
}

QString systemConfigFile() {
    if (!portableHome().isEmpty())
        return {};
    // Only the first entry counts: "/opt/x:/etc/xdg" gives /opt/x. An empty or relative entry
    // falls back to /etc/xdg.
    QString first =
        QString::fromLocal8Bit(qgetenv("XDG_CONFIG_DIRS")).section(QLatin1Char(':'), 0, 0);
    if (!first.startsWith(QLatin1Char('/')))
        first = QStringLiteral("/etc/xdg");
    return first + QLatin1Char('/') + QLatin1String(kVendorFolder) + QLatin1Char('/') +
           QLatin1String(kIniName);
}

QString dataDir() {
    return xdgDir("XDG_DATA_HOME", ".local/share");
}

QString logDir() {
    return xdgDir("XDG_STATE_HOME", ".local/state");
}

QString runtimeDir() {
    if (const QString xdg = envPath("XDG_RUNTIME_DIR"); !xdg.isEmpty() && QFileInfo(xdg).isDir())
        return xdg;
    // For example, euid 1000 gives <temp>/zeln-1000.
    const QString own = QDir::tempPath() + QStringLiteral("/zeln-") + QString::number(::geteuid());
    const QByteArray encoded = QFile::encodeName(own);
    // EEXIST is accepted here, because the ownership check below decides.
    if (::mkdir(encoded.constData(), 0700) != 0 && errno != EEXIST)
        return {};
    // Someone else may have created it first to catch our lock files.
    return isPrivateDirOfUser(encoded) ? own : QString();
}

bool ensureDir(const QString& path) {
    return !path.isEmpty() && createPrivateDir(QFile::encodeName(path));
}

bool setCurrentDir(const QString& path) {
    return !path.isEmpty() && QDir::setCurrent(path);
}

} // namespace platform
