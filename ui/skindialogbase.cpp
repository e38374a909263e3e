#include "ui/skindialogbase.h"

#include "ui/outsidetext.h"
#include "ui/titlebartempl.h"
#include "ui/uiresources.h"

#include <QBitmap>
#include <QCloseEvent>
#include <QGuiApplication>
#include <QKeyEvent>
#include <QLineEdit>
#include <QMouseEvent>
#include <QPainter>
#include <QPushButton>
#include <QScreen>
#include <QScrollArea>
#include <QVBoxLayout>

namespace {

constexpr int kEdgeMargin = 5;
const QColor kBorderColor(230, 90, 20);

QRect availableArea() {
    const QScreen* screen = QGuiApplication::primaryScreen();
    return screen ? screen->availableGeometry() : QRect();
}

} // namespace

SkinDialogBase::SkinDialogBase(QWidget* parent, Qt::WindowFlags flags) : QFrame(parent, flags) {
    initUiResources();
    setWindowFlags(Qt::Dialog | Qt::FramelessWindowHint);
}

void SkinDialogBase::setDialogSize(int width, int height) {
    const QSize designed(width, height);
    const QRect area = availableArea();
    const QSize fitted = area.isEmpty() ? designed : designed.boundedTo(area.size());
    setMinimumSize(fitted);
    setMaximumSize(fitted);
    contentScrolls_ = fitted != designed;
    designedSize_ = designed;
}

// A window larger than the screen keeps its content at the designed size and
// scrolls it, so every control stays within reach.
QWidget* SkinDialogBase::placedContent() {
    if (!contentScrolls_)
        return content_;
    const int titleHeight = titleBar_->sizeHint().height();
    content_->setMinimumSize(designedSize_ - QSize(2, titleHeight));
    auto* scroller = new QScrollArea(this);
    scroller->setObjectName(QStringLiteral("contentScroller"));
    scroller->setFrameShape(QFrame::NoFrame);
    // Tab goes straight to the content's controls; the area follows the focus.
    scroller->setFocusPolicy(Qt::NoFocus);
    scroller->setWidgetResizable(true);
    scroller->setWidget(content_);
    return scroller;
}

void SkinDialogBase::initSkin() {
    applyPalette();
    // Titles carry outside text (a message title, a certificate name).
    setWindowTitle(outsidetext::forLabel(title_));
    if (!titleBar_)
        titleBar_ = new TitleBarTempl(this, titleBarButtons_);
    titleBar_->setBackground(titleBackground_);
    titleBar_->setTitle(title_, titleIcon_);
    if (!layout_)
        buildFrame();
}

void SkinDialogBase::applyPalette() {
    const QColor color(backgroundColor_ & 0xFF, (backgroundColor_ >> 8) & 0xFF,
                       (backgroundColor_ >> 16) & 0xFF, 255);
    setAutoFillBackground(true);
    QPalette palette = this->palette();
    palette.setColor(QPalette::Window, color);
    setPalette(palette);
}

void SkinDialogBase::buildFrame() {
    titleBar_->initTitleBar();
    layout_ = new QVBoxLayout(this);
    titleBar_->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    titleBar_->setMouseTracking(true);
    setMouseTracking(true);
    layout_->addWidget(titleBar_);
    if (content_) {
        content_->setMouseTracking(true);
        layout_->addWidget(placedContent());
    }
    layout_->setContentsMargins(1, 0, 1, 0);
    layout_->setSpacing(0);
    connect(titleBar_, &TitleBarTempl::signal_close, this, &SkinDialogBase::slotCloseWindow);
    connect(titleBar_, &TitleBarTempl::signal_min, this, &SkinDialogBase::slotMinimizeWindow);
    connect(titleBar_, &TitleBarTempl::signal_max, this, &SkinDialogBase::slotToggleMaximized);
}

void SkinDialogBase::paintEvent(QPaintEvent* event) {
    {
        QPainter painter(this);
        painter.setPen(QPen(kBorderColor, 1));
        painter.drawRect(0, 0, rect().right(), rect().bottom());
    }
    QFrame::paintEvent(event);
}

// The mask follows the size; setting it while painting would ask for another paint.
void SkinDialogBase::resizeEvent(QResizeEvent* event) {
    QFrame::resizeEvent(event);
    updateMask();
}

void SkinDialogBase::updateMask() {
    const int r = cornerRadius_;
    if (r == 0)
        return;
    QBitmap mask(size());
    mask.fill(Qt::color0);
    QPainter painter(&mask);
    painter.setPen(Qt::NoPen);
    painter.setBrush(Qt::color1);
    painter.drawRoundedRect(rect(), r, r, Qt::AbsoluteSize);
    // Only the top corners are rounded.
    painter.fillRect(0, rect().bottom() - r, r, rect().bottom(), Qt::color1);
    painter.fillRect(rect().right() - r, rect().bottom() - r, rect().right(), rect().bottom(),
                     Qt::color1);
    painter.end();
    setMask(mask);
}

int SkinDialogBase::edgeAt(const QPoint& pos) const {
    int edge = 0;
    if (qAbs(pos.y()) < kEdgeMargin)
        edge |= Top;
    if (qAbs(pos.x() - rect().right()) < kEdgeMargin)
        edge |= Right;
    if (qAbs(pos.y() - rect().bottom()) < kEdgeMargin)
        edge |= Bottom;
    if (qAbs(pos.x()) < kEdgeMargin)
        edge |= Left;
    return edge;
}

void SkinDialogBase::mousePressEvent(QMouseEvent* event) {
    if (resizable_ && event->button() == Qt::LeftButton) {
        lastMousePos_ = event->globalPosition().toPoint();
        pressed_ = true;
    }
}

void SkinDialogBase::mouseMoveEvent(QMouseEvent* event) {
    if (!resizable_)
        return;
    if (pressed_) {
        resizeByDrag(event->globalPosition().toPoint());
        return;
    }
    edge_ = edgeAt(event->position().toPoint());
    setEdgeCursor(edge_);
}

void SkinDialogBase::resizeByDrag(const QPoint& globalPos) {
    const QPoint delta = globalPos - lastMousePos_;
    QRect geometry = this->geometry();
    if (edge_ & Top)
        geometry.setTop(geometry.top() + delta.y());
    if (edge_ & Right)
        geometry.setRight(geometry.right() + delta.x());
    if (edge_ & Bottom)
        geometry.setBottom(geometry.bottom() + delta.y());
    if (edge_ & Left)
        geometry.setLeft(geometry.left() + delta.x());
    if (geometry.width() >= minimumWidth() && geometry.height() >= minimumHeight())
        setGeometry(geometry);
    lastMousePos_ = globalPos;
}

void SkinDialogBase::setEdgeCursor(int edge) {
    switch (edge) {
    case Top:
    case Bottom:
        setCursor(Qt::SizeVerCursor);
        break;
    case Right:
    case Left:
        setCursor(Qt::SizeHorCursor);
        break;
    case Top | Right:
    case Bottom | Left:
        setCursor(Qt::SizeBDiagCursor);
        break;
    case Right | Bottom:
    case Top | Left:
        setCursor(Qt::SizeFDiagCursor);
        break;
    default:
        setCursor(Qt::ArrowCursor);
        break;
    }
}

void SkinDialogBase::mouseReleaseEvent(QMouseEvent* event) {
    if (resizable_ && event->button() == Qt::LeftButton) {
        pressed_ = false;
        edge_ = 0;
    }
}

void SkinDialogBase::mouseDoubleClickEvent(QMouseEvent* event) {
    if (event->button() != Qt::LeftButton || !titleBar_)
        return;
    if (event->position().y() <= titleBar_->height())
        slotToggleMaximized();
}

void SkinDialogBase::closeEvent(QCloseEvent* event) {
    Q_EMIT sigClose();
    event->accept();
}

// Keys no control took: Escape closes the window as its close button does, Enter
// presses the content's default button (a dialog's habits, for a window that is no
// QDialog). Enter in a text field is left to the field.
void SkinDialogBase::keyPressEvent(QKeyEvent* event) {
    if (event->key() == Qt::Key_Escape && event->modifiers() == Qt::NoModifier) {
        slotCloseWindow();
        return;
    }
    const bool enter = event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter;
    if (enter && !qobject_cast<QLineEdit*>(focusWidget())) {
        if (QPushButton* button = defaultButton()) {
            button->click();
            return;
        }
    }
    QFrame::keyPressEvent(event);
}

QPushButton* SkinDialogBase::defaultButton() const {
    const auto buttons = findChildren<QPushButton*>();
    for (QPushButton* button : buttons) {
        if (button->isDefault() && button->isVisibleTo(this) && button->isEnabled())
            return button;
    }
    return nullptr;
}

void SkinDialogBase::slotCloseWindow() {
    close();
}

void SkinDialogBase::slotMinimizeWindow() {
    showMinimized();
}

void SkinDialogBase::slotMaxmizeWindow() {
    if (maximized_)
        return;
    normalGeometry_ = geometry();
    setGeometry(availableArea());
    maximized_ = true;
    if (titleBar_)
        titleBar_->setWindowMaximized(true);
}

void SkinDialogBase::slotRestore() {
    if (!maximized_)
        return;
    setGeometry(normalGeometry_);
    maximized_ = false;
    if (titleBar_)
        titleBar_->setWindowMaximized(false);
}

void SkinDialogBase::slotToggleMaximized() {
    if (maximized_)
        slotRestore();
    else
        slotMaxmizeWindow();
}
