#pragma once

#include <QString>
#include <QStringView>

// Text from outside the client (the service's messages, certificate names) as it may be
// shown: whatever could make it lie about itself, hide itself or stall the text layout
// is taken out before any widget sees it.
namespace displaytext {

// Stands in for what cannot be shown: control characters, lone surrogates, bytes that
// were not text in their encoding.
inline constexpr char16_t kReplacement = 0xFFFD;

// Combining marks kept on one base character; real scripts need a few, and a stack of
// thousands only buries the lines around it.
inline constexpr int kMaxCombiningMarks = 8;

// The text with:
//  - the bidirectional controls (embeddings, overrides, isolates, marks) removed, so
//    that no part of it is shown in an order other than the one it is stored in;
//  - the invisible characters removed (zero-width spaces and joiners, word joiner,
//    invisible operators, byte order marks);
//  - combining marks beyond kMaxCombiningMarks on one base dropped;
//  - lone surrogates and control characters other than tab, line feed and carriage
//    return replaced by kReplacement.
QString neutralised(QStringView text);

} // namespace displaytext
