/*
 * Checks TimeValue's second and millisecond parts against fixed numbers, mostly through
 * ExpectTime. The expected values share one normal form: the two parts never have opposite signs,
 * and the milliseconds stay between -999 and 999. Arithmetic and unpacking are held to that form
 * as well. Two tests touch process-wide settings: the text test changes TZ and puts it back, and
 * the clock test fixes the wall time through a scoped object.
 */
#include "Platform/QVCommon/libKal/TimeValue.h"
#include "Testing/Support/ScopedTimeSource.h"

#include <cstdlib>
#include <cstring>
#include <string>

#include <time.h>

#include <gtest/gtest.h>

namespace {

void ExpectTime(const TimeValue& t, int32_t seconds, int32_t milliseconds) {
    EXPECT_EQ(t.Seconds(), seconds);
    EXPECT_EQ(t.Milliseconds(), milliseconds);
}

TEST(TimeValueTest, SetNormalises) {
    struct Case {
        int32_t seconds, milliseconds, expectSeconds, expectMilliseconds;
    };
    // Each row is one total split again: 2 s and -300 ms is 1700 ms, so 1 s 700 ms, while -2 s and
    // 300 ms is -1700 ms, so both parts turn negative.
    const Case cases[] = {
        {1, 1500, 2, 500},   {2, -300, 1, 700},     {-2, 300, -1, -700}, {0, -1500, -1, -500},
        {0, 999, 0, 999},    {0, -999, 0, -999},    {5, 0, 5, 0},        {0, 2000, 2, 0},
        {-1, -1000, -2, 0},  {1, -1000, 0, 0},      {3, 12345, 15, 345}, {-3, -12345, -15, -345},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.seconds) + " s " + std::to_string(c.milliseconds) + " ms");
        ExpectTime(TimeValue(c.seconds, c.milliseconds), c.expectSeconds, c.expectMilliseconds);
    }
}

TEST(TimeValueTest, Arithmetic) {
    TimeValue t(1, 100);
    t.AddMilliseconds(-250);
    ExpectTime(t, 0, 850);
    t.AddMilliseconds(2300);
    ExpectTime(t, 3, 150);

    TimeValue scaled(1, 500);
    scaled.Scale(2.0);
    ExpectTime(scaled, 3, 0);
    // 3000 ms times -0.5 is -1500 ms, which must carry the sign in both parts.
    scaled.Scale(-0.5);
    ExpectTime(scaled, -1, -500);

    TimeValue s(10, 0);
    // 1.25 and 0.5 are exact in binary, so no rounding can shift the expected milliseconds.
    s.AddSeconds(1.25f);
    ExpectTime(s, 11, 250);
    s.AddSeconds(-0.5f);
    ExpectTime(s, 10, 750);

    ExpectTime(TimeValue(2, 600) + TimeValue(0, 700), 3, 300);
    ExpectTime(TimeValue(2, 100) - TimeValue(0, 700), 1, 400);
    ExpectTime(TimeValue(1, 0) - TimeValue(2, 500), -1, -500);
    TimeValue acc(0, 0);
    acc += TimeValue(0, 600);
    acc -= TimeValue(1, 0);
    ExpectTime(acc, 0, -400);
}

TEST(TimeValueTest, OrderComparesSecondsThenMilliseconds) {
    EXPECT_TRUE(TimeValue(1, 999).IsBefore(TimeValue(2, 0)));
    EXPECT_TRUE(TimeValue(2, 1).IsBefore(TimeValue(2, 2)));
    EXPECT_FALSE(TimeValue(2, 2).IsBefore(TimeValue(2, 2)));
    EXPECT_TRUE(TimeValue(2, 2).IsAtOrAfter(TimeValue(2, 2)));
    // With negative times the milliseconds count downwards: -1.5 s lies before -1 s.
    EXPECT_TRUE(TimeValue(-1, -500).IsBefore(TimeValue(-1, 0)));
    EXPECT_FALSE(TimeValue(3, 0).IsBefore(TimeValue(2, 999)));
    EXPECT_TRUE(TimeValue(3, 0).IsAtOrAfter(TimeValue(2, 999)));
}

TEST(TimeValueTest, PacksLittleEndianAndUnpacksNormalised) {
    uint8_t bytes[2 * TimeValue::kPackedSize];
    uint8_t* out = bytes;
    // Pack moves `out` past the bytes it wrote, so the second value lands right behind the first.
    TimeValue(0x01020304, 5).Pack(out);
    TimeValue(-1, -1).Pack(out);
    EXPECT_EQ(out, bytes + sizeof bytes);
    const uint8_t expected[] = {4, 3, 2, 1, 5, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
    EXPECT_EQ(std::memcmp(bytes, expected, sizeof bytes), 0);

    // A raw pair that is not normal comes back normalised.
    const uint8_t raw[] = {1, 0, 0, 0, 0xDC, 0x05, 0, 0};  // 1 s, 1500 ms
    const uint8_t* in = raw;
    TimeValue read;
    read.Unpack(in);
    EXPECT_EQ(in, raw + sizeof raw);
    ExpectTime(read, 2, 500);
}

TEST(TimeValueTest, TextFormsShowTheSecondsInUtcOrLocalTime) {
    EXPECT_EQ(TimeValue(0, 999).DateTimeString(false), "1970-01-01 00:00:00");
    // One day plus 3661 s, which is 1 h 1 min 1 s.
    EXPECT_EQ(TimeValue(86400 + 3661, 0).DayDateTimeString(false), "(Fri) 1970-01-02 01:01:01");

    char buffer[TimeValue::kDateTimeBufferSize];
    char* end = TimeValue(1700000000, 0).FormatDateTime(buffer, sizeof buffer, false);
    EXPECT_STREQ(buffer, "2023-11-14 22:13:20");
    // The returned pointer stands on the terminating zero, after 19 characters.
    EXPECT_EQ(end, buffer + 19);

    char custom[32];
    end = TimeValue(1700000000, 0).FormatUtc(custom, sizeof custom, "%H%M");
    EXPECT_STREQ(custom, "2213");
    EXPECT_EQ(end, custom + 4);

    // A text that does not fit leaves an empty buffer and returns its start.
    char tiny[8] = "xxxxxxx";
    EXPECT_EQ(TimeValue(0, 0).FormatDateTime(tiny, sizeof tiny, false), tiny);
    EXPECT_STREQ(tiny, "");

    // Local time: two hours east of UTC.
    const char* oldTz = std::getenv("TZ");
    // Copied before setenv, which may invalidate the pointer that getenv returned.
    const std::string saved = oldTz ? oldTz : "";
    // A POSIX TZ offset is what must be added to local time to reach UTC, so -2 means east.
    setenv("TZ", "XST-2", 1);
    tzset();
    EXPECT_EQ(TimeValue(0, 0).DateTimeString(true), "1970-01-01 02:00:00");
    char local[32];
    TimeValue(0, 0).Format(local, sizeof local, "%H:%M");
    EXPECT_STREQ(local, "02:00");
    // A TZ that was unset is removed again rather than set to an empty text, which is a different
    // setting.
    if (oldTz) setenv("TZ", saved.c_str(), 1); else unsetenv("TZ");
    tzset();
}

TEST(TimeValueTest, NowReadsTheWallClock) {
    qvtest::ScopedWallClock wall(1700000000123ull);
    ExpectTime(TimeValue::Now(), 1700000000, 123);
}

}  // namespace
