/*
 * Implements time arithmetic, packing and text output on 32-bit seconds plus signed milliseconds.
 * Arithmetic widens the seconds, wraps them back to 32 bits and ends in Normalize, which brings
 * the milliseconds within -999 to 999 and gives both fields the same sign; comparison depends on
 * that form. Packing stores the two fields as little-endian bytes, and the text functions all run
 * through FormatWith, which ignores the milliseconds.
 */
#include "Platform/QVCommon/libKal/TimeValue.h"

#include "Platform/QVCommon/libKal/QVOS.h"

#include <time.h>

#include <cmath>

namespace {

constexpr const char* kDateTimeFormat = "%Y-%m-%d %H:%M:%S";
constexpr const char* kDayDateTimeFormat = "(%a) %Y-%m-%d %H:%M:%S";

// 32-bit fields wrap as the system's 32-bit arithmetic does, without
// undefined overflow.
int32_t Wrap(int64_t value) { return static_cast<int32_t>(static_cast<uint32_t>(value)); }

// Leaves the position just past the four bytes written, so calls can be chained; the caller
// provides the room. The value 1 becomes 01 00 00 00 on any host.
void PutLE32(uint8_t*& position, int32_t value) {
    const uint32_t bits = static_cast<uint32_t>(value);
    for (int i = 0; i < 4; ++i) *position++ = static_cast<uint8_t>(bits >> (8 * i));
}

int32_t GetLE32(const uint8_t*& position) {
    uint32_t bits = 0;
    for (int i = 0; i < 4; ++i) bits |= static_cast<uint32_t>(*position++) << (8 * i);
    return static_cast<int32_t>(bits);
}

}  // namespace

TimeValue TimeValue::Now() {
    const uint64_t ms = QV_OS::GetWallTimeMs();
    return TimeValue(Wrap(static_cast<int64_t>(ms / 1000)), static_cast<int32_t>(ms % 1000));
}

void TimeValue::Set(int32_t seconds, int32_t milliseconds) {
    m_seconds = seconds;
    m_milliseconds = milliseconds;
    Normalize();
}

void TimeValue::Normalize() {
    // Whole seconds out of the milliseconds (the same result as moving 1000
    // at a time).
    int64_t seconds = static_cast<int64_t>(m_seconds) + m_milliseconds / 1000;
    int32_t milliseconds = m_milliseconds % 1000;
    // (2, -300) becomes (1, 700), and (-2, 300) becomes (-1, -700). With zero seconds the
    // milliseconds keep their own sign, so (0, -300) stays as it is.
    if (seconds > 0 && milliseconds < 0) {
        milliseconds += 1000;
        --seconds;
    } else if (seconds < 0 && milliseconds > 0) {
        milliseconds -= 1000;
        ++seconds;
    }
    m_seconds = Wrap(seconds);
    m_milliseconds = milliseconds;
}

void TimeValue::AddMilliseconds(int32_t count) {
    // Splitting the count first keeps the 32-bit milliseconds sum small, where adding a huge count
    // whole could overflow. (1, 900) plus 1200 gives (2, 1100), normalized to (3, 100).
    m_seconds = Wrap(static_cast<int64_t>(m_seconds) + count / 1000);
    m_milliseconds += count % 1000;
    Normalize();
}

void TimeValue::AddSeconds(float x) {
    const double whole = std::trunc(static_cast<double>(x));
    m_seconds = Wrap(static_cast<int64_t>(m_seconds) + static_cast<int64_t>(whole));
    // The fraction is truncated, not rounded: 1.25 adds 250 ms, but 0.7f, held as slightly less
    // than 0.7, adds 699.
    m_milliseconds += static_cast<int32_t>(std::trunc(static_cast<double>(x) * 1000.0 - whole * 1000.0));
    Normalize();
}

void TimeValue::Scale(double factor) {
    double total = (static_cast<double>(m_seconds) * 1000.0 + m_milliseconds) * factor;
    // Keep the conversion defined for absurd factors.
    constexpr double kLimit = 9.0e18;
    // The negated test also catches NaN, which becomes 0; positive infinity becomes the limit.
    if (!(total < kLimit)) total = total > 0 ? kLimit : 0.0;
    if (total < -kLimit) total = -kLimit;
    const int64_t truncated = static_cast<int64_t>(total);
    m_seconds = Wrap(truncated / 1000);
    m_milliseconds = static_cast<int32_t>(truncated % 1000);
    Normalize();
}

TimeValue& TimeValue::operator+=(const TimeValue& other) {
    m_seconds = Wrap(static_cast<int64_t>(m_seconds) + other.m_seconds);
    m_milliseconds += other.m_milliseconds;
    Normalize();
    return *this;
}

TimeValue& TimeValue::operator-=(const TimeValue& other) {
    m_seconds = Wrap(static_cast<int64_t>(m_seconds) - other.m_seconds);
    m_milliseconds -= other.m_milliseconds;
    Normalize();
    return *this;
}

TimeValue TimeValue::operator+(const TimeValue& other) const {
    TimeValue sum = *this;
    sum += other;
    return sum;
}

TimeValue TimeValue::operator-(const TimeValue& other) const {
    TimeValue difference = *this;
    difference -= other;
    return difference;
}

bool TimeValue::IsBefore(const TimeValue& other) const {
    // Seconds may decide first only because values are normalized: (0, 1500) would otherwise count
    // as before (1, 0).
    if (m_seconds != other.m_seconds) return m_seconds < other.m_seconds;
    return m_milliseconds < other.m_milliseconds;
}

void TimeValue::Pack(uint8_t*& position) const {
    PutLE32(position, m_seconds);
    PutLE32(position, m_milliseconds);
}

void TimeValue::Unpack(const uint8_t*& position) {
    m_seconds = GetLE32(position);
    m_milliseconds = GetLE32(position);
    // The bytes may hold milliseconds out of range, such as 1500.
    Normalize();
}

// Returns the end of the text (its terminating null), or the buffer's start with an empty string
// when conversion or formatting fails.
char* TimeValue::FormatWith(char* buffer, size_t size, const char* format, bool local) const {
    if (buffer == nullptr || size == 0) return buffer;
    buffer[0] = '\0';
    const time_t seconds = m_seconds;
    tm parts{};
    if ((local ? localtime_r(&seconds, &parts) : gmtime_r(&seconds, &parts)) == nullptr) return buffer;
    const size_t written = strftime(buffer, size, format, &parts);
    // strftime returns 0 when the text and its null do not fit, and then leaves the buffer's
    // contents unspecified.
    if (written == 0) {
        buffer[0] = '\0';
        return buffer;
    }
    return buffer + written;
}

char* TimeValue::FormatDateTime(char* buffer, size_t size, bool local) const {
    return FormatWith(buffer, size, kDateTimeFormat, local);
}

char* TimeValue::FormatDayDateTime(char* buffer, size_t size, bool local) const {
    return FormatWith(buffer, size, kDayDateTimeFormat, local);
}

char* TimeValue::Format(char* buffer, size_t size, const char* format) const {
    return FormatWith(buffer, size, format, true);
}

char* TimeValue::FormatUtc(char* buffer, size_t size, const char* format) const {
    return FormatWith(buffer, size, format, false);
}

std::string TimeValue::DateTimeString(bool local) const {
    char buffer[kDateTimeBufferSize];
    // The returned end pointer closes the range, so a failed format yields an empty string.
    return std::string(buffer, FormatDateTime(buffer, sizeof buffer, local));
}

std::string TimeValue::DayDateTimeString(bool local) const {
    char buffer[kDayDateTimeBufferSize];
    return std::string(buffer, FormatDayDateTime(buffer, sizeof buffer, local));
}
