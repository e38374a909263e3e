#pragma once

#include "base/types.h"

#include <QByteArray>
#include <QString>
#include <string>
#include <string_view>

// The one place that decides what the narrow text of the program is.
//
// Narrow strings (string_t) hold Chinese text in the GB18030 encoding: it writes
// the same bytes as code page 936 (GBK) for every character that code page has,
// apart from the euro sign, and unlike code page 936 it can encode every Unicode
// character, so no message text is lost to "?".
namespace textcodec {

// Name of the narrow encoding, as Qt knows it.
const char* narrowEncodingName();

string_t toNarrow(const QString& text);
QString fromNarrow(std::string_view narrow);

string_t utf8ToNarrow(std::string_view utf8);

// Text from outside, as UTF-8: whatever is no text in it (ill-formed sequences, control
// characters other than tab and line breaks) becomes U+FFFD.
string_t utf8TextToNarrow(std::string_view utf8);
std::string narrowToUtf8(std::string_view narrow);

string_t wideToNarrow(std::wstring_view wide);
std::wstring narrowToWide(std::string_view narrow);

// A path held as narrow text, in the bytes the file system names the file by: what
// every C interface that opens a file (dlopen, fopen, OpenSSL, SQLite) takes. The
// narrow bytes themselves name another file as soon as the path has Chinese in it.
QByteArray narrowToFileName(std::string_view narrowPath);

} // namespace textcodec
