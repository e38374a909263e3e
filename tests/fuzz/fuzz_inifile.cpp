// The INI reader: the user's settings file may hold anything an editor can write. A
// value set and saved must read back, whatever the rest of the file holds.
#include "config/inifile.h"

#include <QFile>
#include <QTemporaryDir>
#include <cstddef>
#include <cstdint>
#include <cstdlib>

namespace {

QString scratchFile() {
    static QTemporaryDir dir;
    return dir.filePath(QStringLiteral("fuzz.ini"));
}

void writeInput(const QString& path, const std::uint8_t* data, std::size_t size) {
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate))
        std::abort();
    file.write(reinterpret_cast<const char*>(data), static_cast<qint64>(size));
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const QString path = scratchFile();
    writeInput(path, data, size);
    const QString main = QStringLiteral("main");
    const QString other = QStringLiteral("client_id");

    IniFile ini(path);
    const std::optional<QString> otherBefore = ini.value(main, other);
    ini.setValue(main, QStringLiteral("endpoint"), QStringLiteral("fuzz\nvalue"));
    if (!ini.save())
        std::abort();

    const IniFile reread(path);
    if (reread.value(main, QStringLiteral("ENDPOINT")) != QStringLiteral("fuzz value"))
        std::abort();
    if (reread.value(main, other) != otherBefore)
        std::abort();
    return 0;
}
