// Message content, the sender's HTML, through the sanitizer: whatever comes in, what
// goes out holds only allowlisted elements and attributes, web links only, nests no
// deeper than the bound, and the plain-text preview stays within its length.
#include "messagehtml/htmlsanitizer.h"
#include "tests/messagehtml/cleanmarkup.h"

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const QString content = QString::fromUtf8(reinterpret_cast<const char*>(data), qsizetype(size));
    const messagehtml::Limits limits;
    const messagehtml::CleanContent clean =
        messagehtml::sanitize(content, [](const QString&) { return QStringLiteral(":/msgimage/0"); });
    const cleanmarkup::Facts facts = cleanmarkup::read(clean.html);
    if (!facts.problems.isEmpty()) {
        std::fprintf(stderr, "%s\n", qPrintable(facts.problems.join(QLatin1Char('\n'))));
        std::abort();
    }
    if (facts.maxDepth > limits.maxDepth || facts.tableDepth > limits.maxTableDepth ||
        facts.tags.size() > limits.maxElements) {
        std::fprintf(stderr, "depth %d, table depth %d, elements %d\n", facts.maxDepth,
                     facts.tableDepth, int(facts.tags.size()));
        std::abort();
    }
    if (messagehtml::plainText(content, 120).size() > 120) {
        std::fprintf(stderr, "preview longer than asked\n");
        std::abort();
    }
    return 0;
}
