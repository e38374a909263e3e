/*
 * Builds the exception's whole text once, at construction, from the shared prefix elements, so
 * text() needs no further formatting.
 */
#include "base/xexception.h"

#include "base/logging.h"
#include "base/logprefix.h"

#include <cstdarg>

XException::XException(const char* context, std::uint32_t flags, const char* srcFile, int srcLine,
                       int severity, const char* module, std::uint32_t code, const char* format,
                       ...)
    : context_(context ? context : ""), module_(module ? module : ""), code_(code) {
    va_list args;
    va_start(args, format);
    const std::string message = logprefix::vformat(format, args);
    va_end(args);

    text_ = logSeverityTag(severity);
    text_ += logprefix::timeElement(flags);
    // No blank follows the source element here, unlike in a log line prefix.
    text_ += logprefix::sourceElement(flags, srcFile, srcLine);
    text_ += logprefix::threadElement(flags);
    text_ += "[" + module_ + "]";
    text_ += "[" + context_ + "]";
    text_ += "==> ";
    text_ += message;
    text_ += " Code:" + std::to_string(static_cast<int>(code_)) + "\n";
}
