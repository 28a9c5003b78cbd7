/*
 * Pins the conversions between UTF-8, UTF-16 in wide strings and UTF-32, mostly with exact bytes
 * and units. Two sets of rules are kept apart: the Utf8ToWide family is lenient about malformed
 * input but gives an empty result once it meets an error, while ToWide and ToNarrow put a
 * replacement character in place of what is malformed. The buffer functions beneath are tested
 * directly for their return value, count, error flag and the buffer the caller must free. Cut-off
 * input is also passed in exactly sized heap blocks to expose reads past the end.
 */
#include "Core/Common/Utility/Encoding.h"

#include <cstdlib>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

using namespace std::string_literals;

namespace {

// Turns each number into one wide character, so that lone surrogates and embedded zeros, which are
// awkward in a literal, can be written down.
std::wstring Units(std::initializer_list<unsigned> units) {
    std::wstring out;
    for (unsigned u : units) out.push_back(static_cast<wchar_t>(u));
    return out;
}

// Copies `bytes` into a heap block of exactly their size, so that
// AddressSanitizer sees any read past the end.
std::unique_ptr<char[]> Exact(const std::string& bytes) {
    // No terminator is added, so a converter that relies on one leaves the block.
    std::unique_ptr<char[]> block(new char[bytes.size()]);
    memcpy(block.get(), bytes.data(), bytes.size());
    return block;
}

}  // namespace

TEST(SurrogateTest, SplitsAndCombines) {
    // The pair carries ten bits in each half: 0x10000 + (0x3D << 10) + 0x200 = 0x1F600.
    EXPECT_EQ(CombineSurrogates(0xD83D, 0xDE00), 0x1F600u);
    EXPECT_EQ(HighSurrogate(0x1F600), wchar_t(0xD83D));
    EXPECT_EQ(LowSurrogate(0x1F600), wchar_t(0xDE00));
    // 0x10000 and 0x10FFFF are the first and last code points that need a pair, so they give the
    // lowest high half and the highest low half.
    EXPECT_EQ(HighSurrogate(0x10000), wchar_t(0xD800));
    EXPECT_EQ(LowSurrogate(0x10FFFF), wchar_t(0xDFFF));
    EXPECT_TRUE(IsHighSurrogate(0xDBFF));
    EXPECT_FALSE(IsHighSurrogate(0xDC00));
    EXPECT_TRUE(IsLowSurrogate(0xDC00));
    EXPECT_FALSE(IsLowSurrogate(0xE000));
    for (char32_t c : {0x10000u, 0x1F600u, 0x10FFFFu, 0x2A6D6u}) {
        EXPECT_EQ(CombineSurrogates(HighSurrogate(c), LowSurrogate(c)), c);
    }
}

TEST(UtfStringTest, RoundTripsWithSurrogatePairs) {
    // Covers UTF-8 lengths of one to four bytes, the first and last surrogate pairs, and a final
    // zero that must survive as an ordinary character.
    const std::wstring wide = Units({'A', 0xE9, 0x20AC, 0xD83D, 0xDE00, 'z', 0xD800, 0xDC00, 0xDBFF, 0xDFFF, 0});
    const std::string utf8 = "A\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80z\xF0\x90\x80\x80\xF4\x8F\xBF\xBF"s + '\0';
    EXPECT_EQ(WideToUtf8(wide), utf8);
    EXPECT_EQ(Utf8ToWide(utf8), wide);
    EXPECT_EQ(Utf8ToWide(WideToUtf8(wide)), wide);
    EXPECT_EQ(WideToUtf8(L""), "");
    EXPECT_EQ(Utf8ToWide(""), L"");
}

TEST(UtfStringTest, FollowsTheLenientRules) {
    struct Case {
        std::string utf8;
        std::wstring wide;
    };
    // Lead bits are masked and combined without checking the result. 0xBF 0x41 is read as a
    // two-byte form: (0x1F << 6) | 0x01 = 0x7C1. 0xF6 0x80 0x80 0x80 gives 0x180000, whose high
    // half comes out as 0xD800 + 0x5C0 = 0xDDC0. An invalid lead byte discards the whole result,
    // including the valid text before it.
    const Case decodes[] = {
        {"\xF0\x9F\x98\x80", Units({0xD83D, 0xDE00})},
        {"\xC0\x80", Units({0})},                // overlong NUL
        {"\xE0\x80\x80", Units({0})},            // overlong, three bytes
        {"\x80\x80", Units({0})},                // stray continuation bytes lead a pair
        {"\xBF\x41", Units({0x7C1})},            // continuation bytes are not checked
        {"\xED\xA0\x80", Units({0xD800})},       // an encoded surrogate passes through
        {"\xF6\x80\x80\x80", Units({0xDDC0, 0xDC00})},
        {"\xF8", L""},                           // invalid lead byte
        {"ab\xFF" "cd", L""},
        {"ab\xF7\x80\x80\x80", L""},
    };
    for (const Case& c : decodes) {
        EXPECT_EQ(Utf8ToWide(c.utf8), c.wide) << testing::PrintToString(c.utf8);
    }
    EXPECT_EQ(WideToUtf8(Units({0xD83D, 0xDE00})), "\xF0\x9F\x98\x80");
    // A high surrogate must be followed by a low one, or the whole result is empty. A low
    // surrogate on its own is encoded as three bytes like any other unit.
    EXPECT_EQ(WideToUtf8(Units({0xD83D, 'A'})), "");
    EXPECT_EQ(WideToUtf8(Units({'x', 0xD83D})), "");  // high surrogate last
    EXPECT_EQ(WideToUtf8(Units({0xDC00})), "\xED\xB0\x80");
    // These units sit on the edges of the encoded lengths: 0x7F is the last with one byte, 0x80 to
    // 0x7FF take two, and 0x800 to 0xFFFF take three.
    EXPECT_EQ(WideToUtf8(Units({0x7F, 0x80, 0x7FF, 0x800, 0xFFFF})),
              "\x7F\xC2\x80\xDF\xBF\xE0\xA0\x80\xEF\xBF\xBF");
}

TEST(UtfStringTest, ACutOffSequenceIsAnErrorAndNotReadPast) {
    const std::string tails[] = {"a\xC3", "a\xE2\x82", "\xF0\x9F\x98", "\xF0", "\xE0"};
    for (const std::string& tail : tails) {
        EXPECT_EQ(Utf8ToWide(tail), L"") << testing::PrintToString(tail);
        auto block = Exact(tail);
        wchar_t* out = nullptr;
        // Starts at a value no conversion here would give, so the check for zero proves that the
        // failing call wrote it.
        size_t count = 99;
        bool error = false;
        Utf8ToUtf16(block.get(), tail.size(), &out, &count, &error, true);
        EXPECT_TRUE(error);
        EXPECT_EQ(out, nullptr);
        EXPECT_EQ(count, 0u);
        char32_t* out32 = nullptr;
        // The count pointer may be null when the caller has no use for the count.
        Utf8ToUtf32(block.get(), tail.size(), &out32, nullptr, &error, false);
        EXPECT_TRUE(error);
        EXPECT_EQ(out32, nullptr);
    }
}

TEST(UtfStringTest, RandomWideTextRoundTrips) {
    // A fixed seed repeats the same generator sequence, so a failure can be reproduced.
    std::mt19937 rng(7);
    std::uniform_int_distribution<uint32_t> cp(0, 0x10FFFF);
    for (int round = 0; round < 200; ++round) {
        std::u32string points;
        for (int i = 0; i < 50; ++i) {
            uint32_t c = cp(rng);
            // Zero would end the text early in the functions that take a bare pointer, and
            // surrogate values are not characters; two adjacent ones could merge into a pair. A
            // round may thus hold fewer than 50 points.
            if (c == 0 || (c >= 0xD800 && c <= 0xDFFF)) continue;
            points.push_back(c);
        }
        std::wstring wide = Utf32ToWide(points.c_str());
        std::string utf8 = WideToUtf8(wide);
        ASSERT_EQ(Utf8ToWide(utf8), wide);
        ASSERT_EQ(Utf32StringToUtf8(points), utf8);
        ASSERT_EQ(Utf16ToUtf32String(wide.c_str()), points);
        ASSERT_EQ(ToWide(ToNarrow(wide)), wide);
    }
}

TEST(Utf32Test, ConvertsToWideAndBack) {
    const char32_t points[] = {'a', 0xFFFF, 0x1F600, 0x10000, 0};
    EXPECT_EQ(Utf32ToWide(points), Units({'a', 0xFFFF, 0xD83D, 0xDE00, 0xD800, 0xDC00}));
    EXPECT_EQ(Utf32ToWide(nullptr), L"");
    // 0xDC00 followed by 0xD800 is in the wrong order for a pair, so both units pass through
    // unchanged.
    const std::wstring wide = Units({'a', 0xD83D, 0xDE00, 0xDC00, 0xD800, 'b'});
    EXPECT_EQ(Utf16ToUtf32String(wide.c_str()), (std::u32string{'a', 0x1F600, 0xDC00, 0xD800, 'b'}));
    EXPECT_EQ(Utf16ToUtf32String(nullptr), U"");
    EXPECT_EQ(Utf32StringToUtf8(U"a\U0001F600"), "a\xF0\x9F\x98\x80");
}

TEST(BufferConverterTest, TerminatesWhenAsked) {
    const wchar_t in[] = {'h', 'i'};
    char* out = nullptr;
    size_t count = 0;
    // Set to true beforehand so that the later check shows success clears it.
    bool error = true;
    EXPECT_EQ(Utf16ToUtf8(in, 2, &out, &count, &error, true), 2u);
    ASSERT_NE(out, nullptr);
    EXPECT_FALSE(error);
    EXPECT_EQ(count, 2u);
    // The terminator is written as a third byte but is left out of both the return value and the
    // count.
    EXPECT_EQ(std::string(out, 3), "hi"s + '\0');
    // The caller owns the buffer and releases it with free, not delete.
    free(out);

    out = nullptr;
    EXPECT_EQ(Utf16ToUtf8(in, 0, &out, &count, &error, false), 0u);
    EXPECT_FALSE(error);
    EXPECT_NE(out, nullptr);  // an empty result is still a buffer
    free(out);
}

TEST(BufferConverterTest, ReportsFaultsWithoutABuffer) {
    // A non-null marker that is never dereferenced; the failing call has to replace it with null.
    char* out = reinterpret_cast<char*>(1);
    size_t count = 5;
    bool error = false;
    EXPECT_EQ(Utf16ToUtf8(nullptr, 3, &out, &count, &error, true), 0u);
    EXPECT_TRUE(error);
    EXPECT_EQ(out, nullptr);

    // The units counted before the broken pair come back.
    const wchar_t broken[] = {'a', 0xE9, 0xD83D, 'b'};
    error = false;
    // The letter takes one byte and 0xE9 two, hence a return of 3, while the count is zero because
    // no buffer is handed out.
    EXPECT_EQ(Utf16ToUtf8(broken, 4, &out, &count, &error, false), 3u);
    EXPECT_TRUE(error);
    EXPECT_EQ(out, nullptr);
    EXPECT_EQ(count, 0u);

    wchar_t* wide = nullptr;
    EXPECT_EQ(Utf8ToUtf16("ab\xF8", 3, &wide, &count, &error, true), 2u);
    EXPECT_TRUE(error);
    EXPECT_EQ(wide, nullptr);
}

TEST(BufferConverterTest, CountsSurrogatePairsAsTwoUnits) {
    const std::string utf8 = "\xF0\x9F\x98\x80x";
    wchar_t* wide = nullptr;
    size_t count = 0;
    bool error = true;
    EXPECT_EQ(Utf8ToUtf16(utf8.data(), utf8.size(), &wide, &count, &error, true), 3u);
    ASSERT_NE(wide, nullptr);
    // Four units are read: the pair, the letter and the requested terminator, which the returned 3
    // does not include.
    EXPECT_EQ(std::wstring(wide, 4), Units({0xD83D, 0xDE00, 'x', 0}));
    free(wide);

    char32_t* points = nullptr;
    EXPECT_EQ(Utf8ToUtf32(utf8.data(), utf8.size(), &points, &count, &error, false), 2u);
    ASSERT_NE(points, nullptr);
    EXPECT_EQ(std::u32string(points, 2), U"\U0001F600x");
    free(points);

    const char32_t in[] = {0x41, 0x10FFFF};
    char* bytes = nullptr;
    EXPECT_EQ(Utf32ToUtf8(in, 2, &bytes, &count, &error, false), 5u);
    ASSERT_NE(bytes, nullptr);
    EXPECT_EQ(std::string(bytes, 5), "A\xF4\x8F\xBF\xBF");
    free(bytes);
}

TEST(Utf8CountTest, LengthSubstringAndNext) {
    size_t count = 99;
    EXPECT_TRUE(Utf8Length("a\xC3\xA9" "b", &count));
    EXPECT_EQ(count, 3u);
    // A stray continuation byte is refused here, though Utf8ToWide accepts it as a lead. After a
    // failure the count tells how many characters came before the bad byte.
    EXPECT_FALSE(Utf8Length("a\x80" "b", &count));
    EXPECT_EQ(count, 1u);
    EXPECT_FALSE(Utf8Length("\xF8", &count));
    EXPECT_EQ(count, 0u);
    EXPECT_TRUE(Utf8Length("", &count));
    EXPECT_EQ(count, 0u);
    EXPECT_TRUE(Utf8Length("ab\xF0\x9F", &count));  // a cut-off last character counts
    EXPECT_EQ(count, 3u);

    // Positions and lengths count characters, not bytes: this text has three characters in four
    // bytes. A start past the end gives an empty string, and a length that is too large is cut to
    // the text.
    const std::string text = "a\xC3\xA9" "b";
    EXPECT_EQ(Utf8Substring(text, 1, 1), "\xC3\xA9");
    EXPECT_EQ(Utf8Substring(text, 5, 1), "");
    EXPECT_EQ(Utf8Substring(text, 0, 10), text);
    EXPECT_EQ(Utf8Substring(text, 2, 0), "");
    // A bad byte matters once the walk reaches it. Two characters end just before it and succeed;
    // a third runs into it and the result is empty, as it is when the bad byte lies in the skipped
    // part.
    EXPECT_EQ(Utf8Substring("ab\x80" "c", 0, 2), "ab");
    EXPECT_EQ(Utf8Substring("ab\x80" "c", 0, 3), "");
    EXPECT_EQ(Utf8Substring("\x80" "ab", 1, 1), "");

    const std::string cut = "x\xE2\x82";
    auto block = Exact(cut);
    std::string owned(block.get(), cut.size());
    // The iterator has to belong to the string passed along with it, since that string's end is
    // the limit.
    auto it = owned.cbegin();
    std::string collected;
    EXPECT_TRUE(Utf8Next(it, owned, &collected));
    // The lead byte announces three bytes but two are left, so this step takes those two and stops
    // at the end.
    EXPECT_TRUE(Utf8Next(it, owned, &collected));
    EXPECT_EQ(it, owned.cend());  // never past the end
    EXPECT_EQ(collected, cut);
    EXPECT_FALSE(Utf8Next(it, owned));
}

TEST(CodePageTest, IsStrictUtf8WithReplacementCharacters) {
    struct Case {
        std::string narrow;
        std::wstring wide;
    };
    // The number of replacements depends on how much of a sequence could still be valid. 0xE2 0x82
    // is a good beginning and counts once, whereas 0xA0 may not follow 0xED, so each of those
    // three bytes is replaced separately.
    const Case decodes[] = {
        {"plain", L"plain"},
        {"\xC3\xA9\xF0\x9F\x98\x80", Units({0xE9, 0xD83D, 0xDE00})},
        {"\xC0\x80" "a", Units({0xFFFD, 0xFFFD, 'a'})},   // overlong forms are refused
        {"\xED\xA0\x80", Units({0xFFFD, 0xFFFD, 0xFFFD})},  // so are encoded surrogates
        {"\xE2\x82" "x", Units({0xFFFD, 'x'})},             // one per cut-off sequence
        {"x\xF0\x9F\x98", Units({'x', 0xFFFD})},
        {"\xF5\x80", Units({0xFFFD, 0xFFFD})},
        {"ab"s + '\0' + "cd", L"ab"},                       // the text ends at its first NUL
    };
    for (const Case& c : decodes) {
        EXPECT_EQ(ToWide(c.narrow), c.wide) << testing::PrintToString(c.narrow);
    }
    EXPECT_EQ(ToNarrow(Units({0xE9, 0xD83D, 0xDE00})), "\xC3\xA9\xF0\x9F\x98\x80");
    EXPECT_EQ(ToNarrow(Units({'a', 0xD83D, 'b', 0xDC00})), "a\xEF\xBF\xBD" "b\xEF\xBF\xBD");
    EXPECT_EQ(ToNarrow(Units({'a', 0, 'b'})), "a");
    // The value lies past the last code point, 0x10FFFF, and is replaced. The case needs a wchar_t
    // wider than 16 bits to hold it.
    EXPECT_EQ(ToNarrow(Units({0x110000})), "\xEF\xBF\xBD");
}
