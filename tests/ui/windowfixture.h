#pragma once

#include "tests/ui/mgrfixture.h"
#include "ui/allmessagemgrwidget.h"
#include "ui/allmessageviewwidget.h"
#include "ui/certmessagemgrwidget.h"
#include "ui/certmgrwidget.h"
#include "ui/messageviewwidget.h"
#include "ui/notifywidget.h"

#include <QSize>
#include <QString>

// Every window of the client over the MgrStore records: what the accessibility walks
// go through, in process and from a screen-reader client outside.
namespace windowfixture {

enum Content { Popup, MessageView, Browser, Overview, CertMessages, CertManager };

inline constexpr Content kAll[] = {Popup,    MessageView,  Browser,
                                   Overview, CertMessages, CertManager};

inline QWidget* makeContent(Content content) {
    switch (content) {
    case Popup:
        return new NotifyWidget;
    case MessageView:
        return new MessageViewWidget(StoreHome::load("A1"));
    case Browser:
        return new AllMessageViewWidget(nullptr, false);
    case Overview:
        return new AllMessageMgrWidget;
    case CertMessages:
        return new CertMessageMgrWidget(StoreHome::cert("T1"));
    case CertManager:
        return new CertMgrWidget;
    }
    return nullptr;
}

// The size and title the client gives each window over these records.
struct Frame {
    QSize size;
    QString title;
};

inline Frame frameOf(Content content) {
    switch (content) {
    case Popup:
        return {{270, 180}, QStringLiteral("数字证书消息提示")};
    case MessageView:
        return {{553, 305}, QStringLiteral("查看消息 [张三]")};
    case Browser:
        return {{870, 620}, QStringLiteral("ZELN消息查看")};
    case Overview:
        return {{640, 436}, QStringLiteral("消息总揽")};
    case CertMessages:
        return {{620, 446}, QStringLiteral("消息管理 [张三]")};
    case CertManager:
        return {{560, 450}, QStringLiteral("证书管理")};
    }
    return {};
}

} // namespace windowfixture
