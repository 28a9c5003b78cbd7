/*
 * Runs the OS layer's file calls against real files in a temporary folder and checks their return
 * values, the last error and what is left on disk. Tests share a fixture that turns plain names
 * into backslash paths and creates files with given contents and write times. Results are checked
 * by a second route where there is one, such as stat, fcntl or the folder helper's own reads, so
 * that the layer does not vouch for itself. Many calls answer 0 for success and 1 for failure, but
 * closing, flushing, seeking, reading and writing have their own conventions. The last error is
 * often reset first, so that a stale code cannot satisfy a check.
 */
#include "Platform/QVCommon/libKal/QVOSFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "Platform/QVCommon/libKal/QVOS.h"
#include "Platform/QVCommon/libKal/QVSystemErrors.h"
#include "Testing/Support/TempDir.h"

namespace {

// Every path in these tests is handed to the OS layer with backslashes, the
// way callers written for Windows build them.
std::string Back(std::string path) {
    std::replace(path.begin(), path.end(), '/', '\\');
    return path;
}

// Asks stat directly instead of the layer. The mask drops the file type bits, so a regular file
// reads as 0640 and not 0100640. If stat fails, the test is marked failed and the zeroed struct
// gives 0.
mode_t ModeOf(const std::string& path) {
    struct stat st {};
    EXPECT_EQ(stat(path.c_str(), &st), 0) << path;
    return st.st_mode & 07777;
}

// A fixed time in the past: 2021-03-04 05:06:07.250 UTC.
constexpr uint64_t kPastMs = 1614834367250ULL;

// GoogleTest builds a new fixture object for each test, so m_dir is not shared between tests and
// they can reuse names such as "missing".
class QVOSFileTest : public ::testing::Test {
protected:
    // For calls into the layer. Direct system calls such as chmod and stat need m_dir.File
    // instead, because Linux treats a backslash as an ordinary character in a name.
    std::string Path(const std::string& name) const { return Back(m_dir.File(name)); }

    // Returns an open handle that the caller must close, with the position just after the written
    // contents. It uses EXPECT because the ASSERT macros work only in functions that return void.
    QV_OS::FileHandle Create(const std::string& name, const std::string& contents) {
        const QV_OS::FileHandle h = QV_OS::OpenFile(Path(name).c_str(), QV_OS::kFileReadWrite, 1);
        EXPECT_NE(h, QV_OS::kInvalidFileHandle);
        EXPECT_EQ(QV_OS::WriteFile(h, contents.data(), static_cast<uint32_t>(contents.size())),
                  contents.size());
        return h;
    }

    void CreateFile(const std::string& name, const std::string& contents, uint64_t writeMs) {
        const QV_OS::FileHandle h = Create(name, contents);
        // The time is set after the write, since writing would move it to the present again.
        EXPECT_EQ(QV_OS::SetFileTime(h, writeMs), 0);
        EXPECT_NE(QV_OS::CloseFile(h), 0);
    }

    qvtest::TempDir m_dir;
};

TEST_F(QVOSFileTest, OpenModesCreateEmptyOrKeep) {
    // A bad mode touches nothing.
    EXPECT_EQ(QV_OS::OpenFile(Path("bad").c_str(), 3, 1), QV_OS::kInvalidFileHandle);
    // Modes run from 0 to 2, so 3 is the first bad one. The refusal must come before the file is
    // created.
    EXPECT_FALSE(QV_OS::Exists(Path("bad").c_str()));

    // Reading a missing file fails with "file not found".
    QV_OS::SetLastError(0);
    // A read open does not create the file, unlike the other two modes below.
    EXPECT_EQ(QV_OS::OpenFile(Path("missing").c_str(), QV_OS::kFileRead, 1), QV_OS::kInvalidFileHandle);
    EXPECT_EQ(QV_OS::GetLastError(), ERROR_FILE_NOT_FOUND);

    m_dir.Write("f", "content");
    // Read-write mode keeps what is there: "content" is still 7 bytes long.
    QV_OS::FileHandle h = QV_OS::OpenFile(Path("f").c_str(), QV_OS::kFileReadWrite, 1);
    ASSERT_NE(h, QV_OS::kInvalidFileHandle);
    EXPECT_EQ(QV_OS::GetFileSize(h), 7);
    QV_OS::CloseFile(h);

    // Write mode empties the existing file, so the size falls from 7 to 0.
    h = QV_OS::OpenFile(Path("f").c_str(), QV_OS::kFileWrite, 1);
    ASSERT_NE(h, QV_OS::kInvalidFileHandle);
    EXPECT_EQ(QV_OS::GetFileSize(h), 0);
    // A write handle cannot read.
    char byte;
    EXPECT_EQ(QV_OS::ReadFile(h, &byte, 1), 0u);
    QV_OS::CloseFile(h);

    // The last argument is 0 here and 1 in the calls above; a missing file is created and the
    // handle starts close-on-exec with either value.
    h = QV_OS::OpenFile(Path("new").c_str(), QV_OS::kFileReadWrite, 0);
    ASSERT_NE(h, QV_OS::kInvalidFileHandle);
    // Every handle starts close-on-exec; SetCloseOnExec hands inheritance back.
    EXPECT_NE(fcntl(h, F_GETFD) & FD_CLOEXEC, 0);
    EXPECT_EQ(QV_OS::SetCloseOnExec(h, 0), 0);
    EXPECT_EQ(fcntl(h, F_GETFD) & FD_CLOEXEC, 0);
    EXPECT_EQ(QV_OS::SetCloseOnExec(h, 1), 0);
    EXPECT_NE(fcntl(h, F_GETFD) & FD_CLOEXEC, 0);
    QV_OS::CloseFile(h);
}

// On Linux a plain open for reading succeeds on a folder, so at least mode 0 needs a check by the
// layer itself. All three modes must report the same error.
TEST_F(QVOSFileTest, FolderNeverOpensAsFile) {
    ASSERT_EQ(QV_OS::MakeDirectory(Path("folder").c_str()), 0);
    for (int mode = 0; mode <= 2; ++mode) {
        QV_OS::SetLastError(0);
        EXPECT_EQ(QV_OS::OpenFile(Path("folder").c_str(), mode, 1), QV_OS::kInvalidFileHandle) << mode;
        EXPECT_EQ(QV_OS::GetLastError(), ERROR_ACCESS_DENIED) << mode;
    }
    EXPECT_TRUE(QV_OS::IsDirectory(Path("folder").c_str()));
    // Deleting as a file must fail and leave the folder in place, or the RemoveDirectory below
    // would have nothing to remove.
    EXPECT_NE(QV_OS::DeleteFile(Path("folder").c_str()), 0);
    EXPECT_EQ(QV_OS::RemoveDirectory(Path("folder").c_str()), 0);
    EXPECT_FALSE(QV_OS::Exists(Path("folder").c_str()));
}

// Follows one handle through writes, seeks and size changes. Each step depends on the position and
// length left by the one before, so the order matters.
TEST_F(QVOSFileTest, WriteSeekTruncateRead) {
    // The last argument 1 marks data.bin as a file name, so just sub and sub/deeper are made and
    // the open below can create the file.
    ASSERT_EQ(QV_OS::MakeDirectories(Path("sub/deeper/data.bin").c_str(), 1), 0);
    const QV_OS::FileHandle h =
        QV_OS::OpenFile(Path("sub/deeper/data.bin").c_str(), QV_OS::kFileReadWrite, 1);
    ASSERT_NE(h, QV_OS::kInvalidFileHandle);
    EXPECT_EQ(QV_OS::WriteFile(h, "", 0), 0u);
    EXPECT_EQ(QV_OS::WriteFile(h, "hello world", 11), 11u);
    // The file is read by name while the handle is still open, so written bytes must not wait in a
    // buffer inside the process.
    EXPECT_EQ(m_dir.Read("sub/deeper/data.bin"), "hello world");

    // Origins run from 0 to 2; 3 is refused with -1.
    EXPECT_EQ(QV_OS::Seek(h, 0, 3), -1);
    // Five bytes back from the end of 11 is offset 6, where "world" starts.
    EXPECT_EQ(QV_OS::Seek(h, -5, QV_OS::kSeekEnd), 6);
    char text[16] = {};
    // Asks for 16 bytes and gets the 5 that remain. The array starts zeroed, which supplies the
    // terminator for the string comparison.
    EXPECT_EQ(QV_OS::ReadFile(h, text, sizeof text), 5u);
    EXPECT_STREQ(text, "world");
    // At the end of the file a read gives 0 bytes.
    EXPECT_EQ(QV_OS::ReadFile(h, text, sizeof text), 0u);
    // The position is 11, so 20 bytes back would be -9, before the start of the file.
    EXPECT_EQ(QV_OS::Seek(h, -20, QV_OS::kSeekCurrent), -1);

    // The size is read without moving the position.
    EXPECT_EQ(QV_OS::Seek(h, 3, QV_OS::kSeekBegin), 3);
    EXPECT_EQ(QV_OS::GetFileSize(h), 11);
    // Seeking by 0 from the current position is how the position is read.
    EXPECT_EQ(QV_OS::Seek(h, 0, QV_OS::kSeekCurrent), 3);

    // Truncation keeps the position, even past the new end.
    EXPECT_EQ(QV_OS::Seek(h, 8, QV_OS::kSeekBegin), 8);
    // Returns the new length. The position stays at 8 although the file now ends at 5.
    EXPECT_EQ(QV_OS::TruncateFile(h, 5), 5);
    EXPECT_EQ(QV_OS::Seek(h, 0, QV_OS::kSeekCurrent), 8);
    EXPECT_EQ(m_dir.Read("sub/deeper/data.bin"), "hello");
    // Truncating to a larger size extends the file, and the two new bytes read as zero. The
    // expected string needs its explicit length of 7, or it would stop at the first zero byte.
    EXPECT_EQ(QV_OS::TruncateFile(h, 7), 7);
    EXPECT_EQ(m_dir.Read("sub/deeper/data.bin"), std::string("hello\0\0", 7));

    EXPECT_EQ(QV_OS::Seek(h, 2, QV_OS::kSeekBegin), 2);
    // Cuts the file at the current position, which is why the seek to 2 comes first: 7 bytes
    // become 2.
    EXPECT_EQ(QV_OS::SetEndOfFile(h), 0);
    EXPECT_EQ(QV_OS::GetFileSize(h), 2);
    // Success is 1 here and non-zero for CloseFile, the reverse of calls such as SetEndOfFile,
    // which answer 0.
    EXPECT_EQ(QV_OS::FlushFile(h), 1);
    EXPECT_NE(QV_OS::CloseFile(h), 0);
    // Closing again reports failure. This relies on nothing having been opened in between: the
    // handle is a file descriptor, and a reused number would close some other file.
    EXPECT_EQ(QV_OS::CloseFile(h), 0);
}

TEST_F(QVOSFileTest, ChecksumsWholeFileAndRanges) {
    QV_OS::FileHandle h = Create("empty", "");
    // Starts at a value other than 0, so that the 0 expected for an empty file must have been
    // stored by the call.
    uint32_t crc = 77;
    EXPECT_EQ(QV_OS::ChecksumFile(h, &crc), 0);
    EXPECT_EQ(crc, 0u);
    QV_OS::CloseFile(h);

    h = Create("abc", "abc");
    // Moves off the start on purpose: the checksum must still cover all three bytes and then put
    // the position back at 1.
    EXPECT_EQ(QV_OS::Seek(h, 1, QV_OS::kSeekBegin), 1);
    EXPECT_EQ(QV_OS::ChecksumFile(h, &crc), 0);
    EXPECT_EQ(crc, 0xCA6598D0u);
    EXPECT_EQ(QV_OS::Seek(h, 0, QV_OS::kSeekCurrent), 1);

    EXPECT_EQ(QV_OS::ChecksumFileRange(h, 0, 3, &crc), 0);
    EXPECT_EQ(crc, 0xCA6598D0u);
    crc = 12345;
    // Offset 1 plus length 3 ends at 4, past the 3 bytes of the file. The call fails and must
    // leave the caller's value alone.
    EXPECT_EQ(QV_OS::ChecksumFileRange(h, 1, 3, &crc), 1);
    EXPECT_EQ(crc, 12345u);
    EXPECT_EQ(QV_OS::Seek(h, 0, QV_OS::kSeekCurrent), 1);
    QV_OS::CloseFile(h);

    // Longer than one 8192-byte block: the register runs on across blocks.
    std::string big(20000, 'x');
    // The bytes run 0, 7, 14 and so on, wrapping at 256. The 20000 bytes make two full blocks and
    // a last one of 3616.
    for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 7);
    h = Create("big", big);
    uint32_t whole = 0;
    EXPECT_EQ(QV_OS::ChecksumFile(h, &whole), 0);
    uint32_t head = 0;
    // A range that covers the whole file must agree with the whole-file call.
    EXPECT_EQ(QV_OS::ChecksumFileRange(h, 0, 20000, &head), 0);
    EXPECT_EQ(head, whole);
    // Ends 1808 bytes into the second block, so the range has to stop in the middle of a block.
    EXPECT_EQ(QV_OS::ChecksumFileRange(h, 0, 10000, &head), 0);
    EXPECT_NE(head, whole);
    QV_OS::CloseFile(h);
}

// A plain POSIX rename silently replaces an existing file, so refusing the taken name is a promise
// of the layer. A refused move must leave both files as they were.
TEST_F(QVOSFileTest, MoveNeverReplacesTarget) {
    m_dir.Write("a", "first");
    m_dir.Write("b", "second");
    QV_OS::SetLastError(0);
    EXPECT_EQ(QV_OS::MoveFile(Path("a").c_str(), Path("b").c_str()), 1);
    EXPECT_EQ(QV_OS::GetLastError(), ERROR_ALREADY_EXISTS);
    EXPECT_EQ(m_dir.Read("a"), "first");
    EXPECT_EQ(m_dir.Read("b"), "second");

    EXPECT_EQ(QV_OS::MoveFile(Path("a").c_str(), Path("c").c_str()), 0);
    EXPECT_FALSE(QV_OS::Exists(Path("a").c_str()));
    EXPECT_EQ(m_dir.Read("c"), "first");

    // Folders move too.
    ASSERT_EQ(QV_OS::MakeDirectories(Path("d1/inner").c_str(), 0), 0);
    EXPECT_EQ(QV_OS::MoveFile(Path("d1").c_str(), Path("d2").c_str()), 0);
    EXPECT_TRUE(QV_OS::IsDirectory(Path("d2/inner").c_str()));
    // A missing source fails with the same return value as a taken target; only the last error
    // could tell them apart.
    EXPECT_EQ(QV_OS::MoveFile(Path("missing").c_str(), Path("z").c_str()), 1);
}

// The counterpart of MoveFile: an existing file is replaced as part of the move, and the source
// name is gone afterwards.
TEST_F(QVOSFileTest, ReplaceMovesOverAnExistingTarget) {
    m_dir.Write("new", "fresh");
    m_dir.Write("old", "stale and longer");
    EXPECT_EQ(QV_OS::ReplaceFile(Path("new").c_str(), Path("old").c_str()), 0);
    EXPECT_FALSE(QV_OS::Exists(Path("new").c_str()));
    EXPECT_EQ(m_dir.Read("old"), "fresh");

    // A missing target is a plain move; a missing source fails and keeps the target.
    EXPECT_EQ(QV_OS::ReplaceFile(Path("old").c_str(), Path("gone").c_str()), 0);
    EXPECT_EQ(m_dir.Read("gone"), "fresh");
    QV_OS::SetLastError(0);
    // The source "old" was moved away just above, so the call fails on it and "gone" must keep its
    // contents.
    EXPECT_EQ(QV_OS::ReplaceFile(Path("old").c_str(), Path("gone").c_str()), 1);
    EXPECT_EQ(QV_OS::GetLastError(), ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(m_dir.Read("gone"), "fresh");

    // A file never replaces a folder.
    ASSERT_EQ(QV_OS::MakeDirectory(Path("dir").c_str()), 0);
    EXPECT_EQ(QV_OS::ReplaceFile(Path("gone").c_str(), Path("dir").c_str()), 1);
    EXPECT_TRUE(QV_OS::IsDirectory(Path("dir").c_str()));
    EXPECT_EQ(m_dir.Read("gone"), "fresh");
}

// Shows that the hook runs before the rename: when it returns an errno value, the call fails with
// that error and neither file changes.
TEST_F(QVOSFileTest, ReplaceSeamFailsTheMoveBeforeAnythingIsRenamed) {
    // Refuses the first replacement as if the disk were full and lets later ones go ahead,
    // recording the paths of each call.
    struct FailingSeam : QV_OS::ReplaceFileSeam {
        int BeforeReplace(const char* oldPath, const char* newPath) override {
            seen.emplace_back(std::string(oldPath) + " > " + newPath);
            // The call has already been recorded, so the size is 1 during the first one.
            return seen.size() == 1 ? ENOSPC : 0;
        }
        std::vector<std::string> seen;
    } seam;
    m_dir.Write("a.tmp", "new");
    m_dir.Write("a", "old");
    // Installing a hook returns the one before it; null shows that none was left behind by another
    // test.
    ASSERT_EQ(QV_OS::SetReplaceFileSeam(&seam), nullptr);
    QV_OS::SetLastError(0);
    EXPECT_EQ(QV_OS::ReplaceFile(Path("a.tmp").c_str(), Path("a").c_str()), 1);
    EXPECT_EQ(errno, ENOSPC);
    // One failure shows in two forms: errno keeps ENOSPC and the last error holds its Windows
    // counterpart.
    EXPECT_EQ(QV_OS::GetLastError(), ERROR_DISK_FULL);
    EXPECT_EQ(m_dir.Read("a"), "old");
    EXPECT_EQ(m_dir.Read("a.tmp"), "new");

    EXPECT_EQ(QV_OS::ReplaceFile(Path("a.tmp").c_str(), Path("a").c_str()), 0);
    // The hook is a local object, so it must be taken out before the test returns, or the layer
    // would keep a pointer to a dead object. The checks since its installation use EXPECT, which
    // does not return early and skip this step.
    EXPECT_EQ(QV_OS::SetReplaceFileSeam(nullptr), &seam);
    EXPECT_EQ(m_dir.Read("a"), "new");
    // The seam sees the kernel's form of both paths.
    ASSERT_EQ(seam.seen.size(), 2u);
    // The calls passed backslashes, but the hook receives forward slashes.
    EXPECT_EQ(seam.seen[0], m_dir.File("a.tmp") + " > " + m_dir.File("a"));
}

// A rename cannot cross file systems, so MoveFile has to copy and then delete, while ReplaceFile
// refuses. The test needs /dev/shm and the temporary folder to be on different devices.
TEST_F(QVOSFileTest, MoveAcrossFileSystemsCopiesAndDeletes) {
    // A writable array, because mkdtemp fills in the six X characters in place.
    char other[] = "/dev/shm/qvmoveXXXXXX";
    struct stat shm {};
    struct stat here {};
    // mkdtemp comes last, so the extra folder is created only once the other conditions hold and a
    // skipped test leaves nothing behind.
    if (stat("/dev/shm", &shm) != 0 || stat(m_dir.Path().c_str(), &here) != 0 ||
        shm.st_dev == here.st_dev || mkdtemp(other) == nullptr) {
        GTEST_SKIP() << "no second file system to move across";
    }
    const std::string source = std::string(other) + "/moved";
    {
        const QV_OS::FileHandle h = QV_OS::OpenFile(source.c_str(), QV_OS::kFileWrite, 1);
        ASSERT_NE(h, QV_OS::kInvalidFileHandle);
        EXPECT_EQ(QV_OS::WriteFile(h, "across", 6), 6u);
        EXPECT_EQ(QV_OS::SetFileTime(h, kPastMs), 0);
        QV_OS::CloseFile(h);
        // Changing the mode after setting the time is harmless, since chmod does not alter the
        // write time.
        ASSERT_EQ(chmod(source.c_str(), 0640), 0);
    }
    m_dir.Write("taken", "keep");
    // The copying route must honour the same rule as a rename: a taken name is refused.
    EXPECT_EQ(QV_OS::MoveFile(source.c_str(), Path("taken").c_str()), 1);
    EXPECT_EQ(m_dir.Read("taken"), "keep");
    // The replacing move never copies: it fails and leaves both names.
    QV_OS::SetLastError(0);
    EXPECT_EQ(QV_OS::ReplaceFile(source.c_str(), Path("taken").c_str()), 1);
    EXPECT_EQ(QV_OS::GetLastError(), ERROR_NOT_SAME_DEVICE);
    EXPECT_EQ(m_dir.Read("taken"), "keep");
    EXPECT_TRUE(QV_OS::Exists(source.c_str()));

    // Contents, mode and write time must all be carried over, and the source deleted, so that the
    // caller sees no difference from a rename.
    EXPECT_EQ(QV_OS::MoveFile(source.c_str(), Path("arrived").c_str()), 0);
    EXPECT_FALSE(QV_OS::Exists(source.c_str()));
    EXPECT_EQ(m_dir.Read("arrived"), "across");
    EXPECT_EQ(ModeOf(m_dir.File("arrived")), 0640u);
    QV_OS::FileTimes times;
    ASSERT_EQ(QV_OS::GetFileTimesByPath(Path("arrived").c_str(), &times), 0);
    EXPECT_EQ(times.lastWrite, kPastMs);
    // rmdir removes only an empty folder, which this is once the move has taken its one file away.
    rmdir(other);
}

// The source and the old target differ in length, mode and write time, so each property found on
// the copy must have come from the source.
TEST_F(QVOSFileTest, CopyKeepsModeAndWriteTimeAndReplacesTarget) {
    CreateFile("src", "payload", kPastMs);
    ASSERT_EQ(chmod(m_dir.File("src").c_str(), 0750), 0);
    // At 22 bytes this is longer than the 7-byte payload; without truncation its tail would remain
    // after the copy.
    m_dir.Write("dst", "old and longer content");
    ASSERT_EQ(chmod(m_dir.File("dst").c_str(), 0600), 0);

    ASSERT_EQ(QV_OS::CopyFile(Path("src").c_str(), Path("dst").c_str()), 0);
    EXPECT_EQ(m_dir.Read("dst"), "payload");
    // The mode given to open has no effect on a file that already exists, so the copy must set
    // 0750 explicitly.
    EXPECT_EQ(ModeOf(m_dir.File("dst")), 0750u);
    QV_OS::FileTimes times;
    ASSERT_EQ(QV_OS::GetFileTimesByPath(Path("dst").c_str(), &times), 0);
    EXPECT_EQ(times.lastWrite, kPastMs);

    ASSERT_EQ(QV_OS::CopyFile(Path("src").c_str(), Path("fresh").c_str()), 0);
    EXPECT_EQ(m_dir.Read("fresh"), "payload");
    EXPECT_EQ(ModeOf(m_dir.File("fresh")), 0750u);
}

// Emptying the target of a copy onto itself would destroy the source, so the call must compare the
// files themselves and not the spelling of their paths.
TEST_F(QVOSFileTest, CopyRefusesItselfAndFolders) {
    m_dir.Write("self", "keep me");
    // The same file under another spelling of its path.
    EXPECT_EQ(QV_OS::CopyFile(Path("self").c_str(), Path("./self").c_str()), 1);
    EXPECT_EQ(QV_OS::GetLastError(), ERROR_SHARING_VIOLATION);
    EXPECT_EQ(m_dir.Read("self"), "keep me");

    ASSERT_EQ(QV_OS::MakeDirectory(Path("dir").c_str()), 0);
    EXPECT_EQ(QV_OS::CopyFile(Path("dir").c_str(), Path("copy").c_str()), 1);
    // A refused copy must not leave an empty target behind.
    EXPECT_FALSE(QV_OS::Exists(Path("copy").c_str()));
    EXPECT_EQ(QV_OS::CopyFile(Path("missing").c_str(), Path("copy").c_str()), 1);
}

// Both handles belong to one process. Classic POSIX record locks are owned by the process and
// would let the second one through, so the lock has to belong to the open file.
TEST_F(QVOSFileTest, SecondHandleCannotTakeHeldLock) {
    m_dir.Write("locked", "0123456789");
    const QV_OS::FileHandle first = QV_OS::OpenFile(Path("locked").c_str(), QV_OS::kFileReadWrite, 1);
    const QV_OS::FileHandle second = QV_OS::OpenFile(Path("locked").c_str(), QV_OS::kFileReadWrite, 1);
    ASSERT_NE(first, QV_OS::kInvalidFileHandle);
    ASSERT_NE(second, QV_OS::kInvalidFileHandle);

    uint64_t length = 0;
    // The call reports the length it locked, here the file's 10 bytes, and UnlockFile must be
    // given the same value.
    ASSERT_EQ(QV_OS::LockFile(first, &length, 0), 0);
    EXPECT_EQ(length, 10u);

    uint64_t otherLength = 0;
    QV_OS::SetLastError(0);
    EXPECT_EQ(QV_OS::LockFile(second, &otherLength, 0), 1);
    EXPECT_EQ(QV_OS::GetLastError(), ERROR_LOCK_VIOLATION);

    // A read-only handle's lock conflicts with the writer's too.
    const QV_OS::FileHandle reader = QV_OS::OpenFile(Path("locked").c_str(), QV_OS::kFileRead, 1);
    EXPECT_EQ(QV_OS::LockFile(reader, &otherLength, 0), 1);

    EXPECT_EQ(QV_OS::UnlockFile(first, length), 0);
    EXPECT_EQ(QV_OS::LockFile(second, &otherLength, 0), 0);
    // The roles are now swapped: with the second handle holding the lock, the first is refused.
    EXPECT_EQ(QV_OS::LockFile(first, &length, 0), 1);
    EXPECT_EQ(QV_OS::UnlockFile(second, otherLength), 0);

    QV_OS::CloseFile(reader);
    QV_OS::CloseFile(first);
    QV_OS::CloseFile(second);
}

// A length of 0 must still exclude other handles, even though there are no bytes to cover.
TEST_F(QVOSFileTest, EmptyFileLocksWholeRange) {
    m_dir.Write("empty", "");
    const QV_OS::FileHandle first = QV_OS::OpenFile(Path("empty").c_str(), QV_OS::kFileReadWrite, 1);
    const QV_OS::FileHandle second = QV_OS::OpenFile(Path("empty").c_str(), QV_OS::kFileReadWrite, 1);
    uint64_t length = 99;
    ASSERT_EQ(QV_OS::LockFile(first, &length, 0), 0);
    EXPECT_EQ(length, 0u);
    EXPECT_EQ(QV_OS::LockFile(second, &length, 0), 1);
    // Passes the 0 that the first lock reported, not the variable, which has since been handed to
    // the refused call.
    EXPECT_EQ(QV_OS::UnlockFile(first, 0), 0);
    EXPECT_EQ(QV_OS::LockFile(second, &length, 0), 0);
    QV_OS::CloseFile(first);
    QV_OS::CloseFile(second);
}

// Times are in milliseconds, and kPastMs includes 250 ms, so a layer that kept whole seconds would
// fail here.
TEST_F(QVOSFileTest, FileTimesSetReadAndTouch) {
    const QV_OS::FileHandle h = Create("timed", "x");
    ASSERT_EQ(QV_OS::SetFileTime(h, kPastMs), 0);
    QV_OS::FileTimes times;
    ASSERT_EQ(QV_OS::GetFileTimes(h, &times), 0);
    EXPECT_EQ(times.lastWrite, kPastMs);
    EXPECT_NE(times.creation, 0u);
    QV_OS::CloseFile(h);

    // Converted from seconds to milliseconds, less one second, because file timestamps can lag
    // slightly behind the clock.
    const uint64_t before = static_cast<uint64_t>(time(nullptr) - 1) * 1000;
    ASSERT_EQ(QV_OS::TouchFile(Path("timed").c_str()), 0);
    ASSERT_EQ(QV_OS::GetFileTimesByPath(Path("timed").c_str(), &times), 0);
    EXPECT_GE(times.lastWrite, before);
    EXPECT_EQ(m_dir.Read("timed"), "x");

    // Touching a missing file creates it empty.
    ASSERT_EQ(QV_OS::TouchFile(Path("touched").c_str()), 0);
    EXPECT_EQ(m_dir.Read("touched"), "");
    EXPECT_EQ(QV_OS::GetFileTimesByPath(Path("nothing").c_str(), &times), 1);
}

// Between one thread's check for a folder and its mkdir, another may have made it. That must count
// as success, so all six threads expect 0. Forty rounds with new folder names give the overlap
// many chances to occur.
TEST_F(QVOSFileTest, MakeDirectoriesSucceedsWhileOtherThreadsMakeTheSameFolders) {
    for (int round = 0; round < 40; ++round) {
        const std::string path = Path("race" + std::to_string(round) + "/a/b/c/file.bin");
        // Starts at -1, so a thread that stored no result would count as a failure.
        std::vector<int> results(6, -1);
        std::vector<std::thread> threads;
        for (size_t t = 0; t < results.size(); ++t) {
            // The index is captured by value because the loop changes it. Each thread writes its
            // own element, so no lock is needed.
            threads.emplace_back([&, t] { results[t] = QV_OS::MakeDirectories(path.c_str(), 1); });
        }
        // All threads are joined before the first ASSERT, which may return early; destroying a
        // joinable thread would end the program.
        for (std::thread& thread : threads) thread.join();
        for (int result : results) ASSERT_EQ(0, result) << path;
    }
}

TEST_F(QVOSFileTest, MakeDirectoriesStopsBeforeFileName) {
    ASSERT_EQ(QV_OS::MakeDirectories(Path("a/b/c.txt").c_str(), 1), 0);
    EXPECT_TRUE(QV_OS::IsDirectory(Path("a/b").c_str()));
    EXPECT_FALSE(QV_OS::Exists(Path("a/b/c.txt").c_str()));

    // With 0 the last part is a folder like the others, so c.txt itself becomes one.
    ASSERT_EQ(QV_OS::MakeDirectories(Path("a/b/c.txt").c_str(), 0), 0);
    EXPECT_TRUE(QV_OS::IsDirectory(Path("a/b/c.txt").c_str()));

    m_dir.Write("file", "in the way");
    // A plain file in the middle of the path cannot be passed through, so the call fails.
    EXPECT_EQ(QV_OS::MakeDirectories(Path("file/x").c_str(), 0), 1);
}

TEST_F(QVOSFileTest, MakeTempNameFillsTemplate) {
    // Five X characters and the terminator: one X short of the six that a template must end with.
    char tooSmall[6] = "XXXXX";
    EXPECT_EQ(QV_OS::MakeTempName(tooSmall, sizeof tooSmall), 1);

    std::string name = Path("tmpXXXXXX");
    std::set<std::string> seen;
    for (int i = 0; i < 5; ++i) {
        // The call overwrites the X characters in place, so each turn needs a new copy of the
        // template.
        std::string buffer = name;
        ASSERT_EQ(QV_OS::MakeTempName(buffer.data(), buffer.size() + 1), 0);
        EXPECT_EQ(buffer.compare(0, buffer.size() - 6, name, 0, name.size() - 6), 0);
        EXPECT_NE(buffer.substr(buffer.size() - 6), "XXXXXX") << buffer;
        // The call only picks a name and does not create the file.
        EXPECT_FALSE(QV_OS::Exists(buffer.c_str()));
        seen.insert(buffer);
    }
    // As no file is created, a name may come up twice, so just two different names among the five
    // are required.
    EXPECT_GT(seen.size(), 1u);

    std::string noXs = Path("tmp123456");
    // The size is right here, but the last six characters are not X.
    EXPECT_EQ(QV_OS::MakeTempName(noXs.data(), noXs.size() + 1), 1);
    // The size counts the terminator: one less is refused.
    std::string exact = name;
    EXPECT_EQ(QV_OS::MakeTempName(exact.data(), exact.size()), 1);
}

// Clearing takes the write bit from everyone: 0764 becomes 0544. Setting gives it back to the
// owner alone, so the result is 0744 and not the original mode.
TEST_F(QVOSFileTest, SetWritableChangesWriteBitsOnly) {
    m_dir.Write("perm", "x");
    ASSERT_EQ(chmod(m_dir.File("perm").c_str(), 0764), 0);
    ASSERT_EQ(QV_OS::SetWritable(Path("perm").c_str(), 0), 0);
    EXPECT_EQ(ModeOf(m_dir.File("perm")), 0544u);
    ASSERT_EQ(QV_OS::SetWritable(Path("perm").c_str(), 1), 0);
    EXPECT_EQ(ModeOf(m_dir.File("perm")), 0744u);
    EXPECT_EQ(QV_OS::SetWritable(Path("missing").c_str(), 1), 1);
}

// Each read bit brings the execute bit of the same class: 0640 has read for owner and group, which
// adds 0110 and gives 0750. With no read bit, 0200 stays as it is.
TEST_F(QVOSFileTest, SetExecutableAddsExecuteWhereReadIsSet) {
    struct Case {
        unsigned before;
        unsigned after;
    };
    // Keep 0404 last: it leaves the owner without write permission, and the next turn would have
    // to write to the same file.
    const Case cases[] = {{0644, 0755}, {0600, 0700}, {0640, 0750}, {0200, 0200}, {0755, 0755}, {0404, 0505}};
    for (const Case& c : cases) {
        m_dir.Write("exe", "x");
        ASSERT_EQ(chmod(m_dir.File("exe").c_str(), c.before), 0);
        EXPECT_EQ(QV_OS::SetExecutable(Path("exe").c_str()), 0);
        EXPECT_EQ(ModeOf(m_dir.File("exe")), c.after) << std::oct << c.before;
    }
    EXPECT_EQ(QV_OS::SetExecutable(Path("missing").c_str()), 1);
}

TEST_F(QVOSFileTest, FindReportsAttributesAndMatchesWithoutCase) {
    m_dir.Write("Alpha.LOG", "12345");
    m_dir.Write("beta.log", "");
    m_dir.Write("README", "");
    m_dir.Write(".hidden", "");
    ASSERT_EQ(chmod(m_dir.File("README").c_str(), 0444), 0);
    ASSERT_EQ(QV_OS::MakeDirectory(Path("sub").c_str()), 0);

    // Collects the names of one search. FindNext frees the record when it returns null, so a loop
    // that runs to the end needs no FindClose.
    auto names = [&](const std::string& pattern) {
        std::set<std::string> found;
        for (QV_OS::FindRecord* r = QV_OS::FindFirst(Path(pattern).c_str()); r != nullptr;
             r = QV_OS::FindNext(r)) {
            // Linux file systems commonly limit a name to 255 bytes, so 300 leaves room for the
            // terminator.
            char name[300];
            QV_OS::FindGetName(r, name, sizeof name);
            found.insert(name);
        }
        return found;
    };
    using Names = std::set<std::string>;
    // As on Windows, "*.*" also matches names without a dot, such as README, and the two folder
    // entries are reported too.
    EXPECT_EQ(names("*.*"), (Names{".", "..", "Alpha.LOG", "beta.log", "README", ".hidden", "sub"}));
    EXPECT_EQ(names("*.log"), (Names{"Alpha.LOG", "beta.log"}));
    // The question mark stands for exactly one character, here the b of beta.log.
    EXPECT_EQ(names("?ETA.*"), (Names{"beta.log"}));
    EXPECT_EQ(names("readme"), (Names{"README"}));
    EXPECT_EQ(names("*.none"), Names{});
    EXPECT_EQ(QV_OS::FindFirst(Path("nofolder/*").c_str()), nullptr);
    EXPECT_EQ(QV_OS::FindFirst(nullptr), nullptr);

    QV_OS::FindRecord* r = QV_OS::FindFirst(Path("alpha.log").c_str());
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(QV_OS::FindGetData(r)->size, 5u);
    EXPECT_EQ(QV_OS::FindIsDirectory(r), 0);
    EXPECT_EQ(QV_OS::FindIsHidden(r), 0);
    EXPECT_EQ(QV_OS::FindIsReadOnly(r), 0);
    EXPECT_NE(QV_OS::FindGetWriteTime(r), 0u);
    EXPECT_EQ(QV_OS::FindNext(r), nullptr);  // frees the record

    r = QV_OS::FindFirst(Path("README").c_str());
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(QV_OS::FindIsReadOnly(r), 1);
    // A search abandoned before its end still owns its record and must be closed.
    QV_OS::FindClose(r);
    r = QV_OS::FindFirst(Path(".hidden").c_str());
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(QV_OS::FindIsHidden(r), 1);
    QV_OS::FindClose(r);
    r = QV_OS::FindFirst(Path("sub").c_str());
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(QV_OS::FindIsDirectory(r), 1);
    QV_OS::FindClose(r);
    // Null is accepted by both calls, so a caller need not check a search that found nothing.
    QV_OS::FindClose(nullptr);
    EXPECT_EQ(QV_OS::FindNext(nullptr), nullptr);
}

TEST_F(QVOSFileTest, DirectoryWalkSeesEveryEntryOnce) {
    m_dir.Write("one", "");
    m_dir.Write("two", "");
    // The folder is given without a trailing separator, with a backslash and with a slash; each
    // must list the same entries.
    for (const std::string& spelling : {Back(m_dir.Path()), Back(m_dir.Path()) + "\\",
                                        m_dir.Path() + "/"}) {
        QV_OS::DirHandle* dir = QV_OS::OpenDir(spelling.c_str());
        ASSERT_NE(dir, nullptr) << spelling;
        // A multiset keeps duplicates, so an entry reported twice would fail the comparison.
        std::multiset<std::string> names;
        while (QV_OS::DirEntry* entry = QV_OS::ReadDir(dir)) {
            names.insert(entry->name);
            EXPECT_STREQ(entry->name, entry->findData.name);
        }
        // Null alone does not say why the walk stopped; ENOENT marks the normal end. It is checked
        // at once, before another call can change errno.
        EXPECT_EQ(errno, ENOENT);
        EXPECT_EQ(names, (std::multiset<std::string>{".", "..", "one", "two"})) << spelling;
        // A finished walk answers EBADF.
        EXPECT_EQ(QV_OS::ReadDir(dir), nullptr);
        EXPECT_EQ(errno, EBADF);
        // Reaching the end does not close the handle, so CloseDir is still required and succeeds.
        EXPECT_EQ(QV_OS::CloseDir(dir), 0);
    }

    errno = 0;
    EXPECT_EQ(QV_OS::OpenDir(Path("missing").c_str()), nullptr);
    EXPECT_EQ(errno, ENOENT);
    EXPECT_EQ(QV_OS::ReadDir(nullptr), nullptr);
    EXPECT_EQ(errno, EBADF);
    EXPECT_EQ(QV_OS::CloseDir(nullptr), -1);
    EXPECT_EQ(errno, EBADF);

    // A walk closed before its end frees everything as well.
    QV_OS::DirHandle* dir = QV_OS::OpenDir(m_dir.Path().c_str());
    ASSERT_NE(dir, nullptr);
    EXPECT_NE(QV_OS::ReadDir(dir), nullptr);
    EXPECT_EQ(QV_OS::CloseDir(dir), 0);
}

// The limit includes files exactly at that time, and the result is the number of files deleted.
// Matching respects case here, unlike FindFirst.
TEST_F(QVOSFileTest, DeleteOldFilesKeepsNewerAndOthers) {
    const uint64_t limit = kPastMs + 1000;
    CreateFile("Game.Log.1", "", kPastMs - 5000);
    CreateFile("Game.Log.2", "", limit);  // exactly at the limit: deleted
    CreateFile("Game.Log.3", "", limit + 1);
    CreateFile("game.log.4", "", kPastMs);  // other case: no match
    CreateFile("Other.txt", "", kPastMs);
    ASSERT_EQ(QV_OS::MakeDirectory(Path("Game.Log.dir").c_str()), 0);

    // The pattern may begin with the folder.
    const std::string folder = Back(m_dir.Path());
    // Game.Log.1 and Game.Log.2 are deleted, giving 2; Game.Log.3 is newer than the limit by one
    // millisecond.
    EXPECT_EQ(QV_OS::DeleteOldFiles(folder.c_str(), (folder + "\\Game.Log.*").c_str(), limit), 2);
    EXPECT_FALSE(QV_OS::Exists(Path("Game.Log.1").c_str()));
    EXPECT_FALSE(QV_OS::Exists(Path("Game.Log.2").c_str()));
    EXPECT_TRUE(QV_OS::Exists(Path("Game.Log.3").c_str()));
    EXPECT_TRUE(QV_OS::Exists(Path("game.log.4").c_str()));
    EXPECT_TRUE(QV_OS::IsDirectory(Path("Game.Log.dir").c_str()));

    // An exact name deletes that file only.
    EXPECT_EQ(QV_OS::DeleteOldFiles(folder.c_str(), "Other.tx", limit), 0);
    EXPECT_EQ(QV_OS::DeleteOldFiles(folder.c_str(), "Other.txt", limit), 1);
    EXPECT_FALSE(QV_OS::Exists(Path("Other.txt").c_str()));
    EXPECT_EQ(QV_OS::DeleteOldFiles(Path("missing").c_str(), "*", limit), 0);
}

TEST_F(QVOSFileTest, DiskFreeSpace) {
    EXPECT_GT(QV_OS::GetDiskFreeSpace(Back(m_dir.Path()).c_str()), 0u);
    // A path that does not exist gives 0, so a caller cannot tell it from a full disk by this
    // value.
    EXPECT_EQ(QV_OS::GetDiskFreeSpace(Path("missing/deeper").c_str()), 0u);
    EXPECT_GT(QV_OS::GetProgramDiskFreeSpace(), 0u);
}

// The numbers are the same ones OpenFile and Seek take; anything outside 0 to 2 gets a fixed name
// instead of a null pointer.
TEST(QVOSFileNames, ModeAndOriginNames) {
    EXPECT_STREQ(QV_OS::FileModeName(0), "READ");
    EXPECT_STREQ(QV_OS::FileModeName(1), "WRITE");
    EXPECT_STREQ(QV_OS::FileModeName(2), "READ-WRITE");
    EXPECT_STREQ(QV_OS::FileModeName(3), "UNKNOWN");
    EXPECT_STREQ(QV_OS::SeekOriginName(0), "BEGINNING");
    EXPECT_STREQ(QV_OS::SeekOriginName(1), "CURRENT");
    EXPECT_STREQ(QV_OS::SeekOriginName(2), "END");
    EXPECT_STREQ(QV_OS::SeekOriginName(-1), "UNKNOWN");
}

}  // namespace
