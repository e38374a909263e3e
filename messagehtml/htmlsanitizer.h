#pragma once

#include <QString>
#include <functional>

// Message content is the sender's HTML and may come from anyone on the path. It is
// parsed here with an HTML5 parser made for hostile input, walked with an allowlist,
// and written out again as a small, bounded document: the only markup the text view
// ever imports. Nothing of the sender's markup reaches Qt's own HTML importer.
namespace messagehtml {

// Bounds of the clean document; each keeps the view's layout linear in the content.
struct Limits {
    // Characters of text written; the rest is cut, and the result says so.
    int maxTextChars = 20000;
    // Elements written; past it the content goes on as text.
    int maxElements = 6000;
    // Elements open at once; deeper ones are left out, their text kept.
    int maxDepth = 24;
    // Tables inside tables; a deeper table becomes its text, a row a line.
    int maxTableDepth = 3;
    // Cells of all tables together; a table that would pass it becomes its text.
    int maxTableCells = 1000;
    // Indentation (lists, quotes, margins) in pixels, summed over the open elements.
    int maxIndentPx = 120;
    // Images offered to the caller.
    int maxImages = 64;
    // Line breaks in a row; more only push the text out of sight.
    int maxBreaksInRow = 3;
};

// Decides on an image the content names: returns the name under which the caller holds
// the decoded image, or an empty string to refuse it (the image is then left out).
using ImageHandler = std::function<QString(const QString& source)>;

struct CleanContent {
    QString html;
    // Whether text was left out at the maxTextChars bound.
    bool cut = false;
};

// The content's formatting as far as the allowlist and the limits allow. Images go
// through images (none are kept without it); links only for http and https.
CleanContent sanitize(const QString& content, const ImageHandler& images = {},
                      const Limits& limits = {});

// The content's text alone, for a line that holds no markup (a popup, a notification, a
// tooltip): at most maxChars characters, markup and hidden parts (scripts, styles) left
// out, blocks separated by spaces.
QString plainText(const QString& content, int maxChars);

// Plain text as the layout can wrap it in linear time: a word of many hundred
// characters gets zero-width break opportunities (the clean document has them too).
QString breakableText(const QString& text);

// Whether a link's visible text claims a web address other than its target's host: a
// link that reads like one bank's address and leads elsewhere.
bool textClaimsOtherHost(const QString& visibleText, const QString& href);

} // namespace messagehtml
