#pragma once

// Reads back what the sanitizer wrote: every tag with its attributes, and the deepest
// nesting. The sanitizer's output is regular (every '<' in it opens a tag it wrote,
// attribute values in double quotes), so a small scanner is enough, and any escape
// that slipped shows up as a tag or an attribute outside the allowlist.
#include <QSet>
#include <QString>
#include <QStringList>

namespace cleanmarkup {

struct Facts {
    int maxDepth = 0;
    int tableDepth = 0;
    QStringList tags;       // every opening tag's name, in order
    QStringList attributes; // "tag.attribute" of every attribute
    QStringList problems;   // what is not allowed or not well formed
};

inline QSet<QString> setOf(std::initializer_list<const char*> names) {
    QSet<QString> set;
    for (const char* name : names)
        set.insert(QString::fromLatin1(name));
    return set;
}

inline const QSet<QString>& allowedTags() {
    static const QSet<QString> tags =
        setOf({"a",    "b",     "strong", "i",    "em", "u",   "s",          "sub", "sup",  "span",
               "font", "small", "big",    "code", "tt", "kbd", "samp",       "var", "cite", "dfn",
               "p",    "div",   "h1",     "h2",   "h3", "h4",  "h5",         "h6",  "pre",  "ul",
               "ol",   "li",    "table",  "tr",   "td", "th",  "blockquote", "br",  "hr",   "img"});
    return tags;
}

inline const QSet<QString>& allowedAttributes() {
    static const QSet<QString> names = setOf(
        {"align", "style", "color", "size", "border", "cellpadding", "cellspacing", "width",
         "bgcolor", "valign", "colspan", "rowspan", "start", "type", "href", "src", "height"});
    return names;
}

inline bool isVoid(const QString& tag) {
    return tag == QLatin1String("br") || tag == QLatin1String("hr") || tag == QLatin1String("img");
}

inline Facts read(const QString& html) {
    Facts facts;
    QStringList open;
    int tables = 0;
    for (qsizetype at = html.indexOf(u'<'); at >= 0; at = html.indexOf(u'<', at + 1)) {
        const qsizetype end = html.indexOf(u'>', at);
        if (end < 0) {
            facts.problems << QStringLiteral("unclosed tag");
            break;
        }
        const QString tag = html.mid(at + 1, end - at - 1);
        if (tag.startsWith(u'/')) {
            const QString name = tag.mid(1);
            if (open.isEmpty() || open.back() != name)
                facts.problems << QStringLiteral("misnested </%1>").arg(name);
            else
                open.removeLast();
            if (name == QLatin1String("table"))
                --tables;
            continue;
        }
        const QString name = tag.section(u' ', 0, 0);
        if (!allowedTags().contains(name))
            facts.problems << QStringLiteral("tag <%1>").arg(name);
        facts.tags << name;
        // Attributes: name="value", values without '"' (escaped by the writer).
        QString rest = tag.mid(name.size()).trimmed();
        while (!rest.isEmpty()) {
            const qsizetype eq = rest.indexOf(QStringLiteral("=\""));
            const qsizetype close = eq < 0 ? -1 : rest.indexOf(u'"', eq + 2);
            if (eq <= 0 || close < 0) {
                facts.problems << QStringLiteral("attribute text %1").arg(rest.left(40));
                break;
            }
            const QString attribute = rest.left(eq);
            if (!allowedAttributes().contains(attribute))
                facts.problems << QStringLiteral("attribute %1").arg(attribute);
            facts.attributes << name + u'.' + attribute;
            const QString value = rest.mid(eq + 2, close - eq - 2);
            if (attribute == QLatin1String("href") && !value.startsWith(QLatin1String("http")))
                facts.problems << QStringLiteral("href %1").arg(value.left(40));
            rest = rest.mid(close + 1).trimmed();
        }
        if (isVoid(name))
            continue;
        open << name;
        facts.maxDepth = std::max(facts.maxDepth, int(open.size()));
        if (name == QLatin1String("table"))
            facts.tableDepth = std::max(facts.tableDepth, ++tables);
    }
    if (!open.isEmpty())
        facts.problems << QStringLiteral("left open: %1").arg(open.join(u',').left(80));
    return facts;
}

} // namespace cleanmarkup
