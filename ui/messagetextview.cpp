#include "ui/messagetextview.h"

#include "ui/outsidetext.h"

#include <QBuffer>
#include <QImage>
#include <QImageReader>
#include <QRegularExpression>
#include <QSet>
#include <QTextBlock>
#include <QTextCursor>
#include <QTextDocumentFragment>
#include <QTextFrame>
#include <QTextList>
#include <QTextTable>
#include <QUrl>
#include <vector>

namespace {

const QString kCutNote = QStringLiteral("（消息内容过长，其余部分未显示）");
const QString kSourceNote = QStringLiteral("（消息格式嵌套过深，按原文显示）");

// Bounds on what a message's formatting may ask of the layout; beyond them a style
// sheet could blow a line up to the size of many screens.
constexpr qreal kMaxPointSize = 36;
constexpr int kMaxPixelSize = 48;
constexpr int kMaxSizeAdjustment = 3;
constexpr qreal kMaxMargin = 60;
constexpr qreal kMaxCellSpace = 20;
constexpr qreal kMaxBorder = 10;
constexpr int kMaxIndent = 8;
constexpr qreal kMaxFixedLength = 2000;
constexpr qreal kMaxLineHeightPercent = 300;

// The document content is parsed and cleaned in: its resources are never read.
class InertDocument : public QTextDocument {
public:
    using QTextDocument::QTextDocument;

protected:
    QVariant loadResource(int, const QUrl&) override { return {}; }
};

bool startsWith(const QString& text, QLatin1StringView prefix) {
    return text.startsWith(prefix, Qt::CaseInsensitive);
}

QImage decodeDataImage(const QByteArray& url) {
    const qsizetype comma = url.indexOf(',');
    if (comma < 0)
        return {};
    const QByteArray header = url.mid(5, comma - 5).toLower();
    if (!header.startsWith("image/"))
        return {};
    QByteArray payload = QByteArray::fromPercentEncoding(url.mid(comma + 1));
    if (header.endsWith(";base64"))
        payload = QByteArray::fromBase64(payload);
    QBuffer buffer(&payload);
    QImageReader reader(&buffer);
    const QSize size = reader.size();
    if (!size.isValid() || size.width() > MessageDocument::kMaxImageSide ||
        size.height() > MessageDocument::kMaxImageSide)
        return {};
    return reader.read();
}

// Tags whose nesting nests frames or indentation in the layout.
bool nestsLayout(const QString& tag) {
    static const QSet<QString> tags{QStringLiteral("table"), QStringLiteral("ul"),
                                    QStringLiteral("ol"),    QStringLiteral("dl"),
                                    QStringLiteral("div"),   QStringLiteral("blockquote")};
    return tags.contains(tag);
}

bool tooDeep(const QString& html) {
    int depth = 0;
    for (qsizetype i = 0; i < html.size(); ++i) {
        if (html[i] != QLatin1Char('<'))
            continue;
        qsizetype j = i + 1;
        const bool closing = j < html.size() && html[j] == QLatin1Char('/');
        if (closing)
            ++j;
        qsizetype end = j;
        while (end < html.size() && html[end].isLetterOrNumber() && end - j < 16)
            ++end;
        if (!nestsLayout(html.mid(j, end - j).toLower()))
            continue;
        depth = closing ? qMax(0, depth - 1) : depth + 1;
        if (depth > MessageTextView::kMaxNesting)
            return true;
    }
    return false;
}

void clampReal(QTextFormat& format, int property, qreal low, qreal high) {
    if (!format.hasProperty(property))
        return;
    const qreal value = format.doubleProperty(property);
    if (value > high || value < low)
        format.setProperty(property, qBound(low, value, high));
}

void clampInt(QTextFormat& format, int property, int low, int high) {
    if (!format.hasProperty(property))
        return;
    const int value = format.intProperty(property);
    if (value > high || value < low)
        format.setProperty(property, qBound(low, value, high));
}

void dropHugeLength(QTextFormat& format, int property) {
    const QTextLength length = format.lengthProperty(property);
    if (length.type() == QTextLength::FixedLength && length.rawValue() > kMaxFixedLength)
        format.clearProperty(property);
}

bool isWebLink(const QString& href) {
    const QString scheme = QUrl(href).scheme().toLower();
    return scheme == QLatin1String("http") || scheme == QLatin1String("https");
}

void cleanCharFormat(QTextCharFormat& format) {
    clampReal(format, QTextFormat::FontPointSize, 1, kMaxPointSize);
    clampInt(format, QTextFormat::FontPixelSize, 1, kMaxPixelSize);
    clampInt(format, QTextFormat::FontSizeAdjustment, -kMaxSizeAdjustment, kMaxSizeAdjustment);
    for (int property : {int(QTextFormat::FontLetterSpacing), int(QTextFormat::FontWordSpacing),
                         int(QTextFormat::FontStretch), int(QTextFormat::BackgroundImageUrl)})
        format.clearProperty(property);
    if (format.isAnchor() && !isWebLink(format.anchorHref())) {
        // Left as text, not as a dead link that looks alive.
        format.setAnchor(false);
        format.clearProperty(QTextFormat::AnchorHref);
        format.clearForeground();
        format.clearProperty(QTextFormat::TextUnderlineStyle);
        format.clearProperty(QTextFormat::FontUnderline);
    }
    if (format.isImageFormat()) {
        dropHugeLength(format, QTextFormat::ImageWidth);
        clampReal(format, QTextFormat::ImageWidth, 0, MessageDocument::kMaxImageSide);
        clampReal(format, QTextFormat::ImageHeight, 0, MessageDocument::kMaxImageSide);
    }
}

bool isForbiddenImage(const QTextCharFormat& format) {
    return format.isImageFormat() &&
           !MessageDocument::isAllowedResource(format.toImageFormat().name());
}

void cleanBlockFormat(QTextBlockFormat& format) {
    for (int property : {int(QTextFormat::BlockTopMargin), int(QTextFormat::BlockBottomMargin),
                         int(QTextFormat::BlockLeftMargin), int(QTextFormat::BlockRightMargin),
                         int(QTextFormat::TextIndent)})
        clampReal(format, property, -kMaxMargin, kMaxMargin);
    clampInt(format, QTextFormat::BlockIndent, 0, kMaxIndent);
    format.clearProperty(QTextFormat::BackgroundImageUrl);
    if (format.hasProperty(QTextFormat::LineHeight)) {
        const qreal limit = format.lineHeightType() == QTextBlockFormat::ProportionalHeight
                                ? kMaxLineHeightPercent
                                : kMaxMargin;
        clampReal(format, QTextFormat::LineHeight, 0, limit);
    }
}

// One change to the text: a fragment removed (a forbidden image) or given a new format.
struct FragmentEdit {
    int position;
    int length;
    bool remove;
    QTextCharFormat format;
};

void cleanFragments(QTextDocument& document) {
    std::vector<FragmentEdit> edits;
    for (QTextBlock block = document.begin(); block.isValid(); block = block.next()) {
        for (auto it = block.begin(); !it.atEnd(); ++it) {
            const QTextFragment fragment = it.fragment();
            QTextCharFormat format = fragment.charFormat();
            if (isForbiddenImage(format)) {
                edits.push_back({fragment.position(), fragment.length(), true, {}});
                continue;
            }
            const QTextCharFormat before = format;
            cleanCharFormat(format);
            if (format != before)
                edits.push_back({fragment.position(), fragment.length(), false, format});
        }
    }
    // From the end, so the positions of the edits still to come stay valid.
    QTextCursor cursor(&document);
    for (auto edit = edits.rbegin(); edit != edits.rend(); ++edit) {
        cursor.setPosition(edit->position);
        cursor.setPosition(edit->position + edit->length, QTextCursor::KeepAnchor);
        if (edit->remove)
            cursor.removeSelectedText();
        else
            cursor.setCharFormat(edit->format);
    }
}

void cleanBlocks(QTextDocument& document) {
    for (QTextBlock block = document.begin(); block.isValid(); block = block.next()) {
        QTextBlockFormat format = block.blockFormat();
        const QTextBlockFormat before = format;
        cleanBlockFormat(format);
        if (format != before)
            QTextCursor(block).setBlockFormat(format);
        if (QTextList* list = block.textList()) {
            QTextListFormat listFormat = list->format();
            if (listFormat.indent() > kMaxIndent) {
                listFormat.setIndent(kMaxIndent);
                list->setFormat(listFormat);
            }
        }
    }
}

void cleanTableCells(QTextTable* table) {
    for (int row = 0; row < table->rows(); ++row) {
        for (int column = 0; column < table->columns(); ++column) {
            QTextTableCell cell = table->cellAt(row, column);
            QTextCharFormat format = cell.format();
            const QTextCharFormat before = format;
            format.clearProperty(QTextFormat::BackgroundImageUrl);
            for (int property :
                 {int(QTextFormat::TableCellTopPadding), int(QTextFormat::TableCellBottomPadding),
                  int(QTextFormat::TableCellLeftPadding), int(QTextFormat::TableCellRightPadding)})
                clampReal(format, property, 0, kMaxCellSpace);
            if (format != before)
                cell.setFormat(format);
        }
    }
}

void cleanFrame(QTextFrame* frame) {
    QTextFrameFormat format = frame->frameFormat();
    const QTextFrameFormat before = format;
    format.clearProperty(QTextFormat::BackgroundImageUrl);
    clampReal(format, QTextFormat::FrameBorder, 0, kMaxBorder);
    for (int property : {int(QTextFormat::FrameMargin), int(QTextFormat::FramePadding),
                         int(QTextFormat::FrameTopMargin), int(QTextFormat::FrameBottomMargin),
                         int(QTextFormat::FrameLeftMargin), int(QTextFormat::FrameRightMargin)})
        clampReal(format, property, 0, kMaxMargin);
    for (int property : {int(QTextFormat::TableCellSpacing), int(QTextFormat::TableCellPadding)})
        clampReal(format, property, 0, kMaxCellSpace);
    dropHugeLength(format, QTextFormat::FrameWidth);
    dropHugeLength(format, QTextFormat::FrameHeight);
    if (format != before)
        frame->setFrameFormat(format);
    if (auto* table = qobject_cast<QTextTable*>(frame))
        cleanTableCells(table);
    for (QTextFrame* child : frame->childFrames())
        cleanFrame(child);
}

// Cuts the document after maxChars characters; true when something was cut.
bool cutAfter(QTextDocument& document, int maxChars) {
    if (document.characterCount() <= maxChars)
        return false;
    QTextCursor cursor(&document);
    cursor.setPosition(maxChars);
    cursor.movePosition(QTextCursor::End, QTextCursor::KeepAnchor);
    cursor.removeSelectedText();
    return true;
}

// The content as it may be shown: controls replaced, cut to the source bound.
QString boundedSource(const QString& content, bool& cut) {
    cut = content.size() > MessageTextView::kMaxSourceChars;
    return outsidetext::withoutControls(cut ? content.left(MessageTextView::kMaxSourceChars)
                                            : content);
}

// Qt's parser takes a style sheet link for an element that runs to the end of the
// content, which would hide all the text after it.
QString withoutLinkElements(const QString& html) {
    static const QRegularExpression link(QStringLiteral("<link\\b[^>]*>"),
                                         QRegularExpression::CaseInsensitiveOption);
    return QString(html).remove(link);
}

// Parses rich content into the document and removes what may not be shown.
void parseRich(QTextDocument& document, const QString& html) {
    document.setHtml(withoutLinkElements(html));
    cleanFragments(document);
    cleanBlocks(document);
    cleanFrame(document.rootFrame());
}

} // namespace

bool MessageDocument::isAllowedResource(const QString& name) {
    const QString trimmed = name.trimmed();
    if (startsWith(trimmed, QLatin1StringView(":/")) ||
        startsWith(trimmed, QLatin1StringView("qrc:/")))
        return true;
    return startsWith(trimmed, QLatin1StringView("data:image/")) &&
           trimmed.size() <= kMaxDataUrlBytes;
}

QVariant MessageDocument::loadResource(int type, const QUrl& name) {
    // Style sheets included: a message's look is what it carries inline.
    if (type != ImageResource)
        return {};
    const QImage image = imageFor(name);
    if (image.isNull())
        return {};
    // Kept: the layout asks again on every paint, and decoding is not free.
    addResource(type, name, image);
    return image;
}

QImage MessageDocument::imageFor(const QUrl& name) {
    const QString scheme = name.scheme().toLower();
    if (scheme == QLatin1String("qrc"))
        return QImage(QLatin1Char(':') + name.path());
    if (scheme != QLatin1String("data"))
        return {};
    const QByteArray encoded = name.toEncoded();
    if (encoded.size() > kMaxDataUrlBytes)
        return {};
    return decodeDataImage(encoded);
}

MessageTextView::MessageTextView(QWidget* parent) : QTextBrowser(parent) {
    auto* document = new MessageDocument(this);
    document->setUndoRedoEnabled(false);
    setDocument(document);
    setOpenLinks(false);
    setOpenExternalLinks(false);
}

QVariant MessageTextView::loadResource(int, const QUrl&) {
    // The browser's own loader reads files; the document above answers instead.
    return {};
}

void MessageTextView::clearContent() {
    cut_ = false;
    asSource_ = false;
    document()->clear();
}

void MessageTextView::showContent(const QString& content) {
    clearContent();
    bool cut = false;
    const QString source = boundedSource(content, cut);
    asSource_ = Qt::mightBeRichText(source) && tooDeep(source);
    InertDocument scratch;
    scratch.setUndoRedoEnabled(false);
    if (Qt::mightBeRichText(source) && !asSource_)
        parseRich(scratch, source);
    else
        scratch.setPlainText(source);
    cut_ = cutAfter(scratch, kMaxShownChars) || cut;
    QTextCursor(document()).insertFragment(QTextDocumentFragment(&scratch));
    if (asSource_)
        appendNote(kSourceNote);
    if (cut_)
        appendNote(kCutNote);
    moveCursor(QTextCursor::Start);
}

void MessageTextView::appendNote(const QString& note) {
    QTextCharFormat format;
    format.setForeground(QColor(0x80, 0x80, 0x80));
    format.setFontItalic(true);
    QTextCursor cursor(document());
    cursor.movePosition(QTextCursor::End);
    cursor.insertBlock(QTextBlockFormat(), format);
    cursor.insertText(note, format);
}

QString MessageTextView::plainPreview(const QString& content, int maxChars) {
    bool cut = false;
    const QString source = boundedSource(content, cut);
    if (!Qt::mightBeRichText(source) || tooDeep(source))
        return outsidetext::forLabel(source, maxChars);
    InertDocument scratch;
    scratch.setHtml(withoutLinkElements(source));
    // Images leave an object mark in the text; a preview has no place for them.
    QString text = scratch.toPlainText();
    text.remove(QChar::ObjectReplacementCharacter);
    return outsidetext::forLabel(text, maxChars);
}
