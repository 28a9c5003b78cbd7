/*
 * Drives Courier's startup through the global theApp against files in a temporary folder, then
 * compares the startup result, the looked-up texts, the stored settings and the report file lists
 * with expected values. Most tests walk a table: a row prepares its files, Start runs the startup
 * again, and the checks read what theApp holds afterwards. Rows share one fixture, so files left
 * by one row are still there for the next unless the loop removes or overwrites them.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "BugReport/Courier/CourierApp.h"
#include "BugReport/Courier/CourierDlg.h"
#include "BugReport/Courier/CourierSettings.h"
#include "BugReport/Courier/tests/CourierTestSupport.h"
#include "Core/Common/Utility/Encoding.h"

namespace {

using couriertest::CourierFixture;

class CourierStartupTest : public CourierFixture {
protected:
    // "{p}" is the program folder, "{t}" the temporary folder.
    std::string Expand(std::string text) const {
        // The search restarts from the beginning after each replacement, so it ends only because a
        // folder's path does not contain its own key. With a temporary folder of "/tmp/a",
        // "{t}/g/" becomes "/tmp/a/g/"; text without a key comes back unchanged, as "./" does.
        for (const auto& [key, value] : {std::pair<std::string, std::string>{"{p}", ProgramFolder()},
                                         std::pair<std::string, std::string>{"{t}", m_dir.Path()}}) {
            for (size_t at = text.find(key); at != std::string::npos; at = text.find(key))
                text.replace(at, key.size(), value);
        }
        return text;
    }
};

TEST_F(CourierStartupTest, CommandLineAndRevision) {
    // Two lines, because the rows that fall back to this file expect "7.7" alone: just the first
    // line counts. The "6.6" below must not appear in a result, since the row for that folder
    // passes its own revision.
    Write("g/revision.dat", "7.7\n8.8\n");
    Write("my games/revision.dat", "6.6");
    struct Case {
        const char* name;
        std::vector<std::string> arguments;
        const char* programRevision;  // "revision.dat" beside the program, or none
        const char* gameFolder;
        const wchar_t* revision;
        // Expected true in the rows whose arguments yield a game folder, and false for no
        // arguments or the single "word", where the program folder serves as game folder instead.
        bool crash;
    } cases[] = {
        {"none", {}, " 1.2.3 \r\n", "{p}/", L"1.2.3", false},
        {"folder and revision", {"{t}/g/", "4.5"}, " 1.2.3 \r\n", "{t}/g/", L"4.5", true},
        {"empty revision reads the game's file", {"{t}/g/", ""}, " 1.2.3 \r\n", "{t}/g/", L"7.7", true},
        {"one word is ignored", {"word"}, "\t9.0\t", "{p}/", L"9.0", false},
        {"one text is cut at its first blank", {"{t}/g/ 4.5 beta"}, nullptr, "{t}/g/", L"4.5 beta", true},
        {"one text ending in a blank", {"{t}/g/ "}, nullptr, "{t}/g/", L"7.7", true},
        {"a folder with a blank stays whole", {"{t}/my games/", "4.5"}, nullptr, "{t}/my games/", L"4.5", true},
        {"the crash filter's form", {"./", ""}, nullptr, "./", L"", true},
        {"more arguments join the revision", {"{t}/g/", "4.5", "rc1"}, nullptr, "{t}/g/", L"4.5 rc1", true},
        {"a revision of blanks is none", {"{t}/g/", "", " "}, nullptr, "{t}/g/", L"7.7", true},
        {"blanks around the revision go", {"{t}/g/  4.5 "}, nullptr, "{t}/g/", L"4.5", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ::unlink((ProgramFolder() + "/revision.dat").c_str());
        // The previous row's file has just been removed, so a null row really starts with none.
        // Otherwise the "9.0" of the row before would still lie there when "{t}/g/ 4.5 beta" runs.
        if (c.programRevision) Write("bin/revision.dat", c.programRevision);
        std::vector<std::string> arguments;
        for (const std::string& argument : c.arguments) arguments.push_back(Expand(argument));
        ASSERT_TRUE(Start(arguments));
        const CourierStartup& startup = theApp.StartupResult();
        EXPECT_EQ(startup.programFolder, ProgramFolder());
        EXPECT_EQ(ToNarrow(startup.gameFolder), Expand(c.gameFolder));
        EXPECT_EQ(startup.revision, c.revision);
        EXPECT_EQ(startup.crash, c.crash);
        EXPECT_EQ(courier::FlagsText(startup.crash),
                  c.crash ? L"SentFromCourier|ClientCrash" : L"SentFromCourier|RunManually");
        // Startup is expected to make the program folder the working folder, whatever the
        // arguments. That is why the fixture has to restore the old one at the end.
        char folder[4096] = {};
        EXPECT_EQ(std::string(getcwd(folder, sizeof folder)), ProgramFolder());
    }
}

TEST_F(CourierStartupTest, LanguageFileNamedByLangTxt) {
    // Each candidate folder holds a file whose text 111 names it.
    for (const char* folder : {"de-DE", "en-US", "x"}) {
        // The "x" file goes beside "bin" instead of into it, exactly where "../x" would lead from
        // the program folder. If that code were followed, text 111 would read "Send from x". In
        // the file, the number is followed by the built-in text and then its translation.
        Write(std::string(folder == std::string("x") ? "" : "bin/") + folder + "/Courier.lang",
              std::string("header\n111\nSend\nSend from ") + folder + "\n");
    }
    struct Case {
        const char* langTxt;  // null: no file
        const char* code;
        const wchar_t* send;
    } cases[] = {
        {"de-DE", "de-DE", L"Send from de-DE"},
        {"de-DE\nsecond line", "de-DE", L"Send from de-DE"},
        {"de-DE\r\n", "de-DE", L"Send from de-DE"},
        {"", "", L"Send"},  // no language of its own: the built-in texts
        // Texts that would name a folder outside the program's are no code.
        {"../x", "en-US", L"Send from en-US"},
        {"/tmp", "en-US", L"Send from en-US"},
        {"de\\..\\x", "en-US", L"Send from en-US"},
        {nullptr, "en-US", L"Send from en-US"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.langTxt ? c.langTxt : "(none)");
        ::unlink(m_dir.File("Lang.txt").c_str());
        // An empty string still writes a file, which differs from null: the empty file gives an
        // empty code and the built-in "Send", the absent one gives "en-US".
        if (c.langTxt) Write("Lang.txt", c.langTxt);
        ASSERT_TRUE(Start());
        EXPECT_EQ(theApp.StartupResult().languageCode, c.code);
        std::wstring text;
        EXPECT_TRUE(theApp.GetLocalizedString(111, text));
        EXPECT_EQ(text, c.send);
    }
}

// Gatehouse writes "Lang.txt" in the game folder, two folders above its
// bank; the crash filter starts Courier from that bank. Courier in a bank
// reads the game folder's file, never the "Lang.txt" of the folder between;
// elsewhere it reads the folder above its own.
TEST_F(CourierStartupTest, LanguageCodeComesFromTheGameFolderAlsoInALauncherBank) {
    // The two files hold different codes, so the resulting code tells which one was read. No "fr"
    // language file is written, so those rows also expect the built-in "Send".
    Write("game/Lang.txt", "de");
    Write("game/PatchClient/Lang.txt", "fr");
    struct Case {
        const char* programFolder;
        const char* code;
    } cases[] = {
        {"game/PatchClient/BankA", "de"},
        {"game/PatchClient/BankB", "de"},
        {"game/PatchClient/banka", "de"},
        {"game/PatchClient/BANKB", "de"},
        {"game/PatchClient/BankC", "fr"},
        {"game/Bin", "de"},
        {"game/PatchClient/BankAB", "fr"},
    };
    // The rows pin down how a bank is recognised: letter case does not matter, so "banka" and
    // "BANKB" count, but the whole name must match, so "BankAB" and "BankC" read the "fr" file one
    // folder up. "game/Bin" is no bank either, yet the folder above it is the game folder, hence
    // "de".
    for (const Case& c : cases) {
        SCOPED_TRACE(c.programFolder);
        const std::string folder = m_dir.File(c.programFolder);
        Write(std::string(c.programFolder) + "/de/Courier.lang", "header\n111\nSend\nSenden\n");
        // Replaces the program path the fixture set, and must come before Start, which works out
        // its folders from it.
        theApp.SetProgramPath(folder + "/Courier");
        ASSERT_TRUE(Start({"./", ""}));
        EXPECT_EQ(theApp.StartupResult().languageCode, c.code);
        std::wstring text;
        EXPECT_TRUE(theApp.GetLocalizedString(111, text));
        EXPECT_EQ(text, std::string(c.code) == "de" ? L"Senden" : L"Send");
    }
}

// A "Lang.txt" written by hand in an editor that ends its lines with CR LF:
// Courier in the launcher's bank takes the code without the line end and
// shows the dialog in that language, as Gatehouse does.
TEST_F(CourierStartupTest, LangTxtEndingInCarriageReturnAndLineFeedLoadsItsLanguage) {
    Write("game/Lang.txt", "de\r\n");
    Write("game/PatchClient/BankA/de/Courier.lang", "header\n111\nSend\nSenden\n");
    theApp.SetProgramPath(m_dir.File("game/PatchClient/BankA/Courier"));
    ASSERT_TRUE(Start());
    EXPECT_EQ(theApp.StartupResult().languageCode, "de");
    EXPECT_TRUE(theApp.StartupResult().languageLoaded);
    std::wstring send;
    // The callback runs while the dialog is open. It has to end the dialog itself, or RunDialog
    // would not return; the cancel is posted, so it is handled after the callback has finished.
    RunDialog([&](HWND dialog) {
        send = Field(dialog, IDOK);
        PostMessageW(dialog, WM_COMMAND, IDCANCEL, 0);
    });
    EXPECT_EQ(send, L"Senden");
}

TEST_F(CourierStartupTest, SettingsLiveUnderTheApplicationsRegistryKey) {
    ASSERT_TRUE(Start());
    EXPECT_EQ(theApp.ReadSetting(L"Email"), L"");
    // The address holds a non-ASCII letter, so reading it back also checks that wide text survives
    // the trip through the registry file.
    EXPECT_TRUE(theApp.WriteSetting(L"Email", L"m\u00FC@example.com"));
    EXPECT_TRUE(theApp.WriteSetting(L"Account", L"acct"));
    EXPECT_EQ(theApp.ReadSetting(L"Email"), L"m\u00FC@example.com");
    const std::string hive = [&] {
        std::ifstream in(m_dir.File("registry/HKEY_CURRENT_USER.reg"));
        return std::string(std::istreambuf_iterator<char>(in), {});
    }();
    // The registry file spells each backslash of the key path as the four characters \x5C, which
    // is what the doubled backslash in this literal produces.
    EXPECT_NE(hive.find("[software\\x5CQV\\x5C(null)\\x5CSettings]"), std::string::npos) << hive;
    // A null value deletes the value, a null name the whole key.
    EXPECT_TRUE(theApp.WriteSetting(L"Email", nullptr));
    // A deleted value reads as empty text, the same as one that was never written. "Account" must
    // survive here and go only with the whole key.
    EXPECT_EQ(theApp.ReadSetting(L"Email"), L"");
    EXPECT_EQ(theApp.ReadSetting(L"Account"), L"acct");
    EXPECT_TRUE(theApp.WriteSetting(nullptr, nullptr));
    EXPECT_EQ(theApp.ReadSetting(L"Account"), L"");

    // Without a registry key the profile file named by the profile name.
    const std::wstring profile = ToWide(m_dir.File("Courier-settings.ini"));
    EXPECT_TRUE(courier::WriteSettingValue(nullptr, profile.c_str(), L"Email", L"a@b"));
    EXPECT_EQ(courier::ReadSettingValue(nullptr, profile.c_str(), L"Email"), L"a@b");
    EXPECT_TRUE(courier::WriteSettingValue(nullptr, profile.c_str(), L"Email", nullptr));
    EXPECT_EQ(courier::ReadSettingValue(nullptr, profile.c_str(), L"Email"), L"");
    // Without a profile name either, nothing is written.
    EXPECT_FALSE(courier::WriteSettingValue(nullptr, nullptr, L"Email", L"a@b"));
}

TEST_F(CourierStartupTest, ReportFileLists) {
    ASSERT_TRUE(Start());
    struct Case {
        const char* ini;
        std::vector<std::string> patterns;
        std::vector<std::string> names;
    } cases[] = {
        {"[Courier]\nFileCount=3\nFile0=*.log\nFile0Name=Logs\nFile2=*.dmp\nFile2Name=Dumps\n",
         {"g/*.log", "g/*.log", "g/*.dmp"},
         {"Logs", "", "Dumps"}},
        {"[Courier]\nFileCount=2\nFile1=*.txt\nFile1Name=Texts\n", {"", "g/*.txt"}, {"", "Texts"}},
        {"[Courier]\nFile0=*.log\n", {}, {}},
        {"[Courier]\nFileCount=-4\nFile0=*.log\n", {}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.ini);
        Write("bin/Courier.ini", c.ini);
        std::vector<std::string> patterns;
        std::vector<std::string> names;
        courier::ReadReportFileLists("g/", &patterns, &names);
        EXPECT_EQ(patterns, c.patterns);
        EXPECT_EQ(names, c.names);
    }
}

}  // namespace
