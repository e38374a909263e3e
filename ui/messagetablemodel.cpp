/*
 * Keeps one Row per message: the message, its title decoded once, its position in the given list
 * and its check mark. data() answers each role from a Row through cellText and cellColour. setData
 * edits only the check mark. sort copies the rows, orders the copy, and reorder installs it,
 * moving persistent indexes by matching each row's given position.
 */
#include "ui/messagetablemodel.h"

#include "base/textcodec.h"
#include "ui/mgrtable.h"

#include <QBrush>
#include <QColor>
#include <QFont>
#include <algorithm>

namespace {

// The read column always shows this dot and only its colour tells the state. The key column shows
// it only for messages that need a key.
const QString kDot = QStringLiteral("●");

} // namespace

MessageTableModel::MessageTableModel(QObject* parent) : QAbstractTableModel(parent) {}

void MessageTableModel::setMessages(const MessageList& messages) {
    beginResetModel();
    rows_.clear();
    rows_.reserve(messages.size());
    // Numbers rows 0..n-1 in list order; reorder uses these as indexes into newRowOfGiven, so they
    // must stay unique and dense.
    int given = 0;
    for (const MessagePtr& message : messages)
        rows_.push_back({message, textcodec::fromNarrow(message->sTitle), given++, false});
    endResetModel();
}

MessagePtr MessageTableModel::messageAt(int row) const {
    // A row out of range yields nullptr rather than failing.
    return row >= 0 && row < static_cast<int>(rows_.size()) ? rows_[row].message : nullptr;
}

bool MessageTableModel::isChecked(int row) const {
    return row >= 0 && row < static_cast<int>(rows_.size()) && rows_[row].checked;
}

void MessageTableModel::setAllChecked(bool checked) {
    for (Row& row : rows_)
        row.checked = checked;
    // With no rows, index(rowCount() - 1, …) would be invalid, so nothing is announced.
    if (!rows_.empty())
        Q_EMIT dataChanged(index(0, ColCheck), index(rowCount() - 1, ColCheck),
                           {Qt::CheckStateRole});
}

QList<int> MessageTableModel::checkedRows() const {
    QList<int> checked;
    for (int row = 0; row < rowCount(); ++row)
        if (rows_[row].checked)
            checked << row;
    return checked;
}

int MessageTableModel::rowCount(const QModelIndex& parent) const {
    return parent.isValid() ? 0 : static_cast<int>(rows_.size());
}

int MessageTableModel::columnCount(const QModelIndex& parent) const {
    return parent.isValid() ? 0 : ColumnCount;
}

QVariant MessageTableModel::data(const QModelIndex& index, int role) const {
    if (!index.isValid() || index.row() >= rowCount())
        return {};
    const Row& row = rows_[index.row()];
    switch (role) {
    case Qt::DisplayRole:
        return cellText(row, index.column());
    case Qt::ForegroundRole:
        return cellColour(row, index.column());
    case Qt::TextAlignmentRole:
        if (index.column() == ColRead || index.column() == ColNeedKey)
            return QVariant::fromValue(Qt::Alignment(Qt::AlignCenter));
        return {};
    case Qt::CheckStateRole:
        if (index.column() == ColCheck)
            return row.checked ? Qt::Checked : Qt::Unchecked;
        return {};
    case Qt::UserRole:
        // Only the check column carries the message itself, for callers that read it back through
        // the model.
        if (index.column() == ColCheck)
            return QVariant::fromValue(row.message);
        return {};
    default:
        return {};
    }
}

QVariant MessageTableModel::cellText(const Row& row, int column) const {
    switch (column) {
    case ColTitle:
        return row.title;
    case ColRead:
        return kDot;
    case ColNeedKey:
        // A dash marks a message that needs no key, so the column never looks empty.
        return row.message->bIsNeedKey ? kDot : QStringLiteral("-");
    default:
        return {};
    }
}

QVariant MessageTableModel::cellColour(const Row& row, int column) const {
    if (column == ColRead)
        return QBrush(row.message->Status == kStatusRead ? QColor(0, 128, 0) : QColor(255, 0, 0));
    if (column == ColNeedKey && row.message->bIsNeedKey)
        return QBrush(QColor(0, 0, 255));
    return {};
}

bool MessageTableModel::setData(const QModelIndex& index, const QVariant& value, int role) {
    // Other columns and roles are refused with false, so a view cannot edit the title or the dots.
    if (!index.isValid() || index.column() != ColCheck || role != Qt::CheckStateRole)
        return false;
    // Only Qt::Checked sets the mark; Qt::PartiallyChecked counts as unchecked.
    rows_[index.row()].checked = value.value<Qt::CheckState>() == Qt::Checked;
    Q_EMIT dataChanged(index, index, {Qt::CheckStateRole});
    return true;
}

QVariant MessageTableModel::headerData(int section, Qt::Orientation orientation, int role) const {
    if (orientation != Qt::Horizontal)
        return QAbstractTableModel::headerData(section, orientation, role);
    static const QString kHeaders[ColumnCount] = {
        QString(), QStringLiteral("标题"), QStringLiteral("是否查看"), QStringLiteral("插Key查看")};
    // Guards the kHeaders lookup against sections outside 0..ColumnCount-1.
    if (section < 0 || section >= ColumnCount)
        return {};
    switch (role) {
    case Qt::DisplayRole:
        return kHeaders[section];
    case Qt::FontRole:
        return mgrtable::headerFont();
    case Qt::TextAlignmentRole:
        return QVariant::fromValue(Qt::Alignment(Qt::AlignCenter));
    case Qt::BackgroundRole:
        // Only the title header is highlighted.
        if (section == ColTitle)
            return QBrush(mgrtable::highlightedHeaderColor(), Qt::SolidPattern);
        return {};
    default:
        return {};
    }
}

Qt::ItemFlags MessageTableModel::flags(const QModelIndex& index) const {
    if (!index.isValid())
        return Qt::NoItemFlags;
    Qt::ItemFlags flags = Qt::ItemIsEnabled | Qt::ItemIsSelectable;
    if (index.column() == ColCheck)
        flags |= Qt::ItemIsUserCheckable;
    return flags;
}

// Orders by what a column shows: its text, or for the dots the state they stand for.
bool MessageTableModel::lessThan(const Row& a, const Row& b, int column) {
    switch (column) {
    case ColCheck:
        // false orders before true, so ascending puts unchecked rows first.
        return a.checked < b.checked;
    case ColTitle:
        return a.title < b.title;
    case ColRead:
        // Compares "is read" flags: ascending lists unread messages before read ones.
        return (a.message->Status == kStatusRead) < (b.message->Status == kStatusRead);
    case ColNeedKey:
        return a.message->bIsNeedKey < b.message->bIsNeedKey;
    default:
        // Columns without a key of their own fall back to the given order.
        return a.given < b.given;
    }
}

void MessageTableModel::sort(int column, Qt::SortOrder order) {
    std::vector<Row> sorted = rows_;
    // Given positions are unique, so a plain sort restores the original order exactly.
    if (column < 0 || column >= ColumnCount) {
        std::sort(sorted.begin(), sorted.end(),
                  [](const Row& a, const Row& b) { return a.given < b.given; });
    } else if (order == Qt::AscendingOrder) {
        // stable_sort keeps the rows' current order among equal keys, so sorting by one column
        // after another nests the orders.
        std::stable_sort(sorted.begin(), sorted.end(),
                         [column](const Row& a, const Row& b) { return lessThan(a, b, column); });
    } else {
        // Descending swaps the arguments instead of reversing the result, so ties still keep their
        // current order.
        std::stable_sort(sorted.begin(), sorted.end(),
                         [column](const Row& a, const Row& b) { return lessThan(b, a, column); });
    }
    reorder(sorted);
}

// Persistent indexes (the current row, the selection) move with their rows.
void MessageTableModel::reorder(const std::vector<Row>& sorted) {
    Q_EMIT layoutAboutToBeChanged({}, QAbstractItemModel::VerticalSortHint);
    // Maps a given position to its row after sorting. For example, if sorted holds given positions
    // [2, 0, 1], then newRowOfGiven becomes [1, 2, 0].
    std::vector<int> newRowOfGiven(rows_.size());
    for (size_t i = 0; i < sorted.size(); ++i)
        newRowOfGiven[sorted[i].given] = static_cast<int>(i);
    const QModelIndexList before = persistentIndexList();
    QModelIndexList after;
    after.reserve(before.size());
    for (const QModelIndex& old : before)
        after << index(newRowOfGiven[rows_[old.row()].given], old.column());
    rows_ = sorted;
    changePersistentIndexList(before, after);
    Q_EMIT layoutChanged({}, QAbstractItemModel::VerticalSortHint);
}
