#include "ui/messageviewwidget.h"

#include "base/logging.h"
#include "base/textcodec.h"
#include "device/currentdevice.h"
#include "store/messagestore.h"
#include "ui/appoperations.h"
#include "ui/outsidetext.h"
#include "ui/uiresources.h"
#include "ui_messageviewwidget.h"

#include <QDesktopServices>
#include <QMovie>
#include <QUrl>

namespace {

constexpr int kFeedbackRead = 3;
constexpr Int kDeviceTaskType = 0;
constexpr Int kAddressedMessage = 2;

const QString kWrongCert = QStringLiteral("您插入的证书不正确");
const QString kInsertCert = QStringLiteral("要查看私有内容请插入证书");

// A state in which a key is inserted and its certificate was read. The known key
// staying in (1) counts too, or a second USB device plugged in beside the key would
// hide the private content.
bool keyInserted(int state) {
    return CurrentDevice::isKeyPresent(state);
}

QString text(const string_t& narrow) {
    return textcodec::fromNarrow(narrow);
}

} // namespace

MessageViewWidget::MessageViewWidget(MessagePtr message, QWidget* parent)
    : QWidget(parent), ui_(std::make_unique<Ui::MessageViewWidget>()) {
    // The images are read here, before any view exists.
    initUiResources();
    ui_->setupUi(this);
    showKeyAnimation();
    for (QWidget* text : {static_cast<QWidget*>(ui_->lbTips), static_cast<QWidget*>(ui_->tbMessage),
                          static_cast<QWidget*>(ui_->tbMessage_2)}) {
        QFont font = text->font();
        font.setFamilies(uiFontFamilies());
        text->setFont(font);
    }
    // The hint lies over the public pane, so it has to be above the browsers.
    ui_->lbPlugKeyAni->raise();
    ui_->lbTips->raise();
    // The hint names a certificate: text from outside, never markup.
    ui_->lbTips->setTextFormat(Qt::PlainText);
    hideKeyHint();
    connect(ui_->tbMessage, &QTextBrowser::anchorClicked, this, &MessageViewWidget::slotURLClicked);
    connect(ui_->tbMessage_2, &QTextBrowser::anchorClicked, this,
            &MessageViewWidget::slotURLClicked);
    if (message)
        showMessage(std::move(message));
}

MessageViewWidget::~MessageViewWidget() = default;

// A label shows a movie's frames at their pixel size, so the 2x drawing would be
// twice as large: each frame goes to the label marked with its ratio instead.
void MessageViewWidget::showKeyAnimation() {
    qreal ratio = 1;
    const QString file = uiImageFile(QStringLiteral(":/res/plugkeyani"), &ratio);
    plugKeyAnimation_ = new QMovie(file, QByteArray(), this);
    connect(plugKeyAnimation_, &QMovie::frameChanged, this, [this, ratio] {
        QPixmap frame = plugKeyAnimation_->currentPixmap();
        frame.setDevicePixelRatio(ratio);
        ui_->lbPlugKeyAni->setPixmap(frame);
    });
}

void MessageViewWidget::showMessage(MessagePtr message) {
    message_ = std::move(message);
    lookUpCert();
    hideKeyHint();
    AppOperations* app = AppOperations::instance();
    if (!message_)
        return;
    ui_->tbMessage->showContent(text(message_->sPubContent));
    if (app && keyMatches(app->currentDeviceState(), app->currentDevice())) {
        showFull();
        return;
    }
    setPaneMode(PublicOnly);
    ui_->tbMessage_2->clearContent();
    if (message_->bIsNeedKey)
        showKeyHint(kWrongCert, detailText());
    else
        markRead();
}

void MessageViewWidget::clearView() {
    hideKeyHint();
    ui_->tbMessage->clearContent();
    ui_->tbMessage_2->clearContent();
}

void MessageViewWidget::setPaneMode(int mode) {
    const bool both = mode == PublicAndPrivate;
    ui_->tbMessage->resize(both ? 275 : 550, 250);
    ui_->label_2->setVisible(both);
    ui_->tbMessage_2->setVisible(both);
}

void MessageViewWidget::slotDeviceTaskStatusUpdate(Int iTaskType, TaskStatus newStats) {
    AppOperations* app = AppOperations::instance();
    if (iTaskType != kDeviceTaskType || newStats != TaskIdle || !app || !message_)
        return;
    const int state = app->currentDeviceState();
    if (keyInserted(state)) {
        ui_->tbMessage->showContent(text(message_->sPubContent));
        if (keyMatches(state, app->currentDevice())) {
            hideKeyHint();
            showFull();
            return;
        }
        showWaitingForKey(kWrongCert);
    } else if (message_->bIsNeedKey) {
        ui_->tbMessage->showContent(text(message_->sPubContent));
        showWaitingForKey(kInsertCert);
    }
}

void MessageViewWidget::slotURLClicked(const QUrl& url) {
    // A message's link may open a web page and nothing else: no other scheme may
    // start a program or reach a local file.
    const QString scheme = url.scheme().toLower();
    if (scheme != QLatin1String("http") && scheme != QLatin1String("https")) {
        LOG_ERR_LINE("%s", "link not opened: only http and https links are opened");
        return;
    }
    QDesktopServices::openUrl(url);
}

bool MessageViewWidget::keyMatches(int state, const DevicePtr& device) const {
    return keyInserted(state) && device && device->pCert &&
           device->pCert->sTrustId == message_->sTrustId;
}

void MessageViewWidget::showFull() {
    setPaneMode(PublicAndPrivate);
    ui_->tbMessage_2->showContent(text(message_->sPrivateContent));
    markRead();
}

void MessageViewWidget::showWaitingForKey(const QString& reason) {
    setPaneMode(PublicOnly);
    ui_->tbMessage_2->clearContent();
    if (!message_->bIsNeedKey)
        return;
    lookUpCert();
    showKeyHint(reason, detailText());
}

void MessageViewWidget::lookUpCert() {
    cert_.reset();
    if (message_)
        MessageStore().GetCertByTrustId(message_->sTrustId, cert_);
}

QString MessageViewWidget::detailText() const {
    if (!cert_ || cert_->sTrustId == kPublicTrustId)
        return QStringLiteral("信任服务号：") + outsidetext::forLabel(text(message_->sTrustId));
    return QStringLiteral("CN名称：") + outsidetext::forLabel(text(cert_->sCn));
}

void MessageViewWidget::showKeyHint(const QString& reason, const QString& detail) {
    ui_->lbTips->setText(detail.isEmpty() ? reason
                                          : QStringLiteral("%1\n[%2]").arg(reason, detail));
    plugKeyAnimation_->start();
    ui_->lbPlugKeyAni->show();
    ui_->lbTips->show();
}

void MessageViewWidget::hideKeyHint() {
    plugKeyAnimation_->stop();
    ui_->lbPlugKeyAni->hide();
    ui_->lbTips->hide();
}

// The record says read once the reading is reported: every holder of it (the
// browser's list, another view) shows it again without reporting it again.
void MessageViewWidget::markRead() {
    if (message_->Status != kStatusUnread)
        return;
    message_->Status = kStatusRead;
    if (AppOperations* app = AppOperations::instance();
        app && message_->MsgType == kAddressedMessage)
        app->startMessageFeedbackTask(message_, kFeedbackRead);
    MessageStore().SetMessageStatus(message_->uMID, kStatusRead);
    if (AppOperations* app = AppOperations::instance())
        app->unreadChanged();
    Q_EMIT sigMsgRead();
}
