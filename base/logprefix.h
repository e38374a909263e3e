#pragma once

#include <cstdarg>
#include <cstdint>
#include <string>

// The prefix elements shared by log lines and exception texts.
namespace logprefix {

// "[2014-11-23 08:05:09]" in local time when LOG_TIME is set, else empty.
std::string timeElement(std::uint32_t flags);
// "[\"file\"][L-12]" (no trailing blank) when LOG_FILE_FULLPATH or LOG_FILE_BASENAME
// is set, else empty. The base name is the part after the last backslash.
std::string sourceElement(std::uint32_t flags, const char* srcFile, int srcLine);
// "[T-1234]" when LOG_THREAD is set, else empty.
std::string threadElement(std::uint32_t flags);

// printf into a string of any length.
std::string vformat(const char* format, va_list args) __attribute__((format(printf, 1, 0)));

} // namespace logprefix
