/*
 * Converts between seconds since the epoch and the broken-down local fields of DateTime, parses
 * and prints them as text, and gives the far-future expiry. Conversions go through localtime_r and
 * mktime, so both follow the process's time zone. The format buffer is made on first use and is
 * never shared: copyFields moves only the seven fields, so each value frees only its own buffer.
 */
#include "store/datetime.h"

// The format is the caller's choice (a few fixed texts); it is checked at the call sites.
#pragma GCC diagnostic ignored "-Wformat-nonliteral"

#include <cstdio>
#include <cstring>
#include <ctime>
#include <limits>

namespace {
// Fits a 14-digit stamp; a 19-character separated one is cut to 15, and snprintf always ends the
// text with a terminating zero.
constexpr size_t kFormatBufferSize = 16;
}

DateTime& DateTime::operator=(const DateTime& other) {
    // Self-assignment is skipped; this value keeps its own buffer either way.
    if (this != &other)
        copyFields(other);
    return *this;
}

DateTime& DateTime::operator=(std::int64_t secondsSinceEpoch) {
    setSeconds(secondsSinceEpoch);
    return *this;
}

void DateTime::copyFields(const DateTime& other) {
    year = other.year;
    month = other.month;
    day = other.day;
    hour = other.hour;
    minute = other.minute;
    second = other.second;
    millisecond = other.millisecond;
}

void DateTime::setSeconds(std::int64_t secondsSinceEpoch) {
    const std::time_t t = static_cast<std::time_t>(secondsSinceEpoch);
    std::tm local{};
    // On failure no field changes, so the value keeps what it held.
    if (!localtime_r(&t, &local))
        return;
    // tm_year reaches INT_MAX, so the full year may not fit the field.
    const std::int64_t fullYear = std::int64_t{local.tm_year} + 1900;
    if (fullYear > std::numeric_limits<Int32>::max())
        return;
    year = static_cast<Int32>(fullYear);
    // tm_mon counts from 0.
    month = local.tm_mon + 1;
    day = local.tm_mday;
    hour = local.tm_hour;
    minute = local.tm_min;
    second = local.tm_sec;
    millisecond = 0;
}

void DateTime::setFromEpochMilliseconds(std::int64_t milliseconds) {
    std::int64_t seconds = milliseconds / 1000;
    std::int64_t rest = milliseconds % 1000;
    // % truncates toward zero, so a negative rest moves one second down: -1500 gives -1 and -500,
    // then -2 and 500.
    if (rest < 0) {
        rest += 1000;
        --seconds;
    }
    setSeconds(seconds);
    // Set after setSeconds, which clears it.
    millisecond = static_cast<Int32>(rest);
}

bool DateTime::parse(const char* text) {
    if (!text)
        return false;
    // A dash picks the separated form; otherwise fixed widths, so "20141123080509" reads as 2014,
    // 11, 23, 08, 05, 09.
    const char* fmt = std::strchr(text, '-') ? "%4d-%2d-%2d %2d:%2d:%2d" : "%4d%2d%2d%2d%2d%2d";
    const int read = std::sscanf(text, fmt, &year, &month, &day, &hour, &minute, &second);
    // sscanf writes straight into the fields, so a false result can still leave year or month
    // changed; the hour, minute and second are not range-checked.
    return read >= 3 && month >= 1 && month <= 12 && day >= 1 && day <= 31;
}

DateTime DateTime::never() {
    DateTime last;
    last.year = 9999;
    last.month = 12;
    last.day = 31;
    last.hour = 23;
    last.minute = 59;
    last.second = 59;
    return last;
}

const char* DateTime::format(const char* fmt) {
    // Allocated once per value and reused by later calls.
    if (!buffer_)
        buffer_ = new char[kFormatBufferSize];
    std::snprintf(buffer_, kFormatBufferSize, fmt, year, month, day, hour, minute, second);
    return buffer_;
}

std::int64_t DateTime::toSeconds() const {
    std::tm local{};
    local.tm_year = year - 1900;
    local.tm_mon = month - 1;
    local.tm_mday = day;
    local.tm_hour = hour;
    local.tm_min = minute;
    local.tm_sec = second;
    // Let the C library decide about daylight saving: forcing "standard time" would
    // shift every summer time by an hour in zones that have it.
    local.tm_isdst = -1;
    // mktime gives -1 for fields it cannot represent; that value is passed on as it is.
    return static_cast<std::int64_t>(std::mktime(&local));
}

bool DateTime::operator==(const DateTime& other) const {
    return year == other.year && month == other.month && day == other.day && hour == other.hour &&
           minute == other.minute && second == other.second && millisecond == other.millisecond;
}
