#pragma once

#include "store/records.h"
#include "tasks/taskbase.h"

#include <QString>
#include <QWidget>
#include <memory>

class QMovie;
class QUrl;

namespace Ui {
class MessageViewWidget;
}

// Shows one message: its public content always, its private content only while the
// key whose certificate the message is addressed to is inserted; otherwise a hint
// that names the certificate needed. Showing a message in full marks it read.
class MessageViewWidget : public QWidget {
    Q_OBJECT

public:
    enum PaneMode { PublicOnly = 1, PublicAndPrivate = 2 };

    explicit MessageViewWidget(MessagePtr message, QWidget* parent = nullptr);
    ~MessageViewWidget() override;

    void showMessage(MessagePtr message);
    void clearView();
    void setPaneMode(int mode);

Q_SIGNALS:
    void sigMsgRead();

public Q_SLOTS:
    void slotURLClicked(const QUrl& url);
    // Re-evaluates the message shown when the device task (type 0) has ended.
    void slotDeviceTaskStatusUpdate(Int iTaskType, TaskStatus newStats);

private:
    bool keyMatches(int state, const DevicePtr& device) const;
    void showFull();
    void showWaitingForKey(const QString& reason);
    void lookUpCert();
    QString detailText() const;
    void showKeyAnimation();
    void showKeyHint(const QString& reason, const QString& detail);
    void hideKeyHint();
    void markRead();

    std::unique_ptr<Ui::MessageViewWidget> ui_;
    QMovie* plugKeyAnimation_ = nullptr;
    MessagePtr message_;
    CertPtr cert_;
};
