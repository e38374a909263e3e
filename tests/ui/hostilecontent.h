/*
 * Builds hostile message content for the text view's tests and benchmark. cases() returns named
 * Case entries, each markup beginning with a visible mark and flagged with whether the view must
 * cut it. The helpers make the payloads: repeated markup sized by filled() against
 * MessageTextView::kMaxSourceChars, nested tables, and inline pictures as data URLs made from
 * generated PNG, GIF and icon bytes, including a PNG whose header size is forged and whose
 * checksum is recomputed to match.
 */
#pragma once

// Message content as hostile senders have written it, each kind at its worst within
// the content bound: the text view's tests and its benchmark share it.
#include "ui/messagetextview.h"

#include <QBuffer>
#include <QImage>
#include <QList>
#include <QString>

namespace hostilecontent {

using namespace Qt::StringLiterals;

// A solid red image of the given size encoded as PNG in memory, so real pixel data stands behind
// the size.
inline QByteArray pngOf(int width, int height) {
    QImage image(width, height, QImage::Format_RGB32);
    image.fill(Qt::red);
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "PNG");
    return bytes;
}

inline QString dataImage(const QByteArray& png) {
    return u"data:image/png;base64,"_s + QString::fromLatin1(png.toBase64());
}

// Opens depth tables, each with one row and cell, and closes none; callers append closing tags
// when they want them closed.
inline QString deepTables(int depth) {
    return u"<table><tr><td>"_s.repeated(depth) + u"x"_s;
}

// Bitwise CRC-32 as PNG stores it after each chunk. The mask 0u - (crc & 1u) is all ones when the
// low bit is set and zero otherwise, so the polynomial is folded in only when a one bit shifts
// out; the result is complemented at the end.
inline quint32 crc32(const QByteArray& bytes) {
    quint32 crc = 0xFFFFFFFFu;
    for (char byte : bytes) {
        crc ^= quint8(byte);
        for (int bit = 0; bit < 8; ++bit)
            crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
    }
    return ~crc;
}

// A real PNG whose header claims another size: the decoder believes the header.
inline QByteArray pngClaiming(int width, int height) {
    QByteArray png = pngOf(4, 4);
    // Finds the chunk type; the IHDR data follows it with width at +4 and height at +8, four
    // big-endian bytes each, and the 13 data bytes end at +17, where the chunk's CRC sits.
    const qsizetype ihdr = png.indexOf("IHDR");
    // Writes big-endian, high byte first: 30000, which is 0x00007530, becomes 00 00 75 30.
    auto put = [&](qsizetype at, quint32 value) {
        for (int i = 0; i < 4; ++i)
            png[at + i] = char(value >> (24 - 8 * i));
    };
    put(ihdr + 4, quint32(width));
    put(ihdr + 8, quint32(height));
    // The CRC covers the 17 bytes from the type through the data and is recomputed, so a decoder
    // that checks it still accepts the forged size.
    put(ihdr + 17, crc32(png.mid(ihdr, 17)));
    return png;
}

// An animated GIF of 1x1 frames.
inline QByteArray gifFrames(int frames) {
    // Lengths are given explicitly because the bytes hold zeros that would end a C string early;
    // the header is 19 bytes, each frame 23, and one closing byte ends the file.
    QByteArray gif("GIF89a\x01\x00\x01\x00\x80\x00\x00\x00\x00\x00\xff\xff\xff", 19);
    const QByteArray frame("\x21\xf9\x04\x00\x01\x00\x00\x00\x2c\x00\x00\x00\x00\x01\x00"
                           "\x01\x00\x00\x02\x02\x44\x01\x00",
                           23);
    return gif + frame.repeated(frames) + QByteArray(1, '\x3b');
}

// An icon file whose one entry is a PNG larger than any icon.
inline QByteArray icoHolding(const QByteArray& png) {
    QByteArray ico("\x00\x00\x01\x00\x01\x00", 6);
    // One 16-byte directory entry follows the 6-byte header; its size and offset fields are
    // written little-endian below.
    QByteArray entry(16, '\0');
    entry[4] = 1;
    entry[6] = 32;
    // The picture starts right after the header and the entry, at 6 + 16 = 22 bytes.
    const quint32 size = quint32(png.size()), offset = 22;
    for (int i = 0; i < 4; ++i) {
        entry[8 + i] = char(size >> (8 * i));
        entry[12 + i] = char(offset >> (8 * i));
    }
    return ico + entry + png;
}

inline QString inlineImage(const char* type, const QByteArray& bytes) {
    return u"data:image/%1;base64,"_s.arg(QLatin1String(type)) +
           QString::fromLatin1(bytes.toBase64());
}

// Content of the bound's length, the unit repeated.
inline QString filled(const QString& unit) {
    // Integer division keeps the fill at or below the bound minus 64, so the 9-character mark plus
    // the fill stays under kMaxSourceChars; a 3-character "<b>" is repeated (bound - 64) / 3
    // times.
    return unit.repeated(int((MessageTextView::kMaxSourceChars - 64) / unit.size()));
}

// One kind of hostile content: its name, the content, and whether the view must cut it.
struct Case {
    const char* name;
    QString content;
    bool cut;
};

// Every kind, each beginning with a mark ("开头") that must still show; localPicture
// is a picture on the disk that links and images name.
inline QList<Case> cases(const QString& localPicture) {
    QList<Case> all;
    auto add = [&](const char* name, const QString& content, bool cut) {
        all.append({name, content, cut});
    };
    const QString mark = u"<p>开头</p>"_s;
    // Filled units are never closed, so nesting deepens with every copy.
    add("nested inline", mark + filled(u"<b>"_s), false);
    add("nested inline, mixed", mark + filled(u"<i><b><u><font>"_s), false);
    add("nested blocks", mark + filled(u"<div>"_s), false);
    // Of the nested markup, only lists must be cut.
    add("nested lists", mark + filled(u"<ul><li>"_s), true);
    // Each unit opens 16 tables and closes them again, so depth never passes 16 while the count of
    // tables grows with the fill.
    add("tables nested 16 deep, over and over",
        mark + filled(deepTables(16) + u"</td></tr></table>"_s.repeated(16)), false);
    // 20 cells a row times 1,000 rows gives the 20,000 cells.
    add("table of 20,000 cells",
        mark + u"<table>"_s +
            u"<tr>"_s.append(u"<td>c</td>"_s.repeated(20)).append(u"</tr>"_s).repeated(1000) +
            u"</table>"_s,
        true);
    add("one word of 200,000 characters", mark + QString(200000, u'w'), true);
    add("10,000 line breaks", mark + u"a<br>"_s.repeated(10000), false);
    add("CSS extremes",
        mark + u"<div style=\"margin:-9000px; padding: 9000px; line-height: 100000%; "
               "letter-spacing: 900px; font-size: 9000px; text-indent: -9000px\">"
               "<table style=\"border: 9000px solid red\"><tr><td style=\"border-width: "
               "9000px; padding: 9000px\">x</td></tr></table></div>"_s.repeated(500),
        false);
    // A real 4x4 PNG whose header claims 30,000 by 30,000, that is 900,000,000 pixels.
    add("image declaring 30,000 squared",
        mark + u"<img src=\"%1\">"_s.arg(inlineImage("png", pngClaiming(30000, 30000))), false);
    add("eight pictures of 2048 squared",
        mark + u"<img src=\"%1\">"_s.arg(dataImage(pngOf(2048, 2048))).repeated(8), false);
    // A PNG of 3400 by 3400 with real pixels, wrapped as the icon's single entry.
    add("icon holding a larger picture",
        mark + u"<img src=\"%1\">"_s.arg(inlineImage("x-icon", icoHolding(pngOf(3400, 3400)))),
        false);
    add("animated picture of 5,000 frames",
        mark + u"<img src=\"%1\">"_s.arg(inlineImage("gif", gifFrames(5000))), false);
    add("vector picture",
        mark + u"<img src=\"%1\">"_s.arg(inlineImage(
                   "svg+xml", "<svg xmlns='http://www.w3.org/2000/svg' width='30000' "
                              "height='30000'><rect width='30000' height='30000'/></svg>")),
        false);
    add("links to files, scripts and data, and a 64 KB link",
        mark + u"<a href=\"file://%1\">f</a><a href=\"javascript:x()\">j</a>"
               "<a href=\"data:text/html,x\">d</a><a href=\"https://example.org/%2\">l</a>"_s.arg(
                   localPicture, QString(65536, u'a')),
        false);
    // 2,500 repeats of two tags give the 5,000 pictures: one holds four base64 characters that are
    // not a PNG, the other a data URL with no data.
    add("5,000 undecodable inline pictures",
        mark + u"<img src=\"data:image/png;base64,AAAA\"><img src=\"data:image/png\">"_s.repeated(
                   2500),
        false);
    // %2e%2e is the percent-encoded form of "..", so both sources try to climb out of the media
    // type into a file name.
    add("inline picture that names a file",
        mark +
            u"<img src=\"data:image/../secret.png\"><img src=\"data:image/%2e%2e/secret.png\">"_s,
        false);
    // 5,000 combining marks (U+0301) all stack on the single letter 'a'.
    add("direction overrides, invisible and combining characters",
        mark + u"<p>\u202Egnp.exe\u202C \u2060\u2066x\u2069 a%1</p>"_s.arg(
                   QString(5000, QChar(0x0301))),
        false);
    return all;
}

} // namespace hostilecontent
