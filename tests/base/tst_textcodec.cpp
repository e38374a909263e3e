/*
 * Checks the narrow text encoding: fixed characters must map to known byte sequences, compared as
 * hex, and each conversion between QString, UTF-8, wide strings and the narrow form must
 * round-trip without loss.
 */
#include "base/textcodec.h"

#include <QTest>

class TestTextCodec : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void narrowBytes_data() {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QByteArray>("narrowHex");
        // Characters of code page 936 keep their GBK bytes.
        QTest::newRow("ascii") << QStringLiteral("abc") << QByteArray("616263");
        QTest::newRow("common cjk") << QStringLiteral(u"中文") << QByteArray("d6d0cec4");
        QTest::newRow("full-width comma") << QStringLiteral(u"，") << QByteArray("a3ac");
        // Outside code page 936: four-byte GB18030 sequences instead of "?".
        QTest::newRow("emoji") << QStringLiteral(u"😀") << QByteArray("9439fc36");
        QTest::newRow("rare cjk ext b") << QStringLiteral(u"𠀀") << QByteArray("95328236");
    }

    void narrowBytes() {
        QFETCH(QString, text);
        QFETCH(QByteArray, narrowHex);
        const string_t narrow = textcodec::toNarrow(text);
        QCOMPARE(QByteArray::fromStdString(narrow).toHex(), narrowHex);
        // Decoding the bytes must give back the original text, so characters outside the code page
        // survive the trip.
        QCOMPARE(textcodec::fromNarrow(narrow), text);
    }

    void utf8AndWideRoundTrip() {
        const QString text = QStringLiteral(u"通知: Ünïcødé 😀 𠀀 €");
        const std::string utf8 = text.toStdString();
        // The sample mixes accented Latin, an emoji, a rare CJK character and the euro sign. Each
        // route into and out of the narrow form must agree with the others.
        const string_t narrow = textcodec::utf8ToNarrow(utf8);
        QCOMPARE(textcodec::narrowToUtf8(narrow), utf8);
        QCOMPARE(textcodec::wideToNarrow(text.toStdWString()), narrow);
        QCOMPARE(textcodec::narrowToWide(narrow), text.toStdWString());
    }
};

QTEST_GUILESS_MAIN(TestTextCodec)
#include "tst_textcodec.moc"
