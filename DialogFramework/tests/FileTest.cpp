/*
 * Exercises the disk-backed and in-memory file classes and the stream adapter over them, and
 * checks most disk results through the temporary directory or system calls rather than only
 * through the class under test. Flag translation and path resolution are compared as plain tables,
 * without opening anything. Most other tests drive one file object through a sequence, so each
 * expected position or length follows from the calls before it. The stream tests put a CFileStream
 * over a CMemFile, a throwing file or no file, and compare result codes and byte counts.
 */
#include "DialogFramework/File.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <string>

#include "Core/Common/Utility/Encoding.h"
#include "DialogFramework/File_posix.h"
#include "Testing/Support/TempDir.h"

namespace Casement {
namespace {

std::wstring Wide(const std::string& path) { return ToWide(path); }

std::string Narrow(const CString& s) { return ToNarrow(s.GetString()); }

// Bits combine: 0x3001 holds 0x1000, 0x2000 and 1, giving O_WRONLY with O_CREAT but no O_TRUNC,
// while 0x2001 without the create bit gives plain O_WRONLY.
TEST(FileOpenFlagsTest, EachFlagMapsToItsOpenFlagsAndHint) {
    constexpr int kNone = 0;
    struct Case {
        UINT flags;
        int open;
        // At most one hint comes back. 0xD0000 sets 0x10000, 0x40000 and 0x80000 together, and the
        // random hint wins.
        int advice;
        // Reported beside the flags, not instead of them: 0x1003 still yields its O_PATH
        // combination, so a caller has to look at this field before opening.
        bool refused;
    } cases[] = {
        {0x0000, O_RDONLY, kNone, false},
        {0x0001, O_WRONLY, kNone, false},
        {0x0002, O_RDWR, kNone, false},
        {0x0003, O_PATH, kNone, false},
        {0x1003, O_PATH | O_CREAT | O_TRUNC, kNone, true},
        {0x1000, O_RDONLY | O_CREAT | O_TRUNC, kNone, false},
        {0x1001, O_WRONLY | O_CREAT | O_TRUNC, kNone, false},
        {0x3001, O_WRONLY | O_CREAT, kNone, false},
        {0x2001, O_WRONLY, kNone, false},
        {0x0010, O_RDONLY, kNone, false},
        {0x0020, O_RDONLY, kNone, false},
        {0x0030, O_RDONLY, kNone, false},
        {0x0042, O_RDWR, kNone, false},
        {0x0070, O_RDONLY, kNone, false},
        {0x0080, O_RDONLY, kNone, false},
        {0x4000, O_RDONLY, kNone, false},
        {0x8000, O_RDONLY, kNone, false},
        {0x10000, O_RDONLY, POSIX_FADV_NOREUSE, false},
        {0x20001, O_WRONLY | O_DSYNC, kNone, false},
        {0x40000, O_RDONLY, POSIX_FADV_RANDOM, false},
        {0x80000, O_RDONLY, POSIX_FADV_SEQUENTIAL, false},
        {0xD0000, O_RDONLY, POSIX_FADV_RANDOM, false},
    };
    for (const Case& c : cases) {
        PosixOpenFlags how = TranslateOpenFlags(c.flags);
        // O_CLOEXEC is expected on top of every row, which is why the table leaves it out.
        EXPECT_EQ(how.flags, c.open | O_CLOEXEC) << std::hex << c.flags;
        EXPECT_EQ(how.advice, c.advice) << std::hex << c.flags;
        EXPECT_EQ(how.refused, c.refused) << std::hex << c.flags;
    }
}

// Backslashes count as separators, ".." at the root stays at the root, and a trailing separator
// survives: "/a//b/" becomes "/a/b/".
TEST(FileOpenFlagsTest, FullPathNameResolvesTheText) {
    struct Case {
        const wchar_t* path;
        const wchar_t* full;
    } cases[] = {
        {L"/a/b/../c", L"/a/c"},
        {L"\\a\\.\\b", L"/a/b"},
        {L"/..", L"/"},
        {L"/../../x", L"/x"},
        {L"/a//b/", L"/a/b/"},
        {L"/", L"/"},
    };
    for (const Case& c : cases) EXPECT_EQ(FullPathName(c.path), c.full) << c.path;
}

class FileTest : public ::testing::Test {
protected:
    // GoogleTest builds a new fixture object for each test, so tests do not share this member.
    qvtest::TempDir m_dir;
};

TEST_F(FileTest, CreateKeepingContentOpensOrCreates) {
    const UINT keep = CFile::OpenCreate | CFile::OpenNoTruncate | CFile::OpenWrite;
    std::string existing = m_dir.Write("existing.txt", "content");
    CFile file;
    ASSERT_TRUE(file.Open(Wide(existing).c_str(), keep));
    EXPECT_EQ(file.GetLength(), 7u);
    EXPECT_EQ(file.GetPosition(), 0u);
    file.Close();
    EXPECT_EQ(m_dir.Read("existing.txt"), "content");

    // The same object is opened again after Close; here the path does not exist yet and the create
    // flag makes it.
    ASSERT_TRUE(file.Open(Wide(m_dir.File("missing.txt")).c_str(), keep));
    EXPECT_TRUE(file.Write("new", 3));
    file.Close();
    EXPECT_EQ(m_dir.Read("missing.txt"), "new");

    // Create alone empties an existing file.
    ASSERT_TRUE(file.Open(Wide(existing).c_str(), CFile::OpenCreate | CFile::OpenWrite));
    EXPECT_EQ(file.GetLength(), 0u);
}

TEST_F(FileTest, FailedOpenLeavesNoNamesAndNoFile) {
    CFile file;
    ASSERT_TRUE(file.Open(Wide(m_dir.Write("a.txt", "a")).c_str(), CFile::OpenRead));
    EXPECT_EQ(Narrow(file.GetFileName()), "a.txt");
    // This open starts while a.txt is still open, so its failure must also clear the names left by
    // the earlier success.
    EXPECT_FALSE(file.Open(Wide(m_dir.File("none.txt")).c_str(), CFile::OpenRead));
    EXPECT_FALSE(file.IsOpen());
    EXPECT_EQ(Narrow(file.GetFileName()), "");
    EXPECT_EQ(Narrow(file.GetFilePath()), "");
    EXPECT_EQ(Narrow(file.GetFileTitle()), "");
    EXPECT_FALSE(file.Open(nullptr, CFile::OpenRead));
    // No access with create is refused before anything is made.
    EXPECT_FALSE(file.Open(Wide(m_dir.File("made.txt")).c_str(), CFile::OpenNoAccess | CFile::OpenCreate));
    EXPECT_EQ(access(m_dir.File("made.txt").c_str(), F_OK), -1);
    // Closing when nothing is open still answers true.
    EXPECT_TRUE(file.Close());
}

TEST_F(FileTest, NamesComeFromTheFullPathWithBackslashes) {
    mkdir(m_dir.File("x").c_str(), 0755);
    mkdir(m_dir.File("w").c_str(), 0755);
    m_dir.Write("x/y.lang", "lang");
    m_dir.Write("x/plain", "plain");
    // The expected paths need the directory with symbolic links resolved, because the working
    // directory that relative paths start from is reported that way.
    char* real = realpath(m_dir.Path().c_str(), nullptr);
    ASSERT_NE(real, nullptr);
    const std::string base(real);
    free(real);
    char previous[4096];
    ASSERT_NE(getcwd(previous, sizeof previous), nullptr);
    // The working directory belongs to the whole process, so it is saved first and must be put
    // back before the test ends.
    ASSERT_EQ(chdir(m_dir.File("w").c_str()), 0);
    struct Case {
        const wchar_t* path;
        // The title is the name without its extension, and it is empty when there is no extension:
        // "y.lang" gives "y", but "plain" gives "".
        std::string name, title, full;
    } cases[] = {
        {L"..\\x\\.\\y.lang", "y.lang", "y", base + "/x/y.lang"},
        {L"../x/plain", "plain", "", base + "/x/plain"},
        {L"..\\x", "x", "", base + "/x"},
    };
    for (const Case& c : cases) {
        CFile file;
        // EXPECT rather than ASSERT here: an ASSERT would return from the test and skip the chdir
        // back.
        EXPECT_TRUE(file.Open(c.path, CFile::OpenRead)) << c.full;
        EXPECT_EQ(Narrow(file.GetFileName()), c.name);
        EXPECT_EQ(Narrow(file.GetFileTitle()), c.title);
        EXPECT_EQ(Narrow(file.GetFilePath()), c.full);
    }
    ASSERT_EQ(chdir(previous), 0);
}

// The iterator's own descriptor is listed too, so the count is one too high. Callers compare two
// counts, and the extra one cancels out.
size_t OpenDescriptors() {
    size_t count = 0;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
        (void)entry;
        ++count;
    }
    return count;
}

TEST_F(FileTest, OpeningAgainClosesTheFirstDescriptor) {
    std::wstring path = Wide(m_dir.Write("again.txt", "again"));
    CFile plain;
    CMemFile memory(16);
    CStdioFile text;
    for (CFile* file : {&plain, static_cast<CFile*>(&memory), static_cast<CFile*>(&text)}) {
        size_t before = OpenDescriptors();
        ASSERT_TRUE(file->Open(path.c_str(), CFile::OpenRead));
        ASSERT_TRUE(file->Open(path.c_str(), CFile::OpenRead));
        // Two opens may add only one descriptor. Each file stays open into the next round, which
        // is why the starting count is taken inside the loop.
        EXPECT_EQ(OpenDescriptors(), before + 1);
    }
}

TEST_F(FileTest, ReadWriteSeekAndLength) {
    CFile file;
    ASSERT_TRUE(file.Open(Wide(m_dir.File("rw.bin")).c_str(), CFile::OpenCreate | CFile::OpenReadWrite));
    EXPECT_TRUE(file.Write("hello world", 11));
    EXPECT_EQ(file.GetLength(), 11u);
    EXPECT_EQ(file.GetPosition(), 11u);
    EXPECT_EQ(file.Seek(1, FILE_BEGIN), 1u);
    char buffer[32] = {};
    EXPECT_EQ(file.Read(buffer, 4), 4u);
    EXPECT_STREQ(buffer, "ello");
    // 11 - 5 is 6, and 2 further is 8, so three bytes, "rld", are left for a 32-byte read; the
    // read after that finds the end and returns 0.
    EXPECT_EQ(file.Seek(-5, FILE_END), 6u);
    EXPECT_EQ(file.Seek(2, FILE_CURRENT), 8u);
    EXPECT_EQ(file.Read(buffer, sizeof buffer), 3u);
    EXPECT_EQ(file.Read(buffer, sizeof buffer), 0u);
    // All bits set is the failure answer, given for a target before the start and for an unknown
    // origin.
    EXPECT_EQ(file.Seek(-1, FILE_BEGIN), ~0ULL);
    EXPECT_EQ(file.Seek(0, 7), ~0ULL);
    EXPECT_TRUE(file.SetLength(5));
    EXPECT_EQ(file.GetLength(), 5u);
    // The position stood at 11, beyond the new end, so cutting the file to 5 bytes leaves it at 5.
    EXPECT_EQ(file.GetPosition(), 5u);
    EXPECT_TRUE(file.Flush());
    EXPECT_TRUE(file.Close());
    EXPECT_EQ(m_dir.Read("rw.bin"), "hello");
    EXPECT_FALSE(file.Write("x", 1));
    EXPECT_EQ(file.Read(buffer, 1), 0u);
}

TEST_F(FileTest, NoAccessGivesNamesAndLengthOnly) {
    CFile file;
    ASSERT_TRUE(file.Open(Wide(m_dir.Write("n.dat", "12345")).c_str(), CFile::OpenNoAccess));
    EXPECT_EQ(file.GetLength(), 5u);
    EXPECT_EQ(Narrow(file.GetFileTitle()), "n");
    char buffer[8];
    EXPECT_EQ(file.Read(buffer, sizeof buffer), 0u);
    EXPECT_FALSE(file.Write("x", 1));
}

// Locks belong to the open file and not to the process, so three objects in one process can
// conflict over the same path.
TEST_F(FileTest, ARangeHeldThroughAnotherOpenFileIsRefused) {
    std::wstring path = Wide(m_dir.Write("lock.dat", std::string(64, 'x')));
    CFile first, second, reader;
    ASSERT_TRUE(first.Open(path.c_str(), CFile::OpenReadWrite));
    ASSERT_TRUE(second.Open(path.c_str(), CFile::OpenReadWrite));
    ASSERT_TRUE(reader.Open(path.c_str(), CFile::OpenRead));
    EXPECT_TRUE(first.LockRange(0, 10));
    // Bytes 5 to 14 overlap the held 0 to 9. The range from 10 below only touches it and is
    // granted.
    EXPECT_FALSE(second.LockRange(5, 10));
    EXPECT_FALSE(reader.LockRange(9, 1));
    EXPECT_TRUE(second.LockRange(10, 5));
    EXPECT_TRUE(first.UnlockRange(0, 10));
    EXPECT_TRUE(second.LockRange(0, 5));
    // A read-only file holds its range against writers too.
    EXPECT_TRUE(reader.LockRange(32, 8));
    EXPECT_FALSE(first.LockRange(36, 1));
    // An empty range is refused, and so is an offset that does not fit a signed 64-bit value.
    EXPECT_FALSE(first.LockRange(50, 0));
    EXPECT_FALSE(first.LockRange(1ULL << 63, 1));
}

// Lets the stream test see what becomes of an exception raised inside Read.
class ThrowingFile : public CFile {
public:
    UINT Read(void*, UINT) override { throw std::runtime_error("read"); }
};

TEST(MemFileTest, ReadsAtMostWhatIsLeft) {
    BYTE bytes[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    CMemFile file(bytes, sizeof bytes);
    EXPECT_EQ(file.Seek(6, FILE_BEGIN), 6u);
    BYTE out[10] = {};
    EXPECT_EQ(file.Read(out, 10), 2u);
    EXPECT_EQ(out[0], 7);
    EXPECT_EQ(out[1], 8);
    EXPECT_EQ(file.Read(out, 10), 0u);
    EXPECT_EQ(file.Read(out, 0), 0u);
    EXPECT_EQ(file.GetLength(), 8u);
    // The caller's bytes cannot grow and stay the caller's at Close.
    EXPECT_FALSE(file.SetLength(9));
    // The target would be 10, past the fixed block; the answer is 8, where the reads had already
    // left the position.
    EXPECT_EQ(file.Seek(2, FILE_END), 8u);
    EXPECT_TRUE(file.Close());
    EXPECT_EQ(bytes[7], 8);
}

TEST(MemFileTest, GrowthStepZeroRefusesToGrow) {
    CMemFile file(0);
    EXPECT_FALSE(file.Write("abc", 3));
    EXPECT_FALSE(file.SetLength(10));
    // Even moving past the block needs growth, so the position stays 0. SetLength(0) needs none
    // and succeeds.
    EXPECT_EQ(file.Seek(5, FILE_BEGIN), 0u);
    EXPECT_EQ(file.GetLength(), 0u);
    EXPECT_TRUE(file.SetLength(0));
}

TEST(MemFileTest, GrowsInStepsAndKeepsTheLengthOnSeek) {
    CMemFile file(4);
    EXPECT_FALSE(file.Write("x", 0));
    EXPECT_TRUE(file.Write("0123456789", 10));
    EXPECT_EQ(file.GetLength(), 10u);
    EXPECT_EQ(file.Seek(20, FILE_BEGIN), 20u);
    EXPECT_EQ(file.GetLength(), 10u);
    EXPECT_TRUE(file.Write("!", 1));
    EXPECT_EQ(file.GetLength(), 21u);
    EXPECT_EQ(file.Seek(-3, FILE_CURRENT), 18u);
    // 21 - 22 lies before the start, so the position stays at 18; the unknown origin below leaves
    // it there as well.
    EXPECT_EQ(file.Seek(-22, FILE_END), 18u);
    EXPECT_EQ(file.Seek(3, 9), 18u);
    EXPECT_EQ(file.Seek(8, FILE_BEGIN), 8u);
    char out[16] = {};
    EXPECT_EQ(file.Read(out, 13), 13u);
    // Bytes 8 and 9 are the old text, 10 to 19 are the gap the seek skipped, read as zeros, and
    // byte 20 is the "!": 2 + 10 + 1 = 13.
    EXPECT_EQ(std::string(out, 13), std::string("89") + std::string(10, '\0') + "!");
    EXPECT_TRUE(file.SetLength(4));
    EXPECT_EQ(file.GetPosition(), 4u);
    EXPECT_EQ(file.GetLength(), 4u);
    EXPECT_FALSE(file.SetLength(1ULL << 32));
    EXPECT_FALSE(file.LockRange(0, 1));
    EXPECT_TRUE(file.Flush());
    EXPECT_TRUE(file.Close());
    EXPECT_EQ(file.GetLength(), 0u);
    // Close also ends the growth.
    EXPECT_FALSE(file.Write("x", 1));
}

// Stands for a block grown to the top of the 32-bit range without
// allocating it.
class HugeMemFile : public CMemFile {
public:
    HugeMemFile() : CMemFile(1) {}
    BOOL GrowFile(ULONGLONG size) override {
        ++m_grows;
        return size <= 0xFFFFFFFFull;
    }
    // Tells whether a call got as far as asking for growth.
    int m_grows = 0;
};

TEST(MemFileTest, APositionAndCountPast32BitsFail) {
    HugeMemFile file;
    EXPECT_EQ(file.Seek(static_cast<LONGLONG>(0xFFFFFFF0), FILE_BEGIN), 0xFFFFFFF0u);
    EXPECT_EQ(file.m_grows, 1);
    // 0xFFFFFFF0 + 19 passes 0xFFFFFFFF. The write has to fail before GrowFile is asked, so the
    // counter stays at 1.
    EXPECT_FALSE(file.Write("0123456789abcdefXYZ", 19));
    EXPECT_EQ(file.m_grows, 1);
    EXPECT_EQ(file.Seek(0x20, FILE_CURRENT), 0xFFFFFFF0u);
    EXPECT_EQ(file.GetLength(), 0u);
}

TEST(FileStreamTest, ForwardsToTheFile) {
    CMemFile file(16);
    CFileStream stream(&file);
    struct Case {
        IID iid;
        HRESULT result;
    } cases[] = {
        {IID_IUnknown, S_OK},
        {IID_IStream, S_OK},
        {{0x0000000D, 0, 0, {0xC0, 0, 0, 0, 0, 0, 0, 0x46}}, E_NOINTERFACE},
    };
    for (const Case& c : cases) {
        // Starts non-null so that a refused query can be seen to clear it.
        void* object = &file;
        EXPECT_EQ(stream.QueryInterface(c.iid, &object), c.result);
        EXPECT_EQ(object, c.result == S_OK ? static_cast<void*>(&stream) : nullptr);
    }
    EXPECT_EQ(stream.QueryInterface(IID_IStream, nullptr), E_POINTER);
    EXPECT_EQ(stream.AddRef(), 1u);
    // The stream lives on the stack, so reaching 0 must not delete it; the calls below go on using
    // it.
    EXPECT_EQ(stream.Release(), 0u);

    ULONG count = 99;
    EXPECT_EQ(stream.Write("abcdef", 6, &count), S_OK);
    EXPECT_EQ(count, 6u);
    ULONGLONG position = 99;
    EXPECT_EQ(stream.Seek(-4, FILE_END, &position), S_OK);
    EXPECT_EQ(position, 2u);
    char out[8] = {};
    EXPECT_EQ(stream.Read(out, 8, &count), S_OK);
    EXPECT_EQ(count, 4u);
    EXPECT_STREQ(out, "cdef");
    EXPECT_EQ(stream.Read(out, 8, nullptr), S_OK);
    // CMemFile::Write answers false for zero bytes, yet the stream has to report success with a
    // count of 0.
    EXPECT_EQ(stream.Write("", 0, &count), S_OK);
    EXPECT_EQ(count, 0u);
    EXPECT_EQ(stream.Stat(nullptr, 0), E_NOTIMPL);
}

TEST(FileStreamTest, FailuresAreAnsweredNotThrown) {
    CMemFile fixed(0);
    CFileStream full(&fixed);
    ULONG count = 99;
    EXPECT_EQ(full.Write("abc", 3, &count), E_FAIL);
    // The count is overwritten on failure too; the 99 must not survive.
    EXPECT_EQ(count, 0u);

    ThrowingFile throwing;
    CFileStream failing(&throwing);
    char out[4];
    EXPECT_EQ(failing.Read(out, 4, &count), E_UNEXPECTED);

    // A stream without a file answers E_NOTIMPL instead of dereferencing null.
    CFileStream none(nullptr);
    EXPECT_EQ(none.Seek(0, FILE_BEGIN, nullptr), E_NOTIMPL);
    EXPECT_EQ(none.Read(out, 4, &count), E_NOTIMPL);
}

}  // namespace
}  // namespace Casement
