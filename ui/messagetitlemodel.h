#pragma once

#include "store/messagesearch.h"
#include "store/records.h"

#include <QAbstractListModel>
#include <QIcon>
#include <cstdint>
#include <vector>

// The listed messages, one row each, in the order the store returned them; expired
// ones too, greyed and marked with their expiry date. Texts
// and icons are made when a row is painted, so a rebuild costs only the query.
class MessageTitleModel : public QAbstractListModel {
public:
    // The height of a row, as of the certificate list beside it.
    static constexpr int kItemHeight = 30;

    explicit MessageTitleModel(QObject* parent);

    // marked: each title says whether the message is public or private, as in single
    // mode, for lists that mix both.
    void reset(MessageList messages, bool marked);
    // The messages of a search's matches, in list order, read a screen at a time: the
    // first screen now, the rest as the view scrolls to the end (fetchMore).
    void resetPaged(messagesearch::Matches matches, bool marked);
    // The row of the message with this row id among the rows read, or -1.
    int rowOf(uInt mid) const;
    // The pane has marked the record read; the icon follows.
    void setRead(const QModelIndex& index);

    bool canFetchMore(const QModelIndex& parent) const override;
    void fetchMore(const QModelIndex& parent) override;
    int rowCount(const QModelIndex& parent = QModelIndex()) const override;
    QVariant data(const QModelIndex& index, int role) const override;

private:
    // Reads the next screen of the matches; messages deleted since the search are
    // left out.
    void readScreen();
    void append(MessageList messages);
    QString title(const Message& message) const;
    unsigned colour(const Message& message) const;

    bool marked_ = false;
    QIcon readIcon_;
    QIcon unreadIcon_;
    MessageList messages_;
    // The read icon per row, apart from the record.
    std::vector<bool> read_;
    // The matches of a paged list, and how far they have been read.
    messagesearch::Matches matches_;
};
