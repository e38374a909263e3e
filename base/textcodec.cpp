/*
 * Converts between QString, UTF-8, wide strings, file names and the GB18030 narrow form, routing
 * every conversion through QString and one encoder or decoder per thread.
 */
#include "base/textcodec.h"

#include <QFile>
#include <QStringDecoder>
#include <QStringEncoder>

namespace textcodec {
namespace {

constexpr const char* kNarrowEncoding = "GB18030";

// Converters are not thread-safe; each thread keeps its own pair. Stateless, so a
// conversion never depends on what the previous call left behind.
QStringEncoder& encoder() {
    thread_local QStringEncoder enc(kNarrowEncoding, QStringConverter::Flag::Stateless);
    return enc;
}

QStringDecoder& decoder() {
    thread_local QStringDecoder dec(kNarrowEncoding, QStringConverter::Flag::Stateless);
    return dec;
}

} // namespace

const char* narrowEncodingName() {
    return kNarrowEncoding;
}

string_t toNarrow(const QString& text) {
    const QByteArray bytes = encoder().encode(text);
    // The size is passed explicitly, so embedded NUL bytes survive.
    return string_t(bytes.constData(), static_cast<size_t>(bytes.size()));
}

QString fromNarrow(std::string_view narrow) {
    return decoder().decode(QByteArrayView(narrow.data(), static_cast<qsizetype>(narrow.size())));
}

string_t utf8ToNarrow(std::string_view utf8) {
    return toNarrow(QString::fromUtf8(utf8.data(), static_cast<qsizetype>(utf8.size())));
}

string_t utf8TextToNarrow(std::string_view utf8) {
    QString text = QString::fromUtf8(utf8.data(), static_cast<qsizetype>(utf8.size()));
    // The control test runs on UTF-16 units after decoding; C0 and C1 controls are single units,
    // and surrogate units never match it.
    for (QChar& c : text) {
        const char16_t u = c.unicode();
        const bool control = u < 0x20 || u == 0x7F || (u >= 0x80 && u <= 0x9F);
        if (control && u != u'\t' && u != u'\n' && u != u'\r')
            c = QChar(0xFFFD);
    }
    return toNarrow(text);
}

std::string narrowToUtf8(std::string_view narrow) {
    // Narrow bytes become UTF-16 first, then UTF-8 through toStdString.
    return fromNarrow(narrow).toStdString();
}

string_t wideToNarrow(std::wstring_view wide) {
    // fromWCharArray reads wchar_t as UTF-32 where it is four bytes wide, as on Linux.
    return toNarrow(QString::fromWCharArray(wide.data(), static_cast<qsizetype>(wide.size())));
}

std::wstring narrowToWide(std::string_view narrow) {
    return fromNarrow(narrow).toStdWString();
}

// Decodes to QString first, so the file name is built from the characters rather than from the
// narrow bytes.
QByteArray narrowToFileName(std::string_view narrowPath) {
    // Qt knows the file-system encoding of each system.
    return QFile::encodeName(fromNarrow(narrowPath));
}

} // namespace textcodec
