#pragma once

#include "store/records.h"

#include <QAbstractTableModel>
#include <QString>
#include <vector>

// The rows of the certificate message table: a check box carrying the message, the
// title, a read dot and a key dot. A model rather than a table of items, because one
// certificate may hold tens of thousands of messages. Sorting moves whole rows, so a
// check mark and a message stay together.
class MessageTableModel : public QAbstractTableModel {
    Q_OBJECT

public:
    enum Column { ColCheck = 0, ColTitle, ColRead, ColNeedKey, ColumnCount };

    explicit MessageTableModel(QObject* parent = nullptr);

    // Replaces every row; the check marks are lost.
    void setMessages(const MessageList& messages);
    MessagePtr messageAt(int row) const;
    bool isChecked(int row) const;
    void setAllChecked(bool checked);
    QList<int> checkedRows() const;

    int rowCount(const QModelIndex& parent = QModelIndex()) const override;
    int columnCount(const QModelIndex& parent = QModelIndex()) const override;
    QVariant data(const QModelIndex& index, int role = Qt::DisplayRole) const override;
    bool setData(const QModelIndex& index, const QVariant& value, int role) override;
    QVariant headerData(int section, Qt::Orientation orientation,
                        int role = Qt::DisplayRole) const override;
    Qt::ItemFlags flags(const QModelIndex& index) const override;
    // Column -1 restores the order the messages were given in.
    void sort(int column, Qt::SortOrder order = Qt::AscendingOrder) override;

private:
    struct Row {
        MessagePtr message;
        QString title;
        int given = 0; // position in the list handed to setMessages
        bool checked = false;
    };

    QVariant cellText(const Row& row, int column) const;
    QVariant cellColour(const Row& row, int column) const;
    static bool lessThan(const Row& a, const Row& b, int column);
    void reorder(const std::vector<Row>& sorted);

    std::vector<Row> rows_;
};
