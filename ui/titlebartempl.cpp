#include "ui/titlebartempl.h"

#include "ui/elidedlabel.h"
#include "ui/outsidetext.h"
#include "ui/uiresources.h"

#include <QEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QMouseEvent>
#include <QPixmap>
#include <QToolButton>
#include <QWindow>

namespace {

// Presses this close to the bar's top, left or right edge belong to the window's
// own edge handling, not to a drag.
constexpr int kEdgeMargin = 5;
constexpr int kFramesPerStrip = 4;
constexpr int kIconSize = 16;

// The window icon doubles as the title icon; drawn larger for the tray, it would
// make the bar taller than its background.
QPixmap titleIcon(const QString& path) {
    const QPixmap icon = uiPixmap(path);
    const QSizeF size = icon.deviceIndependentSize();
    if (size.width() <= kIconSize && size.height() <= kIconSize)
        return icon;
    const qreal ratio = icon.devicePixelRatio();
    QPixmap small = icon.scaled(QSize(kIconSize, kIconSize) * ratio, Qt::KeepAspectRatio,
                                Qt::SmoothTransformation);
    small.setDevicePixelRatio(ratio);
    return small;
}

// The buttons show only a picture; a screen reader says these.
QString buttonName(int part) {
    switch (part) {
    case TitleBarTempl::MenuButton:
        return QStringLiteral("菜单");
    case TitleBarTempl::MinButton:
        return QStringLiteral("最小化");
    case TitleBarTempl::MaxButton:
        return QStringLiteral("最大化");
    default:
        return QStringLiteral("关闭");
    }
}

} // namespace

TitleBarTempl::TitleBarTempl(QWidget* parent, int buttonMask)
    : QWidget(parent), buttonMask_(buttonMask) {}

void TitleBarTempl::setBackground(const QString& path) {
    setAutoFillBackground(true);
    const QPixmap image = uiPixmap(path);
    if (heightFromBackground_)
        height_ = qRound(image.deviceIndependentSize().height());
    QPalette palette;
    palette.setBrush(backgroundRole(), QBrush(image));
    setPalette(palette);
}

void TitleBarTempl::setTitle(const QString& title, const QString& iconPath) {
    // A second skin application only changes the texts; the labels stay.
    if (!iconLabel_) {
        iconLabel_ = new QLabel(this);
        iconLabel_->setObjectName(QStringLiteral("lbIcon"));
    }
    iconLabel_->setPixmap(titleIcon(iconPath));
    if (!titleLabel_) {
        titleLabel_ = new ElidedLabel(this);
        titleLabel_->setObjectName(QStringLiteral("lbTitle"));
        QFont font(uiFontFamilies().constFirst(), 10, QFont::Normal, false);
        font.setFamilies(uiFontFamilies());
        titleLabel_->setFont(font);
        titleLabel_->setStyleSheet(QStringLiteral("QLabel{color:black}"));
    }
    // A title may name a message or a certificate: plain text, on one line.
    titleLabel_->setFullText(outsidetext::forLabel(title));
}

QToolButton* TitleBarTempl::makeButton(int part, const char* objectName) {
    if (!(buttonMask_ & part))
        return nullptr;
    auto* button = new QToolButton(this);
    button->setObjectName(QString::fromLatin1(objectName));
    button->setAccessibleName(buttonName(part));
    button->setMouseTracking(true);
    button->setContentsMargins(0, 5, 0, 0);
    connect(button, &QToolButton::clicked, this, &TitleBarTempl::slot_btnclick);
    button->installEventFilter(this);
    setButtonState(button, Normal, !windowMaximized_);
    return button;
}

void TitleBarTempl::initTitleBar() {
    if (layout_)
        return;
    menuButton_ = makeButton(MenuButton, "btnMenu");
    minButton_ = makeButton(MinButton, "btnMin");
    maxButton_ = makeButton(MaxButton, "btnMax");
    closeButton_ = makeButton(CloseButton, "btnClose");
    buildLayout();
    setStyleSheet(QStringLiteral("QToolButton{border:0px;}"));
    setMouseTracking(true);
}

void TitleBarTempl::buildLayout() {
    layout_ = new QHBoxLayout(this);
    if ((buttonMask_ & IconAndTitle) && iconLabel_ && titleLabel_) {
        layout_->addWidget(iconLabel_);
        layout_->addSpacing(7);
        // The title takes the room between icon and buttons, however long it is.
        layout_->addWidget(titleLabel_, 1);
    } else {
        layout_->addStretch(1);
    }
    for (QToolButton* button : {menuButton_, minButton_, maxButton_, closeButton_}) {
        if (button)
            layout_->addWidget(button, 0, Qt::AlignTop);
    }
    layout_->setContentsMargins(7, 0, 0, 0);
    layout_->setSpacing(0);
}

QString TitleBarTempl::imageOf(const QToolButton* button, bool maximizeImage) const {
    if (button == menuButton_)
        return QStringLiteral(":/res/btn_menu");
    if (button == minButton_)
        return QStringLiteral(":/res/btn_min");
    if (button == maxButton_)
        return maximizeImage ? QStringLiteral(":/res/btn_max")
                             : QStringLiteral(":/res/btn_restore");
    return QStringLiteral(":/res/btn_close");
}

void TitleBarTempl::setButtonState(QToolButton* button, int state, bool maximizeImage) {
    if (!button || state < Normal || state > Pressed)
        return;
    const QPixmap strip = uiPixmap(imageOf(button, maximizeImage));
    const int frameWidth = strip.width() / kFramesPerStrip;
    QPixmap frame = strip.copy(frameWidth * (state - 1), 0, frameWidth, strip.height());
    frame.setDevicePixelRatio(strip.devicePixelRatio());
    button->setIcon(QIcon(frame));
    button->setIconSize(frame.deviceIndependentSize().toSize());
}

void TitleBarTempl::setWindowMaximized(bool maximized) {
    windowMaximized_ = maximized;
    setButtonState(maxButton_, maxButton_ && maxButton_->underMouse() ? Hover : Normal,
                   !windowMaximized_);
}

QSize TitleBarTempl::sizeHint() const {
    return QSize(0, height_);
}

void TitleBarTempl::slot_btnclick() {
    const QObject* button = sender();
    if (button == menuButton_)
        Q_EMIT signal_menu();
    else if (button == minButton_)
        Q_EMIT signal_min();
    else if (button == maxButton_)
        Q_EMIT signal_max();
    else if (button == closeButton_)
        Q_EMIT signal_close();
}

bool TitleBarTempl::isOwnButton(const QObject* object) const {
    return object && (object == menuButton_ || object == minButton_ || object == maxButton_ ||
                      object == closeButton_);
}

bool TitleBarTempl::eventFilter(QObject* watched, QEvent* event) {
    int state = 0;
    switch (event->type()) {
    case QEvent::Enter:
        state = Hover;
        break;
    case QEvent::Leave:
        state = Normal;
        break;
    case QEvent::MouseButtonPress:
        if (static_cast<QMouseEvent*>(event)->button() == Qt::LeftButton)
            state = Pressed;
        break;
    case QEvent::MouseButtonRelease:
        // The mouse is still over the button after a click; without this the
        // pressed look would stay until the mouse leaves.
        if (static_cast<QMouseEvent*>(event)->button() == Qt::LeftButton)
            state = Hover;
        break;
    default:
        break;
    }
    if (state != 0 && isOwnButton(watched)) {
        setButtonState(static_cast<QToolButton*>(watched), state, !windowMaximized_);
        return false;
    }
    return QWidget::eventFilter(watched, event);
}

bool TitleBarTempl::nearEdge(const QPoint& pos) const {
    return pos.y() < kEdgeMargin || pos.x() < kEdgeMargin || width() - pos.x() < kEdgeMargin;
}

// The window system moves the window itself where it can: Wayland lets no client
// place its own window, and X11 window managers then snap and constrain as usual.
bool TitleBarTempl::startSystemMove() {
    QWindow* handle = window()->windowHandle();
    return handle && handle->startSystemMove();
}

// Every mouse event is passed on (ignored) so the window sees it too.
void TitleBarTempl::mousePressEvent(QMouseEvent* event) {
    if (event->button() == Qt::LeftButton && !nearEdge(event->position().toPoint()) &&
        !startSystemMove()) {
        dragStart_ = event->globalPosition().toPoint();
        dragging_ = true;
    }
    event->ignore();
}

void TitleBarTempl::mouseMoveEvent(QMouseEvent* event) {
    if (dragging_ && parentWidget()) {
        dragCurrent_ = event->globalPosition().toPoint();
        parentWidget()->move(parentWidget()->pos() + dragCurrent_ - dragStart_);
        dragStart_ = dragCurrent_;
    }
    event->ignore();
}

void TitleBarTempl::mouseReleaseEvent(QMouseEvent* event) {
    if (event->button() == Qt::LeftButton)
        dragging_ = false;
    event->ignore();
}
