#include "base/logging.h"

#include "base/logprefix.h"
#include "base/textcodec.h"
#include "base/xexception.h"
#include "platform/sysinfo/privatefiles.h"
#include "platform/sysinfo/system_info.h"

#include <cstdarg>
#include <cstdio>
#include <ctime>
#include <cwchar>
#include <memory>
#include <mutex>
#include <string>

namespace {

struct Logger {
    std::mutex lock;
    std::string userName; // narrow; empty unless LOG_USER
    QByteArray filePath;  // file system encoding
    std::uint32_t flags = 0;
    bool truncate = false;
    int lastOpenResult = 0;
};

// Guards the logger pointer itself: writers hold it only while they use the logger,
// so logClose cannot pull the logger away from under a writer.
std::mutex gLoggerGuard;
std::unique_ptr<Logger> gLogger;
std::mutex gConsoleLock;

struct FileCloser {
    void operator()(FILE* f) const { std::fclose(f); }
};
using FilePtr = std::unique_ptr<FILE, FileCloser>;

FilePtr openLogFile(Logger& logger) {
    // fopen would create the file with the umask's mode; the log is the user's alone.
    platform::createPrivateFile(logger.filePath);
    FilePtr file(std::fopen(logger.filePath.constData(), logger.truncate ? "w" : "a+"));
    logger.lastOpenResult = file ? 0 : errno;
    return file;
}

std::string linePrefix(const Logger& logger, const char* srcFile, int srcLine, int severity) {
    std::string prefix = logSeverityTag(severity);
    if ((logger.flags & LOG_USER) && !logger.userName.empty())
        prefix += "[" + logger.userName + "]";
    prefix += logprefix::timeElement(logger.flags);
    const std::string source = logprefix::sourceElement(logger.flags, srcFile, srcLine);
    if (!source.empty())
        prefix += source + " ";
    prefix += logprefix::threadElement(logger.flags);
    prefix += "==> ";
    return prefix;
}

// Logged texts carry outside text (service answers, message fields); a control
// character in them would steer the terminal that shows the log or split its lines
// unseen. Line feed and tab stay: the writers' own formats use them. Narrow text is
// GB18030, whose multi-byte sequences never contain bytes below 0x30 after the first.
std::string withoutControls(std::string text) {
    for (char& c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if ((byte < 0x20 && c != '\n' && c != '\t') || byte == 0x7F)
            c = '?';
    }
    return text;
}

// Writes one piece of text whole under the logger's lock; the file is opened before
// and closed after, so the line reaches the disk in one piece.
int writeText(const std::string& text, bool withPrefix, const char* srcFile, int srcLine,
              int severity) {
    std::lock_guard guard(gLoggerGuard);
    if (!gLogger)
        return LOG_NO_LOGGER;
    FilePtr file = openLogFile(*gLogger);
    if (!file)
        return LOG_OPEN_FAILED;
    {
        std::lock_guard lineLock(gLogger->lock);
        if (withPrefix) {
            const std::string prefix = linePrefix(*gLogger, srcFile, srcLine, severity);
            std::fwrite(prefix.data(), 1, prefix.size(), file.get());
        }
        const std::string shown = withoutControls(text);
        std::fwrite(shown.data(), 1, shown.size(), file.get());
    }
    return LOG_OK;
}

std::wstring formatWide(const wchar_t* format, va_list args) {
    // vswprintf cannot measure; grow until the text fits.
    std::wstring buffer(256, L'\0');
    for (;;) {
        va_list copy;
        va_copy(copy, args);
        const int n = std::vswprintf(buffer.data(), buffer.size(), format, copy);
        va_end(copy);
        if (n >= 0 && static_cast<size_t>(n) < buffer.size()) {
            buffer.resize(static_cast<size_t>(n));
            return buffer;
        }
        if (buffer.size() > (1u << 24))
            return std::wstring(); // an encoding error, not a long text
        buffer.resize(buffer.size() * 2);
    }
}

} // namespace

const char* logSeverityTag(int severity) {
    switch (severity) {
    case LOG_IFO:
        return "[IFO]";
    case LOG_WAR:
        return "[WAR]";
    case LOG_ERR:
        return "[ERR]";
    default:
        return "";
    }
}

int logInit(const char* path, std::uint32_t flags, bool truncate) {
    if (!path)
        return 1;
    std::lock_guard guard(gLoggerGuard);
    if (gLogger)
        return 4;
    auto logger = std::make_unique<Logger>();
    logger->filePath = textcodec::narrowToFileName(path);
    logger->flags = flags;
    logger->truncate = truncate;
    if (flags & LOG_USER)
        logger->userName = textcodec::toNarrow(platform::currentUserName().left(128));
    gLogger = std::move(logger);
    return 0;
}

void logClose() {
    std::lock_guard guard(gLoggerGuard);
    gLogger.reset();
}

int logLine(const char* format, const char* srcFile, int srcLine, int severity, ...) {
    va_list args;
    va_start(args, severity);
    const std::string text = logprefix::vformat(format, args);
    va_end(args);
    return writeText(text, true, srcFile, srcLine, severity);
}

int logLineW(const wchar_t* format, const char* srcFile, int srcLine, int severity, ...) {
    va_list args;
    va_start(args, severity);
    const std::wstring text = formatWide(format, args);
    va_end(args);
    return writeText(textcodec::wideToNarrow(text), true, srcFile, srcLine, severity);
}

int logRaw(const char* format, ...) {
    va_list args;
    va_start(args, format);
    const std::string text = logprefix::vformat(format, args);
    va_end(args);
    return writeText(text, false, nullptr, 0, 0);
}

int consolePrint(const char* format, ...) {
    va_list args;
    va_start(args, format);
    const std::string text = withoutControls(logprefix::vformat(format, args));
    va_end(args);
    std::lock_guard guard(gConsoleLock);
    std::fwrite(text.data(), 1, text.size(), stderr);
    std::fflush(stderr);
    return LOG_OK;
}

void reportException(const XException& e) {
    consolePrint("%s", e.text().c_str());
    logRaw("%s", e.text().c_str());
}
