#pragma once

#include <QString>
#include <QStringView>

// The look a message may ask for: colours, fonts within sensible sizes, alignment,
// small margins and borders. Values are read and written anew, never copied, so what
// reaches the layout is only what these functions produce.
namespace messagehtml::style {

// A colour as "#rrggbb", "#rgb" or a plain colour name; empty when value is none.
QString color(QStringView value);

// A length in pixels (px, pt, em, ex, or a bare 0); negative when value is none.
double lengthPx(QStringView value);

// A font family list of at most a few plain names, each quoted; empty when none is.
QString fontFamily(QStringView value);

// The declarations of a style attribute that are kept, with clamped values, as CSS.
// Horizontal margins and paddings together take at most roomPx; used gets what they
// took, so that nested elements cannot push the text out of the pane.
QString declarations(QStringView style, int roomPx, int* usedPx);

} // namespace messagehtml::style
