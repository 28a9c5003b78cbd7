// The mount table object files in tests/data are what the saver writes, and
// the file system's reading of tables in this process (where the classes
// are known already): refused tables, null entries, the names of kinds.

#include <cstdlib>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "Core/Common/FileLayer/FileDisk.h"
#include "Core/Common/FileLayer/Volumes/FileSystem.h"
#include "Core/Common/FileLayer/Volumes/MountTable.h"
#include "Core/Common/FileLayer/Volumes/tests/MountTableFixtures.h"
#include "Core/Common/Serialization/SerializerFile.h"
#include "Platform/QVCommon/libLog/tests/LogTestSupport.h"
#include "Testing/Support/TempDir.h"

namespace {

SharedPointer<MountRecord> Record(MountRecord::VolumeTypes type, const std::string& option, int priority,
                                  const std::string& mount, bool writable) {
    SharedPointer<MountRecord> record(new MountRecord());
    record->m_nVolumeType = type;
    record->m_sOption = option;
    record->m_nPriority = priority;
    record->m_sMount = mount;
    record->m_bWritable = writable;
    return record;
}

// The table of the fixtures.
SharedPointer<MountTable> FixtureTable() {
    // These values have to agree with the stored fixture files. Changing one here makes the byte
    // comparison below fail until the files are saved anew.
    SharedPointer<MountTable> table(new MountTable());
    table->m_Mounts.push_back(Record(MountRecord::VT_Disk, "disk0", 0, "m0/", false));
    table->m_Mounts.push_back(Record(MountRecord::VT_Disk, "disk1", 1, "m1/", true));
    return table;
}

// Saves an object as an object file; the file's bytes.
std::string SaveObject(const qvtest::TempDir& dir, PropertyClass* object, bool xml, uint32_t flags) {
    const std::string path = dir.File(xml ? "saved.xml" : "saved.bin");
    SerializerFile serializer(new FileDisk(path, FileDisk::kWrite), xml, flags);
    // The text cannot equal an object file, so a failed save shows up as a plain mismatch in the
    // caller's comparison.
    if (!serializer.Save(object, 0)) return "(failed)";
    // The file is read while the serializer still exists, so Save itself must have written the
    // bytes out.
    return dir.Read(xml ? "saved.xml" : "saved.bin");
}

TEST(MountTableFixtureTest, FixturesAreWhatTheSaverWrites) {
    qvtest::TempDir dir;
    SharedPointer<MountTable> table = FixtureTable();
    struct Case {
        const char* fixture;
        bool xml;
    };
    for (const Case& c : {Case{voltest::kBinaryTable, false}, Case{voltest::kXmlTable, true}}) {
        SCOPED_TRACE(c.fixture);
        // The fixtures were saved with flags 15. The flags word is part of the binary file, so
        // another value would differ even for the same table.
        const std::string saved = SaveObject(dir, table.get(), c.xml, 15);
        uint32_t size = 0;
        uint8_t* bytes = FileDisk::LoadFile(voltest::FixturePath(c.fixture).c_str(), &size, nullptr);
        ASSERT_NE(bytes, nullptr);
        // The length is passed because the binary form contains zero bytes, at which a plain
        // character pointer would stop.
        const std::string fixture(reinterpret_cast<const char*>(bytes), size);
        // LoadFile hands its buffer to the caller, who releases it with free. The string above
        // already holds a copy.
        std::free(bytes);
        EXPECT_EQ(saved, fixture);
    }
}

TEST(MountTableFixtureTest, BinaryTableStartsWithTheMarkerAndFlagsWord) {
    uint32_t size = 0;
    uint8_t* bytes = FileDisk::LoadFile(voltest::FixturePath(voltest::kBinaryTable).c_str(), &size, nullptr);
    ASSERT_NE(bytes, nullptr);
    ASSERT_GE(size, 8u);
    // The flags word follows the four marker bytes with its lowest byte first, so 15 is stored as
    // 0F 00 00 00.
    EXPECT_EQ(std::vector<uint8_t>(bytes, bytes + 8), (std::vector<uint8_t>{0x42, 0x49, 0x4E, 0x64, 0x0F, 0, 0, 0}));
    std::free(bytes);
}

TEST(MountTableFixtureTest, UncompressedBinaryTableHoldsTheKindAsText) {
    qvtest::TempDir dir;
    SharedPointer<MountTable> table = FixtureTable();
    // 7 is 15 without the bit of value 8. Saved this way the names stay readable in the stream, so
    // the search for "DISK" can find them.
    const std::string saved = SaveObject(dir, table.get(), false, 7);
    // The explicit length 8 keeps the three zero bytes of the flags word in the expected string.
    EXPECT_EQ(saved.substr(0, 8), std::string("BINd\x07\0\0\0", 8));
    EXPECT_NE(saved.find("DISK"), std::string::npos);
    // And such a table mounts as well.
    dir.Write("mounts.bin", saved);
    FileSystem fs;
    ASSERT_TRUE(fs.Start(dir.Path().c_str(), "mounts.bin"));
    EXPECT_EQ(fs.GetVolumeCount(), 2);
}

TEST(MountTableFixtureTest, TablesThatDoNotLoadFailTheStart) {
    qvtest::TempDir dir;
    MountRecord record;
    // This is a well-formed object file, but its root object is a MountRecord and not a
    // MountTable, so it must be refused by class.
    dir.Write("record.bin", SaveObject(dir, &record, false, 15));
    dir.Write("garbage.bin", "BINd\x0F\0\0\0garbage");
    logtest::LogCapture log;
    FileSystem fs;
    for (const char* name : {"record.bin", "garbage.bin", "missing.bin"}) {
        SCOPED_TRACE(name);
        // The same object tries all three tables. A failed Start leaves nothing mounted, as the
        // count after the loop confirms, and does not prevent the next attempt.
        EXPECT_FALSE(fs.Start(dir.Path().c_str(), name));
        EXPECT_TRUE(log.Has(std::string("Failed to load mount table ") + name));
    }
    EXPECT_EQ(fs.GetVolumeCount(), 0);
}

TEST(MountTableFixtureTest, NullEntryAndEntryOfNoKindFailTheStartAfterTheEntriesBefore) {
    qvtest::TempDir dir;
    SharedPointer<MountTable> table = FixtureTable();
    // The null entry comes third, so its index is 2 and two volumes are mounted before it is
    // reached.
    table->m_Mounts.push_back(SharedPointer<MountRecord>());
    dir.Write("null.bin", SaveObject(dir, table.get(), false, 15));
    // Replaces the null entry with a real record of no kind. The first two entries stay the same,
    // so again two volumes mount before the failure.
    table->m_Mounts.back() = Record(MountRecord::VT_None, "x", 0, "", false);
    dir.Write("none.xml", SaveObject(dir, table.get(), true, 15));
    // The capture spans both parts. The two messages differ, so neither check can be met by the
    // other part's entry.
    logtest::LogCapture log;
    {
        FileSystem fs;
        EXPECT_FALSE(fs.Start(dir.Path().c_str(), "null.bin"));
        EXPECT_EQ(fs.GetVolumeCount(), 2);
        EXPECT_TRUE(log.Has("Mount entry 2 is invalid!"));
    }
    // Created only after the scope above has destroyed the first one, because FileSystem is a
    // singleton.
    FileSystem fs;
    EXPECT_FALSE(fs.Start(dir.Path().c_str(), "none.xml"));
    EXPECT_EQ(fs.GetVolumeCount(), 2);
    EXPECT_TRUE(log.Has("Mount entry 2 has invalid volume type!"));
}

}  // namespace
