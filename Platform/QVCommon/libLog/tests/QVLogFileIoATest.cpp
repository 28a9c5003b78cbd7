/*
 * Runs the log file writer against real files in a temporary folder and compares file names and
 * contents byte for byte. The wall clock is fixed at 14:05:09 UTC and moves when a test advances
 * it, so the dates in rotated names are known in advance. A test typically sets up a writer, opens
 * it, writes entries and reads the folder back. Rotation happens inside Write, right after the
 * line that reaches a limit, so a full file has already been moved when Write returns.
 */
#include "Platform/QVCommon/libLog/QVLogFileIoA.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "Platform/QVCommon/libKal/QVOSFile.h"
#include "Platform/QVCommon/libLog/LogEntry.h"
#include "Platform/QVCommon/libLog/tests/LogTestSupport.h"
#include "Testing/Support/ScopedTimeSource.h"
#include "Testing/Support/TempDir.h"

namespace {

// Fills the fields that the layouts print with fixed values. The entry carries its own time, so
// advancing the test clock changes the names of rotated files but not the time printed in a line.
CountedRef<LogEntry> MakeEntry(int32_t level, const char* text, int repeat = 1) {
    CountedRef<LogEntry> entry(new LogEntry);
    entry->level = static_cast<uint8_t>(level);
    // The constant is in milliseconds and the entry holds whole seconds, so the 250 ms are
    // dropped.
    entry->seconds = static_cast<int64_t>(logtest::kDec13_2026_140509 / 1000);
    CopyLogCategory(entry->category, "PATCH_CLIENT", 15);
    entry->sourceFile = "PatchClient.cpp";
    entry->line = 57;
    entry->formatHash = 12345;
    entry->applicationName = "Gatehouse";
    entry->processId = 4242;
    std::strncpy(entry->TextBuffer(), text, LogEntry::kTextSize - 1);
    entry->repeatCount = static_cast<uint16_t>(repeat);
    return entry;
}

// Counts line feeds, so a last line without one would not be counted.
size_t CountLines(const std::string& text) { return static_cast<size_t>(std::count(text.begin(), text.end(), '\n')); }

class QVLogFileIoATest : public ::testing::Test {
protected:
    // Dates in lines and file names are in local time, so without this the expected texts would
    // depend on the machine's time zone.
    void SetUp() override { logtest::UseUtc(); }

    // Writes one entry in a layout to a fresh file and returns the file.
    std::string LineOf(int32_t layout, const LogEntry& entry) {
        const std::string path = m_dir.File("line.txt");
        QVLogFileIoA writer(path.c_str(), true, QVLogFileIoA::kNoLineLimit);
        writer.SetLayoutNumber(layout);
        EXPECT_EQ(writer.Open(), 0);
        EXPECT_EQ(writer.Write(entry), 0);
        // The writer is still open here. The line must therefore be in the file as soon as Write
        // returns, and the extra line feed that closing adds to a written file is not part of the
        // result.
        return m_dir.Read("line.txt");
    }

    qvtest::TempDir m_dir;
    qvtest::ScopedWallClock m_clock{logtest::kDec13_2026_140509};
};

struct LineCase {
    // Becomes part of the test's name, so it must be unique in the table and hold only letters,
    // digits and underscores.
    const char* name;
    int32_t layout;
    int32_t level;
    int repeat;
    const char* expected;
};

// GoogleTest finds this by its name and parameter types. Without it a failing case would be shown
// as raw bytes.
void PrintTo(const LineCase& c, std::ostream* os) { *os << c.name; }

class QVLogFileIoALine : public QVLogFileIoATest, public ::testing::WithParamInterface<LineCase> {};

TEST_P(QVLogFileIoALine, MatchesLayoutByteForByte) {
    const LineCase& c = GetParam();
    CountedRef<LogEntry> entry = MakeEntry(c.level, "x", c.repeat);
    EXPECT_EQ(LineOf(c.layout, *entry), c.expected);
}

// The hash column appears at levels 140 and 160 but not at 120 or 180, so it is not a matter of
// "140 and above". In layout 2 the category is padded to 15 characters, the source file to 20, the
// line number to four digits with zeros, and the hash is right-aligned in ten. The repeat suffix
// is added when the count is above 1. An unknown layout leaves the file empty, yet Write still
// returns 0.
INSTANTIATE_TEST_SUITE_P(
    Layouts, QVLogFileIoALine,
    ::testing::Values(
        LineCase{"Layout2Error", 2, 140, 1,
                 "12/13/26 14:05:09 [ERRO] PATCH_CLIENT    PatchClient.cpp      0057      12345 x\n"},
        LineCase{"Layout2Critical", 2, 160, 1,
                 "12/13/26 14:05:09 [CRIT] PATCH_CLIENT    PatchClient.cpp      0057      12345 x\n"},
        LineCase{"Layout2StatusHasNoHash", 2, 100, 1,
                 "12/13/26 14:05:09 [STAT] PATCH_CLIENT    PatchClient.cpp      0057 x\n"},
        LineCase{"Layout2AbortHasNoHash", 2, 180, 1,
                 "12/13/26 14:05:09 [ABOR] PATCH_CLIENT    PatchClient.cpp      0057 x\n"},
        LineCase{"Layout2Repeats", 2, 120, 300,
                 "12/13/26 14:05:09 [WARN] PATCH_CLIENT    PatchClient.cpp      0057 x| (x300)\n"},
        LineCase{"Layout2LevelZero", 2, 0, 1,
                 "12/13/26 14:05:09 [????] PATCH_CLIENT    PatchClient.cpp      0057 x\n"},
        LineCase{"Layout2UnnamedLevel", 2, 30, 1,
                 "12/13/26 14:05:09 [????] PATCH_CLIENT    PatchClient.cpp      0057 x\n"},
        LineCase{"Layout1", 1, 20, 1, "12/13/26 14:05:09 [TRAC] PATCH_CLIENT    x\n"},
        LineCase{"Layout3", 3, 140, 2,
                 "12/13/26 14:05:09 Local                          "
                 "Gatehouse                                                                   "
                 "  4242 [ERRO] PATCH_CLIENT         12345 x| (x2)\n"},
        LineCase{"Layout0", 0, 60, 1, "x\n"},
        LineCase{"UnknownLayoutWritesNothing", 7, 140, 1, ""}),
    [](const auto& info) { return std::string(info.param.name); });

// Tags belong to exact levels: 141 is not rounded down to ERRO, and the two ends, 0 and 255, have
// no tag.
TEST_F(QVLogFileIoATest, LevelTags) {
    const std::pair<int32_t, const char*> tags[] = {
        {20, "TRAC"}, {40, "DBGH"}, {60, "DBGM"}, {80, "DBGL"}, {100, "STAT"}, {120, "WARN"},
        {140, "ERRO"}, {160, "CRIT"}, {180, "ABOR"}, {0, "????"}, {255, "????"}, {141, "????"}};
    for (const auto& [level, tag] : tags) EXPECT_STREQ(LogLevelTag(level), tag) << level;
}

// Seven lines with a limit of three make two full files and a live one. Both rotations fall in the
// same minute, so the second finds the dated name taken and gets the suffix -1.
TEST_F(QVLogFileIoATest, RotatesByLineCountToDatedNamesWithCounter) {
    const std::string path = m_dir.File("Gatehouse.Log.txt");
    QVLogFileIoA writer(path.c_str(), true, 3);
    writer.SetLayoutNumber(0);
    ASSERT_EQ(writer.Open(), 0);
    for (int i = 1; i <= 7; ++i) {
        EXPECT_EQ(writer.Write(*MakeEntry(LL_Status, ("line " + std::to_string(i)).c_str())), 0);
    }
    // The names are sorted as text, and "-" comes before ".", so the later file is listed first.
    EXPECT_EQ(logtest::FileNames(m_dir.Path()), (std::vector<std::string>{"Gatehouse.Log.261213_1405-1.txt",
                                                                  "Gatehouse.Log.261213_1405.txt",
                                                                  "Gatehouse.Log.txt"}));
    // Closing a file ends it with one more line feed.
    EXPECT_EQ(m_dir.Read("Gatehouse.Log.261213_1405.txt"), "line 1\nline 2\nline 3\n\n");
    EXPECT_EQ(m_dir.Read("Gatehouse.Log.261213_1405-1.txt"), "line 4\nline 5\nline 6\n\n");
    EXPECT_EQ(m_dir.Read("Gatehouse.Log.txt"), "line 7\n");
    // The line count starts again with each file, while the file number goes on: this is the third
    // file opened.
    EXPECT_EQ(writer.GetLineCount(), 1u);
    EXPECT_EQ(writer.GetFileNumber(), 3);
}

// The limit is tested after a line is written, so a line is not split and a file may exceed the
// limit. Two lines make 20 bytes, below 25; the third makes 30 and triggers the rotation.
TEST_F(QVLogFileIoATest, RotatesBySize) {
    const std::string path = m_dir.File("Gatehouse.Log.txt");
    QVLogFileIoA writer(path.c_str(), true, QVLogFileIoA::kNoLineLimit);
    writer.SetLayoutNumber(0);
    writer.SetMaximumSize(25);
    ASSERT_EQ(writer.Open(), 0);
    const std::string text(9, 'a');  // 10 bytes a line
    for (int i = 0; i < 3; ++i) writer.Write(*MakeEntry(LL_Status, text.c_str()));
    // The minute passes after the third write. The name still says 14:05, which shows that the
    // third write moved the file and not the fourth.
    m_clock.Advance(60 * 1000);
    writer.Write(*MakeEntry(LL_Status, "b"));
    EXPECT_EQ(logtest::FileNames(m_dir.Path()),
              (std::vector<std::string>{"Gatehouse.Log.261213_1405.txt", "Gatehouse.Log.txt"}));
    EXPECT_EQ(m_dir.Read("Gatehouse.Log.261213_1405.txt"), "aaaaaaaaa\naaaaaaaaa\naaaaaaaaa\n\n");
    EXPECT_EQ(m_dir.Read("Gatehouse.Log.txt"), "b\n");
}

// When a file is continued, its old bytes count towards the limit. Reaching the limit exactly is
// enough: 21 + 4 is 25, so the file is moved and an empty one takes its place.
TEST_F(QVLogFileIoATest, SizeCountsWhatAppendedFileHeld) {
    m_dir.Write("Gatehouse.Log.txt", std::string(20, 'p') + "\n");
    QVLogFileIoA writer(m_dir.File("Gatehouse.Log.txt").c_str(), false, QVLogFileIoA::kNoLineLimit);
    writer.SetLayoutNumber(0);
    writer.SetMaximumSize(25);
    ASSERT_EQ(writer.Open(), 0);
    writer.Write(*MakeEntry(LL_Status, "abc"));  // 21 + 4 bytes: full
    EXPECT_EQ(m_dir.Read("Gatehouse.Log.261213_1405.txt"), std::string(20, 'p') + "\nabc\n\n");
    EXPECT_EQ(m_dir.Read("Gatehouse.Log.txt"), "");
}

// Clearing old files must touch only names of the rotated form. Both decoys share the log's
// prefix, but one has no date and the other has something after the extension.
TEST_F(QVLogFileIoATest, KeepsConfiguredNumberOfRotatedFiles) {
    m_dir.Write("Gatehouse.Log.notes.txt", "not a rotated file");
    m_dir.Write("Gatehouse.Log.261213_1400.txt.bak", "not a rotated file either");
    const std::string path = m_dir.File("Gatehouse.Log.txt");
    QVLogFileIoA writer(path.c_str(), true, 1);
    writer.SetLayoutNumber(0);
    writer.SetRetainedFiles(2);
    ASSERT_EQ(writer.Open(), 0);
    // One line a file: every write rotates, at 14:05 to 14:09.
    for (int i = 0; i < 5; ++i) {
        if (i > 0) m_clock.Advance(60 * 1000);
        writer.Write(*MakeEntry(LL_Status, std::to_string(i).c_str()));
    }
    // This is the sixth rotation. The file of 14:08 goes, and the two of 14:09 are the ones kept.
    // The live file does not count towards the two.
    writer.Write(*MakeEntry(LL_Status, "again"));  // a second rotation within 14:09
    EXPECT_EQ(logtest::FileNames(m_dir.Path()),
              (std::vector<std::string>{"Gatehouse.Log.261213_1400.txt.bak", "Gatehouse.Log.261213_1409-1.txt",
                                        "Gatehouse.Log.261213_1409.txt", "Gatehouse.Log.notes.txt",
                                        "Gatehouse.Log.txt"}));
    EXPECT_EQ(m_dir.Read("Gatehouse.Log.261213_1409.txt"), "4\n\n");
    EXPECT_EQ(m_dir.Read("Gatehouse.Log.261213_1409-1.txt"), "again\n\n");
    EXPECT_EQ(m_dir.Read("Gatehouse.Log.txt"), "");
}

TEST_F(QVLogFileIoATest, KeepsConfiguredNumberOfRotatedFilesOfBareFileName) {
    // The launcher names its log without a folder, in its current folder.
    char previous[4096];
    ASSERT_NE(getcwd(previous, sizeof previous), nullptr);
    ASSERT_EQ(chdir(m_dir.Path().c_str()), 0);
    // The leading dot is the one difference from a real rotated name. Its date is older than the
    // file that is kept, so a looser match would delete it.
    m_dir.Write(".Gatehouse.Log.261213_1406.txt", "a hidden file that only looks rotated");
    {
        QVLogFileIoA writer("Gatehouse.Log.txt", true, 1);
        writer.SetLayoutNumber(0);
        writer.SetRetainedFiles(1);
        // EXPECT is used here because a failing ASSERT would leave the function before the folder
        // is changed back, and later tests would run in the wrong one.
        EXPECT_EQ(writer.Open(), 0);
        for (int i = 0; i < 3; ++i) {
            m_clock.Advance(60 * 1000);
            writer.Write(*MakeEntry(LL_Status, std::to_string(i).c_str()));
        }
    }
    // The writer's name is relative, so its scope ends before this, while the folder it refers to
    // is still the current one.
    ASSERT_EQ(chdir(previous), 0);
    EXPECT_EQ(logtest::FileNames(m_dir.Path()),
              (std::vector<std::string>{"Gatehouse.Log.261213_1408.txt", "Gatehouse.Log.txt"}));
    EXPECT_EQ(m_dir.Read("Gatehouse.Log.261213_1408.txt"), "2\n\n");
    // Read directly because FileNames leaves out hidden names.
    EXPECT_EQ(m_dir.Read(".Gatehouse.Log.261213_1406.txt"), "a hidden file that only looks rotated");
}

// The constructor counts the lines already in the file, and Open acts on that count. Six lines are
// over the limit of five, so the old file is moved although overwriting is on. Its content stays
// as it was, without an added line feed.
TEST_F(QVLogFileIoATest, LongPreviousFileIsMovedAtStartUp) {
    m_dir.Write("Gatehouse.Log.txt", "1\n2\n3\n4\n5\n6\n");
    QVLogFileIoA writer(m_dir.File("Gatehouse.Log.txt").c_str(), true, 5);
    EXPECT_EQ(writer.GetLineCount(), 6u);
    ASSERT_EQ(writer.Open(), 0);
    EXPECT_EQ(writer.GetLineCount(), 0u);
    EXPECT_EQ(m_dir.Read("Gatehouse.Log.261213_1405.txt"), "1\n2\n3\n4\n5\n6\n");
    EXPECT_EQ(m_dir.Read("Gatehouse.Log.txt"), "");
}

TEST_F(QVLogFileIoATest, ShortPreviousFileIsOverwrittenOrContinued) {
    m_dir.Write("a.txt", "1\n2\n");
    {
        QVLogFileIoA writer(m_dir.File("a.txt").c_str(), true, 5);
        ASSERT_EQ(writer.Open(), 0);
        EXPECT_EQ(writer.GetLineCount(), 0u);
    }
    EXPECT_EQ(logtest::FileNames(m_dir.Path()), std::vector<std::string>{"a.txt"});
    // Nothing was written, and the file is still empty after the writer is gone, so no closing
    // line feed was added.
    EXPECT_EQ(m_dir.Read("a.txt"), "");

    m_dir.Write("b.txt", "1\n2\n3\n4\n");
    QVLogFileIoA appending(m_dir.File("b.txt").c_str(), false, 5);
    appending.SetLayoutNumber(0);
    ASSERT_EQ(appending.Open(), 0);
    EXPECT_EQ(appending.GetLineCount(), 4u);
    appending.Write(*MakeEntry(LL_Status, "5"));  // the fifth line: rotated
    EXPECT_EQ(m_dir.Read("b.261213_1405.txt"), "1\n2\n3\n4\n5\n\n");
}

// The folder's name has a dot and the file's has none. A search for the last dot in the whole path
// would put the date into "logs.d"; here it must go to the end of the file name.
TEST_F(QVLogFileIoATest, DateGoesBeforeExtensionOfFileNameOnly) {
    const std::string folder = m_dir.File("logs.d");
    ASSERT_EQ(QV_OS::MakeDirectory(folder.c_str()), 0);
    QVLogFileIoA writer((folder + "/Gatehouse").c_str(), true, 1);
    writer.SetLayoutNumber(0);
    ASSERT_EQ(writer.Open(), 0);
    writer.Write(*MakeEntry(LL_Status, "x"));
    EXPECT_EQ(logtest::FileNames(folder), (std::vector<std::string>{"Gatehouse", "Gatehouse.261213_1405"}));
}

TEST_F(QVLogFileIoATest, TimestampedFilePerSecond) {
    // The type of the second argument chooses the mode: a string is the extension of a name
    // stamped to the second, while a bool says whether to overwrite a fixed name.
    QVLogFileIoA writer(m_dir.File("Session").c_str(), "txt", QVLogFileIoA::kNoLineLimit);
    writer.SetLayoutNumber(0);
    ASSERT_EQ(writer.Open(), 0);
    writer.Write(*MakeEntry(LL_Status, "one"));
    // A new file asked for within the same second keeps the open one.
    EXPECT_FALSE(writer.Rotate(true));
    EXPECT_TRUE(writer.IsOpen());
    writer.Write(*MakeEntry(LL_Status, "two"));
    m_clock.Advance(1000);
    EXPECT_TRUE(writer.Rotate(true));
    writer.Write(*MakeEntry(LL_Status, "three"));
    EXPECT_EQ(logtest::FileNames(m_dir.Path()),
              (std::vector<std::string>{"Session_261213140509.txt", "Session_261213140510.txt"}));
    EXPECT_EQ(m_dir.Read("Session_261213140509.txt"), "one\ntwo\n\n");
    EXPECT_EQ(m_dir.Read("Session_261213140510.txt"), "three\n");
}

// While the file is open it has a hidden name with a marker in front, and its lines can already be
// read there. Close gives it the final name, so a listing without hidden names shows finished
// files.
TEST_F(QVLogFileIoATest, InWorkMarkerIsRemovedOnClose) {
    QVLogFileIoA writer(m_dir.File("Session").c_str(), "txt", QVLogFileIoA::kNoLineLimit);
    writer.SetInWorkMarker(true);
    writer.SetLayoutNumber(0);
    ASSERT_EQ(writer.Open(), 0);
    writer.Write(*MakeEntry(LL_Status, "busy"));
    EXPECT_EQ(logtest::FileNames(m_dir.Path()), std::vector<std::string>{});  // hidden while in work
    EXPECT_EQ(m_dir.Read(".QVLogFileIoA-in-work.Session_261213140509.txt"), "busy\n");
    EXPECT_EQ(writer.Close(), 0);
    EXPECT_EQ(logtest::FileNames(m_dir.Path()), std::vector<std::string>{"Session_261213140509.txt"});
}

TEST_F(QVLogFileIoATest, ConsoleWritesStandardOutput) {
    QVLogFileIoA console;
    console.SetLayoutNumber(0);
    ::testing::internal::CaptureStdout();
    EXPECT_EQ(console.Open(), 0);
    EXPECT_EQ(console.Write(*MakeEntry(LL_Status, "to the console")), 0);
    console.Close();
    // The capture works on the file descriptor, so text still in the stdio buffer would be missing
    // from the result.
    std::fflush(stdout);
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "to the console\n\n");
}

// Open does not create the missing folder. Writing after a failed Open reports 1 and drops the
// text, so callers need not check first.
TEST_F(QVLogFileIoATest, UnopenableFileLeavesWriterClosed) {
    QVLogFileIoA writer(m_dir.File("missing/log.txt").c_str(), true, 10);
    EXPECT_EQ(writer.Open(), 1);
    EXPECT_EQ(writer.Write(*MakeEntry(LL_Status, "lost")), 1);
    EXPECT_EQ(writer.Printf("%s", "lost"), 1);
}

// Without the close-on-exec flag, a program started from this process would inherit the open log
// file. The test finds the writer's descriptor through the links in /proc/self/fd, which name the
// file behind each number.
TEST_F(QVLogFileIoATest, FileIsClosedOnExec) {
    QVLogFileIoA writer(m_dir.File("exec.txt").c_str(), true, 10);
    ASSERT_EQ(writer.Open(), 0);
    bool found = false;
    DIR* fds = opendir("/proc/self/fd");
    ASSERT_NE(fds, nullptr);
    while (dirent* e = readdir(fds)) {
        // readlink adds no terminating zero. The zeroed buffer and the size less one make sure
        // there is one.
        char target[4096] = {};
        const std::string link = std::string("/proc/self/fd/") + e->d_name;
        if (readlink(link.c_str(), target, sizeof target - 1) > 0 && m_dir.File("exec.txt") == target) {
            found = true;
            EXPECT_NE(fcntl(std::atoi(e->d_name), F_GETFD) & FD_CLOEXEC, 0);
        }
    }
    closedir(fds);
    // Without this check the test would pass even if no descriptor had matched.
    EXPECT_TRUE(found);
}

class HeaderCustomizer : public LogFormatCustomizer {
public:
    void OnOpen(std::FILE* file) override { std::fputs("# columns: date time tag category text\n", file); }
};

// The limit is one line, and the first file holds the header and an entry, so the header does not
// count as a line. The file opened by the rotation has its header before an entry arrives.
TEST_F(QVLogFileIoATest, CustomizerRunsAfterEachOpening) {
    RegisterLogFormatCustomizer("header", std::make_shared<HeaderCustomizer>());
    QVLogFileIoA writer(m_dir.File("c.txt").c_str(), true, 1);
    writer.SetLayoutNumber(0);
    writer.SetFormat("unknown");  // not found: nothing changes
    writer.SetFormat("header");
    ASSERT_EQ(writer.Open(), 0);
    writer.Write(*MakeEntry(LL_Status, "first"));
    EXPECT_EQ(m_dir.Read("c.261213_1405.txt"), "# columns: date time tag category text\nfirst\n\n");
    EXPECT_EQ(m_dir.Read("c.txt"), "# columns: date time tag category text\n");
}

// The text is 3000 lines of 27 bytes, or 81000 bytes, so line feeds have to be added up across
// reads. Without a line limit the count stays 0 even though the file has lines, so GetLineCount
// says nothing about old content in that mode.
TEST_F(QVLogFileIoATest, ExistingLinesAreCountedInLargeFiles) {
    std::string big;
    for (int i = 0; i < 3000; ++i) big += "a line of the previous run\n";  // several read blocks
    m_dir.Write("big.txt", big);
    QVLogFileIoA writer(m_dir.File("big.txt").c_str(), false, 100000);
    EXPECT_EQ(writer.GetLineCount(), CountLines(big));
    QVLogFileIoA unlimited(m_dir.File("big.txt").c_str(), false, QVLogFileIoA::kNoLineLimit);
    EXPECT_EQ(unlimited.GetLineCount(), 0u);
}

}  // namespace
