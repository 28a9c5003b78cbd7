/*
 * Checks the text class CString and the conversion holders CA2W and CBStr, largely by tables of
 * input and expected result. Many checks compare through Text, which reads a string as a caller
 * with a plain pointer would. The edge cases carry the contract: null pointers, negative counts,
 * long results and inserts that were not given. Edits made through the pointer from GetBuffer
 * count once ReleaseBuffer is called.
 */
#include "DialogFramework/String.h"

#include <gtest/gtest.h>

#include <cstring>
#include <cwchar>
#include <stdexcept>
#include <string>
#include <vector>

namespace Casement {
namespace {

// Goes through the pointer, so a text with a null unit inside would compare only up to that unit.
std::wstring Text(const CString& s) { return std::wstring(static_cast<LPCWSTR>(s)); }

// Replacing "ab" by "abab" counts 1, where a search that went back over the new text would find
// "ab" without end. In "aaa" the first two units become "b" and the single "a" left is no match,
// giving "ba". A null newText deletes, like an empty one.
TEST(CStringTest, ReplaceScansOnAfterEachInsertedText) {
    struct Case {
        const wchar_t* text;
        const wchar_t* oldText;
        const wchar_t* newText;
        int count;
        const wchar_t* result;
    } cases[] = {
        {L"ab", L"ab", L"abab", 1, L"abab"},
        {L"abc", L"x", L"y", 0, L"abc"},
        {L"xabyab", L"ab", L"c", 2, L"xcyc"},
        {L"aaa", L"a", L"", 3, L""},
        {L"aaa", L"aa", L"b", 1, L"ba"},
        {L"aaa", L"a", nullptr, 3, L""},
        // An empty or null pattern replaces nothing (it would match forever).
        {L"abc", L"", L"x", 0, L"abc"},
        {L"abc", nullptr, L"x", 0, L"abc"},
    };
    for (const Case& c : cases) {
        CString s(c.text);
        EXPECT_EQ(s.Replace(c.oldText, c.newText), c.count) << c.text;
        EXPECT_EQ(Text(s), c.result) << c.text;
    }
}

TEST(CStringTest, TrimRemovesOnlyAsciiWhiteSpace) {
    // White space here is the space and 0x09 to 0x0D; 0x08 and 0x0E lie just outside that range.
    // Trimming stops at the first other character, so the no-break space between two spaces stays.
    struct Case {
        std::wstring text;
        std::wstring trimmed;
    } cases[] = {
        {L"    ", L""},
        {L"", L""},
        {L"\t\n\v\f\r x y \r\n", L"x y"},
        {L"\u00A0x\u00A0", L"\u00A0x\u00A0"},
        {L" \u00A0 ", L"\u00A0"},
        {L"\u2003x\u3000", L"\u2003x\u3000"},
        {L"\x08x\x0E", L"\x08x\x0E"},
    };
    for (const Case& c : cases) {
        CString s(c.text.c_str());
        s.Trim();
        EXPECT_EQ(Text(s), c.trimmed);
    }
    CString left(L"  a  ");
    left.TrimLeft();
    EXPECT_EQ(Text(left), L"a  ");
    CString right(L"  a  ");
    right.TrimRight();
    EXPECT_EQ(Text(right), L"  a");
}

TEST(CStringTest, GetBufferAndReleaseBuffer) {
    CString written;
    LPWSTR buffer = written.GetBuffer(256);
    wcscpy(buffer, L"12345");
    // The new length comes from the first null in the buffer, so the text must be terminated
    // before this call.
    written.ReleaseBuffer();
    EXPECT_EQ(Text(written), L"12345");

    // The buffer holds the first min(minimum, length) units and is
    // zero-filled up to max(minimum, length) + 1 units.
    CString longer(L"abcdef");
    buffer = longer.GetBuffer(2);
    EXPECT_EQ(std::wstring(buffer), L"ab");
    // With a minimum of 2 and a length of 6 the buffer has 7 units: 2 of text, then 5 zeros.
    // Releasing it therefore cuts the string to "ab".
    EXPECT_EQ(std::vector<wchar_t>(buffer + 2, buffer + 7), std::vector<wchar_t>(5, L'\0'));
    longer.ReleaseBuffer();
    EXPECT_EQ(Text(longer), L"ab");

    CString whole(L"xyz");
    // A negative minimum hands out the whole text.
    buffer = whole.GetBuffer(-1);
    EXPECT_EQ(std::wstring(buffer), L"xyz");
    buffer[1] = L'\0';
    whole.ReleaseBuffer();
    EXPECT_EQ(Text(whole), L"x");

    // The copy takes the text, not the buffer handed out.
    CString source(L"text");
    source.GetBuffer(10)[0] = L'T';
    CString copy(source);
    EXPECT_EQ(Text(copy), L"text");
    source.ReleaseBuffer();
    EXPECT_EQ(Text(source), L"Text");
}

TEST(CStringTest, LeftRightMid) {
    const CString ten(L"0123456789");
    const CString seven(L"abcdefg");
    struct Case {
        CString result;
        const wchar_t* expected;
    } cases[] = {
        {ten.Right(25), L"0123456789"},
        {ten.Right(3), L"789"},
        {ten.Right(0), L""},
        {ten.Right(-1), L""},
        {ten.Left(3), L"012"},
        {ten.Left(25), L"0123456789"},
        {ten.Left(-4), L""},
        {seven.Mid(2, 3), L"cde"},
        {seven.Mid(5, 9), L"fg"},
        {seven.Mid(2), L"cdefg"},
        {seven.Mid(7), L""},
        {seven.Mid(1, -1), L""},
    };
    for (const Case& c : cases) EXPECT_EQ(Text(c.result), c.expected);
    // A start equal to the length gives an empty text, but one beyond it or below zero throws.
    // Counts are clamped instead: Mid(5, 9) gives the two units left, and a count of -1 gives
    // none.
    EXPECT_THROW(seven.Mid(8), std::out_of_range);
    EXPECT_THROW(seven.Mid(-1, 2), std::out_of_range);
}

TEST(CStringTest, ConcatenationAndComparison) {
    CString a(L"ab");
    EXPECT_EQ(Text(a + L"cd"), L"abcd");
    EXPECT_EQ(Text(a + static_cast<LPCWSTR>(nullptr)), L"ab");
    EXPECT_EQ(Text(a + L'!'), L"ab!");
    EXPECT_EQ(Text(a + CString(L"x")), L"abx");
    EXPECT_EQ(Text(a), L"ab");

    EXPECT_FALSE(a != L"ab");
    EXPECT_TRUE(a != L"abc");
    EXPECT_TRUE(a != L"a");
    EXPECT_TRUE(CString(L"\u00E9") != L"e");
    // A null pointer compares as an empty text.
    EXPECT_FALSE(CString() != static_cast<LPCWSTR>(nullptr));
    EXPECT_TRUE(a != static_cast<LPCWSTR>(nullptr));
    EXPECT_EQ(Text(CString(static_cast<LPCWSTR>(nullptr))), L"");
}

TEST(CStringTest, FormatUsesTheCLibraryRules) {
    CString s;
    // By the C rules %ls takes wide text and %s narrow text, even in a wide format. 2.25 lies
    // exactly between 2.2 and 2.3 and goes to the even digit; zeros then fill the width of 5.
    s.Format(L"%ls=%d, %s, %05.1f", L"name", -42, "narrow", 2.25);
    EXPECT_EQ(Text(s), L"name=-42, narrow, 002.2");

    // Surrogate units pass through %ls untouched, one element each.
    s.Format(L"[%ls]", L"\xD83D\xDE00");
    EXPECT_EQ(Text(s), L"[\xD83D\xDE00]");

    // Longer than any first guess of a buffer.
    s.Format(L"%0*d", 5000, 7);
    EXPECT_EQ(Text(s).size(), 5000u);
    EXPECT_EQ(Text(s).back(), L'7');

    // A null format leaves the old text in place, while the empty format further down clears it.
    s.Format(nullptr);
    EXPECT_EQ(Text(s).size(), 5000u);
    // A narrow argument that is no text in any locale is refused whole.
    s.Format(L"x%sy", "\xFF");
    EXPECT_EQ(Text(s).size(), 5000u);
    s.Format(L"");
    EXPECT_EQ(Text(s), L"");
}

TEST(CStringTest, FormatMessageReadsOnlyTheInsertsGiven) {
    const LPCWSTR two[] = {L"A", L"B"};
    const LPCWSTR twelve[] = {L"1", L"2", L"3", L"4", L"5", L"6", L"7", L"8", L"9", L"10", L"11", L"12"};
    // A number without a matching insert stays as written, along with its part between exclamation
    // marks, so nothing beyond count is read. For a given insert that part is dropped. At most two
    // digits are taken: "%123" is insert 12 followed by the character 3. "%0" ends the text.
    struct Case {
        LPCWSTR format;
        const LPCWSTR* inserts;
        size_t count;
        const wchar_t* expected;
    } cases[] = {
        {L"%1 and %2", two, 2, L"A and B"},
        {L"%2%1", two, 2, L"BA"},
        {L"%5", two, 2, L"%5"},
        {L"<%3!ls!>", two, 2, L"<%3!ls!>"},
        {L"%1", nullptr, 0, L"%1"},
        {L"%1!ls!", two, 2, L"A"},
        {L"%1!d!x", two, 2, L"Ax"},
        {L"%1!unclosed", two, 2, L"A!unclosed"},
        {L"%%", two, 2, L"%"},
        {L"a%nb", two, 2, L"a\r\nb"},
        {L"ab%0cd%1", two, 2, L"ab"},
        {L"ab%", two, 2, L"ab%"},
        {L"%r%t%.%!% |", two, 2, L"\r\t.! |"},
        {L"%x%", two, 2, L"x%"},
        {L"a%zb", two, 2, L"azb"},
        {L"%-%?%\u00FC", two, 2, L"-?\u00FC"},
        {L"%10,%12,%123", twelve, 12, L"10,12,123"},
        {L"%99", twelve, 12, L"%99"},
        {L"", two, 2, L""},
        {nullptr, two, 2, L""},
        {L"line\nnext", two, 2, L"line\nnext"},
    };
    for (const Case& c : cases) {
        // The old text must be gone even for a null format, which gives an empty string here,
        // unlike Format.
        CString s(L"old");
        s.FormatMessageList(c.format, c.inserts, c.count);
        EXPECT_EQ(Text(s), c.expected) << (c.format ? c.format : L"(null)");
    }
}

TEST(CStringTest, FormatMessageTakesWideTextsAndStrings) {
    CString s;
    CString second(L"two");
    s.FormatMessage(L"%1-%2-%3", L"one", second);
    EXPECT_EQ(Text(s), L"one-two-%3");
    s.FormatMessage(L"plain %1");
    EXPECT_EQ(Text(s), L"plain %1");
}

// A bad byte becomes U+FFFD here, whereas CStdioFile keeps it as a character of its own value.
TEST(CA2WTest, ConvertsUtf8WithReplacementForInvalidBytes) {
    struct Case {
        const char* narrow;
        std::wstring wide;
    } cases[] = {
        {"Gr\xC3\xB6\xC3\x9F"
         "e",
         L"Gr\u00F6\u00DFe"},
        {"\xFF", L"\uFFFD"},
        {"", L""},
        {"\xF0\x9F\x98\x80", L"\xD83D\xDE00"},
        {"a\xC3", L"a\uFFFD"},
    };
    for (const Case& c : cases) {
        CA2W converted(c.narrow);
        ASSERT_NE(static_cast<LPCWSTR>(converted), nullptr);
        EXPECT_EQ(std::wstring(converted), c.wide) << c.narrow;
    }
    // Null in gives null out, which a caller can tell from the real pointer an empty text gives.
    EXPECT_EQ(static_cast<LPCWSTR>(CA2W(nullptr)), nullptr);
}

TEST(CBStrTest, HoldsALengthPrefixedCopy) {
    CBStr text("Gr\xC3\xB6\xC3\x9F"
               "e");
    BSTR bstr = text;
    ASSERT_NE(bstr, nullptr);
    EXPECT_EQ(std::wstring(bstr), L"Gr\u00F6\u00DFe");
    uint32_t prefix;
    memcpy(&prefix, reinterpret_cast<const char*>(bstr) - sizeof(prefix), sizeof(prefix));
    // The prefix lies directly before the first unit and counts bytes without the closing null.
    // The seven UTF-8 bytes became five units.
    EXPECT_EQ(prefix, 5 * sizeof(WCHAR));

    CBStr none(nullptr);
    EXPECT_EQ(static_cast<BSTR>(none), nullptr);
    EXPECT_EQ(SysAllocString(nullptr), nullptr);
    SysFreeString(nullptr);

    BSTR empty = SysAllocString(L"");
    ASSERT_NE(empty, nullptr);
    EXPECT_EQ(empty[0], L'\0');
    SysFreeString(empty);
}

}  // namespace
}  // namespace Casement
