#pragma once

#include "store/records.h"

#include <QString>
#include <QWidget>
#include <memory>

namespace Ui {
class NotifyWidget;
}

// The content of the popup that rises when unread messages wait: the newest one as
// a link, the number of further ones as a link to the browser, and the choices to
// view all, not now, or ignore. Every choice closes the popup.
class NotifyWidget : public QWidget {
    Q_OBJECT

public:
    explicit NotifyWidget(QWidget* parent = nullptr);
    ~NotifyWidget() override;

    // The newest unread message as the popup loaded it; null before slotViewInited()
    // and when there was none.
    MessagePtr message() const { return message_; }

Q_SIGNALS:
    void sigShowMsgView();

public Q_SLOTS:
    void slotLinkClicked(const QString& link);
    void slotIgnore();
    // Loads the newest unread message and the unread count once the view is shown,
    // and arranges the form for several, one or only a count of unread messages.
    void slotViewInited();

private:
    void setUpLinks();
    void arrangeOne();
    void arrangeCountOnly();
    void refreshLinks();
    void closeView();

    std::unique_ptr<Ui::NotifyWidget> ui_;
    MessagePtr message_;
};
