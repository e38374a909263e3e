// The simulator's message files: tests and people write them by hand, so a file
// that is wrong must be refused with a reason, never crash the simulator.
#include "tools/pushsim/messagebook.h"

#include <QFile>
#include <QTemporaryDir>
#include <cstddef>
#include <cstdint>
#include <cstdlib>

namespace {

QString scratchFile() {
    static QTemporaryDir dir;
    return dir.filePath(QStringLiteral("messages.json"));
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const QString path = scratchFile();
    {
        QFile file(path);
        if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate))
            std::abort();
        file.write(reinterpret_cast<const char*>(data), static_cast<qint64>(size));
    }
    MessageBook book;
    QString error;
    if (!book.load(path, error)) {
        if (error.isEmpty())
            std::abort();
        return 0;
    }
    const std::string document = book.responseDocument(
        QStringLiteral("client"), {QStringLiteral("0"), QStringLiteral("TRUST-1")});
    QString clientId;
    QStringList trustIds;
    parseQueryRequest(document, clientId, trustIds);
    parseQueryRequest(std::string(reinterpret_cast<const char*>(data), size), clientId, trustIds);
    return 0;
}
