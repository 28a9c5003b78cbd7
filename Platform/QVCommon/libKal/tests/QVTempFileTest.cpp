// Temporaries beside their target: recognisable by name, and removed only
// once their writer has ended.

#include "Platform/QVCommon/libKal/QVTempFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <string>
#include <vector>

#include "Testing/Support/ScopedTimeSource.h"
#include "Testing/Support/SweepRace.h"
#include "Testing/Support/TempDir.h"

namespace {

TEST(QVTempFileTest, TheNameShowsATemporary) {
    const struct {
        const char* name;
        bool temporary;
    } cases[] = {
        {"Gatehouse.qvtmp-Ab12Cd", true},  {"Bank/AppStart.dat.qvtmp-000000", true},
        {"a\\b.qvtmp-xxxxxx", true},       {".qvtmp-abcdef", false},
        {"Gatehouse.qvtmp-Ab12C", false},  {"Gatehouse.qvtmp-Ab12Cd/x", false},
        {"Gatehouse.XXXXXX", false},       {"Data/readme.txt.tmp", false},
    };
    for (const auto& c : cases) EXPECT_EQ(QV_OS::IsTemporaryName(c.name), c.temporary) << c.name;
}

TEST(QVTempFileTest, OnlyTheTemporariesOfEndedWritersAreRemoved) {
    qvtest::TempDir folder;
    const std::string target = folder.Write("Bank/Gatehouse", "old");
    char live[512];
    const QV_OS::FileHandle held = QV_OS::CreateTemporaryBeside(target.c_str(), live, sizeof(live));
    ASSERT_NE(held, QV_OS::kInvalidFileHandle);
    EXPECT_TRUE(QV_OS::IsTemporaryName(live)) << live;
    EXPECT_EQ(std::string(live).rfind(target + ".qvtmp-", 0), 0u) << live;

    // A writer killed mid-write leaves its temporary, deep in the tree.
    char dead[512];
    const std::string deep = folder.Write("Bank/Data/Deep/file.bin", "old");
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        _exit(QV_OS::CreateTemporaryBeside(deep.c_str(), dead, sizeof(dead)) == QV_OS::kInvalidFileHandle ? 1 : 0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    // Names of the temporaries' form that are not plain files stay.
    folder.Write("Bank/notes.txt", "keep");
    ASSERT_EQ(symlink(target.c_str(), folder.File("Bank/link.qvtmp-abcdef").c_str()), 0);

    EXPECT_EQ(QV_OS::RemoveDeadTemporaries(folder.File("Bank").c_str(), 0), 0);
    EXPECT_EQ(QV_OS::RemoveDeadTemporaries(folder.File("Bank").c_str(), 1), 1);
    EXPECT_TRUE(QV_OS::Exists(live));
    EXPECT_TRUE(QV_OS::Exists(folder.File("Bank/notes.txt").c_str()));
    EXPECT_TRUE(QV_OS::Exists(folder.File("Bank/link.qvtmp-abcdef").c_str()));
    EXPECT_EQ(QV_OS::RemoveDeadTemporaries(folder.File("Bank").c_str(), 1), 0);

    // Once its writer lets go, the live one is a leftover too.
    QV_OS::CloseFile(held);
    EXPECT_EQ(QV_OS::RemoveDeadTemporaries(folder.File("Bank").c_str(), 1), 1);
    EXPECT_FALSE(QV_OS::Exists(live));
    EXPECT_TRUE(QV_OS::Exists(target.c_str()));
}

// True when `path` (below `folder` when relative) names the file open as
// `fd`.
bool NamesTheFile(const char* path, int fd, int folder = AT_FDCWD) {
    struct stat held {};
    struct stat named {};
    return fstat(fd, &held) == 0 && fstatat(folder, path, &named, AT_SYMLINK_NOFOLLOW) == 0 &&
           held.st_ino == named.st_ino && held.st_dev == named.st_dev;
}

// A writer and a sweeper of the same folder at once, both ways of making a
// temporary: every temporary is locked from the moment a sweep can see it,
// or, made under its name, is kept by its writer only once locked (a sweep
// that took it first makes the writer start again), so no temporary a
// creation returns is ever taken away and every write lands.
TEST(QVTempFileTest, NoSweepRemovesALiveTemporary) {
    for (const qvtest::CreationCase& c : qvtest::kCreations) {
        SCOPED_TRACE(c.name);
        qvtest::ScopedTemporaryCreation creation(c.creation);
        qvtest::TempDir folder;
        const std::string target = folder.Write("Bank/Gatehouse", "old");
        constexpr long kRounds = 3000;
        const qvtest::SweepRaceCounts counts =
            qvtest::RunBesideSweeper(folder.File("Bank"), 1, {kRounds, {}},
                                     [&](int, long round) { return qvtest::WriteRoundBeside(target, round); });
        ASSERT_TRUE(counts.sweeperStarted);
        EXPECT_EQ(counts.writes, kRounds);
        if (!c.visibleBeforeItsLock) {
            EXPECT_EQ(counts.removed, 0);
        }
        EXPECT_EQ(counts.creationFailed, 0);
        EXPECT_EQ(counts.temporaryGone, 0);
        EXPECT_EQ(counts.otherFailed, 0);
        EXPECT_EQ(folder.Read("Bank/Gatehouse"), std::to_string(kRounds - 1));
    }
}

// The sweep the seam runs, once, in the folder the test names.
std::string g_sweptFolder;
int g_namedCalls = 0;
int g_sweptInSeam = 0;
void SweepOnFirstName(int, const char*) {
    if (g_namedCalls++ == 0) g_sweptInSeam = QV_OS::RemoveDeadTemporaries(g_sweptFolder.c_str(), 0);
}

// Where a temporary is made under its name, a sweep between its creation
// and its lock removes it; the writer sees that its name no longer names
// its file and makes another, so it never writes into a file no name
// reaches.
TEST(QVTempFileTest, ATemporarySweptBeforeItsLockIsMadeAgain) {
    qvtest::ScopedTemporaryCreation creation(QV_OS::TemporaryCreation::kNamedThenChecked);
    qvtest::TempDir folder;
    const std::string target = folder.Write("Gatehouse", "old");
    g_sweptFolder = folder.Path();
    g_namedCalls = 0;
    g_sweptInSeam = 0;
    QV_OS::SetTemporaryNamedSeam(&SweepOnFirstName);
    char path[512];
    const QV_OS::FileHandle fd = QV_OS::CreateTemporaryBeside(target.c_str(), path, sizeof path);
    QV_OS::SetTemporaryNamedSeam(nullptr);
    ASSERT_NE(fd, QV_OS::kInvalidFileHandle);
    EXPECT_EQ(g_sweptInSeam, 1);
    EXPECT_EQ(g_namedCalls, 2);
    EXPECT_TRUE(NamesTheFile(path, fd)) << path;
    // Locked now: a sweep leaves it.
    EXPECT_EQ(QV_OS::RemoveDeadTemporaries(folder.Path().c_str(), 0), 0);
    EXPECT_TRUE(NamesTheFile(path, fd)) << path;
    QV_OS::CloseFile(fd);
}

// A sweep stopped mid-way, as a descheduled sweeper is, in the temporaries'
// folder: the seam makes it find each temporary made under its name (the
// first only, or every one) and take its shared lock before the writer
// locks it. Once let go, it goes on as a sweep does: it removes each file
// it holds whose name still names it.
// The millisecond clock, when set, moves on by `clockJump` at each find, as
// a writer kept from a processor that long sees it.
struct StalledSweep {
    int folder = -1;
    bool everyName = false;
    qvtest::ScopedTimeSource* clock = nullptr;
    uint32_t clockJump = 0;
    std::vector<std::string> names;
    std::vector<int> held;

    // The sweep's step on `name`: open it and take its shared lock.
    void Find(const char* name) {
        if (!everyName && !names.empty()) return;
        if (clock != nullptr) clock->Advance(clockJump);
        names.emplace_back(name);
        const int fd = openat(folder, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
        struct flock lock {};
        lock.l_type = F_RDLCK;
        lock.l_whence = SEEK_SET;
        if (fd >= 0 && fcntl(fd, F_OFD_SETLK, &lock) == 0) {
            held.push_back(fd);
        } else if (fd >= 0) {
            close(fd);
        }
    }
    // Lets go; the number of files the sweep then removed.
    int GoOn() {
        int removed = 0;
        for (size_t i = 0; i < held.size(); ++i) {
            removed += NamesTheFile(names[i].c_str(), held[i], folder) && unlinkat(folder, names[i].c_str(), 0) == 0;
            close(held[i]);
        }
        held.clear();
        return removed;
    }
};
StalledSweep g_stalled;
void StallOnName(int, const char* name) { g_stalled.Find(name); }

// The first name held: the writer gives that file up at once (the sweep
// would remove it when it goes on) and makes its temporary under a new
// name while the sweep still holds the old one; the sweep then finds
// nothing of its own to remove. So it does when a loaded machine keeps it
// from a processor for longer than the half second its creation gives names
// the file system refuses: names a sweep took are counted, not timed. Every
// name held: the writer gives up within its bound with EAGAIN, and leaves
// none of the files behind.
TEST(QVTempFileTest, AWriterGivesUpAFileASweepHoldsForANewName) {
    qvtest::ScopedTemporaryCreation creation(QV_OS::TemporaryCreation::kNamedThenChecked);
    const struct {
        const char* name;
        bool everyName;
        uint32_t clockJump;  // ms the writer is kept from a processor at each name held
    } cases[] = {
        {"the first name held", false, 0},
        {"the first name held while a second passes", false, 1000},
        {"every name held", true, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const bool everyName = c.everyName;
        qvtest::ScopedTimeSource clock;
        qvtest::TempDir folder;
        const std::string target = folder.Write("Gatehouse", "old");
        g_stalled = StalledSweep();
        g_stalled.folder = open(folder.Path().c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
        g_stalled.everyName = everyName;
        g_stalled.clock = &clock;
        g_stalled.clockJump = c.clockJump;
        ASSERT_GE(g_stalled.folder, 0);
        QV_OS::SetTemporaryNamedSeam(&StallOnName);
        char path[512];
        const auto start = std::chrono::steady_clock::now();
        const QV_OS::FileHandle fd = QV_OS::CreateTemporaryBeside(target.c_str(), path, sizeof path);
        const int error = errno;
        const auto took = std::chrono::steady_clock::now() - start;
        QV_OS::SetTemporaryNamedSeam(nullptr);
        ASSERT_FALSE(g_stalled.names.empty());
        EXPECT_EQ(g_stalled.held.size(), g_stalled.names.size()) << "the sweep did not hold every file it found";
        for (const std::string& name : g_stalled.names) {
            EXPECT_FALSE(QV_OS::Exists(folder.File(name).c_str())) << name << " was left";
        }
        if (everyName) {
            EXPECT_EQ(fd, QV_OS::kInvalidFileHandle);
            EXPECT_EQ(error, EAGAIN);
            // Its bound of a hundred names, each given up at once: well
            // within a second, with a margin for a loaded machine.
            EXPECT_EQ(g_stalled.names.size(), 100u);
            EXPECT_LT(took, std::chrono::seconds(5));
        } else {
            ASSERT_NE(fd, QV_OS::kInvalidFileHandle);
            EXPECT_EQ(g_stalled.names.size(), 1u);
            EXPECT_NE(folder.File(g_stalled.names[0]), path);
            EXPECT_TRUE(NamesTheFile(path, fd)) << path;
            EXPECT_TRUE(QV_OS::IsTemporaryName(path)) << path;
        }
        EXPECT_EQ(g_stalled.GoOn(), 0);
        if (fd != QV_OS::kInvalidFileHandle) {
            EXPECT_TRUE(NamesTheFile(path, fd)) << path;
            unlink(path);
            QV_OS::CloseFile(fd);
        }
        close(g_stalled.folder);
        EXPECT_EQ(QV_OS::RemoveDeadTemporaries(folder.Path().c_str(), 0), 0);
    }
}

// Where the folder's file system has unnamed files, no temporary is ever
// made under its name: none is visible before its lock.
TEST(QVTempFileTest, UnnamedFilesAreUsedWhereTheFileSystemHasThem) {
    qvtest::TempDir folder;
    const int probe = open(folder.Path().c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600);
    if (probe < 0) GTEST_SKIP() << "the temporary folder's file system has no unnamed files";
    close(probe);
    if (access("/proc/self/fd", F_OK) != 0) GTEST_SKIP() << "no /proc";
    const std::string target = folder.Write("Gatehouse", "old");
    g_sweptFolder = folder.Path();
    g_namedCalls = 0;
    QV_OS::SetTemporaryNamedSeam(&SweepOnFirstName);
    char path[512];
    const QV_OS::FileHandle fd = QV_OS::CreateTemporaryBeside(target.c_str(), path, sizeof path);
    QV_OS::SetTemporaryNamedSeam(nullptr);
    ASSERT_NE(fd, QV_OS::kInvalidFileHandle);
    EXPECT_EQ(g_namedCalls, 0);
    EXPECT_TRUE(NamesTheFile(path, fd)) << path;
    EXPECT_TRUE(QV_OS::IsTemporaryName(path)) << path;
    QV_OS::CloseFile(fd);
}

// Both ways give the file the mode an ordinary creation gives: 0666 less
// the umask.
TEST(QVTempFileTest, ATemporaryHasTheModeOfAnOrdinaryCreation) {
    qvtest::TempDir folder;
    const std::string target = folder.Write("Gatehouse", "old");
    for (const qvtest::CreationCase& c : qvtest::kCreations) {
        for (const mode_t mask : {mode_t{022}, mode_t{077}, mode_t{0}}) {
            SCOPED_TRACE(std::string(c.name) + " umask " + std::to_string(mask));
            qvtest::ScopedTemporaryCreation creation(c.creation);
            const mode_t previous = umask(mask);
            char path[512];
            const QV_OS::FileHandle fd = QV_OS::CreateTemporaryBeside(target.c_str(), path, sizeof path);
            umask(previous);
            ASSERT_NE(fd, QV_OS::kInvalidFileHandle);
            struct stat st {};
            ASSERT_EQ(fstat(fd, &st), 0);
            EXPECT_EQ(st.st_mode & 07777, 0666 & ~mask);
            unlink(path);
            QV_OS::CloseFile(fd);
        }
    }
}

// In a folder held open (an O_PATH descriptor, as the lead copy holds its
// folders), the temporary is made below that folder even after the folder
// was moved, and its one name comes back.
TEST(QVTempFileTest, ATemporaryInAFolderHeldOpenFollowsTheFolder) {
    qvtest::TempDir folder;
    folder.Write("Bank/Gatehouse", "old");
    const int held = open(folder.File("Bank").c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(held, 0);
    ASSERT_EQ(rename(folder.File("Bank").c_str(), folder.File("Moved").c_str()), 0);
    for (const qvtest::CreationCase& c : qvtest::kCreations) {
        SCOPED_TRACE(c.name);
        qvtest::ScopedTemporaryCreation creation(c.creation);
        char name[64];
        const QV_OS::FileHandle fd = QV_OS::CreateTemporaryIn(held, "Gatehouse", name, sizeof name);
        ASSERT_NE(fd, QV_OS::kInvalidFileHandle);
        EXPECT_EQ(std::string(name).rfind("Gatehouse.qvtmp-", 0), 0u) << name;
        EXPECT_TRUE(QV_OS::IsTemporaryName(name)) << name;
        EXPECT_TRUE(NamesTheFile(folder.File("Moved/" + std::string(name)).c_str(), fd)) << name;
        QV_OS::CloseFile(fd);
    }
    // Too small a buffer and a name with a separator are refused.
    char small[16];
    EXPECT_EQ(QV_OS::CreateTemporaryIn(held, "Gatehouse", small, sizeof small), QV_OS::kInvalidFileHandle);
    char name[64];
    EXPECT_EQ(QV_OS::CreateTemporaryIn(held, "Data/x", name, sizeof name), QV_OS::kInvalidFileHandle);
    close(held);
    // The two that closed unrenamed are leftovers now.
    EXPECT_EQ(QV_OS::RemoveDeadTemporaries(folder.File("Moved").c_str(), 0), 2);
}

}  // namespace
