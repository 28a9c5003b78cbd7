/*
 * Runs a FileSystem over real folders on disk and compares its answers with what those folders
 * hold. The fixture's tests wrap subfolders of a temporary directory in disk volumes, mount them
 * with a priority, a mount path and a writable flag, and then open, search, rename or dismount.
 * LoadFile and SaveFile are static and work on the FileSystem object alive at that moment, so a
 * test must have its local instance before it calls them. A few tests leave the file system out
 * and drive a volume, a File or the path helper directly.
 */
#include "Core/Common/FileLayer/Volumes/FileSystem.h"

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "Core/Common/FileLayer/FileDisk.h"
#include "Core/Common/FileLayer/WadFile.h"
#include "Core/Common/FileLayer/Volumes/File.h"
#include "Core/Common/FileLayer/Volumes/VolumeDisk.h"
#include "Core/Common/FileLayer/tests/WadTestWriter.h"
#include "Platform/QVCommon/libLog/tests/LogTestSupport.h"
#include "Testing/Support/TempDir.h"

namespace {

class FileSystemTest : public ::testing::Test {
protected:
    // A disk volume over a new folder of the test folder holding `file`.
    SharedPointer<Volume> Disk(const std::string& folder) {
        // The volume comes back unmounted and held only by the returned pointer. A test that
        // passes it straight to Mount keeps no reference of its own.
        return SharedPointer<Volume>(new VolumeDisk(dir.File(folder)));
    }
    // The fixture outlives the locals of a test body, so the folder is still there while a local
    // FileSystem and its volumes are destroyed.
    qvtest::TempDir dir;
};

TEST_F(FileSystemTest, EqualPrioritiesAreSearchedInMountOrderAndAHigherOneFirst) {
    dir.Write("one/f.txt", "one");
    dir.Write("two/f.txt", "two");
    dir.Write("three/f.txt", "three");
    FileSystem fs;
    ASSERT_TRUE(fs.Mount(Disk("one"), 0, "", false));
    ASSERT_TRUE(fs.Mount(Disk("two"), 0, "", false));
    // Both volumes hold f.txt at priority 0, so the one mounted first answers.
    EXPECT_EQ(FileSystem::LoadFile("f.txt"), "one");
    // Mounted last but with priority 5, this volume is searched before the two at 0. Mount order
    // only decides between equal priorities.
    ASSERT_TRUE(fs.Mount(Disk("three"), 5, "", false));
    EXPECT_EQ(FileSystem::LoadFile("f.txt"), "three");
    EXPECT_EQ(fs.GetVolumeCount(), 3);
}

TEST_F(FileSystemTest, WriteOpeningGoesToTheFirstVolumeThatAcceptsIt) {
    FileSystem fs;
    ASSERT_TRUE(fs.Mount(Disk("low"), 0, "", true));
    ASSERT_TRUE(fs.Mount(Disk("high"), 9, "", false));
    // The volume at priority 9 is asked first but is mounted read-only, so the search goes on to
    // the writable one at priority 0.
    EXPECT_TRUE(FileSystem::SaveFile("new.txt", "abc"));
    EXPECT_EQ(dir.Read("low/new.txt"), "abc");
    // The refused attempt must not leave an empty file behind in the read-only folder.
    EXPECT_FALSE(FileDisk::Exists(dir.File("high/new.txt").c_str()));
}

TEST_F(FileSystemTest, EmptyMountPathMapsEveryPathUnchanged) {
    dir.Write("root/a/b.txt", "b");
    FileSystem fs;
    ASSERT_TRUE(fs.Mount(Disk("root"), 0, "", false));
    EXPECT_TRUE(fs.FileExists("a/b.txt"));
    EXPECT_EQ(fs.GetFileSize("a/b.txt"), 1u);
    EXPECT_TRUE(fs.IsDirectory("a"));
    EXPECT_EQ(FileSystem::LoadFile("a/b.txt"), "b");
}

TEST_F(FileSystemTest, BackslashAfterTheMountPathMatchesOnlyWhereItIsConverted) {
    dir.Write("vol/b/c.txt", "c");
    FileSystem fs;
    // The volume is writable, so the failures of Delete and Rename below come from the path and
    // not from write protection.
    ASSERT_TRUE(fs.Mount(Disk("vol"), 0, "a\\", true));
    // The mount path was normalised to "a/".
    EXPECT_TRUE(fs.FileExists("a/b/c.txt"));
    // These calls compare the path as given: "a\b\c.txt" does not begin with "a/", so no volume
    // covers it and the answers are false or 0.
    EXPECT_FALSE(fs.FileExists("a\\b\\c.txt"));
    EXPECT_EQ(fs.GetFileSize("a\\b\\c.txt"), 0u);
    EXPECT_EQ(fs.GetModifiedTime("a\\b\\c.txt"), 0u);
    EXPECT_EQ(fs.GetCreatedTime("a\\b\\c.txt"), 0u);
    EXPECT_FALSE(fs.IsDirectory("a\\b"));
    EXPECT_FALSE(fs.Delete("a\\b\\c.txt", true));
    // Only the old path has backslashes here. The new one would map, yet the rename still fails.
    EXPECT_FALSE(fs.Rename("a\\b\\c.txt", "a/b/d.txt"));
    // Open converts.
    EXPECT_TRUE(fs.Open("a\\b\\c.txt", 0, 0));
    // CreateDirectory converts as well: "a\d" becomes "a/d", the mount path is cut off, and folder
    // "d" appears in the volume.
    EXPECT_TRUE(fs.CreateDirectory("a\\d"));
    EXPECT_TRUE(FileDisk::IsDirectory(dir.File("vol/d").c_str()));
}

TEST_F(FileSystemTest, FoldersLeadingToAMountPathAreDirectoriesByWholeComponents) {
    FileSystem fs;
    ASSERT_TRUE(fs.Mount(Disk("wads"), 0, "data/wads/", false));
    struct Case {
        const char* path;
        bool directory;
    };
    // A path counts as a folder when it ends at a component boundary of "data/wads/". "data" does,
    // while "dat" and "data/wa" merely share leading letters. The empty path is the root and leads
    // to every mount path.
    for (const Case& c : {Case{"data/", true}, Case{"data", true}, Case{"data/wads", true}, Case{"", true},
                          Case{"dat", false}, Case{"dat/", false}, Case{"data/wa", false},
                          Case{"datax", false}, Case{"other/", false}}) {
        // The quotes make the empty path visible in a failure message.
        EXPECT_EQ(fs.IsDirectory(c.path), c.directory) << '"' << c.path << '"';
    }
}

TEST_F(FileSystemTest, FindDirectoriesAddsTheMountPathsPiecesBelowTheDirectory) {
    dir.Write("wads/inner/x.txt", "x");
    FileSystem fs;
    ASSERT_TRUE(fs.Mount(Disk("wads"), 0, "data/wads/", false));
    Volume::PathSet found;
    // Without recursion only the next piece of the mount path is added, so "data/wads/" gives
    // "data" at the root.
    EXPECT_TRUE(fs.FindDirectories(found, "", false));
    EXPECT_EQ(found, (Volume::PathSet{"data"}));
    found.clear();
    // With recursion each leading folder of the mount path is added, "data" and then "data/wads".
    // The folder "inner" inside the volume is not in the expected set.
    EXPECT_TRUE(fs.FindDirectories(found, "", true));
    EXPECT_EQ(found, (Volume::PathSet{"data", "data/wads"}));
    found.clear();
    // Pieces of the mount path are named relative to the searched directory, hence "wads" and not
    // "data/wads".
    EXPECT_TRUE(fs.FindDirectories(found, "data", false));
    EXPECT_EQ(found, (Volume::PathSet{"wads"}));
    found.clear();
    // "dat" ends in the middle of a component, so nothing lies below it and the search reports
    // failure.
    EXPECT_FALSE(fs.FindDirectories(found, "dat", true));
    found.clear();
    // Here the volume itself covers the directory. What it finds carries the full mount path,
    // unlike the bare pieces above.
    EXPECT_TRUE(fs.FindDirectories(found, "data/wads/", false));
    EXPECT_EQ(found, (Volume::PathSet{"data/wads/inner"}));
}

TEST_F(FileSystemTest, FindFilesAsksEveryCoveringVolumeAndRecursiveSearchesEnterVolumesBelow) {
    dir.Write("one/a.txt", "");
    dir.Write("wads/b.txt", "");
    dir.Write("wads/in/c.txt", "");
    FileSystem fs;
    ASSERT_TRUE(fs.Mount(Disk("one"), 0, "", false));
    ASSERT_TRUE(fs.Mount(Disk("wads"), 0, "data/wads/", false));
    Volume::PathSet found;
    // The volume at "data/wads/" lies deeper than the root, so a search without recursion does not
    // enter it.
    EXPECT_TRUE(fs.FindFiles(found, "", "*.txt", false));
    EXPECT_EQ(found, (Volume::PathSet{"a.txt"}));
    found.clear();
    EXPECT_TRUE(fs.FindFiles(found, "", "*.txt", true));
    EXPECT_EQ(found, (Volume::PathSet{"a.txt", "data/wads/b.txt", "data/wads/in/c.txt"}));
    found.clear();
    // The trailing backslash is accepted, so this search converts its directory. "data" is only a
    // leading folder of the mount path, and recursion carries the search on into the volume.
    EXPECT_TRUE(fs.FindFiles(found, "data\\", "*.txt", true));
    EXPECT_EQ(found, (Volume::PathSet{"data/wads/b.txt", "data/wads/in/c.txt"}));
    found.clear();
    // The directory lacks the final slash of the mount path but still reaches the volume.
    // "in/c.txt" stays out without recursion.
    EXPECT_TRUE(fs.FindFiles(found, "data/wads", "*.txt", false));
    EXPECT_EQ(found, (Volume::PathSet{"data/wads/b.txt"}));
}

TEST_F(FileSystemTest, MapPathNeedsTheWholeMountPathInTheSameCase) {
    VolumeDisk volume(dir.Path());
    // Mounting by hand keeps the file system out of the test, so only the volume's own mapping is
    // measured.
    ASSERT_TRUE(volume.OnMount(0, "data/", 0));
    struct Case {
        const char* path;
        bool maps;
        const char* relative;
    };
    // "data/" equals the mount path and maps to an empty relative path. "data" is one character
    // short of it, and "Data/x.bin" differs in case, so neither maps.
    for (const Case& c : {Case{"data/x.bin", true, "x.bin"}, Case{"data/", true, ""}, Case{"dat/x.bin", false, ""},
                          Case{"Data/x.bin", false, ""}, Case{"data", false, ""}}) {
        std::string relative;
        EXPECT_EQ(volume.MapPath(c.path, relative), c.maps) << c.path;
        // The relative path is compared only after a successful mapping; its content after a
        // refusal is left open.
        if (c.maps) {
            EXPECT_EQ(relative, c.relative) << c.path;
        }
    }
}

TEST(MakeRelativePathTest, Cases) {
    struct Case {
        const char* base;
        const char* path;
        bool dot;
        bool result;
        const char* out;
    };
    // The result climbs out of each base folder below the last common one, then descends. For base
    // "a/b/c/" and path "a/x" the common part is "a/", so "b" and "c" cost two "../" and the
    // result is "../../x". Case and slash direction do not matter in the comparison, and a base
    // without a final slash still counts as a folder. With no common folder the call fails.
    const Case cases[] = {
        {"a/b/", "a/b/c/d.txt", false, true, "c/d.txt"},
        {"a/b/", "a/b/c/d.txt", true, true, "./c/d.txt"},
        {"a/b", "a\\b\\c", false, true, "c"},
        {"A/B/", "a/b/c", false, true, "c"},
        {"a/b/", "a/x/y", false, true, "../x/y"},
        {"a/b/c/", "a/x", false, true, "../../x"},
        {"a/b/", "x/y", false, false, "unchanged"},
        // The common folder is a whole component: "ab" does not lie in "a".
        {"a/b/", "ab/c", false, false, "unchanged"},
        {"x/a/b/", "x/ab/c", false, true, "../../ab/c"},
    };
    for (const Case& c : cases) {
        // The preset text shows that a failing call leaves the output alone.
        std::string out = "unchanged";
        EXPECT_EQ(FileSystem::MakeRelativePath(c.base, c.path, out, c.dot), c.result) << c.base << " " << c.path;
        EXPECT_EQ(out, c.out) << c.base << " " << c.path;
    }
}

TEST_F(FileSystemTest, SecondEntryOfNoValidKindLeavesTheFirstMounted) {
    logtest::LogCapture log;
    FileSystem fs;
    // A null table name only sets the root. The entries are mounted by the separate call below,
    // which resolves "disk" under that root.
    ASSERT_TRUE(fs.Start(dir.Path().c_str(), nullptr));
    std::vector<FileSystem::MountEntry> entries(2);
    entries[0].volumeType = FileSystem::kDisk;
    entries[0].option = "disk";
    entries[1].volumeType = 0;
    // Entries are mounted in order and the first bad one ends the run without undoing those before
    // it, so one volume remains. The index in the message counts from zero.
    EXPECT_FALSE(fs.MountEntries(entries));
    EXPECT_EQ(fs.GetVolumeCount(), 1);
    EXPECT_EQ(log.Entries(), (std::vector<std::string>{
                                 "140 VolumeDisk VolumeDisk::OnMount: Failed to mount directory (" + dir.File("disk") +
                                     "/).",
                                 "140 COMMON FileSystem::Start: Mount entry 1 has invalid volume type!"}));
}

TEST_F(FileSystemTest, NullEntryFailsTheMount) {
    logtest::LogCapture log;
    FileSystem fs;
    std::vector<FileSystem::MountEntry> entries(1);
    // An entry that is not present stands for a null entry of a table, and gets a different
    // message from one with an invalid kind.
    entries[0].present = false;
    EXPECT_FALSE(fs.MountEntries(entries));
    EXPECT_TRUE(log.Has("Mount entry 0 is invalid!"));
    EXPECT_EQ(fs.GetVolumeCount(), 0);
}

TEST_F(FileSystemTest, EntriesMountUnderTheRootWithTheirPriorityPathAndFlag) {
    dir.Write("low/f.txt", "low");
    dir.Write("high/f.txt", "high");
    FileSystem fs;
    // The root is given with a trailing backslash and must come out with exactly one forward slash
    // at its end.
    ASSERT_TRUE(fs.Start((dir.Path() + "\\").c_str(), nullptr));
    EXPECT_EQ(fs.GetRoot(), dir.Path() + "/");
    std::vector<FileSystem::MountEntry> entries(2);
    // The braces fill presence, kind, option, priority, mount path and writable flag, in that
    // order. The mount path "m" has no slash, yet the volume must cover "m/f.txt".
    entries[0] = {true, FileSystem::kDisk, "low", 0, "m", true};
    entries[1] = {true, FileSystem::kDisk, "high", 1, "m", false};
    ASSERT_TRUE(fs.MountEntries(entries));
    EXPECT_EQ(FileSystem::LoadFile("m/f.txt"), "high");
    // Reading took the volume with priority 1, but that one is read-only, so the save lands in
    // "low".
    EXPECT_TRUE(FileSystem::SaveFile("m/g.txt", "g"));
    EXPECT_EQ(dir.Read("low/g.txt"), "g");
}

TEST_F(FileSystemTest, StartWithoutATableMountsNothingAndSucceeds) {
    FileSystem fs;
    EXPECT_TRUE(fs.Start(dir.Path().c_str(), nullptr));
    EXPECT_EQ(fs.GetVolumeCount(), 0);
    EXPECT_FALSE(fs.Open("anything", 0, 0));
}

TEST(FileSystemSingletonTest, WholeFileHelpersWithoutAFileSystemLogAndFail) {
    // This test needs a process state without a live FileSystem; an instance left over from
    // elsewhere would make the checks below meaningless.
    ASSERT_EQ(FileSystem::GetInstance(), nullptr);
    logtest::LogCapture log;
    // LoadFile reports failure as an empty string, so the log entry is what tells it from reading
    // an empty file.
    EXPECT_EQ(FileSystem::LoadFile("x"), "");
    EXPECT_FALSE(FileSystem::SaveFile("x", "y"));
    EXPECT_EQ(log.Entries(),
              (std::vector<std::string>{"140 FileSystem FileSystem::LoadFile: FileSystem singleton is NULL.",
                                        "140 FileSystem FileSystem::SaveFile: FileSystem singleton is NULL."}));
}

TEST_F(FileSystemTest, SingletonLivesWithTheObject) {
    {
        // The inner scope ends the object's life, so the check after it sees the pointer cleared
        // by the destructor.
        FileSystem fs;
        EXPECT_EQ(FileSystem::GetInstance(), &fs);
    }
    EXPECT_EQ(FileSystem::GetInstance(), nullptr);
}

TEST_F(FileSystemTest, LoadFileOfAMissingFileLogs) {
    FileSystem fs;
    ASSERT_TRUE(fs.Mount(Disk("v"), 0, "", true));
    logtest::LogCapture log;
    EXPECT_EQ(FileSystem::LoadFile("none.txt"), "");
    EXPECT_TRUE(log.Has("Failed to open file none.txt"));
}

TEST_F(FileSystemTest, SaveFileOverALongerFileLeavesOnlyTheNewBytes) {
    dir.Write("v/f.bin", std::string(100, 'x'));
    FileSystem fs;
    ASSERT_TRUE(fs.Mount(Disk("v"), 0, "", true));
    // Ten bytes go over a hundred. If the old content were not cut, ninety "x" bytes would still
    // follow the new ones.
    EXPECT_TRUE(FileSystem::SaveFile("f.bin", "0123456789"));
    EXPECT_EQ(dir.Read("v/f.bin"), "0123456789");
}

TEST_F(FileSystemTest, DismountedVolumeLivesOnWhileAFileUsesIt) {
    dir.Write("v/f.txt", "data");
    FileSystem fs;
    SharedPointer<Volume> volume = Disk("v");
    ASSERT_TRUE(fs.Mount(volume, 0, "", false));
    SharedPointer<FileAbstract> file = fs.Open("f.txt", 0, 0);
    ASSERT_TRUE(file);
    // Dismount identifies a volume by its address. The raw pointer stands in once the test has
    // given up its own reference.
    Volume* raw = volume.get();
    volume.reset();
    EXPECT_TRUE(fs.Dismount(raw));
    // The volume is no longer in the list, so a second dismount fails. The address is still valid
    // because the open file holds the volume.
    EXPECT_FALSE(fs.Dismount(raw));
    EXPECT_EQ(fs.GetVolumeCount(), 0);
    char buffer[4] = {};
    EXPECT_EQ(file->Read(buffer, 4), 4);
    EXPECT_EQ(std::string(buffer, 4), "data");
}

TEST_F(FileSystemTest, DismountAllEmptiesTheList) {
    FileSystem fs;
    ASSERT_TRUE(fs.Mount(Disk("a"), 0, "", false));
    ASSERT_TRUE(fs.Mount(Disk("b"), 1, "x", false));
    SharedPointer<Volume> volume = Disk("c");
    ASSERT_TRUE(fs.Mount(volume, 0, "", false));
    // The same volume object cannot be mounted twice, even at the same path and priority.
    EXPECT_FALSE(fs.Mount(volume, 0, "", false));
    EXPECT_TRUE(fs.DismountAll());
    EXPECT_EQ(fs.GetVolumeCount(), 0);
    // Dismounting also resets the volume's own state, which can be seen here because the test kept
    // a reference.
    EXPECT_FALSE(volume->IsMounted());
}

TEST_F(FileSystemTest, FileForwardsToItsVolumeAndClonesThroughDuplicate) {
    dir.Write("v/f.txt", "0123456789");
    FileSystem fs;
    ASSERT_TRUE(fs.Mount(Disk("v"), 0, "", false));
    SharedPointer<FileAbstract> file = fs.Open("f.txt", 0, 0);
    ASSERT_TRUE(file);
    EXPECT_EQ(file->GetClassType(), File::StaticClass());
    EXPECT_TRUE(file->CanRead());
    EXPECT_FALSE(file->CanWrite());
    EXPECT_EQ(file->GetSize(), 10u);
    EXPECT_NE(file->GetModifiedTime(), 0u);
    EXPECT_EQ(file->Seek(3), 3);
    // Clone returns a plain pointer that the caller owns, so it goes straight into a unique_ptr.
    std::unique_ptr<FileAbstract> clone(file->Clone());
    ASSERT_TRUE(clone && clone->IsOpen());
    char buffer[2] = {};
    // The clone starts where the original was moved to, at 3, and reads "34". The two share one
    // position, so the original then stands at 3 + 2 = 5.
    EXPECT_EQ(clone->Read(buffer, 2), 2);
    EXPECT_EQ(std::string(buffer, 2), "34");
    EXPECT_EQ(file->Tell(), 5u);
    // The file was opened with access 0, so writing yields a count of 0 and not an exception.
    EXPECT_EQ(file->Write("x", 1), 0);
}

TEST_F(FileSystemTest, FileConstructorsThrowWhenNothingOpens) {
    SharedPointer<Volume> volume = Disk("v");
    ASSERT_TRUE(volume->OnMount(0, "", 0));
    EXPECT_THROW(File(volume, "absent.txt", 0), File::FileSystemFileError);
    // Handle 0 means that nothing was opened. A nonzero handle without a volume, as in the next
    // check, is refused just the same.
    EXPECT_THROW(File(volume, Volume::Handle{0}), File::FileSystemFileError);
    EXPECT_THROW(File(SharedPointer<Volume>(), Volume::Handle{1}), File::FileSystemFileError);
    // A default-constructed File is a legal closed file: its methods answer 0 or false and do not
    // throw, and its clone is a closed object, not null.
    File closed;
    EXPECT_FALSE(closed.IsOpen());
    EXPECT_EQ(closed.Read(nullptr, 0), 0);
    EXPECT_EQ(closed.GetSize(), 0u);
    EXPECT_FALSE(closed.SetUserValue1(1));
    std::unique_ptr<FileAbstract> clone(closed.Clone());
    ASSERT_TRUE(clone);
    EXPECT_FALSE(clone->IsOpen());
}

TEST_F(FileSystemTest, PackagesFlaggedToAttachFindTheirFileWhileAFileSystemExists) {
    const std::vector<uint8_t> bytes = wadtest::WritePackage(2, 1, {{"e", "element", false}});
    dir.Write("v/pack.wad", wadtest::AsText(bytes));
    {
        FileSystem fs;
        ASSERT_TRUE(fs.Mount(Disk("v"), 0, "", false));
        // The package is opened by its path on disk, not through the file system. Being declared
        // after `fs`, it is destroyed first.
        WadFile package(dir.File("v/pack.wad"), dir.Path(), true);
        ASSERT_TRUE(package.Open(WadFile::kLoadAlways));
        EXPECT_TRUE(package.GetAttachedFile());
    }
    WadFile package(dir.File("v/pack.wad"), dir.Path(), true);
    ASSERT_TRUE(package.Open(WadFile::kLoadAlways));
    // The package itself still opens without a file system; it just has no attached file.
    EXPECT_FALSE(package.GetAttachedFile());
}

}  // namespace
