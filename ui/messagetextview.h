#pragma once

#include <QHash>
#include <QImage>
#include <QTextBrowser>
#include <QTextDocument>

// The document behind every pane that shows message content. Message content is the
// sender's and may come over plain http from anyone on the path, so its document
// reads nothing on its own: no local file, no device, no network. It shows only the
// images handed to it, decoded within bounds before the content is laid out.
class MessageDocument : public QTextDocument {
    Q_OBJECT

public:
    explicit MessageDocument(QObject* parent = nullptr);

    // An inline image larger than this (its URL's length) is not decoded.
    static constexpr qsizetype kMaxDataUrlBytes = 96 * 1024;
    // Neither side of an image may be larger; a small file can claim a huge picture.
    static constexpr int kMaxImageSide = 2048;
    // Pixels decoded for one document, all images together.
    static constexpr qint64 kMaxDocumentPixels = 8 * 1024 * 1024;

    // The only sources a message's image may name: the client's own and small inline
    // ones.
    static bool isAllowedResource(const QString& source);

    // Decodes the image a message names, within the bounds, and keeps it: the name to
    // put in the document, or an empty string when it is refused.
    QString takeImage(const QString& source);
    void clearImages();

protected:
    QVariant loadResource(int type, const QUrl& name) override;

private:
    QHash<QString, QImage> images_;
    qint64 pixelsLeft_ = kMaxDocumentPixels;
};

// Shows a message's content, keeping the formatting it may carry (paragraphs, bold,
// lists, tables, http and https links) but nothing that reaches outside the client.
// Content too large to lay out at once is cut, and the pane says so. Pointing at a
// link shows where it leads.
class MessageTextView : public QTextBrowser {
    Q_OBJECT

public:
    // Characters of the content taken at all; the rest is not even parsed.
    static constexpr qsizetype kMaxSourceChars = 256 * 1024;
    // Characters laid out, after the markup is parsed.
    static constexpr int kMaxShownChars = 20000;

    explicit MessageTextView(QWidget* parent = nullptr);

    // Content as the service sent it: rich text or plain text.
    void showContent(const QString& content);
    void clearContent();

    // Whether the content shown was cut (the pane then ends with a note).
    bool contentCut() const { return cut_; }

    // Content as one plain line of at most maxChars characters, with the same care:
    // for a link or a notification that can hold only text.
    static QString plainPreview(const QString& content, int maxChars);

protected:
    QVariant loadResource(int type, const QUrl& name) override;

private:
    MessageDocument* messageDocument() const;
    void showLinkTarget(const QUrl& url);
    void appendNote(const QString& note);

    bool cut_ = false;
};
