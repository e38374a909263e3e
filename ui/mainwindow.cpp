#include "ui/mainwindow.h"

#include "base/logging.h"
#include "base/programname.h"
#include "base/retryschedule.h"
#include "config/appconfig.h"
#include "ui/appoperations.h"
#include "ui/uiresources.h"
#include "ui/unreadnotice.h"

#include <QAction>
#include <QCoreApplication>
#include <QMenu>
#include <climits>
#include <iterator>

namespace {

constexpr int kDefaultFetchSeconds = 1200;
// A shorter interval fetches back to back (0 would spin the timer) and only loads the
// service; 30 s is the interval a settings file gets when it names none.
constexpr int kMinFetchSeconds = 30;
constexpr int kAnimationStepMs = 100;
const QString kBellIcon = QStringLiteral(":/res/bell");
// Longest interval whose milliseconds still fit the timer's int.
constexpr int kMaxFetchSeconds = INT_MAX / 1000;

// The windows may outlive the client's operations during shutdown; then a click
// does nothing.
AppOperations* app() {
    return AppOperations::instance();
}

QString trayToolTip(int unread) {
    const QString name = QString::fromUtf8(programname::kName);
    if (unread <= 0)
        return name;
    return QStringLiteral("%1 - %2条未读消息").arg(name, unreadNumber(uInt(unread)));
}

} // namespace

MainWindow::MainWindow(QWidget* parent, Qt::WindowFlags flags) : QMainWindow(parent, flags) {
    initUiResources();
    setupForm();
    setWindowIcon(icon(kBellIcon));
    createTrayIcon();
    connect(&animationTimer_, &QTimer::timeout, this, &MainWindow::slotTrayIconTimerEvent);
    connect(&fetchTimer_, &QTimer::timeout, this, &MainWindow::periodicTick);
    startFetchTimer();
}

MainWindow::~MainWindow() {
    animationTimer_.stop();
    fetchTimer_.stop();
    hideTrayIcon();
}

void MainWindow::setupForm() {
    if (objectName().isEmpty())
        setObjectName(QStringLiteral("ZELNMessageClass"));
    setEnabled(true);
    resize(252, 155);
    setAnimated(true);
    auto* central = new QWidget(this);
    central->setObjectName(QStringLiteral("centralWidget"));
    setCentralWidget(central);
    setWindowTitle(QString::fromUtf8(programname::kName));
}

QAction* MainWindow::addMenuEntry(const QString& text, void (MainWindow::*slot)()) {
    auto* action = new QAction(text, this);
    connect(action, &QAction::triggered, this, slot);
    trayMenu_->addAction(action);
    return action;
}

void MainWindow::createTrayIcon() {
    trayMenu_ = new QMenu(this);
    addMenuEntry(tr("查看消息"), &MainWindow::slotShowAllMessageView);
    addMenuEntry(tr("证书管理"), &MainWindow::slotShowCertMgr);
    addMenuEntry(tr("消息管理"), &MainWindow::slotShowMessageMgr);
    addMenuEntry(tr("关      闭"), &MainWindow::slotQuitApp);
    trayIcon_ = new QSystemTrayIcon(this);
    trayIcon_->setContextMenu(trayMenu_);
    trayIcon_->setIcon(icon(kBellIcon));
    trayIcon_->setToolTip(trayToolTip(0));
    stillIcon_ = kBellIcon;
    connect(trayIcon_, &QSystemTrayIcon::activated, this, &MainWindow::slotIconActivated);
}

int MainWindow::fetchIntervalFor(const std::string& requestTime, bool* fellBack) {
    if (fellBack)
        *fellBack = false;
    if (requestTime.empty())
        return kDefaultFetchSeconds;
    long long seconds = 0;
    for (char c : requestTime) {
        if (c < '0' || c > '9') {
            seconds = -1;
            break;
        }
        seconds = std::min<long long>(seconds * 10 + (c - '0'), kMaxFetchSeconds);
    }
    if (seconds >= kMinFetchSeconds)
        return static_cast<int>(seconds);
    if (fellBack)
        *fellBack = true;
    return kDefaultFetchSeconds;
}

// Once per window, and the client makes one: the fetch timer starts only here.
void MainWindow::startFetchTimer() {
    fetchBusy_ = false;
    const std::string& requestTime = AppConfig::instance().getRequstTime();
    bool fellBack = false;
    fetchInterval_ = fetchIntervalFor(requestTime, &fellBack);
    if (fellBack)
        LOG_ERR_LINE("request_time \"%.32s\" is not a number of at least %d s: %d s\n",
                     requestTime.c_str(), kMinFetchSeconds, kDefaultFetchSeconds);
    // Desktops started together would otherwise ask together at every interval; what
    // the start itself needs (the key's messages) is fetched at once anyway.
    fetchTimer_.start(RetrySchedule(fetchInterval_ * 1000).firstPeriodMs(fetchInterval_ * 1000));
}

// The first tick came at its random point; from there on every interval.
void MainWindow::periodicTick() {
    if (fetchTimer_.interval() != fetchInterval_ * 1000)
        fetchTimer_.start(fetchInterval_ * 1000);
    slotTimeOutEvent();
}

void MainWindow::holdPeriodicFetch() {
    periodicHeld_ = true;
    fetchTimer_.stop();
}

void MainWindow::resumePeriodicFetch() {
    if (!periodicHeld_)
        return;
    periodicHeld_ = false;
    fetchTimer_.start(fetchInterval_ * 1000);
}

void MainWindow::showTrayIcon() {
    trayIcon_->show();
    updateIconAnimation();
}

void MainWindow::hideTrayIcon() {
    trayIcon_->hide();
    updateIconAnimation();
}

void MainWindow::setUnreadWaiting(int unread) {
    const bool waiting = unread > 0;
    trayIcon_->setToolTip(trayToolTip(unread));
    unreadWaiting_ = waiting;
    if (!waiting)
        ringFramesLeft_ = 0;
    updateIconAnimation();
}

void MainWindow::ringIcon() {
    ringFramesLeft_ = kRingFrames;
    updateIconAnimation();
}

// A ring left over while the icon was hidden goes on once it is shown again.
void MainWindow::updateIconAnimation() {
    if (unreadWaiting_ && ringFramesLeft_ > 0 && trayIcon_->isVisible()) {
        if (!animationTimer_.isActive())
            startIconAnimation();
        return;
    }
    animationTimer_.stop();
    showStillIcon();
}

// Set only when it changes: each change is an update to the tray host.
void MainWindow::showStillIcon() {
    const QString path = unreadWaiting_ ? QStringLiteral(":/res/notify1") : kBellIcon;
    if (path == stillIcon_)
        return;
    stillIcon_ = path;
    trayIcon_->setIcon(icon(path));
}

void MainWindow::startIconAnimation() {
    animationTimer_.start(kAnimationStepMs);
}

void MainWindow::stopIconAnimation() {
    animationTimer_.stop();
    stillIcon_ = kBellIcon;
    trayIcon_->setIcon(icon(kBellIcon));
}

// Each image decoded once: the icon is set at every change of the unread state, and
// the frames only once something rings, which a start does not wait for.
const QIcon& MainWindow::icon(const QString& path) {
    auto found = icons_.find(path);
    if (found == icons_.end())
        found = icons_.insert(path, uiIcon(path));
    return found.value();
}

void MainWindow::slotTrayIconTimerEvent() {
    stillIcon_.clear();
    static const QString frames[] = {QStringLiteral(":/res/notify1"),
                                     QStringLiteral(":/res/notify2")};
    trayIcon_->setIcon(icon(frames[animationFrame_ % std::size(frames)]));
    ++animationFrame_;
    if (ringFramesLeft_ > 0 && --ringFramesLeft_ == 0)
        updateIconAnimation();
}

void MainWindow::slotIconActivated(QSystemTrayIcon::ActivationReason reason) {
    if (reason != QSystemTrayIcon::DoubleClick && reason != QSystemTrayIcon::Trigger)
        return;
    if (AppOperations* ops = app()) {
        ops->showMessages();
        ops->activateOpenView();
    }
}

void MainWindow::slotShowAllMessageView() {
    if (AppOperations* ops = app())
        ops->showMessages();
}

void MainWindow::slotShowCertMgr() {
    if (AppOperations* ops = app())
        ops->showCertMgr();
}

void MainWindow::slotShowMessageMgr() {
    if (AppOperations* ops = app())
        ops->showMessageMgr();
}

// The client keeps running; only the icon and the windows go.
void MainWindow::slotQuitApp() {
    hideTrayIcon();
    if (AppOperations* ops = app())
        ops->closeAllViews();
}

void MainWindow::slotTimeOutEvent() {
    if (fetchBusy_)
        return;
    // Busy before the call: the client may report the end before it returns.
    fetchBusy_ = true;
    if (AppOperations* ops = app())
        ops->startAllMsgTask();
    else
        fetchBusy_ = false;
}

void MainWindow::slotTimerTaskEvent(int status) {
    if (status == 0)
        fetchBusy_ = false;
}
