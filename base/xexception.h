#pragma once

#include <cstdint>
#include <string>

// The application's own exception: a composed log-style line plus the failing
// layer's tag and code. Thrown by value, caught by reference; deliberately not a
// std::exception so that it is never swallowed by a generic handler by accident.
class XException {
public:
    // Composes "[ERR][date][\"file\"][L-n][T-id][module][context]==> message Code:n\n"
    // according to the LOG_* flags (see base/logging.h).
    XException(const char* context, std::uint32_t flags, const char* srcFile, int srcLine,
               int severity, const char* module, std::uint32_t code, const char* format, ...)
        __attribute__((format(printf, 9, 10)));

    const std::string& text() const { return text_; }
    const std::string& context() const { return context_; }
    const std::string& module() const { return module_; }
    std::uint32_t code() const { return code_; }

private:
    std::string context_;
    std::string text_;
    std::string module_;
    std::uint32_t code_ = 0;
};

// The flags every XException of the client is built with (LOG_TIME | LOG_FILE_BASENAME).
#define XEXCEPTION_FLAGS 0x60000u

// Throws an XException with the client's flags, the current source position and
// severity error (3).
#define THROW_XEXCEPTION(module, code, ...)                                                        \
    throw XException("", XEXCEPTION_FLAGS, __FILE__, __LINE__, 3, (module), (code), __VA_ARGS__)
