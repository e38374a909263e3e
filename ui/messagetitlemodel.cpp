#include "ui/messagetitlemodel.h"

#include "base/textcodec.h"
#include "store/messagestore.h"
#include "ui/outsidetext.h"

#include <QColor>
#include <QSize>
#include <algorithm>

namespace {

// Rows of search results read at a time: a screen of the list several times over,
// and few enough to read at once in a history of a hundred thousand messages.
constexpr size_t kScreenRows = 200;

// Colours as the records keep them, 0xBBGGRR.
constexpr unsigned kBlue = 0xFF0000;
constexpr unsigned kBlack = 0;
// An expired message stays listed, greyed, with its date.
constexpr unsigned kGrey = 0x808080;

QColor opaque(unsigned bgr) {
    return QColor(int(bgr & 0xFF), int((bgr >> 8) & 0xFF), int((bgr >> 16) & 0xFF));
}

// Titles and certificate names are the sender's: one plain line each.
QString text(const string_t& narrow) {
    return outsidetext::forLabel(textcodec::fromNarrow(narrow));
}

// Same states as the message pane: a key is in and its certificate was read. The
// known key staying in counts, or the label would go blank beside a pane that still
// shows the private content.
bool isPublic(const Message& message) {
    return message.sTrustId == kPublicTrustId;
}

} // namespace

MessageTitleModel::MessageTitleModel(QObject* parent)
    : QAbstractListModel(parent), readIcon_(QStringLiteral(":/res/read")),
      unreadIcon_(QStringLiteral(":/res/notread")) {}

void MessageTitleModel::reset(MessageList messages, bool marked) {
    beginResetModel();
    marked_ = marked;
    messages_.clear();
    read_.clear();
    matches_ = {};
    append(std::move(messages));
    endResetModel();
}

void MessageTitleModel::resetPaged(messagesearch::Matches matches, bool marked) {
    reset({}, marked);
    matches_ = std::move(matches);
    readScreen();
}

int MessageTitleModel::rowOf(uInt mid) const {
    for (size_t row = 0; row < messages_.size(); ++row)
        if (messages_[row]->uMID == mid)
            return int(row);
    return -1;
}

bool MessageTitleModel::canFetchMore(const QModelIndex& parent) const {
    return !parent.isValid() && !matches_.atEnd();
}

void MessageTitleModel::fetchMore(const QModelIndex& parent) {
    if (canFetchMore(parent))
        readScreen();
}

void MessageTitleModel::setRead(const QModelIndex& index) {
    if (!index.isValid() || read_[size_t(index.row())])
        return;
    read_[size_t(index.row())] = true;
    Q_EMIT dataChanged(index, index, {Qt::DecorationRole});
}

int MessageTitleModel::rowCount(const QModelIndex& parent) const {
    return parent.isValid() ? 0 : int(messages_.size());
}

QVariant MessageTitleModel::data(const QModelIndex& index, int role) const {
    if (!index.isValid() || index.row() >= rowCount())
        return {};
    const size_t row = size_t(index.row());
    const Message& message = *messages_[row];
    switch (role) {
    case Qt::DisplayRole:
        return title(message);
    case Qt::DecorationRole:
        return read_[row] ? readIcon_ : unreadIcon_;
    case Qt::ForegroundRole:
        return opaque(colour(message));
    case Qt::SizeHintRole:
        // Only the height is set; the view decides the width.
        return QSize(-1, kItemHeight);
    case Qt::UserRole:
        return QVariant::fromValue(messages_[row]);
    default:
        return {};
    }
}

void MessageTitleModel::readScreen() {
    std::vector<std::int64_t> mids;
    MessageStore store;
    if (!store.NextMatchIds(matches_, kScreenRows, mids))
        return;
    MessageList screen;
    store.ListMessagesByIds(mids.data(), mids.size(), screen);
    if (screen.empty())
        return;
    beginInsertRows({}, int(messages_.size()), int(messages_.size() + screen.size()) - 1);
    append(std::move(screen));
    endInsertRows();
}

void MessageTitleModel::append(MessageList messages) {
    for (MessagePtr& message : messages) {
        read_.push_back(message->Status != kStatusUnread);
        // Public messages never need the key, whatever the record says.
        if (marked_ && isPublic(*message))
            message->bIsNeedKey = false;
        messages_.push_back(std::move(message));
    }
}

// "（已过期 2024-06-10）" after the title of an expired message.
QString expiryMark(const Message& message) {
    if (!message.bExpired)
        return QString();
    const DateTime& at = message.ExpireTime;
    return QStringLiteral("（已过期 %1-%2-%3）")
        .arg(at.year, 4, 10, QLatin1Char('0'))
        .arg(at.month, 2, 10, QLatin1Char('0'))
        .arg(at.day, 2, 10, QLatin1Char('0'));
}

QString MessageTitleModel::title(const Message& message) const {
    if (!marked_)
        return text(message.sTitle) + expiryMark(message);
    return (isPublic(message) ? QStringLiteral("[公共] ") : QStringLiteral("[私有] ")) +
           text(message.sTitle) + expiryMark(message);
}

unsigned MessageTitleModel::colour(const Message& message) const {
    if (message.bExpired)
        return kGrey;
    if (marked_)
        return isPublic(message) ? kBlue : kBlack;
    return message.bIsNeedKey ? kBlue : kBlack;
}
