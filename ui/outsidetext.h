#pragma once

#include <QString>

// Text that comes from outside the client (message titles and contents, certificate
// names, the service's texts) on its way to a label, a list or the log: markup in it
// stays text wherever it lands, because every place that shows it is plain text.
namespace outsidetext {

// What stands in for a control character (NUL, ESC, the other C0 and C1 characters,
// DEL): such characters mean nothing in a message and can steer a terminal.
inline constexpr QChar kControlPlaceholder = QChar(0xFFFD);

// Tab, line feed and carriage return stay; every other control character becomes the
// placeholder, and what could make the text lie about itself (direction overrides,
// invisible characters, stacks of combining marks) is taken out.
QString withoutControls(const QString& text);

// One line for a label, a title bar or a list: as withoutControls, line breaks
// replaced, at most maxChars characters (an ellipsis marks the cut).
QString forLabel(const QString& text, int maxChars = 160);

} // namespace outsidetext
