#pragma once

#include "store/records.h"

#include <QString>

// What an announcement of unread messages tells, read from the database once when it
// is raised: the popup and the desktop notification show the same.
struct UnreadNotice {
    enum Arrangement { Nothing, Several, One, CountOnly };

    // The popup's title, also the desktop notification's summary.
    static QString title();
    // The newest unread message and the unread count, as the database holds them now.
    static UnreadNotice load();

    Arrangement arrangement = Nothing;
    // The newest unread message; null with CountOnly and Nothing.
    MessagePtr message;
    uInt unread = 0;

    // Plain text: the newest message's title (Several) or its public content (One),
    // with any markup a message may carry dropped.
    QString messageText() const;
    // "您还有%1条未查看的消息": the further unread messages (Several) or all (CountOnly).
    QString unreadText() const;
};

// A count of unread messages as MessageStore::CountUnread gives it: "9999+" above
// its limit.
QString unreadNumber(uInt count);

// The choices an announcement offers, each carried out and reported to the service
// the same way wherever the user made it. All need the installed AppOperations and do
// nothing without it (the database change of ignore() excepted).
namespace noticechoice {
// The message's link: user action 0, then the message opens.
void viewMessage(const MessagePtr& message);
// The count's link: the message browser opens; nothing is reported.
void viewUnread();
// "查看全部": user action 2, then the message browser opens.
void viewAll();
// "暂不查看": user action 3.
void readLater();
// "忽略": the message ignored in the database, feedback 4 and user action 1.
void ignore(const MessagePtr& message);
} // namespace noticechoice
