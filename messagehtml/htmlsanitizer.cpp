/*
 * Turns message HTML into a small, bounded subset of HTML for the layout, or into plain text.
 * Parse bounds the nesting of the markup and parses it as the inside of a body element, with every
 * node taken from an Arena. Writer walks the tree with an explicit stack of Frames: enter decides
 * for each element whether an allowed tag, a line break, a bullet or nothing is written, and leave
 * closes what enter opened and gives back the depth and indent it took. Shared counters hold every
 * Limits bound, and once the text bound is reached the walk stops and all open tags are closed.
 * TextCollector walks the same tree for text alone, and an anchor whose visible text names another
 * host gets the real host written after it.
 */
#include "messagehtml/htmlsanitizer.h"

#include "base/displaytext.h"
#include "messagehtml/nestingguard.h"
#include "messagehtml/styleclean.h"

#include <QRegularExpression>
#include <QUrl>
#include <algorithm>
#include <cstring>
#include <gumbo.h>
#include <memory>
#include <string_view>
#include <vector>

namespace messagehtml {
namespace {

// Every node of one parse comes from one arena and goes with it at once: the parser's
// own release walks the tree recursively, which a deep tree would overflow.
class Arena {
public:
    // The parser's allocation hooks, with self being the Arena given as userdata. release frees
    // nothing: all blocks go together when the Arena, and the Parse holding it, is destroyed.
    static void* allocate(void* self, size_t size) { return static_cast<Arena*>(self)->take(size); }
    static void release(void*, void*) {}

private:
    // Requests over a quarter of a block get a block of their own, so a large node does not leave
    // most of the shared block unused.
    static constexpr size_t kBlock = 64 * 1024;
    static constexpr size_t kAlign = alignof(std::max_align_t);

    void* take(size_t size) {
        // Rounded up to the fundamental alignment so the next pointer handed out stays aligned;
        // with an alignment of 16, a request of 20 bytes takes 32.
        size = (size + kAlign - 1) / kAlign * kAlign;
        // With 64 KiB blocks the bound is 16384 bytes: a 20000-byte request gets its own block,
        // while next_ and left_ keep pointing into the current shared block.
        if (size > kBlock / 4) {
            blocks_.push_back(std::make_unique<std::byte[]>(size));
            return blocks_.back().get();
        }
        // A request that does not fit abandons what is left of the current block; that block stays
        // owned in blocks_ because nodes already handed out still live in it.
        if (left_ < size) {
            blocks_.push_back(std::make_unique<std::byte[]>(kBlock));
            next_ = blocks_.back().get();
            left_ = kBlock;
        }
        void* result = next_;
        next_ += size;
        left_ -= size;
        return result;
    }

    // Owns every block until the Arena is destroyed; next_ and left_ describe only the block small
    // requests are carved from.
    std::vector<std::unique_ptr<std::byte[]>> blocks_;
    std::byte* next_ = nullptr;
    size_t left_ = 0;
};

// The content parsed as the inside of a body element.
class Parse {
public:
    // markup_ is a member so the buffer the parser was given lives as long as its output; the
    // nesting bound is applied before parsing, so the parser never sees the unbounded markup.
    explicit Parse(const QString& content) {
        const NestingBound bound;
        markup_ = boundedNesting(content.toUtf8(), bound, nullptr);
        GumboOptions options = kGumboDefaultOptions;
        options.allocator = &Arena::allocate;
        options.deallocator = &Arena::release;
        options.userdata = &arena_;
        // No parse errors are recorded; the walk only needs the tree.
        options.max_errors = 0;
        options.fragment_context = GUMBO_TAG_BODY;
        // The output is never handed back to the parser for destruction: its nodes live in arena_
        // and go with this Parse.
        output_ = gumbo_parse_with_options(&options, markup_.constData(), size_t(markup_.size()));
    }

    // Null when the parser gave no output; both walkers then write nothing.
    const GumboNode* root() const { return output_ ? output_->root : nullptr; }

private:
    Arena arena_;
    QByteArray markup_;
    GumboOutput* output_ = nullptr;
};

// Elements whose content is not for the reader: code, styles, embedded documents.
// Inside SVG and MathML, whose elements are never written, only scripts are hidden:
// the parser may keep HTML that follows them inside, and its text must stay.
bool isHidden(const GumboElement& element) {
    const GumboTag tag = element.tag;
    if (element.tag_namespace != GUMBO_NAMESPACE_HTML)
        return tag == GUMBO_TAG_SCRIPT;
    switch (tag) {
    case GUMBO_TAG_HEAD:
    case GUMBO_TAG_TITLE:
    case GUMBO_TAG_SCRIPT:
    case GUMBO_TAG_STYLE:
    case GUMBO_TAG_TEMPLATE:
    case GUMBO_TAG_NOSCRIPT:
    case GUMBO_TAG_IFRAME:
    case GUMBO_TAG_OBJECT:
    case GUMBO_TAG_EMBED:
    case GUMBO_TAG_APPLET:
    case GUMBO_TAG_AUDIO:
    case GUMBO_TAG_VIDEO:
    case GUMBO_TAG_CANVAS:
    case GUMBO_TAG_FRAMESET:
    case GUMBO_TAG_NOFRAMES:
    case GUMBO_TAG_NOEMBED:
    case GUMBO_TAG_SELECT:
        return true;
    default:
        return false;
    }
}

// Elements that stand on lines of their own: when they cannot be kept, a line break
// keeps their text apart.
bool isBlock(GumboTag tag) {
    // Cells are absent here: the table code keeps them apart in Writer, and TextCollector checks
    // them on its own.
    switch (tag) {
    case GUMBO_TAG_P:
    case GUMBO_TAG_DIV:
    case GUMBO_TAG_H1:
    case GUMBO_TAG_H2:
    case GUMBO_TAG_H3:
    case GUMBO_TAG_H4:
    case GUMBO_TAG_H5:
    case GUMBO_TAG_H6:
    case GUMBO_TAG_BLOCKQUOTE:
    case GUMBO_TAG_PRE:
    case GUMBO_TAG_XMP:
    case GUMBO_TAG_LISTING:
    case GUMBO_TAG_UL:
    case GUMBO_TAG_OL:
    case GUMBO_TAG_LI:
    case GUMBO_TAG_DL:
    case GUMBO_TAG_DT:
    case GUMBO_TAG_DD:
    case GUMBO_TAG_TABLE:
    case GUMBO_TAG_TR:
    case GUMBO_TAG_CAPTION:
    case GUMBO_TAG_CENTER:
    case GUMBO_TAG_SECTION:
    case GUMBO_TAG_ARTICLE:
    case GUMBO_TAG_ASIDE:
    case GUMBO_TAG_HEADER:
    case GUMBO_TAG_FOOTER:
    case GUMBO_TAG_NAV:
    case GUMBO_TAG_MAIN:
    case GUMBO_TAG_FIGURE:
    case GUMBO_TAG_FIGCAPTION:
    case GUMBO_TAG_DETAILS:
    case GUMBO_TAG_SUMMARY:
    case GUMBO_TAG_ADDRESS:
    case GUMBO_TAG_FIELDSET:
    case GUMBO_TAG_LEGEND:
    case GUMBO_TAG_FORM:
    case GUMBO_TAG_HGROUP:
    case GUMBO_TAG_DIR:
    case GUMBO_TAG_MENU:
    case GUMBO_TAG_TEXTAREA:
        return true;
    default:
        return false;
    }
}

// The element written for an element of the content; empty when none is (its text is
// still written). Block elements the layout does not know become a div.
const char* writtenAs(GumboTag tag) {
    // Returns a static string, compared by content in enter. For example STRIKE gives "s", SECTION
    // is a block and gives "div", and LABEL is neither listed nor a block, so it gives "" and only
    // its text is written.
    switch (tag) {
    case GUMBO_TAG_B:
    case GUMBO_TAG_STRONG:
    case GUMBO_TAG_I:
    case GUMBO_TAG_EM:
    case GUMBO_TAG_U:
    case GUMBO_TAG_S:
    case GUMBO_TAG_SUB:
    case GUMBO_TAG_SUP:
    case GUMBO_TAG_SPAN:
    case GUMBO_TAG_FONT:
    case GUMBO_TAG_SMALL:
    case GUMBO_TAG_BIG:
    case GUMBO_TAG_CODE:
    case GUMBO_TAG_TT:
    case GUMBO_TAG_KBD:
    case GUMBO_TAG_SAMP:
    case GUMBO_TAG_VAR:
    case GUMBO_TAG_CITE:
    case GUMBO_TAG_DFN:
    case GUMBO_TAG_P:
    case GUMBO_TAG_DIV:
    case GUMBO_TAG_H1:
    case GUMBO_TAG_H2:
    case GUMBO_TAG_H3:
    case GUMBO_TAG_H4:
    case GUMBO_TAG_H5:
    case GUMBO_TAG_H6:
    case GUMBO_TAG_PRE:
    case GUMBO_TAG_UL:
    case GUMBO_TAG_OL:
    case GUMBO_TAG_LI:
    case GUMBO_TAG_TABLE:
    case GUMBO_TAG_TR:
    case GUMBO_TAG_TD:
    case GUMBO_TAG_TH:
    case GUMBO_TAG_BLOCKQUOTE:
    case GUMBO_TAG_A:
        return gumbo_normalized_tagname(tag);
    case GUMBO_TAG_STRIKE:
    case GUMBO_TAG_DEL:
        return "s";
    case GUMBO_TAG_INS:
        return "u";
    case GUMBO_TAG_XMP:
    case GUMBO_TAG_LISTING:
        return "pre";
    case GUMBO_TAG_MARK:
    case GUMBO_TAG_Q:
    case GUMBO_TAG_ABBR:
    case GUMBO_TAG_TIME:
        return "span";
    default:
        return isBlock(tag) ? "div" : "";
    }
}

// Indentation the layout gives a list or a quote of its own.
constexpr int kIndentPx = 40;
// Image sides are clamped to this; a width of 3000 is written as 1024.
constexpr int kMaxImageSidePx = 1024;
// Spans, borders and cell spacing are clamped into these ranges rather than dropped.
constexpr int kMaxColSpan = 10;
constexpr int kMaxRowSpan = 100;
constexpr int kMaxTableBorder = 4;
constexpr int kMaxCellSpace = 10;
constexpr int kMaxTableWidthPx = 1000;
// Longer hrefs get no link, and only the first kMaxAnchorTextChars characters of an anchor's text
// are compared with its host.
constexpr qsizetype kMaxHrefChars = 2048;
constexpr qsizetype kMaxAnchorTextChars = 300;

// Escapes the ampersand, angle brackets and double quote, so a value written inside double quotes
// cannot end its attribute.
QString escaped(const QString& text) {
    return text.toHtmlEscaped();
}

// The layout finds where to wrap a word by measuring it again for every line, so a
// word of many thousand characters costs it time with the square of its length. Such a
// word gets a zero-width break opportunity every kMaxWordChars characters; words of
// that length are no words a reader copies.
constexpr qsizetype kMaxWordChars = 500;
// ZERO WIDTH SPACE, which shows nothing but lets the layout wrap there.
constexpr char16_t kBreakOpportunity = 0x200B;

// wordLength is carried by reference so a word split over text nodes counts as one. With 1200
// letters in a row, the 501st letter makes wordLength 501, a break goes before it and the count
// restarts at 1; the next break goes before the 1001st. A break never goes before a low surrogate;
// the count stays over the bound and the break goes before the next character.
QString breakable(const QString& text, qsizetype& wordLength) {
    QString result;
    // Room for one break per kMaxWordChars characters.
    result.reserve(text.size() + text.size() / kMaxWordChars);
    for (QChar c : text) {
        if (c.isSpace()) {
            wordLength = 0;
        } else if (++wordLength > kMaxWordChars && !c.isLowSurrogate()) {
            result += QChar(kBreakOpportunity);
            wordLength = 1;
        }
        result += c;
    }
    return result;
}

// Trimmed, and empty when the attribute is absent.
QString attribute(const GumboElement& element, const char* name) {
    const GumboAttribute* found = gumbo_get_attribute(&element.attributes, name);
    return found ? QString::fromUtf8(found->value).trimmed() : QString();
}

// A whole number within [low, high], or none (low - 1) when the text is none.
int boundedInt(const QString& text, int low, int high) {
    bool ok = false;
    const int value = text.toInt(&ok);
    return ok ? std::clamp(value, low, high) : low - 1;
}

// A width as pixels or a percentage; empty when the text is none.
QString boundedWidth(const QString& text, int maxPx) {
    // "150%" gives "100%", "0%" is clamped to "1%", "abc%" gives nothing; "2000" with maxPx 1000
    // gives "1000".
    if (text.endsWith(QLatin1Char('%'))) {
        const int percent = boundedInt(text.chopped(1), 1, 100);
        return percent > 0 ? QString::number(percent) + QLatin1Char('%') : QString();
    }
    const int pixels = boundedInt(text, 1, maxPx);
    return pixels > 0 ? QString::number(pixels) : QString();
}

// Only absolute http or https addresses with a host become links; "javascript:x", "//host/x" and
// "page.html" all give an empty result, and the caller then writes the anchor's text without a
// link.
QString webLink(const QString& href) {
    if (href.isEmpty() || href.size() > kMaxHrefChars)
        return {};
    const QUrl url(href);
    const QString scheme = url.scheme().toLower();
    if (!url.isValid() || url.host().isEmpty() ||
        (scheme != QLatin1String("http") && scheme != QLatin1String("https")))
        return {};
    // The encoded form is ASCII with percent escapes; it is still escaped when written into the
    // attribute.
    return QString::fromLatin1(url.toEncoded());
}

// Only resource paths and inline data images are offered to the image handler; any other source,
// remote ones included, is dropped. Only the data prefix is matched without regard to case.
bool isOwnOrInlineImage(const QString& source) {
    return source.startsWith(QLatin1String(":/")) || source.startsWith(QLatin1String("qrc:/")) ||
           source.startsWith(QLatin1String("data:image/"), Qt::CaseInsensitive);
}

// Names come from this code; only values are escaped when written.
struct Attr {
    QString name;
    QString value;
};

// What was opened for one element of the content, to be closed when it ends.
struct Frame {
    explicit Frame(const GumboNode* element) : node(element) {}
    const GumboNode* node;
    // Index of the next child to walk, so the walk resumes with the right sibling after a child's
    // frame is popped.
    unsigned next = 0;
    // Appended when the element ends; stays empty when nothing was opened.
    QString closing;
    // Pixels this element added to the writer's indent, given back when it ends.
    int indent = 0;
    // Set when a block was not written, so a line break after it still keeps its text apart.
    bool lineAfter = false;
    // Set for every table, written or flat; flatCellSeen tells whether the current row of a flat
    // table already has a cell, so the next one is put after a space.
    bool table = false;
    bool flatTable = false;
    bool flatCellSeen = false;
    // Set for every list, so an item finds its list even when the list is flat.
    bool list = false;
    bool flatList = false;
    // Set only when an a tag was written, so leave knows to check the link's text.
    bool anchor = false;
    // Set when a pre was opened, so leave gives back one level of the preformatted count.
    bool preformatted = false;
    // Elements written for it, open until it ends.
    int levels = 0;
    // The written link target, kept so leaveAnchor can compare and show its host.
    QString href;
};

// Writes the bounded HTML; its counters are not reset between runs, so one Writer serves one run,
// as sanitize uses it.
class Writer {
public:
    // The handler is held by reference and must outlive the Writer; limits are copied.
    Writer(const ImageHandler& images, const Limits& limits) : images_(images), limits_(limits) {
        html_.reserve(4096);
    }

    // The HTML and whether the text bound cut it short.
    CleanContent run(const QString& content) {
        const Parse parse(content);
        if (const GumboNode* root = parse.root())
            walk(root);
        return {html_, cut_};
    }

private:
    // An explicit stack instead of recursion, so a deep tree cannot overflow the call stack. The
    // root frame is never entered, so nothing is opened for it and its leave writes nothing.
    void walk(const GumboNode* root) {
        std::vector<Frame> stack;
        stack.emplace_back(root);
        // cut_ is set by text once the text bound is reached.
        while (!stack.empty() && !cut_) {
            Frame& frame = stack.back();
            const GumboVector& children = frame.node->v.element.children;
            // All children are done: leave closes what enter opened and gives back its counters.
            if (frame.next >= children.length) {
                leave(frame);
                stack.pop_back();
                continue;
            }
            const auto* child = static_cast<const GumboNode*>(children.data[frame.next++]);
            if (child->type == GUMBO_NODE_ELEMENT) {
                Frame entered(child);
                // Elements that return false never get a frame or a leave, so enter writes nothing
                // for them that needs closing. Comments and other node types are skipped.
                if (enter(entered, stack))
                    stack.push_back(std::move(entered));
            } else if (child->type == GUMBO_NODE_TEXT || child->type == GUMBO_NODE_WHITESPACE ||
                       child->type == GUMBO_NODE_CDATA) {
                text(QString::fromUtf8(child->v.text.text));
            }
        }
        // Whatever the cut left open is closed, innermost first.
        while (!stack.empty()) {
            html_ += stack.back().closing;
            stack.pop_back();
        }
    }

    // Callers ask for several levels or elements at once: a caption needs two of each, and a line
    // or an image needs an element but no depth (canOpen(0)). With maxDepth 3 and depth_ 2,
    // canOpen() holds while canOpen(2) does not.
    bool canOpen(int extraDepth = 1, int extraElements = 1) const {
        return depth_ + extraDepth <= limits_.maxDepth &&
               elements_ + extraElements <= limits_.maxElements;
    }

    // The member pointer picks the flag, such as &Frame::table. Flat frames are returned too, so a
    // cell inside a flat table is flattened with it; the frame being entered is not on the stack
    // yet.
    static Frame* innermost(std::vector<Frame>& stack, bool Frame::*kind) {
        for (auto it = stack.rbegin(); it != stack.rend(); ++it) {
            if ((*it).*kind)
                return &*it;
        }
        return nullptr;
    }

    // Returns whether the element's children are walked.
    bool enter(Frame& frame, std::vector<Frame>& stack) {
        const GumboElement& element = frame.node->v.element;
        const GumboTag tag = element.tag;
        if (isHidden(element))
            return false;
        // Elements of SVG and MathML are never written, but their children are walked so their
        // text shows.
        if (element.tag_namespace != GUMBO_NAMESPACE_HTML)
            return true;
        switch (tag) {
        case GUMBO_TAG_BR:
            lineBreak();
            return false;
        case GUMBO_TAG_IMG:
            image(element);
            return false;
        case GUMBO_TAG_HR:
            if (canOpen(0))
                raw(QStringLiteral("<hr>"));
            else
                lineBreak();
            return false;
        case GUMBO_TAG_TABLE:
            return enterTable(frame);
        case GUMBO_TAG_TR:
        case GUMBO_TAG_TD:
        case GUMBO_TAG_TH:
        case GUMBO_TAG_CAPTION:
            return enterTablePart(frame, stack);
        // Row groups are not written; their rows go straight into the written table.
        case GUMBO_TAG_THEAD:
        case GUMBO_TAG_TBODY:
        case GUMBO_TAG_TFOOT:
        case GUMBO_TAG_COLGROUP:
            return true;
        case GUMBO_TAG_UL:
        case GUMBO_TAG_OL:
            return enterList(frame);
        case GUMBO_TAG_LI:
            return enterListItem(frame, stack);
        case GUMBO_TAG_A:
            return enterAnchor(frame);
        default:
            break;
        }
        const char* name = writtenAs(tag);
        const bool quote = tag == GUMBO_TAG_BLOCKQUOTE;
        // When nothing is written the children are still walked, and a block gets a line break
        // before and after it. A quote that would pass the indent bound is treated as not written.
        if (*name == '\0' || !canOpen() || (quote && indent_ + kIndentPx > limits_.maxIndentPx)) {
            if (isBlock(tag)) {
                lineBreak();
                frame.lineAfter = true;
            }
            return true;
        }
        // attributes runs before open and may add indent from the style, which leave takes back
        // through frame.indent.
        open(frame, QString::fromLatin1(name), attributes(frame, element));
        // Compared by content, so xmp and listing, written as pre, count too; nested pre elements
        // each add to the count.
        if (name == std::string_view("pre")) {
            ++preformatted_;
            frame.preformatted = true;
        }
        if (quote) {
            indent_ += kIndentPx;
            frame.indent += kIndentPx;
        }
        return true;
    }

    // The anchor check runs before the closing is written, so a host note can be put outside the
    // link.
    void leave(Frame& frame) {
        if (frame.node->type != GUMBO_NODE_ELEMENT)
            return;
        if (frame.anchor)
            leaveAnchor(frame);
        html_ += frame.closing;
        depth_ -= frame.levels;
        indent_ -= frame.indent;
        if (frame.preformatted)
            --preformatted_;
        // Only written tables hold a level of table depth.
        if (frame.table && !frame.flatTable)
            --tableDepth_;
        if (frame.lineAfter)
            lineBreak();
    }

    // Each frame opens once here; a caption then puts its cell's closing before the row's. A new
    // element ends a run of line breaks.
    void open(Frame& frame, const QString& name, const QList<Attr>& attrs) {
        QString tag = QLatin1Char('<') + name;
        for (const Attr& attr : attrs)
            tag += QLatin1Char(' ') + attr.name + QStringLiteral("=\"") + escaped(attr.value) +
                   QLatin1Char('"');
        tag += QLatin1Char('>');
        raw(tag);
        frame.closing = QStringLiteral("</") + name + QLatin1Char('>');
        ++frame.levels;
        ++depth_;
        ++elements_;
        breaksInRow_ = 0;
    }

    // Only the attributes below are written, each whitelisted or bounded; every other attribute is
    // dropped. Alignment is kept on any element, lower-cased: "CENTER" gives "center".
    QList<Attr> attributes(Frame& frame, const GumboElement& element) {
        QList<Attr> attrs;
        const QString align = attribute(element, "align").toLower();
        if (align == QLatin1String("left") || align == QLatin1String("right") ||
            align == QLatin1String("center") || align == QLatin1String("justify"))
            attrs.append({QStringLiteral("align"), align});
        switch (element.tag) {
        case GUMBO_TAG_FONT:
            fontAttributes(element, attrs);
            break;
        case GUMBO_TAG_TABLE:
            tableAttributes(element, attrs);
            break;
        case GUMBO_TAG_TD:
        case GUMBO_TAG_TH:
            cellAttributes(element, attrs);
            break;
        case GUMBO_TAG_TR:
            colorAttribute(element, "bgcolor", attrs);
            valignAttribute(element, attrs);
            break;
        case GUMBO_TAG_OL:
            listAttributes(element, attrs);
            break;
        case GUMBO_TAG_CENTER:
            attrs.append({QStringLiteral("align"), QStringLiteral("center")});
            break;
        default:
            break;
        }
        // The font face goes in front of the rest of the style, so face="Arial" with
        // style="color:red" becomes "font-family: Arial;color:red"; preformatted text gets
        // pre-wrap so its long lines can wrap.
        QString style = attribute(element, "style");
        if (element.tag == GUMBO_TAG_FONT && !attribute(element, "face").isEmpty())
            style.prepend(QStringLiteral("font-family: ") + attribute(element, "face") +
                          QLatin1Char(';'));
        if (element.tag == GUMBO_TAG_PRE || element.tag == GUMBO_TAG_XMP ||
            element.tag == GUMBO_TAG_LISTING)
            style += QStringLiteral(";white-space: pre-wrap");
        if (!style.isEmpty()) {
            int used = 0;
            // The style may take indent only from what the bound leaves; what it reports taken
            // counts for the elements inside and is given back at leave.
            const QString kept = style::declarations(style, limits_.maxIndentPx - indent_, &used);
            indent_ += used;
            frame.indent += used;
            if (!kept.isEmpty())
                attrs.append({QStringLiteral("style"), kept});
        }
        return attrs;
    }

    // Written only when style::color gives a value, under the attribute's own name.
    static void colorAttribute(const GumboElement& element, const char* name, QList<Attr>& attrs) {
        const QString color = style::color(attribute(element, name));
        if (!color.isEmpty())
            attrs.append({QString::fromLatin1(name), color});
    }

    static void valignAttribute(const GumboElement& element, QList<Attr>& attrs) {
        const QString valign = attribute(element, "valign").toLower();
        if (valign == QLatin1String("top") || valign == QLatin1String("middle") ||
            valign == QLatin1String("bottom") || valign == QLatin1String("baseline"))
            attrs.append({QStringLiteral("valign"), valign});
    }

    // Absent or unreadable values are dropped; others are clamped, so border="10" is written as
    // border="4".
    static void intAttribute(const GumboElement& element, const char* name, int low, int high,
                             QList<Attr>& attrs) {
        const int value = boundedInt(attribute(element, name), low, high);
        if (value >= low)
            attrs.append({QString::fromLatin1(name), QString::number(value)});
    }

    static void widthAttribute(const GumboElement& element, QList<Attr>& attrs) {
        const QString width = boundedWidth(attribute(element, "width"), kMaxTableWidthPx);
        if (!width.isEmpty())
            attrs.append({QStringLiteral("width"), width});
    }

    // A relative size keeps its sign with its number clamped to 0 to 3, so "+5" gives "+3"; an
    // absolute one is clamped to 1 to 7, so "9" gives "7" and "0" gives "1"; "-" alone or "big"
    // give nothing.
    static void fontAttributes(const GumboElement& element, QList<Attr>& attrs) {
        colorAttribute(element, "color", attrs);
        const QString size = attribute(element, "size");
        const bool relative =
            size.startsWith(QLatin1Char('+')) || size.startsWith(QLatin1Char('-'));
        const int value =
            boundedInt(relative ? size.mid(1) : size, relative ? 0 : 1, relative ? 3 : 7);
        if (value >= (relative ? 0 : 1))
            attrs.append({QStringLiteral("size"), relative ? size.left(1) + QString::number(value)
                                                           : QString::number(value)});
    }

    static void tableAttributes(const GumboElement& element, QList<Attr>& attrs) {
        intAttribute(element, "border", 0, kMaxTableBorder, attrs);
        intAttribute(element, "cellpadding", 0, kMaxCellSpace, attrs);
        intAttribute(element, "cellspacing", 0, kMaxCellSpace, attrs);
        widthAttribute(element, attrs);
        colorAttribute(element, "bgcolor", attrs);
    }

    static void cellAttributes(const GumboElement& element, QList<Attr>& attrs) {
        intAttribute(element, "colspan", 1, kMaxColSpan, attrs);
        intAttribute(element, "rowspan", 1, kMaxRowSpan, attrs);
        widthAttribute(element, attrs);
        colorAttribute(element, "bgcolor", attrs);
        valignAttribute(element, attrs);
    }

    // The list type must match one of these exactly, case included.
    static void listAttributes(const GumboElement& element, QList<Attr>& attrs) {
        intAttribute(element, "start", -1000000, 1000000, attrs);
        const QString type = attribute(element, "type");
        if (type == QLatin1String("1") || type == QLatin1String("a") ||
            type == QLatin1String("A") || type == QLatin1String("i") || type == QLatin1String("I"))
            attrs.append({QStringLiteral("type"), type});
    }

    // Elements and cells of a table, counted up to the first bound they pass.
    struct TableSize {
        int elements = 0;
        int cells = 0;
    };

    // Counts the table and every element below it, nested tables included, and stops once either
    // count passes its bound, so a huge table costs little to measure. Cells count by their span:
    // a cell with colspan="5" counts 5.
    TableSize measure(const GumboNode* table) const {
        TableSize size;
        std::vector<const GumboNode*> pending{table};
        while (!pending.empty() && size.elements <= limits_.maxElements &&
               size.cells <= limits_.maxTableCells) {
            const GumboNode* node = pending.back();
            pending.pop_back();
            if (node->type != GUMBO_NODE_ELEMENT)
                continue;
            ++size.elements;
            const GumboElement& element = node->v.element;
            // A caption is written as a row of its own.
            if (element.tag == GUMBO_TAG_CAPTION)
                ++size.elements;
            if (element.tag == GUMBO_TAG_TD || element.tag == GUMBO_TAG_TH) {
                const int span =
                    std::max(1, boundedInt(attribute(element, "colspan"), 1, kMaxColSpan));
                size.cells += span;
            }
            for (unsigned i = 0; i < element.children.length; ++i)
                pending.push_back(static_cast<const GumboNode*>(element.children.data[i]));
        }
        return size;
    }

    // A table is flattened when the table depth is at its bound, when a table, row and cell would
    // not fit the depth, when its elements would not fit, or when its cells pass what is left of
    // the cell budget. The budget is shared by the whole message: with 100 cells, a first table of
    // 60 leaves 40, and a second of 50 is flattened.
    bool enterTable(Frame& frame) {
        frame.table = true;
        frame.flatTable = tableDepth_ >= limits_.maxTableDepth;
        if (!frame.flatTable) {
            // A table, a row and a cell at the least; the whole table's elements must
            // fit, or the layout would get rows without their cells.
            const TableSize size = measure(frame.node);
            frame.flatTable = !canOpen(3, size.elements) || size.cells > tableCellsLeft_;
            if (!frame.flatTable)
                tableCellsLeft_ -= size.cells;
        }
        if (frame.flatTable) {
            lineBreak();
            frame.lineAfter = true;
            return true;
        }
        open(frame, QStringLiteral("table"), attributes(frame, frame.node->v.element));
        ++tableDepth_;
        return true;
    }

    // Outside any table or inside a flat one, rows and captions end with a line break and each
    // cell after the first in a row is put after a space. In a written table, parts are opened
    // without a check of their own: enterTable checked that the whole table fits.
    bool enterTablePart(Frame& frame, std::vector<Frame>& stack) {
        Frame* table = innermost(stack, &Frame::table);
        const GumboTag tag = frame.node->v.element.tag;
        if (!table || table->flatTable) {
            // A row is a line, cells are apart by a space.
            if (tag == GUMBO_TAG_TR || tag == GUMBO_TAG_CAPTION) {
                frame.lineAfter = true;
                if (table)
                    table->flatCellSeen = false;
            } else if (table && table->flatCellSeen) {
                text(QStringLiteral(" "));
            } else if (table) {
                table->flatCellSeen = true;
            }
            return true;
        }
        // A caption becomes a row with a single cell, two levels closed by "</td></tr>"; without
        // room for both, its text is walked where it stands.
        if (tag == GUMBO_TAG_CAPTION) {
            if (!canOpen(2, 2))
                return true;
            open(frame, QStringLiteral("tr"), {});
            frame.closing.prepend(QStringLiteral("</td>"));
            raw(QStringLiteral("<td>"));
            ++frame.levels;
            ++depth_;
            ++elements_;
            return true;
        }
        open(frame, QString::fromLatin1(writtenAs(tag)), attributes(frame, frame.node->v.element));
        return true;
    }

    // Room is needed for the list and an item, and for one more indent step; a flat list gives
    // lines and its items become bullets.
    bool enterList(Frame& frame) {
        frame.list = true;
        frame.flatList = !canOpen(2) || indent_ + kIndentPx > limits_.maxIndentPx;
        if (frame.flatList) {
            lineBreak();
            frame.lineAfter = true;
            return true;
        }
        open(frame, QString::fromLatin1(writtenAs(frame.node->v.element.tag)),
             attributes(frame, frame.node->v.element));
        indent_ += kIndentPx;
        frame.indent += kIndentPx;
        return true;
    }

    // An item outside any list, in a flat list, or with no room left becomes a line starting with
    // a bullet.
    bool enterListItem(Frame& frame, std::vector<Frame>& stack) {
        const Frame* list = innermost(stack, &Frame::list);
        if (!list || list->flatList || !canOpen()) {
            lineBreak();
            text(QStringLiteral("• "));
            frame.lineAfter = true;
            return true;
        }
        open(frame, QStringLiteral("li"), attributes(frame, frame.node->v.element));
        return true;
    }

    // Only one link is open at a time: an anchor inside a link, or with no web address, keeps its
    // text without a link of its own. The visible text is collected from here for leaveAnchor.
    bool enterAnchor(Frame& frame) {
        const QString href = webLink(attribute(frame.node->v.element, "href"));
        if (href.isEmpty() || !canOpen() || anchorOpen_)
            return true;
        open(frame, QStringLiteral("a"), {{QStringLiteral("href"), href}});
        frame.anchor = true;
        frame.href = href;
        anchorOpen_ = true;
        anchorText_.clear();
        return true;
    }

    void leaveAnchor(Frame& frame) {
        anchorOpen_ = false;
        if (!textClaimsOtherHost(anchorText_, frame.href))
            return;
        // Closed first, so the note is no part of the link.
        html_ += frame.closing;
        frame.closing.clear();
        --frame.levels;
        --depth_;
        text(QStringLiteral(" [") + QUrl(frame.href).host() + QLatin1Char(']'));
    }

    // Every offer counts against the image bound, refused ones too; an empty name from the handler
    // means the image is not shown. Width and height are clamped to 1 to kMaxImageSidePx, and
    // unreadable ones are dropped.
    void image(const GumboElement& element) {
        const QString source = attribute(element, "src");
        if (!images_ || !isOwnOrInlineImage(source) || imagesOffered_ >= limits_.maxImages ||
            !canOpen(0))
            return;
        ++imagesOffered_;
        const QString name = images_(source);
        if (name.isEmpty())
            return;
        QString tag = QStringLiteral("<img src=\"") + escaped(name) + QLatin1Char('"');
        for (const char* side : {"width", "height"}) {
            const int pixels = boundedInt(attribute(element, side), 1, kMaxImageSidePx);
            if (pixels > 0)
                tag += QLatin1Char(' ') + QLatin1String(side) + QStringLiteral("=\"") +
                       QString::number(pixels) + QLatin1Char('"');
        }
        raw(tag + QLatin1Char('>'));
        ++elements_;
        breaksInRow_ = 0;
    }

    // A run of breaks stops at its bound until an element or visible text ends the run; once
    // elements are used up, a space still keeps words apart.
    void lineBreak() {
        if (breaksInRow_ >= limits_.maxBreaksInRow)
            return;
        if (elements_ >= limits_.maxElements) {
            text(QStringLiteral(" "));
            return;
        }
        raw(QStringLiteral("<br>"));
        ++elements_;
        ++breaksInRow_;
    }

    // Outside preformatted text a run of white space shows as one space, as the layout
    // would show it; only what shows counts against the bound.
    QString collapsed(const QString& text) {
        if (preformatted_ > 0) {
            lastSpace_ = false;
            return text;
        }
        QString result;
        result.reserve(text.size());
        for (QChar c : text) {
            const bool space = c.isSpace() && c != QChar::Nbsp;
            if (space && lastSpace_)
                continue;
            result += space ? QChar(u' ') : c;
            lastSpace_ = space;
        }
        return result;
    }

    // Characters are counted before escaping and break insertion, so entities and zero-width
    // breaks cost nothing. With a bound of 10 and 8 used, "hello" is cut to "he" and the walk
    // stops; half a surrogate pair is dropped.
    void text(const QString& utf16) {
        QString shown = collapsed(displaytext::neutralised(utf16));
        const qsizetype room = limits_.maxTextChars - textChars_;
        if (shown.size() > room) {
            shown.truncate(std::max<qsizetype>(0, room));
            if (!shown.isEmpty() && shown.back().isHighSurrogate())
                shown.chop(1);
            cut_ = true;
        }
        textChars_ += shown.size();
        if (anchorOpen_ && anchorText_.size() < kMaxAnchorTextChars)
            anchorText_ += shown.left(kMaxAnchorTextChars - anchorText_.size());
        // White space alone does not end a run of line breaks.
        if (std::any_of(shown.begin(), shown.end(), [](QChar c) { return !c.isSpace(); }))
            breaksInRow_ = 0;
        html_ += escaped(breakable(shown, wordLength_));
    }

    // "<t" and "</t" catch table, row and cell tags and their closings, and "<p" also catches
    // "<pre"; after these, leading white space is dropped and the word count restarts.
    void raw(const QString& markup) {
        html_ += markup;
        // A tag of a block ends the line; white space after it shows nothing.
        lastSpace_ =
            markup.startsWith(QLatin1String("<br")) || markup.startsWith(QLatin1String("<p")) ||
            markup.startsWith(QLatin1String("<div")) || markup.startsWith(QLatin1String("<li")) ||
            markup.startsWith(QLatin1String("<t")) || markup.startsWith(QLatin1String("</t"));
        if (lastSpace_)
            wordLength_ = 0;
    }

    const ImageHandler& images_;
    // Declared before tableCellsLeft_, which is initialised from it.
    const Limits limits_;
    QString html_;
    bool cut_ = false;
    qsizetype textChars_ = 0;
    int elements_ = 0;
    // Levels of written elements now open; indent_ is the pixel indent they add up to, checked
    // against maxIndentPx.
    int depth_ = 0;
    int indent_ = 0;
    // Written tables now open; flat ones do not count.
    int tableDepth_ = 0;
    int breaksInRow_ = 0;
    int imagesOffered_ = 0;
    int tableCellsLeft_ = limits_.maxTableCells;
    qsizetype wordLength_ = 0;
    bool anchorOpen_ = false;
    QString anchorText_;
    // A count, not a flag, so leaving an inner pre keeps an outer one preformatted.
    int preformatted_ = 0;
    bool lastSpace_ = true;
};

// The text alone, blocks apart by a space.
class TextCollector {
public:
    // Bounds only the number of characters; none of Writer's other limits apply.
    explicit TextCollector(int maxChars) : maxChars_(maxChars) {}

    QString run(const QString& content) {
        const Parse parse(content);
        std::vector<std::pair<const GumboNode*, unsigned>> stack;
        if (const GumboNode* root = parse.root())
            stack.emplace_back(root, 0);
        // The walk stops as soon as the bound is reached.
        while (!stack.empty() && text_.size() < maxChars_) {
            auto& [node, next] = stack.back();
            const GumboVector& children = node->v.element.children;
            if (next >= children.length) {
                // The end of a block puts a space after its text; the root's own tag is checked
                // too.
                if (isBlock(node->v.element.tag))
                    space();
                stack.pop_back();
                continue;
            }
            const auto* child = static_cast<const GumboNode*>(children.data[next++]);
            if (child->type == GUMBO_NODE_ELEMENT) {
                const GumboTag tag = child->v.element.tag;
                // Line breaks, cells and the start of a block put a space before what follows.
                if (tag == GUMBO_TAG_BR || tag == GUMBO_TAG_TD || tag == GUMBO_TAG_TH ||
                    isBlock(tag))
                    space();
                if (!isHidden(child->v.element))
                    stack.emplace_back(child, 0);
            } else if (child->type == GUMBO_NODE_TEXT || child->type == GUMBO_NODE_CDATA ||
                       child->type == GUMBO_NODE_WHITESPACE) {
                append(QString::fromUtf8(child->v.text.text));
            }
        }
        return text_;
    }

private:
    // Never a leading space and never two in a row.
    void space() {
        if (!text_.isEmpty() && !text_.back().isSpace())
            text_ += QLatin1Char(' ');
    }

    // Every white space character, no-break spaces included, becomes at most one space.
    void append(const QString& text) {
        for (QChar c : text) {
            if (text_.size() >= maxChars_)
                return;
            if (c.isSpace()) {
                space();
                continue;
            }
            text_ += c;
        }
    }

    const qsizetype maxChars_;
    QString text_;
};

// The host a visible text names, when it reads like a web address.
QString claimedHost(const QString& visibleText) {
    QString text = visibleText.trimmed().toLower();
    for (const char* scheme : {"https://", "http://"}) {
        if (text.startsWith(QLatin1String(scheme))) {
            text = text.mid(qsizetype(std::strlen(scheme)));
            break;
        }
    }
    // Built once; the host ends at the first slash, colon, question mark, hash or white space.
    static const QRegularExpression hostEnd(QStringLiteral("[/:?#\\s]"));
    const qsizetype end = text.indexOf(hostEnd);
    const QString host = end < 0 ? text : text.left(end);
    const bool hostLike =
        host.contains(QLatin1Char('.')) && !host.startsWith(QLatin1Char('.')) &&
        !host.endsWith(QLatin1Char('.')) && std::all_of(host.begin(), host.end(), [](QChar c) {
            return c.isLetterOrNumber() || c == QLatin1Char('.') || c == QLatin1Char('-');
        });
    return hostLike ? host : QString();
}

} // namespace

CleanContent sanitize(const QString& content, const ImageHandler& images, const Limits& limits) {
    return Writer(images, limits).run(content);
}

// The word count starts at zero for each call.
QString breakableText(const QString& text) {
    qsizetype wordLength = 0;
    return breakable(text, wordLength);
}

// Neutralised after the text is collected, then trimmed, which drops the space a closing block
// leaves at the end.
QString plainText(const QString& content, int maxChars) {
    return displaytext::neutralised(TextCollector(maxChars).run(content)).trimmed();
}

// Both hosts are compared in ACE form, so a Unicode name in the text matches the same name encoded
// in the link. Text that names no host, or one that cannot be converted, never counts as naming
// another.
bool textClaimsOtherHost(const QString& visibleText, const QString& href) {
    const QString claimed = claimedHost(visibleText);
    if (claimed.isEmpty())
        return false;
    const QString target = QUrl(href).host(QUrl::FullyEncoded).toLower();
    const QString claimedAce = QString::fromLatin1(QUrl::toAce(claimed));
    return !claimedAce.isEmpty() && claimedAce != target;
}

} // namespace messagehtml
