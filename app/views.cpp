/*
 * Opens the client's views and announces unread messages. Four views are tracked by slot in
 * trackedViews_, indexed by TrackedView. raiseIfOpen() refuses a second copy of a named view,
 * openTrackedView() creates, sizes, records and shows one, and slotWindowClosed() empties its slot
 * when it sends sigClose. checkUnreadAndNotify() counts unread messages and updates the tray icon.
 * It then announces at once, or leaves announcementOwed_ set until background work has started;
 * announceUnread() rings and picks the desktop service or the popup.
 */
#include "app/zelnmessageapp.h"
#include "base/textcodec.h"
#include "config/appconfig.h"
#include "store/messagestore.h"
#include "ui/allmessagemgrwidget.h"
#include "ui/allmessageviewwidget.h"
#include "ui/baseview.h"
#include "ui/certmessagemgrwidget.h"
#include "ui/certmgrwidget.h"
#include "ui/desktopannouncer.h"
#include "ui/mainwindow.h"
#include "ui/messageviewwidget.h"
#include "ui/notifywidget.h"
#include "ui/unreadnotice.h"
#include "ui/viewmanager.h"

#include <QScreen>

namespace {

constexpr const char* kNotifyView = "notify_view";
constexpr const char* kMessageView = "msg_view";
constexpr const char* kAllMessageView = "all_msg_view";
constexpr const char* kMessageMgrView = "msg_mgr_view";
constexpr const char* kCertMessageMgrView = "all_msg_mgr_view";
constexpr const char* kCertMgrView = "cert_mgr_view";
// The values index trackedViews_, whose four slots follow this order.
enum TrackedView { AllMessageView = 0, MessageMgrView, CertMessageMgrView, CertMgrView };

QString fromNarrow(const string_t& text) {
    return textcodec::fromNarrow(text);
}

} // namespace

void ZELNMessageApp::checkUnreadAndNotify() {
    MessageStore store(databasePath(), MessageStore::configuredKey());
    uInt ofCert = 0;
    // Messages of the certificate are counted only when an inserted key carries one; total and
    // needKey are not used here.
    if (const DevicePtr device = currentDevice_.insertedDevice(); device && device->pCert) {
        uInt total = 0, needKey = 0;
        store.CountMessagesOfCert(device->pCert, total, ofCert, needKey);
    }
    uInt unread = 0;
    store.CountUnread(unread);
    // The tray state is set from the count even when nothing gets announced.
    if (mainWindow_)
        mainWindow_->setUnreadWaiting(int(unread));
    // Either count being nonzero is enough to announce: 3 messages of the certificate with 0
    // unread still goes ahead.
    if (ofCert == 0 && unread == 0)
        return;
    // The popup, its fonts and the ring would otherwise come before the key read and
    // the tray icon, which the user waits for; it follows them.
    if (!backgroundWorkStarted_) {
        announcementOwed_ = true;
        return;
    }
    announceUnread();
}

bool ZELNMessageApp::announcesOnDesktop() const {
    switch (AppConfig::instance().getNotifyStyle()) {
    case AppConfig::NotifyPopup:
        return false;
    case AppConfig::NotifyDesktop:
        return true;
    // Auto falls to the display test below: on xcb with a primary screen it keeps the popup, while
    // any other platform, or xcb with no primary screen, uses the desktop service.
    case AppConfig::NotifyAuto:
        break;
    }
    // Only X11 lets the popup place itself in the corner and stay on top.
    return platformName() != QLatin1String("xcb") || !primaryScreen();
}

void ZELNMessageApp::announceUnread() {
    if (mainWindow_)
        mainWindow_->ringIcon();
    // With no announcer the popup is used, whatever the style says.
    if (desktopAnnouncer_ && announcesOnDesktop())
        desktopAnnouncer_->announce();
    else
        showNotifyView();
}

void ZELNMessageApp::updateUnreadState() {
    // Without a main window, neither is the count read nor a desktop announcement withdrawn.
    if (!mainWindow_)
        return;
    uInt unread = 0;
    MessageStore(databasePath(), MessageStore::configuredKey()).CountUnread(unread);
    mainWindow_->setUnreadWaiting(int(unread));
    if (desktopAnnouncer_)
        desktopAnnouncer_->withdrawIfRead();
}

void ZELNMessageApp::unreadChanged() {
    updateUnreadState();
}

void ZELNMessageApp::showNotifyView() {
    // Under do not disturb the tray icon alone tells; the popup rises once it ends.
    if (BaseView::isViewOpen(QString::fromLatin1(kNotifyView)) ||
        (desktopAnnouncer_ && desktopAnnouncer_->doNotDisturb()))
        return;
    BaseView* view = ViewManager::instance()->createView(new NotifyWidget(nullptr),
                                                         QString::fromLatin1(kNotifyView));
    view->setDialogSize(270, 180);
    view->setTitle(UnreadNotice::title());
    view->setWindowFlags(view->windowFlags() | Qt::WindowStaysOnTopHint | Qt::Tool |
                         Qt::BypassWindowManagerHint);
    // Starts just below the bottom-right corner of the work area and slides up.
    if (const QScreen* screen = primaryScreen()) {
        const QRect area = screen->availableGeometry();
        // x puts the view's right edge on the work area's right edge: with an area at x 0, 1920
        // wide, and a view 270 wide, x is 1650. y is the area's bottom, so the view starts out of
        // sight below it.
        view->move(area.x() + area.width() - view->width(), area.y() + area.height());
    }
    view->showAnimated();
}

void ZELNMessageApp::showMessageView(MessagePtr message) {
    // While a message view is open, no second one opens and the new message is not shown.
    if (!message || BaseView::isViewOpen(QString::fromLatin1(kMessageView)))
        return;
    QString title;
    if (message->sTrustId == kPublicTrustId) {
        title = QStringLiteral("查看公共消息 [%1]").arg(fromNarrow(message->sTitle));
    } else {
        CertPtr cert;
        MessageStore(databasePath(), MessageStore::configuredKey())
            .GetCertByTrustId(message->sTrustId, cert);
        // An unknown trust id leaves the title empty, and the view still opens.
        if (cert)
            title = QStringLiteral("查看消息 [%1]").arg(fromNarrow(cert->sCn));
    }
    auto* content = new MessageViewWidget(message, nullptr);
    connect(&deviceTask_, &TaskBase::sigStatusUpdate, content,
            &MessageViewWidget::slotDeviceTaskStatusUpdate);
    BaseView* view =
        ViewManager::instance()->createView(content, QString::fromLatin1(kMessageView));
    view->setDialogSize(553, 305);
    view->setTitle(title);
    view->showView();
}

void ZELNMessageApp::showMessages() {
    uInt publicTotal = 0, identities = 0;
    MessageStore(databasePath(), MessageStore::configuredKey())
        .CountPublicAndIdentities(publicTotal, identities);
    // One identity or none opens the single mode, 570 wide; two or more open the 870 layout.
    // publicTotal is not used.
    showAllMessageView(identities <= 1, nullptr);
}

void ZELNMessageApp::showAllMessageView(bool singleMode, CertPtr cert) {
    if (raiseIfOpen(AllMessageView, kAllMessageView))
        return;
    auto* content = new AllMessageViewWidget(std::move(cert), singleMode, nullptr);
    // These connections end with the content widget, which is their receiver.
    connect(this, &ZELNMessageApp::sigCertTableUpdate, content,
            &AllMessageViewWidget::slotUpdateCertList);
    connect(this, &ZELNMessageApp::sigMsgTableUpdate, content,
            &AllMessageViewWidget::slotUpdateMsgList);
    connect(this, &ZELNMessageApp::sigSearchIndexUpdate, content,
            &AllMessageViewWidget::slotSearchIndexUpdate);
    connect(&deviceTask_, &TaskBase::sigStatusUpdate, content,
            &AllMessageViewWidget::slotDeviceTaskStatusUpdate);
    openTrackedView(AllMessageView, content, kAllMessageView, {singleMode ? 570 : 870, 620},
                    QStringLiteral("ZELN消息查看"));
}

// A tracked view that is open only comes to the front when it is visible; an open
// name with no tracked view (closing, not yet deleted) does nothing.
bool ZELNMessageApp::raiseIfOpen(int slot, const char* viewName) {
    if (!BaseView::isViewOpen(QString::fromLatin1(viewName)))
        return false;
    if (QWidget* open = trackedViews_[slot]; open && open->isVisible())
        open->activateWindow();
    // True even when nothing came to the front, so callers never open a second copy under an open
    // name.
    return true;
}

BaseView* ZELNMessageApp::openTrackedView(int slot, QWidget* content, const char* viewName,
                                          QSize size, const QString& title) {
    BaseView* view = ViewManager::instance()->createView(content, QString::fromLatin1(viewName));
    view->setDialogSize(size.width(), size.height());
    view->setTitle(title);
    // Filling the slot replaces any earlier view in it; from here on raiseIfOpen() finds this one.
    trackView(slot, view);
    view->showView();
    return view;
}

void ZELNMessageApp::showMessageMgr() {
    if (raiseIfOpen(MessageMgrView, kMessageMgrView))
        return;
    auto* content = new AllMessageMgrWidget(nullptr);
    connect(this, &ZELNMessageApp::sigMsgTableUpdate, content,
            &AllMessageMgrWidget::slotUpdateMsgList);
    openTrackedView(MessageMgrView, content, kMessageMgrView, {640, 436},
                    QStringLiteral("消息总揽"));
}

void ZELNMessageApp::showCertMessageMgr(CertPtr cert) {
    if (raiseIfOpen(CertMessageMgrView, kCertMessageMgrView))
        return;
    // A null certificate stands for the public messages.
    const QString title = cert ? QStringLiteral("消息管理 [%1]").arg(fromNarrow(cert->sCn))
                               : QStringLiteral("消息管理 [公共消息]");
    auto* content = new CertMessageMgrWidget(std::move(cert), nullptr);
    connect(this, &ZELNMessageApp::sigMsgTableUpdate, content,
            &CertMessageMgrWidget::slotUpdateMsgList);
    openTrackedView(CertMessageMgrView, content, kCertMessageMgrView, {620, 446}, title);
}

void ZELNMessageApp::showCertMgr() {
    if (raiseIfOpen(CertMgrView, kCertMgrView))
        return;
    auto* content = new CertMgrWidget(nullptr);
    connect(this, &ZELNMessageApp::sigCertTableUpdate, content, &CertMgrWidget::slotUpdateCertList);
    openTrackedView(CertMgrView, content, kCertMgrView, {560, 450}, QStringLiteral("证书管理"));
}

void ZELNMessageApp::notifyTablesChanged() {
    // Both tables are announced with argument 0, as the other emitters of these signals do.
    Q_EMIT sigCertTableUpdate(0);
    Q_EMIT sigMsgTableUpdate(0);
}

void ZELNMessageApp::trackView(int slot, QWidget* view) {
    trackedViews_[slot] = view;
    // The string-based connection needs the view to declare sigClose; Qt checks that only at run
    // time.
    connect(view, SIGNAL(sigClose()), this, SLOT(slotWindowClosed()));
}

void ZELNMessageApp::slotWindowClosed() {
    QObject* closed = sender();
    for (QPointer<QWidget>& view : trackedViews_) {
        if (view && view.data() == closed) {
            // Disconnects every receiver of the closed view's sigClose, not only this object,
            // before emptying the slot; a sender found in no slot changes nothing.
            disconnect(closed, SIGNAL(sigClose()), nullptr, nullptr);
            view = nullptr;
            return;
        }
    }
}

void ZELNMessageApp::closeAllViews() {
    for (const QPointer<QWidget>& view : trackedViews_) {
        if (view)
            view->close();
    }
}

void ZELNMessageApp::activateOpenView() {
    // The first visible view in slot order wins, so the all-messages view comes before the
    // managers.
    for (const QPointer<QWidget>& view : trackedViews_) {
        if (view && view->isVisible()) {
            view->activateWindow();
            return;
        }
    }
}
