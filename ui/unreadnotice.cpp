#include "ui/unreadnotice.h"

#include "base/textcodec.h"
#include "store/messagestore.h"
#include "ui/appoperations.h"
#include "ui/messagetextview.h"

namespace {

// User action types reported to the service.
constexpr int kActionViewMessage = 0;
constexpr int kActionIgnore = 1;
constexpr int kActionViewAll = 2;
constexpr int kActionReadLater = 3;

// Feedback status of an ignored message.
constexpr int kFeedbackIgnored = 4;

// A popup line and a notification body hold this much of a message.
constexpr int kPreviewChars = 120;

QString plainTextOf(const string_t& narrow) {
    return MessageTextView::plainPreview(textcodec::fromNarrow(narrow), kPreviewChars);
}

QString messageIdParam(const MessagePtr& message) {
    return QStringLiteral("messageid:") + textcodec::fromNarrow(message->sMessageId);
}

} // namespace

QString unreadNumber(uInt count) {
    if (count > MessageStore::kUnreadCountLimit)
        return QString::number(MessageStore::kUnreadCountLimit) + QLatin1Char('+');
    return QString::number(count);
}

QString UnreadNotice::title() {
    return QStringLiteral("数字证书消息提示");
}

UnreadNotice UnreadNotice::load() {
    UnreadNotice notice;
    {
        MessageStore store;
        store.GetLatestUnread(notice.message);
        store.CountUnread(notice.unread);
    }
    if (notice.unread > 1 && notice.message)
        notice.arrangement = Several;
    else if (notice.message)
        notice.arrangement = One;
    else if (notice.unread > 0)
        notice.arrangement = CountOnly;
    return notice;
}

QString UnreadNotice::messageText() const {
    if (arrangement == Several)
        return plainTextOf(message->sTitle);
    if (arrangement == One)
        return plainTextOf(message->sPubContent);
    return QString();
}

QString UnreadNotice::unreadText() const {
    if (arrangement != Several && arrangement != CountOnly)
        return QString();
    // Beyond the counted limit one less is still more than the limit.
    const uInt further =
        arrangement == Several && unread <= MessageStore::kUnreadCountLimit ? unread - 1 : unread;
    return QStringLiteral("您还有%1条未查看的消息").arg(unreadNumber(further));
}

namespace noticechoice {

void viewMessage(const MessagePtr& message) {
    AppOperations* app = AppOperations::instance();
    if (!app || !message)
        return;
    app->startUserActionTask(kActionViewMessage, messageIdParam(message));
    app->showMessageView(message);
}

void viewUnread() {
    if (AppOperations* app = AppOperations::instance())
        app->showAllMessageView(false, nullptr);
}

void viewAll() {
    if (AppOperations* app = AppOperations::instance()) {
        app->startUserActionTask(kActionViewAll);
        app->showAllMessageView(false, nullptr);
    }
}

void readLater() {
    if (AppOperations* app = AppOperations::instance())
        app->startUserActionTask(kActionReadLater);
}

void ignore(const MessagePtr& message) {
    if (!message)
        return;
    MessageStore().SetMessageStatus(message->uMID, kStatusIgnored);
    if (AppOperations* app = AppOperations::instance()) {
        app->startMessageFeedbackTask(message, kFeedbackIgnored);
        app->startUserActionTask(kActionIgnore, messageIdParam(message));
        app->unreadChanged();
    }
}

} // namespace noticechoice
