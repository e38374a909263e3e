/*
 * Wraps prepare so that a failure throws an XException carrying SQLite's error code and message,
 * and turns text into case-folded code points written as fixed-width lowercase hex terms.
 */
#include "store/searchstatements.h"

#include "base/xexception.h"

#include <QList>
#include <sqlite3.h>

namespace messagesearch::detail {

[[noreturn]] void throwPrepareFailure(SQLiteWrapper& db) {
    THROW_XEXCEPTION("sqlite", static_cast<std::uint32_t>(sqlite3_errcode(db.handle())),
                     "sqlite3_prepare: %s", sqlite3_errmsg(db.handle()));
}

[[noreturn]] void throwStepFailure(SQLiteWrapper& db) {
    THROW_XEXCEPTION("sqlite", static_cast<std::uint32_t>(sqlite3_errcode(db.handle())),
                     "sqlite3_step: %s", sqlite3_errmsg(db.handle()));
}

std::unique_ptr<SQLiteStatement> prepare(SQLiteWrapper& db, const char* sql,
                                         const SqlParams& params) {
    auto stmt = db.Prepare(sql, params);
    if (!stmt)
        throwPrepareFailure(db);
    return stmt;
}

// By hand: a catch-up writes one for every character of every message, and a
// formatted print costs more than the rest of the pair's term.
void appendCodePointHex(std::string& out, char32_t c) {
    static constexpr char kDigits[] = "0123456789abcdef";
    // The shift starts at 20 for six digits and falls by 4, so U+00E9 becomes "0000e9" and every
    // code point takes exactly kCodePointDigits characters.
    for (int shift = 4 * (kCodePointDigits - 1); shift >= 0; shift -= 4)
        out += kDigits[(static_cast<unsigned>(c) >> shift) & 0xF];
}

std::string codePointHex(char32_t c) {
    std::string digits;
    appendCodePointHex(digits, c);
    return digits;
}

std::u32string foldedCodePoints(const QString& text) {
    std::u32string folded;
    for (char32_t c : text.toUcs4())
        folded.push_back(QChar::toCaseFolded(c));
    return folded;
}

} // namespace messagesearch::detail
