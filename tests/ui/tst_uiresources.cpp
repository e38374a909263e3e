/*
 * Checks the images and the Qt translation built into the resources under :/res once
 * initUiResources has run. Each image row is opened by a path with no suffix, so QImageReader
 * sniffs its format from the data. The same rows are reused to demand a 2x counterpart with
 * doubled frames. Further tests cut the title-bar button strips into frames, play the key hint
 * animation frame by frame and load the translator.
 */
#include "ui/uiresources.h"

#include <QApplication>
#include <QFile>
#include <QImage>
#include <QImageReader>
#include <QMovie>
#include <QTest>
#include <QTranslator>

class TestUiResources : public QObject {
    Q_OBJECT

private Q_SLOTS:
    // Runs once before the first row, so every :/res path below depends on what initUiResources
    // sets up.
    void initTestCase() { initUiResources(); }

    void imagesAreCompiledIn_data() {
        QTest::addColumn<QString>("path");
        QTest::addColumn<QByteArray>("format");
        // Each name becomes both the row tag and the resource path, e.g. "bell" gives row "bell"
        // and path ":/res/bell".
        const char* pngs[] = {"bell",    "read",    "notread",     "title_bg",  "btn_menu",
                              "btn_min", "btn_max", "btn_restore", "btn_close", "spliter"};
        for (const char* name : pngs)
            QTest::newRow(name) << QStringLiteral(":/res/%1").arg(QLatin1String(name))
                                << QByteArray("png");
        for (const char* name : {"cert", "notify1", "notify2", "pubmsg"})
            QTest::newRow(name) << QStringLiteral(":/res/%1").arg(QLatin1String(name))
                                << QByteArray("ico");
        QTest::newRow("plugkeyani") << QStringLiteral(":/res/plugkeyani") << QByteArray("gif");
    }

    void imagesAreCompiledIn() {
        QFETCH(QString, path);
        QFETCH(QByteArray, format);
        QVERIFY(QFile::exists(path));
        QImageReader reader(path);
        // The path has no suffix, so this is the format detected from the file's contents, in
        // lower case, not one implied by a name.
        QCOMPARE(reader.format(), format);
        const QImage image = reader.read();
        // The reader's error text becomes the failure message, so a broken file says why it could
        // not be decoded.
        QVERIFY2(!image.isNull(), qPrintable(reader.errorString()));
    }

    // Each image is drawn again for 2x screens, at exactly twice its pixels in every
    // frame, so the 2x one takes the same room.
    void imagesHaveSharpDrawings_data() { imagesAreCompiledIn_data(); }

    void imagesHaveSharpDrawings() {
        QFETCH(QString, path);
        QImageReader normal(path);
        // The suffix goes straight after the bare name, e.g. ":/res/bell@2x", with no extension in
        // between.
        QImageReader sharp(path + QStringLiteral("@2x"));
        QVERIFY2(sharp.canRead(), qPrintable(sharp.errorString()));
        // A png has one image, an ico one per stored size and a gif one per frame; the 2x file
        // must match that count exactly.
        QCOMPARE(sharp.imageCount(), normal.imageCount());
        // An icon file steps to its next image, an animation by reading.
        for (int i = 0; i < normal.imageCount(); ++i) {
            // The first image needs no step. Later ones must step both readers together, or frame
            // i of one would be compared with another frame of the other.
            if (i > 0 && normal.format() == "ico")
                QVERIFY(normal.jumpToNextImage() && sharp.jumpToNextImage());
            // QSize times 2 doubles both sides, e.g. a 16x16 frame needs a 32x32 one.
            QCOMPARE(sharp.read().size(), normal.read().size() * 2);
        }
    }

    // Title-bar buttons cut their strip into four looks; the first three must differ
    // or hovering and pressing show nothing.
    void buttonStripsHaveFourDistinctFrames_data() {
        QTest::addColumn<QString>("path");
        for (const char* name : {"btn_menu", "btn_min", "btn_max", "btn_restore", "btn_close"})
            QTest::newRow(name) << QStringLiteral(":/res/%1").arg(QLatin1String(name));
    }

    void buttonStripsHaveFourDistinctFrames() {
        QFETCH(QString, path);
        const QImage strip(path);
        // A width that does not split into four would leave frames of unequal size, e.g. 112
        // pixels wide gives frames of 28.
        QCOMPARE(strip.width() % 4, 0);
        const int w = strip.width() / 4;
        // The frames sit side by side left to right; the fourth is cut but never compared.
        const QImage normal = strip.copy(0, 0, w, strip.height());
        const QImage hover = strip.copy(w, 0, w, strip.height());
        const QImage pressed = strip.copy(2 * w, 0, w, strip.height());
        QVERIFY(normal != hover);
        QVERIFY(hover != pressed);
        QVERIFY(normal != pressed);
    }

    void keyHintAnimatesInALoop() {
        QMovie movie(QStringLiteral(":/res/plugkeyani"));
        QVERIFY(movie.isValid());
        // Qt reports -1 for an animation that repeats forever; any finite count fails here.
        QCOMPARE(movie.loopCount(), -1);
        QList<QImage> distinct;
        // Stops at frameCount or at the first frame that cannot be reached, whichever comes first;
        // frames are told apart by QImage equality.
        for (int i = 0; i < movie.frameCount() && movie.jumpToNextFrame(); ++i) {
            if (!distinct.contains(movie.currentImage()))
                distinct << movie.currentImage();
        }
        // More than two different pictures are required, and the count found is the failure
        // message.
        QVERIFY2(distinct.size() > 2, QByteArray::number(distinct.size()).constData());
    }

    void qtTranslationLoads() {
        QVERIFY(QFile::exists(QStringLiteral(":/res/qt_zh_CN")));
        QTranslator translator;
        QVERIFY(translator.load(QStringLiteral(":/res/qt_zh_CN")));
        // language() comes from the loaded file itself, so this checks the file's content, not
        // just that it exists.
        QCOMPARE(translator.language(), QStringLiteral("zh_CN"));
        // QTranslator returns an empty string when it holds no translation for this context and
        // text.
        QVERIFY(!translator.translate("QPlatformTheme", "Cancel").isEmpty());
    }
};

QTEST_MAIN(TestUiResources)
#include "tst_uiresources.moc"
