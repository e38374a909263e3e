/*
 * Reads an inline style attribute declaration by declaration and writes back only known
 * properties, with values parsed and rebuilt rather than the sender's text. declarations splits on
 * ';', lowercases each value except font-family, strips !important and hands the value to a
 * Writer. The Writer dispatches per property to parsers such as color, lengthPx, fontSize and
 * lineHeight, and keeps one value per property. Horizontal margins and paddings wait until text(),
 * where they share roomPx in a fixed order. A value that fails to parse yields an empty string,
 * which put ignores, so an earlier valid declaration of the same property survives.
 */
#include "messagehtml/styleclean.h"

#include <QList>
#include <QStringList>
#include <algorithm>
#include <array>
#include <cmath>
#include <map>

namespace messagehtml::style {
namespace {

// Font sizes in pixels are clamped into this range. Keywords and percentages have their own rules
// in fontSize.
constexpr double kMinFontPx = 8;
constexpr double kMaxFontPx = 48;
// The cap for top and bottom margins and paddings. Left and right are capped by roomPx instead.
constexpr double kMaxVerticalSpacePx = 40;
constexpr double kMaxTextIndentPx = 40;
constexpr double kMaxBorderPx = 4;
constexpr double kMaxLineHeightPx = 60;
constexpr int kMaxFontNames = 4;
constexpr int kMaxFontNameChars = 40;
// Pieces of the style after splitting on ';', empty ones included. Pieces past this count are
// ignored.
constexpr qsizetype kMaxDeclarations = 32;

// An exact, case-sensitive match. Callers pass values already lowercased.
bool isIn(QStringView value, std::initializer_list<const char*> words) {
    return std::any_of(words.begin(), words.end(),
                       [&](const char* word) { return value == QLatin1StringView(word); });
}

// Rounds to one decimal: 12.34 gives "12.3px" and 16 gives "16px".
QString px(double value) {
    return QString::number(std::round(value * 10) / 10) + QStringLiteral("px");
}

// Words of a value, with parenthesised groups ("rgb(1, 2, 3)") kept whole.
QStringList words(QStringView value) {
    QStringList result;
    QString current;
    // Parenthesis depth. A stray ')' cannot make it negative, so later spaces still split.
    int depth = 0;
    for (QChar c : value) {
        if (c == QLatin1Char('('))
            ++depth;
        else if (c == QLatin1Char(')'))
            depth = std::max(0, depth - 1);
        // Example: "1px solid rgb(1, 2, 3)" gives "1px", "solid" and "rgb(1, 2, 3)".
        if (c.isSpace() && depth == 0) {
            if (!current.isEmpty())
                result.append(current);
            current.clear();
        } else {
            current.append(c);
        }
    }
    if (!current.isEmpty())
        result.append(current);
    return result;
}

// Accepts lowercase digits only; color lowercases before calling.
bool isHex(QStringView digits) {
    return std::all_of(digits.begin(), digits.end(), [](QChar c) {
        return (c >= QLatin1Char('0') && c <= QLatin1Char('9')) ||
               (c >= QLatin1Char('a') && c <= QLatin1Char('f'));
    });
}

// One channel of rgb(): 0 to 255, or a percentage.
int channel(QStringView text) {
    const bool percent = text.endsWith(QLatin1Char('%'));
    bool ok = false;
    const double value = (percent ? text.chopped(1) : text).trimmed().toDouble(&ok);
    if (!ok || !std::isfinite(value))
        return -1;
    // Example: "50%" is 127.5, truncated to 127, and "300" is clamped to 255. -1 marks a part that
    // is not a number.
    return int(std::clamp(percent ? value * 2.55 : value, 0.0, 255.0));
}

// Expects spaces already removed, so "rgb(255,0,0)" gives "#ff0000". A fourth part is accepted,
// but only the first three are read, so alpha is not written.
QString rgbColor(QStringView value) {
    const qsizetype open = value.indexOf(QLatin1Char('('));
    if (open < 0 || !value.endsWith(QLatin1Char(')')))
        return {};
    const QStringView name = value.left(open);
    if (name != QLatin1StringView("rgb") && name != QLatin1StringView("rgba"))
        return {};
    const QList<QStringView> parts = value.mid(open + 1).chopped(1).split(QLatin1Char(','));
    if (parts.size() < 3 || parts.size() > 4)
        return {};
    QString hex = QStringLiteral("#");
    for (int i = 0; i < 3; ++i) {
        const int c = channel(parts[i]);
        if (c < 0)
            return {};
        hex += QStringLiteral("%1").arg(c, 2, 16, QLatin1Char('0'));
    }
    return hex;
}

// Returns -1 for a value lengthPx refuses, otherwise the pixels clamped into [low, high].
double clampedPx(QStringView value, double low, double high) {
    const double length = lengthPx(value);
    return length < 0 ? -1 : std::clamp(length, low, high);
}

// Keywords pass as written. A percentage is clamped to 50..300 and truncated, so "20%" becomes
// "50%". A length is clamped to kMinFontPx..kMaxFontPx, so "2px" becomes "8px".
QString fontSize(QStringView value) {
    if (isIn(value, {"xx-small", "x-small", "small", "medium", "large", "x-large", "xx-large",
                     "smaller", "larger"}))
        return value.toString();
    if (value.endsWith(QLatin1Char('%'))) {
        bool ok = false;
        const double percent = value.chopped(1).toDouble(&ok);
        return ok && std::isfinite(percent)
                   ? QString::number(int(std::clamp(percent, 50.0, 300.0))) + QLatin1Char('%')
                   : QString();
    }
    const double length = clampedPx(value, kMinFontPx, kMaxFontPx);
    return length < 0 ? QString() : px(length);
}

// Accepts keywords, or a number from 100 to 900 in steps of 100; "450" and "950" are refused.
QString fontWeight(QStringView value) {
    if (isIn(value, {"normal", "bold", "bolder", "lighter"}))
        return value.toString();
    bool ok = false;
    const int weight = value.toInt(&ok);
    return ok && weight >= 100 && weight <= 900 && weight % 100 == 0 ? value.toString() : QString();
}

// Keeps the allowed words and drops the rest, so "underline wavy red" becomes "underline". With
// none left, the result is empty.
QString textDecoration(QStringView value) {
    QStringList kept;
    for (const QString& word : words(value)) {
        if (isIn(word, {"none", "underline", "line-through", "overline"}))
            kept.append(word);
    }
    return kept.join(QLatin1Char(' '));
}

// A percentage is clamped to 100..300. A bare factor becomes a percentage, so "1.5" gives "150%"
// and "0.8" gives "100%". Anything else is read as a length up to kMaxLineHeightPx.
QString lineHeight(QStringView value) {
    bool ok = false;
    if (value.endsWith(QLatin1Char('%'))) {
        const double percent = value.chopped(1).toDouble(&ok);
        return ok && std::isfinite(percent)
                   ? QString::number(int(std::clamp(percent, 100.0, 300.0))) + QLatin1Char('%')
                   : QString();
    }
    const double factor = value.toDouble(&ok);
    if (ok && std::isfinite(factor))
        return QString::number(int(std::clamp(factor, 1.0, 3.0) * 100)) + QLatin1Char('%');
    const double length = clampedPx(value, 0, kMaxLineHeightPx);
    return length < 0 ? QString() : px(length);
}

QString borderStyle(QStringView value) {
    return isIn(value, {"none", "solid", "dashed", "dotted", "double", "groove", "ridge", "inset",
                        "outset"})
               ? value.toString()
               : QString();
}

// Writes the kept declarations, each property once (the last one given wins).
class Writer {
public:
    // A negative room counts as none. usedPx may be null.
    Writer(int roomPx, int* usedPx) : room_(std::max(0, roomPx)), used_(usedPx) {}

    // Properties not named here are dropped.
    void take(const QString& property, QStringView value) {
        if (property == QLatin1StringView("color") ||
            property == QLatin1StringView("background-color") ||
            property == QLatin1StringView("border-color"))
            put(property, color(value));
        else if (property == QLatin1StringView("background"))
            takeBackground(value);
        else if (property == QLatin1StringView("font-weight"))
            put(property, fontWeight(value));
        else if (property == QLatin1StringView("font-style"))
            put(property,
                isIn(value, {"normal", "italic", "oblique"}) ? value.toString() : QString());
        else if (property == QLatin1StringView("text-decoration"))
            put(property, textDecoration(value));
        else if (property == QLatin1StringView("font-size"))
            put(property, fontSize(value));
        else if (property == QLatin1StringView("font-family"))
            put(property, fontFamily(value));
        else if (property == QLatin1StringView("text-align"))
            put(property,
                isIn(value, {"left", "right", "center", "justify"}) ? value.toString() : QString());
        else if (property == QLatin1StringView("vertical-align"))
            put(property, isIn(value, {"baseline", "sub", "super", "middle", "top", "bottom"})
                              ? value.toString()
                              : QString());
        else if (property == QLatin1StringView("white-space"))
            put(property, isIn(value, {"pre", "pre-wrap", "pre-line"}) ? QStringLiteral("pre-wrap")
                          : value == QLatin1StringView("normal")       ? QStringLiteral("normal")
                                                                       : QString());
        else if (property == QLatin1StringView("line-height"))
            put(property, lineHeight(value));
        else if (property == QLatin1StringView("text-indent"))
            putLength(property, value, kMaxTextIndentPx);
        else if (property == QLatin1StringView("border-width"))
            putLength(property, value, kMaxBorderPx);
        else if (property == QLatin1StringView("border-style"))
            put(property, borderStyle(value));
        else if (property == QLatin1StringView("border"))
            takeBorder(value);
        else if (property == QLatin1StringView("margin") ||
                 property == QLatin1StringView("padding"))
            takeBox(property, value);
        else if (property.startsWith(QLatin1StringView("margin-")) ||
                 property.startsWith(QLatin1StringView("padding-")))
            takeSide(property, value);
    }

    // Left and right margins and paddings take the room in this order: margin-left, padding-left,
    // margin-right, padding-right. Example: with roomPx 120, margin-left 100 and padding-left 50
    // get 100 and 20, and any right side then gets 0px.
    QString text() {
        for (const QString& side : {QStringLiteral("left"), QStringLiteral("right")}) {
            for (const QString& box : {QStringLiteral("margin"), QStringLiteral("padding")}) {
                const QString property = box + QLatin1Char('-') + side;
                const auto found = horizontal_.find(property);
                if (found == horizontal_.end())
                    continue;
                const double taken = std::min(found->second, double(room_ - usedSoFar_));
                // Only whole pixels are counted, so a fraction taken is written but not added to
                // the total.
                usedSoFar_ += int(taken);
                put(property, px(taken));
            }
        }
        // used receives the horizontal total, which the caller can subtract from the room of
        // nested elements.
        if (used_)
            *used_ = usedSoFar_;
        QStringList parts;
        for (const auto& [property, value] : kept_)
            parts.append(property + QStringLiteral(": ") + value);
        return parts.join(QStringLiteral("; "));
    }

private:
    // An empty value means the declaration was refused, and any earlier value of the property
    // stays. A repeated property keeps its first position but takes the new value.
    void put(const QString& property, const QString& value) {
        if (value.isEmpty())
            return;
        for (auto& entry : kept_) {
            if (entry.first == property) {
                entry.second = value;
                return;
            }
        }
        kept_.append({property, value});
    }

    // lengthPx has already refused negative input. Valid lengths are clamped to 0..maxPx.
    void putLength(const QString& property, QStringView value, double maxPx) {
        const double length = clampedPx(value, 0, maxPx);
        if (length >= 0)
            put(property, px(length));
    }

    // Only a lone colour is read: "red" gives background-color red, and a shorthand with several
    // words gives nothing.
    void takeBackground(QStringView value) {
        const QStringList parts = words(value);
        if (parts.size() == 1)
            put(QStringLiteral("background-color"), color(parts.front()));
    }

    // Each word is sorted by what it parses as, so "1px solid red" gives border-width 1px,
    // border-style solid and border-color red. A word that is none of these is dropped by color.
    void takeBorder(QStringView value) {
        for (const QString& word : words(value)) {
            if (!borderStyle(word).isEmpty())
                put(QStringLiteral("border-style"), word);
            else if (lengthPx(word) >= 0)
                putLength(QStringLiteral("border-width"), word, kMaxBorderPx);
            else
                put(QStringLiteral("border-color"), color(word));
        }
    }

    // One to four values, as CSS spreads them over top, right, bottom and left.
    void takeBox(const QString& box, QStringView value) {
        const QStringList parts = words(value);
        if (parts.isEmpty() || parts.size() > 4)
            return;
        // Rows are chosen by value count. "1px 2px" uses row {0, 1, 0, 1}, so top and bottom get
        // 1px and right and left get 2px.
        static constexpr std::array<std::array<int, 4>, 4> spread{
            {{0, 0, 0, 0}, {0, 1, 0, 1}, {0, 1, 2, 1}, {0, 1, 2, 3}}};
        static const std::array<QString, 4> sides{QStringLiteral("top"), QStringLiteral("right"),
                                                  QStringLiteral("bottom"), QStringLiteral("left")};
        for (size_t i = 0; i < 4; ++i)
            takeSide(box + QLatin1Char('-') + sides[i], parts[spread[size_t(parts.size() - 1)][i]]);
    }

    void takeSide(const QString& property, QStringView value) {
        // A property such as "margin-inline" ends in neither set of sides and is dropped.
        const bool horizontal = property.endsWith(QLatin1StringView("-left")) ||
                                property.endsWith(QLatin1StringView("-right"));
        const bool vertical = property.endsWith(QLatin1StringView("-top")) ||
                              property.endsWith(QLatin1StringView("-bottom"));
        // Negative lengths pull text out of the pane; they count as none.
        const double length = lengthPx(value);
        if (length < 0)
            return;
        // Horizontal lengths wait uncapped in horizontal_, the last one per property winning,
        // until text() shares out the room. Vertical ones are capped at kMaxVerticalSpacePx at
        // once.
        if (horizontal)
            horizontal_[property] = length;
        else if (vertical)
            put(property, px(std::min(length, kMaxVerticalSpacePx)));
    }

    const int room_;
    int* used_;
    int usedSoFar_ = 0;
    // Kept declarations in the order each property was first seen.
    QList<std::pair<QString, QString>> kept_;
    // Horizontal side lengths in pixels, before the room is shared out.
    std::map<QString, double> horizontal_;
};

} // namespace

// Trims and lowercases first. "#ABC" gives "#abc", and "rgb(255, 0, 0)" has its spaces removed and
// gives "#ff0000". Any word of 3 to 24 ASCII letters passes as a name without being checked
// against a list.
QString color(QStringView value) {
    const QString text = value.trimmed().toString().toLower();
    if (text.startsWith(QLatin1Char('#'))) {
        const QStringView digits = QStringView(text).mid(1);
        return (digits.size() == 3 || digits.size() == 6) && isHex(digits) ? text : QString();
    }
    if (text.startsWith(QLatin1StringView("rgb")))
        return rgbColor(QString(text).remove(QLatin1Char(' ')));
    const bool plainName =
        text.size() >= 3 && text.size() <= 24 && std::all_of(text.begin(), text.end(), [](QChar c) {
            return c >= QLatin1Char('a') && c <= QLatin1Char('z');
        });
    return plainName ? text : QString();
}

// Only a bare "0" is accepted without a unit. Example: "12pt" gives 16 and "1.5em" gives 24.
// Negative or non-numeric numbers give -1, and results stop at 1e6.
double lengthPx(QStringView value) {
    const QString text = value.trimmed().toString().toLower();
    if (text == QLatin1StringView("0"))
        return 0;
    static constexpr std::array<std::pair<const char*, double>, 5> units{
        {{"px", 1.0}, {"pt", 4.0 / 3.0}, {"em", 16.0}, {"ex", 8.0}, {"rem", 16.0}}};
    for (const auto& [unit, factor] : units) {
        const QLatin1StringView suffix(unit);
        if (!text.endsWith(suffix))
            continue;
        bool ok = false;
        const double number = QStringView(text).chopped(suffix.size()).toDouble(&ok);
        if (!ok || !std::isfinite(number) || number < 0)
            return -1;
        return std::min(number * factor, 1e6);
    }
    return -1;
}

// Quotes are removed and each name is quoted again, so "Arial, 'Times New Roman', url(x)" gives
// 'Arial', 'Times New Roman'. Names with other characters or longer than kMaxFontNameChars are
// skipped, and the list stops at kMaxFontNames.
QString fontFamily(QStringView value) {
    QStringList names;
    for (QStringView part : value.split(QLatin1Char(','))) {
        QString name = part.trimmed().toString();
        name.remove(QLatin1Char('"')).remove(QLatin1Char('\''));
        name = name.trimmed();
        const bool plain = !name.isEmpty() && name.size() <= kMaxFontNameChars &&
                           std::all_of(name.begin(), name.end(), [](QChar c) {
                               return c.isLetterOrNumber() || c == QLatin1Char(' ') ||
                                      c == QLatin1Char('-') || c == QLatin1Char('_');
                           });
        if (plain)
            names.append(QLatin1Char('\'') + name + QLatin1Char('\''));
        if (names.size() == kMaxFontNames)
            break;
    }
    return names.join(QStringLiteral(", "));
}

// Empty pieces, as from ";;", also count toward kMaxDeclarations.
QString declarations(QStringView style, int roomPx, int* usedPx) {
    Writer writer(roomPx, usedPx);
    qsizetype taken = 0;
    for (QStringView declaration : style.split(QLatin1Char(';'))) {
        if (++taken > kMaxDeclarations)
            break;
        const qsizetype colon = declaration.indexOf(QLatin1Char(':'));
        // A piece with no ':', or with nothing before it, has no property and is skipped.
        if (colon <= 0)
            continue;
        const QString property = declaration.left(colon).trimmed().toString().toLower();
        QStringView value = declaration.mid(colon + 1).trimmed();
        // Chopping 10 characters removes exactly "!important" before the value is trimmed again.
        if (value.endsWith(QLatin1StringView("!important"), Qt::CaseInsensitive))
            value = value.chopped(10).trimmed();
        // Keywords and colours are case-insensitive; font names keep their case.
        if (property == QLatin1StringView("font-family"))
            writer.take(property, value);
        else
            writer.take(property, value.toString().toLower());
    }
    return writer.text();
}

} // namespace messagehtml::style
