/*
 * Mounts a package volume over a host volume, changes entries through handles, and checks the
 * bytes that a dismount leaves behind. Most tests keep the package in the memory of a
 * MemoryVolume; the disk tests use a temporary folder through VolumeDisk. The host is mounted
 * first because the package is found on it, and the package then appears below "pak/". Changes
 * reach the package file only when the volume is dismounted, so tests dismount before they parse
 * the file. Parsing goes through WadFile rather than the volume, so a mistake shared by the
 * volume's own reading and writing would still show.
 */
#include "Core/Common/FileLayer/Volumes/VolumeWAD.h"

#include <cstdlib>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "Core/Common/FileLayer/ByteOrder.h"
#include "Core/Common/FileLayer/FileDisk.h"
#include "Core/Common/FileLayer/WadFile.h"
#include "Core/Common/FileLayer/Volumes/FileSystem.h"
#include "Core/Common/FileLayer/Volumes/TableBytes.h"
#include "Core/Common/FileLayer/Volumes/VolumeDisk.h"
#include "Core/Common/FileLayer/Volumes/WordList.h"
#include "Core/Common/FileLayer/Volumes/tests/MemoryVolume.h"
#include "Core/Common/FileLayer/Volumes/tests/VolumeTestSupport.h"
#include "Core/Common/FileLayer/tests/MemoryFile.h"
#include "Core/Common/FileLayer/tests/WadTestWriter.h"
#include "Core/Common/Utility/Hash.h"
#include "Platform/QVCommon/libKal/QVOSFile.h"
#include "Platform/QVCommon/libLog/tests/LogTestSupport.h"
#include "Testing/Support/TempDir.h"

namespace {

using Bytes = std::vector<uint8_t>;

// One entry of a package as read back by the package reader.
struct ReadBack {
    // Holds the element's data after loading, so a compressed entry compares directly with the
    // text that was put in; the flag and checksum still tell how it was stored.
    std::string data;
    bool compressed = false;
    uint32_t crc = 0;
};

// The package's elements through WadFile; empty when it does not load.
std::map<std::string, ReadBack> ReadPackage(const Bytes& bytes) {
    // An empty map can mean a package without entries or one that failed to load, so tests check
    // the element count or use at(), which throws on a missing name.
    std::map<std::string, ReadBack> result;
    MemoryFile file(bytes);
    WadFile package("p.wad", "", false);
    if (!package.LoadWadHeader(file, WadFile::kLoadAlways)) return result;
    WadFile::Cursor cursor;
    // The cursor walk gives the elements of the table; the data of each is then loaded by name
    // into a separate element. One failed load drops the whole result, so a half-readable package
    // cannot pass for a smaller good one.
    for (SharedPointer<WadElement> element = package.GetFirstElement(cursor); element;
         element = package.GetNextElement(cursor)) {
        SharedPointer<WadElement> loaded;
        if (!package.LoadElementData(file, element->GetName(), loaded)) return {};
        result[element->GetName()] = {
            std::string(reinterpret_cast<const char*>(loaded->GetData()), static_cast<size_t>(loaded->GetSize())),
            loaded->IsCompressed(), loaded->GetCrc()};
    }
    return result;
}

// The fixed seed makes this a pure function of the size: a test can write RandomBytes(3000) and
// later call it again for the expected value. The bytes serve as data that compression cannot
// shrink.
std::string RandomBytes(size_t size) {
    std::mt19937 random(7);
    std::string data(size, '\0');
    for (char& c : data) c = static_cast<char>(random());
    return data;
}

// Gives each test a fresh file system with an empty, writable memory host. Tests place package
// bytes with File(), mount them with Package(), and dismount to get the written result back in
// File().
class VolumeWADTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(fs.Mount(host, 0, "", true)); }

    // Returns an empty pointer when the mount fails, which the tests of bad packages rely on;
    // other tests must get a volume before they use it. The package name is looked up on the host,
    // while "pak/" is only where its entries appear.
    SharedPointer<VolumeWAD> Package(bool writable, const std::string& options = "", const std::string& name = "p.wad") {
        SharedPointer<VolumeWAD> volume(new VolumeWAD(name, options));
        if (!fs.Mount(volume, 1, "pak/", writable)) return SharedPointer<VolumeWAD>();
        return volume;
    }
    // A failed ASSERT here leaves only this helper, not the calling test, so the test goes on
    // after the failure is recorded.
    static void Put(Volume& volume, const std::string& path, const std::string& data) {
        ASSERT_TRUE(voltest::PutFile(volume, path, data)) << path;
    }
    static std::string Get(Volume& volume, const std::string& path) { return voltest::GetFile(volume, path); }
    // Indexing the map creates a missing file as an empty one, so even a bare call changes the
    // host. The result is a reference to the live bytes: copy it to keep an earlier state.
    Bytes& File(const std::string& name = "p.wad") { return host->files[name]; }

    FileSystem fs;
    SharedPointer<MemoryVolume> host{new MemoryVolume()};
};

TEST_F(VolumeWADTest, ZerosWrittenIntoAnEmptyPackageAreStoredCompressedInVersionOne) {
    // Creates a package file of zero bytes, so the mount meets an empty file rather than none.
    File();
    auto volume = Package(true);
    ASSERT_TRUE(volume);
    Put(*volume, "z", std::string(100, '\0'));
    ASSERT_TRUE(fs.Dismount(volume.get()));
    const Bytes& bytes = File();
    // Guards the fixed offsets below: header and table of this package alone take 36 bytes.
    ASSERT_GE(bytes.size(), 36u);
    // The header is 5 bytes of magic, the version at 5 and the entry count at 9, which makes 13
    // bytes. The entry follows with offset at 13, size at 17, stored size at 21, compressed flag
    // at 25, checksum at 26, name length at 30 and the name at 34.
    EXPECT_EQ(std::string(bytes.begin(), bytes.begin() + 5), "QVWAD");
    EXPECT_EQ(GetLE32(bytes.data() + 5), 1u);
    EXPECT_EQ(GetLE32(bytes.data() + 9), 1u);
    // The one entry: data right behind the 13 + 21 + 2 bytes of header and table.
    EXPECT_EQ(GetLE32(bytes.data() + 13), 36u);
    EXPECT_EQ(GetLE32(bytes.data() + 17), 100u);
    const uint32_t stored = GetLE32(bytes.data() + 21);
    EXPECT_LT(stored, 100u);
    EXPECT_EQ(bytes[25], 1);
    // The checksum covers the stored bytes, here the compressed ones, not the 100 zeros they stand
    // for.
    EXPECT_EQ(GetLE32(bytes.data() + 26), Crc32Update(bytes.data() + 36, stored, 0));
    // The name length counts the closing zero, so "z" gives 2.
    EXPECT_EQ(GetLE32(bytes.data() + 30), 2u);
    EXPECT_EQ(bytes[34], 'z');
    EXPECT_EQ(bytes[35], 0);
    EXPECT_EQ(bytes.size(), 36u + stored);
    const auto elements = ReadPackage(bytes);
    ASSERT_EQ(elements.size(), 1u);
    EXPECT_EQ(elements.at("z").data, std::string(100, '\0'));
    EXPECT_FALSE(host->FileExists("p.wad.tmp"));
}

TEST_F(VolumeWADTest, NoCompressListStoresMatchingNamesWithThePlainCrc) {
    // No package file exists on the host here; the writable mount starts a new one.
    auto volume = Package(true, "-u *.ogg,*.mp3");
    // Zeros compress well, so an entry left plain can only be the work of the name list; c.wav
    // with the same data is the counter-check.
    const std::string zeros(1000, '\0');
    Put(*volume, "music/a.ogg", zeros);
    Put(*volume, "music/b.mp3", zeros);
    Put(*volume, "music/c.wav", zeros);
    ASSERT_TRUE(fs.Dismount(volume.get()));
    const auto elements = ReadPackage(File());
    ASSERT_EQ(elements.size(), 3u);
    for (const char* name : {"music/a.ogg", "music/b.mp3"}) {
        EXPECT_FALSE(elements.at(name).compressed) << name;
        // For a plain entry the stored bytes are the data itself, so the checksum can be computed
        // from the original.
        EXPECT_EQ(elements.at(name).crc, Crc32Update(zeros.data(), zeros.size(), 0)) << name;
        EXPECT_EQ(elements.at(name).data, zeros);
    }
    EXPECT_TRUE(elements.at("music/c.wav").compressed);
}

TEST_F(VolumeWADTest, RandomBytesAreStoredPlainUnlessCompressionIsForced) {
    const std::string random = RandomBytes(4000);
    for (const bool forced : {false, true}) {
        SCOPED_TRACE(forced ? "-c" : "default");
        // Removes the package of the first pass, so the second does not start with an r.bin
        // already stored.
        host->files.erase("p.wad");
        auto volume = Package(true, forced ? "-x \"-c\"" : "");
        Put(*volume, "r.bin", random);
        ASSERT_TRUE(fs.Dismount(volume.get()));
        const auto elements = ReadPackage(File());
        ASSERT_EQ(elements.count("r.bin"), 1u);
        EXPECT_EQ(elements.at("r.bin").compressed, forced);
        EXPECT_EQ(elements.at("r.bin").data, random);
        if (forced) {
            // 13 bytes of header plus 21 + 6 for the entry of "r.bin" with its zero make 40. A
            // file above 40 + 4000 bytes shows that the compressed form was kept although it is
            // larger than the data.
            EXPECT_GT(File().size(), 13u + 27u + random.size());
        }
    }
}

TEST_F(VolumeWADTest, AbsentElementIsCreatedOnlyWithWriteAccess) {
    auto volume = Package(true);
    // Handle 0 means failure. Of the access values tried, 1 creates the element, while 0 and 2
    // need it to exist.
    EXPECT_EQ(volume->Open("new", 2, 0), 0u);
    EXPECT_EQ(volume->Open("new", 0, 0), 0u);
    EXPECT_FALSE(volume->FileExists("new"));
    const Volume::Handle handle = volume->Open("new", 1, 0);
    EXPECT_NE(handle, 0u);
    EXPECT_TRUE(volume->FileExists("new"));
    volume->Close(handle);
    // Names must fit the table.
    EXPECT_EQ(volume->Open(std::string(256, 'n'), 1, 0), 0u);
    // The limit is 256 with the closing zero: 255 characters just fit and 256 do not.
    EXPECT_NE(volume->Open(std::string(255, 'n'), 1, 0), 0u);
}

TEST_F(VolumeWADTest, ReadsPastTheSizeGiveNothing) {
    // Both storage forms are tried because a position must count bytes of the unpacked data,
    // whatever the entry looks like in the package.
    File() = wadtest::WritePackage(1, 0, {{"plain", "0123456789", false}, {"packed", "abcdefghij", true}});
    auto volume = Package(false);
    ASSERT_TRUE(volume);
    for (const char* name : {"plain", "packed"}) {
        SCOPED_TRACE(name);
        const Volume::Handle handle = volume->Open(name, 0, 0);
        char buffer[20] = {};
        // From 8 only 2 of the 10 bytes are left, so a request for 20 is cut short rather than
        // refused. A seek to 50 is accepted as well, and only the read there comes back empty.
        EXPECT_EQ(volume->Seek(handle, 8), 8u);
        EXPECT_EQ(volume->Read(handle, buffer, 20), 2u);
        EXPECT_EQ(volume->Read(handle, buffer, 20), 0u);
        EXPECT_EQ(volume->Seek(handle, 50), 50u);
        EXPECT_EQ(volume->Read(handle, buffer, 20), 0u);
        EXPECT_EQ(volume->GetSize(handle), 10u);
        volume->Close(handle);
    }
}

TEST_F(VolumeWADTest, TruncateAfterASeekPastTheEndKeepsTheOldBytes) {
    File() = wadtest::WritePackage(1, 0, {{"e", "abc", true}});
    auto volume = Package(true);
    // Access 1 on an existing element keeps its bytes; nothing is cut until Truncate is called.
    const Volume::Handle handle = volume->Open("e", 1, 0);
    EXPECT_EQ(volume->Seek(handle, 6), 6u);
    // Truncate sets the size to the current position, so at 6 it grows the 3-byte element and
    // fills the gap with zeros.
    EXPECT_EQ(volume->Truncate(handle), 6u);
    EXPECT_EQ(volume->GetSize(handle), 6u);
    volume->Close(handle);
    // The explicit length 6 is needed, since a string built from the literal alone would end at
    // its first zero.
    EXPECT_EQ(Get(*volume, "e"), std::string("abc\0\0\0", 6));
    ASSERT_TRUE(fs.Dismount(volume.get()));
    EXPECT_EQ(ReadPackage(File()).at("e").data, std::string("abc\0\0\0", 6));
}

TEST_F(VolumeWADTest, WhatTheVolumeWritesReadsBackThroughThePackageReader) {
    // Starts from a version 2 package with entries that are never opened, so the test also shows
    // that untouched entries survive the rewrite and that the result is written as version 1.
    File() = wadtest::WritePackage(2, 0, {{"keep/plain", "kept plain", false}, {"keep/packed", std::string(500, 'k'), true},
                                          {"gone", "x", false}});
    auto volume = Package(true);
    ASSERT_TRUE(volume);
    Put(*volume, "new/one", std::string(3000, 'o'));
    Put(*volume, "new/two", RandomBytes(100));
    // The name begins with byte 0xC3, above all ASCII letters, which makes it the probe for the
    // sort order checked at the end.
    Put(*volume, "\xC3\xA9t\xC3\xA9", "accented");
    ASSERT_TRUE(volume->Delete("gone", false));
    ASSERT_TRUE(fs.Dismount(volume.get()));
    const auto elements = ReadPackage(File());
    std::map<std::string, std::string> data;
    for (const auto& item : elements) data[item.first] = item.second.data;
    EXPECT_EQ(data, (std::map<std::string, std::string>{{"keep/plain", "kept plain"},
                                                        {"keep/packed", std::string(500, 'k')},
                                                        {"new/one", std::string(3000, 'o')},
                                                        {"new/two", RandomBytes(100)},
                                                        {"\xC3\xA9t\xC3\xA9", "accented"}}));
    EXPECT_EQ(GetLE32(File().data() + 5), 1u);
    // Byte-wise name order: the entry names follow each other in the table.
    std::vector<std::string> order;
    // Walks the raw table, as the map from ReadPackage would sort the names by itself. An entry is
    // 21 fixed bytes plus its name, with the name length at +17. The first, "keep/packed", has
    // length 12 with its zero, so the next entry starts at 13 + 33 = 46.
    for (size_t at = 13, i = 0; i < 5; ++i) {
        const uint32_t length = GetLE32(File().data() + at + 17);
        order.emplace_back(reinterpret_cast<const char*>(File().data() + at + 21), length - 1);
        at += 21 + length;
    }
    // std::string compares characters as unsigned bytes, so 0xC3 counts as high and the accented
    // name must come last. An order by signed char would put it first.
    EXPECT_TRUE(std::is_sorted(order.begin(), order.end()));
    EXPECT_EQ(order.back(), "\xC3\xA9t\xC3\xA9");
}

TEST_F(VolumeWADTest, VersionTwoPackageMounts) {
    File() = wadtest::WritePackage(2, 1, {{"a/b", "two", true}, {"c", "plain", false}});
    auto volume = Package(false);
    ASSERT_TRUE(volume);
    EXPECT_EQ(Get(*volume, "a/b"), "two");
    EXPECT_EQ(Get(*volume, "c"), "plain");
    // The table holds just "a/b" and "c"; the folder "a" exists only as the front part of an entry
    // name.
    EXPECT_TRUE(volume->IsDirectory("a"));
    EXPECT_FALSE(volume->IsDirectory("c"));
    EXPECT_EQ(FileSystem::LoadFile("pak/a/b"), "two");
}

TEST_F(VolumeWADTest, FailedWriteBackLeavesTheOldPackageAndNoTemporaryFile) {
    File() = wadtest::WritePackage(1, 0, {{"a", std::string(2000, 'a'), false}});
    // A copy, not a reference, because File() would show whatever the failed write did.
    const Bytes before = File();
    auto volume = Package(true);
    Put(*volume, "b", RandomBytes(3000));
    // The 3000 random bytes do not shrink, so the new package cannot fit into 1000 bytes and the
    // write-back fails partway.
    host->writeLimit = 1000;
    logtest::LogCapture log;
    EXPECT_FALSE(fs.Dismount(volume.get()));
    // After a failed dismount the volume must stay mounted and dirty, for it holds the only copy
    // of the change; that is what makes the second try below possible.
    EXPECT_TRUE(volume->IsMounted());
    EXPECT_TRUE(volume->IsDirty());
    EXPECT_EQ(File(), before);
    EXPECT_FALSE(host->FileExists("p.wad.tmp"));
    EXPECT_TRUE(log.Has("Failed to close the WAD 'p.wad'!"));
    // With room again the same volume writes its package.
    host->writeLimit = SIZE_MAX;
    EXPECT_TRUE(fs.Dismount(volume.get()));
    EXPECT_EQ(ReadPackage(File()).at("b").data, RandomBytes(3000));
}

TEST_F(VolumeWADTest, ReadOnlyVolumeWithChangesRefusesToDismount) {
    File() = wadtest::WritePackage(1, 0, {{"a", "abc", false}});
    auto volume = Package(false);
    // Opening for write and writing succeed in memory even on a read-only mount; the refusal comes
    // at the dismount, when the change would have to reach the host.
    const Volume::Handle handle = volume->Open("a", 1, 0);
    EXPECT_EQ(volume->Write(handle, "x", 1), 1u);
    volume->Close(handle);
    logtest::LogCapture log;
    EXPECT_FALSE(fs.Dismount(volume.get()));
    // Compares the whole log in order: first the cause, then the general message. The capture
    // starts right before the dismount, so earlier lines do not disturb it.
    EXPECT_EQ(log.Texts(), (std::vector<std::string>{"Wad is dirty, but it's not writable!",
                                                     "Failed to close the WAD 'p.wad'!"}));
}

TEST_F(VolumeWADTest, DeleteActsOnTheExactNameAndTheFolderBelowIt) {
    auto volume = Package(true);
    // Each entry's text is its own name. "a" is both an entry and the front of two paths, while
    // "ab" shares only the letter, so a delete by bare prefix would wrongly take it too.
    for (const char* name : {"a", "ab", "a/x", "a/y/z"}) Put(*volume, name, name);
    EXPECT_TRUE(volume->Delete("a", false));
    EXPECT_FALSE(volume->FileExists("a"));
    EXPECT_FALSE(volume->FileExists("a/x"));
    EXPECT_FALSE(volume->FileExists("a/y/z"));
    EXPECT_EQ(Get(*volume, "ab"), "ab");
    // A rename is refused even though "ab" exists and "b" is free.
    EXPECT_FALSE(volume->Rename("ab", "b"));
}

TEST_F(VolumeWADTest, CloneOfAFileSharesTheElement) {
    File() = wadtest::WritePackage(1, 0, {{"e", "element", true}});
    auto volume = Package(true);
    SharedPointer<FileAbstract> file = fs.Open("pak/e", 1, 0);
    ASSERT_TRUE(file);
    // Clone hands over ownership of the new file object, hence the unique_ptr.
    std::unique_ptr<FileAbstract> clone(file->Clone());
    ASSERT_TRUE(clone && clone->IsOpen());
    EXPECT_TRUE(clone->CanWrite());
    // The write comes after the clone was made, so the clone can see "E" only if both share one
    // element. The write also moves the first file's position to 1; the clone still reads all 7
    // bytes, so its position is its own.
    EXPECT_EQ(file->Write("E", 1), 1);
    char buffer[7] = {};
    EXPECT_EQ(clone->Read(buffer, 7), 7);
    EXPECT_EQ(std::string(buffer, 7), "Element");
}

TEST_F(VolumeWADTest, HostilePackagesFailToMount) {
    struct Case {
        const char* what;
        Bytes bytes;
    };
    // Builds a package with one entry straight from field values, so lengths and offsets may
    // contradict the bytes. With the default name it has 13 + 21 + 4 + 64 = 102 bytes: offset 40
    // lies inside the file, while 40 + 1000 runs past its end.
    auto entry = [](uint32_t offset, uint32_t size, uint32_t stored, uint8_t compressed, uint32_t nameLength,
                    const std::string& name = "name") {
        TableWriter out;
        out.Bytes("QVWAD", 5);
        out.U32(1);
        out.U32(1);
        out.U32(offset);
        out.U32(size);
        out.U32(stored);
        out.U8(compressed);
        out.U32(0);
        out.U32(nameLength);
        out.Bytes(name.data(), name.size());
        Bytes bytes = out.Result();
        // Filler that stands for entry data, so that moderate offsets and sizes have bytes to
        // point at.
        bytes.resize(bytes.size() + 64, 'd');
        return bytes;
    };
    const std::vector<Case> cases = {
        {"name length 0xFFFFFFFF", entry(40, 4, 0, 0, 0xFFFFFFFF)},
        {"name length 0", entry(40, 4, 0, 0, 0)},
        {"name length 257", entry(40, 4, 0, 0, 257)},
        {"name of 256 characters without its zero", entry(300, 4, 0, 0, 256, std::string(256, 'n'))},
        {"size beyond the package", entry(40, 1000, 0, 0, 4)},
        {"offset beyond the package", entry(0xFFFFFF00, 4, 0, 0, 4)},
        {"size above 256 MiB", entry(40, 0x10000001, 0, 0, 4)},
        {"stored size beyond the package", entry(40, 10, 1000, 1, 4)},
        {"inflated size no stored bytes can give", entry(40, 0x1000000, 10, 1, 4)},
        {"count far above the table", [] {
             Bytes bytes = wadtest::WritePackage(1, 0, {{"a", "a", false}});
             // Overwrites the entry count at offset 9. With at least 21 bytes for each entry,
             // 0xFFFFFFFF entries could never fit into this small file.
             PutLE32(bytes.data() + 9, 0xFFFFFFFF);
             return bytes;
         }()},
        {"bad magic", [] {
             Bytes bytes = wadtest::WritePackage(1, 0, {{"a", "a", false}});
             bytes[0] = 'X';
             return bytes;
         }()},
        {"table cut short", [] {
             // The only entry has no data, so the two bytes cut off below come from the end of the
             // table and not from entry data.
             Bytes bytes = wadtest::WritePackage(1, 0, {{"abc", "", false}});
             bytes.resize(bytes.size() - 2);
             return bytes;
         }()},
    };
    logtest::LogCapture log;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        File() = c.bytes;
        EXPECT_FALSE(Package(true));
        // The mount was asked for write access, so this also checks that a package that fails to
        // load is not replaced by a new one.
        EXPECT_EQ(File(), c.bytes);
    }
    EXPECT_TRUE(log.Has("Failed to open the WAD 'p.wad'!"));
    // Only the host is left, so the failed mounts added no volume.
    EXPECT_EQ(fs.GetVolumeCount(), 1);
}

TEST_F(VolumeWADTest, WritesAndTruncatesFarPastTheEndGiveZero) {
    File() = wadtest::WritePackage(1, 0, {{"e", "abc", false}});
    auto volume = Package(true);
    const Volume::Handle handle = volume->Open("e", 1, 0);
    // The seek itself has no upper check here and returns the position unchanged; the limit
    // applies when a write or truncate would have to grow the element.
    EXPECT_EQ(volume->Seek(handle, 0xFFFFFF00), 0xFFFFFF00u);
    EXPECT_EQ(volume->Write(handle, "x", 1), 0u);
    EXPECT_EQ(volume->Truncate(handle), 0u);
    EXPECT_EQ(volume->Seek(handle, 0x10000000 - 1), 0x0FFFFFFFu);
    // Two bytes from 0x0FFFFFFF would end at 0x10000001, one above 256 MiB. The write is refused
    // whole, not shortened to the one byte that still fits.
    EXPECT_EQ(volume->Write(handle, "xy", 2), 0u);
    EXPECT_EQ(volume->GetSize(handle), 3u);
    volume->Close(handle);
    // Refused calls must not mark the package as changed, or a dismount would rewrite it for
    // nothing.
    EXPECT_FALSE(volume->IsDirty());
}

TEST_F(VolumeWADTest, MountTableEntryBuildsAPackageVolume) {
    File() = wadtest::WritePackage(1, 0, {{"x/y", "data", true}});
    // The mount path is given without a closing slash, yet the entries are still reached below
    // "pak/".
    FileSystem::MountEntry entry{true, FileSystem::kWAD, "p.wad", 5, "pak", false};
    ASSERT_TRUE(fs.MountEntries({entry}));
    EXPECT_EQ(FileSystem::LoadFile("pak/x/y"), "data");
    Volume::PathSet found;
    EXPECT_TRUE(fs.FindFiles(found, "pak/", "*", true));
    EXPECT_EQ(found, (Volume::PathSet{"pak/x/y"}));
}

TEST(VolumeWADDiskTest, PackageOnlyReadIsNotRewritten) {
    qvtest::TempDir dir;
    const std::string path = dir.Write("p.wad", wadtest::AsText(wadtest::WritePackage(1, 0, {{"a", "abc", false}})));
    // A modification time far in the past reveals any rewrite, even one that writes the same bytes
    // again.
    ASSERT_TRUE(FileDisk::SetFileModifiedSeconds(path.c_str(), 1000000000));
    const std::string before = dir.Read("p.wad");
    {
        FileSystem fs;
        ASSERT_TRUE(fs.Mount(SharedPointer<Volume>(new VolumeDisk(dir.Path())), 0, "", true));
        SharedPointer<VolumeWAD> volume(new VolumeWAD("p.wad", ""));
        // Mounted writable on purpose: a write-back would be allowed, so leaving the file alone
        // must come from the package being unchanged.
        ASSERT_TRUE(fs.Mount(volume, 1, "pak/", true));
        EXPECT_EQ(FileSystem::LoadFile("pak/a"), "abc");
        // An entry reports the modification time of the package file it lies in.
        EXPECT_EQ(volume->GetModifiedTimeByPath("a"), 1000000000u);
        ASSERT_TRUE(fs.Dismount(volume.get()));
    }
    EXPECT_EQ(FileDisk::GetFileModifiedSeconds(path.c_str()), 1000000000u);
    EXPECT_EQ(dir.Read("p.wad"), before);
}

TEST(VolumeWADDiskTest, ChangedPackageReplacesTheFileOnDisk) {
    qvtest::TempDir dir;
    dir.Write("p.wad", wadtest::AsText(wadtest::WritePackage(1, 0, {{"a", "abc", false}})));
    FileSystem fs;
    ASSERT_TRUE(fs.Mount(SharedPointer<Volume>(new VolumeDisk(dir.Path())), 0, "", true));
    SharedPointer<VolumeWAD> volume(new VolumeWAD("p.wad", ""));
    ASSERT_TRUE(fs.Mount(volume, 1, "pak/", true));
    EXPECT_TRUE(FileSystem::SaveFile("pak/b", "new"));
    ASSERT_TRUE(fs.Dismount(volume.get()));
    EXPECT_FALSE(FileDisk::Exists(dir.File("p.wad.tmp").c_str()));
    const std::string text = dir.Read("p.wad");
    const auto elements = ReadPackage(Bytes(text.begin(), text.end()));
    ASSERT_EQ(elements.size(), 2u);
    // Entry "a" was never touched through the volume, so it must be carried over from the old file
    // into the new one.
    EXPECT_EQ(elements.at("a").data, "abc");
    EXPECT_EQ(elements.at("b").data, "new");
}

// A write-back cut after the old package went but before the new one was
// renamed leaves only the whole ".tmp": a mount takes it, a writable one
// under the package's name. A ".tmp" whose table does not hold is no package.
TEST_F(VolumeWADTest, AMountWithoutThePackageTakesItsWholeTemporaryFile) {
    // Entry data lies behind the table, so cutting three bytes off the end damages data while
    // header and table stay complete. The table then points past the end of the file, which is how
    // the cut is noticed.
    const Bytes whole = wadtest::WritePackage(1, 0, {{"a", "new a", false}, {"b", "new b", false}});
    struct Case {
        const char* name;
        bool writable;
        Bytes temporary;
        bool mounts;
        const char* a;  // what "a" reads
        // Whether "p.wad" exists right after the mount, before any dismount. A read-only mount
        // reads the temporary file in place; a writable one gives a package under the real name
        // even when the cut file is rejected and it starts empty.
        bool packageAfter;
    };
    const Case cases[] = {
        {"read-only, whole", false, whole, true, "new a", false},
        {"writable, whole", true, whole, true, "new a", true},
        {"read-only, cut", false, Bytes(whole.begin(), whole.end() - 3), false, "", false},
        {"writable, cut", true, Bytes(whole.begin(), whole.end() - 3), true, "<absent>", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Drops the package left by the pass before, as the temporary file counts only when the
        // package is absent.
        host->files.clear();
        File("p.wad.tmp") = c.temporary;
        auto volume = Package(c.writable);
        ASSERT_EQ(static_cast<bool>(volume), c.mounts);
        EXPECT_EQ(host->FileExists("p.wad"), c.packageAfter);
        if (!c.mounts) continue;
        EXPECT_EQ(Get(*volume, "a"), c.a);
        // Leaves out the writable mount of a cut file: there "p.wad" is a new package, so it
        // cannot equal the whole one.
        if (c.packageAfter && std::string(c.a) == "new a") {
            EXPECT_FALSE(host->FileExists("p.wad.tmp"));
            EXPECT_EQ(File(), whole);
        }
        EXPECT_TRUE(fs.Dismount(volume.get()));
    }
}

// On a disk folder the new package goes over the old one in one rename: at
// that moment the old package is still whole, so a kill leaves one of them.
TEST(VolumeWADDiskTest, WriteBackRenamesTheNewPackageOverTheOldInOneStep) {
    qvtest::TempDir dir;
    const std::string old = wadtest::AsText(wadtest::WritePackage(1, 0, {{"a", "abc", false}}));
    dir.Write("p.wad", old);
    struct Seam : QV_OS::ReplaceFileSeam {
        // Runs just before the file is replaced and records what lies at the target then.
        // Returning 0 lets the replacement go ahead, as the checks at the end confirm.
        int BeforeReplace(const char* from, const char* to) override {
            calls.push_back(std::string(from) + " > " + to);
            packageAtReplace = FileDisk::Exists(to) ? ReadAll(to) : "<missing>";
            return 0;
        }
        static std::string ReadAll(const char* path) {
            uint32_t size = 0;
            uint8_t* bytes = FileDisk::LoadFile(path, &size, nullptr);
            std::string text(reinterpret_cast<const char*>(bytes), size);
            // The loaded buffer belongs to the caller and is released with free, after its bytes
            // were copied into the string.
            std::free(bytes);
            return text;
        }
        std::vector<std::string> calls;
        std::string packageAtReplace;
    } seam;
    {
        FileSystem fs;
        ASSERT_TRUE(fs.Mount(SharedPointer<Volume>(new VolumeDisk(dir.Path())), 0, "", true));
        SharedPointer<VolumeWAD> volume(new VolumeWAD("p.wad", ""));
        ASSERT_TRUE(fs.Mount(volume, 1, "pak/", true));
        EXPECT_TRUE(FileSystem::SaveFile("pak/b", "new"));
        // Set only now, so that nothing but the write-back of the dismount is recorded. It must be
        // taken out again because it points to a local object; the dismount uses EXPECT, not
        // ASSERT, so a failure still reaches that line.
        QV_OS::SetReplaceFileSeam(&seam);
        EXPECT_TRUE(fs.Dismount(volume.get()));
        QV_OS::SetReplaceFileSeam(nullptr);
    }
    // Exactly one replacement: moving the old package aside first would show up as a second call
    // or as "<missing>" at the target.
    ASSERT_EQ(seam.calls.size(), 1u);
    EXPECT_EQ(seam.calls[0], dir.File("p.wad.tmp") + " > " + dir.File("p.wad"));
    EXPECT_EQ(seam.packageAtReplace, old);
    EXPECT_FALSE(FileDisk::Exists(dir.File("p.wad.tmp").c_str()));
    const std::string text = dir.Read("p.wad");
    EXPECT_EQ(ReadPackage(Bytes(text.begin(), text.end())).size(), 2u);
}

TEST(WordListTest, SplitsAtBlanksKeepsQuotedRunsAndFindsSwitches) {
    // Gives four words counted from 0: -u, the quoted list with its inner blank, -C and x. Blanks
    // at both ends add no empty words.
    const WordList words("  -u '*.ogg, *.mp3'  \"-C\" x ");
    ASSERT_EQ(words.GetCount(), 4);
    EXPECT_EQ(words.GetWord(1), "*.ogg, *.mp3");
    EXPECT_EQ(words.GetWord(2), "-C");
    EXPECT_EQ(words.GetWord(9), "");
    // Case is ignored, so "-U" finds "-u" at 0. The results fit a second argument that asks for
    // that many words after the match and a third that is the start index: from 1 on there is no
    // "-u", and "x" is last with nothing behind it.
    EXPECT_EQ(words.Find("-U", 1, 0), 0);
    EXPECT_EQ(words.Find("-u", 1, 1), -1);
    EXPECT_EQ(words.Find("-c", 0, 0), 2);
    EXPECT_EQ(words.Find("x", 1, 0), -1);
    // With the flag set the quotes stay part of the word, though the blank inside them still does
    // not split it.
    EXPECT_EQ(WordList("a 'b c'", true).GetWord(1), "'b c'");
}

}  // namespace
