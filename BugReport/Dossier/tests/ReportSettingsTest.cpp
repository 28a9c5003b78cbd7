/*
 * Checks how settings are read from an INI file and how the revision is read from revision.dat.
 * The reading functions take no path: they use the one last given to SetINIPath, which is shared
 * by the whole process. The fixture therefore points it at a file of its own before each test and
 * back at the default afterwards. Narrow and Wide wrap the two text reads with a buffer of the
 * full size.
 */
#include <climits>
#include <cstring>
#include <string>
#include <vector>

#include <unistd.h>

#include <gtest/gtest.h>

#include "BugReport/Dossier/DossierExports.h"
#include "Testing/Support/TempDir.h"

namespace {

// Counts the terminator, so a text read holds at most 1023 characters.
constexpr size_t kBufferSize = 1024;

class ReportSettingsTest : public ::testing::Test {
protected:
    void SetUp() override {
        // In "Broken" the literal is split after \xFF, because the 'b' would otherwise be read as
        // another hex digit of the escape.
        std::string text = "[Courier]\n"
                           "FileCount=3\n"
                           "File0=Logs/*.txt\n"
                           "File1=\n"
                           "File1Name=\n"
                           "File0Name=logs\n"
                           "File999999Name=last index\n"
                           "File1000000Name=too long a key\n"
                           "Upper=TRUE\nMixed=True\nOne=1\nEleven=11\nYes=yes\nNone=\n"
                           "Spaced=  42abc\nLetters=abc\nNegative=-7\nHuge=99999999999\nHugeNegative=-99999999999\n"
                           "Accented=Caf\xC3\xA9 \xE2\x82\xAC\n"
                           "Broken=a\xFF" "b\n";
        // Longer than the read buffer, to show where values are cut.
        text += "Long=" + std::string(2000, 'v') + "\n";
        m_path = m_dir.Write("Courier.ini", text);
        // The path is a member, so the pointer handed over stays valid after SetUp returns.
        SetINIPath(m_path.data());
    }
    // m_path is destroyed with the fixture, so the setting must stop pointing at it first.
    void TearDown() override { SetINIPath(m_default); }

    static char m_default[];
    qvtest::TempDir m_dir;
    std::string m_path;
};

char ReportSettingsTest::m_default[] = "./Courier.ini";

std::string Narrow(const char* key, const char* defaultValue = "dflt") {
    // The filler shows a read that wrote nothing, which a zeroed buffer would pass off as an empty
    // value.
    std::vector<char> out(kBufferSize, '#');
    GetINIString(out.data(), key, defaultValue);
    return out.data();
}

std::wstring Wide(const wchar_t* key, const wchar_t* defaultValue = L"dflt") {
    std::vector<wchar_t> out(kBufferSize, L'#');
    GetINIString(out.data(), key, defaultValue);
    return out.data();
}

TEST_F(ReportSettingsTest, WithoutTheFileEveryReadGivesItsDefault) {
    // The default path is relative to the current folder, here an empty one.
    SetINIPath(m_default);
    qvtest::TempDir empty;
    // getcwd allocates the buffer here, hence the free below. The current folder belongs to the
    // whole process and has to be restored for later tests.
    char* previous = getcwd(nullptr, 0);
    ASSERT_EQ(chdir(empty.Path().c_str()), 0);
    EXPECT_EQ(GetINIInt("FileCount", "0"), 0);
    EXPECT_EQ(Wide(L"ServerURL", L"/report_bug.pcgi"), L"/report_bug.pcgi");
    EXPECT_EQ(Narrow("Product", "Tamber"), "Tamber");
    // The fixture's file holds Upper=TRUE, so false proves that file is not the one read.
    EXPECT_FALSE(GetINIBool("Upper", "0"));
    ASSERT_EQ(chdir(previous), 0);
    free(previous);
}

TEST_F(ReportSettingsTest, ReadsTheSettingsFile) {
    EXPECT_EQ(GetINIInt("FileCount", "0"), 3);

    // Reused by the three calls without a reset, so the last two show that the buffer keeps its
    // earlier text.
    char pattern[kBufferSize] = "previous";
    GetINIFile(pattern, "/games/tamber/", 0);
    EXPECT_STREQ(pattern, "/games/tamber/Logs/*.txt");
    GetINIFile(pattern, "/games/tamber/", 1);  // empty value: unchanged
    EXPECT_STREQ(pattern, "/games/tamber/Logs/*.txt");
    GetINIFile(pattern, "/games/tamber/", 2);  // missing key: unchanged
    EXPECT_STREQ(pattern, "/games/tamber/Logs/*.txt");

    struct NameCase {
        int index;
        const char* expected;
    };
    // Six digits are the most an index can have: the key for 1000000 is in the file, yet gives an
    // empty name.
    for (const NameCase& c : {NameCase{0, "logs"}, NameCase{1, ""}, NameCase{2, ""}, NameCase{999999, "last index"},
                              NameCase{1000000, ""}, NameCase{INT_MIN, ""}}) {
        SCOPED_TRACE(c.index);
        // Unlike GetINIFile, a missing key clears the buffer.
        char name[kBufferSize] = "previous";
        GetINIFileName(name, c.index);
        EXPECT_STREQ(name, c.expected);
    }
}

TEST_F(ReportSettingsTest, BooleansAndNumbers) {
    for (const char* key : {"Upper", "Mixed", "One"}) EXPECT_TRUE(GetINIBool(key, "0")) << key;
    // The default is "1", so false has to come from the value in the file. An empty value counts
    // as present.
    for (const char* key : {"Eleven", "Yes", "None"}) EXPECT_FALSE(GetINIBool(key, "1")) << key;
    EXPECT_TRUE(GetINIBool("Missing", "true"));

    struct IntCase {
        const char* key;
        int expected;
    };
    // Leading spaces are skipped and reading stops at the first non-digit, so "  42abc" gives 42.
    // Values out of range stop at the limits of int, and an empty value gives 0, not the default
    // 5.
    for (const IntCase& c : {IntCase{"Spaced", 42}, IntCase{"Letters", 0}, IntCase{"Negative", -7},
                             IntCase{"Huge", INT_MAX}, IntCase{"HugeNegative", INT_MIN}, IntCase{"None", 0}}) {
        EXPECT_EQ(GetINIInt(c.key, "5"), c.expected) << c.key;
    }
    // The default goes through the same conversion as a value.
    EXPECT_EQ(GetINIInt("Missing", " -12x"), -12);
}

TEST_F(ReportSettingsTest, TextsNarrowAndWide) {
    // 2000 characters are cut to 1023, leaving room for the terminator.
    EXPECT_EQ(Narrow("Long"), std::string(1023, 'v'));
    EXPECT_EQ(Wide(L"Long"), std::wstring(1023, L'v'));
    EXPECT_EQ(Narrow("Accented"), "Caf\xC3\xA9 \xE2\x82\xAC");
    EXPECT_EQ(Wide(L"Accented"), L"Caf\u00E9 \u20AC");
    // The byte 0xFF is never valid in UTF-8. It becomes one U+FFFD and reading goes on with the
    // 'b'.
    EXPECT_EQ(Wide(L"Broken"), L"a\uFFFDb");
    EXPECT_EQ(Narrow("Missing"), "dflt");
    EXPECT_EQ(Wide(L"Missing", L"d\u00E9faut"), L"d\u00E9faut");
}

TEST(RevisionFileTest, ReadsTheFirstLineAsFgetsDoes) {
    qvtest::TempDir dir;
    const std::string folder = dir.Path() + "/";
    struct Case {
        const char* what;
        std::string contents;  // empty: no file
        std::string expected;
    };
    const std::vector<Case> cases = {
        {"a number and a line feed", "123\nsecond line\n", "123\n"},
        {"no file", "", "unchanged"},
        {"a 300-character line", std::string(300, 'r'), std::string(254, 'r')},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Removes the file of the case before, which "no file" would otherwise read.
        std::remove((folder + "revision.dat").c_str());
        if (!c.contents.empty()) dir.Write("revision.dat", c.contents);
        // With 255 bytes, 254 characters and the terminator fit, which is where the 300-character
        // line is cut.
        char out[255] = "unchanged";
        GetRevisionFromFile(out, folder.c_str());
        EXPECT_EQ(std::string(out), c.expected);
    }
}

}  // namespace
