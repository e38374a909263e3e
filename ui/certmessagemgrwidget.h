#pragma once

#include "store/records.h"

#include <QWidget>
#include <memory>

class MessageTableModel;
class QAbstractButton;

namespace Ui {
class CertMessageMgrWidget;
}

// The messages of one certificate (or the public messages), filtered by read state
// or by private content; checked messages can be deleted and a double-click opens
// one in the message view.
class CertMessageMgrWidget : public QWidget {
    Q_OBJECT

public:
    // A null certificate stands for the public messages.
    explicit CertMessageMgrWidget(CertPtr cert, QWidget* parent = nullptr);
    ~CertMessageMgrWidget() override;

    MessageTableModel* model() const { return model_; }

Q_SIGNALS:
    void sigUpdateWindowData();

public Q_SLOTS:
    void slotCellDoubleClicked(int row, int column);
    void slotSelectAll(bool checked);
    void slotDeleteSelect();
    void slotShowOptionChannge(QAbstractButton* button);
    void slotUpdateMsgList(int);

private:
    void fillTable();
    MessageList listMessages() const;
    MessagePtr messageOfRow(int row) const;
    void deleteMessages(const IdList& ids);

    std::unique_ptr<Ui::CertMessageMgrWidget> ui_;
    MessageTableModel* model_;
    CertPtr cert_;
    // MessageStore::Filter, used as a bit mask.
    Int filter_ = 0;
    Int statusFilter_ = kStatusUnread;
};
