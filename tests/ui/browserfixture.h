#pragma once

// What the message browser's tests share: a store of two certificates and their
// messages, a client whose key a case puts in or pulls, the browser's parts by name,
// and a browser opened for each case.
#include "device/currentdevice.h"
#include "store/messagestore.h"
#include "tests/ui/idleapp.h"
#include "tests/ui/storehome.h"
#include "ui/allmessageviewwidget.h"

#include <QAbstractButton>
#include <QLabel>
#include <QLineEdit>
#include <QListView>
#include <QListWidget>
#include <QTest>
#include <memory>

namespace browsertest {

using namespace Qt::StringLiterals;

// A fresh client home with two certificates and public and addressed messages,
// read, unread and deleted. Titles are "<service id> 标题".
//
// Certificates by last use (oldest first): 张三 (T1), 李四 (T2).
// Messages by publication: P1 P2 (public), A1 A2 [A3 deleted] (T1), B1 (T2).
class BrowserStore : public StoreHome {
public:
    BrowserStore() {
        addCert(u"李四"_s, "T2", "2024-11-20 17:45:00");
        addCert(u"张三"_s, "T1", "2024-01-09 08:05:09");
        addMessage("P1", "0", kStatusUnread, 1);
        addMessage("P2", "0", kStatusRead, 2);
        addMessage("A1", "T1", kStatusUnread, 3);
        addMessage("A2", "T1", kStatusRead, 4);
        addMessage("A3", "T1", kStatusUnread, 5, true);
        addMessage("B1", "T2", kStatusUnread, 6);
        indexForSearch();
    }

private:
    static void addMessage(const char* id, const char* trustId, Int status, int day,
                           bool deleted = false) {
        const MessagePtr m =
            message(id, trustId, "2024-06-01 08:00:00", QString::fromLatin1(id) + u" 标题"_s,
                    u"公开内容"_s, u"私有内容"_s, status);
        m->PublishTime.day = day;
        if (deleted)
            insertDeleted(m);
        else
            insert(m);
    }
};

// The running client as the browser sees it: which key is in, and the feedback
// tasks asked for.
class KeyApp : public IdleApp {
public:
    KeyApp() { AppOperations::install(this); }
    ~KeyApp() override { AppOperations::remove(this); }
    KeyApp(const KeyApp&) = delete;
    KeyApp& operator=(const KeyApp&) = delete;

    // No trust id: no key.
    void setKey(const char* trustId, const QString& cn = QString()) {
        if (!trustId) {
            state = CurrentDevice::StateNoKey;
            device.reset();
            return;
        }
        state = CurrentDevice::StateNewKey;
        device = std::make_shared<Device>();
        device->pCert = std::make_shared<Cert>();
        device->pCert->sTrustId = trustId;
        device->pCert->sCn = textcodec::toNarrow(cn);
    }

    int state = CurrentDevice::StateNone;
    DevicePtr device;
    int feedbacks = 0;

    int currentDeviceState() const override { return state; }
    DevicePtr currentDevice() const override { return device; }
    void startMessageFeedbackTask(MessagePtr, int) override { ++feedbacks; }
};

inline QImage imageOf(const QIcon& icon) {
    return icon.pixmap(16, 16).toImage().convertToFormat(QImage::Format_ARGB32);
}

inline bool showsReadIcon(const QModelIndex& index) {
    return imageOf(index.data(Qt::DecorationRole).value<QIcon>()) ==
           imageOf(QIcon(u":/res/read"_s));
}

// The browser's parts, by the names the form gives them.
struct Parts {
    explicit Parts(AllMessageViewWidget& w)
        : certs(w.findChild<QListWidget*>(u"listCert"_s)),
          titles(w.findChild<QListView*>(u"listMsgTitle"_s)),
          certRadio(w.findChild<QAbstractButton*>(u"roCertMessage"_s)),
          publicRadio(w.findChild<QAbstractButton*>(u"roPubMsg"_s)),
          keyLabel(w.findChild<QLabel*>(u"lbCurrentCertCN"_s)),
          search(w.findChild<QLineEdit*>(u"leSearch"_s)) {}

    QStringList certNames() const {
        QStringList names;
        for (int row = 0; row < certs->count(); ++row)
            names << certs->item(row)->text();
        return names;
    }

    QStringList titleTexts() const {
        QStringList texts;
        for (int row = 0; row < titles->model()->rowCount(); ++row)
            texts << titles->model()->index(row, 0).data().toString();
        return texts;
    }

    QModelIndex rowOf(const char* id) const {
        QAbstractItemModel* model = titles->model();
        for (int row = 0; row < model->rowCount(); ++row) {
            const auto m = model->index(row, 0).data(Qt::UserRole).value<MessagePtr>();
            if (m && m->sMessageId == id)
                return model->index(row, 0);
        }
        return {};
    }

    void clickTitle(const char* id) const {
        const QModelIndex index = rowOf(id);
        QVERIFY(index.isValid());
        titles->scrollTo(index);
        QTest::mouseClick(titles->viewport(), Qt::LeftButton, {},
                          titles->visualRect(index).center());
    }

    QListWidget* certs;
    QListView* titles;
    QAbstractButton* certRadio;
    QAbstractButton* publicRadio;
    QLabel* keyLabel;
    QLineEdit* search;
};

inline const QStringList kT1Titles{u"A1 标题"_s, u"A2 标题"_s};
inline const QStringList kT2Titles{u"B1 标题"_s};
inline const QStringList kPublicTitles{u"P1 标题"_s, u"P2 标题"_s};
inline const QStringList kAllMarked{u"[公共] P1 标题"_s, u"[公共] P2 标题"_s, u"[私有] A1 标题"_s,
                                    u"[私有] A2 标题"_s, u"[私有] B1 标题"_s};

} // namespace browsertest

class BrowserTestBase : public QObject {
    Q_OBJECT

protected:
    std::unique_ptr<browsertest::BrowserStore> store_;
    std::unique_ptr<browsertest::KeyApp> app_;

    // A shown browser, so that clicks land where the user would click.
    std::unique_ptr<AllMessageViewWidget> open(CertPtr cert, bool singleMode) {
        auto w = std::make_unique<AllMessageViewWidget>(std::move(cert), singleMode);
        w->show();
        if (!QTest::qWaitForWindowExposed(w.get()))
            return nullptr;
        return w;
    }

private Q_SLOTS:
    void init() {
        store_ = std::make_unique<browsertest::BrowserStore>();
        app_ = std::make_unique<browsertest::KeyApp>();
    }

    void cleanup() {
        app_.reset();
        store_.reset();
    }
};
