#include "ui/desktopannouncer.h"

#include "base/logging.h"
#include "base/textcodec.h"
#include "platform/desktopnotifications.h"

namespace {

const QString kDefault = QStringLiteral("default");
const QString kViewAll = QStringLiteral("view_all");
const QString kReadLater = QStringLiteral("read_later");
const QString kIgnore = QStringLiteral("ignore");

QString bodyOf(const UnreadNotice& notice) {
    QStringList lines;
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

} // namespace

DesktopAnnouncer::DesktopAnnouncer(QObject* parent)
    : QObject(parent), notifications_(new DesktopNotifications(this)) {
    connect(notifications_, &DesktopNotifications::sigFailed, this, &DesktopAnnouncer::onFailed);
    connect(notifications_, &DesktopNotifications::sigActionInvoked, this,
            &DesktopAnnouncer::onAction);
}

DesktopAnnouncer::~DesktopAnnouncer() = default;

bool DesktopAnnouncer::isActive() const {
    return notifications_->isActive();
}

void DesktopAnnouncer::announce() {
    if (notifications_->isActive())
        return;
    notice_ = UnreadNotice::load();
    if (notice_.arrangement == UnreadNotice::Nothing)
        return;
    notifications_->show({QStringLiteral("ZELN消息客户端"), UnreadNotice::title(), bodyOf(notice_),
                          actionsOf(notice_.arrangement)});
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
