#pragma once
// A wall-clock instant (seconds since 1970-01-01 UTC) or a span, as whole
// seconds plus milliseconds, each a 32-bit signed number. A value is always
// normalised: the milliseconds lie within -999..999 and, when the seconds are
// not 0, share their sign. Text forms show the seconds only, in local time or
// UTC. A plain value: copy it freely, no locking.

#include <cstddef>
#include <cstdint>
#include <string>

class TimeValue {
public:
    // Buffer sizes of the two fixed text forms (text plus terminator).
    static constexpr size_t kDateTimeBufferSize = 20;     // "%Y-%m-%d %H:%M:%S"
    static constexpr size_t kDayDateTimeBufferSize = 26;  // "(%a) %Y-%m-%d %H:%M:%S"
    // Bytes a packed value takes.
    static constexpr size_t kPackedSize = 8;

    TimeValue() = default;
    TimeValue(int32_t seconds, int32_t milliseconds) { Set(seconds, milliseconds); }

    // The current wall-clock time (QV_OS::GetWallTimeMs).
    static TimeValue Now();

    void Set(int32_t seconds, int32_t milliseconds);
    void Normalize();

    int32_t Seconds() const { return m_seconds; }
    int32_t Milliseconds() const { return m_milliseconds; }

    // Adds count / 1000 seconds and the C remainder count % 1000 milliseconds.
    void AddMilliseconds(int32_t count);
    // Adds the whole seconds of x and the truncated milliseconds of the rest.
    void AddSeconds(float x);
    // Scales the whole span in milliseconds, truncating.
    void Scale(double factor);

    TimeValue& operator+=(const TimeValue& other);
    TimeValue& operator-=(const TimeValue& other);
    TimeValue operator+(const TimeValue& other) const;
    TimeValue operator-(const TimeValue& other) const;

    // Strictly before: seconds first, then milliseconds.
    bool IsBefore(const TimeValue& other) const;
    bool IsAtOrAfter(const TimeValue& other) const { return !IsBefore(other); }
    bool operator==(const TimeValue& other) const = default;
    bool operator<(const TimeValue& other) const { return IsBefore(other); }

    // Writes the two numbers (little-endian, seconds first) at `position`
    // and advances it by kPackedSize.
    void Pack(uint8_t*& position) const;
    // Reads a packed value at `position`, normalises it and advances.
    void Unpack(const uint8_t*& position);

    // Text of the seconds into `buffer`; each returns the position after the
    // text, or `buffer` with an empty text when the text does not fit or the
    // time can't be converted.
    char* FormatDateTime(char* buffer, size_t size, bool local) const;
    char* FormatDayDateTime(char* buffer, size_t size, bool local) const;
    char* Format(char* buffer, size_t size, const char* format) const;     // local time
    char* FormatUtc(char* buffer, size_t size, const char* format) const;  // UTC
    std::string DateTimeString(bool local) const;
    std::string DayDateTimeString(bool local) const;

private:
    char* FormatWith(char* buffer, size_t size, const char* format, bool local) const;

    int32_t m_seconds = 0;
    int32_t m_milliseconds = 0;
};
