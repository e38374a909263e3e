// The date parser and the seconds conversions: dates in answers and in the
// simulator's files are text of the service; seconds come from the database file.
#include "store/datetime.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);

    DateTime parsed;
    parsed.parse(text.c_str());
    parsed.format("%04d-%02d-%02d %02d:%02d:%02d");
    DateTime back(parsed.toSeconds());
    back.format("%04d-%02d-%02d %02d:%02d:%02d");

    // The same text as stored seconds or milliseconds, as a damaged file may hold.
    const std::int64_t number = std::strtoll(text.c_str(), nullptr, 10);
    DateTime fromSeconds(number);
    fromSeconds.format("%04d%02d%02d%02d%02d%02d");
    DateTime fromMilliseconds;
    fromMilliseconds.setFromEpochMilliseconds(number);
    if (fromMilliseconds.millisecond < 0 || fromMilliseconds.millisecond > 999)
        std::abort();
    return 0;
}
