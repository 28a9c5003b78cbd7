// The bug-report library as Courier links it: the shared library exports
// exactly its 16 entries, and calls through it work.

#include <set>
#include <string>

#include <gtest/gtest.h>

#include "BugReport/Dossier/DossierExports.h"
#include "Core/Common/FileLayer/WadFile.h"
#include "Testing/Support/Lines.h"
#include "Testing/Support/Program.h"
#include "Testing/Support/TempDir.h"

namespace {

// Names are compared as exact text, so this follows the demangler's spelling of the libstdc++
// string, including the space before the last '>'.
const std::string kString = "std::__cxx11::basic_string<char, std::char_traits<char>, std::allocator<char> >";
const std::string kList = "std::vector<" + kString + ", std::allocator<" + kString + " > >";

// Both sides are sets, so the order of the symbols does not matter, while a missing entry and an
// additional one both fail. A changed parameter type fails too, as it changes the demangled name.
TEST(DossierLibraryTest, ExportsExactlyItsSixteenEntries) {
    const std::set<std::string> expected = {
        "BugData::operator=(BugData&&)",
        "BugData::operator=(BugData const&)",
        "GetINIString(char*, char const*, char const*)",
        "GetINIString(wchar_t*, wchar_t const*, wchar_t const*)",
        "GetINIBool(char const*, char const*)",
        "GetINIInt(char const*, char const*)",
        "GetINIFile(char*, char const*, int)",
        "GetINIFileName(char*, int)",
        "SetINIPath(char*)",
        "GetRevisionFromFile(char*, char const*)",
        "CreateBugReport(" + kString + " const&, " + kList + " const&, " + kList + " const&, " + kString +
            " const&, " + kString + " const&)",
        "SendBugReportData(BugData const&, char const*, char const*)",
        "GetSecurityInfo()",
        "OutputSecurityInfo(bool, bool)",
        "CreateDXDiagLog()",
        "DeleteOldDumps()",
    };
    // -D reads the dynamic symbol table, --defined-only drops what the library merely imports, and
    // -C demangles the names.
    const qvtest::ProgramRun nm = qvtest::RunProgram({"nm", "-D", "--defined-only", "-C", QV_DOSSIER_LIBRARY});
    ASSERT_EQ(nm.exitCode, 0) << nm.output;
    std::set<std::string> exported;
    for (const std::string& text : qvtest::Lines(nm.output)) {
        // "<address> <type> <name>"
        const size_t type = text.find(' ');
        ASSERT_NE(type, std::string::npos) << text;
        // The first space ends the address. With "0000000000001a20 T GetSecurityInfo()" it is at
        // 16, the type letter at 17, and the name starts at 19.
        exported.insert(text.substr(type + 3));
    }
    EXPECT_EQ(exported, expected);
}

TEST(DossierLibraryTest, CallsThroughTheLibrary) {
    qvtest::TempDir dir;
    // The value ends in the two UTF-8 bytes of U+00E9, which the wide read below has to turn into
    // one character.
    std::string ini = dir.Write("Courier.ini", "[Courier]\nFileCount=2\nServerURL=/up\xC3\xA9\n");
    SetINIPath(ini.data());
    EXPECT_EQ(GetINIInt("FileCount", "0"), 2);
    wchar_t url[1024];
    GetINIString(url, L"ServerURL", L"/report_bug.pcgi");
    EXPECT_EQ(std::wstring(url), L"/up\u00E9");

    dir.Write("logs/a.txt", "a log");
    // The patterns and the base folder are joined as plain text, so the trailing '/' is needed.
    const std::string base = dir.Path() + "/";
    ASSERT_TRUE(CreateBugReport(dir.File("BugReport.wad"), {base + "logs/*.txt"}, {""}, "1.2", base));
    WadFile package(dir.File("BugReport.wad"), "", false);
    ASSERT_TRUE(package.Open(WadFile::kLoadAlways));
    SharedPointer<WadElement> element;
    ASSERT_TRUE(package.LoadElement("a.txt", element));
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(element->GetData()), element->GetSize()), "a log");
    // The build log is packed beside the matched files without being asked for by a pattern.
    EXPECT_TRUE(package.FindElement("CreateBugReportLog.txt"));
}

}  // namespace
