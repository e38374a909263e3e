/*
 * Builds the skinned view around its content and shows it, either in place or sliding it to the
 * bottom-right corner of the screen. Each show starts a single-shot 50 ms timer whose timeout
 * emits sigViewInited, which reaches only contents that declare slotViewInited. A named view owns
 * a NamedMutex for its whole life, and isViewOpen() asks that lock. A close event on the content
 * closes the view through the event filter. clearAll() tears down the slide animation, both when
 * the slide finishes and before a new slide starts.
 */
#include "ui/baseview.h"

#include "platform/named_mutex.h"

#include <QCloseEvent>
#include <QGuiApplication>
#include <QPropertyAnimation>
#include <QScreen>

namespace {

constexpr int kInitDelayMs = 50;
constexpr int kSlideMs = 800;

QRect availableArea() {
    const QScreen* screen = QGuiApplication::primaryScreen();
    // With no primary screen the area is a null QRect at the origin, so slideInEnd becomes
    // (-width, -height).
    return screen ? screen->availableGeometry() : QRect();
}

} // namespace

BaseView::BaseView(QWidget* content, const QString& viewName, QWidget* parent)
    : SkinDialogBase(parent), viewName_(viewName) {
    setWindowFlags(windowFlags() & ~Qt::WindowContextHelpButtonHint);
    setContentWidget(content);
    setTitleIcon(QStringLiteral(":/res/bell"));
    setTitleBackground(QStringLiteral(":/res/title_bg"));
    initTimer_.setSingleShot(true);
    connect(&initTimer_, &QTimer::timeout, this, &BaseView::timerViewInited);
    if (content) {
        content->installEventFilter(this);
        connectViewInited(content);
    }
    // An unnamed view takes no lock, so isViewOpen never finds it.
    if (!viewName.isEmpty())
        nameLock_ = std::make_unique<NamedMutex>(viewName);
}

BaseView::~BaseView() = default;

// Only some contents want to know when their window is up; a string connection to a
// slot they lack would warn, so ask the meta-object first.
void BaseView::connectViewInited(QWidget* content) {
    if (content->metaObject()->indexOfSlot("slotViewInited()") >= 0)
        connect(this, SIGNAL(sigViewInited()), content, SLOT(slotViewInited()));
}

bool BaseView::isViewOpen(const QString& viewName) {
    return isNamedMutexPresent(viewName);
}

void BaseView::showView() {
    initSkin();
    show();
    initTimer_.start(kInitDelayMs);
}

void BaseView::showAnimated() {
    initSkin();
    show();
    startSlideIn();
    initTimer_.start(kInitDelayMs);
}

QPoint BaseView::slideInStart() const {
    const QRect area = availableArea();
    return QPoint(area.x() + area.width() - width(), area.y() + area.height());
}

QPoint BaseView::slideInEnd() const {
    const QRect area = availableArea();
    return QPoint(area.x() + area.width() - width(), area.y() + area.height() - height());
}

void BaseView::startSlideIn() {
    // Any slide still running is stopped and scheduled for deletion before animation_ is replaced,
    // so two animations never move the window at once.
    clearAll();
    animation_ = new QPropertyAnimation(this, "pos", this);
    animation_->setDuration(kSlideMs);
    animation_->setStartValue(pos());
    animation_->setEndValue(slideInEnd());
    connect(animation_, &QPropertyAnimation::finished, this, &BaseView::clearAll);
    animation_->start();
}

// Runs from the animation's own finished() signal, so the animation is deleted
// later, not under its own feet.
void BaseView::clearAll() {
    if (!animation_)
        return;
    disconnect(animation_, &QPropertyAnimation::finished, this, &BaseView::clearAll);
    animation_->stop();
    animation_->deleteLater();
    animation_ = nullptr;
}

void BaseView::timerViewInited() {
    initTimer_.stop();
    Q_EMIT sigViewInited();
}

// A content that closes itself closes its view.
bool BaseView::eventFilter(QObject* watched, QEvent* event) {
    if (event->type() == QEvent::Close && watched == contentWidget())
        close();
    if (QWidget* content = contentWidget())
        return content->eventFilter(watched, event);
    return false;
}
