/*
 * Checks FileDisk against real files: open modes, positions, in-place edits, whole-file loading
 * and saving, and the static helpers for attributes, folders and links. Tests that touch the disk
 * use a fixture with its own temporary folder, set up files there, call FileDisk and compare the
 * bytes left behind. Many steps depend on the file position the step before them left, so their
 * order within a test matters. The search folder list belongs to the class rather than to one
 * object, so a test that fills it must also empty it.
 */
#include "Core/Common/FileLayer/FileDisk.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "Platform/QVCommon/libLog/tests/LogTestSupport.h"
#include "Testing/Support/TempDir.h"

namespace {

// The loaders hand out buffers that the caller releases with free, so a unique_ptr's default
// delete would not match them.
struct FreeDeleter {
    void operator()(void* p) const { std::free(p); }
};
template <class T>
using Malloced = std::unique_ptr<T, FreeDeleter>;

// Returns the whole content wherever the position stands; callers seek again before the next edit
// that depends on the position. The check is an EXPECT because gtest's ASSERT macros can't be used
// in a function that returns a value.
std::string ReadBack(FileDisk& file) {
    std::string text;
    EXPECT_TRUE(file.ReadAll(text));
    return text;
}

// gtest makes a new fixture object for each test, so tests can reuse file names without meeting
// each other's files.
class FileDiskTest : public ::testing::Test {
protected:
    qvtest::TempDir dir;
};

// Pins down how failure is reported: Read, Write and Seek give -1 without an open file, Tell and
// GetSize give the largest 64-bit value, and Truncate and GetModifiedTime give 0. On an open file
// a null buffer is still an error, while a count of zero succeeds with 0.
TEST_F(FileDiskTest, ReadAndWriteReportMissingFileBufferAndZeroCount) {
    FileDisk closed;
    char byte = 0;
    EXPECT_EQ(closed.Read(&byte, 1), -1);
    EXPECT_EQ(closed.Write(&byte, 1), -1);
    EXPECT_EQ(closed.Tell(), static_cast<uint64_t>(-1));
    EXPECT_EQ(closed.GetSize(), static_cast<uint64_t>(-1));
    EXPECT_EQ(closed.Seek(0), -1);
    EXPECT_EQ(closed.Truncate(), 0u);
    EXPECT_EQ(closed.GetModifiedTime(), 0u);

    FileDisk file(dir.File("a"), FileDisk::kReadWrite);
    ASSERT_TRUE(file.IsOpen());
    EXPECT_EQ(file.Read(nullptr, 1), -1);
    EXPECT_EQ(file.Write(nullptr, 1), -1);
    EXPECT_EQ(file.Read(&byte, 0), 0);
    EXPECT_EQ(file.Write(&byte, 0), 0);
}

TEST_F(FileDiskTest, AccessModesOpenCreateEmptyAndKeep) {
    const std::string path = dir.Write("data", "hello");
    FileDisk file;
    // An access value outside the known modes is turned down before the path is stored. A missing
    // file, at the end of this test, does leave its path behind.
    EXPECT_FALSE(file.Open(path, 3, false));
    EXPECT_TRUE(file.GetPath().empty());
    EXPECT_FALSE(file.IsOpen());

    ASSERT_TRUE(file.Open(path, FileDisk::kRead, false));
    EXPECT_TRUE(file.CanRead());
    EXPECT_FALSE(file.CanWrite());
    char byte = 'x';
    // The file is open but not for writing, which gives 0 and not the -1 of a closed file.
    EXPECT_EQ(file.Write(&byte, 1), 0);

    // Open is called on an object that is already open and moves it to the new mode. kReadWrite
    // keeps the content, whereas kWrite below empties the file.
    ASSERT_TRUE(file.Open(path, FileDisk::kReadWrite, false));
    EXPECT_EQ(ReadBack(file), "hello");

    ASSERT_TRUE(file.Open(path, FileDisk::kWrite, false));
    EXPECT_FALSE(file.CanRead());
    EXPECT_EQ(file.GetSize(), 0u);
    file.Close();

    EXPECT_FALSE(file.Open(dir.File("missing"), FileDisk::kRead, false));
    EXPECT_EQ(file.GetPath(), dir.File("missing"));
}

TEST_F(FileDiskTest, FailedOpenRetriesTheSearchFolders) {
    qvtest::TempDir other;
    other.Write("found.txt", "here");
    // The first folder lacks the file, so the search has to go on to the second.
    FileDisk::AddSearchPath(dir.Path().c_str());
    FileDisk::AddSearchPath(other.Path().c_str());
    FileDisk file;
    const bool opened = file.Open("found.txt", FileDisk::kRead, true);
    const bool openedWithoutSearch = FileDisk().Open("found.txt", FileDisk::kRead, false);
    // Cleared before the first ASSERT: a failing ASSERT leaves the test at once, and the folders
    // would stay registered for later tests.
    FileDisk::ClearSearchPaths();
    ASSERT_TRUE(opened);
    EXPECT_FALSE(openedWithoutSearch);
    // The path reported is the one found, not the bare name that was asked for.
    EXPECT_EQ(file.GetPath(), other.File("found.txt"));
    EXPECT_EQ(ReadBack(file), "here");
}

// Truncate makes the current position the file's end, so it can lengthen a file too: an empty file
// with its position at 100 becomes 100 bytes long.
TEST_F(FileDiskTest, SeekBeyondTheEndAndTruncateGrowTheFile) {
    FileDisk file(dir.File("grow"), FileDisk::kReadWrite);
    EXPECT_EQ(file.Seek(100), 100);
    EXPECT_EQ(file.Truncate(), 100u);
    EXPECT_EQ(file.GetSize(), 100u);
}

// The position moves only when the new end falls before it. With ten bytes and position 4, sizes
// 20 and 6 leave it alone; from position 5, size 3 pulls it back to 3.
TEST_F(FileDiskTest, SetSizeGrowsKeepingThePositionAndShrinksToTheNewEnd) {
    FileDisk file(dir.File("size"), FileDisk::kReadWrite);
    ASSERT_TRUE(file.WriteAll("0123456789"));
    file.Seek(4);
    EXPECT_EQ(file.SetSize(20), 20u);
    EXPECT_EQ(file.Tell(), 4u);
    EXPECT_EQ(file.SetSize(6), 6u);  // still beyond the position
    EXPECT_EQ(file.Tell(), 4u);
    file.Seek(5);
    EXPECT_EQ(file.SetSize(3), 3u);
    EXPECT_EQ(file.Tell(), 3u);
    EXPECT_EQ(file.SetSize(6), 6u);
    // The three bytes gained by growing from 3 to 6 read as zeros; the old "345" does not come
    // back. The explicit length keeps the zeros in the expected string.
    EXPECT_EQ(ReadBack(file), std::string("012\0\0\0", 6));
}

// Runs one file through a chain of edits, each starting from the content the last one left. Insert
// ends behind the new bytes (2 + 2 = 4), while Remove stays where it was.
TEST_F(FileDiskTest, InsertRemoveAndAppendMoveTheBytesAround) {
    FileDisk file(dir.File("edit"), FileDisk::kReadWrite);
    ASSERT_TRUE(file.WriteAll("abcdef"));

    file.Seek(2);
    ASSERT_TRUE(file.Insert("XY", 2));
    EXPECT_EQ(file.Tell(), 4u);
    EXPECT_EQ(ReadBack(file), "abXYcdef");

    file.Seek(8);
    ASSERT_TRUE(file.Insert("!", 1));  // at the end: appends
    EXPECT_EQ(ReadBack(file), "abXYcdef!");

    // Takes out "bXY", the three bytes from position 1, and closes the gap.
    file.Seek(1);
    ASSERT_TRUE(file.Remove(3));
    EXPECT_EQ(file.Tell(), 1u);
    EXPECT_EQ(ReadBack(file), "acdef!");

    file.Seek(4);
    ASSERT_TRUE(file.Remove(100));  // more than follows: cut at the position
    EXPECT_EQ(ReadBack(file), "acde");
    file.Seek(10);
    EXPECT_TRUE(file.Remove(1));  // beyond the end: nothing to do

    // Append ignores the position: set to 0 here, it still writes at the end.
    file.Seek(0);
    ASSERT_TRUE(file.Append("++", 2));
    EXPECT_EQ(ReadBack(file), "acde++");

    // A second, read-only object on the same file: each call that would change the content reports
    // failure. A null buffer is refused even on the writable object.
    FileDisk reader(dir.File("edit"), FileDisk::kRead);
    EXPECT_FALSE(reader.Insert("z", 1));
    EXPECT_FALSE(reader.Append("z", 1));
    EXPECT_FALSE(reader.WriteAll("z"));
    EXPECT_FALSE(file.Insert(nullptr, 1));
}

// The clone has a handle of its own but shares one position with its source, as handles made by
// POSIX dup do. Two bytes read through the file put the clone at 2, and two more through the clone
// put the file at 4. Code that reads through both must therefore seek first or take turns.
TEST_F(FileDiskTest, CloneSharesThePositionOfItsSource) {
    dir.Write("shared", "0123456789");
    FileDisk file(dir.File("shared"), FileDisk::kReadWrite);
    std::unique_ptr<FileAbstract> clone(file.Clone());
    ASSERT_TRUE(clone->IsOpen());
    EXPECT_TRUE(clone->CanWrite());
    EXPECT_NE(static_cast<FileDisk*>(clone.get())->GetHandle(), file.GetHandle());
    char two[2] = {};
    ASSERT_EQ(file.Read(two, 2), 2);
    EXPECT_EQ(clone->Tell(), 2u);
    ASSERT_EQ(clone->Read(two, 2), 2);
    EXPECT_EQ(std::string(two, 2), "23");
    EXPECT_EQ(file.Tell(), 4u);
    file.Close();
    EXPECT_EQ(clone->Read(two, 2), 2);  // still open on its own handle
}

// Asks through a base pointer, so the answer has to come from the object's own class record and
// not from the pointer's type. DynamicCast returns whether the cast fits and stores the result in
// its first argument.
TEST_F(FileDiskTest, ClassRecordDerivesFromFileAbstract) {
    FileDisk file;
    FileAbstract* abstract = &file;
    EXPECT_EQ(abstract->GetClassType(), FileDisk::StaticClass());
    EXPECT_EQ(FileDisk::StaticClass()->GetName(), "FileDisk");
    EXPECT_TRUE(FileDisk::StaticClass()->IsA(FileAbstract::StaticClass()));
    FileDisk* disk = nullptr;
    EXPECT_TRUE(DynamicCast(disk, abstract));
    EXPECT_EQ(disk, &file);
}

// The table shows the rules: case counts, a pattern without an extension accepts any extension
// ("Root" takes "Root.wad"), and ".*" also accepts a name that has none ("Root.*" takes "Root"). A
// specific extension needs one to be there, so "*.wad" refuses "Root".
TEST(FileDiskNames, MatchFileName) {
    struct Case {
        const char* pattern;
        const char* name;
        bool match;
    };
    const Case cases[] = {
        {"*.wad", "Root.wad", true},   {"Root", "Root.wad", true},     {"*.wad", "Root", false},
        {"*.*", "Root.wad", true},     {"R??t.wad", "Root.wad", true}, {"root.wad", "Root.wad", false},
        {"*.w?d", "Root.wad", true},   {"*.txt", "Root.wad", false},   {"Root.*", "Root", true},
        {"a.b.*", "a.b.c", true},      {"*", "x.y", true},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(FileDisk::MatchFileName(c.pattern, c.name), c.match) << c.pattern << " ~ " << c.name;
    }
    std::string base, extension;
    // The split looks only at the dot and not at slashes, so a dot in a folder name cuts the path
    // there. Pass a bare file name when the real extension is wanted.
    FileDisk::SplitExtension("dir.v2/name", base, extension);
    EXPECT_EQ(base, "dir");
    EXPECT_EQ(extension, "v2/name");
    FileDisk::SplitExtension("plain", base, extension);
    EXPECT_EQ(base, "plain");
    EXPECT_EQ(extension, "");
}

// An empty file still yields a buffer, so null can only mean failure and the size tells the rest.
// On failure the caller's size stays as it was, here 99.
TEST_F(FileDiskTest, LoadFileOfAnEmptyFileIsOneZeroByte) {
    dir.Write("empty", "");
    uint32_t size = 99;
    uint64_t time = 0;
    Malloced<uint8_t> data(FileDisk::LoadFile(dir.File("empty").c_str(), &size, &time));
    ASSERT_NE(data, nullptr);
    EXPECT_EQ(size, 0u);
    EXPECT_EQ(data.get()[0], 0);
    EXPECT_NE(time, 0u);

    size = 99;
    EXPECT_EQ(FileDisk::LoadFile(dir.File("missing").c_str(), &size, nullptr), nullptr);
    EXPECT_EQ(size, 99u);
}

// The limit of 16 bounds the bytes returned but not the size reported: the long file gives 16
// characters and a size of 100000. Refusals leave their reason in errno, which tells a folder
// (EISDIR) from a FIFO or a device (EINVAL).
TEST_F(FileDiskTest, LoadRegularFileReadsABoundedStartAndRefusesOtherEntries) {
    dir.Write("short", "de\r\n");
    dir.Write("long", std::string(100000, 'x'));
    ASSERT_EQ(mkdir(dir.File("folder").c_str(), 0755), 0);
    ASSERT_EQ(mkfifo(dir.File("fifo").c_str(), 0644), 0);
    struct Case {
        std::string path;
        bool loads;
        std::string bytes;
        uint64_t size;
        int error;
    };
    const Case cases[] = {
        {dir.File("short"), true, "de\r\n", 4, 0},
        {dir.File("long"), true, std::string(16, 'x'), 100000, 0},
        {dir.File("missing"), false, "", 0, ENOENT},
        {dir.File("folder"), false, "", 0, EISDIR},
        // Nobody writes to the FIFO: a wait for a writer would never end.
        {dir.File("fifo"), false, "", 0, EINVAL},
        {"/dev/zero", false, "", 0, EINVAL},
    };
    for (const Case& c : cases) {
        std::string bytes = "unset";
        uint64_t size = 7;
        // Cleared for each case so that an error left by the one before can't satisfy the check.
        errno = 0;
        EXPECT_EQ(FileDisk::LoadRegularFile(c.path.c_str(), 16, &bytes, &size), c.loads) << c.path;
        if (c.loads) {
            EXPECT_EQ(bytes, c.bytes) << c.path;
            EXPECT_EQ(size, c.size) << c.path;
        } else {
            EXPECT_EQ(errno, c.error) << c.path;
        }
    }
}

TEST_F(FileDiskTest, WholeFileTextRoundTrips) {
    ASSERT_TRUE(FileDisk::SaveTextFile(dir.File("t.txt").c_str(), "line one\nline two"));
    Malloced<char> text(FileDisk::LoadTextFile(dir.File("t.txt").c_str()));
    ASSERT_NE(text, nullptr);
    EXPECT_STREQ(text.get(), "line one\nline two");
    EXPECT_FALSE(FileDisk::SaveFile(dir.Path().c_str(), "x", 1));  // a folder can't be written
}

// Each wchar_t holding a 16-bit value is written as one little-endian unit behind the mark FF FE.
// Loading gives the two halves of a pair back as two separate wchar_t, not joined into one
// character.
TEST_F(FileDiskTest, Utf16FilesKeepSurrogatePairsAsTwoUnits) {
    // "A", U+1F600 as its surrogate pair, "é".
    const wchar_t text[] = {L'A', static_cast<wchar_t>(0xD83D), static_cast<wchar_t>(0xDE00), static_cast<wchar_t>(0xE9), 0};
    const std::string path = dir.File("u.txt");
    ASSERT_TRUE(FileDisk::SaveUnicodeTextFile(path.c_str(), text));
    // Ten bytes: the mark and four units. The literal is split before "A" because A is a hex digit
    // and would otherwise be read as part of the \xFE escape.
    EXPECT_EQ(dir.Read("u.txt"), std::string("\xFF\xFE" "A\0\x3D\xD8\x00\xDE\xE9\0", 10));

    Malloced<wchar_t> loaded(FileDisk::LoadUnicodeTextFile(path.c_str()));
    ASSERT_NE(loaded, nullptr);
    EXPECT_EQ(std::wstring(loaded.get()), std::wstring(text));

    // A character beyond 16 bits is written as its surrogate pair.
    const wchar_t wide[] = {static_cast<wchar_t>(0x1F600), 0};
    // 0x1F600 - 0x10000 = 0xF600; its upper ten bits, 0x3D, give D83D and its lower ten, 0x200,
    // give DE00. With the low byte first, these are 3D D8 00 DE.
    ASSERT_TRUE(FileDisk::SaveUnicodeTextFile(dir.File("w.txt").c_str(), wide));
    EXPECT_EQ(dir.Read("w.txt"), std::string("\xFF\xFE\x3D\xD8\x00\xDE", 6));

    // Without the leading mark the text is refused rather than guessed at.
    dir.Write("nomark.txt", std::string("A\0B\0", 4));
    EXPECT_EQ(FileDisk::LoadUnicodeTextFile(dir.File("nomark.txt").c_str()), nullptr);
    EXPECT_FALSE(FileDisk::SaveUnicodeTextFile(dir.Path().c_str(), text));
}

// The refusals must hold for root as well, whom file permission bits alone do not stop. They cover
// opening for writing, saving, copying onto a read-only target, changing the time and a delete
// without the force flag.
TEST_F(FileDiskTest, ReadOnlyFilesRefuseWritesAndPlainDeletesWhoeverRuns) {
    const std::string path = dir.Write("locked", "keep");
    const std::string target = dir.Write("target", "old");
    ASSERT_TRUE(FileDisk::SetReadOnly(path.c_str(), true));
    ASSERT_TRUE(FileDisk::SetReadOnly(target.c_str(), true));
    EXPECT_TRUE(FileDisk::IsReadOnly(path.c_str()));

    FileDisk file;
    EXPECT_FALSE(file.Open(path, FileDisk::kWrite, false));
    EXPECT_FALSE(file.Open(path, FileDisk::kReadWrite, false));
    EXPECT_TRUE(file.Open(path, FileDisk::kRead, false));
    file.Close();
    EXPECT_FALSE(FileDisk::SaveTextFile(path.c_str(), "gone"));
    EXPECT_FALSE(FileDisk::Copy(path.c_str(), target.c_str()));
    EXPECT_FALSE(FileDisk::SetFileModifiedSeconds(path.c_str(), 1000000));
    EXPECT_FALSE(FileDisk::Delete(path.c_str(), false));
    EXPECT_EQ(dir.Read("locked"), "keep");
    EXPECT_EQ(dir.Read("target"), "old");

    // With the flag set, Delete removes a read-only file without a SetReadOnly call first.
    EXPECT_TRUE(FileDisk::Delete(path.c_str(), true));
    EXPECT_FALSE(FileDisk::Exists(path.c_str()));
    ASSERT_TRUE(FileDisk::SetReadOnly(target.c_str(), false));
    EXPECT_FALSE(FileDisk::IsReadOnly(target.c_str()));
    EXPECT_TRUE(FileDisk::Delete(target.c_str(), false));
}

// The tree mixes what a recursive delete can trip over: nested folders, a dot file, a read-only
// file, a link to a folder and a link to a file. Following either link would destroy or alter
// things outside the tree, so content and mode of the outside file are both checked.
TEST_F(FileDiskTest, RecursiveDeleteRemovesALinkButNotWhatItPointsTo) {
    qvtest::TempDir outside;
    outside.Write("precious", "stay");
    ASSERT_TRUE(FileDisk::CreateDirectoryRecurse(dir.File("tree/sub/deeper").c_str()));
    dir.Write("tree/sub/deeper/file", "x");
    dir.Write("tree/.hidden", "x");
    ASSERT_TRUE(FileDisk::SetReadOnly(dir.File("tree/sub/deeper/file").c_str(), true));
    ASSERT_EQ(symlink(outside.Path().c_str(), dir.File("tree/sub/link").c_str()), 0);
    ASSERT_EQ(symlink((outside.Path() + "/precious").c_str(), dir.File("tree/filelink").c_str()), 0);
    // A link to a read-only file: the target's mode must not change.
    ASSERT_TRUE(FileDisk::SetReadOnly(outside.File("precious").c_str(), true));

    EXPECT_FALSE(FileDisk::DeleteDirectory(dir.File("tree").c_str(), false));  // not empty
    EXPECT_TRUE(FileDisk::DeleteDirectory(dir.File("tree").c_str(), true));
    EXPECT_FALSE(FileDisk::Exists(dir.File("tree").c_str()));
    EXPECT_EQ(outside.Read("precious"), "stay");
    EXPECT_TRUE(FileDisk::IsReadOnly(outside.File("precious").c_str()));
    FileDisk::SetReadOnly(outside.File("precious").c_str(), false);
}

// A plain file stands where the first folder should be. One log entry is expected, naming that
// first obstacle, although two deeper levels are missing as well.
TEST_F(FileDiskTest, CreateDirectoryRecurseLogsTheFolderItCannotMake) {
    logtest::LogCapture log;
    dir.Write("blocker", "a file in the way");
    EXPECT_FALSE(FileDisk::CreateDirectoryRecurse(dir.File("blocker/inner/more").c_str()));
    auto entries = log.Entries();
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0], "140 FileDisk FileDisk::CreateDirectoryRecurse: Failed to create directory (" +
                              dir.File("blocker") + ").");
    // A folder that already exists counts as success.
    EXPECT_TRUE(FileDisk::MakeDirectory(dir.Path().c_str()));
    // Backslashes separate folders just as slashes do, so this makes three nested folders and not
    // one with an odd name.
    EXPECT_TRUE(FileDisk::CreateDirectoryRecurse(dir.File("a\\b\\c").c_str()));
    EXPECT_TRUE(FileDisk::IsDirectory(dir.File("a/b/c").c_str()));
}

TEST_F(FileDiskTest, AttributesTimesAndMoves) {
    const std::string path = dir.Write("plain", "12345");
    const std::string hidden = dir.Write(".dotted", "");
    EXPECT_TRUE(FileDisk::Exists(path.c_str()));
    EXPECT_FALSE(FileDisk::IsHidden(path.c_str()));
    EXPECT_TRUE(FileDisk::IsHidden(hidden.c_str()));
    // Being hidden follows from the leading dot, and SetHidden does not rename: it succeeds only
    // when the name already agrees with the state asked for.
    EXPECT_TRUE(FileDisk::SetHidden(hidden.c_str(), true));
    EXPECT_FALSE(FileDisk::SetHidden(path.c_str(), true));
    EXPECT_TRUE(FileDisk::SetHidden(path.c_str(), false));
    EXPECT_EQ(FileDisk::GetFileLength(path.c_str()), 5u);
    // A missing file also has length 0, so this call can't tell it from an empty one.
    EXPECT_EQ(FileDisk::GetFileLength(dir.File("none").c_str()), 0u);

    // The millisecond time is exact, but the seconds form is rounded down to an even number:
    // 1700000001 becomes 1700000000. The creation time follows the same rule, hence the check of
    // its lowest bit.
    ASSERT_TRUE(FileDisk::SetFileModifiedSeconds(path.c_str(), 1700000001));
    EXPECT_EQ(FileDisk::GetFileModifiedTime(path.c_str()), 1700000001000u);
    EXPECT_EQ(FileDisk::GetFileModifiedSeconds(path.c_str()), 1700000000u);
    EXPECT_EQ(FileDisk::GetFileModifiedTime(dir.File("none").c_str()), 0u);
    EXPECT_NE(FileDisk::GetFileCreatedSeconds(path.c_str()), 0u);
    EXPECT_EQ(FileDisk::GetFileCreatedSeconds(path.c_str()) & 1u, 0u);

    FileDisk file(path, FileDisk::kReadWrite);
    // Set through the open file, the time keeps its milliseconds (the 123 at the end).
    ASSERT_TRUE(file.SetModifiedTime(1600000000123));
    EXPECT_EQ(file.GetModifiedTime(), 1600000000123u);
    file.Close();

    const std::string other = dir.Write("other", "o");
    // Move refuses a target that exists, whereas Copy overwrites it.
    EXPECT_FALSE(FileDisk::Move(path.c_str(), other.c_str()));
    EXPECT_TRUE(FileDisk::Copy(path.c_str(), other.c_str()));
    EXPECT_EQ(dir.Read("other"), "12345");
    EXPECT_TRUE(FileDisk::Move(path.c_str(), dir.File("moved").c_str()));
    EXPECT_EQ(dir.Read("moved"), "12345");
}

}  // namespace
