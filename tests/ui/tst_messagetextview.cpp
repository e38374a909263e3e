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
    static void hostileTable() {
        static LocalPicture picture;
        QTest::addColumn<QString>("content");
        QTest::addColumn<bool>("cut");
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

private Q_SLOTS:
    void hostileContentReadsNothing_data() { hostileTable(); }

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

    void cutAndDeepContentSaySo() {
        MessageTextView view;
        view.showContent(QString(1 << 20, u'x'));
        QVERIFY(view.document()->toPlainText().endsWith(u"（消息内容过长，其余部分未显示）"_s));
        view.showContent(deepTables(1000));
        QVERIFY(view.shownAsSource());
        QVERIFY(view.document()->toPlainText().contains(u"<table>"_s));
        QVERIFY(view.document()->toPlainText().endsWith(u"（消息格式嵌套过深，按原文显示）"_s));
        view.showContent(u"<p>短</p>"_s);
        QVERIFY(!view.contentCut() && !view.shownAsSource());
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
        QCOMPARE(document->requests.size(), 2);
        QCOMPARE(document->served, (QList<bool>{true, true}));
    }

    void loaderServesOnlyTheClientsOwn_data() {
        static LocalPicture picture;
        QTest::addColumn<QUrl>("url");
        QTest::addColumn<bool>("served");
        QTest::newRow("client's image") << QUrl(u"qrc:/res/bell"_s) << true;
        QTest::newRow("small inline image") << QUrl(dataImage(pngOf(8, 8))) << true;
        QTest::newRow("local file") << QUrl::fromLocalFile(picture.path) << false;
        QTest::newRow("relative path") << QUrl(u"secret.png"_s) << false;
        QTest::newRow("device") << QUrl::fromLocalFile(u"/dev/zero"_s) << false;
        QTest::newRow("remote") << QUrl(u"http://192.0.2.7/x.png"_s) << false;
        QTest::newRow("inline picture claiming a huge size")
            << QUrl(dataImage(pngOf(3000, 1))) << false;
        QTest::newRow("inline non-image") << QUrl(u"data:text/html,<b>x</b>"_s) << false;
    }

    void loaderServesOnlyTheClientsOwn() {
        QFETCH(QUrl, url);
        QFETCH(bool, served);
        QDir::setCurrent(QFileInfo(LocalPicture().path).absolutePath());
        MessageDocument document;
        // Style sheets first: the document keeps what it served under the name alone.
        QVERIFY(!document.resource(QTextDocument::StyleSheetResource, url).isValid());
        QCOMPARE(document.resource(QTextDocument::ImageResource, url).isValid(), served);
    }

    // Every pane that shows a message: the message view, the browser and the popup.
    void panesShowHostileContentAsData_data() { hostileTable(); }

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
        QCOMPARE(factsOf(contentPanes(&view).first()->document()).images, 0);

        AllMessageViewWidget browser(nullptr, true);
        browser.show();
        QVERIFY(QTest::qWaitForWindowExposed(&browser));
        auto* titles = browser.findChild<QListView*>(u"listMsgTitle"_s);
        browser.slotMessageItemClicked(titles->model()->index(0, 0));
        browser.grab();
        QCOMPARE(contentPanes(&browser).size(), browser.findChildren<QTextEdit*>().size());
        QVERIFY(!contentPanes(&browser).isEmpty());
        for (MessageTextView* pane : contentPanes(&browser))
            QCOMPARE(factsOf(pane->document()).images, 0);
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
