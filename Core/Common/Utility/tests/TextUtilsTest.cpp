/*
 * Checks the text helpers (comparison, wildcards, bounded formatting, lines, trimming, replacing,
 * escaping, URL coding), and with them the prime search and the character set. Inputs sit at the
 * edges: null, empty, exact fit, one too long, and bytes above 0x7F. Where a helper has a narrow
 * and a wide form, both are held to the same rules. Escaping and URL coding are also checked by a
 * round trip.
 */
#include "Core/Common/Utility/TextUtils.h"

#include <string>

#include <gtest/gtest.h>

using namespace std::string_literals;

TEST(TextCompareTest, ReturnsSignedDifferences) {
    EXPECT_EQ(StrCompare("abc", "abc"), 0);
    EXPECT_LT(StrCompare("ab\xE9", "abe"), 0);  // 0xE9 is negative as a char
    // The result is the difference of the first unequal characters, here 2, not just a sign. A
    // text that ends first sorts lower.
    EXPECT_EQ(StrCompare("abd", "abb"), 'd' - 'b');
    EXPECT_LT(StrCompare("ab", "abc"), 0);
    EXPECT_EQ(StrCompare(nullptr, ""), 0);

    EXPECT_EQ(StrNCompare("abc", "xyz", 0), 0);
    EXPECT_EQ(StrNCompare("abcX", "abcY", 3), 0);
    EXPECT_LT(StrNCompare("abcX", "abcY", 4), 0);
    EXPECT_EQ(StrNCompare("ab\0X", "ab\0Y", 4), 0);  // stops after a shared NUL

    EXPECT_EQ(CompareNoCase("ABC", "abc"), 0);
    // '[' is 0x5B and '{' is 0x7B, apart by the same 0x20 as upper and lower case letters; setting
    // that bit blindly would make them equal.
    EXPECT_LT(CompareNoCase("[", "{"), 0);  // neither bracket is folded
    // The difference is taken after folding to lower case: 'q' - 'p' is 1, while 'Q' - 'p' would
    // be negative.
    EXPECT_EQ(CompareNoCase("Q", "p"), 'q' - 'p');
}

// Unlike StrCompare, the results here are -1, 0 or 1. The first differing unit decides before the
// length does, so "b" comes after the longer "abc".
TEST(TextCompareTest, CompareWOrdersByUnitThenLength) {
    EXPECT_EQ(CompareW(L"abc", L"abc"), 0);
    EXPECT_EQ(CompareW(L"abc", L"abd"), -1);
    EXPECT_EQ(CompareW(L"b", L"abc"), 1);
    EXPECT_EQ(CompareW(L"ab", L"abc"), -1);
    EXPECT_EQ(CompareW(L"abc", L"ab"), 1);
    // As a signed 16-bit unit 0xFF00 would be negative and sort before 'z'.
    EXPECT_EQ(CompareW(std::wstring(1, wchar_t(0xFF00)), L"z"), 1);  // unsigned units
}

TEST(WildcardMatchTest, MatchesTable) {
    // Under this rule letters keep their case and '?' refuses a dot, while '*' runs across dots:
    // "*.dmp" takes "a.b" out of "a.b.dmp".
    constexpr WildcardRule kText = WildcardRule::kText;
    // The folder searches' rule: no case for letters, '?' matches a dot too.
    constexpr WildcardRule kFind = WildcardRule::kFileFind;
    struct Case {
        const char* pattern;
        const char* name;
        bool match;
        WildcardRule rule;
    };
    // The long run of x has no match for "*x*x*x*x*y"; a matcher that retried each star at each
    // position would try a huge number of splits. Brackets stand for themselves, so "[a]" does not
    // match "a".
    const Case cases[] = {
        {"a?c", "a.c", false, kText},  {"a*c", "a.c", true, kText},     {"", "", true, kText},
        {"*", "", true, kText},        {"*", "anything", true, kText},  {"*.dmp", "a.b.dmp", true, kText},
        {"*.dmp", "a.dmp.txt", false, kText}, {"a?c", "abc", true, kText}, {"abc", "ab", false, kText},
        {"ab", "abc", false, kText},   {"a**b", "ab", true, kText},     {"*a*b*c", "xaybzc", true, kText},
        {"*a*b*c", "xaybz", false, kText}, {"A*", "abc", false, kText}, {"?", "", false, kText},
        {"*?", "x", true, kText},      {"*x*x*x*x*y", "xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx", false, kText},
        {"a?c", "a.c", true, kFind},   {"A*", "abc", true, kFind},      {"*.DMP", "core.dmp", true, kFind},
        {"readme.*", "README.txt", true, kFind}, {"a?c", "ac", false, kFind}, {"*b", "ABC", false, kFind},
        {"[a]", "a", false, kFind},    {"*", "", true, kFind},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(WildcardMatch(c.pattern, c.name, c.rule), c.match)
            << c.pattern << " vs " << c.name << (c.rule == kFind ? " (find)" : "");
    }
}

TEST(FormatTest, SafeSnprintfReportsTextThatDidNotFit) {
    char buffer[8];
    EXPECT_EQ(SafeSnprintf(buffer, sizeof buffer, "%s", "1234567"), 7);
    EXPECT_STREQ(buffer, "1234567");
    // Eight characters and the NUL need nine bytes. The result is -1, and the first seven
    // characters stay in the buffer, terminated.
    EXPECT_EQ(SafeSnprintf(buffer, sizeof buffer, "%s", "12345678"), -1);
    EXPECT_STREQ(buffer, "1234567");
    buffer[0] = 'x';
    // With size 0 the full length is reported instead of -1 and nothing is written, which the 'x'
    // placed before shows.
    EXPECT_EQ(SafeSnprintf(buffer, 0, "%d", 12345), 5);
    EXPECT_EQ(buffer[0], 'x');
}

TEST(FormatTest, FormatIntoTakesTheArraySizeAsItsBound) {
    char buffer[4];
    EXPECT_EQ(FormatInto(buffer, "%d", 123), 3);
    EXPECT_STREQ(buffer, "123");
    // Three characters and the NUL fill the array of 4; a longer text is cut to that and reported
    // as -1.
    EXPECT_EQ(FormatInto(buffer, "%d", 12345), -1);
    EXPECT_STREQ(buffer, "123");
}

TEST(FormatTest, FormatStringCutsAt1023Characters) {
    std::string big(2000, 'x');
    // Marks the last character kept (index 1022) and the first one dropped (index 1023), so a cut
    // that is off by one shows.
    big[1022] = 'L';
    big[1023] = 'N';
    std::string result = FormatString("%s", big.c_str());
    ASSERT_EQ(result.size(), 1023u);
    EXPECT_EQ(result, big.substr(0, 1023));
    EXPECT_EQ(FormatString("%d-%s", 42, "x"), "42-x");
    // Exactly 1023 characters pass uncut.
    EXPECT_EQ(FormatString("%s", std::string(1023, 'y').c_str()).size(), 1023u);
}

TEST(FormatTest, FormatStringWCutsAt1023Units) {
    std::wstring big(2000, L'w');
    std::wstring result = FormatStringW(L"%ls", big.c_str());
    EXPECT_EQ(result, big.substr(0, 1023));
    EXPECT_EQ(FormatStringW(L"%d:%ls", 7, L"ab"), L"7:ab");
    EXPECT_EQ(FormatStringW(L"%ls", std::wstring(1023, L'z').c_str()).size(), 1023u);
}

// The result is the index where the next line starts, or -1 when no break follows. "\n\r" and
// "\r\n" count as one break: in "ab\r\ncd" the next line starts at 4, not 3.
TEST(LineTest, NextLineFindsEachBreakForm) {
    EXPECT_EQ(NextLine("ab\ncd", 0), 3);
    EXPECT_EQ(NextLine("ab\n\rcd", 0), 4);
    EXPECT_EQ(NextLine("ab\rcd", 0), 3);
    EXPECT_EQ(NextLine("ab\r\ncd", 0), 4);
    EXPECT_EQ(NextLine("ab\r\n", 2), 4);  // started at the '\r': the text's length
    // Two equal characters are two breaks: index 3 is the second '\n', so the next line starts at
    // 4.
    EXPECT_EQ(NextLine("ab\n\ncd", 3), 4);
    EXPECT_EQ(NextLine("abc", 0), -1);
    EXPECT_EQ(NextLine("a\nb", 2), -1);
    // A start beyond the end of the text also gives -1.
    EXPECT_EQ(NextLine("a", 5), -1);
}

TEST(LineTest, BlankMeansSpaceTabOrLineFeed) {
    EXPECT_TRUE(IsBlank(""));
    EXPECT_TRUE(IsBlank(" \t\n"));
    // '\r' does not count as blank here, although WhitespaceCharSet contains it.
    EXPECT_FALSE(IsBlank(" \r "));
    EXPECT_FALSE(IsBlank(" x"));
    EXPECT_TRUE(IsBlankW(L" \t"));
    EXPECT_FALSE(IsBlankW(L"\r"));
}

TEST(TrimTest, RemovesSetCharactersAtBothEnds) {
    EXPECT_EQ(Trim("  ab c \t", " \t"), "ab c");
    EXPECT_EQ(Trim("xxxx", "x"), "");
    EXPECT_EQ(Trim("", " "), "");
    // An empty set removes nothing.
    EXPECT_EQ(Trim("abc", ""), "abc");
    EXPECT_EQ(TrimW(L"--a-b--", L"-"), L"a-b");
    EXPECT_EQ(TrimW(L"--", L"-"), L"");
}

TEST(ReplaceAllTest, ReplacesEveryOccurrenceAndEnds) {
    struct Case {
        std::string text, pattern, replacement, result;
    };
    // Inserted text is not searched again: "aaa" with "a" to "aa" ends at six characters instead
    // of growing without end. Matches are taken from the left without overlap, so "aaaa" holds two
    // "aa".
    const Case cases[] = {
        {"aaa", "a", "aa", "aaaaaa"},
        {"a.b.c", ".", "::", "a::b::c"},
        {"abcabc", "abc", "", ""},
        {"aaaa", "aa", "b", "bb"},
        {"xyz", "q", "r", "xyz"},
        {"abab", "ab", "ab", "abab"},
        {"text", "", "zz", "text"},  // an empty pattern changes nothing
    };
    // Copied, because ReplaceAll changes the text in place and the table is const.
    for (Case c : cases) {
        ReplaceAll(c.text, c.pattern, c.replacement);
        EXPECT_EQ(c.text, c.result) << c.pattern << " -> " << c.replacement;
    }
    std::wstring wide = L"a/b/c";
    ReplaceAllW(wide, L"/", L"\\\\");
    EXPECT_EQ(wide, L"a\\\\b\\\\c");
    ReplaceAllW(wide, L"", L"x");
    EXPECT_EQ(wide, L"a\\\\b\\\\c");
}

TEST(StripTagsTest, DropsTagsAndKeepsDoubledLessThan) {
    // "<b>" is dropped, "<<" becomes one '<', and the z behind it stays as text. In the next line
    // an unclosed tag takes the rest of the text with it.
    EXPECT_EQ(StripTags("x<b>y<<z"), "xy<z");
    EXPECT_EQ(StripTags("x<b"), "x");
    EXPECT_EQ(StripTags("<a href='x'>link</a> text"), "link text");
    EXPECT_EQ(StripTags(nullptr), "");
    EXPECT_EQ(StripTagsW(L"x<b>y<<z"), L"xy<z");
    EXPECT_EQ(StripTagsW(L"x<b"), L"x");
}

TEST(CaseTest, FoldsOnlyAsciiLetters) {
    // '[' and '{' directly follow 'Z' and 'z', so they catch a range one too wide. 0xC9 and 0xE9
    // differ by 0x20 just as ASCII letter pairs do, yet must stay.
    std::string s = "AbZ[{\xC9\xE9";
    ToLower(s);
    EXPECT_EQ(s, "abz[{\xC9\xE9");
    ToUpper(s);
    EXPECT_EQ(s, "ABZ[{\xC9\xE9");

    std::wstring w = L"AbZ\u00C9\u0100";
    ToLowerW(w);
    EXPECT_EQ(w, L"abz\u00C9\u0100");
    ToUpperW(w);
    EXPECT_EQ(w, L"ABZ\u00C9\u0100");
}

TEST(EscapeTest, EscapesTheTableAndRoundTrips) {
    // The literal is split after \x1A because the hex escape would take the c as another digit.
    // 0x1A is written as \z and NUL as \0, while 0xE9 passes unchanged.
    const std::string input = "a\tb\x1A" "c\n\r\"'\\"s + '\0' + "\xE9";
    const std::string escaped = Escape(input);
    EXPECT_EQ(escaped, "a\\tb\\zc\\n\\r\\\"\\'\\\\\\0\xE9");
    EXPECT_EQ(Unescape(escaped), input);

    std::wstring wide = L"x\ty"s + L'\0' + L"\"";
    EXPECT_EQ(EscapeW(wide), L"x\\ty\\0\\\"");
    EXPECT_EQ(UnescapeW(EscapeW(wide)), wide);
}

// NUL, both quotes and the backslash are escaped; tab and line feed are left alone.
TEST(EscapeTest, EscapeQuotesUsesOnlyTheQuoteRows) {
    EXPECT_EQ(EscapeQuotes("\0"s), "\\0");
    EXPECT_EQ(EscapeQuotes("a\"b'c\\\t\n"), "a\\\"b\\'c\\\\\t\n");
}

TEST(EscapeTest, UnescapeKeepsUnknownEscapesAndATrailingBackslash) {
    // The backslash stays together with the unknown letter, so nothing of the input is lost.
    EXPECT_EQ(Unescape("a\\qb"), "a\\qb");
    EXPECT_EQ(Unescape("ab\\"), "ab\\");
    EXPECT_EQ(UnescapeW(L"\\x\\"), L"\\x\\");
}

TEST(UrlCodingTest, DecodesAndEncodes) {
    // A '%' without two hex digits behind it is copied as it stands, at the end of the text too.
    EXPECT_EQ(UrlDecode("a%2Fb+c%zz"), "a/b c%zz");
    EXPECT_EQ(UrlDecode("%41%6a%"), "Aj%");
    EXPECT_EQ(UrlDecode("%4"), "%4");
    EXPECT_EQ(UrlDecode("%00x"), "\0x"s);
    EXPECT_EQ(UrlEncode("a b/~"), "a+b%2F~");
    EXPECT_EQ(UrlEncode("Az09-._~"), "Az09-._~");
    EXPECT_EQ(UrlEncode("\xE9\x01"), "%E9%01");
    // Includes '+' and '%' themselves: left unencoded, the '+' would come back as a space.
    const std::string bytes = "k=v&x y\xFF\x80%+";
    EXPECT_EQ(UrlDecode(UrlEncode(bytes)), bytes);
}

TEST(PrimeTest, TestsAndFindsPrimes) {
    struct Case {
        unsigned value;
        bool prime;
    };
    // 65521 is the largest prime below 65536, so its square is exposed only by a search that
    // reaches the square root. 4294967291 is the largest 32-bit prime; a loop testing i * i <= n
    // in 32 bits would wrap at i = 65536.
    const Case cases[] = {{0, false}, {1, false},  {2, true},    {3, true},         {4, false},
                          {9, false}, {25, false}, {29, true},   {49, false},       {97, true},
                          {121, false}, {7919, true}, {65521u * 65521u, false},
                          {4294967291u, true}, {4294967295u, false}};
    for (const Case& c : cases) EXPECT_EQ(IsPrime(c.value), c.prime) << c.value;

    // The result is strictly greater than the argument, so 7 gives 11. No int lies above
    // 2147483647, itself a prime, and the result there is 0.
    EXPECT_EQ(NextPrime(7), 11);
    EXPECT_EQ(NextPrime(0), 2);
    EXPECT_EQ(NextPrime(-100), 2);
    EXPECT_EQ(NextPrime(2), 3);
    EXPECT_EQ(NextPrime(2147483646), 2147483647);
    EXPECT_EQ(NextPrime(2147483647), 0);
}

TEST(CharSetTest, HoldsExactlyItsCharacters) {
    const CharSet& space = WhitespaceCharSet();
    EXPECT_EQ(space.Id(), 72);
    for (wchar_t c : std::wstring(L" \t\n\v\f\r")) EXPECT_TRUE(space.Contains(c)) << int(c);
    EXPECT_FALSE(space.Contains(L'x'));
    EXPECT_FALSE(space.Contains(wchar_t(0x2000)));

    // One character below 0x80 and one far above; their neighbours 'b' and 0x4E01 must stay out.
    CharSet set(1, L"a\u4E00");
    EXPECT_TRUE(set.Contains(L'a'));
    EXPECT_TRUE(set.Contains(wchar_t(0x4E00)));
    EXPECT_FALSE(set.Contains(wchar_t(0x4E01)));
    EXPECT_FALSE(set.Contains(L'b'));
}
