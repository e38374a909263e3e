// The windows on a screen at twice the density (QT_SCALE_FACTOR=2): images drawn for
// it, and windows that fit the screen's logical size.
#include "ui/skindialogbase.h"
#include "ui/titlebartempl.h"
#include "ui/uiresources.h"

#include <QApplication>
#include <QLabel>
#include <QPushButton>
#include <QScreen>
#include <QScrollArea>
#include <QTest>
#include <QToolButton>

using namespace Qt::StringLiterals;

namespace {

QImage premultiplied(const QImage& image) {
    return image.convertToFormat(QImage::Format_ARGB32_Premultiplied);
}

// A content laid out like the forms: absolute positions, a button in the far corner.
QWidget* formContent(QSize size) {
    auto* content = new QWidget;
    content->resize(size);
    auto* button = new QPushButton(u"关闭"_s, content);
    button->setObjectName(u"btnClose"_s);
    button->setGeometry(size.width() - 90, size.height() - 40, 81, 31);
    return content;
}

struct Window {
    SkinDialogBase dialog;
    explicit Window(QSize size) {
        dialog.setContentWidget(formContent(size - QSize(2, 28)));
        dialog.setTitle(u"ZELN消息查看"_s);
        dialog.setTitleIcon(u":/res/bell"_s);
        dialog.setTitleBackground(u":/res/title_bg"_s);
        dialog.setDialogSize(size.width(), size.height());
        dialog.initSkin();
        dialog.show();
    }
};

QSize available() {
    return QGuiApplication::primaryScreen()->availableGeometry().size();
}

} // namespace

class TestHiDpi : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void initTestCase() {
        initUiResources();
        QCOMPARE(qApp->devicePixelRatio(), 2.0);
    }

    // The title bar shows the 2x drawings at their 1x size, not the 1x ones enlarged.
    void titleBarUsesTheSharpDrawings() {
        Window window({300, 200});
        auto* close = window.dialog.titleBar()->findChild<QToolButton*>(u"btnClose"_s);
        QCOMPARE(close->iconSize(), QSize(27, 22));
        const QImage shown = close->icon().pixmap(QSize(27, 22), 2.0).toImage();
        const QImage drawn = QImage(u":/res/btn_close@2x"_s).copy(0, 0, 54, 44);
        QCOMPARE(premultiplied(shown), premultiplied(drawn));
        QCOMPARE(window.dialog.titleBar()->sizeHint().height(), 28);
        const QLabel* icon = window.dialog.titleBar()->findChild<QLabel*>(u"lbIcon"_s);
        QCOMPARE(icon->pixmap().devicePixelRatio(), 2.0);
        QCOMPARE(icon->pixmap().deviceIndependentSize(), QSizeF(16, 16));
    }

    void windowsFitTheScreen_data() {
        QTest::addColumn<QSize>("designed");
        QTest::newRow("popup") << QSize(270, 180);
        QTest::newRow("message view") << QSize(553, 305);
        QTest::newRow("message browser") << QSize(870, 620);
        QTest::newRow("wide and low") << QSize(380, 620);
    }

    // A window keeps its designed size where the screen holds it; otherwise it takes
    // the screen and its content scrolls, with the far corner's button reachable.
    void windowsFitTheScreen() {
        QFETCH(QSize, designed);
        Window window(designed);
        const QSize fitted = designed.boundedTo(available());
        QCOMPARE(window.dialog.size(), fitted);
        auto* button = window.dialog.findChild<QPushButton*>(u"btnClose"_s);
        QVERIFY(button);
        auto* scroller = window.dialog.findChild<QScrollArea*>();
        QCOMPARE(scroller != nullptr, fitted != designed);
        if (scroller)
            scroller->ensureWidgetVisible(button);
        const QRect inWindow(button->mapTo(&window.dialog, QPoint(0, 0)), button->size());
        QVERIFY2(window.dialog.rect().contains(inWindow),
                 qPrintable(u"%1,%2 %3x%4"_s.arg(inWindow.x())
                                .arg(inWindow.y())
                                .arg(inWindow.width())
                                .arg(inWindow.height())));
    }
};

int main(int argc, char** argv) {
    qputenv("QT_SCALE_FACTOR", "2");
    QApplication app(argc, argv);
    TestHiDpi test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_hidpi.moc"
