#include "ui/outsidetext.h"

namespace outsidetext {

namespace {

bool isControl(char16_t c) {
    return c < 0x20 || c == 0x7F || (c >= 0x80 && c <= 0x9F);
}

bool keptInText(char16_t c) {
    return c == u'\t' || c == u'\n' || c == u'\r';
}

} // namespace

QString withoutControls(const QString& text) {
    QString result = text;
    for (QChar& c : result) {
        if (isControl(c.unicode()) && !keptInText(c.unicode()))
            c = kControlPlaceholder;
    }
    return result;
}

QString forLabel(const QString& text, int maxChars) {
    // Cut first: a title of a megabyte is not walked through for a label of a line.
    const bool cut = text.size() > maxChars;
    QString line = withoutControls(cut ? text.left(maxChars) : text);
    if (cut && !line.isEmpty() && line.back().isHighSurrogate())
        line.chop(1);
    for (QChar& c : line) {
        if (keptInText(c.unicode()) || c == QChar::LineSeparator || c == QChar::ParagraphSeparator)
            c = QLatin1Char(' ');
    }
    if (cut)
        line += QChar(0x2026);
    return line;
}

} // namespace outsidetext
