#include "ui/allmessageviewwidget.h"

#include "base/textcodec.h"
#include "device/currentdevice.h"
#include "store/messagestore.h"
#include "ui/appoperations.h"
#include "ui/messagetitlemodel.h"
#include "ui/messageviewwidget.h"
#include "ui/outsidetext.h"
#include "ui/uiresources.h"
#include "ui_allmessageviewwidget.h"

#include <QIcon>
#include <QListWidgetItem>
#include <QTimer>
#include <vector>

namespace {

constexpr int kSingleModeShift = 300;
constexpr Int kCertListLimit = 10000;
constexpr Int kDeviceTaskType = 0;

// Titles and certificate names are the sender's: one plain line each.
QString text(const string_t& narrow) {
    return outsidetext::forLabel(textcodec::fromNarrow(narrow));
}

} // namespace

AllMessageViewWidget::AllMessageViewWidget(CertPtr cert, bool singleMode, QWidget* parent)
    : QWidget(parent), ui_(std::make_unique<Ui::AllMessageViewWidget>()), singleMode_(singleMode) {
    initUiResources();
    ui_->setupUi(this);
    titles_ = new MessageTitleModel(this);
    ui_->listMsgTitle->setModel(titles_);
    // The message shown may be among the rows a scroll reads in.
    connect(titles_, &QAbstractItemModel::rowsInserted, this, [this] {
        if (!currentItem_.isValid())
            findShownMessage();
    });
    setUpPane();
    setUpSearch();
    listTitle_ = ui_->label_2->text();
    if (singleMode_)
        arrangeSingleMode();
    connectLists();
    showCurrentKeyCn();
    if (singleMode_) {
        fillMsgList(AllMessages, nullptr);
        return;
    }
    fillCertList();
    fillMsgList(MessagesOfCert, cert ? cert : firstCert());
}

AllMessageViewWidget::~AllMessageViewWidget() = default;

void AllMessageViewWidget::setUpPane() {
    pane_ = new MessageViewWidget(nullptr, this);
    connect(pane_, &MessageViewWidget::sigMsgRead, this,
            &AllMessageViewWidget::slotUpdateMsgItemIcon);
    pane_->move(306, 253);
    pane_->setPaneMode(MessageViewWidget::PublicOnly);
    pane_->clearView();
}

void AllMessageViewWidget::arrangeSingleMode() {
    for (QWidget* w :
         {static_cast<QWidget*>(ui_->listCert), static_cast<QWidget*>(ui_->roCertMessage),
          static_cast<QWidget*>(ui_->roPubMsg), static_cast<QWidget*>(ui_->label)})
        w->hide();
    for (QWidget* w :
         {static_cast<QWidget*>(ui_->listMsgTitle), static_cast<QWidget*>(ui_->btnClose),
          static_cast<QWidget*>(ui_->label_2), static_cast<QWidget*>(ui_->label_5),
          static_cast<QWidget*>(ui_->lbCurrentCertCN), static_cast<QWidget*>(ui_->leSearch),
          static_cast<QWidget*>(pane_)})
        w->move(w->x() - kSingleModeShift, w->y());
    // Outside a view's layout the form keeps its own size; without the list it is
    // as much narrower as the content moved.
    resize(width() - kSingleModeShift, height());
}

void AllMessageViewWidget::connectLists() {
    if (!singleMode_) {
        connect(ui_->listCert, &QListWidget::itemClicked, this,
                &AllMessageViewWidget::slotCertItemClicked);
        connect(ui_->buttonGroup, &QButtonGroup::buttonClicked, this,
                &AllMessageViewWidget::slotShowOptionChannge);
    }
    connect(ui_->listMsgTitle, &QListView::clicked, this,
            &AllMessageViewWidget::slotMessageItemClicked);
}

void AllMessageViewWidget::showCurrentKeyCn() {
    AppOperations* app = AppOperations::instance();
    const DevicePtr device = app ? app->insertedDevice() : nullptr;
    if (device && device->pCert)
        ui_->lbCurrentCertCN->setText(text(device->pCert->sCn));
    else
        ui_->lbCurrentCertCN->clear();
}

void AllMessageViewWidget::fillCertList() {
    ui_->listCert->clear();
    CertList certs;
    MessageStore().ListCerts(certs, kCertListLimit, MessageStore::OrderByLastUse);
    const QIcon icon(QStringLiteral(":/res/cert"));
    for (const CertPtr& cert : certs) {
        auto* item = new QListWidgetItem(icon, text(cert->sCn));
        item->setSizeHint(QSize(item->sizeHint().width(), MessageTitleModel::kItemHeight));
        item->setData(Qt::UserRole, QVariant::fromValue(cert));
        ui_->listCert->addItem(item);
    }
    markCurrentCertItem();
}

void AllMessageViewWidget::fillMsgList(int kind, const CertPtr& cert) {
    clearMsgList();
    MessageList messages;
    if (kind == AllMessages)
        MessageStore().ListAllMessages(messages);
    else if (kind == PublicMessages)
        MessageStore().ListPublicMessages(messages);
    else if (cert)
        MessageStore().ListMessagesOfCert(cert, messages, MessageStore::FilterNone, 0);
    listedKind_ = kind;
    listedCert_ = kind == MessagesOfCert ? cert : nullptr;
    showMessages(std::move(messages));
    markCurrentCertItem();
}

void AllMessageViewWidget::showMessages(MessageList messages) {
    titles_->reset(std::move(messages), singleMode_ || searching_);
    findShownMessage();
}

void AllMessageViewWidget::clearMsgList() {
    currentItem_ = QPersistentModelIndex();
    titles_->reset({}, singleMode_);
}

void AllMessageViewWidget::setUpSearch() {
    searchDelay_ = new QTimer(this);
    searchDelay_->setSingleShot(true);
    searchDelay_->setInterval(kSearchDelayMs);
    connect(ui_->leSearch, &QLineEdit::textChanged, searchDelay_, qOverload<>(&QTimer::start));
    connect(searchDelay_, &QTimer::timeout, this, &AllMessageViewWidget::runSearch);
}

void AllMessageViewWidget::runSearch() {
    if (!ui_->leSearch->text().trimmed().isEmpty()) {
        searching_ = true;
        showSearchResults();
    } else if (searching_) {
        searching_ = false;
        showListTitle();
        fillMsgList(listedKind_, listedCert_);
    }
}

// A word of every message matches a hundred thousand of them: the count and the
// first screen come at once, the rest as the list is scrolled.
void AllMessageViewWidget::showSearchResults() {
    clearMsgList();
    messagesearch::Matches found;
    MessageStore().SearchMatches(textcodec::toNarrow(ui_->leSearch->text()), ownTrustId(), found);
    showMatchCount(found.count());
    titles_->resetPaged(std::move(found), true);
    findShownMessage();
}

// The title of the list says how many messages match, since the list itself holds
// only those read so far.
void AllMessageViewWidget::showMatchCount(size_t count) {
    matchCount_ = count;
    ui_->label_2->setText(QStringLiteral("搜索结果: %1 条").arg(count));
    ui_->label_2->adjustSize();
}

void AllMessageViewWidget::showListTitle() {
    ui_->label_2->setText(listTitle_);
    ui_->label_2->adjustSize();
}

// Choosing a certificate or the public messages asks for their list, not for the
// matches any more.
void AllMessageViewWidget::leaveSearch() {
    searchDelay_->stop();
    searching_ = false;
    showListTitle();
    const QSignalBlocker quiet(ui_->leSearch);
    ui_->leSearch->clear();
}

// The holder whose private content the search may read: the key's, while it is in.
string_t AllMessageViewWidget::ownTrustId() const {
    AppOperations* app = AppOperations::instance();
    const DevicePtr device = app ? app->insertedDevice() : nullptr;
    if (!device || !device->pCert)
        return {};
    return device->pCert->sTrustId;
}

// The certificate whose messages are listed is the current item, so that switching
// back from the public messages lists the same certificate again.
void AllMessageViewWidget::markCurrentCertItem() {
    if (!listedCert_)
        return;
    for (int row = 0; row < ui_->listCert->count(); ++row) {
        QListWidgetItem* item = ui_->listCert->item(row);
        const auto cert = item->data(Qt::UserRole).value<CertPtr>();
        if (cert && cert->sTrustId == listedCert_->sTrustId) {
            ui_->listCert->setCurrentItem(item);
            return;
        }
    }
}

void AllMessageViewWidget::findShownMessage() {
    if (!shownMessage_)
        return;
    const int row = titles_->rowOf(shownMessage_->uMID);
    if (row < 0)
        return;
    currentItem_ = titles_->index(row);
    ui_->listMsgTitle->setCurrentIndex(currentItem_);
}

void AllMessageViewWidget::clearPane() {
    shownMessage_.reset();
    pane_->clearView();
}

// The record as the certificate list holds it now, so a renamed holder shows anew.
CertPtr AllMessageViewWidget::listedOrFirstCert() const {
    for (int row = 0; listedCert_ && row < ui_->listCert->count(); ++row) {
        const auto cert = ui_->listCert->item(row)->data(Qt::UserRole).value<CertPtr>();
        if (cert && cert->sTrustId == listedCert_->sTrustId)
            return cert;
    }
    return firstCert();
}

CertPtr AllMessageViewWidget::firstCert() const {
    if (ui_->listCert->count() == 0)
        return nullptr;
    return ui_->listCert->item(0)->data(Qt::UserRole).value<CertPtr>();
}

void AllMessageViewWidget::slotCertItemClicked(QListWidgetItem* item) {
    if (!item)
        return;
    leaveSearch();
    clearPane();
    fillMsgList(MessagesOfCert, item->data(Qt::UserRole).value<CertPtr>());
}

void AllMessageViewWidget::slotMessageItemClicked(const QModelIndex& index) {
    const auto message = index.data(Qt::UserRole).value<MessagePtr>();
    if (!message)
        return;
    currentItem_ = index;
    clearPane();
    shownMessage_ = message;
    pane_->showMessage(message);
}

void AllMessageViewWidget::slotShowOptionChannge(QAbstractButton* button) {
    leaveSearch();
    clearMsgList();
    clearPane();
    pane_->setPaneMode(MessageViewWidget::PublicOnly);
    if (button == ui_->roCertMessage) {
        ui_->listCert->setEnabled(true);
        if (ui_->listCert->count() == 0)
            return;
        QListWidgetItem* item = ui_->listCert->currentItem();
        if (!item)
            item = ui_->listCert->item(0);
        fillMsgList(MessagesOfCert, item->data(Qt::UserRole).value<CertPtr>());
    } else if (button == ui_->roPubMsg) {
        ui_->listCert->setEnabled(false);
        fillMsgList(PublicMessages, nullptr);
    }
}

void AllMessageViewWidget::slotUpdateCertList(int) {
    fillCertList();
}

// Messages stored earlier have become searchable: an open search runs again.
void AllMessageViewWidget::slotSearchIndexUpdate() {
    if (searching_)
        showSearchResults();
}

// A fetch or a deletion elsewhere keeps what the user chose, the public messages or
// the certificate listed (the first when that one went), and the message shown. A
// search stays, with the matches of the changed table.
void AllMessageViewWidget::slotUpdateMsgList(int) {
    if (searching_) {
        if (!singleMode_)
            fillCertList();
        showSearchResults();
        return;
    }
    if (singleMode_) {
        fillMsgList(AllMessages, nullptr);
        return;
    }
    fillCertList();
    if (listedKind_ == PublicMessages)
        fillMsgList(PublicMessages, nullptr);
    else
        fillMsgList(MessagesOfCert, listedOrFirstCert());
}

void AllMessageViewWidget::slotUpdateMsgItemIcon() {
    titles_->setRead(currentItem_);
}

void AllMessageViewWidget::slotDeviceTaskStatusUpdate(Int iTaskType, TaskStatus newStats) {
    if (iTaskType == kDeviceTaskType && newStats == TaskIdle) {
        showCurrentKeyCn();
        // Another key, or none, changes whose private content matches.
        if (searching_)
            showSearchResults();
    }
    pane_->slotDeviceTaskStatusUpdate(iTaskType, newStats);
}
