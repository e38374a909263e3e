/*
 * Bridges unread-message notices to the desktop notification service. announce() takes a snapshot
 * of the current UnreadNotice and shows it with actions chosen by its arrangement. onAction()
 * later carries out the clicked action against that snapshot. withdrawIfRead() compares the
 * snapshot with a fresh load and closes the notification once it is stale. Do not disturb combines
 * the service's own hold with GNOME's banner setting and Xfce's switch; the watchers for the last
 * two are created on the first query and all report to onDoNotDisturbChanged. A service failure is
 * logged once but reported through sigUnavailable every time.
 */
#include "ui/desktopannouncer.h"

#include "base/logging.h"
#include "base/programname.h"
#include "base/textcodec.h"
#include "platform/desktop/bannersetting.h"
#include "platform/desktop/xfcedonotdisturb.h"
#include "platform/desktopnotifications.h"
#include "ui/uiresources.h"

#include <QImage>

namespace {

const QString kDefault = QStringLiteral("default");
const QString kViewAll = QStringLiteral("view_all");
const QString kReadLater = QStringLiteral("read_later");
const QString kIgnore = QStringLiteral("ignore");

QString bodyOf(const UnreadNotice& notice) {
    QStringList lines;
    // Empty lines are dropped, so a notice with only a count gets a one-line body and no blank
    // line.
    for (const QString& line : {notice.messageText(), notice.unreadText()}) {
        if (!line.isEmpty())
            lines << line;
    }
    return lines.join(QLatin1Char('\n'));
}

// The popup's choices of each arrangement; the click on the notification itself is
// the message's link, or the count's where only the count shows.
QList<QPair<QString, QString>> actionsOf(UnreadNotice::Arrangement arrangement) {
    const QPair<QString, QString> open{kDefault, QStringLiteral("查看消息")};
    const QPair<QString, QString> viewAll{kViewAll, QStringLiteral("查看全部")};
    const QPair<QString, QString> readLater{kReadLater, QStringLiteral("暂不查看")};
    const QPair<QString, QString> ignore{kIgnore, QStringLiteral("忽略")};
    switch (arrangement) {
    // Several offers all four choices, One only opening and ignoring, and CountOnly all but
    // ignoring. Nothing gets no choices, though announce() never shows it.
    case UnreadNotice::Several:
        return {open, viewAll, readLater, ignore};
    case UnreadNotice::One:
        return {open, ignore};
    case UnreadNotice::CountOnly:
        return {open, viewAll, readLater};
    case UnreadNotice::Nothing:
        break;
    }
    return {};
}

// The bell of the tray icon, in the largest size drawn.
DesktopNotifications::Notice::Image bellImage() {
    initUiResources();
    const QImage bell =
        QImage(QStringLiteral(":/res/bell@2x")).convertToFormat(QImage::Format_RGBA8888);
    // The stride comes from bytesPerLine rather than width times four. The pixel bytes are copied
    // into the QByteArray before the QImage goes out of scope.
    return {bell.width(), bell.height(), int(bell.bytesPerLine()),
            QByteArray(reinterpret_cast<const char*>(bell.constBits()), bell.sizeInBytes())};
}

} // namespace

DesktopAnnouncer::DesktopAnnouncer(QObject* parent)
    : QObject(parent), notifications_(new DesktopNotifications(this)) {
    connect(notifications_, &DesktopNotifications::sigFailed, this, &DesktopAnnouncer::onFailed);
    connect(notifications_, &DesktopNotifications::sigActionInvoked, this,
            &DesktopAnnouncer::onAction);
    connect(notifications_, &DesktopNotifications::sigInhibitedChanged, this,
            &DesktopAnnouncer::onDoNotDisturbChanged);
}

DesktopAnnouncer::~DesktopAnnouncer() = default;

bool DesktopAnnouncer::isActive() const {
    return notifications_->isActive();
}

void DesktopAnnouncer::announce() {
    // While one announcement is up, a new one is not shown, so notice_ keeps describing what is on
    // screen, which onAction and withdrawIfRead rely on.
    if (notifications_->isActive())
        return;
    notice_ = UnreadNotice::load();
    if (notice_.arrangement == UnreadNotice::Nothing)
        return;
    notifications_->show({QString::fromUtf8(programname::kName), UnreadNotice::title(),
                          bodyOf(notice_), actionsOf(notice_.arrangement),
                          QString::fromLatin1(programname::kDesktopEntry),
                          QString::fromLatin1(programname::kDesktopEntry), bellImage()});
}

void DesktopAnnouncer::withdrawIfRead() {
    if (!notifications_->isActive())
        return;
    const UnreadNotice now = UnreadNotice::load();
    // The shown message counts as read when the fresh load names no message or a different one;
    // for example, shown 42 and now 57 withdraws the notification. A notice that names no message
    // is withdrawn only when nothing is unread.
    const bool shownMessageRead =
        notice_.message && (!now.message || now.message->uMID != notice_.message->uMID);
    if (now.arrangement == UnreadNotice::Nothing || shownMessageRead)
        notifications_->close();
}

bool DesktopAnnouncer::doNotDisturb() {
    // The || short-circuits, so the GNOME and Xfce watchers are created only once the service
    // itself is not holding notifications back.
    return notifications_->isInhibited() || banners()->bannersOff() || xfce()->isOn();
}

BannerSetting* DesktopAnnouncer::banners() {
    if (!banners_) {
        banners_ = new BannerSetting(this);
        connect(banners_, &BannerSetting::sigBannersOffChanged, this,
                &DesktopAnnouncer::onDoNotDisturbChanged);
    }
    return banners_;
}

XfceDoNotDisturb* DesktopAnnouncer::xfce() {
    if (!xfce_) {
        xfce_ = new XfceDoNotDisturb(this);
        connect(xfce_, &XfceDoNotDisturb::sigChanged, this,
                &DesktopAnnouncer::onDoNotDisturbChanged);
    }
    return xfce_;
}

// Any switch may end it, but only when the others are off as well.
void DesktopAnnouncer::onDoNotDisturbChanged() {
    if (!doNotDisturb())
        Q_EMIT sigDoNotDisturbEnded();
}

void DesktopAnnouncer::onFailed(const QString& error) {
    // Once: a desktop without the service would otherwise add a line per fetch.
    if (!failureLogged_) {
        failureLogged_ = true;
        LOG_ERR_LINE("desktop notification not available (%s): the popup shows instead\n",
                     textcodec::toNarrow(error).c_str());
    }
    Q_EMIT sigUnavailable();
}

void DesktopAnnouncer::onAction(const QString& key) {
    // The notice is copied first, so the choice acts on the notice that was shown even if notice_
    // changes during close() or the choice's own calls.
    const UnreadNotice notice = notice_;
    // Every choice ends the announcement, as it closes the popup.
    notifications_->close();
    if (key == kDefault && notice.arrangement == UnreadNotice::CountOnly)
        noticechoice::viewUnread();
    else if (key == kDefault)
        noticechoice::viewMessage(notice.message);
    else if (key == kViewAll)
        noticechoice::viewAll();
    else if (key == kReadLater)
        noticechoice::readLater();
    else if (key == kIgnore)
        noticechoice::ignore(notice.message);
}
