/*
 * Checks the profile readers and the writer against real files in a temporary folder. The reading
 * tests share one fixture file whose lines each set up a parsing rule, and compare what comes back
 * through the narrow, wide and number forms. The writing tests compare the whole file byte for
 * byte after each call, then read values back through the wide reader.
 */
#include "Platform/WinCompat/profile/Profile.h"

#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "Core/Common/Utility/Encoding.h"
#include "Testing/Support/TempDir.h"

namespace {

// Line ends are mixed on purpose, and the section and the key Product each appear twice so that
// taking a later one shows up. The UTF-8 literals are split before "e" and "b" because a hex
// escape would otherwise take in those letters as further digits.
const char* const kFile =
    "; a comment line\n"
    "[Other]\n"
    "Key=other section\n"
    "[courier]\r\n"
    "Product = Tamber \r\n"
    "product=second key of the name\n"
    "  ; Product=commented out\n"
    "Quoted=\"  kept blanks  \"\n"
    "Single='single'\n"
    "Half=\"half\n"
    "Inner=a \"b\" c\n"
    "Empty=\n"
    "NoEquals\n"
    "Semi=value ; not a comment\n"
    "Long=0123456789\n"
    "Eq=a=b\n"
    "Number=  42abc\n"
    "Plus=+7\n"
    "Minus=-7\n"
    "Hex=0x10\n"
    "Crc=4294967295\n"
    "Wrap=4294967296\n"
    "Text=abc\n"
    "Utf8=Gr\xC3\xBC\xC3\x9F" "e \xE2\x82\xAC\n"
    "Bad=a\xFF" "b\n"
    "[ Courier ]\n"
    "Late=the second section of the name is never read\n";

// Gives each reading test its own fresh copy of kFile.
class ProfileTest : public ::testing::Test {
protected:
    void SetUp() override { m_path = m_dir.Write("Courier.ini", kFile); }

    // An empty path stands for the fixture file. Size must be at least 1: with 0 the reader writes
    // nothing, and the terminator check would fail on the filler.
    std::string Read(const char* section, const char* key, const char* defaultValue = "dflt", uint32_t size = 64,
                     const std::string& path = "") {
        // The '#' filler makes a missing terminator visible, as a fresh vector would otherwise be
        // all zeros.
        std::vector<char> out(size + 1, '#');
        const uint32_t count = GetPrivateProfileStringA(section, key, defaultValue, out.data(), size,
                                                        (path.empty() ? m_path : path).c_str());
        EXPECT_EQ(out[count], '\0');
        // Ties the returned count to the text, so a count that is too large or a zero byte inside
        // the value fails.
        EXPECT_EQ(std::strlen(out.data()), count);
        return std::string(out.data(), count);
    }

    qvtest::TempDir m_dir;
    std::string m_path;
};

TEST_F(ProfileTest, StringsFollowTheReadingRules) {
    struct Case {
        const char* what;
        const char* section;
        const char* key;
        uint32_t size;
        std::string expected;
    };
    // The key "; Product" is the exact text before '=' in the commented line, so it would be found
    // if comments were parsed as keys. "Late" sits below "[ Courier ]", whose trimmed name equals
    // the section's, so it would be found if the search went on past the first one.
    const std::vector<Case> cases = {
        {"names without case, blanks dropped, first key wins", "COURIER", "PRODUCT", 64, "Tamber"},
        {"a section named apart", "Other", "key", 64, "other section"},
        {"a key of another section is missing", "Other", "Product", 64, "dflt"},
        {"a commented line is no key", "Courier", "; Product", 64, "dflt"},
        {"enclosing double quotes removed, inner blanks kept", "Courier", "Quoted", 64, "  kept blanks  "},
        {"enclosing single quotes removed", "Courier", "Single", 64, "single"},
        {"a lone quote stays", "Courier", "Half", 64, "\"half"},
        {"inner quotes stay", "Courier", "Inner", 64, "a \"b\" c"},
        {"an empty value is empty, not the default", "Courier", "Empty", 64, ""},
        {"a line without '=' is no key", "Courier", "NoEquals", 64, "dflt"},
        {"';' inside a value is text", "Courier", "Semi", 64, "value ; not a comment"},
        {"the first '=' splits", "Courier", "Eq", 64, "a=b"},
        {"a value cut to the buffer", "Courier", "Long", 5, "0123"},
        {"the default cut to the buffer", "Courier", "Missing", 3, "df"},
        {"a buffer of one holds the terminator alone", "Courier", "Long", 1, ""},
        {"the second section of a name is never read", "Courier", "Late", 64, "dflt"},
        {"a missing section", "Nowhere", "Product", 64, "dflt"},
        {"a null key", "Courier", nullptr, 64, "dflt"},
        {"a null section", nullptr, "Product", 64, "dflt"},
    };
    for (const Case& c : cases) {
        // Names the row in a failure message, since the rows share one expectation.
        SCOPED_TRACE(c.what);
        EXPECT_EQ(Read(c.section, c.key, "dflt", c.size), c.expected);
    }
}

TEST_F(ProfileTest, DefaultsAndFilesThatAreNotRead) {
    EXPECT_EQ(Read("Courier", "Missing", "with blanks  \t"), "with blanks");
    // A null default must act as an empty text.
    EXPECT_EQ(Read("Courier", "Missing", nullptr), "");
    EXPECT_EQ(Read("Courier", "Product", "dflt", 64, m_dir.File("none.ini")), "dflt");
    EXPECT_EQ(Read("Courier", "Product", "dflt", 64, m_dir.Path()), "dflt");  // a folder

    // 64 KiB are read; one byte more and the file is not.
    std::string text = "[Courier]\nProduct=big\n";
    // The two lines take 22 bytes; the padding up to 65536 is one long comment line, so only the
    // size is being tested and the value stays "big".
    text.resize(kMaxProfileFileSize, ';');
    EXPECT_EQ(Read("Courier", "Product", "dflt", 64, m_dir.Write("fits.ini", text)), "big");
    text += ';';
    EXPECT_EQ(Read("Courier", "Product", "dflt", 64, m_dir.Write("big.ini", text)), "dflt");

    // Back slashes in the path read as '/'.
    std::string windowsPath = m_path;
    // Only the last separator is changed, the one before the file name.
    windowsPath[windowsPath.rfind('/')] = '\\';
    EXPECT_EQ(Read("Courier", "Product", "dflt", 64, windowsPath), "Tamber");

    // With size 0 the buffer must not even receive a terminator, so the call is made directly and
    // not through Read.
    char untouched[4] = {'x', 'y', 'z', 0};
    EXPECT_EQ(GetPrivateProfileStringA("Courier", "Product", "d", untouched, 0, m_path.c_str()), 0u);
    EXPECT_STREQ(untouched, "xyz");
}

TEST_F(ProfileTest, NumbersReadTheirLeadingDigits) {
    struct Case {
        const char* key;
        int32_t defaultValue;
        uint32_t expected;
    };
    // A key that is present but has no leading digits gives 0, not the default 5: "-7" stops at
    // the sign and "abc" at once. "0x10" stops after its first 0, and "42abc" after 42. Only
    // "Missing" returns the default, with -1 seen as 0xFFFFFFFF.
    const std::vector<Case> cases = {
        {"Number", 5, 42},        {"Plus", 5, 7},         {"Minus", 5, 0},           {"Hex", 5, 0},
        {"Crc", 5, 4294967295u},  {"Wrap", 5, 0},         {"Text", 5, 0},            {"Empty", 5, 0},
        {"Missing", 5, 5},        {"Missing", -1, 0xFFFFFFFFu},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.key);
        EXPECT_EQ(GetPrivateProfileIntA("courier", c.key, c.defaultValue, m_path.c_str()), c.expected);
    }
    // A file that was never written gives the default, as a missing key does.
    EXPECT_EQ(GetPrivateProfileIntA("courier", "Number", 9, m_dir.File("none.ini").c_str()), 9u);
}

TEST_F(ProfileTest, WideFormReadsTheSameTextAsUtf16) {
    const std::wstring path = ToWide(m_path);
    // Repeats the filler and terminator checks of Read for wide buffers; size counts wide
    // characters.
    auto readWide = [&](const wchar_t* key, const wchar_t* defaultValue = L"dflt", uint32_t size = 64) {
        std::vector<wchar_t> out(size + 1, L'#');
        const uint32_t count = GetPrivateProfileStringW(L"Courier", key, defaultValue, out.data(), size, path.c_str());
        EXPECT_EQ(out[count], L'\0');
        return std::wstring(out.data(), count);
    };
    EXPECT_EQ(readWide(L"product"), L"Tamber");
    EXPECT_EQ(readWide(L"Utf8"), L"Gr\u00FC\u00DF" L"e \u20AC");
    // Both readers must agree once the narrow result is converted.
    EXPECT_EQ(ToWide(Read("Courier", "Utf8")), readWide(L"Utf8"));
    // The byte 0xFF never occurs in valid UTF-8; it becomes one replacement character and the text
    // around it survives.
    EXPECT_EQ(readWide(L"Bad"), L"a\uFFFDb");
    // Four wide characters fit beside the terminator although they take six bytes in UTF-8. A cut
    // made on the bytes would give a shorter text.
    EXPECT_EQ(readWide(L"Utf8", L"dflt", 5), L"Gr\u00FC\u00DF");
    EXPECT_EQ(readWide(L"Missing", L"wide \u00E9 "), L"wide \u00E9");
    EXPECT_EQ(readWide(nullptr), L"dflt");

    // A non-ASCII key name matches its UTF-8 bytes exactly.
    const std::string utf8Key = m_dir.Write("keys.ini", "[Courier]\nCl\xC3\xA9=found\n");
    wchar_t out[16];
    const std::wstring keysPath = ToWide(utf8Key);
    // The section matches through ASCII folding, while the accented letter matches because its
    // bytes C3 A9 are the same in the file.
    EXPECT_EQ(GetPrivateProfileStringW(L"courier", L"Cl\u00E9", L"", out, 16, keysPath.c_str()), 5u);
    EXPECT_EQ(std::wstring(out), L"found");
    // 'L' folds to 'l', but the capital accented letter is C3 89 in UTF-8 and is not folded, so
    // the key is missing and the two characters of "no" come back.
    EXPECT_EQ(GetPrivateProfileStringW(L"courier", L"CL\u00C9", L"no", out, 16, keysPath.c_str()), 2u);
}

// The rows depend on their order: each one starts from the file the row before it left.
TEST(ProfileWriteTest, ChangesTheFirstSectionAndKeyAndReadsBack) {
    qvtest::TempDir dir;
    // The last line has no line end on purpose; the row that adds Y must first give "X=1" one. The
    // blank line after Email shows that a new key goes in before it.
    const std::string path = dir.Write("Courier.ini", "; c\n[Other]\nKey=1\n[Settings]\nEmail=old\n\n[Last]\nX=1");
    const std::wstring widePath = ToWide(path);
    struct Case {
        const wchar_t* section;
        const wchar_t* key;
        // Null removes, whereas an empty text is a real value and writes "K=".
        const wchar_t* value;
        int32_t result;
        // Null means the file must be the same as after the previous row.
        const char* file;  // after the write
    } cases[] = {
        {L"Settings", L"Email", L"a@b", 1, "; c\n[Other]\nKey=1\n[Settings]\nEmail=a@b\n\n[Last]\nX=1"},
        {L"settings", L"Account", L"Gr\u00FC", 1,
         "; c\n[Other]\nKey=1\n[Settings]\nEmail=a@b\nAccount=Gr\xC3\xBC\r\n\n[Last]\nX=1"},
        {L"Last", L"Y", L"2", 1,
         "; c\n[Other]\nKey=1\n[Settings]\nEmail=a@b\nAccount=Gr\xC3\xBC\r\n\n[Last]\nX=1\r\nY=2\r\n"},
        {L"New", L"K", L"", 1,
         "; c\n[Other]\nKey=1\n[Settings]\nEmail=a@b\nAccount=Gr\xC3\xBC\r\n\n[Last]\nX=1\r\nY=2\r\n[New]\r\nK=\r\n"},
        {L"Settings", L"EMAIL", nullptr, 1,
         "; c\n[Other]\nKey=1\n[Settings]\nAccount=Gr\xC3\xBC\r\n\n[Last]\nX=1\r\nY=2\r\n[New]\r\nK=\r\n"},
        {L"Other", nullptr, nullptr, 1,
         "; c\n[Settings]\nAccount=Gr\xC3\xBC\r\n\n[Last]\nX=1\r\nY=2\r\n[New]\r\nK=\r\n"},
        // Removing what is not there changes nothing.
        {L"Missing", L"K", nullptr, 1, nullptr},
        {L"Missing", nullptr, nullptr, 1, nullptr},
        // Refused: texts that would make lines of their own, keys never read back.
        {L"Settings", L"Email", L"a\nEvil=1", 0, nullptr},
        {L"Settings\r\n[Evil]", L"K", L"v", 0, nullptr},
        {L"Settings", L"a=b", L"v", 0, nullptr},
        {L"Settings", L" ", L"v", 0, nullptr},
        {L"Settings", L";K", L"v", 0, nullptr},
        {nullptr, L"K", L"v", 0, nullptr},
    };
    // Carries the expected content from row to row, so refused writes and removals of absent names
    // are compared as well.
    std::string expected = dir.Read("Courier.ini");
    for (const Case& c : cases) {
        SCOPED_TRACE(ToNarrow(c.section ? c.section : L"(null)") + " " + ToNarrow(c.key ? c.key : L"(null)"));
        EXPECT_EQ(WritePrivateProfileStringW(c.section, c.key, c.value, widePath.c_str()), c.result);
        if (c.file) expected = c.file;
        EXPECT_EQ(dir.Read("Courier.ini"), expected);
    }
    wchar_t out[32] = {};
    // Counts three wide characters, although the value takes four bytes in the file.
    EXPECT_EQ(GetPrivateProfileStringW(L"Settings", L"Account", L"", out, 32, widePath.c_str()), 3u);
    EXPECT_EQ(std::wstring(out), L"Gr\u00FC");
    // Email was removed by a row above and the later refused writes must not have brought it back,
    // so the default of four characters is returned.
    EXPECT_EQ(GetPrivateProfileStringW(L"Settings", L"Email", L"none", out, 32, widePath.c_str()), 4u);
    EXPECT_EQ(WritePrivateProfileStringW(L"Settings", L"Email", L"a@b", nullptr), 0);
}

TEST(ProfileWriteTest, MakesAMissingFileAndLeavesATooLargeOneAlone) {
    qvtest::TempDir dir;
    const std::wstring fresh = ToWide(dir.File("fresh.ini"));
    EXPECT_EQ(WritePrivateProfileStringW(L"Settings", L"Email", L"a@b", fresh.c_str()), 1);
    // With no earlier lines to keep, both the header and the key line get the "\r\n" used for new
    // lines.
    EXPECT_EQ(dir.Read("fresh.ini"), "[Settings]\r\nEmail=a@b\r\n");
    wchar_t out[16] = {};
    EXPECT_EQ(GetPrivateProfileStringW(L"Settings", L"Email", L"", out, 16, fresh.c_str()), 3u);
    ::unlink(dir.File("fresh.ini").c_str());

    // One byte above the limit, the smallest size that is refused.
    const std::string large(kMaxProfileFileSize + 1, ';');
    const std::wstring big = ToWide(dir.Write("big.ini", large));
    EXPECT_EQ(WritePrivateProfileStringW(L"Settings", L"Email", L"a@b", big.c_str()), 0);
    // Treating the unread file as empty would replace it with two short lines, so the content is
    // compared and not just the result.
    EXPECT_EQ(dir.Read("big.ini"), large);
    // A folder that does not exist cannot take the file.
    const std::wstring nowhere = ToWide(dir.File("missing/x.ini"));
    // The file does not exist, so the write starts from an empty text and fails when the temporary
    // file cannot be opened.
    EXPECT_EQ(WritePrivateProfileStringW(L"Settings", L"Email", L"a@b", nowhere.c_str()), 0);
}

}  // namespace
