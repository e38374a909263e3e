#pragma once

#include "tests/ui/idleapp.h"
#include "tests/ui/storehome.h"
#include "ui/modalbox.h"

#include <QAbstractItemView>
#include <QHeaderView>
#include <QMessageBox>
#include <QPointer>
#include <QPushButton>
#include <QStringList>
#include <QTest>
#include <functional>
#include <memory>

// The store the management window tests share: three certificates and public and
// addressed messages, read, unread and deleted, in a fresh client home.
//
// Certificates, in table order:     张三 (T1), 李四 (T2), 王五 (T3, no messages)
// by last use (oldest first):      张三 2024-01-09, 王五 2024-10-01, 李四 2024-11-20
// by name (GB18030 byte order):    李四, 王五, 张三
class MgrStore : public StoreHome {
public:
    MgrStore() { fill(); }

    // Service ids of the messages not deleted, in publication order.
    static QStringList liveIds() {
        MessageList all;
        MessageStore().ListAllMessages(all);
        QStringList ids;
        for (const MessagePtr& m : all)
            ids << QString::fromStdString(m->sMessageId);
        return ids;
    }

    static QStringList certNames() {
        CertList certs;
        MessageStore().ListCerts(certs, 0, MessageStore::OrderNone);
        QStringList names;
        for (const CertPtr& c : certs)
            names << textcodec::fromNarrow(c->sCn);
        return names;
    }

private:
    // The title is the service id, so rows name their messages.
    static void addMessage(const char* id, const char* trustId, Int status, const char* priv,
                           int day, bool deleted = false) {
        const MessagePtr m =
            message(id, trustId, "2024-06-01 08:00:00", QString::fromLatin1(id),
                    QStringLiteral("公开内容"), textcodec::fromNarrow(priv), status);
        m->PublishTime.day = day;
        if (deleted)
            insertDeleted(m);
        else
            insert(m);
    }

    static void fill() {
        addCert(QStringLiteral("张三"), "T1", "2024-01-09 08:05:09");
        addCert(QStringLiteral("李四"), "T2", "2024-11-20 17:45:00");
        addCert(QStringLiteral("王五"), "T3", "2024-10-01 09:30:00");
        addMessage("P1", "0", kStatusUnread, "", 1);
        addMessage("P2", "0", kStatusRead, "", 2);
        addMessage("P3", "0", kStatusUnread, "", 3, true);
        addMessage("A1", "T1", kStatusUnread, "secret a1", 4);
        addMessage("A2", "T1", kStatusRead, "secret a2", 5);
        addMessage("A3", "T1", kStatusUnread, "secret a3", 6, true);
        addMessage("B1", "T2", kStatusUnread, "secret b1", 7);
        addMessage("B2", "T2", kStatusRead, " ", 8);
        addMessage("B3", "T2", kStatusIgnored, "secret b3", 9);
        addMessage("X1", "T9", kStatusUnread, "no certificate", 10);
    }
};

// The running client as the windows see it: changes go to the store as the
// application object makes them; opened windows are written down.
class StoreApp : public IdleApp {
public:
    StoreApp() { AppOperations::install(this); }
    ~StoreApp() override { AppOperations::remove(this); }
    StoreApp(const StoreApp&) = delete;
    StoreApp& operator=(const StoreApp&) = delete;

    QStringList calls;
    CertPtr certMessageMgrCert;
    MessagePtr shownMessage;
    IdList deletedCerts;
    IdList deletedMessages;

    void showNotifyView() override { calls << QStringLiteral("showNotifyView"); }
    void showMessageView(MessagePtr message) override {
        calls << QStringLiteral("showMessageView");
        shownMessage = std::move(message);
    }
    void showMessages() override { calls << QStringLiteral("showMessages"); }
    void showAllMessageView(bool, CertPtr) override {
        calls << QStringLiteral("showAllMessageView");
    }
    void showMessageMgr() override { calls << QStringLiteral("showMessageMgr"); }
    void showCertMessageMgr(CertPtr cert) override {
        calls << QStringLiteral("showCertMessageMgr");
        certMessageMgrCert = std::move(cert);
    }
    void showCertMgr() override { calls << QStringLiteral("showCertMgr"); }
    void closeAllViews() override { calls << QStringLiteral("closeAllViews"); }
    void activateOpenView() override { calls << QStringLiteral("activateOpenView"); }
    void deleteCerts(const IdList& ids) override {
        calls << QStringLiteral("deleteCerts");
        deletedCerts = ids;
        MessageStore().DeleteCerts(ids);
    }
    void deleteMessages(const IdList& ids) override {
        calls << QStringLiteral("deleteMessages");
        deletedMessages = ids;
        MessageStore().DeleteMessages(ids);
    }
    void notifyTablesChanged() override { calls << QStringLiteral("notifyTablesChanged"); }
};

// Answers the windows' message boxes with a set button, as the user would once the box
// is up, and writes down what each box asked. NoButton leaves the box open, unanswered.
class BoxAnswers {
public:
    struct Box {
        QMessageBox::Icon icon;
        QString title;
        QString text;
        QMessageBox::StandardButtons buttons;
        QMessageBox::StandardButton defaultButton;
    };

    explicit BoxAnswers(QMessageBox::StandardButton given = QMessageBox::No) : answer(given) {
        previous_ = modalbox::setStandIn([this](QMessageBox& box) {
            boxes.append({box.icon(), box.windowTitle(), box.text(), box.standardButtons(),
                          box.standardButton(box.defaultButton())});
            const QPointer<QMessageBox> alive(&box);
            if (beforeAnswer)
                beforeAnswer();
            if (!alive)
                return;
            if (this->answer == QMessageBox::NoButton)
                openBox = &box;
            else
                box.done(this->answer);
        });
    }
    ~BoxAnswers() { modalbox::setStandIn(std::move(previous_)); }
    BoxAnswers(const BoxAnswers&) = delete;
    BoxAnswers& operator=(const BoxAnswers&) = delete;

    QMessageBox::StandardButton answer;
    // What happens while the box is open, before the user answers.
    std::function<void()> beforeAnswer;
    QList<Box> boxes;
    // The box left open; null once it is gone.
    QPointer<QMessageBox> openBox;

private:
    modalbox::StandIn previous_;
};

// What every management window test starts from: a fresh store, the client over it
// and, once shown, the window. Torn down window first, so that it never reads a store
// that is gone.
template <typename Window>
class MgrTest : public QObject {
protected:
    std::unique_ptr<MgrStore> store_;
    std::unique_ptr<StoreApp> app_;
    std::unique_ptr<Window> widget_;

    template <typename T>
    T* child(const char* name) const {
        return widget_->template findChild<T*>(QLatin1String(name));
    }

    void startStore() {
        store_ = std::make_unique<MgrStore>();
        app_ = std::make_unique<StoreApp>();
    }
    // Shown, so that clicks land where the user would click.
    void show(std::unique_ptr<Window> window) {
        widget_ = std::move(window);
        widget_->show();
        QVERIFY(QTest::qWaitForWindowExposed(widget_.get()));
    }
    void tearDown() {
        widget_.reset();
        app_.reset();
        store_.reset();
    }
};

namespace mgrtest {

// What column shows in every row, top to bottom.
inline QStringList columnTexts(const QAbstractItemView* view, int column) {
    QStringList texts;
    const QAbstractItemModel* model = view->model();
    for (int row = 0; row < model->rowCount(); ++row)
        texts << model->index(row, column).data().toString();
    return texts;
}

inline int rowOf(const QAbstractItemView* view, int column, const QString& text) {
    return columnTexts(view, column).indexOf(text);
}

inline void setChecked(QAbstractItemView* view, int row, bool checked = true) {
    view->model()->setData(view->model()->index(row, 0), checked ? Qt::Checked : Qt::Unchecked,
                           Qt::CheckStateRole);
}

// The user's click on a column header.
inline void clickHeader(QHeaderView* header, int section) {
    const QPoint at(header->sectionViewportPosition(section) + header->sectionSize(section) / 2,
                    header->height() / 2);
    QTest::mouseClick(header->viewport(), Qt::LeftButton, {}, at);
}

// Clicks the header until the rows are sorted by it, largest first.
inline void sortDescending(QHeaderView* header, int section) {
    clickHeader(header, section);
    if (header->sortIndicatorOrder() != Qt::DescendingOrder)
        clickHeader(header, section);
}

inline void doubleClickRow(QAbstractItemView* view, int row, int column = 1) {
    const QRect cell = view->visualRect(view->model()->index(row, column));
    // The view acts on a double-click only on the index the press before it hit.
    QTest::mousePress(view->viewport(), Qt::LeftButton, {}, cell.center());
    QTest::mouseDClick(view->viewport(), Qt::LeftButton, {}, cell.center());
}

} // namespace mgrtest
