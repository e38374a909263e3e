#include "ui/qlink.h"

#include <QFocusEvent>
#include <QTextDocumentFragment>

QLink::QLink(QWidget* parent) : QLabel(parent) {
    connect(this, &QLabel::linkHovered, this, &QLink::slotURLHovered);
    // Tab reaches the link and Enter follows it, as a click does; the label marks the
    // link while it has the focus.
    setTextInteractionFlags(Qt::LinksAccessibleByMouse | Qt::LinksAccessibleByKeyboard);
    setFocusPolicy(Qt::StrongFocus);
}

void QLink::setColors(int normal, int hover) {
    normalColor_ = normal;
    hoverColor_ = hover;
}

void QLink::setLinkText(const QString& text) {
    linkText_ = text;
    // A screen reader announces what a sighted user reads, not the markup.
    setAccessibleName(QTextDocumentFragment::fromHtml(text).toPlainText());
}

void QLink::setLinkUrl(const QString& url) {
    linkUrl_ = url;
}

void QLink::refresh() {
    render(normalColor_);
}

void QLink::slotURLHovered(const QString& url) {
    // The label reports an empty URL when the mouse moves off the anchor but stays
    // over the label; the link is no longer under the mouse then.
    if (url.isEmpty()) {
        render(normalColor_);
        return;
    }
    render(hoverColor_);
    // After the new text: setting a label's text puts back the cursor it had.
    setCursor(Qt::PointingHandCursor);
}

// Tab into the label lands on its link at once: one Tab per link, and Enter follows
// it straight away.
void QLink::focusInEvent(QFocusEvent* event) {
    QLabel::focusInEvent(event);
    const Qt::FocusReason reason = event->reason();
    if (reason == Qt::TabFocusReason || reason == Qt::BacktabFocusReason)
        QLabel::focusNextPrevChild(reason == Qt::TabFocusReason);
}

// The one link is marked as soon as the label has the focus, so Tab and Shift+Tab
// leave the label at once. The label's own walk over its links would keep the focus
// going backwards: it searches back from the marked link's start, which is the start
// of the text, and finds the same link again.
bool QLink::focusNextPrevChild(bool next) {
    return QWidget::focusNextPrevChild(next);
}

void QLink::leaveEvent(QEvent* event) {
    render(normalColor_);
    QLabel::leaveEvent(event);
}

void QLink::render(int color) {
    const QString hex =
        QStringLiteral("%1").arg(color & 0xFFFFFF, 6, 16, QLatin1Char('0')).toUpper();
    setText(QStringLiteral("<a href='%1' style=\"color: #%2;text-decoration:none;\">%3</a>")
                .arg(linkUrl_.toHtmlEscaped(), hex, linkText_));
}
