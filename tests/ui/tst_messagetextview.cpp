#include "tests/ui/recordingapp.h"
#include "tests/ui/storehome.h"
#include "ui/allmessageviewwidget.h"
#include "ui/messagetextview.h"
#include "ui/messageviewwidget.h"
#include "ui/notifywidget.h"
#include "ui/qlink.h"
#include "ui/skindialogbase.h"
#include "ui/titlebartempl.h"

#include <QBuffer>
#include <QDir>
#include <QElapsedTimer>
#include <QImage>
#include <QLabel>
#include <QListView>
#include <QScrollBar>
#include <QTemporaryDir>
#include <QTest>
#include <QTextBlock>
#include <QTextTable>

using namespace Qt::StringLiterals;

namespace {

// Stands in for the document of a pane: every resource request that reaches the
// loader is recorded before the client's own loader answers it.
class CountingDocument : public MessageDocument {
public:
    using MessageDocument::MessageDocument;
    QList<QUrl> requests;
    QList<bool> served;

protected:
    QVariant loadResource(int type, const QUrl& name) override {
        const QVariant answer = MessageDocument::loadResource(type, name);
        requests << name;
        served << answer.isValid();
        return answer;
    }
};

QByteArray pngOf(int width, int height) {
    QImage image(width, height, QImage::Format_RGB32);
    image.fill(Qt::red);
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "PNG");
    return bytes;
}

QString dataImage(const QByteArray& png) {
    return u"data:image/png;base64,"_s + QString::fromLatin1(png.toBase64());
}

// The picture a hostile message points at: a real image on the local disk, so that
// a pane that reads it would show it.
struct LocalPicture {
    QTemporaryDir dir;
    QString path = dir.filePath(u"secret.png"_s);
    LocalPicture() {
        QFile file(path);
        file.open(QIODevice::WriteOnly);
        file.write(pngOf(40, 40));
    }
};

bool hasControl(const QString& text) {
    for (QChar c : text) {
        if ((c.unicode() < 0x20 && c != u'\n' && c != u'\t') || c.unicode() == 0x7F)
            return true;
    }
    return false;
}

struct DocumentFacts {
    int images = 0;
    QStringList anchors;
    qreal largestPointSize = 0;
    int largestPixelSize = 0;
};

DocumentFacts factsOf(const QTextDocument* document) {
    DocumentFacts facts;
    for (QTextBlock block = document->begin(); block.isValid(); block = block.next()) {
        for (auto it = block.begin(); !it.atEnd(); ++it) {
            const QTextCharFormat format = it.fragment().charFormat();
            facts.images += format.isImageFormat() ? 1 : 0;
            if (format.isAnchor())
                facts.anchors << format.anchorHref();
            facts.largestPointSize = qMax(facts.largestPointSize, format.fontPointSize());
            facts.largestPixelSize =
                qMax(facts.largestPixelSize, format.intProperty(QTextFormat::FontPixelSize));
        }
    }
    return facts;
}

QString deepTables(int depth) {
    return u"<table><tr><td>"_s.repeated(depth) + u"x"_s;
}

quint32 crc32(const QByteArray& bytes) {
    quint32 crc = 0xFFFFFFFFu;
    for (char byte : bytes) {
        crc ^= quint8(byte);
        for (int bit = 0; bit < 8; ++bit)
            crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
    }
    return ~crc;
}

// A real PNG whose header claims another size: the decoder believes the header.
QByteArray pngClaiming(int width, int height) {
    QByteArray png = pngOf(4, 4);
    const qsizetype ihdr = png.indexOf("IHDR");
    auto put = [&](qsizetype at, quint32 value) {
        for (int i = 0; i < 4; ++i)
            png[at + i] = char(value >> (24 - 8 * i));
    };
    put(ihdr + 4, quint32(width));
    put(ihdr + 8, quint32(height));
    put(ihdr + 17, crc32(png.mid(ihdr, 17)));
    return png;
}

// An animated GIF of 1x1 frames.
QByteArray gifFrames(int frames) {
    QByteArray gif("GIF89a\x01\x00\x01\x00\x80\x00\x00\x00\x00\x00\xff\xff\xff", 19);
    const QByteArray frame("\x21\xf9\x04\x00\x01\x00\x00\x00\x2c\x00\x00\x00\x00\x01\x00"
                           "\x01\x00\x00\x02\x02\x44\x01\x00",
                           27);
    return gif + frame.repeated(frames) + QByteArray(1, '\x3b');
}

// An icon file whose one entry is a PNG larger than any icon.
QByteArray icoHolding(const QByteArray& png) {
    QByteArray ico("\x00\x00\x01\x00\x01\x00", 6);
    QByteArray entry(16, '\0');
    entry[4] = 1;
    entry[6] = 32;
    const quint32 size = quint32(png.size()), offset = 22;
    for (int i = 0; i < 4; ++i) {
        entry[8 + i] = char(size >> (8 * i));
        entry[12 + i] = char(offset >> (8 * i));
    }
    return ico + entry + png;
}

QString inlineImage(const char* type, const QByteArray& bytes) {
    return u"data:image/%1;base64,"_s.arg(QLatin1String(type)) +
           QString::fromLatin1(bytes.toBase64());
}

// Content of the bound's length, the unit repeated.
QString filled(const QString& unit) {
    return unit.repeated(int((MessageTextView::kMaxSourceChars - 64) / unit.size()));
}

// Names of the images the document holds.
QStringList imageNames(const QTextDocument* document) {
    QStringList names;
    for (QTextBlock block = document->begin(); block.isValid(); block = block.next()) {
        for (auto it = block.begin(); !it.atEnd(); ++it) {
            const QTextCharFormat format = it.fragment().charFormat();
            if (format.isImageFormat())
                names << format.toImageFormat().name();
        }
    }
    return names;
}

// How long the GUI thread may be held by one message, in any window. Sanitizer builds
// run the same code several times slower.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr qint64 kBusyLimitMs = 5000;
#else
constexpr qint64 kBusyLimitMs = 1000;
#endif

// Every pane in which a message's content shows.
QList<MessageTextView*> contentPanes(const QWidget* widget) {
    QList<MessageTextView*> panes;
    for (QTextEdit* edit : widget->findChildren<QTextEdit*>()) {
        if (auto* pane = qobject_cast<MessageTextView*>(edit))
            panes << pane;
    }
    return panes;
}

} // namespace

class TestMessageTextView : public QObject {
    Q_OBJECT

private:
    static void columns() {
        QTest::addColumn<QString>("content");
        QTest::addColumn<bool>("cut");
    }

    static void hostileTable() {
        static LocalPicture picture;
        const QString file = picture.path;
        QTest::newRow("image by path") << u"<p>a</p><img src=\"%1\">"_s.arg(file) << false;
        QTest::newRow("image by file URL")
            << u"<p>a</p><img src=\"file://%1\" width=40>"_s.arg(file) << false;
        QTest::newRow("device image") << u"<p>a</p><img src=\"/dev/zero\">"_s << false;
        QTest::newRow("remote image") << u"<img src=\"http://192.0.2.7/x.png\">b"_s << false;
        QTest::newRow("data image of several MB")
            << u"<img src=\"%1\">"_s.arg(dataImage(QByteArray(3 << 20, 'A'))) << true;
        QTest::newRow("style sheet link to a device")
            << u"<link rel=\"stylesheet\" href=\"/dev/zero\"><p>a</p>"_s << false;
        QTest::newRow("style sheet import")
            << u"<style>@import url(\"file://%1\");</style><p>a</p>"_s.arg(file) << false;
        QTest::newRow("backgrounds from disk")
            << u"<body background=\"/dev/zero\"><table background=\"%1\"><tr>"
               "<td background=\"/dev/zero\">c</td></tr></table></body>"_s.arg(file)
            << false;
        QTest::newRow("fonts blown up")
            << u"<style>p { font-size: 4000pt }</style><p>a</p><span style=\"font-size:9000px\">"
               "b</span><font size=\"+90\">c</font>"_s
            << false;
        QTest::newRow("script") << u"<script>while(1){}</script><p onclick=\"x()\">a</p>"_s
                                << false;
        QTest::newRow("file and javascript links")
            << u"<a href=\"file:///etc/passwd\">f</a> <a href=\"javascript:alert(1)\">j</a>"
               " <a href=\"https://example.org/\">w</a>"_s
            << false;
        QTest::newRow("1 MB of one character") << QString(1 << 20, u'x') << true;
        QTest::newRow("control characters")
            << u"a\u0000b\u001b[2J\u001b]0;title\u0007c\u007f\u009bd"_s << false;
        QTest::newRow("deep nesting") << deepTables(1000) << false;
    }

    // One row for each kind of content a hostile sender has tried, each at its worst
    // within the content bound; each begins with a mark that must still show.
    static void hostileClasses() {
        static LocalPicture picture;
        const QString mark = u"<p>开头</p>"_s;
        QTest::newRow("nested inline") << mark + filled(u"<b>"_s) << false;
        QTest::newRow("nested inline, mixed") << mark + filled(u"<i><b><u><font>"_s) << false;
        QTest::newRow("nested blocks") << mark + filled(u"<div>"_s) << false;
        QTest::newRow("nested lists") << mark + filled(u"<ul><li>"_s) << true;
        QTest::newRow("tables nested 16 deep, over and over")
            << mark + filled(deepTables(16) + u"</td></tr></table>"_s.repeated(16)) << false;
        QTest::newRow("table of 20,000 cells") << mark + u"<table>"_s +
                                                      u"<tr>"_s.append(u"<td>c</td>"_s.repeated(20))
                                                          .append(u"</tr>"_s)
                                                          .repeated(1000) +
                                                      u"</table>"_s
                                               << true;
        QTest::newRow("one word of 200,000 characters") << mark + QString(200000, u'w') << true;
        QTest::newRow("10,000 line breaks") << mark + u"a<br>"_s.repeated(10000) << false;
        QTest::newRow("CSS extremes")
            << mark + u"<div style=\"margin:-9000px; padding: 9000px; line-height: 100000%; "
                      "letter-spacing: 900px; font-size: 9000px; text-indent: -9000px\">"
                      "<table style=\"border: 9000px solid red\"><tr><td style=\"border-width: "
                      "9000px; padding: 9000px\">x</td></tr></table></div>"_s.repeated(500)
            << false;
        QTest::newRow("image declaring 30,000 squared")
            << mark + u"<img src=\"%1\">"_s.arg(inlineImage("png", pngClaiming(30000, 30000)))
            << false;
        QTest::newRow("eight pictures of 2048 squared")
            << mark + u"<img src=\"%1\">"_s.arg(dataImage(pngOf(2048, 2048))).repeated(8) << false;
        QTest::newRow("icon holding a larger picture")
            << mark +
                   u"<img src=\"%1\">"_s.arg(inlineImage("x-icon", icoHolding(pngOf(3400, 3400))))
            << false;
        QTest::newRow("animated picture of 5,000 frames")
            << mark + u"<img src=\"%1\">"_s.arg(inlineImage("gif", gifFrames(5000))) << false;
        QTest::newRow("vector picture")
            << mark + u"<img src=\"%1\">"_s.arg(inlineImage(
                          "svg+xml", "<svg xmlns='http://www.w3.org/2000/svg' width='30000' "
                                     "height='30000'><rect width='30000' height='30000'/></svg>"))
            << false;
        QTest::newRow("links to files, scripts and data, and a 64 KB link")
            << mark + u"<a href=\"file://%1\">f</a><a href=\"javascript:x()\">j</a>"
                      "<a href=\"data:text/html,x\">d</a><a href=\"https://example.org/%2\">l</a>"_s
                          .arg(picture.path, QString(65536, u'a'))
            << false;
        QTest::newRow("5,000 undecodable inline pictures")
            << mark + u"<img src=\"data:image/png;base64,AAAA\"><img src=\"data:image/png\">"_s
                          .repeated(2500)
            << false;
        QTest::newRow("inline picture that names a file")
            << mark +
                   u"<img src=\"data:image/../secret.png\"><img src=\"data:image/%2e%2e/secret.png\">"_s
            << false;
        QTest::newRow("direction overrides, invisible and combining characters")
            << mark + u"<p>\u202Egnp.exe\u202C \u200B\u2066x\u2069 a%1</p>"_s.arg(
                          QString(5000, QChar(0x0301)))
            << false;
    }

private Q_SLOTS:
    // No content holds the GUI thread, loads anything or hides its text.
    void hostileClassesStayResponsive_data() {
        columns();
        hostileClasses();
    }

    void hostileClassesStayResponsive() {
        QFETCH(QString, content);
        QFETCH(bool, cut);
        // A folder that an image name relative to the working folder would reach.
        QTemporaryDir work;
        QDir(work.path()).mkpath(u"data:image"_s);
        QFile::copy(LocalPicture().path, work.filePath(u"secret.png"_s));
        const QString before = QDir::currentPath();
        QDir::setCurrent(work.path());

        MessageTextView view;
        auto* document = new CountingDocument(&view);
        view.setDocument(document);
        view.resize(275, 250);
        view.show();
        QVERIFY(QTest::qWaitForWindowExposed(&view));
        QElapsedTimer busy;
        busy.start();
        view.showContent(content);
        view.grab(); // lays out and paints what is shown
        view.verticalScrollBar()->setValue(view.verticalScrollBar()->maximum());
        view.grab();
        const qint64 viewMs = busy.restart();
        const QString preview = MessageTextView::plainPreview(content, 120);
        const qint64 previewMs = busy.elapsed();
        QDir::setCurrent(before);

        QVERIFY2(viewMs < kBusyLimitMs, qPrintable(QString::number(viewMs)));
        QVERIFY2(previewMs < kBusyLimitMs, qPrintable(QString::number(previewMs)));
        QCOMPARE(view.contentCut(), cut);
        QVERIFY(document->toPlainText().startsWith(u"开头"_s));
        QVERIFY(preview.startsWith(u"开头"_s));
        for (const QString& name : imageNames(document))
            QVERIFY2(name.startsWith(u":/msgimage/"_s), qPrintable(name.left(100)));
        for (const QUrl& request : document->requests)
            QVERIFY2(request.toString().startsWith(u"qrc:/msgimage/"_s),
                     qPrintable(request.toString().left(100)));
        for (const QString& shown : {document->toPlainText(), preview}) {
            for (char16_t hidden : {u'\u202E', u'\u202C', u'\u200B', u'\u2066', u'\u2069'})
                QVERIFY(!shown.contains(QChar(hidden)));
            QVERIFY(!shown.contains(QString(9, QChar(0x0301))));
        }
    }

    void hostileContentReadsNothing_data() {
        columns();
        hostileTable();
    }

    void hostileContentReadsNothing() {
        QFETCH(QString, content);
        QFETCH(bool, cut);
        MessageTextView view;
        auto* document = new CountingDocument(&view);
        view.setDocument(document);
        view.resize(275, 250);
        view.showContent(content);
        view.show();
        QVERIFY(QTest::qWaitForWindowExposed(&view));
        view.grab(); // lays out and paints what is shown
        view.verticalScrollBar()->setValue(view.verticalScrollBar()->maximum());
        view.grab();

        QCOMPARE(document->requests, QList<QUrl>());
        QCOMPARE(view.contentCut(), cut);
        const DocumentFacts facts = factsOf(document);
        QCOMPARE(facts.images, 0);
        for (const QString& href : facts.anchors)
            QVERIFY2(href.startsWith(u"http"_s), qPrintable(href));
        QVERIFY(facts.largestPointSize <= 36);
        QVERIFY(facts.largestPixelSize <= 48);
        QVERIFY(!hasControl(document->toPlainText()));
        QVERIFY(document->characterCount() <= MessageTextView::kMaxShownChars + 100);
    }

    void cutContentSaysSo() {
        MessageTextView view;
        view.showContent(QString(1 << 20, u'x'));
        QVERIFY(view.contentCut());
        QVERIFY(view.document()->toPlainText().endsWith(u"（消息内容过长，其余部分未显示）"_s));
        // Deep tables are laid out as deep as the layout bears, the rest as text.
        view.showContent(deepTables(1000));
        QVERIFY(!view.contentCut());
        QCOMPARE(view.document()->toPlainText().trimmed(), u"x"_s);
        view.showContent(u"<p>短</p>"_s);
        QVERIFY(!view.contentCut());
        QCOMPARE(view.document()->toPlainText(), u"短"_s);
    }

    void textAroundDroppedMarkupStays() {
        const QString content = u"<link rel=\"stylesheet\" href=\"/dev/zero\"><p>前</p>"
                                "<img src=\"/dev/zero\"><script>x()</script><p>后</p>"_s;
        MessageTextView view;
        view.showContent(content);
        QCOMPARE(view.document()->toPlainText(), u"前\n后"_s);
        QCOMPARE(MessageTextView::plainPreview(content, 50), u"前 后"_s);
    }

    void formattingIsKept() {
        MessageTextView view;
        auto* document = new CountingDocument(&view);
        view.setDocument(document);
        const QString small = dataImage(pngOf(8, 8));
        view.showContent(u"<p><b>粗体</b> 与 <i>斜体</i></p><ul><li>一</li><li>二</li></ul>"
                         "<table border=1><tr><td>格</td><td>子</td></tr></table>"
                         "<a href=\"https://example.org/x\">链接</a><img src=\"%1\">"
                         "<img src=\":/res/bell\">"_s.arg(small));
        view.resize(300, 300);
        view.show();
        QVERIFY(QTest::qWaitForWindowExposed(&view));
        view.grab();

        const DocumentFacts facts = factsOf(document);
        QCOMPARE(facts.anchors, QStringList{u"https://example.org/x"_s});
        QCOMPARE(facts.images, 2);
        QVERIFY(!document->rootFrame()->childFrames().isEmpty());
        QVERIFY(qobject_cast<QTextTable*>(document->rootFrame()->childFrames().first()));
        bool bold = false, list = false;
        for (QTextBlock block = document->begin(); block.isValid(); block = block.next()) {
            list = list || block.textList();
            bold = bold || block.charFormat().fontWeight() >= QFont::Bold ||
                   (block.begin() != block.end() &&
                    block.begin().fragment().charFormat().fontWeight() >= QFont::Bold);
        }
        QVERIFY(bold);
        QVERIFY(list);
        // Both images asked for and served: the inline one and the client's own.
        QCOMPARE(QSet<QUrl>(document->requests.begin(), document->requests.end()).size(), 2);
        QVERIFY(!document->served.contains(false));
    }

    void imagesAreTakenWithinBounds_data() {
        static LocalPicture picture;
        QTest::addColumn<QString>("source");
        QTest::addColumn<QSize>("size");
        QTest::newRow("client's image") << u":/res/bell"_s << QImage(u":/res/bell"_s).size();
        QTest::newRow("client's image as URL")
            << u"qrc:/res/bell"_s << QImage(u":/res/bell"_s).size();
        QTest::newRow("small inline image") << dataImage(pngOf(8, 8)) << QSize(8, 8);
        QTest::newRow("local file") << QUrl::fromLocalFile(picture.path).toString() << QSize();
        QTest::newRow("relative path") << u"secret.png"_s << QSize();
        QTest::newRow("inline name of a file") << u"data:image/../secret.png"_s << QSize();
        QTest::newRow("device") << u"/dev/zero"_s << QSize();
        QTest::newRow("remote") << u"http://192.0.2.7/x.png"_s << QSize();
        QTest::newRow("inline picture claiming a huge size")
            << inlineImage("png", pngClaiming(30000, 30000)) << QSize();
        QTest::newRow("inline picture wider than the bound")
            << dataImage(pngOf(3000, 1)) << QSize();
        QTest::newRow("icon holding a larger picture")
            << inlineImage("x-icon", icoHolding(pngOf(300, 300))) << QSize();
        QTest::newRow("animated picture") << inlineImage("gif", gifFrames(1000)) << QSize(1, 1);
        QTest::newRow("inline non-image") << u"data:text/html,<b>x</b>"_s << QSize();
    }

    void imagesAreTakenWithinBounds() {
        QFETCH(QString, source);
        QFETCH(QSize, size);
        QTemporaryDir work;
        QDir(work.path()).mkpath(u"data:image"_s);
        QFile::copy(LocalPicture().path, work.filePath(u"secret.png"_s));
        const QString before = QDir::currentPath();
        QDir::setCurrent(work.path());
        MessageDocument document;
        const QString name = document.takeImage(source);
        // Any other name gets an empty picture, never a file of that name.
        const QImage other =
            document.resource(QTextDocument::ImageResource, QUrl(u"secret.png"_s)).value<QImage>();
        QDir::setCurrent(before);
        QCOMPARE(name.isEmpty(), !size.isValid());
        if (size.isValid()) {
            QCOMPARE(document.resource(QTextDocument::ImageResource, QUrl(u"qrc"_s + name))
                         .value<QImage>()
                         .size(),
                     size);
        }
        QCOMPARE(other.size(), QSize(1, 1));
        QVERIFY(!document.resource(QTextDocument::StyleSheetResource, QUrl(source)).isValid());
    }

    // The pictures of one message share one bound.
    void imagesShareOneBound() {
        MessageDocument document;
        const QString big = dataImage(pngOf(2048, 2048));
        QVERIFY(!document.takeImage(big).isEmpty());
        QVERIFY(!document.takeImage(big).isEmpty());
        QVERIFY(document.takeImage(big).isEmpty());
        document.clearImages();
        QVERIFY(!document.takeImage(big).isEmpty());
    }

    // Pointing at a link shows its real target, in the form the wire carries.
    void linkTargetShowsOnHover() {
        MessageTextView view;
        view.showContent(
            u"<a href=\"https://xn--bnk-5cd.example/x\">https://www.bank.example.cn/</a>"_s);
        QVERIFY(view.document()->toPlainText().contains(u"[xn--bnk-5cd.example]"_s));
        Q_EMIT view.highlighted(QUrl(u"https://xn--bnk-5cd.example/x"_s));
        QCOMPARE(view.toolTip(), u"https://xn--bnk-5cd.example/x"_s);
        QCOMPARE(view.statusTip(), view.toolTip());
        Q_EMIT view.highlighted(QUrl());
        QVERIFY(view.toolTip().isEmpty());
    }

    // Every pane that shows a message: the message view, the browser and the popup.
    void panesShowHostileContentAsData_data() {
        columns();
        hostileTable();
        hostileClasses();
    }

    void panesShowHostileContentAsData() {
        QFETCH(QString, content);
        StoreHome home;
        RecordingApp app;
        StoreHome::insert(
            StoreHome::message("H1", "0", "2024-05-01 08:00:00", content, content, QString()));

        MessageViewWidget view(StoreHome::load("H1"));
        view.show();
        QVERIFY(QTest::qWaitForWindowExposed(&view));
        view.grab();
        QCOMPARE(contentPanes(&view).size(), view.findChildren<QTextEdit*>().size());
        for (const QString& name : imageNames(contentPanes(&view).first()->document()))
            QVERIFY(name.startsWith(u":/msgimage/"_s));

        AllMessageViewWidget browser(nullptr, true);
        browser.show();
        QVERIFY(QTest::qWaitForWindowExposed(&browser));
        auto* titles = browser.findChild<QListView*>(u"listMsgTitle"_s);
        browser.slotMessageItemClicked(titles->model()->index(0, 0));
        browser.grab();
        QCOMPARE(contentPanes(&browser).size(), browser.findChildren<QTextEdit*>().size());
        QVERIFY(!contentPanes(&browser).isEmpty());
        for (MessageTextView* pane : contentPanes(&browser)) {
            for (const QString& name : imageNames(pane->document()))
                QVERIFY(name.startsWith(u":/msgimage/"_s));
        }
        QVERIFY(titles->model()->index(0, 0).data().toString().size() <= 200);

        NotifyWidget popup;
        popup.show();
        QVERIFY(QTest::qWaitForWindowExposed(&popup));
        popup.slotViewInited();
        popup.grab();
        const QString shown = popup.findChild<QLink*>(u"lbMessage"_s)->linkText();
        QVERIFY(shown.size() <= 200);
        QVERIFY(!hasControl(shown));
        // Escaped: whatever the content held stays inside the one anchor as text.
        QVERIFY(!shown.contains(u'<'));
    }

    void titlesAndNamesArePlainText() {
        SkinDialogBase dialog;
        dialog.setContentWidget(new QLabel);
        dialog.setTitle(u"查看公共消息 [<img src=\"/dev/zero\"><b>粗</b>\u001b]"_s);
        dialog.setTitleIcon(u":/res/bell"_s);
        dialog.initSkin();
        auto* title = dialog.titleBar()->findChild<QLabel*>(u"lbTitle"_s);
        QCOMPARE(title->textFormat(), Qt::PlainText);
        QVERIFY(title->text().contains(u"<b>粗</b>"_s));
        QVERIFY(!hasControl(title->text()));
        QVERIFY(!hasControl(dialog.windowTitle()));

        StoreHome home;
        RecordingApp app;
        StoreHome::insert(
            StoreHome::message("A1", "T1", "2024-05-01 08:00:00", u"t"_s, u"p"_s, u"q"_s));
        StoreHome::addCert(u"<img src=\"/dev/zero\">张三"_s, "T1", "2024-05-01 08:00:00");
        MessageViewWidget view(StoreHome::load("A1"));
        auto* tips = view.findChild<QLabel*>(u"lbTips"_s);
        QCOMPARE(tips->textFormat(), Qt::PlainText);
        QVERIFY(tips->text().contains(u"<img src=\"/dev/zero\">张三"_s));
        AllMessageViewWidget browser(nullptr, false);
        QCOMPARE(browser.findChild<QLabel*>(u"lbCurrentCertCN"_s)->textFormat(), Qt::PlainText);
    }
};

QTEST_MAIN(TestMessageTextView)
#include "tst_messagetextview.moc"
