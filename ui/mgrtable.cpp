/*
 * Gives the management tables their shared look and check-box column. setUp fixes editing, column
 * widths and sorting on a view, styleHeader and the two item factories shape a table widget's
 * header and cells, and checkedRows and setAllChecked read and set the check boxes in column 0.
 * FillGuard wraps a fill: it turns sorting and repaints off for its lifetime and back on when
 * destroyed, so the rows are sorted once, by the header's current indicator.
 */
#include "ui/mgrtable.h"

#include "ui/uiresources.h"

#include <QFont>
#include <QHeaderView>
#include <QTableWidget>

namespace mgrtable {

QFont headerFont() {
    QFont font;
    font.setFamilies(uiFontFamilies());
    font.setBold(false);
    font.setWeight(QFont::Normal);
    return font;
}

QColor highlightedHeaderColor() {
    return QColor(170, 255, 255);
}

// Widths go to columns 0, 1, 2… in order, and columns past the list keep theirs. clearHeaderSort
// runs before sorting is enabled, so enabling it sorts by no section and the rows keep their fill
// order.
void setUp(QTableView* table, std::initializer_list<int> widths) {
    table->setEditTriggers(QAbstractItemView::NoEditTriggers);
    table->horizontalHeader()->setSectionsMovable(false);
    int column = 0;
    for (int width : widths)
        table->setColumnWidth(column++, width);
    clearHeaderSort(table);
    table->setSortingEnabled(true);
}

void styleHeader(QTableWidget* table) {
    for (int column = 0; column < table->columnCount(); ++column) {
        QTableWidgetItem* item = table->horizontalHeaderItem(column);
        // A header with no item gets one, so every column is styled even when the form named none.
        if (!item) {
            item = new QTableWidgetItem();
            table->setHorizontalHeaderItem(column, item);
        }
        item->setFont(headerFont());
        item->setTextAlignment(Qt::AlignCenter);
        if (column == 1)
            item->setBackground(QBrush(highlightedHeaderColor(), Qt::SolidPattern));
    }
}

QTableWidgetItem* newCheckItem(const QVariant& record) {
    auto* item = new QTableWidgetItem();
    item->setFlags(Qt::ItemIsEnabled | Qt::ItemIsSelectable | Qt::ItemIsUserCheckable);
    item->setCheckState(Qt::Unchecked);
    item->setData(Qt::UserRole, record);
    return item;
}

QTableWidgetItem* newTextItem(const QString& text, bool centred) {
    auto* item = new QTableWidgetItem(text);
    item->setFlags(Qt::ItemIsEnabled | Qt::ItemIsSelectable);
    if (centred)
        item->setTextAlignment(Qt::AlignCenter);
    return item;
}

// Row indices are the current display order, after any sort; a row with no column-0 item counts as
// unchecked.
QList<int> checkedRows(const QTableWidget* table) {
    QList<int> rows;
    for (int row = 0; row < table->rowCount(); ++row) {
        const QTableWidgetItem* item = table->item(row, 0);
        if (item && item->checkState() == Qt::Checked)
            rows << row;
    }
    return rows;
}

void setAllChecked(QTableWidget* table, bool checked) {
    const Qt::CheckState state = checked ? Qt::Checked : Qt::Unchecked;
    for (int row = 0; row < table->rowCount(); ++row) {
        if (QTableWidgetItem* item = table->item(row, 0))
            item->setCheckState(state);
    }
}

// Sorting off while rows are added stops each new cell from re-sorting the partly filled table.
FillGuard::FillGuard(QTableWidget* table) : table_(table) {
    table_->setSortingEnabled(false);
    table_->setUpdatesEnabled(false);
}

FillGuard::~FillGuard() {
    table_->setSortingEnabled(true);
    table_->setUpdatesEnabled(true);
}

void clearHeaderSort(QTableView* table) {
    table->horizontalHeader()->setSortIndicator(-1, Qt::AscendingOrder);
}

} // namespace mgrtable
