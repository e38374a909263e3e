/*
 * Tests a notification popup built on a plain parent widget, using messages seeded into a per-test
 * store and an app object that records every call the popup makes. Each test seeds zero to three
 * unread messages plus one read one, builds and exposes the parent, then has the popup load. It
 * then checks labels, positions, visibility, focus order, accessible names and the recorded calls.
 * Links are followed either by emitting linkActivated directly or by a real click or key press.
 * All the paths lead to the same recorded calls and to the parent being hidden.
 */
#include "tests/ui/recordingapp.h"
#include "tests/ui/storehome.h"
#include "ui/notifywidget.h"
#include "ui/qlink.h"

#include <QAccessible>
#include <QApplication>
#include <QLabel>
#include <QPushButton>
#include <QTest>
#include <QTextDocumentFragment>

using namespace Qt::StringLiterals;

namespace {

// Forwards to StoreHome::message, adding a fixed extra argument; status defaults to unread, so
// only the read message has to pass one.
MessagePtr makeMessage(const char* id, const char* trustId, const char* pubDate,
                       const QString& title, const QString& pubContent,
                       Int status = kStatusUnread) {
    return StoreHome::message(id, trustId, pubDate, title, pubContent, QStringLiteral("p"), status);
}

// The newest unread message has a title with characters that mean something in rich
// text; one read message never counts.
void storeUnread(int count) {
    // Message i takes dates[i], so with three messages M2 (March) is the newest, then M3
    // (February), then M1 (January).
    const char* dates[] = {"2024-01-01 08:00:00", "2024-03-01 08:00:00", "2024-02-01 08:00:00"};
    // This one is dated later than every unread message, so the tests show that a read message is
    // never picked as the newest nor counted.
    StoreHome::insert(makeMessage("read", "0", "2024-12-01 08:00:00", QStringLiteral("已读"),
                                  QStringLiteral("已读内容"), kStatusRead));
    // Message i is stored as "M<i+1>" under trust id "T1", and its title and public content end in
    // the same number, so each expected string names its message.
    for (int i = 0; i < count; ++i) {
        const QString n = QString::number(i + 1);
        StoreHome::insert(makeMessage(qPrintable(QStringLiteral("M%1").arg(n)), "T1", dates[i],
                                      QStringLiteral("证书<到期> & 更新 %1").arg(n),
                                      QStringLiteral("公开内容 %1").arg(n)));
    }
}

// What a label shows, without its markup.
QString shownText(const QLabel* label) {
    // Parsing the label's rich text turns escaped characters back into what is shown. A title
    // containing "<" and "&" therefore compares equal to its raw source text, however the popup
    // escaped it.
    return QTextDocumentFragment::fromHtml(label->text()).toPlainText();
}

} // namespace

// Each test builds a fresh store and app in init() and a fresh parent and popup in openPopup().
// cleanup() destroys them before the next test function or data row runs.
class TestNotifyWidget : public QObject {
    Q_OBJECT

private:
    std::unique_ptr<StoreHome> home_;
    std::unique_ptr<RecordingApp> app_;
    std::unique_ptr<QWidget> view_;
    // Not owned here; the popup is created as a Qt child of view_, so resetting view_ deletes it
    // and leaves this pointer dangling until the next openPopup().
    NotifyWidget* popup_ = nullptr;

    template <typename T = QLink>
    T* child(const char* name) const {
        // Looks up a descendant of the popup by object name; the type defaults to QLink because
        // most of the controls under test are links.
        return popup_->findChild<T*>(QLatin1String(name));
    }

    // The popup inside a stand-in for its view, shown and loaded as the view does.
    void openPopup() {
        view_ = std::make_unique<QWidget>();
        popup_ = new NotifyWidget(view_.get());
        view_->show();
        QVERIFY(QTest::qWaitForWindowExposed(view_.get()));
        // Loading happens only after the parent is exposed, so sizes and positions checked later
        // reflect the popup's real geometry.
        popup_->slotViewInited();
    }

private Q_SLOTS:
    // Qt Test runs this before every test function and every data row, so each starts with an
    // empty store and no recorded calls.
    void init() {
        home_ = std::make_unique<StoreHome>();
        app_ = std::make_unique<RecordingApp>();
    }

    void cleanup() {
        // Teardown runs in reverse order of creation: the parent and the popup go first, while the
        // app and store they were built against still exist.
        view_.reset();
        app_.reset();
        home_.reset();
    }

    void formBeforeLoading() {
        openPopup();
        // With nothing in the store, the popup still shows its fixed 270x150 form with every
        // caption, link URL and splitter image already set.
        QCOMPARE(popup_->size(), QSize(270, 150));
        QCOMPARE(child<QPushButton>("btnIgnore")->text(), QStringLiteral("忽略"));
        QCOMPARE(shownText(child("lbReadAll")), QStringLiteral("查看全部"));
        QCOMPARE(shownText(child("lbReadLater")), QStringLiteral("暂不查看"));
        QCOMPARE(child("lbMessage")->linkUrl(), QStringLiteral("view_msg"));
        QCOMPARE(child("lbNotRead")->linkUrl(), QStringLiteral("view_notread"));
        QVERIFY(!child<QLabel>("lbSpliter")->pixmap().isNull());
        // Building and loading the popup with nothing to show makes no call on the app.
        QVERIFY(app_->calls.isEmpty());
    }

    void arrangements_data() {
        QTest::addColumn<int>("unread");
        QTest::addColumn<QString>("message");
        QTest::addColumn<QString>("notRead");
        QTest::addColumn<QStringList>("hidden");
        QTest::addColumn<int>("shift");

        // Three unread: the title of M2, the newest, is shown, and the count names the other two
        // (3 - 1 = 2); nothing is hidden.
        QTest::newRow("several: newest title and the others' count")
            << 3 << QStringLiteral("证书<到期> & 更新 2") << QStringLiteral("您还有2条未查看的消息")
            << QStringList() << 0;
        // One unread: its public content replaces the title, the count, splitter and both links
        // are hidden, and the message label and the ignore button both drop 20 pixels.
        QTest::newRow("one: its public content alone, 20 pixels lower")
            << 1 << QStringLiteral("公开内容 1") << QString()
            << QStringList{u"lbNotRead"_s, u"lbSpliter"_s, u"lbReadAll"_s, u"lbReadLater"_s} << 20;
        // No unread: the message and count labels stay empty, nothing is hidden and nothing moves.
        QTest::newRow("none: form unchanged") << 0 << QString() << QString() << QStringList() << 0;
    }

    void arrangements() {
        QFETCH(int, unread);
        QFETCH(QString, message);
        QFETCH(QString, notRead);
        QFETCH(QStringList, hidden);
        QFETCH(int, shift);
        storeUnread(unread);
        openPopup();

        QCOMPARE(shownText(child("lbMessage")), message);
        QCOMPARE(shownText(child("lbNotRead")), notRead);
        const QStringList all{u"lbMessage"_s, u"btnIgnore"_s, u"lbNotRead"_s,
                              u"lbSpliter"_s, u"lbReadAll"_s, u"lbReadLater"_s};
        // Every control is checked both ways: the named ones must be hidden, and all others must
        // not be.
        for (const QString& name : all)
            QVERIFY2(child<QWidget>(qPrintable(name))->isHidden() == hidden.contains(name),
                     qPrintable(name));
        // With a shift of 20, the message label moves from (20, 5) to (20, 25) and the button from
        // (180, 60) to (180, 80). The count label stays at (63, 97) in every row.
        QCOMPARE(child("lbMessage")->pos(), QPoint(20, 5 + shift));
        QCOMPARE(child<QPushButton>("btnIgnore")->pos(), QPoint(180, 60 + shift));
        QCOMPARE(child("lbNotRead")->pos(), QPoint(63, 97));
        QVERIFY(app_->calls.isEmpty());
    }

    void links_data() {
        QTest::addColumn<QString>("label");
        QTest::addColumn<QStringList>("calls");
        QTest::addColumn<int>("action");
        QTest::addColumn<QString>("params");
        const QString user = QStringLiteral("startUserActionTask");
        const QString all = QStringLiteral("showAllMessageView");
        // The rows list the app calls in the order expected, then the user-action type (-1 for
        // none) and its parameters. Only the message link passes the shown message's id.
        QTest::newRow("message") << u"lbMessage"_s
                                 << QStringList{user, QStringLiteral("showMessageView")} << 0
                                 << QStringLiteral("messageid:M2");
        // The count link opens the full message list without recording a user action.
        QTest::newRow("count") << u"lbNotRead"_s << QStringList{all} << -1 << QString();
        QTest::newRow("view all") << u"lbReadAll"_s << QStringList{user, all} << 2 << QString();
        QTest::newRow("not now") << u"lbReadLater"_s << QStringList{user} << 3 << QString();
    }

    void links() {
        QFETCH(QString, label);
        QFETCH(QStringList, calls);
        QFETCH(int, action);
        QFETCH(QString, params);
        storeUnread(3);
        openPopup();
        QLink* link = child(qPrintable(label));
        // Emitting the signal with the link's own URL skips rendering and hit-testing;
        // clickOnRenderedLink covers the real click.
        Q_EMIT link->linkActivated(link->linkUrl());

        QCOMPARE(app_->calls, calls);
        if (action >= 0) {
            // Only the first recorded action is checked; a row with -1 expects no user-action call
            // at all, as its call list shows.
            QCOMPARE(app_->userActions.at(0).type, action);
            QCOMPARE(app_->userActions.at(0).params, params);
        }
        if (calls.contains(QStringLiteral("showMessageView")))
            QCOMPARE(app_->shownMessage->sMessageId, std::string("M2"));
        if (calls.contains(QStringLiteral("showAllMessageView"))) {
            QVERIFY(!app_->allMessagesSingleMode);
            QVERIFY(!app_->allMessagesCert);
        }
        // Whatever the link does, the popup's parent ends up hidden.
        QVERIFY(!view_->isVisible());
        // Only the ignore button changes the database.
        QCOMPARE(StoreHome::statusOf("M2"), kStatusUnread);
    }

    // Without a mouse: Tab walks the links in reading order, then the button, and
    // round again; Shift+Tab walks the same stops backwards. Each is named as it reads;
    // Enter on "查看全部" follows it.
    void keyboardAlone_data() {
        // One row walks forward with Tab and the other backward with Shift+Tab; the backward row
        // simply reverses the same stops and spoken names.
        QTest::addColumn<int>("key");
        QTest::addColumn<QStringList>("order");
        QTest::addColumn<QStringList>("names");
        const QStringList order{u"lbMessage"_s, u"lbNotRead"_s, u"lbReadAll"_s, u"lbReadLater"_s,
                                u"btnIgnore"_s};
        // The first spoken name is M2's raw title, so the accessible name carries the title's
        // special characters unescaped.
        const QStringList names{u"证书<到期> & 更新 2"_s, u"您还有2条未查看的消息"_s, u"查看全部"_s,
                                u"暂不查看"_s, u"忽略"_s};
        QTest::newRow("Tab") << int(Qt::Key_Tab) << order << names;
        QTest::newRow("Shift+Tab")
            << int(Qt::Key_Backtab) << QStringList(order.rbegin(), order.rend())
            << QStringList(names.rbegin(), names.rend());
    }

    void keyboardAlone() {
        QFETCH(int, key);
        QFETCH(QStringList, order);
        QFETCH(QStringList, names);
        storeUnread(3);
        openPopup();
        view_->activateWindow();
        QVERIFY(QTest::qWaitForWindowActive(view_.get()));
        // What the keyboard sends for Shift+Tab.
        const bool back = key == Qt::Key_Backtab;
        // Qt reports Shift+Tab as Key_Backtab with the Shift modifier, so the click sends both to
        // match what a real keyboard produces.
        const Qt::KeyboardModifiers shift = back ? Qt::ShiftModifier : Qt::NoModifier;
        const Qt::FocusReason reason = back ? Qt::BacktabFocusReason : Qt::TabFocusReason;
        // The walk starts by focusing the first stop directly, with the focus reason a Tab or
        // Shift+Tab would give.
        child<QWidget>(qPrintable(order.first()))->setFocus(reason);
        QStringList seen;
        QStringList heard;
        // Step 0 only records the starting stop; each later step presses the key once, so five
        // stops take four presses.
        for (int i = 0; i < order.size(); ++i) {
            if (i > 0)
                QTest::keyClick(QApplication::focusWidget(), Qt::Key(key), shift);
            seen << QApplication::focusWidget()->objectName();
            heard << QAccessible::queryAccessibleInterface(QApplication::focusWidget())
                         ->text(QAccessible::Name);
        }
        QCOMPARE(seen, order);
        QCOMPARE(heard, names);
        // Round again from the last stop to "查看全部", the third either way.
        for (int i = 0; i < 3; ++i)
            QTest::keyClick(QApplication::focusWidget(), Qt::Key(key), shift);
        // Forward, three presses from the button go to the message link, the count, then "查看全部".
        // Backward, they go from the message link to the button, "暂不查看", then "查看全部".
        QCOMPARE(QApplication::focusWidget(), child("lbReadAll"));
        // Return on the focused link must give the same two calls as activating that link in
        // links().
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Return);
        QCOMPARE(app_->calls, (QStringList{u"startUserActionTask"_s, u"showAllMessageView"_s}));
    }

    // A real click on a rendered link reaches the same handling.
    void clickOnRenderedLink() {
        storeUnread(3);
        openPopup();
        QLink* later = child("lbReadLater");
        // The click lands 3 pixels from the left edge at mid-height, where the link's text begins,
        // so it hits the rendered anchor.
        QTest::mouseClick(later, Qt::LeftButton, {}, QPoint(3, later->height() / 2));
        QCOMPARE(app_->userActions.size(), 1);
        // Type 3 is the same action the "not now" row of links() expects.
        QCOMPARE(app_->userActions.at(0).type, 3);
        QVERIFY(!view_->isVisible());
    }

    void ignore() {
        storeUnread(3);
        openPopup();
        QTest::mouseClick(child<QPushButton>("btnIgnore"), Qt::LeftButton);

        // Ignoring acts on the message being shown, M2, and stores a new status for it.
        QCOMPARE(StoreHome::statusOf("M2"), kStatusIgnored);
        uInt unread = 0;
        // Counting through a separate MessageStore shows the change reached the database: of three
        // unread, M1 and M3 remain.
        MessageStore().CountUnread(unread);
        QCOMPARE(unread, uInt(2));
        // The feedback call comes before the user-action call. Both carry M2, the feedback with
        // status 4 and the action with type 1 and M2's id.
        QCOMPARE(app_->calls,
                 (QStringList{u"startMessageFeedbackTask"_s, u"startUserActionTask"_s}));
        QCOMPARE(app_->feedbacks.at(0).status, 4);
        QCOMPARE(app_->feedbacks.at(0).message->sMessageId, std::string("M2"));
        QCOMPARE(app_->userActions.at(0).type, 1);
        QCOMPARE(app_->userActions.at(0).params, QStringLiteral("messageid:M2"));
        QVERIFY(!view_->isVisible());
    }

    // Without a message (nothing unread) the button only closes the popup.
    void ignoreWithoutMessage() {
        storeUnread(0);
        openPopup();
        // The slot is called directly because with an empty store there is no shown message to act
        // on; only the closing remains.
        popup_->slotIgnore();
        QVERIFY(app_->calls.isEmpty());
        // The one read message keeps its status, so ignoring with nothing shown writes nothing.
        QCOMPARE(StoreHome::statusOf("read"), kStatusRead);
        QVERIFY(!view_->isVisible());
    }
};

// Expands to a main() that creates the application object and runs every private slot of
// TestNotifyWidget as a test.
QTEST_MAIN(TestNotifyWidget)
#include "tst_notifywidget.moc"
