// The version file and the CRC cache: their exact bytes, the cache's regions,
// the file names, and files that must not load.

#include <sys/resource.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "Core/Common/Utility/Hash.h"
#include "Launcher/Patching/Patcher.h"
#include "Platform/QVCommon/libKal/QVOSFile.h"
#include "Platform/QVCommon/libUtils/DataLayer/tests/DataLayerTestSupport.h"
#include "Testing/Support/TempDir.h"

namespace {

using dmltest::Bytes;
using dmltest::Hex;
using Cache = Patcher::CrcCache;

// What Crc32UpdateString gives for "Data/a.wad" starting from 0; the golden test asserts this
// before it uses the value as a name hash.
constexpr uint32_t kHashDataAWad = 0xAC505A67;
// Appears in the golden bytes as D0 98 65 CA, lowest byte first.
constexpr uint32_t kCrcAbc = 0xCA6598D0;

// A cache file of records {hash i + 1, size 10 * i, CRC 100 + i, time 1000 + i}.
std::string CacheFileOf(uint32_t records) {
    std::string bytes;
    for (uint32_t i = 0; i < records; ++i) {
        // For i = 1 this gives hash 2, size 10, CRC 101 and time 1001, which is why the tests look
        // that record up with Find(2, 10, 101). The fourth value is the reserved field.
        Cache::Record record{i + 1, 10 * i, 100 + i, 0, 1000 + i};
        // Six values of four bytes, lowest byte first, make 24 bytes a record. The reserved field
        // gets 0xEEEEEEEE instead of 0 so that a save copying it through would show. The write
        // time takes eight bytes; its upper half is 0 because these times are small.
        for (uint32_t value : {record.nameHash, record.size, record.crc, 0xEEEEEEEEu,
                               static_cast<uint32_t>(record.writeTime), 0u}) {
            for (int shift = 0; shift < 32; shift += 8) bytes.push_back(static_cast<char>(value >> shift));
        }
    }
    return bytes;
}

// Saves with files limited to `limit` bytes, as a full disk cuts a write;
// run in a child process.
int SaveUnderFileSizeLimit(Cache& cache, const std::string& package, const std::string& folder, rlim_t limit) {
    // With the signal ignored, a write past the limit fails with an error the save can handle,
    // instead of killing the process.
    signal(SIGXFSZ, SIG_IGN);
    struct rlimit rlimit = {limit, limit};
    // The limit holds for the whole process and its hard value is lowered too, so it must not be
    // set in the test process itself.
    setrlimit(RLIMIT_FSIZE, &rlimit);
    return cache.SaveCacheFile(package, folder);
}

class PatcherCachesTest : public ::testing::Test {
protected:
    // The patcher keeps its folder for version files, whereas the CRC cache is given a folder with
    // each load and save.
    void SetUp() override { patcher.SetCacheFolder(dir.Path()); }

    qvtest::TempDir dir;
    Patcher patcher;
};

TEST_F(PatcherCachesTest, GoldenBytesOfACacheRecordAndAVersionReadBack) {
    ASSERT_EQ(Crc32UpdateString("Data/a.wad", 0), kHashDataAWad);
    Cache& cache = patcher.GetCrcCache();
    cache.Add(kHashDataAWad, 3, kCrcAbc, 1700000000123ULL);
    ASSERT_EQ(cache.SaveCacheFile("Pkg", dir.Path()), 0);
    // The time 1700000000123 is 0x018BCFE5687B, more than 32 bits, so both halves of the
    // eight-byte field are seen. The four zero bytes before it are the reserved field.
    EXPECT_EQ(Hex(dir.Read("CRC_Pkg.dat")), "67 5A 50 AC 03 00 00 00 D0 98 65 CA 00 00 00 00 7B 68 E5 CF 8B 01 00 00");

    ASSERT_EQ(patcher.StoreVersion("Pkg", 7), 0);
    EXPECT_EQ(Hex(dir.Read("VER_Pkg.dat")), "07 00 00 00");
    EXPECT_EQ(patcher.LoadVersion("Pkg"), 7u);

    Cache loaded;
    ASSERT_EQ(loaded.LoadCacheFile("Pkg", dir.Path()), 0);
    // Loaded records all start unconfirmed. GetStart is the index of the first unconfirmed record,
    // and so the number of confirmed ones; GetCount counts only the unconfirmed.
    EXPECT_EQ(loaded.GetStart(), 0u);
    ASSERT_EQ(loaded.GetCount(), 1u);
    const int32_t found = loaded.Find(kHashDataAWad, 3, kCrcAbc);
    ASSERT_EQ(found, 0);
    EXPECT_EQ(loaded.GetRecord(0).writeTime, 1700000000123ULL);
    EXPECT_EQ(loaded.Find(kHashDataAWad, 3, kCrcAbc + 1), -1);

    // A stored version overwrites the old file whole.
    ASSERT_EQ(patcher.StoreVersion("Pkg", 0x01020304), 0);
    EXPECT_EQ(Hex(dir.Read("VER_Pkg.dat")), "04 03 02 01");
    EXPECT_EQ(patcher.EraseStoredVersion("Pkg"), 0);
    EXPECT_EQ(patcher.LoadVersion("Pkg"), Patcher::kNoVersion);
    // Nothing is left to erase, and that is reported as a failure.
    EXPECT_NE(patcher.EraseStoredVersion("Pkg"), 0);
}

TEST_F(PatcherCachesTest, EdgeCases) {
    struct Case {
        const char* name;
        std::function<void()> run;
    };
    // The cases share this cache and the folder and run in order, so each inherits what the one
    // before left. Loading "Missing" fails and empties the cache, which is how several cases reset
    // it.
    Cache cache;
    const std::vector<Case> cases = {
        {"192024 and 100 bytes load nothing",
         [&] {
             // 8001 records of 24 bytes are 192024 bytes, one record over the maximum. Five
             // records cut to 100 bytes are four whole ones and 4 bytes over.
             for (const std::string& bytes : {CacheFileOf(8001), CacheFileOf(5).substr(0, 100)}) {
                 dir.Write("CRC_Big.dat", CacheFileOf(2));
                 // Two good records are loaded first, so that the failing load has something to
                 // clear.
                 ASSERT_EQ(cache.LoadCacheFile("Big", dir.Path()), 0);
                 ASSERT_EQ(cache.GetCount(), 2u);
                 dir.Write("CRC_Big.dat", bytes);
                 EXPECT_EQ(cache.LoadCacheFile("Big", dir.Path()), 1) << bytes.size();
                 EXPECT_EQ(cache.GetStart() + cache.GetCount(), 0u);
             }
             // 8000 records are the most that load.
             dir.Write("CRC_Big.dat", CacheFileOf(8000));
             EXPECT_EQ(cache.LoadCacheFile("Big", dir.Path()), 0);
             EXPECT_EQ(cache.GetCount(), 8000u);
             EXPECT_EQ(cache.LoadCacheFile("Missing", dir.Path()), 1);
         }},
        {"confirming the second of three",
         [&] {
             dir.Write("CRC_P.dat", CacheFileOf(3));
             ASSERT_EQ(cache.LoadCacheFile("P", dir.Path()), 0);
             const int32_t second = cache.Find(2, 10, 101);
             ASSERT_EQ(second, 1);
             // The record moves from index 1 to index 0, the start of the unconfirmed region, and
             // the region's start moves up to 1. Hash 1 takes its old place.
             cache.Confirm(static_cast<uint32_t>(second));
             EXPECT_EQ(cache.GetStart(), 1u);
             EXPECT_EQ(cache.GetCount(), 2u);
             EXPECT_EQ(cache.GetRecord(0).nameHash, 2u);
             EXPECT_EQ(cache.GetRecord(1).nameHash, 1u);
             // A confirmed record is no longer found.
             EXPECT_EQ(cache.Find(2, 10, 101), -1);
             EXPECT_EQ(cache.Find(1, 0, 100), 1);
         }},
        {"an Add moves the first unconfirmed record to the end",
         [&] {
             dir.Write("CRC_P.dat", CacheFileOf(3));
             ASSERT_EQ(cache.LoadCacheFile("P", dir.Path()), 0);
             // Added records are confirmed at once: 77 takes index 0, and hash 1, which stood
             // there, goes to the free slot at index 3.
             cache.Add(77, 7, 7, 7);
             EXPECT_EQ(cache.GetStart(), 1u);
             EXPECT_EQ(cache.GetCount(), 3u);
             EXPECT_EQ(cache.GetRecord(0).nameHash, 77u);
             EXPECT_EQ(cache.GetRecord(3).nameHash, 1u);
             EXPECT_EQ(cache.Find(1, 0, 100), 3);
         }},
        {"an Add into a full array drops the first unconfirmed record",
         [&] {
             dir.Write("CRC_Full.dat", CacheFileOf(8000));
             ASSERT_EQ(cache.LoadCacheFile("Full", dir.Path()), 0);
             // All 8000 slots are taken, so hash 1 has nowhere to go and is lost. The last record,
             // hash 8000, keeps index 7999.
             cache.Add(77, 7, 7, 7);
             EXPECT_EQ(cache.GetStart(), 1u);
             EXPECT_EQ(cache.GetCount(), 7999u);
             EXPECT_EQ(cache.Find(1, 0, 100), -1);
             EXPECT_EQ(cache.Find(8000, 79990, 8099), 7999);
         }},
        {"an Add at 8000 confirmed changes nothing",
         [&] {
             cache.LoadCacheFile("Missing", dir.Path());
             for (uint32_t i = 0; i < Cache::kMaxRecords; ++i) cache.Add(i, i, i, i);
             ASSERT_EQ(cache.GetStart(), 8000u);
             cache.Add(9999, 9, 9, 9);
             EXPECT_EQ(cache.GetStart(), 8000u);
             EXPECT_EQ(cache.GetCount(), 0u);
             EXPECT_EQ(cache.GetRecord(0).nameHash, 0u);
             EXPECT_EQ(cache.GetRecord(7999).nameHash, 7999u);
         }},
        {"a save writes the confirmed region only",
         [&] {
             dir.Write("CRC_P.dat", CacheFileOf(3));
             ASSERT_EQ(cache.LoadCacheFile("P", dir.Path()), 0);
             cache.Confirm(static_cast<uint32_t>(cache.Find(3, 20, 102)));
             ASSERT_EQ(cache.SaveCacheFile("P", dir.Path()), 0);
             // The third record starts at byte 2 * 24 = 48.
             std::string expected = CacheFileOf(3).substr(48, 24);
             expected.replace(12, 4, 4, '\0');  // the reserved field is written as 0
             EXPECT_EQ(Hex(dir.Read("CRC_P.dat")), Hex(expected));
             cache.LoadCacheFile("Missing", dir.Path());
             // With no confirmed record the save still succeeds and leaves an empty file,
             // replacing the old content.
             ASSERT_EQ(cache.SaveCacheFile("P", dir.Path()), 0);
             EXPECT_TRUE(QV_OS::Exists(dir.File("CRC_P.dat").c_str()));
             EXPECT_EQ(dir.Read("CRC_P.dat"), "");
         }},
        {"a save that fails part-way leaves no file",
         [&] {
             const std::string path = dir.File("CRC_Cut.dat");
             dir.Write("CRC_Cut.dat", "old");
             // The cache was emptied by the case before, so 100 records make 2400 bytes, well over
             // the limit of 1000.
             for (uint32_t i = 0; i < 100; ++i) cache.Add(i, i, i, i);
             // The save's result becomes the child's exit code. The child works on the same
             // folder, so the parent can see afterwards that even the old file is gone.
             EXPECT_EXIT(_exit(SaveUnderFileSizeLimit(cache, "Cut", dir.Path(), 1000)),
                         ::testing::ExitedWithCode(1), "");
             EXPECT_FALSE(QV_OS::Exists(path.c_str()));
         }},
        {"a/b\\c names both files a-b-c",
         [&] {
             cache.LoadCacheFile("Missing", dir.Path());
             cache.Add(1, 1, 1, 1);
             ASSERT_EQ(cache.SaveCacheFile("a/b\\c", dir.Path()), 0);
             ASSERT_EQ(patcher.StoreVersion("a/b\\c", 3), 0);
             EXPECT_TRUE(QV_OS::Exists(dir.File("CRC_a-b-c.dat").c_str()));
             EXPECT_TRUE(QV_OS::Exists(dir.File("VER_a-b-c.dat").c_str()));
             EXPECT_EQ(cache.LoadCacheFile("a/b\\c", dir.Path()), 0);
             EXPECT_EQ(patcher.LoadVersion("a/b\\c"), 3u);
         }},
        {"a folder ending in '\\' is followed by CRC_ directly",
         [&] {
             EXPECT_EQ(Cache::FilePath("P", "dir\\"), "dir\\CRC_P.dat");
             EXPECT_EQ(Cache::FilePath("P", "dir"), "dir/CRC_P.dat");
             // Unlike the cache's path, the version path puts a '/' after the folder even when it
             // ends in '\\'.
             EXPECT_EQ(Patcher::VersionFilePath("P", "dir\\"), "dir\\/VER_P.dat");
             cache.LoadCacheFile("Missing", dir.Path());
             cache.Add(5, 5, 5, 5);
             ASSERT_EQ(cache.SaveCacheFile("Back", dir.Path() + "\\"), 0);
             EXPECT_EQ(dir.Read("CRC_Back.dat").size(), 24u);
         }},
        {"a missing or 3-byte version file",
         [&] {
             EXPECT_EQ(patcher.LoadVersion("None"), Patcher::kNoVersion);
             dir.Write("VER_Short.dat", Bytes({1, 0, 0}));
             EXPECT_EQ(patcher.LoadVersion("Short"), Patcher::kNoVersion);
             // Four bytes are enough and the fifth is ignored. A stored 0 is a real version,
             // distinct from kNoVersion.
             dir.Write("VER_Zero.dat", Bytes({0, 0, 0, 0, 9}));
             EXPECT_EQ(patcher.LoadVersion("Zero"), 0u);
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A failed ASSERT inside a case returns from that lambda only, so the remaining cases
        // still run.
        c.run();
    }
}

}  // namespace

TEST_F(PatcherCachesTest, SavesAfterEachFileKeepTheFileEqualToAWholeSaveOfTheConfirmedRecords) {
    // One record at a time past the page boundaries at 170 and 341 records,
    // some records confirmed from a loaded file, others added; the file read
    // back after each save is what a whole save writes.
    dir.Write("CRC_P.dat", CacheFileOf(3));
    Cache& cache = patcher.GetCrcCache();
    ASSERT_EQ(cache.LoadCacheFile("P", dir.Path()), 0);
    cache.Confirm(static_cast<uint32_t>(cache.Find(2, 10, 101)));
    ASSERT_EQ(cache.SaveCacheFile("P", dir.Path()), 0);
    // At 24 bytes each, 170 records fill 4080 bytes and 341 fill 8184, so the record after each
    // crosses 4096 or 8192.
    for (uint32_t i = 0; i < 360; ++i) {
        if (i == 200) cache.Confirm(static_cast<uint32_t>(cache.Find(3, 20, 102)));
        cache.Add(1000 + i, i, i * 7, 1700000000000ULL + i);
        if (i % 3 == 1) continue;  // two files before one save
        ASSERT_EQ(cache.SaveCacheFile("P", dir.Path()), 0) << i;
        // A new cache has saved nothing yet, so its save serves as the reference for the file
        // built up in steps.
        Cache whole;
        // Only indexes below GetStart are confirmed; hash 1 stays behind them, unconfirmed, and
        // must not reach the file.
        for (uint32_t r = 0; r < cache.GetStart(); ++r) {
            const Cache::Record& record = cache.GetRecord(r);
            whole.Add(record.nameHash, record.size, record.crc, record.writeTime);
        }
        ASSERT_EQ(whole.SaveCacheFile("Whole", dir.Path()), 0);
        ASSERT_EQ(dir.Read("CRC_P.dat"), dir.Read("CRC_Whole.dat")) << "after " << i + 1 << " records";
    }
    EXPECT_FALSE(QV_OS::Exists(dir.File("CRC_P.dat.tmp").c_str()));

    // A file changed behind the cache's back is written whole again.
    dir.Write("CRC_P.dat", "x");
    cache.Add(9999, 1, 1, 1);
    ASSERT_EQ(cache.SaveCacheFile("P", dir.Path()), 0);
    // Adding only the new record after "x" would give 25 bytes; a whole save gives 363 * 24 =
    // 8712.
    EXPECT_EQ(dir.Read("CRC_P.dat").size(), static_cast<size_t>(cache.GetStart()) * Cache::kRecordSize);
    ASSERT_EQ(cache.LoadCacheFile("P", dir.Path()), 0);
    // Hashes 2 and 3 from the first file, the 360 added in the loop, and 9999.
    EXPECT_EQ(cache.GetCount(), 363u);
}
