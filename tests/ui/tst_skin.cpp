/*
 * Tests a frameless dialog skin: a title bar with icon, elided title and tool buttons drawn from
 * four-frame image strips, plus dragging, double-click maximising and keyboard handling. Window
 * builds a dialog in the order the views use: content, title, icon, background, fixed size, then
 * initSkin(), position and show. Button tests drive a hidden title bar with synthetic enter, leave
 * and mouse events, then compare the icon with the expected quarter of its strip. Dragging and
 * double-clicks are sent as raw mouse events and checked against the dialog's geometry.
 */
#include "ui/skindialogbase.h"
#include "ui/titlebartempl.h"
#include "ui/uiresources.h"

#include <QApplication>
#include <QFontDatabase>
#include <QFontInfo>
#include <QGuiApplication>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMouseEvent>
#include <QPushButton>
#include <QScreen>
#include <QSignalSpy>
#include <QTest>
#include <QToolButton>
#include <QVBoxLayout>
#include <memory>

using namespace Qt::StringLiterals;

namespace {

// Each strip holds four equal frames side by side, so frame n starts at n times a quarter of the
// width. For a 108-pixel strip, frame 2 covers x 54 to 80. Both images are brought to one pixel
// format so that comparisons are of pixels.
QImage frameOf(const QString& strip, int frame) {
    const QImage image(strip);
    const int w = image.width() / 4;
    return image.copy(w * frame, 0, w, image.height())
        .convertToFormat(QImage::Format_ARGB32_Premultiplied);
}

// Renders whatever icon the button currently holds at its icon size, for comparison with
// frameOf().
QImage iconImage(const QToolButton* button) {
    return button->icon()
        .pixmap(button->iconSize())
        .toImage()
        .convertToFormat(QImage::Format_ARGB32_Premultiplied);
}

void sendMouse(QWidget* target, QEvent::Type type, QPoint local) {
    // The left button counts as held for press and move and as released for release, as a real
    // drag would report. The global position is derived from the local one, so code that moves by
    // global deltas sees consistent values.
    QMouseEvent event(type, local, target->mapToGlobal(local), Qt::LeftButton,
                      type == QEvent::MouseButtonRelease ? Qt::NoButton : Qt::LeftButton,
                      Qt::NoModifier);
    // Sent synchronously to the target, bypassing the real cursor and any hit-testing.
    QApplication::sendEvent(target, &event);
}

// A skinned window as the views build it: fixed size, icon, title, content.
struct Window {
    SkinDialogBase dialog;
    Window() {
        dialog.setContentWidget(new QLabel(QStringLiteral("内容")));
        dialog.setTitle(QStringLiteral("证书管理"));
        dialog.setTitleIcon(QStringLiteral(":/res/bell"));
        dialog.setTitleBackground(QStringLiteral(":/res/title_bg"));
        dialog.setDialogSize(300, 200);
        dialog.initSkin();
        dialog.move(40, 50);
        dialog.show();
    }
    TitleBarTempl* bar() const { return dialog.titleBar(); }
    QToolButton* closeButton() const { return bar()->findChild<QToolButton*>(u"btnClose"_s); }
};

} // namespace

class TestSkin : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void titleBarShowsIconTitleAndCloseOnly() {
        Window w;
        QVERIFY(QTest::qWaitForWindowExposed(&w.dialog));
        const QList<QToolButton*> buttons = w.bar()->findChildren<QToolButton*>();
        // The bar built by Window has exactly one tool button, the close button; there is no
        // minimise or maximise.
        QCOMPARE(buttons.size(), 1);
        QCOMPARE(buttons.first(), w.closeButton());
        auto* icon = w.bar()->findChild<QLabel*>(u"lbIcon"_s);
        auto* title = w.bar()->findChild<QLabel*>(u"lbTitle"_s);
        QVERIFY(icon && title);
        QVERIFY(!icon->pixmap().isNull());
        QVERIFY(icon->isVisible());
        QCOMPARE(title->text(), QStringLiteral("证书管理"));
        QCOMPARE(w.dialog.windowTitle(), QStringLiteral("证书管理"));
        // The bar's height comes from its background image, and the content starts at or below the
        // bar's bottom edge.
        QCOMPARE(w.bar()->height(), QPixmap(QStringLiteral(":/res/title_bg")).height());
        QCOMPARE(w.bar()->y(), 0);
        QVERIFY(w.dialog.contentWidget()->geometry().top() >= w.bar()->geometry().bottom());
    }

    // The title asks first for a face Linux systems have (the test machine's CJK font)
    // and is drawn in one of the faces the windows name, not in a substitute.
    void titleUsesAFaceOfThisSystem() {
        Window w;
        auto* title = w.bar()->findChild<QLabel*>(u"lbTitle"_s);
        QVERIFY(title);
        // The first family the title asks for must exist here; on failure the message lists all
        // the families requested.
        QVERIFY2(QFontDatabase::hasFamily(title->font().families().value(0)),
                 qPrintable(title->font().families().join(u", "_s)));
        // QFontInfo gives the family actually used after substitution, which must be one of the
        // interface's named families.
        QVERIFY2(uiFontFamilies().contains(QFontInfo(title->font()).family()),
                 qPrintable(QFontInfo(title->font()).family()));
    }

    // A title longer than the bar shows on one line, as much as fits, with an ellipsis;
    // the whole title is in the tooltip.
    void longTitleFitsOneLine() {
        Window w;
        // A title far wider than the bar, after a readable prefix, to force elision.
        const QString title = QStringLiteral("查看公共消息 ") + QString(300, QChar(0x8BC1));
        w.dialog.setTitle(title);
        // initSkin() runs again after the title changes so the bar relays out and re-elides.
        w.dialog.initSkin();
        QVERIFY(QTest::qWaitForWindowExposed(&w.dialog));
        auto* label = w.bar()->findChild<QLabel*>(u"lbTitle"_s);
        QVERIFY(label->text().endsWith(QChar(0x2026)));
        // The shown, elided text fits the label, and the label ends before the close button
        // begins.
        QVERIFY(label->fontMetrics().horizontalAdvance(label->text()) <= label->width());
        QVERIFY(label->geometry().right() <= w.closeButton()->geometry().left());
        // The tooltip keeps the full title, checked through its prefix.
        QVERIFY(label->toolTip().startsWith(QStringLiteral("查看公共消息 ")));
        QCOMPARE(w.bar()->height(), QPixmap(QStringLiteral(":/res/title_bg")).height());
    }

    void applyingTheSkinAgainBuildsNothingNew() {
        Window w;
        w.dialog.setTitle(QStringLiteral("消息管理"));
        w.dialog.initSkin();
        // A second initSkin() reuses the existing bar and its two labels, icon and title, and only
        // updates the title text.
        QCOMPARE(w.dialog.findChildren<TitleBarTempl*>().size(), 1);
        QCOMPARE(w.bar()->findChildren<QLabel*>().size(), 2);
        QCOMPARE(w.bar()->findChild<QLabel*>(u"lbTitle"_s)->text(), QStringLiteral("消息管理"));
    }

    void buttonShowsTheQuarterOfItsState_data() {
        QTest::addColumn<QList<int>>("events");
        QTest::addColumn<int>("frame");
        // Each row lists the events sent in order and the frame that should then show: 0 at rest,
        // 1 under hover, 2 while pressed. Leaving while pressed drops to 0, and releasing while
        // still over the button returns to 1.
        QTest::newRow("built") << QList<int>{} << 0;
        QTest::newRow("hover") << QList<int>{QEvent::Enter} << 1;
        QTest::newRow("press") << QList<int>{QEvent::Enter, QEvent::MouseButtonPress} << 2;
        QTest::newRow("leave") << QList<int>{QEvent::Enter, QEvent::MouseButtonPress, QEvent::Leave}
                               << 0;
        QTest::newRow("release") << QList<int>{QEvent::Enter, QEvent::MouseButtonPress,
                                               QEvent::MouseButtonRelease}
                                 << 1;
    }

    void buttonShowsTheQuarterOfItsState() {
        QFETCH(QList<int>, events);
        QFETCH(int, frame);
        // Kept hidden, so the real mouse never sends its own enter and leave.
        TitleBarTempl bar(nullptr, TitleBarTempl::CloseButton);
        bar.initTitleBar();
        auto* button = bar.findChild<QToolButton*>(u"btnClose"_s);
        for (int type : events) {
            if (type == QEvent::Enter || type == QEvent::Leave) {
                QEvent event(static_cast<QEvent::Type>(type));
                QApplication::sendEvent(button, &event);
            } else {
                sendMouse(button, static_cast<QEvent::Type>(type), QPoint(3, 3));
            }
        }
        // Each frame is 27x22, matching a quarter of the strip.
        QCOMPARE(button->iconSize(), QSize(27, 22));
        QCOMPARE(iconImage(button), frameOf(QStringLiteral(":/res/btn_close"), frame));
    }

    void maximizeButtonOffersWhatTheWindowIsNot() {
        TitleBarTempl bar(nullptr, TitleBarTempl::MaxButton | TitleBarTempl::CloseButton);
        bar.initTitleBar();
        auto* button = bar.findChild<QToolButton*>(u"btnMax"_s);
        QEvent enter(QEvent::Enter);
        QApplication::sendEvent(button, &enter);
        // Before maximising, hover shows the maximise strip's hover frame.
        QCOMPARE(iconImage(button), frameOf(QStringLiteral(":/res/btn_max"), 1));
        bar.setWindowMaximized(true);
        QEvent leave(QEvent::Leave);
        QApplication::sendEvent(button, &leave);
        // Once maximised, the button switches to the restore strip; after the leave it shows that
        // strip's rest frame.
        QCOMPARE(iconImage(button), frameOf(QStringLiteral(":/res/btn_restore"), 0));
        bar.setWindowMaximized(false);
        // Clearing the maximised state alone, with no further mouse event, puts back the maximise
        // strip's rest frame.
        QCOMPARE(iconImage(button), frameOf(QStringLiteral(":/res/btn_max"), 0));
    }

    void closeButtonClosesTheWindow() {
        Window w;
        QVERIFY(QTest::qWaitForWindowExposed(&w.dialog));
        QSignalSpy closed(&w.dialog, &SkinDialogBase::sigClose);
        QTest::mouseClick(w.closeButton(), Qt::LeftButton);
        // The click emits sigClose once and hides the dialog.
        QCOMPARE(closed.count(), 1);
        QVERIFY(!w.dialog.isVisible());
    }

    // Keys the focused control leaves alone: Escape closes as the close button does,
    // Enter presses the default button, except in a text field, which keeps its Enter.
    void keysTheControlsLeave_data() {
        QTest::addColumn<QString>("focus");
        QTest::addColumn<int>("key");
        QTest::addColumn<bool>("closes");
        QTest::addColumn<int>("pressed");
        // focus names the widget given focus, key is the key pressed, closes says whether sigClose
        // fires, and pressed counts clicks of the default button.
        QTest::newRow("Escape on a button") << u"other"_s << int(Qt::Key_Escape) << true << 0;
        QTest::newRow("Escape in a text field") << u"field"_s << int(Qt::Key_Escape) << true << 0;
        // Enter outside a text field clicks the default button, which nothing here connects to
        // closing, so the dialog stays open.
        QTest::newRow("Enter on another button") << u"other"_s << int(Qt::Key_Return) << false << 1;
        QTest::newRow("keypad Enter on the list") << u"list"_s << int(Qt::Key_Enter) << false << 1;
        // The line edit keeps Return for itself, so the default button is not clicked, and neither
        // key closes the dialog.
        QTest::newRow("Enter in a text field") << u"field"_s << int(Qt::Key_Return) << false << 0;
    }

    void keysTheControlsLeave() {
        QFETCH(QString, focus);
        QFETCH(int, key);
        QFETCH(bool, closes);
        QFETCH(int, pressed);
        auto* content = new QWidget;
        auto* layout = new QVBoxLayout(content);
        auto* list = new QListWidget;
        list->setObjectName(u"list"_s);
        list->addItems({u"一"_s, u"二"_s});
        auto* field = new QLineEdit;
        field->setObjectName(u"field"_s);
        auto* other = new QPushButton(u"删除选中"_s);
        other->setObjectName(u"other"_s);
        auto* close = new QPushButton(u"关闭"_s);
        // Marked default, so it is the button that an unhandled Enter should press.
        close->setDefault(true);
        for (QWidget* w : {static_cast<QWidget*>(list), static_cast<QWidget*>(field),
                           static_cast<QWidget*>(other), static_cast<QWidget*>(close)})
            layout->addWidget(w);
        SkinDialogBase dialog;
        dialog.setContentWidget(content);
        dialog.setDialogSize(300, 200);
        dialog.initSkin();
        dialog.show();
        dialog.activateWindow();
        QVERIFY(QTest::qWaitForWindowActive(&dialog));
        QSignalSpy closed(&dialog, &SkinDialogBase::sigClose);
        QSignalSpy clicks(close, &QPushButton::clicked);
        QWidget* target = content->findChild<QWidget*>(focus);
        // The focus is set with a Tab reason, as keyboard navigation would set it.
        target->setFocus(Qt::TabFocusReason);
        QTest::keyClick(target, Qt::Key(key));
        QCOMPARE(clicks.count(), pressed);
        QCOMPARE(closed.count(), closes ? 1 : 0);
    }

    // Near the top, left and right edges a press belongs to edge resizing.
    void dragStartsOnlyAwayFromTheEdges_data() {
        QTest::addColumn<int>("x");
        QTest::addColumn<int>("fromRight");
        QTest::addColumn<int>("y");
        QTest::addColumn<bool>("moves");
        // Each row presses at x, or fromRight pixels in from the bar's right edge when fromRight
        // is not negative, then drags by (7, 9). The top, left and right edge zones are under 5
        // pixels wide: 4 pixels in starts no move, 5 pixels in does.
        QTest::newRow("inside") << 50 << -1 << 10 << true;
        QTest::newRow("5 px from top") << 50 << -1 << 5 << true;
        QTest::newRow("top edge") << 50 << -1 << 4 << false;
        QTest::newRow("left edge") << 4 << -1 << 10 << false;
        QTest::newRow("right edge") << -1 << 4 << 10 << false;
        QTest::newRow("5 px from right") << -1 << 5 << 10 << true;
    }

    void dragStartsOnlyAwayFromTheEdges() {
        QFETCH(int, x);
        QFETCH(int, fromRight);
        QFETCH(int, y);
        QFETCH(bool, moves);
        Window w;
        QVERIFY(QTest::qWaitForWindowExposed(&w.dialog));
        const QPoint before = w.dialog.pos();
        // With fromRight >= 0, x is ignored and the press lands at the bar's width minus
        // fromRight.
        const QPoint press(fromRight >= 0 ? w.bar()->width() - fromRight : x, y);
        sendMouse(w.bar(), QEvent::MouseButtonPress, press);
        sendMouse(w.bar(), QEvent::MouseMove, press + QPoint(7, 9));
        sendMouse(w.bar(), QEvent::MouseButtonRelease, press + QPoint(7, 9));
        // A drag that starts moves the dialog by exactly the mouse delta, (7, 9).
        QCOMPARE(w.dialog.pos(), moves ? before + QPoint(7, 9) : before);
        // After the release the bar no longer drags.
        sendMouse(w.bar(), QEvent::MouseMove, press + QPoint(20, 20));
        // A move after the release, with no button held, must leave the position as it was.
        QCOMPARE(w.dialog.pos(), moves ? before + QPoint(7, 9) : before);
    }

    void doubleClickOnTitleBarTogglesMaximised() {
        Window w;
        QVERIFY(QTest::qWaitForWindowExposed(&w.dialog));
        const QRect normal = w.dialog.geometry();
        const QRect area = QGuiApplication::primaryScreen()->availableGeometry();
        // The double-click lands at y 10, within the title bar.
        QTest::mouseDClick(&w.dialog, Qt::LeftButton, {}, QPoint(100, 10));
        QVERIFY(w.dialog.isWindowMaximized());
        // A fixed-size window cannot grow; it moves to the area's corner.
        QCOMPARE(w.dialog.pos(), area.topLeft());
        QCOMPARE(w.dialog.size(), normal.size());
        QTest::mouseDClick(&w.dialog, Qt::LeftButton, {}, QPoint(100, 10));
        QVERIFY(!w.dialog.isWindowMaximized());
        // A second double-click restores the exact original geometry, position included.
        QCOMPARE(w.dialog.geometry(), normal);
        // Below the title bar a double-click changes nothing.
        QTest::mouseDClick(&w.dialog, Qt::LeftButton, {}, QPoint(100, 150));
        QVERIFY(!w.dialog.isWindowMaximized());
        QCOMPARE(w.dialog.geometry(), normal);
    }
};

QTEST_MAIN(TestSkin)
#include "tst_skin.moc"
