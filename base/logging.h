#pragma once

#include <cstdint>

// Process-wide log file: one line per failure, the file opened and closed for every
// write so that each line reaches the disk at once.

enum LogFlags : std::uint32_t {
    LOG_TIME = 0x20000,
    LOG_FILE_BASENAME = 0x40000,
    LOG_FILE_FULLPATH = 0x80000,
    LOG_USER = 0x100000,
    LOG_THREAD = 0x200000,
};

// Severity numbers; the client writes only LOG_ERR.
enum LogSeverity : int { LOG_NONE = 0, LOG_IFO = 1, LOG_WAR = 2, LOG_ERR = 3 };

// Return codes of the writers.
constexpr int LOG_OK = 0;
constexpr int LOG_OPEN_FAILED = 2;
constexpr int LOG_NO_LOGGER = -777;

// path: narrow text (GB18030). Returns 1 for a null path, 4 when the logger exists
// already (nothing changes), 0 otherwise.
int logInit(const char* path, std::uint32_t flags, bool truncate);
void logClose();

int logLine(const char* format, const char* srcFile, int srcLine, int severity, ...)
    __attribute__((format(printf, 1, 5)));
// Wide printf semantics of the C library: a wide string argument is "%ls". The
// formatted text is written as narrow text.
int logLineW(const wchar_t* format, const char* srcFile, int srcLine, int severity, ...);
int logRaw(const char* format, ...) __attribute__((format(printf, 1, 2)));
// To standard error, under a lock of its own.
int consolePrint(const char* format, ...) __attribute__((format(printf, 1, 2)));

// Severity tag ("[ERR]" ...), empty for 0 and for values outside 0..3.
const char* logSeverityTag(int severity);

class XException;
// Prints an exception's text to the console and writes it unchanged to the log;
// what every place that catches an XException at its edge does.
void reportException(const XException& e);

// An error line with the current source position.
#define LOG_ERR_LINE(format, ...)                                                                  \
    logLine(format, __FILE__, __LINE__, LOG_ERR __VA_OPT__(, ) __VA_ARGS__)
#define LOG_ERR_LINEW(format, ...)                                                                 \
    logLineW(format, __FILE__, __LINE__, LOG_ERR __VA_OPT__(, ) __VA_ARGS__)
