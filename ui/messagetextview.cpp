#include "ui/messagetextview.h"

#include "base/displaytext.h"
#include "messagehtml/htmlsanitizer.h"
#include "ui/outsidetext.h"

#include <QBuffer>
#include <QFile>
#include <QImageReader>
#include <QTextCursor>
#include <QToolTip>
#include <QUrl>

namespace {

const QString kCutNote = QStringLiteral("（消息内容过长，其余部分未显示）");

// The name every kept image goes by in the document: in the resource namespace, so
// that even the layout's search for high-density variants stays in memory.
const QString kImagePrefix = QStringLiteral(":/msgimage/");

// Containers whose decoders read one picture of the size they declare. Icons and
// vector images are not among them: an icon holds pictures of other sizes than its
// header says, and a vector image is drawn at whatever size it asks for.
bool isAllowedFormat(const QByteArray& format) {
    return format == "png" || format == "jpeg" || format == "gif" || format == "bmp";
}

// What the decoder may allocate for one picture, in MB: the largest allowed one with
// room to spare, whatever a container claims.
constexpr int kDecoderAllocationLimitMb = 32;

bool startsWith(const QString& text, QLatin1StringView prefix) {
    return text.startsWith(prefix, Qt::CaseInsensitive);
}

QByteArray dataUrlPayload(const QString& source) {
    const QByteArray url = source.toLatin1();
    const qsizetype comma = url.indexOf(',');
    if (comma < 0)
        return {};
    const QByteArray header = url.mid(5, comma - 5).toLower();
    if (!header.startsWith("image/"))
        return {};
    const QByteArray payload = QByteArray::fromPercentEncoding(url.mid(comma + 1));
    return header.endsWith(";base64") ? QByteArray::fromBase64(payload) : payload;
}

QImage decodeBounded(QIODevice* device, qint64 pixelsLeft) {
    QImageReader reader(device);
    if (!isAllowedFormat(reader.format()))
        return {};
    const QSize size = reader.size();
    const int side = MessageDocument::kMaxImageSide;
    if (!size.isValid() || size.width() > side || size.height() > side ||
        qint64(size.width()) * size.height() > pixelsLeft)
        return {};
    const QImage image = reader.read();
    // The header may have lied about the size.
    if (image.isNull() || image.width() > size.width() || image.height() > size.height())
        return {};
    return image;
}

QImage imageOf(const QString& source, qint64 pixelsLeft) {
    if (startsWith(source, QLatin1StringView("data:"))) {
        QByteArray bytes = dataUrlPayload(source);
        QBuffer buffer(&bytes);
        if (bytes.isEmpty() || !buffer.open(QIODevice::ReadOnly))
            return {};
        return decodeBounded(&buffer, pixelsLeft);
    }
    // The client's own pictures, compiled into the program.
    QString path = source;
    if (startsWith(path, QLatin1StringView("qrc:")))
        path = path.mid(3);
    QFile file(path);
    if (!path.startsWith(QLatin1String(":/")) || !file.open(QIODevice::ReadOnly))
        return {};
    return decodeBounded(&file, pixelsLeft);
}

// What stands in for any other name a layout might ask for: an empty picture, so that
// the layout never goes looking for a file of that name itself.
const QImage& placeholder() {
    static const QImage image = [] {
        QImage transparent(1, 1, QImage::Format_ARGB32);
        transparent.fill(Qt::transparent);
        return transparent;
    }();
    return image;
}

QString boundedSource(const QString& content, bool& cut) {
    cut = content.size() > MessageTextView::kMaxSourceChars;
    QString source = cut ? content.left(MessageTextView::kMaxSourceChars) : content;
    if (cut && !source.isEmpty() && source.back().isHighSurrogate())
        source.chop(1);
    return source;
}

} // namespace

MessageDocument::MessageDocument(QObject* parent) : QTextDocument(parent) {
    QImageReader::setAllocationLimit(kDecoderAllocationLimitMb);
}

bool MessageDocument::isAllowedResource(const QString& source) {
    const QString trimmed = source.trimmed();
    if (startsWith(trimmed, QLatin1StringView(":/")) ||
        startsWith(trimmed, QLatin1StringView("qrc:/")))
        return true;
    return startsWith(trimmed, QLatin1StringView("data:image/")) &&
           trimmed.size() <= kMaxDataUrlBytes;
}

QString MessageDocument::takeImage(const QString& source) {
    const QString trimmed = source.trimmed();
    if (!isAllowedResource(trimmed) || pixelsLeft_ <= 0)
        return {};
    const QImage image = imageOf(trimmed, pixelsLeft_);
    if (image.isNull())
        return {};
    pixelsLeft_ -= qint64(image.width()) * image.height();
    const QString name = kImagePrefix + QString::number(images_.size());
    images_.insert(QStringLiteral("qrc") + name, image);
    return name;
}

void MessageDocument::clearImages() {
    images_.clear();
    pixelsLeft_ = kMaxDocumentPixels;
}

QVariant MessageDocument::loadResource(int type, const QUrl& name) {
    // Style sheets included: a message's look is what it carries inline.
    if (type != ImageResource)
        return {};
    const auto found = images_.constFind(name.toString());
    return found != images_.constEnd() ? *found : placeholder();
}

MessageTextView::MessageTextView(QWidget* parent) : QTextBrowser(parent) {
    auto* document = new MessageDocument(this);
    document->setUndoRedoEnabled(false);
    setDocument(document);
    setOpenLinks(false);
    setOpenExternalLinks(false);
    connect(this, qOverload<const QUrl&>(&QTextBrowser::highlighted), this,
            &MessageTextView::showLinkTarget);
}

QVariant MessageTextView::loadResource(int, const QUrl&) {
    // The browser's own loader reads files; the document above answers instead.
    return {};
}

MessageDocument* MessageTextView::messageDocument() const {
    return qobject_cast<MessageDocument*>(document());
}

void MessageTextView::clearContent() {
    cut_ = false;
    document()->clear();
    if (MessageDocument* images = messageDocument())
        images->clearImages();
}

void MessageTextView::showContent(const QString& content) {
    clearContent();
    bool cut = false;
    const QString source = boundedSource(content, cut);
    if (Qt::mightBeRichText(source)) {
        MessageDocument* images = messageDocument();
        const auto clean = messagehtml::sanitize(source, [images](const QString& image) {
            return images ? images->takeImage(image) : QString();
        });
        document()->setHtml(clean.html);
        cut_ = cut || clean.cut;
    } else {
        QString text = displaytext::neutralised(source);
        cut_ = cut || text.size() > kMaxShownChars;
        if (text.size() > kMaxShownChars)
            text.truncate(kMaxShownChars);
        document()->setPlainText(messagehtml::breakableText(text));
    }
    if (cut_)
        appendNote(kCutNote);
    moveCursor(QTextCursor::Start);
}

void MessageTextView::showLinkTarget(const QUrl& url) {
    // The target as the wire carries it: a look-alike host shows in its ASCII form.
    const QString target =
        url.isEmpty() ? QString() : outsidetext::forLabel(QString::fromLatin1(url.toEncoded()));
    setToolTip(target);
    setStatusTip(target);
    if (target.isEmpty())
        QToolTip::hideText();
    else
        QToolTip::showText(QCursor::pos(), target, this);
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
    if (!Qt::mightBeRichText(source))
        return outsidetext::forLabel(source, maxChars);
    // One character more than fits, so that the label marks the cut.
    return outsidetext::forLabel(messagehtml::plainText(source, maxChars + 1), maxChars);
}
