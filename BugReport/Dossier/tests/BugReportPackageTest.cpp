/*
 * Builds bug-report packages with CreateBugReport in a temporary folder and reads them back
 * through WadFile to compare elements and build log. The files and their write times have to be in
 * place before the call, because the times decide which dump of a pattern is taken. ReadPackage
 * splits the build log from the other elements, so a test can compare both exactly. The last tests
 * put a socket or a folder where a plain file is expected, to see which failures the report
 * survives.
 */
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <map>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "BugReport/Dossier/DossierExports.h"
#include "Core/Common/FileLayer/WadFile.h"
#include "Platform/QVCommon/libLog/tests/LogTestSupport.h"
#include "Testing/Support/Lines.h"
#include "Testing/Support/TempDir.h"

namespace {

constexpr char kLogElement[] = "CreateBugReportLog.txt";

// Sets a file's last-write time in seconds since 1970.
void SetTime(const std::string& path, time_t seconds) {
    // Access and write time both get whole seconds with zero nanoseconds, so two files given the
    // same value tie exactly.
    const timespec times[2] = {{seconds, 0}, {seconds, 0}};
    // ASSERT leaves only this function: the test is marked failed but goes on.
    ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0) << path;
}

// A Unix socket: listed like a file, but no one can open it.
int MakeSocket(const std::string& path) {
    // The caller closes the descriptor. The path has to fit in sun_path with its terminator.
    const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path.c_str());
    // bind makes the directory entry, which stays after the descriptor is closed. Opening it fails
    // even for root, which a file without read permission would not ensure.
    EXPECT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0) << path;
    return fd;
}

struct Package {
    bool opened = false;
    std::map<std::string, std::string> elements;  // without the build log
    // Stays true for a package with no elements.
    bool allCompressed = true;
    bool hasLog = false;
    std::vector<std::string> logLines;  // each with its CR LF
};

// A failed open is recorded, not asserted, so callers check `opened` before they compare the rest.
Package ReadPackage(const std::string& path) {
    Package result;
    WadFile package(path, "", false);
    result.opened = package.Open(WadFile::kLoadAlways);
    std::map<std::string, SharedPointer<WadElement>> elements;
    package.GetElements(elements);
    for (const auto& [name, entry] : elements) {
        SharedPointer<WadElement> element;
        // An element that cannot be loaded is left out and shows up as a difference in the
        // caller's comparison.
        if (!package.LoadElement(name, element)) continue;
        // Stands before the name check, so the build log has to be compressed too.
        result.allCompressed = result.allCompressed && element->IsCompressed();
        const std::string bytes(reinterpret_cast<const char*>(element->GetData()),
                                static_cast<size_t>(element->GetSize()));
        if (name == kLogElement) {
            result.hasLog = true;
            size_t start = 0;
            // Each piece runs through its '\n': in "a\r\nb\r\n" the first end is 2 and gives
            // "a\r\n", then start is 3. Text after the last '\n' would be dropped.
            for (size_t end; (end = bytes.find('\n', start)) != std::string::npos; start = end + 1)
                result.logLines.push_back(bytes.substr(start, end + 1 - start));
        } else {
            result.elements[name] = bytes;
        }
    }
    return result;
}

class BugReportPackageTest : public ::testing::Test {
public:
    // The fixture's folder with a trailing '/', as Courier passes its game
    // folder.
    std::string Base() const { return m_dir.Path() + "/"; }
    // The time is set after the write, which would otherwise leave the current time. Files made
    // without a time of their own all tie.
    std::string File(const std::string& name, const std::string& text, time_t seconds = 1700000000) {
        const std::string path = m_dir.Write(name, text);
        SetTime(path, seconds);
        return path;
    }

    // Public because the lambdas of the case table reach it through a reference to the fixture.
    qvtest::TempDir m_dir;
};

TEST_F(BugReportPackageTest, GathersFilesAndTheNewestDumpOfTheRevision) {
    struct Case {
        const char* what;
        std::function<void(BugReportPackageTest&)> prepare;
        std::vector<std::string> patterns;  // below the base folder
        // Runs parallel to patterns: names[i] goes with patterns[i]. An empty name keeps each
        // file's own name, any other name is used for all files of the pattern.
        std::vector<std::string> names;
        std::string revision;
        std::map<std::string, std::string> elements;
        std::vector<std::string> dumpLines;  // after the two first lines; "@" stands for the base folder
    };
    const std::vector<Case> cases = {
        {"a pattern that matches nothing", nullptr, {"none/*.txt"}, {""}, "1.2", {}, {}},
        {"two dumps: the newer one, which holds the revision",
         [](BugReportPackageTest& t) {
             // The older dump comes first by name, so choosing by name alone would fail here.
             t.File("d/game_1.2_a.dmp", "older", 1700000000);
             t.File("d/game_1.2_b.dmp", "newer", 1700000100);
         },
         {"d/*.dmp"}, {""}, "1.2", {{"game_1.2_b.dmp", "newer"}}, {"Adding DMP File @d/game_1.2_b.dmp\r\n"}},
        {"a dump without the revision in its path",
         [](BugReportPackageTest& t) { t.File("o/game_1.1.dmp", "old build"); }, {"o/*.dmp"}, {""}, "1.2", {},
         {"DMP File @o/game_1.1.dmp doesn't match revision, not including in report\r\n"}},
        {"an empty revision takes the newest dump of every pattern",
         [](BugReportPackageTest& t) {
             // The choice is made per pattern: three.dmp has the default time 1700000000, is older
             // than two.dmp at 1700000005, and is still expected.
             t.File("a/one.dmp", "a1", 1700000000);
             t.File("a/two.dmp", "a2", 1700000005);
             t.File("b/three.dmp", "b3");
         },
         {"a/*.dmp", "b/*.dmp"}, {"", ""}, "", {{"two.dmp", "a2"}, {"three.dmp", "b3"}},
         {"Adding DMP File @a/two.dmp\r\n", "Adding DMP File @b/three.dmp\r\n"}},
        {"\"X.DMP\" is found by \"*.dmp\" but imported as a plain file",
         [](BugReportPackageTest& t) { t.File("x/X.DMP", "capital", 1700000999); }, {"x/*.dmp"}, {""}, "1.2",
         {{"X.DMP", "capital"}}, {}},
        {"three text files under one name leave the last",
         [](BugReportPackageTest& t) {
             // All three have the same time and go in under "Logs", each replacing the one before.
             t.File("logs/a.txt", "first");
             t.File("logs/b.txt", "second");
             t.File("logs/c.txt", "third");
         },
         {"logs/*.txt"}, {"Logs"}, "1.2", {{"Logs", "third"}}, {}},
        {"a named pattern's dump replaces its files",
         [](BugReportPackageTest& t) {
             // x.txt sorts after the dump, yet the dump's bytes are expected, so the dump has to
             // go in after the plain files of its pattern.
             t.File("m/x.txt", "text");
             t.File("m/crash_1.2.dmp", "dump");
         },
         {"m/*"}, {"Crash"}, "1.2", {{"Crash", "dump"}}, {"Adding DMP File @m/crash_1.2.dmp\r\n"}},
        {"equal times: the first by name",
         [](BugReportPackageTest& t) {
             // The file expected to lose is made first, so the order of creation cannot give the
             // right answer by chance.
             t.File("e/b_1.2.dmp", "b", 1700000000);
             t.File("e/a_1.2.dmp", "a", 1700000000);
         },
         {"e/*.dmp"}, {""}, "1.2", {{"a_1.2.dmp", "a"}}, {"Adding DMP File @e/a_1.2.dmp\r\n"}},
        {"a dump written at time 0 is never taken",
         [](BugReportPackageTest& t) { t.File("z/zero_1.2.dmp", "zero", 0); }, {"z/*.dmp"}, {""}, "1.2", {}, {}},
        {"a chosen dump that cannot be read",
         [](BugReportPackageTest& t) {
             // Only the directory entry is needed, so the descriptor is closed at once. Two log
             // lines are expected: the choice is logged before the import is tried, and its
             // failure after.
             close(MakeSocket(t.m_dir.File("s/x_1.2.dmp")));
             SetTime(t.m_dir.File("s/x_1.2.dmp"), 1700000000);
         },
         {"s/*.dmp"}, {""}, "1.2", {}, {"Adding DMP File @s/x_1.2.dmp\r\n", "Failed to import @s/x_1.2.dmp\r\n"}},
    };
    // Each case lists a folder of its own.
    for (size_t i = 0; i < cases.size(); ++i) {
        const Case& c = cases[i];
        SCOPED_TRACE(c.what);
        // bind does not create folders, so the socket case needs this one beforehand. From the
        // second case on mkdir fails because the folder exists, which does no harm.
        mkdir(m_dir.File("s").c_str(), 0755);
        if (c.prepare) c.prepare(*this);
        std::vector<std::string> patterns;
        for (const std::string& pattern : c.patterns) patterns.push_back(Base() + pattern);
        const std::string packagePath = m_dir.File("report" + std::to_string(i) + ".wad");
        ASSERT_TRUE(CreateBugReport(packagePath, patterns, c.names, c.revision, Base()));

        const Package package = ReadPackage(packagePath);
        ASSERT_TRUE(package.opened);
        // Compares the whole map, so an extra element fails as well as a missing one.
        EXPECT_EQ(package.elements, c.elements);
        EXPECT_TRUE(package.allCompressed);
        ASSERT_TRUE(package.hasLog);
        // These two lines are expected in every case, even when no file matches.
        std::vector<std::string> expected = {"Revision: '" + c.revision + "'\r\n", "Base Dir: '" + Base() + "'\r\n"};
        // Takes each line by value because replace changes it. Every entry needs an '@': without
        // one, find gives npos and replace throws.
        for (std::string line : c.dumpLines) expected.push_back(line.replace(line.find('@'), 1, Base()));
        EXPECT_EQ(package.logLines, expected);
        // The build log lies in the base folder, as imported.
        EXPECT_EQ(m_dir.Read(kLogElement), [&] {
            // All cases share one base folder, so this also holds that each call starts the log
            // anew and does not append to the last one.
            std::string text;
            for (const std::string& line : expected) text += line;
            return text;
        }());
    }
}

// One unreadable plain file does not fail the report: the call gives true and the other file is
// still packed.
TEST_F(BugReportPackageTest, AnUnreadableFileIsLeftOutWithTheWritersLine) {
    File("u/good.txt", "good");
    const int fd = MakeSocket(m_dir.File("u/socket.txt"));
    // Has to exist before the call, as the line checked below is logged during it.
    logtest::LogCapture log;
    ASSERT_TRUE(CreateBugReport(m_dir.File("r.wad"), {Base() + "u/*"}, {""}, "1.2", Base()));
    close(fd);
    const Package package = ReadPackage(m_dir.File("r.wad"));
    EXPECT_EQ(package.elements, (std::map<std::string, std::string>{{"good.txt", "good"}}));
    EXPECT_TRUE(log.Has("Failed to import file (" + Base() + "u/socket.txt)."));
}

TEST_F(BugReportPackageTest, AFolderInTheWayOfTheBuildLogLeavesItOut) {
    // A folder under the log's name keeps the log file from being created. The report must still
    // succeed with its other elements.
    mkdir(m_dir.File(kLogElement).c_str(), 0755);
    File("l/a.txt", "a");
    ASSERT_TRUE(CreateBugReport(m_dir.File("r.wad"), {Base() + "l/*.txt"}, {""}, "", Base()));
    const Package package = ReadPackage(m_dir.File("r.wad"));
    EXPECT_FALSE(package.hasLog);
    EXPECT_EQ(package.elements, (std::map<std::string, std::string>{{"a.txt", "a"}}));
}

TEST_F(BugReportPackageTest, AFailedSaveGivesFalse) {
    // A folder under the package's own name makes the save fail, since a file cannot take its
    // place.
    mkdir(m_dir.File("r.wad").c_str(), 0755);
    File("l/a.txt", "a");
    EXPECT_FALSE(CreateBugReport(m_dir.File("r.wad"), {Base() + "l/*.txt"}, {""}, "", Base()));
    struct stat st {};
    // The temporary package must not be left behind after the failure.
    EXPECT_FALSE(lstat(m_dir.File("r.wad.temp").c_str(), &st) == 0);
}

}  // namespace
