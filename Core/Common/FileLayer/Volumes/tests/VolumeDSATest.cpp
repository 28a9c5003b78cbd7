/*
 * Tests an archive that keeps its files in sectors of 2048 bytes, linked by a chain table, inside
 * one container file. The fixture mounts an in-memory host volume at the root, and the archive
 * volume opens its container by name through the file system, so whatever it writes lands in the
 * host's map. Tests inspect those bytes, replace them with damaged ones or limit their growth.
 * Several dismount and mount again, which shows what really reached the container and not just
 * what the volume remembers.
 */
#include "Core/Common/FileLayer/Volumes/VolumeDSA.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "Core/Common/FileLayer/ByteOrder.h"
#include "Core/Common/FileLayer/Volumes/File.h"
#include "Core/Common/FileLayer/Volumes/FileSystem.h"
#include "Core/Common/FileLayer/Volumes/tests/ArchiveBuilder.h"
#include "Core/Common/FileLayer/Volumes/tests/MemoryVolume.h"
#include "Core/Common/FileLayer/Volumes/tests/VolumeTestSupport.h"
#include "Platform/QVCommon/libLog/tests/LogTestSupport.h"
#include "Testing/Support/ScopedTimeSource.h"

namespace {

using voltest::ArchiveSpec;
using voltest::BuildArchive;

class VolumeDSATest : public ::testing::Test {
protected:
    // The host has to be mounted before any archive, because an archive volume finds its container
    // through the file system. It is writable so that archives can be created and changed.
    void SetUp() override { ASSERT_TRUE(fs.Mount(host, 0, "", true)); }

    // The archive `name` of the host mounted at "arc/"; null when that fails.
    SharedPointer<VolumeDSA> Archive(bool writable, const std::string& name = "a.dsa") {
        SharedPointer<VolumeDSA> volume(new VolumeDSA(name));
        // The container path "a.dsa" does not begin with "arc/", so opening it goes to the host
        // and not back into the archive.
        if (!fs.Mount(volume, 1, "arc/", writable)) return SharedPointer<VolumeDSA>();
        return volume;
    }
    static void Put(Volume& volume, const std::string& path, const std::string& data) {
        // A fatal check in a helper ends only the helper. The test goes on and fails again at its
        // next use of the file.
        ASSERT_TRUE(voltest::PutFile(volume, path, data)) << path;
    }
    static std::string Get(Volume& volume, const std::string& path) { return voltest::GetFile(volume, path); }
    // Indexing creates the file when it is missing, so calling this alone puts an empty container
    // into the host.
    std::vector<uint8_t>& Bytes(const std::string& name = "a.dsa") { return host->files[name]; }

    // Milliseconds, while the volume reports seconds: files made at this moment show 1700000000.
    // It is the first of these members, so it is set before the file system exists and outlives
    // it.
    qvtest::ScopedWallClock clock{1700000000000ull};
    FileSystem fs;
    SharedPointer<MemoryVolume> host{new MemoryVolume()};
};

std::string Pattern(size_t size) {
    std::string data(size, '\0');
    // The step of 7 varies neighbouring letters, and i / 2048 shifts the pattern by one more
    // letter per sector. The first three sectors begin with "a", "l" and "w", so sectors read in
    // the wrong order show up.
    for (size_t i = 0; i < size; ++i) data[i] = static_cast<char>('a' + (i * 7 + i / 2048) % 26);
    return data;
}

TEST_F(VolumeDSATest, WritableArchiveOnAnEmptyFileBecomesTheEmptyForm) {
    // The result is not needed; the call creates an empty a.dsa in the host.
    Bytes();
    auto volume = Archive(true);
    ASSERT_TRUE(volume);
    const std::vector<uint8_t> empty = {0x5F, 0x41, 0x53, 0x44, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
    EXPECT_EQ(Bytes(), empty);
    // Dismounting an archive without changes must not add anything to the empty form.
    EXPECT_TRUE(fs.Dismount(volume.get()));
    EXPECT_EQ(Bytes(), empty);
}

TEST_F(VolumeDSATest, MissingArchiveIsCreatedOnlyByAWritableVolume) {
    EXPECT_FALSE(Archive(false, "none.dsa"));
    // The failed read-only mount must not have created the container on the way.
    EXPECT_FALSE(host->FileExists("none.dsa"));
    EXPECT_TRUE(Archive(true, "new.dsa"));
    EXPECT_EQ(Bytes("new.dsa").size(), 16u);
}

TEST_F(VolumeDSATest, FiveThousandBytesTakeThreeChainedSectors) {
    auto volume = Archive(true);
    const std::string data = Pattern(5000);
    const Volume::Handle handle = volume->Open("f", 1, 0);
    // 5000 bytes fill two sectors of 2048 and put the remaining 904 into a third.
    ASSERT_EQ(volume->Write(handle, data.data(), 5000), 5000u);
    // The size looked up by path is brought up to date only by Close, so it is still 0 while the
    // file is being written.
    EXPECT_EQ(volume->GetFileSize("f"), 0u);
    ASSERT_TRUE(volume->Close(handle));
    EXPECT_EQ(volume->GetFileSize("f"), 5000u);
    const std::vector<int32_t> chain = volume->GetChainTable();
    ASSERT_EQ(volume->GetFirstSector("f"), 0);
    // Each table entry names the sector that follows: 0 leads to 1 and 1 to 2. The value -2 ends a
    // chain and -1 marks a free sector.
    EXPECT_EQ(chain[0], 1);
    EXPECT_EQ(chain[1], 2);
    EXPECT_EQ(chain[2], -2);
    EXPECT_EQ(chain[3], -1);
    EXPECT_EQ(Get(*volume, "f"), data);
}

TEST_F(VolumeDSATest, ReadsAndSeeksAcrossSectors) {
    auto volume = Archive(true);
    const std::string data = Pattern(5000);
    Put(*volume, "f", data);
    // 4096 bytes are exactly two sectors, so the end of this file is also the end of its last
    // sector, with no third sector to step into.
    Put(*volume, "g", data.substr(0, 4096));
    std::string buffer(4096, '\0');

    Volume::Handle handle = volume->Open("g", 0, 0);
    EXPECT_EQ(volume->Read(handle, buffer.data(), 4096), 4096u);
    EXPECT_EQ(buffer, data.substr(0, 4096));
    EXPECT_EQ(volume->Seek(handle, 2048), 2048u);
    EXPECT_EQ(volume->Read(handle, buffer.data(), 2048), 2048u);
    EXPECT_EQ(buffer.substr(0, 2048), data.substr(2048, 2048));
    // At the end of the file a read gives 0 and must not follow the end mark of the chain.
    EXPECT_EQ(volume->Read(handle, buffer.data(), 10), 0u);
    volume->Close(handle);

    handle = volume->Open("f", 0, 0);
    EXPECT_EQ(volume->Seek(handle, 2000), 2000u);
    // The read crosses a sector border: 48 bytes from offset 2000 up to 2048, then 52 from the
    // next sector.
    EXPECT_EQ(volume->Read(handle, buffer.data(), 100), 100u);
    EXPECT_EQ(buffer.substr(0, 48), data.substr(2000, 48));
    EXPECT_EQ(buffer.substr(48, 52), data.substr(2048, 52));
    EXPECT_EQ(volume->Seek(handle, 5000), 5000u);
    // On a handle opened for reading, a seek past the end stops at the size.
    EXPECT_EQ(volume->Seek(handle, 9000), 5000u);
    EXPECT_EQ(volume->Tell(handle), 5000u);
    volume->Close(handle);
}

TEST_F(VolumeDSATest, DeleteActsOnTheExactNameAndTheFolderBelowIt) {
    auto volume = Archive(true);
    // Names are flat, so a file "a" and files below "a/" can exist together. Each file holds its
    // own name, which lets later checks tell whose content survived.
    for (const char* name : {"a", "ab", "a/x", "a/y/z", "abc/x"}) Put(*volume, name, name);
    EXPECT_TRUE(volume->IsDirectory("a"));
    EXPECT_TRUE(volume->IsDirectory("a/"));
    // "ab" is a file with nothing below "ab/", while "abc" exists as a folder only through
    // "abc/x".
    EXPECT_FALSE(volume->IsDirectory("ab"));
    EXPECT_TRUE(volume->IsDirectory("abc"));

    // With the trailing slash only the entries below the folder go. The file "a" stays, and so do
    // "ab" and "abc/x", which merely begin with the same letter.
    EXPECT_TRUE(volume->Delete("a/", false));
    for (const char* gone : {"a/x", "a/y/z"}) EXPECT_FALSE(volume->FileExists(gone)) << gone;
    for (const char* kept : {"a", "ab", "abc/x"}) EXPECT_EQ(Get(*volume, kept), kept);
    EXPECT_FALSE(volume->IsDirectory("a"));

    // Without the slash the name means the file itself. The same call later in the test finds
    // nothing and fails.
    EXPECT_TRUE(volume->Delete("a", false));
    EXPECT_FALSE(volume->FileExists("a"));
    for (const char* kept : {"ab", "abc/x"}) EXPECT_EQ(Get(*volume, kept), kept);
    EXPECT_FALSE(volume->Delete("a", false));
}

TEST_F(VolumeDSATest, OpenFilesCannotBeDeleted) {
    auto volume = Archive(true);
    Put(*volume, "f", "x");
    const Volume::Handle handle = volume->Open("f", 0, 0);
    // An open handle blocks the deletion even with the second argument true. After Close the same
    // call succeeds.
    EXPECT_FALSE(volume->Delete("f", true));
    EXPECT_TRUE(volume->FileExists("f"));
    volume->Close(handle);
    EXPECT_TRUE(volume->Delete("f", true));
}

TEST_F(VolumeDSATest, HandleOfARenamedFileKeepsWorkingAndIsDroppedAtDismount) {
    auto volume = Archive(true);
    Put(*volume, "f", "abc");
    // Access 2 opens an existing file without emptying it, so the three bytes can still be read
    // after the rename.
    const Volume::Handle handle = volume->Open("f", 2, 0);
    ASSERT_TRUE(volume->Rename("f", "g"));
    char buffer[3] = {};
    EXPECT_EQ(volume->Read(handle, buffer, 3), 3u);
    // Close fails after the rename, yet the handle stays usable and Tell still gives 3 after the
    // three bytes read. The dismount below succeeds although the handle is open.
    EXPECT_FALSE(volume->Close(handle));
    EXPECT_EQ(volume->Tell(handle), 3u);
    EXPECT_TRUE(fs.Dismount(volume.get()));
    volume = Archive(false);
    EXPECT_EQ(Get(*volume, "g"), "abc");
}

TEST_F(VolumeDSATest, RenameMovesTheEntryAndItsFolderOnly) {
    auto volume = Archive(true);
    for (const char* name : {"a", "a/x", "ab"}) Put(*volume, name, name);
    // The entry and what lies below "a/" move together, "a/x" becoming "b/x". Contents are
    // unchanged, so "b" still holds the text "a".
    EXPECT_TRUE(volume->Rename("a", "b"));
    EXPECT_EQ(Get(*volume, "b"), "a");
    EXPECT_EQ(Get(*volume, "b/x"), "a/x");
    EXPECT_EQ(Get(*volume, "ab"), "ab");
    EXPECT_FALSE(volume->Rename("zz", "y"));
}

TEST_F(VolumeDSATest, FreedSectorsAreReusedBeforeTheTableGrows) {
    auto volume = Archive(true);
    Put(*volume, "a", "a");
    Put(*volume, "b", "b");
    EXPECT_EQ(volume->GetFirstSector("a"), 0);
    ASSERT_TRUE(volume->Delete("a", false));
    // Sector 0 became free with "a", so "c" takes it instead of sector 2, the next one never used.
    Put(*volume, "c", "c");
    EXPECT_EQ(volume->GetFirstSector("c"), 0);
    EXPECT_EQ(volume->GetChainTable().size(), 128u);
}

TEST_F(VolumeDSATest, GrowthAdds128SectorsAtOnce) {
    auto volume = Archive(true);
    Put(*volume, "one", "1");
    EXPECT_EQ(volume->GetChainTable().size(), 128u);
    ASSERT_TRUE(fs.Dismount(volume.get()));
    // The header holds the sector count at offset 4, lowest byte first.
    EXPECT_EQ(GetLE32(Bytes().data() + 4), 128u);

    volume = Archive(true);
    // One byte more than 127 sectors needs 128 of them. Together with the sector of "one" that
    // makes 129, which no longer fits in 128, so the table grows to 256.
    Put(*volume, "big", Pattern(127 * 2048 + 1));
    const std::vector<int32_t> chain = volume->GetChainTable();
    ASSERT_EQ(chain.size(), 256u);
    // "one" holds sector 0 and "big" sectors 1 to 128, so the chain ends at 128 and sector 129 is
    // the first free one.
    EXPECT_EQ(chain[128], -2);
    EXPECT_EQ(chain[129], -1);
    ASSERT_TRUE(fs.Dismount(volume.get()));
    EXPECT_EQ(GetLE32(Bytes().data() + 4), 256u);
    volume = Archive(false);
    EXPECT_EQ(Get(*volume, "big"), Pattern(127 * 2048 + 1));
    EXPECT_EQ(Get(*volume, "one"), "1");
}

TEST_F(VolumeDSATest, SetSizeZeroLeavesAnEmptyFile) {
    auto volume = Archive(true);
    Put(*volume, "f", Pattern(5000));
    SharedPointer<FileAbstract> file = fs.Open("arc/f", 2, 0);
    ASSERT_TRUE(file);
    EXPECT_EQ(file->SetSize(0), 0u);
    // Releasing the file closes it, and the size by path is looked up only after that.
    file.reset();
    EXPECT_EQ(volume->GetFileSize("f"), 0u);
    EXPECT_EQ(Get(*volume, "f"), "");
    // One sector left, the last of its chain; the others are free.
    const std::vector<int32_t> chain = volume->GetChainTable();
    const int64_t first = volume->GetFirstSector("f");
    ASSERT_GE(first, 0);
    EXPECT_EQ(chain[static_cast<size_t>(first)], -2);
    // All entries but one are free: the file gave back two of its three sectors and kept one even
    // at size 0.
    EXPECT_EQ(std::count(chain.begin(), chain.end(), -1), static_cast<ptrdiff_t>(chain.size()) - 1);
}

TEST_F(VolumeDSATest, SaveFileOverALongerFileLeavesTheNewBytes) {
    auto volume = Archive(true);
    Put(*volume, "f", std::string(100, 'x'));
    EXPECT_TRUE(FileSystem::SaveFile("arc/f", "0123456789"));
    EXPECT_EQ(FileSystem::LoadFile("arc/f"), "0123456789");
}

TEST_F(VolumeDSATest, ReadOnlyVolumeCreatesAndChangesNothing) {
    auto volume = Archive(true);
    Put(*volume, "f", "content");
    ASSERT_TRUE(fs.Dismount(volume.get()));
    const std::vector<uint8_t> before = Bytes();

    volume = Archive(false);
    ASSERT_TRUE(volume);
    EXPECT_EQ(volume->Open("new", 1, 0), 0u);
    // A write opening of an existing file still gives a handle on a read-only volume, but the file
    // is not emptied, as the content check below shows.
    const Volume::Handle handle = volume->Open("f", 1, 0);
    ASSERT_NE(handle, 0u);
    EXPECT_EQ(volume->Write(handle, "x", 1), 0u);
    // "content" has 7 bytes. The seek stops there because the file cannot be extended.
    EXPECT_EQ(volume->Seek(handle, 100), 7u);
    EXPECT_EQ(volume->Truncate(handle), 0u);
    EXPECT_FALSE(volume->SetUserValue1(handle, 5));
    EXPECT_TRUE(volume->Close(handle));
    EXPECT_FALSE(volume->Delete("f", true));
    EXPECT_FALSE(volume->Rename("f", "g"));
    EXPECT_EQ(Get(*volume, "f"), "content");
    ASSERT_TRUE(fs.Dismount(volume.get()));
    // Compared after the dismount, so a table written back on closing would be noticed too.
    EXPECT_EQ(Bytes(), before);
}

TEST_F(VolumeDSATest, CopyTakenAfterGrowthBeforeDismountMounts) {
    auto volume = Archive(true);
    Put(*volume, "old", "old bytes");
    Put(*volume, "dir/other", Pattern(3000));
    ASSERT_TRUE(fs.Dismount(volume.get()));

    volume = Archive(true);
    // Sectors 128 and on lie where the old tables were.
    Put(*volume, "new", Pattern(300 * 1024));
    ASSERT_GT(volume->GetChainTable().size(), 128u);
    // The copy is taken while the archive is still mounted, as if the process had stopped here.
    // Growth must leave complete tables in the container, or this copy would not mount.
    host->files["copy.dsa"] = Bytes();

    SharedPointer<VolumeDSA> copy(new VolumeDSA("copy.dsa"));
    ASSERT_TRUE(fs.Mount(copy, 1, "copy/", false));
    EXPECT_EQ(Get(*copy, "old"), "old bytes");
    EXPECT_EQ(Get(*copy, "dir/other"), Pattern(3000));
    EXPECT_TRUE(fs.Dismount(copy.get()));
    EXPECT_TRUE(fs.Dismount(volume.get()));
}

TEST_F(VolumeDSATest, UnwrittenSectorsReadAsZeros) {
    auto volume = Archive(true);
    const Volume::Handle handle = volume->Open("z", 2, 0);
    ASSERT_EQ(volume->Write(handle, std::string(2048, 'x').data(), 2048), 2048u);
    // On a writable handle a seek past the end extends the file, here from 2048 to 4000 bytes and
    // into a second sector.
    EXPECT_EQ(volume->Seek(handle, 4000), 4000u);
    EXPECT_EQ(volume->Seek(handle, 0), 0u);
    std::string buffer(4000, '?');
    ASSERT_EQ(volume->Read(handle, buffer.data(), 4000), 4000u);
    // The 1952 bytes from 2048 to 4000 were never written and must read as zeros, not as whatever
    // the container held there.
    EXPECT_EQ(buffer, std::string(2048, 'x') + std::string(1952, '\0'));
    volume->Close(handle);
}

TEST_F(VolumeDSATest, ShortWritesReachTheCallers) {
    auto volume = Archive(true);
    // Room for the empty form and one sector, not for the moved tables.
    host->writeLimit = 16 + 2048;
    logtest::LogCapture log;
    const Volume::Handle handle = volume->Open("f", 1, 0);
    // The growth fails before any data counts as written, so the result is 0 and not a part of
    // 5000.
    EXPECT_EQ(volume->Write(handle, Pattern(5000).data(), 5000), 0u);
    EXPECT_TRUE(log.Has("Failed to write sector table!"));
    EXPECT_FALSE(volume->Close(handle));
    EXPECT_FALSE(fs.Dismount(volume.get()));
    // A failed dismount leaves the volume mounted, so its state is not lost and the dismount can
    // be tried again once there is room.
    EXPECT_TRUE(volume->IsMounted());
    host->writeLimit = SIZE_MAX;
    EXPECT_TRUE(fs.Dismount(volume.get()));
}

TEST_F(VolumeDSATest, UserValuesAndTimesAreKeptPerFile) {
    auto volume = Archive(true);
    Volume::Handle handle = volume->Open("f", 1, 0);
    EXPECT_TRUE(volume->SetUserValue1(handle, 11));
    EXPECT_TRUE(volume->SetUserValue2(handle, 22));
    EXPECT_EQ(volume->GetModifiedTime(handle), 1700000000u);
    volume->Close(handle);
    // 5000 milliseconds move the reported time on by 5 seconds.
    clock.Advance(5000);
    ASSERT_TRUE(fs.Dismount(volume.get()));
    volume = Archive(true);
    handle = volume->Open("f", 0, 0);
    EXPECT_EQ(volume->GetUserValue1(handle), 11u);
    EXPECT_EQ(volume->GetUserValue2(handle), 22u);
    volume->Close(handle);
    EXPECT_EQ(volume->GetCreatedTimeByPath("f"), 1700000000u);
    // Opening for reading, closing and mounting again leave the modified time alone, although the
    // clock has moved on.
    EXPECT_EQ(volume->GetModifiedTimeByPath("f"), 1700000000u);
    handle = volume->Open("f", 2, 0);
    volume->Close(handle);
    // An opening with access 2 updates the modified time at Close even when nothing was written.
    EXPECT_EQ(volume->GetModifiedTimeByPath("f"), 1700000005u);
}

TEST_F(VolumeDSATest, ListsFilesAndFoldersBelowADirectory) {
    auto volume = Archive(true);
    // The archive gets no folder entries of its own here: "d" and "d/e" follow from the file names
    // alone, and empty files are enough for that.
    for (const char* name : {"a.txt", "d/b.txt", "d/e/c.txt", "d/e/f.bin"}) Put(*volume, name, "");
    Volume::PathSet found;
    // The results carry the mount path "arc/", although the archive stores the names without it.
    EXPECT_TRUE(fs.FindFiles(found, "arc/d", "*.txt", false));
    EXPECT_EQ(found, (Volume::PathSet{"arc/d/b.txt"}));
    found.clear();
    EXPECT_TRUE(fs.FindFiles(found, "arc/", "*.txt", true));
    EXPECT_EQ(found, (Volume::PathSet{"arc/a.txt", "arc/d/b.txt", "arc/d/e/c.txt"}));
    found.clear();
    EXPECT_TRUE(fs.FindDirectories(found, "arc/", true));
    EXPECT_EQ(found, (Volume::PathSet{"arc/d", "arc/d/e"}));
    found.clear();
    EXPECT_TRUE(fs.FindDirectories(found, "arc/", false));
    EXPECT_EQ(found, (Volume::PathSet{"arc/d"}));
}

TEST_F(VolumeDSATest, HandBuiltArchiveMountsAndReads) {
    Bytes() = BuildArchive(voltest::TwoFileArchive());
    auto volume = Archive(false);
    ASSERT_TRUE(volume);
    // The first file has 3000 bytes, so the 952 "C" bytes lie in a second sector that is reached
    // only through the chain table.
    EXPECT_EQ(Get(*volume, "a"), std::string(2048, 'A') + std::string(952, 'C'));
    EXPECT_EQ(Get(*volume, "dir/b"), "hello");
    EXPECT_EQ(volume->GetCreatedTimeByPath("dir/b"), 300u);
    EXPECT_EQ(volume->GetModifiedTimeByPath("a"), 200u);
}

TEST_F(VolumeDSATest, DamagedArchivesFailToMount) {
    struct Case {
        const char* what;
        ArchiveSpec spec;
    };
    std::vector<Case> cases;
    // Each case starts from a fresh intact archive and changes one value, so a refusal can only
    // come from that value.
    auto with = [](auto change) {
        ArchiveSpec spec = voltest::TwoFileArchive();
        change(spec);
        return spec;
    };
    cases.push_back({"header count differs from the chain table's", with([](ArchiveSpec& s) { s.headerSectors = 3; })});
    cases.push_back({"chain count differs from the header's", with([](ArchiveSpec& s) { s.chainCount = 5; })});
    cases.push_back({"sectors beyond the file", with([](ArchiveSpec& s) { s.headerSectors = 0x100000; })});
    cases.push_back({"chain entry neither -1, -2 nor a sector", with([](ArchiveSpec& s) { s.chain[3] = -3; })});
    cases.push_back({"chain entry past the table", with([](ArchiveSpec& s) { s.chain[0] = 4; })});
    cases.push_back({"first sector out of range", with([](ArchiveSpec& s) { s.entries[1].firstSector = 4; })});
    cases.push_back({"chain cycle", with([](ArchiveSpec& s) { s.chain[2] = 0; })});
    cases.push_back({"two chains share a sector", with([](ArchiveSpec& s) { s.entries[1].firstSector = 2; })});
    cases.push_back({"chain runs into a free sector", with([](ArchiveSpec& s) { s.chain[2] = 3; })});
    cases.push_back({"first sector is free", with([](ArchiveSpec& s) { s.entries[1].firstSector = 3; })});
    // One sector holds 2048 bytes, so a size of 2049 is the smallest that a chain of one sector
    // cannot hold.
    cases.push_back({"size beyond its chain", with([](ArchiveSpec& s) { s.entries[1].size = 2049; })});
    cases.push_back({"file count far above the table's bytes", with([](ArchiveSpec& s) { s.fileCount = 0x7FFFFFFF; })});
    cases.push_back({"file count one above the entries", with([](ArchiveSpec& s) { s.fileCount = 3; })});
    cases.push_back({"chain table cut short", with([](ArchiveSpec& s) { s.chain.pop_back(); })});
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Bytes() = BuildArchive(c.spec);
        const std::vector<uint8_t> before = Bytes();
        EXPECT_FALSE(Archive(false));
        // A writable mount starts a new archive on an empty container, so it is tried as well: a
        // damaged one must be refused and its bytes left untouched.
        EXPECT_FALSE(Archive(true));
        EXPECT_EQ(Bytes(), before);
    }
    // Wrong magic, and a file shorter than the header.
    Bytes() = BuildArchive(voltest::TwoFileArchive());
    Bytes()[0] = 'X';
    EXPECT_FALSE(Archive(true));
    // Three bytes are too few for a header but are not an empty file, so the volume must refuse
    // them instead of starting a new archive.
    Bytes() = {0x5F, 0x41, 0x53};
    EXPECT_FALSE(Archive(true));
    // Only the host is left in the list; none of the refused archives stayed mounted.
    EXPECT_EQ(fs.GetVolumeCount(), 1);
}

TEST_F(VolumeDSATest, MountTableEntryBuildsAnArchiveVolume) {
    // The mount path has no final slash, yet files below "arc/" must reach the archive. The host
    // at priority 0 still serves the container "a.dsa".
    FileSystem::MountEntry entry{true, FileSystem::kDSA, "a.dsa", 5, "arc", true};
    ASSERT_TRUE(fs.MountEntries({entry}));
    EXPECT_TRUE(FileSystem::SaveFile("arc/x/y.txt", "data"));
    EXPECT_EQ(FileSystem::LoadFile("arc/x/y.txt"), "data");
    EXPECT_TRUE(fs.IsDirectory("arc/x"));
    EXPECT_TRUE(fs.DismountAll());
    // More than the 16 bytes of the empty form, so the saved file reached the container. The
    // fixture's own reference keeps the host readable after DismountAll.
    EXPECT_GT(Bytes().size(), 16u);
}

TEST_F(VolumeDSATest, ClassRecordDerivesFromVolume) {
    // The class record is available without mounting, so no container is needed.
    VolumeDSA volume("x");
    EXPECT_EQ(volume.GetClassType()->GetName(), "VolumeDSA");
    EXPECT_TRUE(volume.GetClassType()->IsA(Volume::StaticClass()));
}

}  // namespace
