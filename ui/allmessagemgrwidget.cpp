/*
 * Lists message counts in a table: row 0 is the public messages, each later row one certificate
 * from the store, ordered by certOrder_. Each row's check item holds its certificate pointer, null
 * for the public row, and certOfRow reads it back for opening and deleting. Deleting collects the
 * checked rows' trust ids, asks for confirmation, removes every message of each id, rebuilds the
 * table and tells the application that tables changed. The sort buttons and slotUpdateMsgList both
 * end in fillTable, so every change shows as a full rebuild.
 */
#include "ui/allmessagemgrwidget.h"

#include "base/textcodec.h"
#include "store/messagestore.h"
#include "ui/appoperations.h"
#include "ui/mgrtable.h"
#include "ui/modalbox.h"
#include "ui_allmessagemgrwidget.h"

namespace {

// Upper bound on certificates read for the table; any beyond it get no row.
constexpr Int kCertLimit = 10000;
// Column order must match the five widths given to mgrtable::setUp, one per column.
enum Column { ColCheck = 0, ColName, ColTotal, ColUnread, ColNeedKey };

} // namespace

AllMessageMgrWidget::AllMessageMgrWidget(QWidget* parent)
    : QWidget(parent), ui_(std::make_unique<Ui::AllMessageMgrWidget>()) {
    ui_->setupUi(this);
    connect(ui_->tblMsgInfo, &QTableWidget::cellDoubleClicked, this,
            &AllMessageMgrWidget::slotCellDoubleClicked);
    connect(ui_->cbSelectAll, &QCheckBox::clicked, this, &AllMessageMgrWidget::slotSelectAll);
    connect(ui_->btnDelSel, &QPushButton::clicked, this, &AllMessageMgrWidget::slotDeleteSelect);
    connect(ui_->buttonGroup, &QButtonGroup::buttonClicked, this,
            &AllMessageMgrWidget::slotShowOptionChannge);
    mgrtable::setUp(ui_->tblMsgInfo, {24, 270, 100, 100, 120});
    mgrtable::styleHeader(ui_->tblMsgInfo);
    fillTable();
}

AllMessageMgrWidget::~AllMessageMgrWidget() = default;

// All counts come from one pass over the messages: three counting queries per
// certificate would each read the whole table.
void AllMessageMgrWidget::fillTable() {
    CertList certs;
    // Keyed by trust id; operator[] below inserts default counts for a trust id that has no entry
    // instead of failing.
    std::map<string_t, MessageStore::TrustIdCounts> counts;
    {
        MessageStore store;
        store.ListCerts(certs, kCertLimit, certOrder_);
        store.CountMessagesByTrustId(counts);
    }
    QTableWidget* table = ui_->tblMsgInfo;
    mgrtable::FillGuard guard(table);
    table->clearContents();
    // One extra row for the public messages: with 3 certificates the table gets 4 rows,
    // certificates at rows 1 to 3.
    table->setRowCount(static_cast<int>(certs.size()) + 1);
    const MessageStore::TrustIdCounts& pub = counts[kPublicTrustId];
    // A null CertPtr marks the public row, so certOfRow returns null for it and deletion maps it
    // to kPublicTrustId; need-key has no number here, only "-".
    fillCells(0, QVariant::fromValue(CertPtr()), QStringLiteral("公共消息"), pub.total, pub.unread,
              QStringLiteral("-"));
    for (size_t i = 0; i < certs.size(); ++i) {
        const CertPtr& cert = certs[i];
        const MessageStore::TrustIdCounts& c = counts[cert->sTrustId];
        fillCells(static_cast<int>(i) + 1, QVariant::fromValue(cert),
                  textcodec::fromNarrow(cert->sCn), c.total, c.unread, QString::number(c.needKey));
    }
}

void AllMessageMgrWidget::fillCells(int row, const QVariant& record, const QString& name,
                                    uInt total, uInt unread, const QString& needKey) {
    QTableWidget* table = ui_->tblMsgInfo;
    table->setItem(row, ColCheck, mgrtable::newCheckItem(record));
    table->setItem(row, ColName, mgrtable::newTextItem(name));
    table->setItem(row, ColTotal, mgrtable::newTextItem(QString::number(total), true));
    table->setItem(row, ColUnread, mgrtable::newTextItem(QString::number(unread), true));
    table->setItem(row, ColNeedKey, mgrtable::newTextItem(needKey, true));
}

CertPtr AllMessageMgrWidget::certOfRow(int row) const {
    const QTableWidgetItem* item = ui_->tblMsgInfo->item(row, ColCheck);
    // A missing item also yields a null certificate, the same as the public row.
    return item ? item->data(Qt::UserRole).value<CertPtr>() : CertPtr();
}

void AllMessageMgrWidget::slotCellDoubleClicked(int row, int) {
    // A double-click on the public row passes a null certificate.
    if (AppOperations* app = AppOperations::instance())
        app->showCertMessageMgr(certOfRow(row));
}

void AllMessageMgrWidget::slotSelectAll(bool checked) {
    mgrtable::setAllChecked(ui_->tblMsgInfo, checked);
}

// The trust ids are taken before the question: a fetch that ends while it is open
// rebuilds the table, and the row numbers then name other certificates.
void AllMessageMgrWidget::slotDeleteSelect() {
    std::vector<string_t> trustIds;
    for (int row : mgrtable::checkedRows(ui_->tblMsgInfo)) {
        const CertPtr cert = certOfRow(row);
        // The public row deletes by the public trust id.
        trustIds.push_back(cert ? cert->sTrustId : string_t(kPublicTrustId));
    }
    if (trustIds.empty()) {
        modalbox::notice(this, QStringLiteral("您没有选择消息！"));
        return;
    }
    modalbox::confirmDeletion(this, QStringLiteral("确定删除选中证书的所有消息，删除后不可恢复？"),
                              [this, trustIds] { deleteMessagesOf(trustIds); });
}

void AllMessageMgrWidget::deleteMessagesOf(const std::vector<string_t>& trustIds) {
    {
        MessageStore store;
        for (const string_t& trustId : trustIds)
            store.DeleteMessagesOfTrustId(trustId);
    }
    // Rebuilt only after the store is closed, so the counts reflect the deletions.
    fillTable();
    if (AppOperations* app = AppOperations::instance())
        app->notifyTablesChanged();
}

// A chosen order replaces a header the user sorted by, or the choice would not show.
void AllMessageMgrWidget::slotShowOptionChannge(QAbstractButton* button) {
    // A button other than these two leaves the order unchanged but still clears the header sort
    // and refills.
    if (button == ui_->rbSortByUseTime)
        certOrder_ = MessageStore::OrderByLastUse;
    else if (button == ui_->rbSortByName)
        certOrder_ = MessageStore::OrderByCn;
    mgrtable::clearHeaderSort(ui_->tblMsgInfo);
    fillTable();
}

// The int argument is ignored; any update rebuilds the whole table.
void AllMessageMgrWidget::slotUpdateMsgList(int) {
    fillTable();
}
