#include "store/searchstatements.h"

#include "base/xexception.h"

#include <QList>
#include <cstdio>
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

std::string codePointHex(char32_t c) {
    char digits[kCodePointDigits + 1];
    std::snprintf(digits, sizeof digits, "%06x", static_cast<unsigned>(c));
    return digits;
}

std::u32string foldedCodePoints(const QString& text) {
    std::u32string folded;
    for (char32_t c : text.toUcs4())
        folded.push_back(QChar::toCaseFolded(c));
    return folded;
}

} // namespace messagesearch::detail
