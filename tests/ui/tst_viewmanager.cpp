/*
 * Tests how BaseView windows made through ViewManager::createView hold their name, close, slide in
 * and tell their content they are up. A view's name counts as open from creation until the view is
 * deleted, and closing only schedules that deletion. The tests therefore run the deferred deletes
 * by hand before checking that the name is free again. runtime_ supplies a private XDG_RUNTIME_DIR
 * for the whole run, and cleanup deletes every top-level BaseView after each test so the next one
 * starts with no names held.
 */
#include "ui/baseview.h"
#include "ui/viewmanager.h"

#include <QApplication>
#include <QGuiApplication>
#include <QPointer>
#include <QPropertyAnimation>
#include <QRegularExpression>
#include <QScreen>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

// A content that wants to hear when its window is up.
class InitedContent : public QWidget {
    Q_OBJECT
public:
    // Counts calls of slotViewInited, so a test can tell one notice per show from several.
    int inited = 0;
public Q_SLOTS:
    void slotViewInited() { ++inited; }
};

namespace {

const QString kName = QStringLiteral("notify_view");

// Runs pending deleteLater deletions at once, without waiting for the event loop to get to them.
void runDeferredDeletes() {
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
}

} // namespace

class TestViewManager : public QObject {
    Q_OBJECT

private:
    // Lives as long as the test object; the folder it made is removed when it is destroyed.
    QTemporaryDir runtime_;

    // Every view gets the same 270x180 size and title. The name defaults to kName, so two creates
    // without a name compete for one name.
    BaseView* create(QWidget* content, const QString& name = kName) {
        BaseView* view = ViewManager::instance()->createView(content, name);
        view->setDialogSize(270, 180);
        view->setTitle(QStringLiteral("数字证书消息提示"));
        return view;
    }

private Q_SLOTS:
    void initTestCase() {
        QVERIFY(runtime_.isValid());
        // Set before any view exists, so each view made later sees this folder.
        qputenv("XDG_RUNTIME_DIR", runtime_.path().toLocal8Bit());
    }

    void cleanup() {
        // qobject_cast yields null for top-level widgets that are not BaseViews, and deleting null
        // does nothing, so those are left alone.
        for (QWidget* w : QApplication::topLevelWidgets())
            delete qobject_cast<BaseView*>(w);
    }

    void aViewHoldsItsNameForItsLife() {
        QVERIFY(!BaseView::isViewOpen(kName));
        QPointer<BaseView> view = create(new QWidget);
        QVERIFY(BaseView::isViewOpen(kName));
        QVERIFY(!BaseView::isViewOpen(QStringLiteral("msg_view")));
        // Asking does not take the name away from the view.
        QVERIFY(BaseView::isViewOpen(kName));
        // The QPointer turns null on deletion, and the name must be free straight after.
        delete view;
        QVERIFY(!BaseView::isViewOpen(kName));
    }

    void closedViewFreesItsNameOnceTheLoopRan_data() {
        QTest::addColumn<bool>("contentCloses");
        QTest::newRow("view closed") << false;
        QTest::newRow("content closes itself") << true;
    }

    // Runs twice: once closing the view itself, once closing only its content widget, and both
    // must end the same way.
    void closedViewFreesItsNameOnceTheLoopRan() {
        QFETCH(bool, contentCloses);
        auto* content = new QWidget;
        QPointer<BaseView> view = create(content);
        view->showView();
        if (contentCloses)
            content->close();
        else
            view->close();
        // Closing hides the view but does not delete it at once.
        QVERIFY(!view.isNull());
        QVERIFY(!view->isVisible());
        // Until the deletion runs the name is still held.
        QVERIFY(BaseView::isViewOpen(kName));
        runDeferredDeletes();
        QVERIFY(view.isNull());
        QVERIFY(!BaseView::isViewOpen(kName));
        // The freed name can be taken again, and the new view must still show.
        QPointer<BaseView> again = create(new QWidget);
        QVERIFY(BaseView::isViewOpen(kName));
        again->showView();
        QVERIFY(again->isVisible());
    }

    void slideInEndsInTheBottomRightCorner() {
        const QRect area = QGuiApplication::primaryScreen()->availableGeometry();
        BaseView* view = create(new QWidget);
        view->initSkin();
        view->resize(270, 180);
        const QPoint start(area.right() + 1 - 270, area.bottom() + 1);
        QCOMPARE(view->slideInStart(), start);
        view->move(start);
        view->showAnimated();
        QVERIFY(view->findChild<QPropertyAnimation*>());
        const QPoint corner(area.right() + 1 - 270, area.bottom() + 1 - 180);
        QTRY_COMPARE_WITH_TIMEOUT(view->pos(), corner, 10000);
        QTRY_VERIFY(!view->findChild<QPropertyAnimation*>());
        QCOMPARE(view->size(), QSize(270, 180));
    }

    void plainShowDoesNotMove() {
        BaseView* view = create(new QWidget, QStringLiteral("cert_mgr_view"));
        // A different name from kName, with a position set by hand that showView must keep.
        view->move(30, 40);
        view->showView();
        QVERIFY(!view->findChild<QPropertyAnimation*>());
        // Gives any late move a chance to happen before the position is checked.
        QTest::qWait(100);
        QCOMPARE(view->pos(), QPoint(30, 40));
    }

    void viewInitedOncePerShow() {
        auto* content = new InitedContent;
        BaseView* view = create(content);
        view->showView();
        // The notice arrives later than showView returns, so it is waited for; the pause
        // afterwards makes sure no second one follows.
        QTRY_COMPARE(content->inited, 1);
        QTest::qWait(200);
        QCOMPARE(content->inited, 1);
        view->hide();
        // Hiding and showing again, this time animated, must give exactly one more notice.
        view->showAnimated();
        QTRY_COMPARE(content->inited, 2);
        QTest::qWait(200);
        QCOMPARE(content->inited, 2);
    }

    void contentWithoutTheSlotIsNoError() {
        // Fails the test on any warning that mentions connect or slot, since a plain QWidget has
        // no slotViewInited.
        QTest::failOnWarning(QRegularExpression(QStringLiteral("connect|slot")));
        BaseView* view = create(new QWidget);
        // The view's own signal still fires once even though the content cannot hear it.
        QSignalSpy inited(view, &BaseView::sigViewInited);
        view->showView();
        QTRY_COMPARE(inited.count(), 1);
    }
};

QTEST_MAIN(TestViewManager)
#include "tst_viewmanager.moc"
