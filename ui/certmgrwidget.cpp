/*
 * Lists the remembered certificates in a QTableWidget, one row each with a check box, the name and
 * the last use. They are ordered by last use and capped by the number typed in the field. Each
 * row's check item carries its CertPtr in UserRole data, which certOfRow reads back for deletion.
 * The cap button, a certificate-table update and a deletion all rebuild the whole table through
 * fillTable().
 */
#include "ui/certmgrwidget.h"

#include "base/textcodec.h"
#include "store/messagestore.h"
#include "ui/appoperations.h"
#include "ui/mgrtable.h"
#include "ui/modalbox.h"
#include "ui_certmgrwidget.h"

#include <limits>

namespace {

enum Column { ColCheck = 0, ColName, ColLastUse };

} // namespace

CertMgrWidget::CertMgrWidget(QWidget* parent)
    : QWidget(parent), ui_(std::make_unique<Ui::CertMgrWidget>()) {
    ui_->setupUi(this);
    connect(ui_->cbSelectAll, &QCheckBox::clicked, this, &CertMgrWidget::slotSelectAll);
    connect(ui_->btnDelSel, &QPushButton::clicked, this, &CertMgrWidget::slotDeleteSelect);
    connect(ui_->btnSetMaxRow, &QPushButton::clicked, this, &CertMgrWidget::slotSetMaxShowNumber);
    mgrtable::setUp(ui_->tblCertList, {24, 300, 180});
    mgrtable::styleHeader(ui_->tblCertList);
    fillTable();
}

CertMgrWidget::~CertMgrWidget() = default;

QString CertMgrWidget::lastUseText(const DateTime& time) {
    return QString::asprintf("%04d-%02d-%02d %02d:%02d:%02d", time.year, time.month, time.day,
                             time.hour, time.minute, time.second);
}

Int CertMgrWidget::maxCertNumber() const {
    bool ok = false;
    const uint number = ui_->leMaxCertNum->text().toUInt(&ok);
    if (!ok)
        return 0;
    // toUInt leaves ok false for text that is no unsigned number. A number past Int's maximum is
    // clamped to that maximum rather than wrapping.
    return static_cast<Int>(std::min<uint>(number, std::numeric_limits<Int>::max()));
}

void CertMgrWidget::fillTable() {
    CertList certs;
    MessageStore().ListCerts(certs, maxCertNumber(), MessageStore::OrderByLastUse);
    QTableWidget* table = ui_->tblCertList;
    mgrtable::FillGuard guard(table);
    // The old items are dropped and the row count is set before fillRow runs, so each setItem
    // lands in a row that exists.
    table->clearContents();
    table->setRowCount(static_cast<int>(certs.size()));
    for (size_t i = 0; i < certs.size(); ++i)
        fillRow(static_cast<int>(i), certs[i]);
}

void CertMgrWidget::fillRow(int row, const CertPtr& cert) {
    QTableWidget* table = ui_->tblCertList;
    table->setItem(row, ColCheck, mgrtable::newCheckItem(QVariant::fromValue(cert)));
    table->setItem(row, ColName, mgrtable::newTextItem(textcodec::fromNarrow(cert->sCn)));
    table->setItem(row, ColLastUse, mgrtable::newTextItem(lastUseText(cert->LastUseTime)));
}

void CertMgrWidget::slotSelectAll(bool checked) {
    mgrtable::setAllChecked(ui_->tblCertList, checked);
}

// The ids are taken before the question: a key read while it is open rebuilds the
// table, and the row numbers then name other certificates.
void CertMgrWidget::slotDeleteSelect() {
    IdList ids;
    for (int row : mgrtable::checkedRows(ui_->tblCertList))
        if (const auto cert = certOfRow(row))
            ids.push_back(cert->uCID);
    if (ids.empty()) {
        modalbox::notice(this, QStringLiteral("您没有选择证书！"));
        return;
    }
    modalbox::confirmDeletion(this, QStringLiteral("确定删除选中的证书？"),
                              [this, ids] { deleteCerts(ids); });
}

CertPtr CertMgrWidget::certOfRow(int row) const {
    const QTableWidgetItem* item = ui_->tblCertList->item(row, ColCheck);
    // A row without a check item yields a null CertPtr, which slotDeleteSelect skips.
    return item ? item->data(Qt::UserRole).value<CertPtr>() : CertPtr();
}

void CertMgrWidget::deleteCerts(const IdList& ids) {
    if (AppOperations* app = AppOperations::instance())
        app->deleteCerts(ids);
    // The table is rebuilt directly after AppOperations::deleteCerts, which tells the open
    // windows.
    fillTable();
}

void CertMgrWidget::slotSetMaxShowNumber() {
    fillTable();
}

void CertMgrWidget::slotUpdateCertList(int) {
    fillTable();
}
