#include "ui/qlink.h"

#include <QAccessibleWidget>
#include <QFocusEvent>
#include <QTextDocumentFragment>

namespace {

// A screen reader announces the label as a link, not as text, and can follow it
// (its "press" action) as Enter does.
class AccessibleLink : public QAccessibleWidget {
public:
    explicit AccessibleLink(QLink* link) : QAccessibleWidget(link, QAccessible::Link) {}

    // Before its link text is set the label is named by what it shows.
    QString text(QAccessible::Text t) const override {
        const QString text = QAccessibleWidget::text(t);
        if (t != QAccessible::Name || !text.isEmpty())
            return text;
        return QTextDocumentFragment::fromHtml(static_cast<QLabel*>(widget())->text())
            .toPlainText();
    }

    QStringList actionNames() const override {
        return QAccessibleWidget::actionNames() << pressAction();
    }

    void doAction(const QString& actionName) override {
        auto* link = static_cast<QLink*>(widget());
        if (!link->isEnabled())
            return;
        if (actionName == pressAction()) {
            Q_EMIT link->linkActivated(link->linkUrl());
        } else if (actionName == setFocusAction()) {
            // The reader moves the user to the link, in whatever window it is: the
            // popup rises without taking the focus.
            link->activateWindow();
            link->setFocus(Qt::OtherFocusReason);
        } else {
            QAccessibleWidget::doAction(actionName);
        }
    }
};

QAccessibleInterface* accessibleLinkFactory(const QString& className, QObject* object) {
    if (className == QLatin1String("QLink") && object && object->isWidgetType())
        return new AccessibleLink(static_cast<QLink*>(object));
    return nullptr;
}

} // namespace

QLink::QLink(QWidget* parent) : QLabel(parent) {
    // Once for the process, by the first link made.
    [[maybe_unused]] static const bool readAsLinks =
        (QAccessible::installFactory(accessibleLinkFactory), true);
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
// it straight away. The keyboard arriving otherwise (the window activated again, a
// screen reader moving the user here) marks the link too. Marking looks for the link
// after the one marked and, finding none, passes the focus on: so a label that shows
// no link is skipped by Tab, and a link still marked is left as it is.
void QLink::focusInEvent(QFocusEvent* event) {
    QLabel::focusInEvent(event);
    const Qt::FocusReason reason = event->reason();
    if (reason == Qt::MouseFocusReason || hasSelectedText())
        return;
    if (reason == Qt::TabFocusReason || reason == Qt::BacktabFocusReason)
        QLabel::focusNextPrevChild(reason == Qt::TabFocusReason);
    else if (showsLink_)
        QLabel::focusNextPrevChild(true);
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
    showsLink_ = !QTextDocumentFragment::fromHtml(linkText_).toPlainText().isEmpty();
    const QString hex =
        QStringLiteral("%1").arg(color & 0xFFFFFF, 6, 16, QLatin1Char('0')).toUpper();
    setText(QStringLiteral("<a href='%1' style=\"color: #%2;text-decoration:none;\">%3</a>")
                .arg(linkUrl_.toHtmlEscaped(), hex, linkText_));
}
