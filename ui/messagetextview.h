#pragma once

#include <QImage>
#include <QTextBrowser>
#include <QTextDocument>

// The document behind every pane that shows message content. Message content is the
// sender's and may come over plain http from anyone on the path, so its document
// reads nothing on its own: no local file, no device, no network. It serves only the
// client's own images (":/...") and small inline "data:" images.
class MessageDocument : public QTextDocument {
    Q_OBJECT

public:
    using QTextDocument::QTextDocument;

    // An inline image larger than this (its URL's length) is not decoded.
    static constexpr qsizetype kMaxDataUrlBytes = 96 * 1024;
    // Neither side of an image may be larger; a small file can claim a huge picture.
    static constexpr int kMaxImageSide = 2048;

    // The only resources a message may name: the client's own and small inline ones.
    static bool isAllowedResource(const QString& name);

protected:
    QVariant loadResource(int type, const QUrl& name) override;

private:
    static QImage imageFor(const QUrl& name);
};

// Shows a message's content, keeping the formatting it may carry (paragraphs, bold,
// lists, tables, http and https links) but nothing that reaches outside the client.
// Content too large to lay out at once is cut, and the pane says so.
class MessageTextView : public QTextBrowser {
    Q_OBJECT

public:
    // Characters of the content taken at all; the rest is not even parsed.
    static constexpr qsizetype kMaxSourceChars = 256 * 1024;
    // Characters laid out, after the markup is parsed.
    static constexpr int kMaxShownChars = 20000;
    // Deeper nesting of tables, lists and blocks is shown as plain text.
    static constexpr int kMaxNesting = 16;

    explicit MessageTextView(QWidget* parent = nullptr);

    // Content as the service sent it: rich text or plain text.
    void showContent(const QString& content);
    void clearContent();

    // Whether the content shown was cut (the pane then ends with a note).
    bool contentCut() const { return cut_; }
    // Whether the content's markup was too deeply nested and is shown as text.
    bool shownAsSource() const { return asSource_; }

    // Content as one plain line of at most maxChars characters, with the same care:
    // for a link or a notification that can hold only text.
    static QString plainPreview(const QString& content, int maxChars);

protected:
    QVariant loadResource(int type, const QUrl& name) override;

private:
    void appendNote(const QString& note);

    bool cut_ = false;
    bool asSource_ = false;
};
