/*
 * Shows one certificate's messages, or the public ones, in a checkable table backed by
 * MessageTableModel. Every change refills the table through fillTable(), which reads MessageStore
 * again and reapplies the header's sort. A change can be a filter button, a deletion or a list
 * update. Rows are mapped back to messages through the check column's UserRole data, so opening
 * and deleting work by message rather than by row. Deletions go through AppOperations, and this
 * window then refills its own table.
 */
#include "ui/certmessagemgrwidget.h"

#include "store/messagestore.h"
#include "ui/appoperations.h"
#include "ui/messagetablemodel.h"
#include "ui/mgrtable.h"
#include "ui/modalbox.h"
#include "ui_certmessagemgrwidget.h"

#include <QHeaderView>

CertMessageMgrWidget::CertMessageMgrWidget(CertPtr cert, QWidget* parent)
    : QWidget(parent), ui_(std::make_unique<Ui::CertMessageMgrWidget>()),
      model_(new MessageTableModel(this)), cert_(std::move(cert)) {
    ui_->setupUi(this);
    ui_->tblMessage->setModel(model_);
    connect(ui_->tblMessage, &QTableView::doubleClicked, this, [this](const QModelIndex& index) {
        slotCellDoubleClicked(index.row(), index.column());
    });
    connect(ui_->cbSelectAll, &QCheckBox::clicked, this, &CertMessageMgrWidget::slotSelectAll);
    connect(ui_->btnDelSel, &QPushButton::clicked, this, &CertMessageMgrWidget::slotDeleteSelect);
    connect(ui_->buttonGroup, &QButtonGroup::buttonClicked, this,
            &CertMessageMgrWidget::slotShowOptionChannge);
    mgrtable::setUp(ui_->tblMessage, {24, 400, 80, 80});
    fillTable();
}

CertMessageMgrWidget::~CertMessageMgrWidget() = default;

// After a rebuild the rows come in publication order again unless the user sorted by
// a header; that sort is applied anew.
void CertMessageMgrWidget::fillTable() {
    model_->setMessages(listMessages());
    const QHeaderView* header = ui_->tblMessage->horizontalHeader();
    if (header->sortIndicatorSection() >= 0)
        model_->sort(header->sortIndicatorSection(), header->sortIndicatorOrder());
}

// The filters only apply to a certificate's messages; the public list is unfiltered.
MessageList CertMessageMgrWidget::listMessages() const {
    MessageList messages;
    MessageStore store;
    if (cert_)
        store.ListMessagesOfCert(cert_, messages, filter_, statusFilter_);
    else
        store.ListPublicMessages(messages);
    return messages;
}

MessagePtr CertMessageMgrWidget::messageOfRow(int row) const {
    // For a row out of range, index() gives an invalid index. Its empty data converts to a null
    // MessagePtr, which the callers skip.
    return model_->index(row, MessageTableModel::ColCheck).data(Qt::UserRole).value<MessagePtr>();
}

void CertMessageMgrWidget::slotCellDoubleClicked(int row, int) {
    const MessagePtr message = messageOfRow(row);
    AppOperations* app = AppOperations::instance();
    if (app && message)
        app->showMessageView(message);
}

void CertMessageMgrWidget::slotSelectAll(bool checked) {
    model_->setAllChecked(checked);
}

// The ids are taken before the question: a fetch that ends while it is open rebuilds
// the table, and the row numbers then name other messages.
void CertMessageMgrWidget::slotDeleteSelect() {
    IdList ids;
    for (int row : model_->checkedRows())
        if (const MessagePtr message = messageOfRow(row))
            ids.push_back(message->uMID);
    // This covers nothing checked, and also only checked rows that carry no message; the user gets
    // a notice instead of the question.
    if (ids.empty()) {
        modalbox::notice(this, QStringLiteral("您没有选择消息！"));
        return;
    }
    modalbox::confirmDeletion(this, QStringLiteral("确定删除选中的消息？"),
                              [this, ids] { deleteMessages(ids); });
}

void CertMessageMgrWidget::deleteMessages(const IdList& ids) {
    if (AppOperations* app = AppOperations::instance())
        app->deleteMessages(ids);
    // The own table is rebuilt right away. notifyTablesChanged then tells the open windows that
    // both tables changed.
    fillTable();
    if (AppOperations* app = AppOperations::instance())
        app->notifyTablesChanged();
}

void CertMessageMgrWidget::slotShowOptionChannge(QAbstractButton* button) {
    // The All and Private buttons change only the filter kind, and statusFilter_ keeps its unread
    // value. Any other button refills with the filters unchanged.
    if (button == ui_->rbShowAll) {
        filter_ = MessageStore::FilterNone;
    } else if (button == ui_->rbShowNotRead) {
        filter_ = MessageStore::FilterStatus;
        statusFilter_ = kStatusUnread;
    } else if (button == ui_->rbShowNeedKey) {
        filter_ = MessageStore::FilterPrivate;
    }
    fillTable();
}

void CertMessageMgrWidget::slotUpdateMsgList(int) {
    fillTable();
}
