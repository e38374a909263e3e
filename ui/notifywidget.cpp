/*
 * Fills and lays out the unread-messages popup and turns a click on any of its links, or on the
 * ignore button, into one noticechoice call, after which the window closes. The constructor wires
 * the four QLink labels and the button, and setUpLinks gives each its colours, URL and fixed text.
 * slotViewInited loads the notice, sets the texts it needs, hides and shifts widgets for the One
 * and CountOnly arrangements, and repaints every link. message_ keeps the loaded message for
 * viewMessage and ignore.
 */
#include "ui/notifywidget.h"

#include "ui/uiresources.h"
#include "ui/unreadnotice.h"
#include "ui_notifywidget.h"

namespace {

// Colours as 0xRRGGBB: QLink masks them with 0xFFFFFF and writes them as six hex digits.
constexpr int kLinkNormal = 0x000000;
constexpr int kLinkHover = 0x60A4F4;

// Moves within the parent, positive dy downward; each call adds to the current position.
void moveDown(QWidget* widget, int dy) {
    widget->move(widget->x(), widget->y() + dy);
}

} // namespace

NotifyWidget::NotifyWidget(QWidget* parent)
    : QWidget(parent), ui_(std::make_unique<Ui::NotifyWidget>()) {
    initUiResources();
    ui_->setupUi(this);
    ui_->lbSpliter->setPixmap(uiPixmap(QStringLiteral(":/res/spliter")));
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
    // These two keep QLink's default colours; their texts never change.
    ui_->lbReadAll->setLinkUrl(QStringLiteral("view_all"));
    ui_->lbReadAll->setLinkText(QStringLiteral("查看全部"));
    ui_->lbReadLater->setLinkUrl(QStringLiteral("read_later"));
    ui_->lbReadLater->setLinkText(QStringLiteral("暂不查看"));
}

void NotifyWidget::slotViewInited() {
    // Link texts are rich text: the message's own text is escaped so it can neither
    // break nor add anchors.
    const UnreadNotice notice = UnreadNotice::load();
    message_ = notice.message;
    // Nothing leaves the form as set up, with empty message and count links.
    switch (notice.arrangement) {
    case UnreadNotice::Several:
        ui_->lbMessage->setLinkText(notice.messageText().toHtmlEscaped());
        ui_->lbNotRead->setLinkText(notice.unreadText());
        break;
    case UnreadNotice::One:
        ui_->lbMessage->setLinkText(notice.messageText().toHtmlEscaped());
        arrangeOne();
        break;
    case UnreadNotice::CountOnly:
        ui_->lbNotRead->setLinkText(notice.unreadText());
        arrangeCountOnly();
        break;
    case UnreadNotice::Nothing:
        break;
    }
    // setLinkText only stores the text; refresh draws each link with it in the normal colour, so
    // without this the labels show none of the loaded texts.
    refreshLinks();
}

void NotifyWidget::arrangeOne() {
    for (QWidget* w :
         {static_cast<QWidget*>(ui_->lbNotRead), static_cast<QWidget*>(ui_->lbSpliter),
          static_cast<QWidget*>(ui_->lbReadAll), static_cast<QWidget*>(ui_->lbReadLater)})
        w->hide();
    // The lone message link and the ignore button move 20 pixels down into the space the hidden
    // links leave.
    moveDown(ui_->lbMessage, 20);
    moveDown(ui_->btnIgnore, 20);
}

void NotifyWidget::arrangeCountOnly() {
    ui_->lbMessage->hide();
    ui_->lbSpliter->hide();
    ui_->btnIgnore->hide();
    // The count link moves 40 pixels up, into the place of the hidden message link.
    moveDown(ui_->lbNotRead, -40);
}

void NotifyWidget::refreshLinks() {
    for (QLink* link : {ui_->lbMessage, ui_->lbNotRead, ui_->lbReadAll, ui_->lbReadLater})
        link->refresh();
}

// The link string is not used: the sending label decides the choice, and any other sender still
// closes the popup.
void NotifyWidget::slotLinkClicked(const QString&) {
    const QObject* from = sender();
    if (from == ui_->lbMessage)
        noticechoice::viewMessage(message_);
    else if (from == ui_->lbNotRead)
        noticechoice::viewUnread();
    else if (from == ui_->lbReadAll)
        noticechoice::viewAll();
    else if (from == ui_->lbReadLater)
        noticechoice::readLater();
    closeView();
}

void NotifyWidget::slotIgnore() {
    noticechoice::ignore(message_);
    closeView();
}

void NotifyWidget::closeView() {
    // The view wrapper is the top-level window; closing it ends the popup.
    window()->close();
}
