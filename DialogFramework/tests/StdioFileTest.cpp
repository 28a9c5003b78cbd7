/*
 * Checks how CStdioFile turns bytes on disk into lines of wide text and back, using real files in
 * a temporary folder. A test writes raw bytes with Put or the folder helper, opens them and
 * compares what the reading calls give, or it writes through the class and looks at the raw bytes.
 * The encoding is known right after opening and decides how later ReadString and WriteString calls
 * work. Reading, writing and seeking share one position, so the order of calls within a test
 * matters.
 */
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "Core/Common/Utility/Encoding.h"
#include "DialogFramework/File.h"
#include "Testing/Support/TempDir.h"

namespace Casement {
namespace {

using Lines = std::vector<std::wstring>;

class StdioFileTest : public ::testing::Test {
protected:
    // The file name is fixed, so a table of cases rewrites one file, and a path from an earlier
    // call points at the newest bytes.
    std::wstring Put(const std::string& bytes) { return ToWide(m_dir.Write("text.lang", bytes)); }

    // Every line ReadString gives until it answers FALSE.
    Lines ReadAll(CStdioFile& file) {
        Lines lines;
        // The stale text shows that ReadString clears the string when it answers FALSE; a call
        // that left it alone would fail the check after the loop.
        CString line(L"stale");
        while (file.ReadString(line)) lines.push_back(line.GetString());
        EXPECT_EQ(line.GetString(), L"");
        return lines;
    }

    qvtest::TempDir m_dir;
};

TEST_F(StdioFileTest, ReadStringLinesByEncoding) {
    struct Case {
        std::string bytes;
        // A file without any bytes counts as UTF-16, while text without the FF FE mark does not.
        bool utf16;
        // A line feed ends a line and carriage returns are dropped wherever they stand. Nothing
        // follows a last line feed, but a lone carriage return after it still makes an empty line.
        // The bytes FE FF are ordinary text, and the zero byte in that case stays in the line.
        Lines lines;
    } cases[] = {
        {"\xFF\xFE", true, {}},
        {"", true, {}},
        {"xy", false, {L"xy"}},
        {"ab\r\ncd", false, {L"ab", L"cd"}},
        {"a\rb\n", false, {L"ab"}},
        {"\n\r\n", false, {L"", L""}},
        // Lines longer than eight bytes, with carriage returns and accented
        // letters inside and at their ends.
        {"0123456789abcdef\r\nxyz", false, {L"0123456789abcdef", L"xyz"}},
        {"01234567\r89abcdef\r\r\n\r", false, {L"0123456789abcdef", L""}},
        {"0123456\xC3\xA9" "89abcdefgh\n", false, {L"0123456\u00E989abcdefgh"}},
        {"abcdefghij\r", false, {L"abcdefghij"}},
        {"Gr\xC3\xB6\xC3\x9F"
         "e",
         false,
         {L"Gr\u00F6\u00DFe"}},
        {"\xE9", false, {L"\u00E9"}},
        {"caf\xE9\nna\xEFve", false, {L"caf\u00E9", L"na\u00EFve"}},
        {"\xF0\x9F\x98\x80!", false, {L"\xD83D\xDE00!"}},
        // Bytes that start no valid sequence are characters of their own
        // value: a cut sequence, an encoded surrogate, an overlong form.
        {"\xC3", false, {L"\u00C3"}},
        {"\xED\xA0\x80", false, {L"\u00ED\u00A0\u0080"}},
        {"\xC0\xAF", false, {L"\u00C0\u00AF"}},
        {"\xF4\x90\x80\x80", false, {L"\u00F4\u0090\u0080\u0080"}},
        {std::string("\xFE\xFF\x61\x00", 4), false, {std::wstring(L"\u00FE\u00FFa\0", 4)}},
        {std::string("\xFF\xFE" "a\0\r\0\n\0b\0", 10), true, {L"a", L"b"}},
        {std::string("\xFF\xFE" "\x3D\xD8\x00\xDE\r\0", 8), true, {L"\xD83D\xDE00"}},
        // A last odd byte is no character.
        {std::string("\xFF\xFE" "a\0b", 5), true, {L"a"}},
    };
    for (const Case& c : cases) {
        CStdioFile file;
        ASSERT_TRUE(file.Open(Put(c.bytes).c_str(), CFile::OpenBinary));
        EXPECT_EQ(file.IsUtf16(), c.utf16);
        EXPECT_EQ(ReadAll(file), c.lines);
    }
}

TEST_F(StdioFileTest, ReadStringIntoABuffer) {
    struct Case {
        std::string bytes;
        UINT maximum;
        // Results of successive calls on one open file; nullopt stands for a null return. In
        // "a\r\nb" with 3, one unit is stored when the line feed comes, so two places are left and
        // it is kept.
        std::vector<std::optional<std::wstring>> reads;
    } cases[] = {
        {"ab\ncd", 10, {L"ab\n", L"cd", std::nullopt}},
        {"abcdef", 4, {L"abcd", L"ef", std::nullopt}},
        // A carriage return counts but is not stored.
        {"a\r\nb", 3, {L"a\n", L"b", std::nullopt}},
        {"a\rbc", 3, {L"ab", L"c"}},
        // A line feed with fewer than 2 places left ends the read unstored.
        {"ab\ncd", 3, {L"ab", L"cd", std::nullopt}},
        {"\n", 1, {L"", std::nullopt}},
        // A character of two units that does not fit waits for the next read.
        {"a\xF0\x9F\x98\x80", 2, {L"a", L"\xD83D\xDE00", std::nullopt}},
        {"", 5, {std::nullopt}},
    };
    for (const Case& c : cases) {
        CStdioFile file;
        ASSERT_TRUE(file.Open(Put(c.bytes).c_str(), CFile::OpenRead));
        for (const auto& expected : c.reads) {
            // The maximum leaves out the closing null: with 4, "abcdef" fills four places and the
            // fifth ends the text.
            std::vector<WCHAR> buffer(c.maximum + 1, L'\0');
            LPWSTR result = file.ReadString(buffer.data(), c.maximum);
            if (!expected) {
                EXPECT_EQ(result, nullptr) << c.bytes;
            } else {
                EXPECT_EQ(result, buffer.data()) << c.bytes;
                EXPECT_EQ(std::wstring(buffer.data()), *expected) << c.bytes;
            }
        }
    }
}

TEST_F(StdioFileTest, WriteStringInUtf16StartsANewFileWithTheMark) {
    CStdioFile file;
    ASSERT_TRUE(file.Open(ToWide(m_dir.File("new.txt")).c_str(), CFile::OpenCreate | CFile::OpenWrite));
    EXPECT_TRUE(file.IsUtf16());
    file.WriteString(L"x\ny");
    file.WriteString(L"\r\n\xD83D\xDE00");
    file.Close();
    // The lone line feed gains a carriage return, while the pair in the second call is not
    // doubled. The length is given because the text holds zero bytes: 2 for the mark, 12 for six
    // units, 4 for the surrogate pair.
    EXPECT_EQ(m_dir.Read("new.txt"), std::string("\xFF\xFE" "x\0\r\0\n\0y\0\r\0\n\0\x3D\xD8\x00\xDE", 18));

    ASSERT_TRUE(file.Open(ToWide(m_dir.File("new.txt")).c_str(), CFile::OpenRead));
    EXPECT_EQ(ReadAll(file), (Lines{L"x", L"y", L"\xD83D\xDE00"}));

    // A file that is not empty gets no second mark; the text goes where
    // reading stopped.
    ASSERT_TRUE(file.Open(ToWide(m_dir.File("new.txt")).c_str(),
                          CFile::OpenCreate | CFile::OpenNoTruncate | CFile::OpenReadWrite));
    EXPECT_TRUE(file.IsUtf16());
    CString line;
    ASSERT_TRUE(file.ReadString(line));
    // Positions count bytes, mark included: 2 for the mark and 2 each for x, carriage return and
    // line feed. The z then replaces the y at bytes 8 and 9.
    EXPECT_EQ(file.GetPosition(), 8u);
    file.WriteString(L"z");
    file.Close();
    EXPECT_EQ(m_dir.Read("new.txt").substr(0, 12), std::string("\xFF\xFE" "x\0\r\0\n\0z\0\r\0", 12));
}

TEST_F(StdioFileTest, WriteStringInUtf8WritesWholeSequences) {
    std::wstring path = Put("z");
    CStdioFile file;
    ASSERT_TRUE(file.Open(path.c_str(), CFile::OpenCreate | CFile::OpenNoTruncate | CFile::OpenReadWrite));
    EXPECT_FALSE(file.IsUtf16());
    // Without this step the text would overwrite the "z", since a file opened without truncation
    // starts at its beginning.
    EXPECT_EQ(file.Seek(0, FILE_END), 1u);
    file.WriteString(L"\u00E9\r\n\xD83D\xDE00\n\xD800.");
    file.WriteString(nullptr);
    file.Close();
    EXPECT_EQ(m_dir.Read("text.lang"), "z\xC3\xA9\r\n\xF0\x9F\x98\x80\r\n\xEF\xBF\xBD.");
}

TEST_F(StdioFileTest, PositionsStayExactAcrossTheReadBuffer) {
    // The first line is longer than the read buffer, and a three-byte
    // character straddles the buffer's first refill.
    std::string longLine(65534, 'a');
    // The three-byte character takes offsets 65534 to 65536. The length of the first line is tied
    // to the size of the read buffer and has to change with it.
    std::string bytes = longLine + "\xE2\x82\xAC" + "b\nsecond\nthird";
    std::wstring path = Put(bytes);
    CStdioFile file;
    ASSERT_TRUE(file.Open(path.c_str(), CFile::OpenRead));
    CString line;
    ASSERT_TRUE(file.ReadString(line));
    EXPECT_EQ(line.GetString(), std::wstring(65534, L'a') + L"\u20ACb");
    EXPECT_EQ(file.GetPosition(), 65534u + 5);

    char raw[6] = {};
    EXPECT_EQ(file.Read(raw, 3), 3u);
    EXPECT_STREQ(raw, "sec");
    EXPECT_EQ(file.GetPosition(), 65542u);
    ASSERT_TRUE(file.ReadString(line));
    EXPECT_EQ(line.GetString(), L"ond");

    // After "ond" and its line feed the position is 65546, so five back is 65541, the c of
    // "second". The seek has to count from the caller's position, not from how far the buffer has
    // read ahead.
    EXPECT_EQ(file.Seek(-5, FILE_CURRENT), 65541u);
    ASSERT_TRUE(file.ReadString(line));
    EXPECT_EQ(line.GetString(), L"cond");
    ASSERT_TRUE(file.ReadString(line));
    EXPECT_EQ(line.GetString(), L"third");
    EXPECT_FALSE(file.ReadString(line));
    EXPECT_EQ(file.GetPosition(), bytes.size());

    // A write lands at the reading position, not behind the read buffer.
    CStdioFile writer;
    ASSERT_TRUE(writer.Open(path.c_str(), CFile::OpenReadWrite));
    ASSERT_TRUE(writer.ReadString(line));
    EXPECT_TRUE(writer.Write("X", 1));
    writer.Close();
    EXPECT_EQ(m_dir.Read("text.lang").substr(65534 + 5, 7), "Xecond\n");
}

TEST_F(StdioFileTest, OpensPathsWithBackslashes) {
    mkdir(m_dir.File("en-US").c_str(), 0755);
    m_dir.Write("en-US/Courier.lang", "header\n3001\n");
    CStdioFile file;
    ASSERT_TRUE(file.Open(ToWide(m_dir.Path() + "\\en-US\\Courier.lang").c_str(), CFile::OpenBinary));
    EXPECT_EQ(file.GetFileName().GetString(), L"Courier.lang");
    EXPECT_EQ(ReadAll(file), (Lines{L"header", L"3001"}));
    EXPECT_FALSE(file.Open(ToWide(m_dir.File("missing.lang")).c_str(), CFile::OpenBinary));
}

}  // namespace
}  // namespace Casement
