/*
 * Scans UTF-8 markup once and copies it through unchanged, except for start tags that would pass
 * the bound and the end tags that answer them, each replaced by one space. Guard::run finds each
 * '<' and hands it to step, which skips comments, declarations and raw-text bodies, and passes tag
 * names to startElement or endElement. Those keep a stack of open elements that follows the
 * implied ends a tree builder applies, per-name counts of formatting elements left open, and how
 * many svg or math elements are open. Text is never written piece by piece: copied_ marks how far
 * the input has been written, and run appends the remainder at the end.
 */
#include "messagehtml/nestingguard.h"

#include <algorithm>
#include <array>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace messagehtml {
namespace {

using namespace std::string_view_literals;

// Longer names are no elements of HTML; their tags are kept and counted all the same.
constexpr size_t kMaxNameLength = 32;

// Checks ASCII letters only, so a '<' followed by anything else, a UTF-8 byte included, starts no
// tag.
bool isAsciiAlpha(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

// These are the five whitespace characters of HTML. They end a tag name and, after '=', may come
// before an attribute value.
bool isSpace(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f';
}

// Folds ASCII only, so the bytes of multi-byte UTF-8 characters pass unchanged and names compare
// byte by byte.
char lower(char c) {
    return (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c;
}

// A linear search, since the sets hold at most a few dozen names.
template <size_t N>
bool oneOf(std::string_view name, const std::array<std::string_view, N>& set) {
    return std::find(set.begin(), set.end(), name) != set.end();
}

// Elements that never hold content. startElement keeps their tags without pushing them, so they
// count toward no bound, and their end tags find nothing open.
constexpr std::array kVoid{"area"sv, "base"sv,     "br"sv,      "col"sv,    "embed"sv,
                           "hr"sv,   "img"sv,      "image"sv,   "input"sv,  "keygen"sv,
                           "link"sv, "meta"sv,     "param"sv,   "source"sv, "track"sv,
                           "wbr"sv,  "basefont"sv, "bgsound"sv, "frame"sv};
// Their content is text to the tokenizer, up to their own end tag.
constexpr std::array kRawText{"script"sv,  "style"sv,    "xmp"sv,      "iframe"sv,
                              "noembed"sv, "noframes"sv, "textarea"sv, "title"sv};
// A count stays raised after another element's end has popped one of these, since the builder
// reopens them. Only its own end tag or a scope marker's end lowers it.
constexpr std::array kFormatting{"a"sv,      "b"sv,      "big"sv,  "code"sv, "em"sv,
                                 "font"sv,   "i"sv,      "nobr"sv, "s"sv,    "small"sv,
                                 "strike"sv, "strong"sv, "tt"sv,   "u"sv};
// Their end clears the formatting elements opened inside them.
constexpr std::array kScopeMarkers{"td"sv,     "th"sv,      "caption"sv, "applet"sv,
                                   "object"sv, "marquee"sv, "template"sv};
// A start tag of these ends an open paragraph, whatever the document's mode.
constexpr std::array kClosesParagraph{
    "address"sv, "article"sv, "aside"sv, "blockquote"sv, "center"sv,   "details"sv,
    "dialog"sv,  "dir"sv,     "div"sv,   "dl"sv,         "fieldset"sv, "figcaption"sv,
    "figure"sv,  "footer"sv,  "form"sv,  "h1"sv,         "h2"sv,       "h3"sv,
    "h4"sv,      "h5"sv,      "h6"sv,    "header"sv,     "hgroup"sv,   "hr"sv,
    "main"sv,    "menu"sv,    "nav"sv,   "ol"sv,         "p"sv,        "pre"sv,
    "section"sv, "summary"sv, "ul"sv,    "li"sv,         "dd"sv,       "dt"sv};

// An element the builder ends itself when a sibling of its kind starts, as long as no
// element of barriers lies between.
struct ImpliedEnd {
    // The start tag this rule applies to.
    std::string_view starts;
    // Open elements that the start tag ends. Names repeat only to fill the fixed size.
    std::array<std::string_view, 2> ends;
    // Open elements at which the search stops. Repeats fill the array as in ends.
    std::array<std::string_view, 3> barriers;
};
// Example: with ul, li and b open, a new li looks from b inward and meets li before any ul, ol or
// table. popTo then pops b and li.
constexpr std::array kImpliedEnds{
    ImpliedEnd{"li"sv, {"li"sv, "li"sv}, {"ul"sv, "ol"sv, "table"sv}},
    ImpliedEnd{"dt"sv, {"dt"sv, "dd"sv}, {"dl"sv, "table"sv, "table"sv}},
    ImpliedEnd{"dd"sv, {"dt"sv, "dd"sv}, {"dl"sv, "table"sv, "table"sv}},
    ImpliedEnd{"td"sv, {"td"sv, "th"sv}, {"tr"sv, "table"sv, "table"sv}},
    ImpliedEnd{"th"sv, {"td"sv, "th"sv}, {"tr"sv, "table"sv, "table"sv}},
    ImpliedEnd{"tr"sv, {"tr"sv, "tr"sv}, {"table"sv, "table"sv, "table"sv}},
    ImpliedEnd{"option"sv, {"option"sv, "option"sv}, {"select"sv, "select"sv, "select"sv}},
};

// Formatting elements left open, by name (the index in kFormatting).
using FormattingCounts = std::array<int, kFormatting.size()>;

// Returns the slot of name in FormattingCounts, or -1 for any other element.
int formattingIndex(std::string_view name) {
    const auto found = std::find(kFormatting.begin(), kFormatting.end(), name);
    return found == kFormatting.end() ? -1 : int(found - kFormatting.begin());
}

// The sum over all names, which is the figure compared with maxFormatting.
int total(const FormattingCounts& counts) {
    int sum = 0;
    for (int count : counts)
        sum += count;
    return sum;
}

// One entry of the model stack, with the innermost element at the back.
struct OpenElement {
    std::string name;
    // Formatting elements left open when it was opened: a scope marker's end gives back
    // what was opened inside it.
    FormattingCounts formattingBefore;
};

// Lives for one boundedNesting call. in_ views the caller's bytes, which must outlive it.
class Guard {
public:
    Guard(const QByteArray& markup, const NestingBound& bound)
        : in_(markup.constData(), size_t(markup.size())), bound_(bound) {}

    // Only tags move the scan forward. Text between them is left for the final append or for
    // dropSpan.
    QByteArray run(bool* dropped) {
        out_.reserve(qsizetype(in_.size()));
        size_t at = 0;
        while (at < in_.size()) {
            const size_t lt = in_.find('<', at);
            if (lt == std::string_view::npos)
                break;
            at = step(lt);
        }
        // Writes everything after the last dropped span. With nothing dropped, this is the whole
        // input.
        out_.append(in_.data() + copied_, qsizetype(in_.size() - copied_));
        if (dropped)
            *dropped = droppedAny_;
        return out_;
    }

private:
    // Handles the markup at '<' and returns where to look on.
    size_t step(size_t lt) {
        const std::string_view rest = in_.substr(lt);
        // An unterminated comment hides the rest of the input from the scan, which then counts no
        // tags in it.
        if (rest.starts_with("<!--"sv)) {
            const size_t end = in_.find("-->"sv, lt + 4);
            return end == std::string_view::npos ? in_.size() : end + 3;
        }
        // Declarations and processing instructions, such as <!DOCTYPE or <?xml, are skipped to the
        // next '>'.
        if (rest.size() > 1 && (rest[1] == '!' || rest[1] == '?')) {
            const size_t end = in_.find('>', lt);
            return end == std::string_view::npos ? in_.size() : end + 1;
        }
        const bool endTag = rest.size() > 1 && rest[1] == '/';
        const size_t nameStart = lt + 1 + (endTag ? 1 : 0);
        // A '<' not followed by a letter is text to the builder, so the scan goes on one byte
        // later.
        if (nameStart >= in_.size() || !isAsciiAlpha(in_[nameStart]))
            return lt + 1;
        size_t nameEnd = nameStart;
        while (nameEnd < in_.size() && !isSpace(in_[nameEnd]) && in_[nameEnd] != '/' &&
               in_[nameEnd] != '>')
            ++nameEnd;
        std::string name;
        // Names longer than kMaxNameLength are cut, so two such names sharing that prefix count as
        // one element.
        for (size_t i = nameStart; i < nameEnd && name.size() < kMaxNameLength; ++i)
            name.push_back(lower(in_[i]));
        // The tag's extent is found before deciding, since dropSpan needs both ends.
        const size_t tagEnd = endOfTag(nameEnd);
        const bool keep = endTag ? endElement(name) : startElement(name);
        if (!keep)
            dropSpan(lt, tagEnd);
        // A kept raw-text start jumps to its end tag, so tag-like text inside a script or style
        // opens nothing. A dropped one is scanned as ordinary markup.
        if (!endTag && keep && startsRawText(name))
            return endOfRawText(name, tagEnd);
        return tagEnd;
    }

    // Past the tag's '>', skipping quoted attribute values, which may hold one.
    size_t endOfTag(size_t at) const {
        // Example: in <a title="x>y">, the '>' inside the quotes is passed over and the tag ends
        // after the last '>'. An unquoted value is scanned as plain bytes.
        while (at < in_.size()) {
            const char c = in_[at];
            if (c == '>')
                return at + 1;
            ++at;
            if (c != '=')
                continue;
            while (at < in_.size() && isSpace(in_[at]))
                ++at;
            if (at < in_.size() && (in_[at] == '"' || in_[at] == '\'')) {
                const size_t close = in_.find(in_[at], at + 1);
                // An unclosed quote runs the tag to the end of the input.
                if (close == std::string_view::npos)
                    return in_.size();
                at = close + 1;
            }
        }
        return in_.size();
    }

    // Inside foreign content (SVG, MathML) no element holds raw text.
    bool startsRawText(const std::string& name) const {
        // plaintext has no end tag to the builder, so everything after it is text.
        if (name == "plaintext")
            return true;
        return foreign_ == 0 && oneOf(name, kRawText);
    }

    size_t endOfRawText(const std::string& name, size_t from) {
        if (name == "plaintext")
            return in_.size();
        // Looks for '</' followed by the name in any case and then a delimiter or the end, so
        // '</scripts>' does not end a script.
        for (size_t at = in_.find("</"sv, from); at != std::string_view::npos;
             at = in_.find("</"sv, at + 2)) {
            const size_t nameEnd = at + 2 + name.size();
            if (nameEnd > in_.size())
                break;
            bool same = true;
            for (size_t i = 0; i < name.size() && same; ++i)
                same = lower(in_[at + 2 + i]) == name[i];
            if (same && (nameEnd == in_.size() || isSpace(in_[nameEnd]) || in_[nameEnd] == '/' ||
                         in_[nameEnd] == '>')) {
                // The end tag itself is handled as any other.
                return at;
            }
        }
        // With no end tag, the rest of the input is raw text and the element stays open on the
        // stack.
        return in_.size();
    }

    // Example: in "a<b>c" with <b> dropped, "a" is written, then one space, and copied_ moves past
    // '>'. "c" follows later, giving "a c".
    void dropSpan(size_t from, size_t to) {
        out_.append(in_.data() + copied_, qsizetype(from - copied_));
        // A space keeps the words of the elements on either side apart; one is enough.
        if (out_.isEmpty() || !isSpace(out_.back()))
            out_.append(' ');
        copied_ = to;
        droppedAny_ = true;
    }

    bool startElement(const std::string& name) {
        // Void elements open nothing, so they pass every bound.
        if (oneOf(name, kVoid))
            return true;
        // Implied ends run first, so a new li that closes the previous one adds no depth and is
        // not refused for it.
        endImplied(name);
        const int formatting = formattingIndex(name);
        // At depth maxDepth no further element opens. A formatting element is also refused once
        // maxFormatting of them are counted, whatever the depth.
        if (int(open_.size()) >= bound_.maxDepth ||
            (formatting >= 0 && total(formatting_) >= bound_.maxFormatting)) {
            // The count lets a later end tag of this name, met while none is open, be dropped with
            // it.
            ++dropped_[name];
            return false;
        }
        // The snapshot is taken before this element's own count is raised, so a scope marker's end
        // restores the counts from outside it.
        open_.push_back({name, formatting_});
        if (formatting >= 0)
            ++formatting_[size_t(formatting)];
        if (name == "svg" || name == "math")
            ++foreign_;
        return true;
    }

    bool endElement(const std::string& name) {
        // An open element of that name takes the end tag even if earlier starts of the name were
        // dropped. Those counts stay for later stray end tags.
        const bool open = findOpen(name) != open_.rend();
        auto dropped = dropped_.find(name);
        if (!open && dropped != dropped_.end() && dropped->second > 0) {
            --dropped->second;
            return false;
        }
        const int formatting = formattingIndex(name);
        // A formatting end tag lowers the count even when the element was already popped by
        // another end, matching the builder's reopened copy.
        if (formatting >= 0 && formatting_[size_t(formatting)] > 0)
            --formatting_[size_t(formatting)];
        // Does nothing when no element of that name is open, so a stray end tag is kept and
        // changes nothing but the counts.
        popTo(name);
        return true;
    }

    void endImplied(const std::string& name) {
        // A paragraph is ended here only when it is the innermost open element. A p deeper in the
        // stack stays counted as open.
        if (!open_.empty() && open_.back().name == "p" && oneOf(name, kClosesParagraph))
            popTo("p");
        for (const ImpliedEnd& rule : kImpliedEnds) {
            if (rule.starts != name)
                continue;
            // Searches from the innermost element outward and stops at the first barrier or at the
            // first element to end.
            for (auto it = open_.rbegin(); it != open_.rend(); ++it) {
                if (oneOf(it->name, rule.barriers))
                    break;
                if (oneOf(it->name, rule.ends)) {
                    popTo(it->name);
                    break;
                }
            }
        }
    }

    // Returns the innermost open element of that name, or rend().
    std::vector<OpenElement>::reverse_iterator findOpen(const std::string& name) {
        return std::find_if(open_.rbegin(), open_.rend(),
                            [&](const OpenElement& e) { return e.name == name; });
    }

    // Example: with div, p and b open, popTo("p") finds p at index 1. keep is then 1, so both b
    // and p are popped.
    void popTo(const std::string& name) {
        const auto found = findOpen(name);
        if (found == open_.rend())
            return;
        const size_t keep = size_t(open_.rend() - found) - 1;
        while (open_.size() > keep) {
            const OpenElement& top = open_.back();
            // Ending a scope marker lowers each count to its value when the marker opened.
            // std::min never raises a count that fell inside it.
            if (oneOf(top.name, kScopeMarkers)) {
                for (size_t i = 0; i < formatting_.size(); ++i)
                    formatting_[i] = std::min(formatting_[i], top.formattingBefore[i]);
            }
            if (top.name == "svg" || top.name == "math")
                --foreign_;
            open_.pop_back();
        }
    }

    const std::string_view in_;
    const NestingBound bound_;
    QByteArray out_;
    // The offset of the first input byte not yet written to out_.
    size_t copied_ = 0;
    bool droppedAny_ = false;
    std::vector<OpenElement> open_;
    FormattingCounts formatting_{};
    // The number of open svg and math elements. While it is above zero, raw-text names open
    // nothing special.
    int foreign_ = 0;
    // Per name, the dropped start tags still waiting for an end tag to drop.
    std::unordered_map<std::string, int> dropped_;
};

} // namespace

// Each call builds a fresh Guard, so no state carries over between calls. dropped may be null.
QByteArray boundedNesting(const QByteArray& markup, const NestingBound& bound, bool* dropped) {
    return Guard(markup, bound).run(dropped);
}

} // namespace messagehtml
