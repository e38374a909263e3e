#pragma once

#include "store/records.h"

#include <QWidget>
#include <memory>
#include <vector>

class QAbstractButton;

namespace Ui {
class AllMessageMgrWidget;
}

// The message overview: a row for the public messages, then one per remembered
// certificate, with its numbers of messages, unread messages and messages that need
// the key. Checked rows can have all their messages deleted; a double-click opens the
// message management of the row's certificate.
class AllMessageMgrWidget : public QWidget {
    Q_OBJECT

public:
    explicit AllMessageMgrWidget(QWidget* parent = nullptr);
    ~AllMessageMgrWidget() override;

public Q_SLOTS:
    void slotCellDoubleClicked(int row, int column);
    void slotSelectAll(bool checked);
    void slotDeleteSelect();
    void slotShowOptionChannge(QAbstractButton* button);
    void slotUpdateMsgList(int);

private:
    void fillTable();
    void fillCells(int row, const QVariant& record, const QString& name, uInt total, uInt unread,
                   const QString& needKey);
    // Null for the public row.
    CertPtr certOfRow(int row) const;
    void deleteMessagesOf(const std::vector<string_t>& trustIds);

    std::unique_ptr<Ui::AllMessageMgrWidget> ui_;
    // MessageStore::CertOrder; none until a radio button is clicked.
    Int certOrder_ = 0;
};
