/*
 * Checks the language-file functions against rows of input and expected output. The file tests
 * write bytes into a temporary folder and load them by folder and name, mostly through the
 * fixture's Load, which removes the file again. The decoder, the id parser and the lookup are
 * called directly. The loops use EXPECT checks labelled with the row's name or input, so one wrong
 * row neither hides nor stops the others.
 */
#include "Portico/LanguageTexts/LanguageTexts.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <string>
#include <vector>

#include "Testing/Support/TempDir.h"

namespace {

using LanguageTexts::TextTable;

// The bytes of a text as UTF-16LE behind the byte-order mark.
std::string Utf16File(const std::wstring& text) {
    // The bytes FF FE are the mark; each character follows with its low byte first, so L'A'
    // becomes 41 00. Only 16 bits of a character are written, so the texts must stay within
    // U+FFFF.
    std::string bytes = "\xFF\xFE";
    for (wchar_t c : text) {
        bytes.push_back(static_cast<char>(c & 0xFF));
        bytes.push_back(static_cast<char>((c >> 8) & 0xFF));
    }
    return bytes;
}

// GoogleTest makes a new fixture object for each test, so no test sees another's folder.
class LanguageFileTest : public ::testing::Test {
protected:
    // Writes <folder>/<name>.lang and loads it into `table`.
    void Load(TextTable& table, const std::string& bytes, const std::string& folder = "en-US") {
        ::mkdir(m_dir.File(folder).c_str(), 0700);
        m_dir.Write(folder + "/Gatehouse.lang", bytes);
        // The loader joins folder and name with a backslash although the file was written with a
        // slash, so each load also relies on the file layer treating the two alike.
        LanguageTexts::LoadLanguageFile(table, "Gatehouse", (m_dir.Path() + "/" + folder).c_str());
        ::unlink(m_dir.File(folder + "/Gatehouse.lang").c_str());
        ::rmdir(m_dir.File(folder).c_str());
    }

    qvtest::TempDir m_dir;
};

TEST_F(LanguageFileTest, FilesLoadAsTheFormatReadsThem) {
    // Id 5 is in the table beforehand, so each row also shows whether the load keeps or replaces
    // an earlier text.
    const TextTable kBefore = {{5, L"kept"}};
    const struct {
        const char* name;
        // Filled from a plain literal, which ends at its first zero byte, so a row can't hold one.
        std::string bytes;
        TextTable expected;
    } cases[] = {
        {"records", "header\n1\nsource\nOne\n2\nsource\nTwo\n", {{1, L"One"}, {2, L"Two"}, {5, L"kept"}}},
        {"carriage returns dropped anywhere", "h\r\n1\r\nx\r\nO\rne\r\n", {{1, L"One"}, {5, L"kept"}}},
        {"header only", "header line\n", kBefore},
        {"header without a line feed", "header line", kBefore},
        {"empty file", "", kBefore},
        {"UTF-8 with its mark in the header", "\xEF\xBB\xBFheader\n1\nx\nGr\xC3\xBC\xC3\x9F\n",
         {{1, L"Gr\u00FC\u00DF"}, {5, L"kept"}}},
        {"a byte that starts no sequence is its own character", "h\n1\nx\nd\xE9j\xE0\n",
         {{1, L"d\u00E9j\u00E0"}, {5, L"kept"}}},
        {"same id twice: the second wins", "h\n5\nx\nfirst\n5\nx\nsecond\n", {{5, L"second"}}},
        {"blank line after the last record", "h\n1\nx\nOne\n\n", {{0, L""}, {1, L"One"}, {5, L"kept"}}},
        {"ends after the id", "h\n7", {{5, L"kept"}, {7, L""}}},
        {"ends after the ignored line", "h\n7\nsource\n", {{5, L"kept"}, {7, L""}}},
        {"last text without a line feed", "h\n7\nsource\nSeven", {{5, L"kept"}, {7, L"Seven"}}},
        {"a non-numeric id is id 0", "h\nabc\nx\nzero\n", {{0, L"zero"}, {5, L"kept"}}},
        {"an empty text is stored", "h\n5\nx\n   \n", {{5, L""}}},
    };
    for (const auto& c : cases) {
        TextTable table = kBefore;
        Load(table, c.bytes);
        EXPECT_EQ(table, c.expected) << c.name;
    }
}

TEST_F(LanguageFileTest, MarkedUtf16AndByteFilesLoadTheSameTable) {
    const std::wstring text = L"Header\r\n101\r\n&About\r\n  \u00DC&ber Tamberlyn...  \r\n103\r\nx\r\nZeile\\r\\nzwei\r\n";
    std::string bytes;
    // U+00DC becomes the single byte DC. That byte could start a two-byte UTF-8 sequence, but the
    // '&' after it can't continue one, so it is read as the character of its own value.
    for (wchar_t c : text) bytes.push_back(static_cast<char>(c));  // one byte per character
    TextTable fromBytes;
    TextTable fromUtf16;
    Load(fromBytes, bytes);
    Load(fromUtf16, Utf16File(text));
    EXPECT_EQ(fromBytes, fromUtf16);
    EXPECT_EQ(fromUtf16, (TextTable{{101, L"\u00DC&ber Tamberlyn..."}, {103, L"Zeile\r\nzwei"}}));
}

TEST_F(LanguageFileTest, ASecondLanguageKeepsTheFirstsTextsForIdsItLacks) {
    TextTable table;
    Load(table, "English\n1\nx\nOne\n2\nx\nTwo\n", "en-US");
    Load(table, Utf16File(L"Deutsch\n2\nTwo\nZwei\n3\nThree\nDrei\n"), "de-DE");
    EXPECT_EQ(table, (TextTable{{1, L"One"}, {2, L"Zwei"}, {3, L"Drei"}}));
}

TEST_F(LanguageFileTest, AMissingFileChangesNothing) {
    TextTable table = {{1, L"One"}};
    LanguageTexts::LoadLanguageFile(table, "Gatehouse", m_dir.File("xx-XX").c_str());
    // Null name and folder make the path "\.lang", which must not exist for this check to hold.
    LanguageTexts::LoadLanguageFile(table, nullptr, nullptr);
    EXPECT_EQ(table, (TextTable{{1, L"One"}}));
}

TEST_F(LanguageFileTest, ThePathIsFolderBackslashNameRelativeToTheCurrentFolder) {
    ::mkdir(m_dir.File("fr-FR").c_str(), 0700);
    m_dir.Write("fr-FR/Gatehouse.lang", "h\n1\nx\nUn\n");
    // The current folder belongs to the whole process. It is saved here and put back straight
    // after the load, before the result is checked, so that later tests don't run in the temporary
    // folder.
    char previous[PATH_MAX];
    ASSERT_NE(::getcwd(previous, sizeof previous), nullptr);
    ASSERT_EQ(::chdir(m_dir.Path().c_str()), 0);
    TextTable table;
    LanguageTexts::LoadLanguageFile(table, "Gatehouse", "fr-FR");
    ASSERT_EQ(::chdir(previous), 0);
    ::unlink(m_dir.File("fr-FR/Gatehouse.lang").c_str());
    ::rmdir(m_dir.File("fr-FR").c_str());
    EXPECT_EQ(table, (TextTable{{1, L"Un"}}));
}

TEST_F(LanguageFileTest, TextsAreTrimmedBeforeTheirEscapesAreDecoded) {
    // The rows carry C++ escaping on top of the file's own: "\\\\n" is two backslashes and an n in
    // the file. The first backslash is followed by another and stays; the second pairs with the n
    // and becomes a line feed.
    const struct {
        const char* line;  // as written in the file
        std::wstring stored;
    } cases[] = {
        {"  Line one\\nLine two  ", L"Line one\nLine two"},
        {"\\n  ", L"\n"},
        {"\t\\t\v", L"\t"},
        {"\\\\n", L"\\\n"},
        {"\\\\\\n", L"\\\\\n"},
        {"x\\", L"x\\"},
        {"\\q\\t\\r", L"\\q\t\r"},
        {"\\", L"\\"},
        {"\\N\\\\", L"\\N\\\\"},
        {"\xC2\xA0kept\xC2\xA0", L"\u00A0kept\u00A0"},
    };
    for (const auto& c : cases) {
        TextTable table;
        Load(table, std::string("h\n1\nx\n") + c.line + "\n");
        // Indexing adds an empty text when id 1 is missing, so a record that failed to load shows
        // up as a mismatch, no expected text here being empty.
        EXPECT_EQ(table[1], c.stored) << c.line;
    }
}

TEST(DecodeEscapesTest, LooksAtEachBackslashOnce) {
    const struct {
        std::wstring in;
        std::wstring out;
    } cases[] = {
        {L"", L""},
        {L"plain", L"plain"},
        {L"\\n\\r\\t", L"\n\r\t"},
        {L"a\\\\tb", L"a\\\tb"},
        {L"\\\\\\\\", L"\\\\\\\\"},
        {L"end\\", L"end\\"},
    };
    for (const auto& c : cases) {
        std::wstring text = c.in;
        LanguageTexts::DecodeEscapes(text);
        EXPECT_EQ(text, c.out) << std::string(c.in.begin(), c.in.end());
    }
}

TEST(ParseTextIdTest, KeepsThe32BitRulesOfTheDecimalReader) {
    // The no-break space U+00A0 is not among the skipped white space, so a line starting with it
    // gives 0. A blank after the sign likewise ends the number before its first digit.
    const struct {
        std::wstring line;
        uint32_t id;
    } cases[] = {
        {L"12", 12},
        {L"  7x", 7},
        {L"\t\v\f\r 9", 9},
        {L"x", 0},
        {L"", 0},
        {L"-", 0},
        {L"4294967295", 4294967295u},
        {L"4294967296", 4294967295u},
        {L"99999999999999999999999", 4294967295u},
        {L"-1", 4294967295u},
        {L"-4294967295", 1},
        {L"-4294967296", 4294967295u},
        {L"+5", 5},
        {L"0x10", 0},
        {L"00042", 42},
        {L"\u00A05", 0},
        {L"- 5", 0},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(LanguageTexts::ParseTextId(c.line), c.id) << std::string(c.line.begin(), c.line.end());
    }
}

TEST(GetLocalizedStringTest, TheTableFirstThenTheStringTable) {
    // The program's string table holds 12 and 103 (LanguageTextsTests.rc).
    const TextTable table = {{12, L""}, {40, L"from the file"}};
    const struct {
        UINT id;
        bool found;
        std::wstring text;
    } cases[] = {
        {40, true, L"from the file"},
        {12, true, L""},  // an empty text in the file: no fallback
        {103, true, L"built-in 103"},
        {999, false, L""},
    };
    for (const auto& c : cases) {
        // The stale text shows that a failed lookup clears the output instead of leaving it alone.
        std::wstring text = L"stale";
        EXPECT_EQ(LanguageTexts::GetLocalizedString(table, nullptr, c.id, text), c.found) << c.id;
        EXPECT_EQ(text, c.text) << c.id;
    }
}

}  // namespace
