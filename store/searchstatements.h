#pragma once

// What the search index and the search share: statements that throw on failure, and
// the hex terms of code points that the index of character pairs holds.
#include "store/sqlitewrapper.h"

#include <QString>
#include <memory>
#include <string>

namespace messagesearch::detail {

[[noreturn]] void throwPrepareFailure(SQLiteWrapper& db);
[[noreturn]] void throwStepFailure(SQLiteWrapper& db);
std::unique_ptr<SQLiteStatement> prepare(SQLiteWrapper& db, const char* sql,
                                         const SqlParams& params = {});

// Hex digits per code point: enough for U+10FFFF, and fixed, so that a prefix of one
// code point never ends inside another. The pairs index keeps a prefix of this length.
constexpr int kCodePointDigits = 6;

std::string codePointHex(char32_t c);
void appendCodePointHex(std::string& out, char32_t c);
// Folded as the trigram tokenizer folds, so that short and long words alike find
// Latin in any case.
std::u32string foldedCodePoints(const QString& text);

} // namespace messagesearch::detail
