#pragma once

#include <QList>
#include <QString>
#include <QVariant>
#include <initializer_list>

class QFont;
class QTableView;
class QTableWidget;
class QTableWidgetItem;

// The look and the check-box column that the management tables share. A row's
// record lives in its column-0 item, so it follows the row when a header click
// reorders the rows.
namespace mgrtable {

QFont headerFont();
// Background of the column-1 header.
QColor highlightedHeaderColor();

// No editing, header sections fixed in place, column widths, sorting by header click
// with no section sorted at first.
void setUp(QTableView* table, std::initializer_list<int> widths);
// Header font and alignment on every header item; highlight on column 1.
void styleHeader(QTableWidget* table);

// An unchecked check box carrying the row's record.
QTableWidgetItem* newCheckItem(const QVariant& record);
// Read-only text, centred horizontally when asked.
QTableWidgetItem* newTextItem(const QString& text, bool centred = false);

QList<int> checkedRows(const QTableWidget* table);
void setAllChecked(QTableWidget* table, bool checked);

// Fills a table row by row with sorting off, then sorts again as the user last asked
// (a header click survives a rebuild).
class FillGuard {
public:
    explicit FillGuard(QTableWidget* table);
    ~FillGuard();
    FillGuard(const FillGuard&) = delete;
    FillGuard& operator=(const FillGuard&) = delete;

private:
    QTableWidget* table_;
};

// Forgets the header the user sorted by, so the rows keep the order they are filled in.
void clearHeaderSort(QTableView* table);

} // namespace mgrtable
