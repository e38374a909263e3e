/*
 * Puts sender HTML through messagehtml::sanitize, plainText, textClaimsOtherHost and
 * boundedNesting, mostly as data-driven QTest slots. Each allowlist row names substrings that must
 * survive and substrings that must vanish. Every sanitized output is read back with
 * cleanmarkup::read, which must report no problems. The bounds rows also hold the read-back depth,
 * table depth and element count to a default-constructed Limits and pin the cut flag. The
 * remaining slots cover oversized tables, the text cut, link text that names another host, the
 * plain-text preview, and the byte-level nesting pass.
 */
#include "messagehtml/htmlsanitizer.h"
#include "messagehtml/nestingguard.h"
#include "tests/messagehtml/cleanmarkup.h"

#include <QTest>

using namespace Qt::StringLiterals;

namespace {

// Builds the deep inputs below: repeated("<b>", 3) gives "<b><b><b>", and 85,000 of them make a
// single row.
QString repeated(const QString& unit, int times) {
    return unit.repeated(times);
}

// Every image offered is kept under a name of the test's own.
QString keepImage(const QString&) {
    // The name is fixed, so a row can expect the exact src text: the width=5 image in the images
    // row comes out as src=":/msgimage/0".
    return u":/msgimage/0"_s;
}

} // namespace

// QTest runs each private slot once, and a slot X that has an X_data twin runs once per row of
// that table.
class TestHtmlSanitizer : public QObject {
    Q_OBJECT

private Q_SLOTS:
    // What the allowlist keeps and what it drops, each with the text around it.
    void allowlist_data() {
        // content is the input; kept parts must appear exactly as written, while dropped parts
        // must be absent in any letter case.
        QTest::addColumn<QString>("content");
        QTest::addColumn<QStringList>("kept");
        QTest::addColumn<QStringList>("dropped");
        // strike is rewritten to s rather than dropped, so its text keeps the strike-through under
        // an allowed name.
        QTest::newRow("formatting") << u"<p><b>粗</b><i>斜</i><u>下</u><strike>删</strike></p>"_s
                                    << QStringList{u"<p><b>粗</b><i>斜</i><u>下</u><s>删</s></p>"_s}
                                    << QStringList{u"strike"_s};
        // The text inside script and style goes as well, not just the tags, so neither "alert" nor
        // "p{}" may remain.
        QTest::newRow("script and style hidden")
            << u"<script>alert(1)</script><style>p{}</style>正文"_s << QStringList{u"正文"_s}
            << QStringList{u"alert"_s, u"script"_s, u"p{}"_s};
        QTest::newRow("event handlers")
            << u"<p onclick=\"x()\" onmouseover=x id=y class=z>a</p>"_s
            << QStringList{u"<p>a</p>"_s} << QStringList{u"onclick"_s, u"id="_s, u"class"_s};
        // blink and custom-tag are unwrapped to their bare text, while section is mapped to a div
        // around its text.
        QTest::newRow("unknown elements keep text")
            << u"<blink>闪</blink><custom-tag>自</custom-tag><section>节</section>"_s
            << QStringList{u"闪"_s, u"自"_s, u"<div>节</div>"_s}
            << QStringList{u"blink"_s, u"custom"_s, u"section"_s};
        // Escaped markup stays escaped, so "<b>" must never appear, and the plain double quotes in
        // the text come out as &quot;.
        QTest::newRow("markup in text stays text")
            << u"<p>&lt;b&gt;x&lt;/b&gt; &amp; \"q\"</p>"_s
            << QStringList{u"&lt;b&gt;x&lt;/b&gt; &amp; &quot;q&quot;"_s} << QStringList{u"<b>"_s};
        QTest::newRow("web link")
            << u"<a href=\"https://example.org/a?b=1\">链接</a>"_s
            << QStringList{u"<a href=\"https://example.org/a?b=1\">链接</a>"_s} << QStringList{};
        // None of the four hrefs is kept: javascript, file, data and the scheme-relative
        // //x.example. Each a element is removed and the letters jfdr run together.
        QTest::newRow("other links become text")
            << u"<a href=\"javascript:alert(1)\">j</a><a href=\"file:///etc/passwd\">f</a>"
               "<a href=\"data:text/html,x\">d</a><a href=\"//x.example/\">r</a>"_s
            << QStringList{u"jfdr"_s} << QStringList{u"<a"_s, u"javascript"_s, u"file:"_s};
        // The href is https but 65,536 characters long; the a element is still removed and only
        // its text is left.
        QTest::newRow("64 KB link")
            << u"<a href=\"https://example.org/%1\">长</a>"_s.arg(QString(65536, u'a'))
            << QStringList{u"长"_s} << QStringList{u"<a"_s};
        // The single-quoted href contains double quotes, which must come out percent-encoded as
        // %22, so no raw quote can end the attribute value.
        QTest::newRow("quote in a link")
            << u"<a href='https://x.example/\"onmouseover=\"y'>q</a>"_s
            << QStringList{u"%22onmouseover=%22y"_s} << QStringList{u"\"onmouseover"_s};
        QTest::newRow("images from outside dropped")
            << u"<img src=\"file:///etc/passwd\"><img src=\"http://192.0.2.1/x.png\">"
               "<img src=\"data:image/../x.png\" width=5>图"_s
            << QStringList{u"<img src=\":/msgimage/0\" width=\"5\">图"_s}
            << QStringList{u"file:"_s, u"192.0.2.1"_s, u"data:"_s};
        // Both px and pt font sizes come out as 48px, and font size="+90" becomes +3.
        QTest::newRow("huge fonts clamped")
            << u"<span style=\"font-size:9000px\">a</span><font size=\"+90\">b</font>"
               "<span style=\"font-size: 4000pt\">c</span>"_s
            << QStringList{u"font-size: 48px"_s, u"size=\"+3\""_s}
            << QStringList{u"9000"_s, u"+90"_s, u"4000"_s};
        // Every negative length goes, so no minus sign may remain; here that leaves the div with
        // no style at all.
        QTest::newRow("negative margins dropped")
            << u"<div style=\"margin-left:-500px; margin-top: -9em; text-indent:-900px\">m</div>"_s
            << QStringList{u"<div>m</div>"_s} << QStringList{u"-"_s};
        // The border shorthand is split into width, style and color, and the width is clamped from
        // 5000px to 4px.
        QTest::newRow("cell border clamped")
            << u"<table><tr><td style=\"border: 5000px solid red\">c</td></tr></table>"_s
            << QStringList{u"border-width: 4px"_s, u"border-style: solid"_s, u"border-color: red"_s}
            << QStringList{u"5000"_s};
        // The table and td are never closed, yet allowlist() still needs well-formed output. The
        // clamps shown are border 4, cellpadding 10, width 1000 and colspan 10.
        QTest::newRow("table attributes clamped")
            << u"<table border=900 cellpadding=500 width=99999><tr><td colspan=5000>c"_s
            << QStringList{u"border=\"4\""_s, u"cellpadding=\"10\""_s, u"width=\"1000\""_s,
                           u"colspan=\"10\""_s}
            << QStringList{u"900"_s, u"5000"_s, u"99999"_s};
        // expression() and url() values are removed, rgb(255, 0, 0) is rewritten as #ff0000, and
        // font-family keeps only the quoted family before the escaped part.
        QTest::newRow("style values are rewritten")
            << u"<span style=\"color: expression(alert(1)); background: url(/dev/zero); "
               "background-color: rgb(255, 0, 0); font-family: 'Noto Sans', x\\\"y\">s</span>"_s
            << QStringList{u"background-color: #ff0000"_s, u"font-family: 'Noto Sans'"_s}
            << QStringList{u"expression"_s, u"url"_s, u"dev"_s};
        // Five nested divs each ask for 60px; the running sum is bounded, so at least one of them
        // comes out as margin-left: 0px.
        QTest::newRow("margins add up to a bound")
            << repeated(u"<div style=\"margin-left: 60px\">"_s, 5) + u"深"_s
            << QStringList{u"深"_s, u"margin-left: 0px"_s} << QStringList{};
        // U+0001 becomes U+FFFD, while the right-to-left override and the zero-width space are
        // removed outright.
        QTest::newRow("control and bidi characters")
            << u"<p>a\u0001b\u202Ec\u200Bd</p>"_s << QStringList{u"a\uFFFDbcd"_s}
            << QStringList{u"\u202E"_s, u"\u200B"_s};
    }

    void allowlist() {
        QFETCH(QString, content);
        QFETCH(QStringList, kept);
        QFETCH(QStringList, dropped);
        const QString html = messagehtml::sanitize(content, keepImage).html;
        for (const QString& part : kept)
            QVERIFY2(html.contains(part), qPrintable(html.left(2000)));
        for (const QString& part : dropped)
            QVERIFY2(!html.contains(part, Qt::CaseInsensitive), qPrintable(html.left(2000)));
        const cleanmarkup::Facts facts = cleanmarkup::read(html);
        QVERIFY2(facts.problems.isEmpty(), qPrintable(facts.problems.join(u'\n')));
    }

    // Hostile structure: bounded in depth, tables and elements, the text still there.
    void bounds_data() {
        QTest::addColumn<QString>("content");
        // cut is the expected CleanContent::cut; whenever it is false, the trailing text must
        // survive the cutting.
        QTest::addColumn<bool>("cut");
        const QString end = u"末尾"_s;
        // 85,000 unclosed b elements, far past the depth bound, must still leave the trailing
        // text, and nothing may be reported as cut.
        QTest::newRow("85,000 nested b") << repeated(u"<b>"_s, 85000) + end << false;
        QTest::newRow("40,000 nested div") << repeated(u"<div>"_s, 40000) + end << false;
        QTest::newRow("b with distinct attributes") << [] {
            QString s;
            for (int i = 0; i < 20000; ++i)
                s += u"<b id=%1>"_s.arg(i);
            return s;
        }() + end << false;
        // Each div leaves 90 formatting elements open before it closes, 2,000 times over, and the
        // output must stay within every bound.
        QTest::newRow("formatting reopened after blocks")
            << repeated(u"<div>"_s + repeated(u"<i><b><u>"_s, 30) + u"</div>x"_s, 2000) + end
            << false;
        // Sixteen-deep tables, repeated 350 times, keep tableDepth within maxTableDepth and the
        // element count within maxElements.
        QTest::newRow("tables nested 16 deep, 350 times")
            << repeated(repeated(u"<table><tr><td>"_s, 16) + u"x"_s +
                            repeated(u"</td></tr></table>"_s, 16),
                        350) +
                   end
            << false;
        QTest::newRow("nested tables, never closed")
            << repeated(u"<table><tr><td>"_s, 5000) + end << false;
        // Past the nesting bound every further item is a sibling: 20,000 items, cut.
        QTest::newRow("nested lists") << repeated(u"<ul><li>"_s, 20000) + end << true;
        // 30,000 divs follow an unclosed svg and style; the text after them must still come
        // through.
        QTest::newRow("svg breaking out")
            << u"<svg><style>"_s + repeated(u"<div>"_s, 30000) + end << false;
        QTest::newRow("10,000 line breaks") << repeated(u"<br>"_s, 10000) + end << false;
    }

    void bounds() {
        QFETCH(QString, content);
        QFETCH(bool, cut);
        const messagehtml::Limits limits;
        const messagehtml::CleanContent clean = messagehtml::sanitize(content, keepImage);
        const cleanmarkup::Facts facts = cleanmarkup::read(clean.html);
        QVERIFY2(facts.problems.isEmpty(), qPrintable(facts.problems.join(u'\n')));
        QVERIFY(facts.maxDepth <= limits.maxDepth);
        QVERIFY(facts.tableDepth <= limits.maxTableDepth);
        QVERIFY(facts.tags.size() <= limits.maxElements);
        QCOMPARE(clean.cut, cut);
        if (!cut)
            QVERIFY2(clean.html.contains(u"末尾"_s), qPrintable(clean.html.right(300)));
        // Holds for every row: runs of line breaks never come out as four or more <br> in a row,
        // the 10,000-break row included.
        QVERIFY(!clean.html.contains(u"<br><br><br><br>"_s));
    }

    // A table too large to lay out is its text, cut with the rest.
    void largeTableBecomesText() {
        // 2,000 rows of 10 cells is 20,000 cells. The expected form shows each cell joined to the
        // next by a space and each row opened by <br>, so row 1 ends "r1c9<br>r2c0".
        QString content = u"<table>"_s;
        for (int row = 0; row < 2000; ++row) {
            content += u"<tr>"_s;
            for (int cell = 0; cell < 10; ++cell)
                content += u"<td>r%1c%2</td>"_s.arg(row).arg(cell);
            content += u"</tr>"_s;
        }
        content += u"</table>"_s;
        // This is the one-argument sanitize, with no image callback; the table holds no images.
        const messagehtml::CleanContent clean = messagehtml::sanitize(content);
        QVERIFY(!clean.html.contains(u"<table"_s));
        QVERIFY(clean.html.startsWith(u"<br>r0c0 r0c1"_s));
        QVERIFY(clean.html.contains(u"r1c9<br>r2c0"_s));
        QVERIFY(clean.cut);

        // A small table stays a table, unchanged byte for byte.
        const QString small = u"<table><tr><td>a</td><td>b</td></tr></table>"_s;
        QCOMPARE(messagehtml::sanitize(small).html,
                 u"<table><tr><td>a</td><td>b</td></tr></table>"_s);
    }

    void textIsCutAtTheBound() {
        const messagehtml::CleanContent word =
            messagehtml::sanitize(u"<p>"_s + QString(200000, u'字'));
        QVERIFY(word.cut);
        // The count equals maxTextChars exactly: the one long run of characters is cut at that
        // number, with no backing off to a word edge.
        QCOMPARE(word.html.count(u'字'), messagehtml::Limits().maxTextChars);
        QVERIFY(!messagehtml::sanitize(u"<p>短</p>"_s).cut);
    }

    void deceivingLinkShowsItsHost_data() {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("href");
        QTest::addColumn<bool>("claimsOther");
        // claimsOther is what textClaimsOtherHost must return, and also whether sanitize appends "
        // [host]" after the link.
        QTest::newRow("other host")
            << u"https://www.bank.example.cn/login"_s << u"https://evil.example/x"_s << true;
        QTest::newRow("bare host") << u"www.bank.example.cn"_s << u"http://evil.example/"_s << true;
        QTest::newRow("same host") << u"https://www.bank.example.cn/login"_s
                                   << u"https://www.bank.example.cn/other"_s << false;
        // The host comparison ignores letter case.
        QTest::newRow("same host, other case")
            << u"WWW.Bank.Example.CN"_s << u"https://www.bank.example.cn/"_s << false;
        // Words that name no host claim nothing, whatever the href is.
        QTest::newRow("plain words") << u"点击这里"_s << u"https://evil.example/"_s << false;
        // One letter of the text's host is a different character that merely looks alike, so the
        // two hosts differ and the link is flagged.
        QTest::newRow("look-alike host")
            << u"https://www.bаnk.example.cn/"_s << u"https://www.bank.example.cn/"_s << true;
    }

    void deceivingLinkShowsItsHost() {
        QFETCH(QString, text);
        QFETCH(QString, href);
        QFETCH(bool, claimsOther);
        QCOMPARE(messagehtml::textClaimsOtherHost(text, href), claimsOther);
        const QString html = messagehtml::sanitize(u"<a href=\"%1\">%2</a>"_s.arg(href, text)).html;
        // For the "other host" row, QUrl(href).host() is evil.example, so the output must contain
        // "</a> [evil.example]".
        QCOMPARE(html.contains(u"</a> ["_s + QUrl(href).host() + u']'), claimsOther);
    }

    void plainTextLeavesHiddenPartsOut() {
        const QString content = u"<style>p{color:red}</style><p>第一段</p><script>x()</script>"
                                "<table><tr><td>格</td><td>子</td></tr></table>"
                                "<p>a<br>b\u202E</p>"_s;
        // Style and script content is left out; cells and the br each become a single space, and
        // the right-to-left override is removed.
        QCOMPARE(messagehtml::plainText(content, 100), u"第一段 格 子 a b"_s);
        QCOMPARE(messagehtml::plainText(repeated(u"<b>"_s, 85000) + u"深"_s, 100), u"深"_s);
        // The second argument caps the length: 1,000 x's with a cap of 10 give exactly 10.
        QCOMPARE(messagehtml::plainText(QString(1000, u'x'), 10), QString(10, u'x'));
    }

    // The pass before the parser: every text kept, the nesting bounded.
    void nestingGuardKeepsText() {
        // 1,000 nested divs come out as exactly 100 openings and 100 closings, so unmatched
        // closings are dropped along with the openings they belong to.
        const QByteArray deep =
            QByteArray("<div>").repeated(1000) + "x" + QByteArray("</div>").repeated(1000) + "y";
        bool dropped = false;
        const QByteArray bounded = messagehtml::boundedNesting(deep, {}, &dropped);
        QVERIFY(dropped);
        QCOMPARE(bounded.count("<div>"), 100);
        QCOMPARE(bounded.count("</div>"), 100);
        QVERIFY(bounded.contains('x') && bounded.endsWith('y'));

        // Implicitly closed p, li, td and tr, a '<' inside a script, and tags inside a textarea
        // are all ordinary. 200 copies must come back unchanged.
        const QByteArray ordinary =
            "<p>a<p>b<ul><li>c<li>d</ul><table><tr><td>e<td>f<tr><td>g</table>"
            "<script>if (a < b) { '<div>' }</script><textarea><b></textarea>";
        // dropped is still true from the call above, so the check after this call shows that
        // boundedNesting writes false as well as true.
        QCOMPARE(messagehtml::boundedNesting(ordinary.repeated(200), {}, &dropped),
                 ordinary.repeated(200));
        QVERIFY(!dropped);
    }
};

// Generates main() without a GUI application object.
QTEST_GUILESS_MAIN(TestHtmlSanitizer)
#include "tst_htmlsanitizer.moc"
