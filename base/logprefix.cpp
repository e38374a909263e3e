/*
 * Builds the optional bracketed elements of a log or exception prefix, each empty when its flag is
 * clear, and formats printf text into a string sized by a first measuring pass.
 */
#include "base/logprefix.h"

#include "base/logging.h"
#include "platform/sysinfo/system_info.h"

#include <cstdio>
#include <cstring>
#include <ctime>

namespace logprefix {

std::string timeElement(std::uint32_t flags) {
    if (!(flags & LOG_TIME))
        return {};
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    // localtime_r fills this local copy instead of a shared static buffer.
    localtime_r(&now, &local);
    char buf[64];
    std::snprintf(buf, sizeof buf, "[%d-%02d-%02d %02d:%02d:%02d]", local.tm_year + 1900,
                  local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec);
    return buf;
}

std::string sourceElement(std::uint32_t flags, const char* srcFile, int srcLine) {
    if (!(flags & (LOG_FILE_FULLPATH | LOG_FILE_BASENAME)))
        return {};
    const char* name = srcFile ? srcFile : "";
    // With only LOG_FILE_BASENAME set, a name without a backslash is kept whole.
    if (!(flags & LOG_FILE_FULLPATH)) {
        if (const char* slash = std::strrchr(name, '\\'))
            name = slash + 1;
    }
    return "[\"" + std::string(name) + "\"][L-" + std::to_string(srcLine) + "]";
}

std::string threadElement(std::uint32_t flags) {
    if (!(flags & LOG_THREAD))
        return {};
    return "[T-" + std::to_string(platform::currentThreadId()) + "]";
}

std::string vformat(const char* format, va_list args) {
    va_list measure;
    va_copy(measure, args);
    // This pass only counts characters; the copy leaves args unused for the second pass. An error
    // or an empty result gives an empty string.
    const int needed = std::vsnprintf(nullptr, 0, format, measure);
    va_end(measure);
    if (needed <= 0)
        return {};
    std::string text(static_cast<size_t>(needed), '\0');
    // size + 1 leaves room for the terminator, which the string holds past its size.
    std::vsnprintf(text.data(), text.size() + 1, format, args);
    return text;
}

} // namespace logprefix
