#include "ui/notifywidget.h"

#include "app/textcodec.h"
#include "store/messagestore.h"
#include "ui/appoperations.h"
#include "ui/uiresources.h"
#include "ui_notifywidget.h"

#include <QTextDocumentFragment>

namespace {

// User action types reported to the service.
constexpr int kActionViewMessage = 0;
constexpr int kActionIgnore = 1;
constexpr int kActionViewAll = 2;
constexpr int kActionReadLater = 3;

// Feedback status of an ignored message.
constexpr int kFeedbackIgnored = 4;

constexpr int kLinkNormal = 0x000000;
constexpr int kLinkHover = 0x60A4F4;

// Record text goes into a link label as rich text; tags a message may carry are
// dropped and the rest escaped, so its text can neither break nor add anchors.
QString linkTextOf(const string_t& narrow) {
    QString text = textcodec::fromNarrow(narrow);
    if (Qt::mightBeRichText(text))
        text = QTextDocumentFragment::fromHtml(text).toPlainText();
    return text.toHtmlEscaped();
}

QString unreadText(uInt count) {
    return QStringLiteral("您还有%1条未查看的消息").arg(count);
}

void moveDown(QWidget* widget, int dy) {
    widget->move(widget->x(), widget->y() + dy);
}

} // namespace

NotifyWidget::NotifyWidget(QWidget* parent)
    : QWidget(parent), ui_(std::make_unique<Ui::NotifyWidget>()) {
    // The form reads its images while it is built, before any view exists.
    initUiResources();
    ui_->setupUi(this);
    for (QLink* link : {ui_->lbMessage, ui_->lbNotRead, ui_->lbReadAll, ui_->lbReadLater})
        connect(link, &QLabel::linkActivated, this, &NotifyWidget::slotLinkClicked);
    connect(ui_->btnIgnore, &QPushButton::clicked, this, &NotifyWidget::slotIgnore);
    setUpLinks();
}

NotifyWidget::~NotifyWidget() = default;

void NotifyWidget::setUpLinks() {
    ui_->lbMessage->setColors(kLinkNormal, kLinkHover);
    ui_->lbMessage->setLinkUrl(QStringLiteral("view_msg"));
    // A public content can run over two lines.
    ui_->lbMessage->setWordWrap(true);
    ui_->lbNotRead->setColors(kLinkNormal, kLinkHover);
    ui_->lbNotRead->setLinkUrl(QStringLiteral("view_notread"));
    ui_->lbReadAll->setLinkUrl(QStringLiteral("view_all"));
    ui_->lbReadAll->setLinkText(QStringLiteral("查看全部"));
    ui_->lbReadLater->setLinkUrl(QStringLiteral("read_later"));
    ui_->lbReadLater->setLinkText(QStringLiteral("暂不查看"));
}

void NotifyWidget::slotViewInited() {
    uInt unread = 0;
    {
        MessageStore store;
        store.GetLatestUnread(message_);
        store.CountUnread(unread);
    }

    if (unread > 1 && message_)
        arrangeSeveral(unread);
    else if (message_)
        arrangeOne();
    else if (unread > 0)
        arrangeCountOnly(unread);
    refreshLinks();
}

void NotifyWidget::arrangeSeveral(uInt unread) {
    ui_->lbMessage->setLinkText(linkTextOf(message_->sTitle));
    ui_->lbNotRead->setLinkText(unreadText(unread - 1));
}

void NotifyWidget::arrangeOne() {
    ui_->lbMessage->setLinkText(linkTextOf(message_->sPubContent));
    for (QWidget* w :
         {static_cast<QWidget*>(ui_->lbNotRead), static_cast<QWidget*>(ui_->lbSpliter),
          static_cast<QWidget*>(ui_->lbReadAll), static_cast<QWidget*>(ui_->lbReadLater)})
        w->hide();
    moveDown(ui_->lbMessage, 20);
    moveDown(ui_->btnIgnore, 20);
}

void NotifyWidget::arrangeCountOnly(uInt unread) {
    ui_->lbNotRead->setLinkText(unreadText(unread));
    ui_->lbMessage->hide();
    ui_->lbSpliter->hide();
    ui_->btnIgnore->hide();
    moveDown(ui_->lbNotRead, -40);
}

void NotifyWidget::refreshLinks() {
    for (QLink* link : {ui_->lbMessage, ui_->lbNotRead, ui_->lbReadAll, ui_->lbReadLater})
        link->refresh();
}

void NotifyWidget::slotLinkClicked(const QString&) {
    AppOperations* app = AppOperations::instance();
    const QObject* from = sender();
    if (app && from == ui_->lbMessage && message_) {
        app->startUserActionTask(kActionViewMessage, messageIdParam());
        app->showMessageView(message_);
    } else if (app && from == ui_->lbNotRead) {
        app->showAllMessageView(false, nullptr);
    } else if (app && from == ui_->lbReadAll) {
        app->startUserActionTask(kActionViewAll);
        app->showAllMessageView(false, nullptr);
    } else if (app && from == ui_->lbReadLater) {
        app->startUserActionTask(kActionReadLater);
    }
    closeView();
}

void NotifyWidget::slotIgnore() {
    AppOperations* app = AppOperations::instance();
    if (message_) {
        MessageStore().SetMessageStatus(message_->uMID, kStatusIgnored);
        if (app) {
            app->startMessageFeedbackTask(message_, kFeedbackIgnored);
            app->startUserActionTask(kActionIgnore, messageIdParam());
        }
    }
    closeView();
}

QString NotifyWidget::messageIdParam() const {
    return QStringLiteral("messageid:") + textcodec::fromNarrow(message_->sMessageId);
}

void NotifyWidget::closeView() {
    // The view wrapper is the top-level window; closing it ends the popup.
    window()->close();
}
