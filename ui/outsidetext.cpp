#include "ui/outsidetext.h"

#include "base/displaytext.h"

namespace outsidetext {

namespace {

bool isLineBreak(QChar c) {
    return c == u'\t' || c == u'\n' || c == u'\r' || c == QChar::LineSeparator ||
           c == QChar::ParagraphSeparator;
}

} // namespace

QString withoutControls(const QString& text) {
    return displaytext::neutralised(text);
}

QString forLabel(const QString& text, int maxChars) {
    // Cut first: a title of a megabyte is not walked through for a label of a line.
    // Characters left out below are made up for from a little more of the text.
    const qsizetype taken = qsizetype(maxChars) * 2 + 16;
    QString line = displaytext::neutralised(QStringView(text).left(taken));
    const bool cut = line.size() > maxChars || text.size() > taken;
    if (line.size() > maxChars)
        line.truncate(maxChars);
    if (cut && !line.isEmpty() && line.back().isHighSurrogate())
        line.chop(1);
    for (QChar& c : line) {
        if (isLineBreak(c))
            c = QLatin1Char(' ');
    }
    if (cut)
        line += QChar(0x2026);
    return line;
}

} // namespace outsidetext
