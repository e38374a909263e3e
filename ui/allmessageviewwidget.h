#pragma once

#include "store/records.h"
#include "tasks/taskbase.h"

#include <QPersistentModelIndex>
#include <QWidget>
#include <memory>

class MessageTitleModel;
class MessageViewWidget;
class QAbstractButton;
class QListWidgetItem;
class QTimer;

namespace Ui {
class AllMessageViewWidget;
}

// The message browser: the remembered certificates on the left, the titles of the
// chosen certificate's messages (or of the public ones) top right, and the message
// clicked below them. In single mode there is no certificate list and every message
// is listed, marked public or private.
//
// The search field above the titles lists, in place of them and marked public or
// private, the messages of every certificate whose title or public content holds
// the words typed, and those of the inserted key's holder whose private content
// does; clearing it lists again what was listed before. Fetched messages join the
// matches once they are indexed, which follows their insert.
//
// The titles live in a model behind a list view, not in list-widget items: a store of
// years holds a hundred thousand messages, and one item object per row took seconds
// to build on every table update.
class AllMessageViewWidget : public QWidget {
    Q_OBJECT

public:
    enum ListKind { AllMessages = 0, MessagesOfCert = 1, PublicMessages = 2 };

    // cert: whose messages to list first; null for the first of the list.
    AllMessageViewWidget(CertPtr cert, bool singleMode, QWidget* parent = nullptr);
    ~AllMessageViewWidget() override;

    bool isSingleMode() const { return singleMode_; }
    // The certificate whose messages are listed; null in single mode, for the
    // public messages and when there is none.
    CertPtr listedCert() const { return listedCert_; }
    // True while the titles are the matches of the search field.
    bool isSearching() const { return searching_; }
    // How many messages the search matched; the list reads them a screen at a time.
    size_t matchCount() const { return matchCount_; }

    // How long typing has to pause before the search runs.
    static constexpr int kSearchDelayMs = 300;

public Q_SLOTS:
    void slotCertItemClicked(QListWidgetItem* item);
    void slotMessageItemClicked(const QModelIndex& index);
    void slotDeviceTaskStatusUpdate(Int iTaskType, TaskStatus newStats);
    void slotShowOptionChannge(QAbstractButton* button);
    void slotUpdateCertList(int);
    void slotUpdateMsgList(int);
    // Messages stored earlier have become searchable: an open search runs again.
    void slotSearchIndexUpdate();
    void slotUpdateMsgItemIcon();

private:
    void setUpPane();
    void arrangeSingleMode();
    void connectLists();
    void showCurrentKeyCn();
    void fillCertList();
    void fillMsgList(int kind, const CertPtr& cert);
    void showMessages(MessageList messages);
    void setUpSearch();
    void runSearch();
    void showSearchResults();
    void showMatchCount(size_t count);
    void showListTitle();
    void leaveSearch();
    string_t ownTrustId() const;
    void clearMsgList();
    void markCurrentCertItem();
    void findShownMessage();
    void clearPane();
    CertPtr firstCert() const;
    CertPtr listedOrFirstCert() const;

    std::unique_ptr<Ui::AllMessageViewWidget> ui_;
    MessageViewWidget* pane_ = nullptr;
    MessageTitleModel* titles_ = nullptr;
    bool singleMode_;
    CertPtr listedCert_;
    // What the list shows apart from a search, so clearing the field restores it.
    int listedKind_ = MessagesOfCert;
    QTimer* searchDelay_ = nullptr;
    bool searching_ = false;
    size_t matchCount_ = 0;
    // The title above the list apart from a search.
    QString listTitle_;
    // The row last clicked; invalid after every clear, found again by row id.
    QPersistentModelIndex currentItem_;
    // What the pane shows, so a rebuilt list can find its row again.
    MessagePtr shownMessage_;
};
