#pragma once

#include "base/types.h"

#include <cstdint>

// A broken-down local date and time. Copies carry the seven fields only; the text
// buffer of format() belongs to each value.
class DateTime {
public:
    DateTime() = default;
    // From seconds since 1970-01-01 UTC, broken down in the local time zone.
    explicit DateTime(std::int64_t secondsSinceEpoch) { setSeconds(secondsSinceEpoch); }
    DateTime(const DateTime& other) { copyFields(other); }
    DateTime& operator=(const DateTime& other);
    DateTime& operator=(std::int64_t secondsSinceEpoch);
    ~DateTime() { delete[] buffer_; }

    // Leaves the value as it was when the instant cannot be broken down or its year
    // does not fit the year field.
    void setSeconds(std::int64_t secondsSinceEpoch);
    // From milliseconds since 1970-01-01 UTC, keeping the milliseconds: the time a key
    // was seen.
    void setFromEpochMilliseconds(std::int64_t milliseconds);
    // "2014-11-23 08:05:09" or "20141123080509"; fields the text does not supply keep
    // their values, millisecond is not touched. True when the text gave a date: a
    // year, a month of 1 to 12 and a day of 1 to 31.
    bool parse(const char* text);
    // The last second of year 9999: the expiry of a message that has none, later
    // than any moment the client compares it with, in every reader of the file.
    static DateTime never();
    // Prints year, month, day, hour, minute, second through a printf format into the
    // value's own 16-byte buffer (longer output is cut to 15 characters). Valid until
    // the next format() on this value or its destruction.
    const char* format(const char* fmt);
    // Seconds since 1970 of the fields taken as local time; the C library decides
    // whether daylight saving applies.
    std::int64_t toSeconds() const;

    bool operator==(const DateTime& other) const;

    Int32 year = 0;
    Int32 month = 0;
    Int32 day = 0;
    Int32 hour = 0;
    Int32 minute = 0;
    Int32 second = 0;
    Int32 millisecond = 0;

private:
    void copyFields(const DateTime& other);

    char* buffer_ = nullptr;
};
