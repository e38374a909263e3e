/*
 * Cleans outside text for display in one pass over its UTF-16 units: each unit or surrogate pair
 * becomes one code point, which is then dropped, capped, replaced or kept, and written back as one
 * or two units.
 */
#include "base/displaytext.h"

namespace displaytext {
namespace {

bool isControl(char32_t c) {
    return c < 0x20 || c == 0x7F || (c >= 0x80 && c <= 0x9F);
}

bool keptControl(char32_t c) {
    return c == u'\t' || c == u'\n' || c == u'\r';
}

bool isBidiControl(char32_t c) {
    return c == 0x061C || c == 0x200E || c == 0x200F || (c >= 0x202A && c <= 0x202E) ||
           (c >= 0x2066 && c <= 0x2069);
}

bool isInvisible(char32_t c) {
    return (c >= 0x200B && c <= 0x200D) || (c >= 0x2060 && c <= 0x2064) || c == 0xFEFF ||
           c == 0x180E;
}

bool isCombiningMark(char32_t c) {
    const auto category = QChar::category(c);
    return category == QChar::Mark_NonSpacing || category == QChar::Mark_Enclosing;
}

} // namespace

QString neutralised(QStringView text) {
    QString result;
    result.reserve(text.size());
    // Length of the current run of combining marks; a dropped bidi or invisible character leaves
    // it unchanged, so it cannot split a run. With ten marks after one base, the ninth and tenth
    // are dropped.
    int marks = 0;
    for (qsizetype i = 0; i < text.size(); ++i) {
        const char16_t unit = text[i].unicode();
        char32_t c = unit;
        if (QChar::isHighSurrogate(unit) && i + 1 < text.size() &&
            QChar::isLowSurrogate(text[i + 1].unicode())) {
            c = QChar::surrogateToUcs4(unit, text[i + 1].unicode());
            ++i;
        } else if (QChar::isSurrogate(unit)) {
            // A surrogate without its partner; it is not a mark, so it also ends a run of marks.
            c = kReplacement;
        }
        if (isBidiControl(c) || isInvisible(c))
            continue;
        if (isCombiningMark(c)) {
            if (++marks > kMaxCombiningMarks)
                continue;
        } else {
            marks = 0;
        }
        if (isControl(c) && !keptControl(c))
            c = kReplacement;
        if (QChar::requiresSurrogates(c)) {
            result.append(QChar(QChar::highSurrogate(c)));
            result.append(QChar(QChar::lowSurrogate(c)));
        } else {
            result.append(QChar(char16_t(c)));
        }
    }
    return result;
}

} // namespace displaytext
