// The instance lock: one holder among all open files of a file, kept
// through a descriptor handed on, gone with its last one; never taken
// through anything but a regular file at the name.

#include "Platform/QVCommon/libKal/InstanceLock.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <memory>
#include <string>

#include "Testing/Support/TempDir.h"

namespace {

using Result = QV_OS::InstanceLock::Result;

TEST(InstanceLockTest, OneHolderUntilTheLastDescriptorOfItsOpenFileCloses) {
    qvtest::TempDir folder;
    const std::string path = folder.File("install.lock");
    auto first = std::make_unique<QV_OS::InstanceLock>();
    ASSERT_EQ(first->Take(path), Result::kHeld);
    EXPECT_TRUE(first->IsHeldFile(path));
    EXPECT_TRUE(fcntl(first->Descriptor(), F_GETFD) & FD_CLOEXEC);
    QV_OS::InstanceLock second;
    EXPECT_EQ(second.Take(path), Result::kBusy);
    EXPECT_FALSE(second.Held());

    // Handed on: a copy of the holder's descriptor keeps the lock after the
    // holder is gone, and the object that adopts it holds it.
    const int handed = fcntl(first->Descriptor(), F_DUPFD, 0);
    ASSERT_GE(handed, 0);
    first.reset();
    EXPECT_EQ(second.Take(path), Result::kBusy);
    auto adopter = std::make_unique<QV_OS::InstanceLock>();
    ASSERT_EQ(adopter->Adopt(handed, path), Result::kHeld);
    EXPECT_EQ(adopter->Descriptor(), handed);
    EXPECT_TRUE(fcntl(handed, F_GETFD) & FD_CLOEXEC);
    EXPECT_EQ(second.Take(path), Result::kBusy);

    // Nothing is written into the file, and it stays.
    adopter.reset();
    EXPECT_EQ(folder.Read("install.lock"), "");
    EXPECT_EQ(second.Take(path), Result::kHeld);

    // Let go while the object lives on: the next taker has it.
    second.Release();
    EXPECT_FALSE(second.Held());
    EXPECT_EQ(second.Descriptor(), -1);
    QV_OS::InstanceLock third;
    EXPECT_EQ(third.Take(path), Result::kHeld);
}

// What a start is handed: only an open descriptor of the lock file through
// which the lock can be held counts. One left open is no longer inherited
// by what the program starts; a standard descriptor is left as it is, even
// when it is the lock file's.
TEST(InstanceLockTest, AdoptsOnlyADescriptorOfTheLockFileThatHoldsIt) {
    qvtest::TempDir folder;
    const std::string path = folder.File("install.lock");
    QV_OS::InstanceLock holder;
    ASSERT_EQ(holder.Take(path), Result::kHeld);
    struct Case {
        const char* what;
        int descriptor;
        Result result;
        bool leftOpen;
    };
    // Standard error made a descriptor of the lock file, inherited.
    const int savedError = fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, 3);
    ASSERT_GE(savedError, 0);
    const int lockFile = open(path.c_str(), O_RDWR);
    ASSERT_EQ(dup2(lockFile, STDERR_FILENO), STDERR_FILENO);
    close(lockFile);
    const int other = open(folder.Write("other", "").c_str(), O_RDWR);
    const int unlocked = open(path.c_str(), O_RDWR);
    const int readOnly = open(path.c_str(), O_RDONLY);
    const int closed = open(path.c_str(), O_RDWR);
    close(closed);
    const Case cases[] = {
        {"another file", other, Result::kUnavailable, true},
        {"the lock file, the lock held through another open file", unlocked, Result::kBusy, false},
        {"the lock file, open for reading only", readOnly, Result::kUnavailable, false},
        {"a closed descriptor", closed, Result::kUnavailable, false},
        {"no descriptor", -1, Result::kUnavailable, false},
        {"standard error, the lock file's", STDERR_FILENO, Result::kUnavailable, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        QV_OS::InstanceLock lock;
        EXPECT_EQ(lock.Adopt(c.descriptor, path), c.result);
        EXPECT_FALSE(lock.Held());
        if (c.descriptor < 0) continue;
        const int flags = fcntl(c.descriptor, F_GETFD);
        EXPECT_EQ(flags >= 0, c.leftOpen);
        if (flags >= 0) {
            EXPECT_EQ((flags & FD_CLOEXEC) != 0, c.descriptor > STDERR_FILENO);
        }
    }
    ASSERT_EQ(dup2(savedError, STDERR_FILENO), STDERR_FILENO);
    close(savedError);
    close(other);
    EXPECT_TRUE(holder.Held());
}

// An adopted descriptor that is not kept leaves the open file as it was
// handed: one that held no lock holds none again, though its holder keeps
// it open; one that held the lock keeps it. Release alone leaves a lock
// placed through the open file with that open file, as a launcher passing
// its lock on needs.
TEST(InstanceLockTest, ReleaseAsHandedLeavesTheOpenFileAsItCame) {
    qvtest::TempDir folder;
    const std::string path = folder.File("install.lock");
    struct Case {
        const char* what;
        bool lockedBefore;
        bool asHanded;
        bool lockedAfter;
    };
    const Case cases[] = {
        {"unlocked, let go as handed", false, true, false},
        {"locked, let go as handed", true, true, true},
        {"unlocked, released", false, false, true},
        {"locked, released", true, false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The holder's open file, and the copy of it handed on.
        QV_OS::InstanceLock holder;
        int held = -1;
        if (c.lockedBefore) {
            ASSERT_EQ(holder.Take(path), Result::kHeld);
            held = holder.Descriptor();
        } else {
            held = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
            ASSERT_GE(held, 0);
        }
        const int handed = fcntl(held, F_DUPFD_CLOEXEC, 3);
        ASSERT_GE(handed, 0);
        QV_OS::InstanceLock adopter;
        EXPECT_EQ(adopter.Adopt(handed, path), Result::kHeld);
        if (c.asHanded) {
            adopter.ReleaseAsHanded();
        } else {
            adopter.Release();
        }
        EXPECT_FALSE(adopter.Held());
        EXPECT_EQ(fcntl(handed, F_GETFD), -1) << "the copy handed on is still open";
        // The holder's descriptor stays open throughout: whether it holds the
        // lock shows to a new taker.
        EXPECT_NE(fcntl(held, F_GETFD), -1);
        QV_OS::InstanceLock taker;
        EXPECT_EQ(taker.Take(path), c.lockedAfter ? Result::kBusy : Result::kHeld);
        if (!c.lockedBefore) close(held);
    }
}

// No lock where the name holds no regular file, or through a link: the
// start is told so at once, with the reason.
TEST(InstanceLockTest, NoLockWhereTheNameHoldsNoRegularFile) {
    qvtest::TempDir folder;
    const std::string target = folder.Write("target", "");
    ASSERT_EQ(symlink(target.c_str(), folder.File("link").c_str()), 0);
    ASSERT_EQ(mkdir(folder.File("folder").c_str(), 0755), 0);
    ASSERT_EQ(mkfifo(folder.File("fifo").c_str(), 0600), 0);
    struct Case {
        const char* name;
        int error;
    };
    const Case cases[] = {
        {"missing/install.lock", ENOENT},
        {"link", ELOOP},
        {"folder", EISDIR},
        {"fifo", EINVAL},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        QV_OS::InstanceLock lock;
        EXPECT_EQ(lock.Take(folder.File(c.name)), Result::kUnavailable);
        EXPECT_EQ(lock.Error(), c.error);
        EXPECT_FALSE(lock.Held());
    }
    EXPECT_EQ(folder.Read("target"), "");
}

}  // namespace
