/*
 * Checks that MessageTextView and the panes built on it show message content as inert data. The
 * checks cover several limits: nothing is loaded except the client's own images and bounded inline
 * pictures, fonts and length stay within bounds, control and hiding characters are dropped, and
 * layout and preview stay under a CPU-time limit. CountingDocument replaces a view's document so
 * every loadResource call is logged together with whether the real loader answered it. factsOf and
 * imageNames walk the resulting fragments to count images, links and font sizes. LocalPicture and
 * DecoyFolder put a real picture on disk and in the working folder, so any lookup of a path or
 * relative name would find something and show up in the checks. Rows come from a local table and
 * from hostilecontent::cases.
 */
#include "tests/ui/hostilecontent.h"
#include "tests/ui/recordingapp.h"
#include "tests/ui/storehome.h"
#include "ui/allmessageviewwidget.h"
#include "ui/elidedlabel.h"
#include "ui/messagetextview.h"
#include "ui/messageviewwidget.h"
#include "ui/notifywidget.h"
#include "ui/qlink.h"
#include "ui/skindialogbase.h"
#include "ui/titlebartempl.h"

#include <QBuffer>
#include <QDir>
#include <QImage>
#include <QLabel>
#include <QListView>
#include <QScrollBar>
#include <QTemporaryDir>
#include <QTest>
#include <QTextBlock>
#include <QTextTable>
#include <ctime>
#include <optional>

using namespace Qt::StringLiterals;

using namespace hostilecontent;

namespace {

// Stands in for the document of a pane: every resource request that reaches the
// loader is recorded before the client's own loader answers it.
class CountingDocument : public MessageDocument {
public:
    using MessageDocument::MessageDocument;
    // Every URL passed to loadResource, in call order; a test expecting no loads compares it to an
    // empty list.
    QList<QUrl> requests;
    // Parallel to requests: at each index, whether the base loader returned a valid QVariant for
    // that request.
    QList<bool> served;

protected:
    // The base document answers first and the call is recorded afterwards, so the logged answer is
    // exactly what the pane received and the pane's behaviour is unchanged.
    QVariant loadResource(int type, const QUrl& name) override {
        const QVariant answer = MessageDocument::loadResource(type, name);
        requests << name;
        served << answer.isValid();
        return answer;
    }
};

// The picture a hostile message points at: a real image on the local disk, so that
// a pane that reads it would show it.
struct LocalPicture {
    QTemporaryDir dir;
    // dir is declared before path, so the temporary folder already exists when path is computed
    // from it.
    QString path = dir.filePath(u"secret.png"_s);
    // Writes a 40×40 PNG made by pngOf, so the file is a real, readable picture.
    LocalPicture() {
        QFile file(path);
        file.open(QIODevice::WriteOnly);
        file.write(pngOf(40, 40));
    }
};

// The working folder while it lives: one holding a picture and a folder "data:image",
// so that an image name looked up as a file relative to it would be found.
struct DecoyFolder {
    QTemporaryDir dir;
    // Captured during member initialisation, before the constructor body changes directory, so the
    // destructor can put it back.
    QString before = QDir::currentPath();
    DecoyFolder() {
        // The folder named data:image lets a source such as data:image/../secret.png resolve, as a
        // relative path, to the copied secret.png.
        QDir(dir.path()).mkpath(u"data:image"_s);
        // The temporary LocalPicture lives until the end of this statement, so its file is copied
        // before its folder is removed.
        QFile::copy(LocalPicture().path, dir.filePath(u"secret.png"_s));
        QDir::setCurrent(dir.path());
    }
    ~DecoyFolder() { QDir::setCurrent(before); }
};

// True for any C0 control character other than newline and tab, or for DEL; C1 characters such as
// U+009B are not counted here.
bool hasControl(const QString& text) {
    for (QChar c : text) {
        if ((c.unicode() < 0x20 && c != u'\n' && c != u'\t') || c.unicode() == 0x7F)
            return true;
    }
    return false;
}

// Summary of a document's character formats, filled by factsOf.
struct DocumentFacts {
    int images = 0;
    QStringList anchors;
    // Largest explicit sizes seen; fragments without an explicit size add 0, since both
    // fontPointSize and intProperty give 0 when the property is unset.
    qreal largestPointSize = 0;
    int largestPixelSize = 0;
};

// Walks every block of the document, table cells included, and every fragment within each block,
// so nested content is counted as well.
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

// CPU time of the calling thread: what holding the GUI thread costs, however loaded
// the machine running the test is.
qint64 threadCpuMs() {
    timespec now{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    // Seconds and nanoseconds are folded into milliseconds; for example, 2 s and 345,678,901 ns
    // give 2345 ms.
    return qint64(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

// How long the GUI thread may be held by one message, in any window. Sanitizer builds
// run the same code several times slower.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr qint64 kBusyLimitMs = 5000;
#else
// Compared separately with the view's layout time and with the preview time, not with their sum.
constexpr qint64 kBusyLimitMs = 1000;
#endif

// Every pane in which a message's content shows.
QList<MessageTextView*> contentPanes(const QWidget* widget) {
    // Only QTextEdit children that are MessageTextView count; callers compare this count with all
    // QTextEdit children to prove that no other kind of text pane shows content.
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
    // Shared columns: the raw content, and whether the pane is expected to report that content as
    // cut.
    static void columns() {
        QTest::addColumn<QString>("content");
        QTest::addColumn<bool>("cut");
    }

    // Each picture is kept in a function-local static, so its file still exists when the rows run,
    // not only while they are created.
    static void hostileTable() {
        static LocalPicture picture;
        const QString file = picture.path;
        QTest::newRow("image by path") << u"<p>a</p><img src=\"%1\">"_s.arg(file) << false;
        QTest::newRow("image by file URL")
            << u"<p>a</p><img src=\"file://%1\" width=40>"_s.arg(file) << false;
        QTest::newRow("device image") << u"<p>a</p><img src=\"/dev/zero\">"_s << false;
        QTest::newRow("remote image") << u"<img src=\"http://192.0.2.7/x.png\">b"_s << false;
        // 3 << 20 gives 3,145,728 bytes of payload; this row expects the content to be cut.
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
        // 1 << 20 gives 1,048,576 characters, expected to be cut.
        QTest::newRow("1 MB of one character") << QString(1 << 20, u'x') << true;
        QTest::newRow("control characters")
            << u"a\u0000b\u001b[2J\u001b]0;title\u0007c\u007f\u009bd"_s << false;
        // A thousand nested tables are not cut, because deep tables are turned into text rather
        // than dropped.
        QTest::newRow("deep nesting") << deepTables(1000) << false;
    }

    // One row for each kind of content a hostile sender has tried.
    static void hostileClasses() {
        static LocalPicture picture;
        // Each case brings its own expected cut flag.
        for (const hostilecontent::Case& hostile : hostilecontent::cases(picture.path))
            QTest::newRow(hostile.name) << hostile.content << hostile.cut;
    }

private Q_SLOTS:
    // No content holds the GUI thread, loads anything or hides its text.
    void hostileClassesStayResponsive_data() {
        columns();
        hostileClasses();
    }

    // Times layout and painting, including a scroll to the end, and plainPreview separately in
    // this thread's CPU time. It then checks that both texts begin with 开头 and that images were
    // only named or requested under msgimage. Finally it checks that the listed hiding characters
    // and runs of nine combining accents are gone.
    void hostileClassesStayResponsive() {
        QFETCH(QString, content);
        QFETCH(bool, cut);
        // The working folder is the decoy for the whole showing, so any relative lookup of
        // secret.png or data:image would succeed and be caught.
        std::optional<DecoyFolder> work(std::in_place);

        MessageTextView view;
        // Parented to the view, so the view deletes it.
        auto* document = new CountingDocument(&view);
        view.setDocument(document);
        view.resize(275, 250);
        view.show();
        QVERIFY(QTest::qWaitForWindowExposed(&view));
        // The clock starts only after the window is exposed, so creating the window is not charged
        // to the message.
        const qint64 start = threadCpuMs();
        view.showContent(content);
        view.grab(); // lays out and paints what is shown
        // Scrolling to the bottom forces layout and painting of the last part as well, not only
        // the first screen.
        view.verticalScrollBar()->setValue(view.verticalScrollBar()->maximum());
        view.grab();
        const qint64 laidOut = threadCpuMs();
        // The preview is limited to 120 characters, and its cost is measured apart from the
        // view's.
        const QString preview = MessageTextView::plainPreview(content, 120);
        const qint64 viewMs = laidOut - start;
        const qint64 previewMs = threadCpuMs() - laidOut;
        // The decoy is only needed while content is shown and previewed; the working folder is
        // restored before the checks.
        work.reset();

        QVERIFY2(viewMs < kBusyLimitMs, qPrintable(QString::number(viewMs)));
        QVERIFY2(previewMs < kBusyLimitMs, qPrintable(QString::number(previewMs)));
        QCOMPARE(view.contentCut(), cut);
        QVERIFY(document->toPlainText().startsWith(u"开头"_s));
        QVERIFY(preview.startsWith(u"开头"_s));
        // Images may only be named under :/msgimage/, the prefix under which taken pictures are
        // served.
        for (const QString& name : imageNames(document))
            QVERIFY2(name.startsWith(u":/msgimage/"_s), qPrintable(name.left(100)));
        for (const QUrl& request : document->requests)
            QVERIFY2(request.toString().startsWith(u"qrc:/msgimage/"_s),
                     qPrintable(request.toString().left(100)));
        // Both the pane's text and the preview must be free of the right-to-left override,
        // pop-directional formatting, word joiner and isolate characters, and of runs of nine
        // U+0301 combining accents.
        for (const QString& shown : {document->toPlainText(), preview}) {
            for (char16_t hidden : {u'\u202E', u'\u202C', u'\u2060', u'\u2066', u'\u2069'})
                QVERIFY(!shown.contains(QChar(hidden)));
            QVERIFY(!shown.contains(QString(9, QChar(0x0301))));
        }
    }

    void hostileContentReadsNothing_data() {
        columns();
        hostileTable();
    }

    // Content is set before the window is exposed, then all of it is laid out and painted. The
    // document must have requested nothing, hold no image, link only to http(s) targets and keep
    // fonts within 36 pt and 48 px. It must also hold no control characters and stay within
    // kMaxShownChars plus 100.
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
        // A prefix of http also admits https targets.
        for (const QString& href : facts.anchors)
            QVERIFY2(href.startsWith(u"http"_s), qPrintable(href));
        QVERIFY(facts.largestPointSize <= 36);
        QVERIFY(facts.largestPixelSize <= 48);
        QVERIFY(!hasControl(document->toPlainText()));
        QVERIFY(document->characterCount() <= MessageTextView::kMaxShownChars + 100);
    }

    // A 1,048,576-character message ends with the cut notice, and each later showContent resets
    // the cut flag and replaces the text.
    void cutContentSaysSo() {
        MessageTextView view;
        view.showContent(QString(1 << 20, u'x'));
        QVERIFY(view.contentCut());
        QVERIFY(view.document()->toPlainText().endsWith(u"（消息内容过长，其余部分未显示）"_s));
        // Deep tables are laid out as deep as the layout bears, the rest as text.
        view.showContent(deepTables(1000));
        QVERIFY(!view.contentCut());
        // All thousand levels are expected to reduce to the single x they hold, once surrounding
        // whitespace is trimmed.
        QCOMPARE(view.document()->toPlainText().trimmed(), u"x"_s);
        view.showContent(u"<p>短</p>"_s);
        QVERIFY(!view.contentCut());
        QCOMPARE(view.document()->toPlainText(), u"短"_s);
    }

    // Dropping the style sheet link, the device image and the script keeps the paragraphs on
    // either side: the pane joins them with a newline, and the preview joins them with a space.
    void textAroundDroppedMarkupStays() {
        const QString content = u"<link rel=\"stylesheet\" href=\"/dev/zero\"><p>前</p>"
                                "<img src=\"/dev/zero\"><script>x()</script><p>后</p>"_s;
        MessageTextView view;
        view.showContent(content);
        QCOMPARE(view.document()->toPlainText(), u"前\n后"_s);
        QCOMPARE(MessageTextView::plainPreview(content, 50), u"前 后"_s);
    }

    // Bold, italics, a list, a bordered table, one https link and two images must survive: an 8×8
    // inline PNG and the client's :/res/bell.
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
        // The table is expected as the first child frame of the root frame.
        QVERIFY(!document->rootFrame()->childFrames().isEmpty());
        QVERIFY(qobject_cast<QTextTable*>(document->rootFrame()->childFrames().first()));
        bool bold = false, list = false;
        // Bold may sit on the block format or on the block's first fragment, so both are tested; a
        // block with no fragments skips the fragment test.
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
        // A false entry would mean a request the base loader could not answer.
        QVERIFY(!document->served.contains(false));
    }

    // Each source is paired with the size its taken picture must have, or with an invalid QSize
    // when takeImage must refuse it and return an empty name.
    void imagesAreTakenWithinBounds_data() {
        static LocalPicture picture;
        QTest::addColumn<QString>("source");
        QTest::addColumn<QSize>("size");
        // The expected size is read from the resource itself, whatever size :/res/bell has.
        QTest::newRow("client's image") << u":/res/bell"_s << QImage(u":/res/bell"_s).size();
        QTest::newRow("client's image as URL")
            << u"qrc:/res/bell"_s << QImage(u":/res/bell"_s).size();
        QTest::newRow("small inline image") << dataImage(pngOf(8, 8)) << QSize(8, 8);
        // Local files, relative names, a name dressed as inline data, devices and remote URLs are
        // all refused.
        QTest::newRow("local file") << QUrl::fromLocalFile(picture.path).toString() << QSize();
        QTest::newRow("relative path") << u"secret.png"_s << QSize();
        QTest::newRow("inline name of a file") << u"data:image/../secret.png"_s << QSize();
        QTest::newRow("device") << u"/dev/zero"_s << QSize();
        QTest::newRow("remote") << u"http://192.0.2.7/x.png"_s << QSize();
        // The header claims 30000×30000, and the picture is refused on that claim.
        QTest::newRow("inline picture claiming a huge size")
            << inlineImage("png", pngClaiming(30000, 30000)) << QSize();
        // A 3000×1 picture is small in area but is still refused, so the bound applies to each
        // side.
        QTest::newRow("inline picture wider than the bound")
            << dataImage(pngOf(3000, 1)) << QSize();
        QTest::newRow("icon holding a larger picture")
            << inlineImage("x-icon", icoHolding(pngOf(300, 300))) << QSize();
        // A thousand-frame GIF is accepted but taken as a 1×1 picture.
        QTest::newRow("animated picture") << inlineImage("gif", gifFrames(1000)) << QSize(1, 1);
        QTest::newRow("inline non-image") << u"data:text/html,<b>x</b>"_s << QSize();
    }

    // Takes the source inside the decoy folder, then checks the returned name, the size served at
    // qrc plus that name, a 1×1 placeholder for an untaken name, and that the source never loads
    // as a style sheet.
    void imagesAreTakenWithinBounds() {
        QFETCH(QString, source);
        QFETCH(QSize, size);
        std::optional<DecoyFolder> work(std::in_place);
        MessageDocument document;
        const QString name = document.takeImage(source);
        // Any other name gets an empty picture, never a file of that name.
        const QImage other =
            document.resource(QTextDocument::ImageResource, QUrl(u"secret.png"_s)).value<QImage>();
        work.reset();
        // A name comes back exactly when the row expects a size.
        QCOMPARE(name.isEmpty(), !size.isValid());
        if (size.isValid()) {
            // The name starts with a colon, so prefixing qrc gives the URL under which it is
            // served.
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
        // Three 2048×2048 pictures: the first two are taken, the third exceeds the bound they
        // share, and clearImages frees the bound so the next take succeeds.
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
        // The link text names a different host than the href. The pane adds the real punycode host
        // in brackets to the text, and hovering puts the full href in both the tooltip and the
        // status tip. An empty URL clears them.
        MessageTextView view;
        view.showContent(
            u"<a href=\"https://xn--bnk-5cd.example/x\">https://www.bank.example.cn/</a>"_s);
        QVERIFY(view.document()->toPlainText().contains(u"[xn--bnk-5cd.example]"_s));
        // highlighted is emitted by hand, standing for the pointer entering and then leaving the
        // link.
        Q_EMIT view.highlighted(QUrl(u"https://xn--bnk-5cd.example/x"_s));
        QCOMPARE(view.toolTip(), u"https://xn--bnk-5cd.example/x"_s);
        QCOMPARE(view.statusTip(), view.toolTip());
        Q_EMIT view.highlighted(QUrl());
        QVERIFY(view.toolTip().isEmpty());
    }

    // Every pane that shows a message: the message view, the browser and the popup.
    void panesShowHostileContentAsData_data() {
        // Rows from both tables run against all three panes; the cut column is not read here.
        columns();
        hostileTable();
        hostileClasses();
    }

    void panesShowHostileContentAsData() {
        QFETCH(QString, content);
        StoreHome home;
        RecordingApp app;
        // Trust id 0 as for a public message, with the content in two fields and an empty private
        // part.
        StoreHome::insert(
            StoreHome::message("H1", "0", "2024-05-01 08:00:00", content, content, QString()));

        MessageViewWidget view(StoreHome::load("H1"));
        view.show();
        QVERIFY(QTest::qWaitForWindowExposed(&view));
        view.grab();
        // Every QTextEdit in the widget must be a MessageTextView, so no text pane shows content
        // any other way.
        QCOMPARE(contentPanes(&view).size(), view.findChildren<QTextEdit*>().size());
        for (const QString& name : imageNames(contentPanes(&view).first()->document()))
            QVERIFY(name.startsWith(u":/msgimage/"_s));

        AllMessageViewWidget browser(nullptr, true);
        browser.show();
        QVERIFY(QTest::qWaitForWindowExposed(&browser));
        auto* titles = browser.findChild<QListView*>(u"listMsgTitle"_s);
        // Selecting the first title loads the message into the browser's panes.
        browser.slotMessageItemClicked(titles->model()->index(0, 0));
        browser.grab();
        QCOMPARE(contentPanes(&browser).size(), browser.findChildren<QTextEdit*>().size());
        QVERIFY(!contentPanes(&browser).isEmpty());
        for (MessageTextView* pane : contentPanes(&browser)) {
            for (const QString& name : imageNames(pane->document()))
                QVERIFY(name.startsWith(u":/msgimage/"_s));
        }
        // The list title stays within 200 characters, whatever the content's length.
        QVERIFY(titles->model()->index(0, 0).data().toString().size() <= 200);

        NotifyWidget popup;
        popup.show();
        QVERIFY(QTest::qWaitForWindowExposed(&popup));
        // Called directly so the popup fills lbMessage from the stored message.
        popup.slotViewInited();
        popup.grab();
        const QString shown = popup.findChild<QLink*>(u"lbMessage"_s)->linkText();
        QVERIFY(shown.size() <= 200);
        QVERIFY(!hasControl(shown));
        // Escaped: whatever the content held stays inside the one anchor as text.
        QVERIFY(!shown.contains(u'<'));
    }

    // The title bar, the window title, the certificate-name hint and the browser's certificate
    // label must use plain text, so tags show literally and control characters are dropped.
    void titlesAndNamesArePlainText() {
        SkinDialogBase dialog;
        dialog.setContentWidget(new QLabel);
        dialog.setTitle(u"查看公共消息 [<img src=\"/dev/zero\"><b>粗</b>\u001b]"_s);
        dialog.setTitleIcon(u":/res/bell"_s);
        dialog.initSkin();
        auto* title = dialog.titleBar()->findChild<QLabel*>(u"lbTitle"_s);
        QCOMPARE(title->textFormat(), Qt::PlainText);
        // The elided label keeps the full title, with its tags as literal text.
        QVERIFY(qobject_cast<ElidedLabel*>(title)->fullText().contains(u"<b>粗</b>"_s));
        QVERIFY(!hasControl(title->text()));
        QVERIFY(!hasControl(dialog.windowTitle()));

        StoreHome home;
        RecordingApp app;
        StoreHome::insert(
            StoreHome::message("A1", "T1", "2024-05-01 08:00:00", u"t"_s, u"p"_s, u"q"_s));
        // A certificate name carrying an image tag is stored for trust id T1, the one message A1
        // is addressed to.
        StoreHome::addCert(u"<img src=\"/dev/zero\">张三"_s, "T1", "2024-05-01 08:00:00");
        MessageViewWidget view(StoreHome::load("A1"));
        auto* tips = view.findChild<QLabel*>(u"lbTips"_s);
        QCOMPARE(tips->textFormat(), Qt::PlainText);
        // The tag appears literally in the hint.
        QVERIFY(tips->text().contains(u"<img src=\"/dev/zero\">张三"_s));
        AllMessageViewWidget browser(nullptr, false);
        QCOMPARE(browser.findChild<QLabel*>(u"lbCurrentCertCN"_s)->textFormat(), Qt::PlainText);
    }
};

QTEST_MAIN(TestMessageTextView)
#include "tst_messagetextview.moc"
