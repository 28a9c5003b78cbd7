/*
 * Checks a volume that serves a folder on disk, from mounting through handle and path calls to
 * dismounting. The tests put files into a fresh temporary folder, directly or through the volume,
 * and compare the volume's answers with what lies on disk. Paths given to the volume are relative
 * to its folder, while search results carry the mount path in front. Handles are numbers with 0
 * for a failed open, so a test must rule out 0 before it trusts later calls on one.
 */
#include "Core/Common/FileLayer/Volumes/VolumeDisk.h"

#include <string>

#include <unistd.h>

#include <gtest/gtest.h>

#include "Core/Common/FileLayer/FileDisk.h"
#include "Core/Common/FileLayer/Volumes/tests/VolumeTestSupport.h"
#include "Platform/QVCommon/libLog/tests/LogTestSupport.h"
#include "Testing/Support/TempDir.h"

namespace {

constexpr uint64_t kMiB = 1024 * 1024;

// The test framework builds a new fixture for each test, so no files carry over. The folder is a
// member and outlives the volumes that a test body holds as locals.
class VolumeDiskTest : public ::testing::Test {
protected:
    // A volume over the test folder, mounted at "data/".
    SharedPointer<VolumeDisk> Mounted(bool writable) {
        SharedPointer<VolumeDisk> volume(new VolumeDisk(dir.Path()));
        // An ASSERT can't stand here because it returns without a value, so a failed mount is
        // reported and the test goes on with the unmounted volume.
        EXPECT_TRUE(volume->OnMount(0, "data/", writable ? 1 : 0));
        return volume;
    }
    qvtest::TempDir dir;
};

TEST_F(VolumeDiskTest, LargeFileOpenedForReadingWithFlagOneIsMapped) {
    // A sparse file has its full size without data being written, and its gaps read as zeros.
    ASSERT_TRUE(voltest::MakeSparseFile(dir.File("big.bin"), 50 * kMiB));
    auto volume = Mounted(false);
    logtest::LogCapture log;
    const Volume::Handle handle = volume->Open("big.bin", 0, 1);
    ASSERT_NE(handle, 0u);
    EXPECT_TRUE(log.Has("Memory mapping file 'big.bin' for reading..."));
    EXPECT_EQ(volume->GetSize(handle), 50 * kMiB);
    // A mapped file can't be duplicated and has no handle time.
    EXPECT_EQ(volume->Duplicate(handle), 0u);
    EXPECT_EQ(volume->GetModifiedTime(handle), 0u);
    // The first byte starts as 1, so finding 0 there later proves that the read filled the buffer.
    char buffer[16] = {1};
    // A seek past the end stops at the end: 60 MiB asked, 50 MiB given.
    EXPECT_EQ(volume->Seek(handle, 60 * kMiB), 50 * kMiB);
    EXPECT_EQ(volume->Seek(handle, 50 * kMiB - 4), 50 * kMiB - 4);
    // Only 4 bytes remain before the end, so a read of 16 returns 4.
    EXPECT_EQ(volume->Read(handle, buffer, 16), 4u);
    EXPECT_EQ(buffer[0], 0);
    EXPECT_TRUE(volume->Close(handle));
}

TEST_F(VolumeDiskTest, FlagZeroOrSmallerFileIsServedByADiskFile) {
    ASSERT_TRUE(voltest::MakeSparseFile(dir.File("big.bin"), 50 * kMiB));
    ASSERT_TRUE(voltest::MakeSparseFile(dir.File("mid.bin"), 30 * kMiB));
    auto volume = Mounted(false);
    logtest::LogCapture log;
    struct Case {
        const char* name;
        int32_t flags;
    };
    // Each case misses one condition for mapping: the 50 MiB file lacks the flag, and the 30 MiB
    // file has the flag but is too small.
    for (const Case& c : {Case{"big.bin", 0}, Case{"mid.bin", 1}}) {
        SCOPED_TRACE(c.name);
        const Volume::Handle handle = volume->Open(c.name, 0, c.flags);
        ASSERT_NE(handle, 0u);
        const Volume::Handle duplicate = volume->Duplicate(handle);
        EXPECT_NE(duplicate, 0u);
        EXPECT_NE(volume->GetModifiedTime(handle), 0u);
        volume->Close(duplicate);
        volume->Close(handle);
    }
    // The capture began after the mount, so an empty log shows that neither open announced a
    // mapping.
    EXPECT_TRUE(log.Texts().empty());
}

TEST_F(VolumeDiskTest, DuplicateOfADiskHandleSharesItsPosition) {
    dir.Write("f.txt", "0123456789");
    auto volume = Mounted(false);
    const Volume::Handle handle = volume->Open("f.txt", 0, 1);
    const Volume::Handle duplicate = volume->Duplicate(handle);
    ASSERT_NE(duplicate, 0u);
    EXPECT_NE(duplicate, handle);
    char buffer[4] = {};
    ASSERT_EQ(volume->Read(handle, buffer, 4), 4u);
    // Reading 4 bytes through one handle moves both, so the next read through the duplicate starts
    // at "4" and ends at 8.
    EXPECT_EQ(volume->Tell(duplicate), 4u);
    ASSERT_EQ(volume->Read(duplicate, buffer, 4), 4u);
    EXPECT_EQ(std::string(buffer, 4), "4567");
    EXPECT_TRUE(volume->Close(handle));
    // Closing the first handle must not close the file under the duplicate, which keeps its
    // position.
    EXPECT_EQ(volume->Tell(duplicate), 8u);
    EXPECT_TRUE(volume->Close(duplicate));
    // The first close ended this handle, so a second one fails.
    EXPECT_FALSE(volume->Close(duplicate));
}

TEST_F(VolumeDiskTest, ReadOnlyVolumeRefusesWriteAccessButReads) {
    dir.Write("f.txt", "hello");
    auto volume = Mounted(false);
    EXPECT_EQ(volume->Open("f.txt", 1, 0), 0u);
    EXPECT_EQ(volume->Open("f.txt", 2, 0), 0u);
    // The refusal has to come before the file is created, or a read-only volume would leave an
    // empty file behind.
    EXPECT_EQ(volume->Open("new.txt", 1, 0), 0u);
    EXPECT_FALSE(voltest::PathExists(dir.File("new.txt")));
    const Volume::Handle handle = volume->Open("f.txt", 0, 0);
    ASSERT_NE(handle, 0u);
    char buffer[5] = {};
    EXPECT_EQ(volume->Read(handle, buffer, 5), 5u);
    EXPECT_EQ(std::string(buffer, 5), "hello");
    EXPECT_EQ(volume->Write(handle, "x", 1), 0u);
    volume->Close(handle);
    EXPECT_FALSE(volume->CreateDirectory("sub"));
    // Force is set, so it can't override the volume being read-only.
    EXPECT_FALSE(volume->Delete("f.txt", true));
    EXPECT_FALSE(volume->Rename("f.txt", "g.txt"));
    EXPECT_EQ(dir.Read("f.txt"), "hello");
}

TEST_F(VolumeDiskTest, WritableVolumeCreatesWritesAndTruncates) {
    auto volume = Mounted(true);
    const Volume::Handle handle = volume->Open("new.txt", 1, 1);
    ASSERT_NE(handle, 0u);
    EXPECT_EQ(volume->Write(handle, "0123456789", 10), 10u);
    EXPECT_EQ(volume->Seek(handle, 4), 4u);
    // Truncate cuts at the current position, here 4, and returns the new size.
    EXPECT_EQ(volume->Truncate(handle), 4u);
    EXPECT_EQ(volume->GetSize(handle), 4u);
    EXPECT_TRUE(volume->Close(handle));
    EXPECT_EQ(dir.Read("new.txt"), "0123");
    EXPECT_TRUE(volume->FileExists("new.txt"));
    EXPECT_EQ(volume->GetFileSize("new.txt"), 4u);
    EXPECT_NE(volume->GetModifiedTimeByPath("new.txt"), 0u);
    EXPECT_NE(volume->GetCreatedTimeByPath("new.txt"), 0u);
    // An absent file gives size 0, so FileExists is the call that tells it from an empty one.
    EXPECT_EQ(volume->GetFileSize("absent.txt"), 0u);
    EXPECT_EQ(volume->GetModifiedTimeByPath("absent.txt"), 0u);
}

TEST_F(VolumeDiskTest, HandlesNotInTheTableGiveZero) {
    // Mounted writable, so the zeros from Write and Truncate come from the unknown handle and not
    // from a read-only volume.
    auto volume = Mounted(true);
    char buffer[4];
    const Volume::Handle bogus = 0x1234;
    EXPECT_EQ(volume->Read(bogus, buffer, 4), 0u);
    EXPECT_EQ(volume->Write(bogus, buffer, 4), 0u);
    EXPECT_EQ(volume->Seek(bogus, 4), 0u);
    EXPECT_EQ(volume->Tell(bogus), 0u);
    EXPECT_EQ(volume->GetSize(bogus), 0u);
    EXPECT_EQ(volume->Truncate(bogus), 0u);
    EXPECT_EQ(volume->Duplicate(bogus), 0u);
    EXPECT_EQ(volume->GetModifiedTime(bogus), 0u);
    EXPECT_FALSE(volume->Close(bogus));
    EXPECT_FALSE(volume->SetUserValue1(bogus, 1));
    EXPECT_EQ(volume->GetUserValue2(bogus), 0u);
}

TEST_F(VolumeDiskTest, DeletingAFolderWithAReadOnlyFileNeedsForce) {
    dir.Write("tree/a.txt", "a");
    dir.Write("tree/sub/b.txt", "b");
    // A dot file must be removed too, since a folder that still holds one can't be removed.
    dir.Write("tree/sub/.hidden", "h");
    ASSERT_TRUE(FileDisk::SetReadOnly(dir.File("tree/sub/b.txt").c_str(), true));
    auto volume = Mounted(true);
    EXPECT_FALSE(volume->Delete("tree", false));
    EXPECT_TRUE(voltest::PathExists(dir.File("tree/sub/b.txt")));
    EXPECT_TRUE(volume->Delete("tree", true));
    EXPECT_FALSE(voltest::PathExists(dir.File("tree")));
}

TEST_F(VolumeDiskTest, DeletingAFolderRemovesALinkNotWhatItPointsTo) {
    qvtest::TempDir outside;
    outside.Write("keep/kept.txt", "kept");
    dir.Write("tree/a.txt", "a");
    ASSERT_EQ(symlink(outside.File("keep").c_str(), dir.File("tree/link").c_str()), 0);
    ASSERT_EQ(symlink(outside.File("keep/kept.txt").c_str(), dir.File("tree/filelink").c_str()), 0);
    auto volume = Mounted(true);
    // Following either link would destroy data outside the volume's folder; the links have to be
    // unlinked as entries of the tree.
    EXPECT_TRUE(volume->Delete("tree", false));
    EXPECT_FALSE(voltest::PathExists(dir.File("tree")));
    EXPECT_EQ(outside.Read("keep/kept.txt"), "kept");
}

TEST_F(VolumeDiskTest, DeletingALinkToAFolderRemovesTheLinkOnly) {
    qvtest::TempDir outside;
    outside.Write("keep/kept.txt", "kept");
    ASSERT_EQ(symlink(outside.File("keep").c_str(), dir.File("link").c_str()), 0);
    auto volume = Mounted(true);
    EXPECT_TRUE(volume->Delete("link", false));
    // The target folder still exists, so the path can only be missing because the link is gone.
    EXPECT_FALSE(voltest::PathExists(dir.File("link")));
    EXPECT_EQ(outside.Read("keep/kept.txt"), "kept");
}

TEST_F(VolumeDiskTest, FolderGetsASlashAppendedUnlessItEndsWithOneOrIsEmpty) {
    // A backslash doesn't count as a closing separator, so a slash still follows it.
    EXPECT_EQ(VolumeDisk("games\\").GetDirectory(), "games\\/");
    EXPECT_EQ(VolumeDisk("games").GetDirectory(), "games/");
    EXPECT_EQ(VolumeDisk("games/").GetDirectory(), "games/");
    // A slash added to an empty folder would turn it into the root of the file system.
    EXPECT_EQ(VolumeDisk("").GetDirectory(), "");
}

TEST_F(VolumeDiskTest, VolumeOverAMissingFolderStillMounts) {
    logtest::LogCapture log;
    SharedPointer<VolumeDisk> readOnly(new VolumeDisk(dir.File("missing")));
    // Mounting succeeds and only logs the missing folder; the failure shows later, when a file is
    // opened.
    EXPECT_TRUE(readOnly->OnMount(0, "", 0));
    EXPECT_TRUE(log.Has("Failed to mount directory (" + dir.File("missing") + "/)."));
    EXPECT_EQ(readOnly->Open("x", 0, 0), 0u);

    // A writable volume makes its folder.
    SharedPointer<VolumeDisk> writable(new VolumeDisk(dir.File("made/deep")));
    EXPECT_TRUE(writable->OnMount(0, "", 1));
    EXPECT_TRUE(FileDisk::IsDirectory(dir.File("made/deep").c_str()));
    // Still the one message from the read-only volume, so the writable mount logged nothing.
    EXPECT_EQ(log.Texts().size(), 1u);
}

TEST_F(VolumeDiskTest, MountsOnceAndDismountsOnce) {
    SharedPointer<VolumeDisk> volume(new VolumeDisk(dir.Path()));
    EXPECT_TRUE(volume->OnMount(3, "m/", 1));
    EXPECT_FALSE(volume->OnMount(4, "n/", 0));
    // The refused second mount must leave the first one's values alone: 3 and "m/", not 4 and
    // "n/".
    EXPECT_EQ(volume->GetPriority(), 3);
    EXPECT_EQ(volume->GetMountPath(), "m/");
    EXPECT_TRUE(volume->OnDismount());
    EXPECT_FALSE(volume->OnDismount());
}

TEST_F(VolumeDiskTest, FindsFilesAndFoldersWithTheMountPath) {
    dir.Write("a.txt", "");
    dir.Write("b.bin", "");
    dir.Write("sub/c.txt", "");
    dir.Write("sub/deep/d.txt", "");
    // This file matches "*.txt" but is in none of the expected results, as searches skip hidden
    // folders.
    dir.Write(".hidden/e.txt", "");
    auto volume = Mounted(true);

    Volume::PathSet files;
    EXPECT_TRUE(volume->FindFiles(files, "", "*.txt", false));
    EXPECT_EQ(files, (Volume::PathSet{"data/a.txt"}));
    files.clear();
    EXPECT_TRUE(volume->FindFiles(files, "", "*.txt", true));
    // The outer parentheses keep the preprocessor from splitting the macro's arguments at the
    // commas inside the braces.
    EXPECT_EQ(files, (Volume::PathSet{"data/a.txt", "data/sub/c.txt", "data/sub/deep/d.txt"}));
    files.clear();
    // A search without a match returns false; b.bin lies beside "sub/", not below it.
    EXPECT_FALSE(volume->FindFiles(files, "sub/", "*.bin", true));

    Volume::PathSet folders;
    EXPECT_TRUE(volume->FindDirectories(folders, "", false));
    EXPECT_EQ(folders, (Volume::PathSet{"data/sub"}));
    folders.clear();
    EXPECT_TRUE(volume->FindDirectories(folders, "", true));
    EXPECT_EQ(folders, (Volume::PathSet{"data/sub", "data/sub/deep"}));
    folders.clear();
    EXPECT_TRUE(volume->FindDirectories(folders, "sub", false));
    EXPECT_EQ(folders, (Volume::PathSet{"data/sub/deep"}));
}

TEST_F(VolumeDiskTest, DirectoriesRenameAndExistence) {
    dir.Write("f.txt", "f");
    auto volume = Mounted(true);
    // None of the three folders exists yet, so the call has to make the parents as well.
    EXPECT_TRUE(volume->CreateDirectory("x/y/z"));
    EXPECT_TRUE(volume->IsDirectory("x/y"));
    EXPECT_FALSE(volume->FileExists("x/y"));
    EXPECT_FALSE(volume->IsDirectory("f.txt"));
    EXPECT_TRUE(volume->Rename("f.txt", "x/g.txt"));
    EXPECT_EQ(dir.Read("x/g.txt"), "f");
    dir.Write("h.txt", "h");
    // Rename doesn't replace an existing target.
    EXPECT_FALSE(volume->Rename("h.txt", "x/g.txt"));
    EXPECT_TRUE(volume->Delete("x/g.txt", false));
    EXPECT_FALSE(volume->FileExists("x/g.txt"));
}

TEST_F(VolumeDiskTest, ClassRecordDerivesFromVolume) {
    // The class record needs neither a folder nor a mount.
    VolumeDisk volume("");
    EXPECT_EQ(volume.GetClassType()->GetName(), "VolumeDisk");
    EXPECT_TRUE(volume.GetClassType()->IsA(Volume::StaticClass()));
    Volume* base = &volume;
    VolumeDisk* disk = nullptr;
    // The cast reports success as its result and stores the derived pointer in its first argument.
    EXPECT_TRUE(DynamicCast(disk, base));
    EXPECT_EQ(disk, &volume);
}

}  // namespace
