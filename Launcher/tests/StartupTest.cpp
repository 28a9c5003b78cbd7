/*
 * Exercises the launcher's start-up helpers: switch parsing, the language code read from the game
 * folder, the split of the program path, and the search for another running instance. Most tests
 * walk a table of cases under SCOPED_TRACE or with the input as failure text, so a failure names
 * its row. The parser is judged twice, by the options it returns and by what it leaves in the
 * argument strings, because it masks pass keys in place. The language tests build a new temporary
 * game folder for each case, and the instance search runs against a real child process.
 */
#include "Launcher/PatchClientUI.h"

#include "Launcher/tests/LauncherFixture.h"

#include "Platform/QVCommon/libKal/QVOSFile.h"
#include "Platform/QVCommon/libKal/QVProcess.h"
#include "Testing/Support/TempDir.h"
#include "Testing/Support/WaitFor.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace {

// An argument vector over writable copies of the texts, as the C run time
// gives one.
class Arguments {
public:
    // The pointers are taken only once m_texts has its final size: growing the vector moves the
    // strings, and short ones keep their characters inside the string object. For the same reason
    // an Arguments must not be copied, as the copy would still point into the first object's
    // strings.
    explicit Arguments(const std::vector<std::string>& arguments) : m_texts{"Gatehouse"} {
        m_texts.insert(m_texts.end(), arguments.begin(), arguments.end());
        for (std::string& text : m_texts) m_original.push_back(text.data());
        m_argv = m_original;
        // The closing null follows the last argument as in main's argv; Count() leaves it out.
        m_argv.push_back(nullptr);
    }
    int Count() const { return static_cast<int>(m_texts.size()); }
    char** Vector() { return m_argv.data(); }
    // The argument strings as they are now, in their first order.
    std::vector<std::string> Texts() const {
        // Reads through m_original and not m_argv, so the result keeps its order even if a parser
        // rearranges the pointers it was given.
        std::vector<std::string> texts;
        for (const char* text : m_original) texts.emplace_back(text);
        return texts;
    }

private:
    std::vector<std::string> m_texts;
    std::vector<char*> m_original;
    std::vector<char*> m_argv;
};

TEST(StartupTest, Switches) {
    struct Case {
        std::vector<std::string> arguments;
        LaunchOptions expected;
        std::vector<std::string> afterwards;  // the argument strings once parsed
    };
    // Starts from the defaults, so a row names just the fields its switches change.
    auto options = [](auto change) {
        LaunchOptions o;
        change(o);
        return o;
    };
    // Flags may share one dash: "-r1s" sets restarted, continueAfterLeadChange and paying. The
    // colon after a text switch is optional and is not part of the text, so "-nPlayer" and
    // "-n:Player" give the same name.
    const Case cases[] = {
        {{}, LaunchOptions(), {"Gatehouse"}},
        {{"-r1s"},
         options([](LaunchOptions& o) { o.restarted = o.continueAfterLeadChange = o.paying = true; }),
         {"Gatehouse", "-r1s"}},
        {{"-nPlayer"}, options([](LaunchOptions& o) { o.name = "Player"; }), {"Gatehouse", "-nPlayer"}},
        {{"-n:Player"}, options([](LaunchOptions& o) { o.name = "Player"; }), {"Gatehouse", "-n:Player"}},
        // A text takes the rest of its argument: "r" is the name, not a switch.
        {{"-nr"}, options([](LaunchOptions& o) { o.name = "r"; }), {"Gatehouse", "-nr"}},
        {{"-u:5", "-p:abc", "-r"},
         options([](LaunchOptions& o) {
             // The mask has one star for each character of the key and leaves the switch and its
             // colon alone: "-p:abc" becomes "-p:***".
             o.userId = 5;
             o.passKey = "abc";
             o.restarted = true;
         }),
         {"Gatehouse", "-u:5", "-p:***", "-r"}},
        {{"-u18446744073709551615", "-23"},
         options([](LaunchOptions& o) {
             // This is 2^64 - 1, the largest unsigned 64-bit value; a parse through a signed or
             // narrower type would lose it.
             o.userId = 18446744073709551615ull;
             o.restartWithoutLeadPatch = o.forceDownload = true;
         }),
         {"Gatehouse", "-u18446744073709551615", "-23"}},
        // Every pass key is hidden, also one given twice or behind a flag.
        {{"-pfirst", "plain", "-sp:second"},
         options([](LaunchOptions& o) {
             // The later key wins, yet both are masked, with five stars for "first" and six for
             // "second". "plain" has no dash and is passed over without ending the parsing.
             o.passKey = "second";
             o.paying = true;
         }),
         {"Gatehouse", "-p*****", "plain", "-sp:******"}},
        // An unknown letter ends the parsing: later switches keep their defaults.
        {{"-r", "-x", "-s", "-pkey"}, options([](LaunchOptions& o) { o.restarted = true; }),
         {"Gatehouse", "-r", "-x", "-s", "-pkey"}},
        {{"-rx1"}, options([](LaunchOptions& o) { o.restarted = true; }), {"Gatehouse", "-rx1"}},
        {{"-p:abc", "-x"}, options([](LaunchOptions& o) { o.passKey = "abc"; }), {"Gatehouse", "-p:***", "-x"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.arguments));
        // Built anew for each case, since parsing writes into the strings.
        Arguments arguments(c.arguments);
        const LaunchOptions got = ParseLaunchOptions(arguments.Count(), arguments.Vector());
        EXPECT_EQ(got.restarted, c.expected.restarted);
        EXPECT_EQ(got.userId, c.expected.userId);
        EXPECT_EQ(got.passKey, c.expected.passKey);
        EXPECT_EQ(got.continueAfterLeadChange, c.expected.continueAfterLeadChange);
        EXPECT_EQ(got.restartWithoutLeadPatch, c.expected.restartWithoutLeadPatch);
        EXPECT_EQ(got.forceDownload, c.expected.forceDownload);
        // No switch in the table changes checkElements or steamId, so both are compared with fixed
        // values.
        EXPECT_TRUE(got.checkElements);
        EXPECT_EQ(got.paying, c.expected.paying);
        EXPECT_EQ(got.name, c.expected.name);
        EXPECT_EQ(got.steamId, 0u);
        EXPECT_EQ(arguments.Texts(), c.afterwards);
    }
}

TEST(StartupTest, UsageListingOfAnUnknownSwitchDoesNotShowThePassKey) {
    Arguments arguments({"-n:Player", "-p:secret7", "-x"});
    // The capture has to surround the parse, which writes the listing to stderr. The name shows
    // that the arguments really are listed, so the absence of the key means something. The
    // returned option still holds the real key, although the listing does not.
    testing::internal::CaptureStderr();
    const LaunchOptions got = ParseLaunchOptions(arguments.Count(), arguments.Vector());
    const std::string listing = testing::internal::GetCapturedStderr();
    EXPECT_NE(listing.find("Illegal argument: <x>."), std::string::npos) << listing;
    EXPECT_NE(listing.find("Player"), std::string::npos) << listing;
    EXPECT_EQ(listing.find("secret7"), std::string::npos) << listing;
    EXPECT_EQ(got.passKey, "secret7");
}

TEST(StartupTest, LanguageCode) {
    struct Case {
        const char* name;
        const char* contents;  // null: no file
        // Given apart from the contents because one row holds a zero byte: "it\0x" is 4 bytes,
        // where strlen would stop at 2.
        size_t size;
        std::string expected;
    };
    // A missing file and an empty one differ: the first gives "en-US", the second an empty code.
    // CR, tab, a zero byte and 0x80 end the code and keep what stands before them, while
    // separators and ".." discard the whole text for "en-US".
    const Case cases[] = {
        {"code with CR LF", "de\r\n", 4, "de"},
        {"missing file", nullptr, 0, "en-US"},
        {"empty file", "", 0, ""},
        {"byte 0x80 ends the code", "fr\x80x", 4, "fr"},
        {"tab ends the code", "es\tx", 4, "es"},
        {"whole file", "pt-BR", 5, "pt-BR"},
        {"zero byte", "it\0x", 4, "it"},
        {"a path is not a code", "../../etc", 9, "en-US"},
        {"a backslash is not a code", "a\\b", 3, "en-US"},
        {"dot dot", "..", 2, "en-US"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        qvtest::TempDir game;
        // "Lang.txt" lies in the game folder, two levels above the bank folder that is passed to
        // ReadLanguageCode.
        ASSERT_EQ(QV_OS::MakeDirectories(game.File("PatchClient/BankA").c_str(), 0), 0);
        if (c.contents != nullptr) game.Write("Lang.txt", std::string(c.contents, c.size));
        EXPECT_EQ(ReadLanguageCode(game.File("PatchClient/BankA")), c.expected);
    }
}

// "Lang.txt" as something other than a small regular file: start-up never
// waits on it nor reads it whole, and falls back to "en-US" with a log line.
TEST(StartupTest, LanguageCodeOfAFolderAFifoOrAHugeFile) {
    using launchertest::Entry;
    const std::string huge(20 * 1024 * 1024, 'a');
    struct Case {
        const char* name;
        Entry entry;
        std::string contents;
        std::string expected;
        const char* logged;  // part of the error line; null for none
    };
    // The limit is 32 bytes for the first line, without its line end: 32 letters and CR LF pass,
    // 33 letters do not. The size of the file itself does not matter, so 20 MB behind a short "sv"
    // line give "sv" and no error.
    const Case cases[] = {
        {"folder", Entry::kFolder, "", "en-US", "is no file that can be read"},
        {"fifo", Entry::kFifo, "", "en-US", "is no file that can be read"},
        {"20 MB, short first line", Entry::kFile, "sv\n" + huge, "sv", nullptr},
        {"20 MB, one line", Entry::kFile, huge, "en-US", "longer than a language code"},
        {"first line of 32 bytes", Entry::kFile, std::string(32, 'b') + "\r\n", std::string(32, 'b'), nullptr},
        {"first line of 33 bytes", Entry::kFile, std::string(33, 'b'), "en-US", "longer than a language code"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        qvtest::TempDir game;
        ASSERT_EQ(QV_OS::MakeDirectories(game.File("PatchClient/BankA").c_str(), 0), 0);
        ASSERT_TRUE(launchertest::PlaceEntry(c.entry, game.File("Lang.txt"), c.contents));
        // Capturing starts after the entry is in place, so the errors counted below belong to the
        // read.
        launchertest::LogCapture log;
        EXPECT_EQ(ReadLanguageCode(game.File("PatchClient/BankA")), c.expected);
        const std::vector<std::string> errors = log.AtOrAbove(LL_Error);
        if (c.logged == nullptr) {
            EXPECT_TRUE(errors.empty()) << testing::PrintToString(errors);
        } else {
            // An ASSERT, because errors[0] is read next and must exist.
            ASSERT_EQ(errors.size(), 1u) << testing::PrintToString(errors);
            EXPECT_NE(errors[0].find(c.logged), std::string::npos) << errors[0];
        }
    }
}

TEST(StartupTest, ProgramPathSplitsAtTheLastSeparator) {
    struct Case {
        std::string path;
        std::string folder;
        std::string executable;
    };
    // Slash and backslash both separate, and the last of either kind counts. With no separator, or
    // with nothing behind the last one, both parts come back empty.
    const Case cases[] = {
        {"/games/Tamberlyn/PatchClient/BankA/Gatehouse", "/games/Tamberlyn/PatchClient/BankA", "Gatehouse"},
        {"C:\\Games\\PatchClient\\BankB\\Gatehouse_d", "C:\\Games\\PatchClient\\BankB", "Gatehouse_d"},
        {"/games/mixed\\Gatehouse", "/games/mixed", "Gatehouse"},
        {"Gatehouse", "", ""},
        {"/games/", "", ""},
        {"", "", ""},
    };
    for (const Case& c : cases) {
        const ProgramLocation location = SplitProgramPath(c.path);
        EXPECT_EQ(location.folder, c.folder) << c.path;
        EXPECT_EQ(location.executable, c.executable) << c.path;
    }
}

TEST(StartupTest, FindsAnotherProcessOfTheSameExecutable) {
    qvtest::TempDir dir;
    // A name of our own, so that no other process of the machine has it.
    const std::string name = "qvInstance" + std::to_string(getpid());
    const std::string program = dir.File(name);
    // A copy of sleep gives a real program under the chosen name. Should the test stop early, the
    // child ends by itself after 60 seconds.
    ASSERT_EQ(QV_OS::CopyFile("/bin/sleep", program.c_str()), 0);
    uint32_t found = 0;
    EXPECT_FALSE(FindOtherInstance(name, &found));

    const char* argv[] = {program.c_str(), "60", nullptr};
    CountedRef<QV_OS::ProcessHandle> process =
        QV_OS::SpawnProcess(program.c_str(), argv, false, nullptr, nullptr, QV_OS::kPriorityNormal, false);
    ASSERT_TRUE(process);
    // The child may need a moment to appear under its program's name, so the search is repeated
    // until it succeeds.
    ASSERT_TRUE(qvtest::WaitFor([&] { return FindOtherInstance(name, &found); }));
    EXPECT_EQ(found, process->GetId());
    // The name has to match as a whole; a longer one that begins the same finds nothing.
    EXPECT_FALSE(FindOtherInstance(name + "x", &found));
    // A program whose file was replaced (deleted) still counts.
    ASSERT_EQ(unlink(program.c_str()), 0);
    EXPECT_TRUE(FindOtherInstance(name, &found));

    int32_t exitCode = 0;
    ASSERT_EQ(QV_OS::KillProcessAndWait(process.Get(), &exitCode), 0);
    EXPECT_TRUE(qvtest::WaitFor([&] { return !FindOtherInstance(name, &found); }));
}

}  // namespace
