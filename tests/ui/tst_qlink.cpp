/*
 * Tests a label that renders its text as one coloured anchor, rebuilding its rich text only when
 * refresh() is called. Hover, either from real mouse movement or from slotURLHovered, switches to
 * the hover colour and a pointing cursor. Leaving restores the normal colour. The tests read the
 * colour back out of the generated markup, then follow the link by mouse, by accessible action or
 * by focus and Enter, expecting linkActivated to carry the link's URL.
 */
#include "ui/qlink.h"

#include <QAccessible>
#include <QApplication>
#include <QSignalSpy>
#include <QTest>
#include <QTextDocument>

namespace {

QString colourOf(const QLabel& label) {
    const QString text = label.text();
    // "color: #" is 8 characters, so the six hex digits start at at + 8. For "...color:
    // #0D81ED;..." this returns "0D81ED", and it returns an empty string when the markup has no
    // colour.
    const int at = text.indexOf(QStringLiteral("color: #"));
    return at < 0 ? QString() : text.mid(at + 8, 6);
}

QPoint insideText(const QLabel& label) {
    // A label's default alignment is left and vertically centred, so 3 pixels in at mid-height
    // lies over the first characters of the text.
    return QPoint(3, label.height() / 2);
}

} // namespace

class TestQLink : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void rendersAnchorWithNormalColour() {
        QLink link;
        link.setLinkText(QStringLiteral("abc"));
        QVERIFY(link.text().isEmpty()); // nothing shows before refresh()
        link.refresh();
        // Without a URL set the anchor points at '#'. The default colour is 0D81ED, and the
        // underline is turned off.
        QCOMPARE(link.text(), QStringLiteral("<a href='#' style=\"color: "
                                             "#0D81ED;text-decoration:none;\">abc</a>"));
    }

    void colourFollowsTheMouse() {
        QLink link;
        link.setLinkText(QStringLiteral("abcdefgh"));
        link.resize(120, 20);
        link.refresh();
        link.show();
        QVERIFY(QTest::qWaitForWindowExposed(&link));

        QTest::mouseMove(&link, insideText(link));
        // Hover arrives through the event loop, so the colour is polled until it changes; the
        // cursor check needs no wait once it has.
        QTRY_COMPARE(colourOf(link), QStringLiteral("F20808"));
        QCOMPARE(link.cursor().shape(), Qt::PointingHandCursor);

        QEvent leave(QEvent::Leave);
        QCoreApplication::sendEvent(&link, &leave);
        // A synthetic Leave is handled synchronously, so the normal colour is back without
        // waiting.
        QCOMPARE(colourOf(link), QStringLiteral("0D81ED"));
    }

    void ownColoursAndUrl() {
        QLink link;
        // The first colour is the one shown at rest and the second the one shown on hover, as the
        // checks below show.
        link.setColors(0x000000, 0x60A4F4);
        link.setLinkUrl(QStringLiteral("view_all"));
        link.setLinkText(QStringLiteral("查看全部"));
        link.refresh();
        QVERIFY(link.text().contains(QStringLiteral("href='view_all'")));
        QCOMPARE(colourOf(link), QStringLiteral("000000"));
        // Calling the slot directly with the link's URL stands in for QLabel's linkHovered signal.
        link.slotURLHovered(QStringLiteral("view_all"));
        QCOMPARE(colourOf(link), QStringLiteral("60A4F4"));
        // Off the anchor but still over the label.
        link.slotURLHovered(QString());
        QCOMPARE(colourOf(link), QStringLiteral("000000"));
    }

    void activatingTheLinkReportsItsUrl() {
        QLink link;
        link.setLinkUrl(QStringLiteral("read_later"));
        link.setLinkText(QStringLiteral("暂不查看"));
        link.resize(120, 20);
        link.refresh();
        link.show();
        QVERIFY(QTest::qWaitForWindowExposed(&link));
        // Connected before the click so the single emission is captured.
        QSignalSpy activated(&link, &QLabel::linkActivated);
        QTest::mouseClick(&link, Qt::LeftButton, {}, insideText(link));
        QCOMPARE(activated.count(), 1);
        QCOMPARE(activated.at(0).at(0).toString(), QStringLiteral("read_later"));
    }

    // A screen reader announces a link by what it reads, and follows it either by its
    // press action or by moving the user there (from another window) for Enter.
    void screenReaderFollowsTheLink_data() {
        QTest::addColumn<QString>("action");
        QTest::addColumn<bool>("thenEnter");
        QTest::newRow("press") << QAccessibleActionInterface::pressAction() << false;
        QTest::newRow("focus, then Enter") << QAccessibleActionInterface::setFocusAction() << true;
    }

    void screenReaderFollowsTheLink() {
        QFETCH(QString, action);
        QFETCH(bool, thenEnter);
        // The other window holds activation first, so the focus action has to move activation to
        // the link's window before Enter can reach it.
        QWidget elsewhere;
        elsewhere.setFocusPolicy(Qt::StrongFocus);
        QLink link;
        link.setLinkUrl(QStringLiteral("view_all"));
        // The markup in the link text is dropped from the accessible name, which reads "查看全部".
        link.setLinkText(QStringLiteral("<b>查看</b>全部"));
        link.resize(120, 20);
        link.refresh();
        link.show();
        elsewhere.show();
        elsewhere.activateWindow();
        QVERIFY(QTest::qWaitForWindowActive(&elsewhere));
        QSignalSpy activated(&link, &QLabel::linkActivated);

        QAccessibleInterface* heard = QAccessible::queryAccessibleInterface(&link);
        QCOMPARE(heard->role(), QAccessible::Link);
        QCOMPARE(heard->text(QAccessible::Name), QStringLiteral("查看全部"));
        QAccessibleActionInterface* actions = heard->actionInterface();
        QVERIFY(actions);
        QVERIFY(actions->actionNames().contains(action));
        // The press row expects an immediate linkActivated. The focus row expects nothing until
        // the Return key below.
        actions->doAction(action);
        if (thenEnter) {
            QVERIFY(QTest::qWaitForWindowActive(&link));
            QCOMPARE(QApplication::focusWidget(), &link);
            QTest::keyClick(&link, Qt::Key_Return);
        }
        // Either way the URL is reported exactly once.
        QCOMPARE(activated.count(), 1);
        QCOMPARE(activated.at(0).at(0).toString(), QStringLiteral("view_all"));
    }
};

QTEST_MAIN(TestQLink)
#include "tst_qlink.moc"
