#include "ui/qlink.h"

QLink::QLink(QWidget* parent) : QLabel(parent) {
    connect(this, &QLabel::linkHovered, this, &QLink::slotURLHovered);
}

void QLink::setColors(int normal, int hover) {
    normalColor_ = normal;
    hoverColor_ = hover;
}

void QLink::setLinkText(const QString& text) {
    linkText_ = text;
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
