#pragma once

#include <QByteArray>

namespace messagehtml {

// An HTML5 tree builder spends time with the square of the nesting: every start tag
// looks through the open elements, and formatting elements left open are built again
// after each block. Markup nested thousands deep, which no message needs, would hold
// the parser for seconds. This pass goes over the tags once, estimates the nesting as
// the tree builder will see it (implied ends included, and formatting elements counted
// until their own end tag, since the builder reopens them), and leaves out the start
// tags (and their end tags) that would open more than maxDepth elements at once or more
// than maxFormatting formatting elements. Text is never removed. Where it cannot tell
// what the builder will do, it counts an element as open: an error of the estimate
// costs formatting, never time.
struct NestingBound {
    int maxDepth = 100;
    int maxFormatting = 100;
};

// The UTF-8 markup with the excess tags left out; dropped tells whether any were.
QByteArray boundedNesting(const QByteArray& markup, const NestingBound& bound, bool* dropped);

} // namespace messagehtml
