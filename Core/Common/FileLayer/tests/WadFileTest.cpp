/*
 * Builds packages in memory, writes them to a temporary directory and checks what WadFile,
 * WadElement, UtdTable and the zlib helpers make of them. The usual path is WritePackage, Package,
 * Open, which reads header and entry table, and then LoadElement, which brings in one element's
 * data on request. A side file with the added suffix .utd decides which elements count as current,
 * and damaged copies must fail with a logged reason. The file system opener is set on the class
 * and not on one package, so a test that installs one has to clear it before it ends.
 */
#include "Core/Common/FileLayer/WadFile.h"

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <gtest/gtest.h>

#include "Core/Common/FileLayer/ByteOrder.h"
#include "Core/Common/FileLayer/FileDisk.h"
#include "Core/Common/FileLayer/UtdTable.h"
#include "Core/Common/FileLayer/WadCompression.h"
#include "Core/Common/FileLayer/tests/MemoryFile.h"
#include "Core/Common/FileLayer/tests/WadTestWriter.h"
#include "Platform/QVCommon/libLog/tests/LogTestSupport.h"
#include "Testing/Support/TempDir.h"

namespace {

using wadtest::AsText;
using wadtest::ElementSpec;
using wadtest::UtdRecord;
using wadtest::WritePackage;
using wadtest::WrittenElement;

// Takes the length from GetSize and not from a 0 byte, so data with zeros inside compare whole.
// The element must hold its data: after TakeData or FreeData the pointer is null while the size
// may still be above 0.
std::string ElementText(const WadElement& element) {
    return std::string(reinterpret_cast<const char*>(element.GetData()), static_cast<size_t>(element.GetSize()));
}

bool AnyEntryContains(const std::vector<std::string>& entries, const std::string& text) {
    for (const std::string& entry : entries) {
        if (entry.find(text) != std::string::npos) return true;
    }
    return false;
}

// Sets a file's write time to a given number of seconds since 1970.
void SetWriteTime(const std::string& path, time_t seconds) {
    // The ASSERT macros need a function returning void and leave only this helper, so after a
    // failure here the calling test still runs on.
    const int fd = open(path.c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    // The first entry is the access time, which UTIME_OMIT leaves alone; the second is the write
    // time that the reload check looks at.
    struct timespec times[2] = {{0, UTIME_OMIT}, {seconds, 0}};
    ASSERT_EQ(futimens(fd, times), 0);
    close(fd);
}

class WadFileTest : public ::testing::Test {
protected:
    // Writing a name a second time replaces the file under the same path. Tests use this to swap
    // the bytes below a package that is already open.
    std::string Package(const std::string& name, const std::vector<uint8_t>& bytes) {
        return dir.Write(name, AsText(bytes));
    }
    qvtest::TempDir dir;
};

TEST_F(WadFileTest, VersionOnePackageWithOneStoredElementHasTheseExactBytes) {
    std::vector<WrittenElement> written;
    const std::vector<uint8_t> bytes = WritePackage(1, 0, {{"a", "abc", false}}, 3, &written);
    // After five magic bytes come version 1 and count 1, each as four little-endian bytes. The
    // entry follows at 13: data offset 0x24, size 3, stored size FFFFFFFF because the element is
    // not compressed, flag byte 0, CRC, name length 2, then the name with its 0 byte. That is 13 +
    // 21 + 2 = 0x24, where the data begin.
    const std::vector<uint8_t> golden = {0x51, 0x56, 0x57, 0x41, 0x44, 0x01, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00,
                                         0x24, 0x00, 0x00, 0x00, 0x03, 0x00, 0x00, 0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0x00,
                                         0xD0, 0x98, 0x65, 0xCA, 0x02, 0x00, 0x00, 0x00, 0x61, 0x00, 0x61, 0x62, 0x63};
    EXPECT_EQ(bytes, golden);
    ASSERT_EQ(written.size(), 1u);
    // The side file names the real stored size, 3, although the package's own entry holds FFFFFFFF
    // for an uncompressed element. The 16 bytes are a zero field, the offset, the stored size and
    // the CRC.
    const std::string record = UtdRecord(written[0].offset, written[0].storedSize, written[0].crc);
    EXPECT_EQ(record, std::string("\x00\x00\x00\x00\x24\x00\x00\x00\x03\x00\x00\x00\xD0\x98\x65\xCA", 16));

    const std::string path = Package("golden.wad", bytes);
    dir.Write("golden.wad.utd", record);
    WadFile package(path, dir.Path(), true);
    ASSERT_TRUE(package.Open(WadFile::kLoadAlways));
    EXPECT_EQ(package.GetVersion(), 1u);
    EXPECT_EQ(package.GetHeaderEnd(), 0x24u);
    EXPECT_TRUE(package.IsUtdPresent());
    SharedPointer<WadElement> element;
    ASSERT_TRUE(package.LoadElement("a", element));
    EXPECT_EQ(ElementText(*element), "abc");
    // The buffer carries a 0 byte behind the data that GetSize does not count, so text can be used
    // as a C string.
    EXPECT_EQ(element->GetData()[3], 0);
    EXPECT_FALSE(element->IsNotCurrent());
    EXPECT_EQ(element->GetCrc(), 0xCA6598D0u);
}

TEST_F(WadFileTest, PackagesOfBothVersionsRoundTripStoredAndCompressedElements) {
    std::string big;
    for (int i = 0; i < 5000; ++i) big += "line " + std::to_string(i) + " of text\n";
    // Covers the awkward contents: nothing at all, both stored and compressed, and data that start
    // with a 0 byte, which would come back empty if a length were taken from the string.
    const std::vector<ElementSpec> specs = {
        {"Data/Root.txt", "root", false},
        {"Data/big.txt", big, true},
        {"empty", "", false},
        {"empty-packed", "", true},
        {"Data/sub/raw.bin", std::string("\0\1\2\3", 4), true},
    };
    for (uint32_t version : {1u, 2u}) {
        for (int type : {0, 2, 3, 7}) {
            SCOPED_TRACE("version " + std::to_string(version) + ", type " + std::to_string(type));
            const std::string path = Package("p.wad", WritePackage(version, version == 2 ? 0x80 : 0, specs, type));
            WadFile package(path, dir.Path(), false);
            ASSERT_TRUE(package.Open(WadFile::kLoadAlways));
            EXPECT_EQ(package.GetVersion(), version);
            // Only the version 2 header has room for flags, so a version 1 package has to report
            // 0.
            EXPECT_EQ(package.GetFlags(), version == 2 ? 0x80 : 0);
            EXPECT_EQ(package.GetElementCount(), specs.size());
            for (const ElementSpec& spec : specs) {
                SharedPointer<WadElement> element;
                ASSERT_TRUE(package.LoadElement(spec.name, element)) << spec.name;
                EXPECT_EQ(ElementText(*element), spec.data);
                EXPECT_EQ(element->IsCompressed(), spec.compressed);
                EXPECT_EQ(element->GetState(), WadElement::kLoaded);
            }
            SharedPointer<WadElement> none;
            EXPECT_FALSE(package.LoadElement("absent", none));
            EXPECT_FALSE(package.FindElement("absent"));
        }
    }
}

TEST_F(WadFileTest, TableStartsBehindTheFixedHeaderOfEachVersion) {
    WadFile one(Package("one.wad", WritePackage(1, 0, {})), "", false);
    ASSERT_TRUE(one.Open(WadFile::kLoadAlways));
    // Version 1 has 5 + 4 + 4 = 13 header bytes. Version 2 adds one for the flags, which moves the
    // table to 14. With no entries the header end is also the start of the table.
    EXPECT_EQ(one.GetHeaderEnd(), 13u);
    EXPECT_EQ(one.GetElementCount(), 0u);
    WadFile two(Package("two.wad", WritePackage(2, 0, {})), "", false);
    ASSERT_TRUE(two.Open(WadFile::kLoadAlways));
    EXPECT_EQ(two.GetHeaderEnd(), 14u);
}

TEST_F(WadFileTest, SideFileDecidesWhichElementsAreCurrent) {
    const std::vector<ElementSpec> specs = {{"packed", "compressed text compressed text", true}, {"stored", "as is", false}};
    std::vector<WrittenElement> w;
    const std::vector<uint8_t> bytes = WritePackage(1, 0, specs, 3, &w);
    // Keeps the element's real offset and shifts only the stored size or the CRC, so a record is
    // there for the element but disagrees with it.
    auto record = [&w](size_t i, int32_t sizeDelta, uint32_t crcDelta) {
        return UtdRecord(w[i].offset, w[i].storedSize + sizeDelta, w[i].crc + crcDelta);
    };
    const std::string good = record(0, 0, 0) + record(1, 0, 0);
    struct Case {
        const char* what;
        bool present;
        std::string utd;
        bool packedCurrent;
        bool storedCurrent;
    };
    // An absent side file and an empty one are opposites: without one every element is current,
    // with an empty one none is. Of several records for one offset the last counts, whether it is
    // the right or the wrong one. Five bytes at the end are too few for a 16-byte record and
    // change nothing.
    const Case cases[] = {
        {"no side file", false, "", true, true},
        {"empty side file", true, "", false, false},
        {"both records", true, good, true, true},
        {"both records and a cut tail", true, good + "12345", true, true},
        {"record missing", true, record(1, 0, 0), false, true},
        {"other stored size", true, record(0, 1, 0) + record(1, 1, 0), false, false},
        {"other CRC", true, record(0, 0, 1) + record(1, 0, 1), false, false},
        {"two records, the later right", true, record(0, 0, 1) + record(1, 0, 1) + good, true, true},
        {"two records, the later wrong", true, good + record(0, 0, 1) + record(1, 0, 1), false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // A new directory for each case keeps the side file of an earlier case from being found in
        // the one that should have none.
        qvtest::TempDir here;
        const std::string path = here.Write("pack.wad", AsText(bytes));
        if (c.present) here.Write("pack.wad.utd", c.utd);
        WadFile package(path, "", false);
        ASSERT_TRUE(package.Open(WadFile::kLoadAlways));
        EXPECT_EQ(package.IsUtdPresent(), c.present);
        SharedPointer<WadElement> packed, stored;
        // Loading succeeds for elements that are not current as well. Callers learn of it from
        // IsNotCurrent or the state, not from the return value.
        ASSERT_TRUE(package.LoadElement("packed", packed));
        ASSERT_TRUE(package.LoadElement("stored", stored));
        EXPECT_EQ(packed->IsNotCurrent(), !c.packedCurrent);
        EXPECT_EQ(stored->IsNotCurrent(), !c.storedCurrent);
        // A stored element gives its bytes whatever the side file says.
        EXPECT_EQ(ElementText(*stored), "as is");
        if (c.packedCurrent) {
            EXPECT_EQ(ElementText(*packed), specs[0].data);
            EXPECT_EQ(packed->GetState(), WadElement::kLoaded);
        } else {
            // A compressed element that is not current is not unpacked. It gets a buffer of its
            // full unpacked size filled with zeros, and its state is kZeroFilled instead of
            // kLoaded.
            EXPECT_EQ(ElementText(*packed), std::string(specs[0].data.size(), '\0'));
            EXPECT_EQ(packed->GetState(), WadElement::kZeroFilled);
        }
    }
}

TEST_F(WadFileTest, UtdTableCountsTheRecordsItLoaded) {
    UtdTable table;
    EXPECT_FALSE(table.Load(dir.File("none.utd")));
    EXPECT_EQ(table.GetLoadedCount(), 0u);
    // Two of the three records share offset 13, and both are counted: the number is of records
    // read, not of distinct offsets. The four bytes at the end are no full record and are left
    // out.
    dir.Write("x.utd", UtdRecord(13, 3, 1) + UtdRecord(13, 3, 2) + UtdRecord(40, 1, 1) + "tail");
    EXPECT_TRUE(table.Load(dir.File("x.utd")));
    EXPECT_EQ(table.GetLoadedCount(), 3u);
    table.Clear();
    EXPECT_FALSE(table.IsPresent());
}

TEST_F(WadFileTest, OpenKeepsALoadedTableOrReloadsWhenTheFileChanged) {
    const std::string path = Package("keep.wad", WritePackage(1, 0, {{"a", "abc", false}}));
    // A fixed write time makes the later change certain; two writes close together could otherwise
    // carry the same time.
    SetWriteTime(path, 1700000000);
    WadFile package(path, "", false);
    ASSERT_TRUE(package.Open(WadFile::kKeepLoaded));
    const SharedPointer<WadElement> first = package.FindElement("a");
    ASSERT_TRUE(first);
    // The load time is the file's write time in milliseconds, so 1700000000 seconds become
    // 1700000000000.
    EXPECT_EQ(package.GetLoadTime(), 1700000000000u);

    ASSERT_TRUE(package.Open(WadFile::kKeepLoaded));
    EXPECT_EQ(package.FindElement("a"), first);  // not read again
    ASSERT_TRUE(package.Open(WadFile::kKeepUnchanged));
    EXPECT_EQ(package.FindElement("a"), first);

    SetWriteTime(path, 1700000100);
    // kKeepLoaded does not react to the newer write time; only kKeepUnchanged, two lines on,
    // compares it and reads the table again. A reload makes new element objects, which is why
    // comparing pointers shows whether one took place.
    ASSERT_TRUE(package.Open(WadFile::kKeepLoaded));
    EXPECT_EQ(package.FindElement("a"), first);
    ASSERT_TRUE(package.Open(WadFile::kKeepUnchanged));
    const SharedPointer<WadElement> second = package.FindElement("a");
    EXPECT_NE(second, first);
    EXPECT_EQ(package.GetLoadTime(), 1700000100000u);

    // kLoadAlways replaces the elements even though the file has not changed since the last load.
    ASSERT_TRUE(package.Open(WadFile::kLoadAlways));
    EXPECT_NE(package.FindElement("a"), second);
    // The old element stays usable by its holder.
    EXPECT_EQ(first->GetName(), "a");
}

TEST_F(WadFileTest, LaterEntryOfOneNameWins) {
    WadFile package(Package("dup.wad", WritePackage(1, 0, {{"same", "first", false}, {"same", "second", false}})), "",
                    false);
    ASSERT_TRUE(package.Open(WadFile::kLoadAlways));
    // The second entry replaces the first under their common name, so the count is 1 although the
    // header announces 2.
    EXPECT_EQ(package.GetElementCount(), 1u);
    SharedPointer<WadElement> element;
    ASSERT_TRUE(package.LoadElement("same", element));
    EXPECT_EQ(ElementText(*element), "second");
}

// Damaged packages: each is a good package with some bytes changed.
struct Damage {
    const char* what;
    std::vector<uint8_t> bytes;
    bool opens;          // the table loads (the damage is in an element's data)
    const char* logged;  // a text the refusal logs
};

// Offsets are written as 13 for the fixed header plus the place in the first entry: 0 data offset,
// 4 size, 8 stored size, 12 compressed flag, 13 CRC, 17 name length, 21 name. They hold for
// version 1 only, as the version 2 header is one byte longer.
std::vector<Damage> DamagedPackages() {
    const std::vector<uint8_t> good = WritePackage(1, 0, {{"a", "abc", false}});
    std::vector<Damage> cases;
    for (int i = 0; i < 5; ++i) {
        std::vector<uint8_t> bytes = good;
        // Flips a single bit in each magic byte in turn. The first, Q (0x51), becomes q (0x71), so
        // a change of case alone must already be refused.
        bytes[i] ^= 0x20;
        cases.push_back({"magic byte", bytes, false, "Bad WadFile fixed header"});
    }
    {
        std::vector<uint8_t> bytes = good;
        PutLE32(bytes.data() + 5, 0);
        cases.push_back({"version 0", bytes, false, "version = 0"});
    }
    {
        std::vector<uint8_t> bytes = good;
        PutLE32(bytes.data() + 13 + 17, 0);
        cases.push_back({"name length 0", bytes, false, "Bad WadElement file name length"});
    }
    {
        std::vector<uint8_t> bytes = good;
        PutLE32(bytes.data() + 13 + 17, 257);
        // The padding gives the file enough bytes for a name of 257, so the refusal has to come
        // from the length check and not from reaching the file's end.
        bytes.resize(bytes.size() + 300, 0);
        cases.push_back({"name length 257", bytes, false, "Bad WadElement file name length"});
    }
    {
        std::vector<uint8_t> bytes = good;
        // The length stays 2, so the name field now holds two letters and no terminator.
        bytes[13 + 22] = 'b';  // the name's 0 byte
        cases.push_back({"name without its 0", bytes, false, "Bad WadElement file name"});
    }
    {
        // Ends the file ten bytes into the 21 fixed bytes of the entry.
        std::vector<uint8_t> bytes(good.begin(), good.begin() + 13 + 10);
        cases.push_back({"table cut short", bytes, false, "Failed loading WadElement entry header from file"});
    }
    {
        std::vector<uint8_t> bytes(good.begin(), good.begin() + 10);
        cases.push_back({"header cut short", bytes, false, "Failed loading WadFile fixed header"});
    }
    {
        std::vector<uint8_t> bytes = good;
        // The one real entry is followed by just the three data bytes, so reading a second entry
        // header comes up short and the whole table is refused.
        PutLE32(bytes.data() + 9, 0xFFFFFFFF);
        cases.push_back({"count above the entries", bytes, false, "Failed loading WadElement entry header from file"});
    }
    {
        std::vector<uint8_t> bytes = good;
        PutLE32(bytes.data() + 13, 0x7FFFFFF0);
        cases.push_back({"data offset beyond the file", bytes, true, "beyond the file's end"});
    }
    {
        std::vector<uint8_t> bytes = good;
        // The element is uncompressed, so this size is also the number of bytes to read.
        // 0x0FFFFFFF gets past the size limit and fails against the file's length; 0x20000000 in
        // the next case fails at the limit itself, with a different message.
        PutLE32(bytes.data() + 13 + 4, 0x0FFFFFFF);
        cases.push_back({"size beyond the file", bytes, true, "beyond the file's end"});
    }
    {
        std::vector<uint8_t> bytes = good;
        PutLE32(bytes.data() + 13 + 4, 0x20000000);
        cases.push_back({"size above the limit", bytes, true, "Bad position"});
    }
    const std::vector<uint8_t> packed = WritePackage(1, 0, {{"z", std::string(4000, 'q'), true}});
    // The compressed length depends on zlib, so it is read back from the entry instead of being
    // written down as a number.
    const uint32_t storedSize = GetLE32(packed.data() + 13 + 8);
    {
        std::vector<uint8_t> bytes = WritePackage(1, 0, {{"z", "0123456789", false}});
        PutLE32(bytes.data() + 13 + 4, 0x10000000);
        PutLE32(bytes.data() + 13 + 8, 10);
        // Marks ten plain bytes as compressed data. Deflate can expand by about 1032 to 1 at most,
        // so ten bytes could give some 10 KB, far from the 0x10000000 claimed, and the claim can
        // be refused before a buffer of that size exists.
        bytes[13 + 12] = 1;
        cases.push_back({"0x10000000 bytes from ten stored bytes", bytes, true, "is more than 10 stored bytes can hold"});
    }
    {
        std::vector<uint8_t> bytes = packed;
        bytes.resize(bytes.size() - 6);
        // The entry's stored size shrinks along with the file. Otherwise the check against the
        // file's end would answer first and the cut stream would never reach zlib.
        PutLE32(bytes.data() + 13 + 8, storedSize - 6);
        cases.push_back({"cut zlib stream", bytes, true, "Failed to decompress element (z)"});
    }
    {
        std::vector<uint8_t> bytes = packed;
        // The data are the last thing in the package, so size minus storedSize is where the stream
        // starts. Adding 2 skips the two-byte zlib header and damages the first byte of compressed
        // data.
        bytes[bytes.size() - storedSize + 2] ^= 0xFF;
        cases.push_back({"corrupt zlib stream", bytes, true, "Failed to decompress element (z)"});
    }
    {
        std::vector<uint8_t> bytes = packed;
        // The stream unpacks to 4000 bytes. With 3000 announced the output does not fit, which is
        // a zlib failure; with 5000, in the next case, zlib ends normally and only the comparison
        // of sizes finds the difference.
        PutLE32(bytes.data() + 13 + 4, 3000);
        cases.push_back({"stream longer than the size", bytes, true, "Failed to decompress element (z)"});
    }
    {
        std::vector<uint8_t> bytes = packed;
        PutLE32(bytes.data() + 13 + 4, 5000);
        cases.push_back({"stream shorter than the size", bytes, true, "size differ from the expected"});
    }
    return cases;
}

TEST_F(WadFileTest, DamagedPackagesEndWithFalseBeforeAnyLargeAllocation) {
    for (const Damage& damage : DamagedPackages()) {
        SCOPED_TRACE(damage.what);
        // A capture for each case, so a message logged for an earlier package cannot satisfy the
        // check for this one.
        logtest::LogCapture log;
        WadFile package(Package("bad.wad", damage.bytes), "", true);
        const bool opened = package.Open(WadFile::kLoadAlways);
        EXPECT_EQ(opened, damage.opens);
        if (opened) {
            std::map<std::string, SharedPointer<WadElement>> elements;
            package.GetElements(elements);
            ASSERT_EQ(elements.size(), 1u);
            SharedPointer<WadElement> element;
            EXPECT_FALSE(package.LoadElement(elements.begin()->first, element));
            // A failed load still hands back the element itself, only without data, so callers
            // must go by the return value and not by the pointer being set.
            EXPECT_EQ(element->GetData(), nullptr);
        } else {
            // A refused table leaves nothing half loaded: both the element count and the header
            // end are 0.
            EXPECT_EQ(package.GetElementCount(), 0u);
            EXPECT_EQ(package.GetHeaderEnd(), 0u);
        }
        EXPECT_TRUE(AnyEntryContains(log.Entries(), damage.logged)) << ::testing::PrintToString(log.Entries());
    }
}

// The table is read in pieces of 256 KiB: entries that straddle a piece's
// end load like the others, and a table cut inside an entry fails as a file
// that ends there.
TEST_F(WadFileTest, TableLargerThanOneReadLoadsWholeAndFailsWhenCut) {
    constexpr int kElements = 12000;  // about 480 KiB of table
    std::vector<ElementSpec> specs;
    uint32_t tableEnd = 13;
    for (int i = 0; i < kElements; ++i) {
        specs.push_back({"Data/Zone" + std::to_string(i % 7) + "/e" + std::to_string(i) + ".xml",
                         "<e>" + std::to_string(i) + "</e>", i % 2 == 0});
        // Adds up where the table should end: the fixed part of each entry, its name and one 0
        // byte, starting behind the 13 header bytes.
        tableEnd += WadElement::kEntryFixedSize + static_cast<uint32_t>(specs.back().name.size()) + 1;
    }
    const std::vector<uint8_t> bytes = WritePackage(1, 0, specs);
    WadFile whole(Package("large.wad", bytes), "", false);
    ASSERT_TRUE(whole.Open(WadFile::kLoadAlways));
    EXPECT_EQ(whole.GetElementCount(), static_cast<uint32_t>(kElements));
    EXPECT_EQ(whole.GetHeaderEnd(), tableEnd);
    for (int i : {0, 5460, 5461, 5462, kElements - 1}) {
        SharedPointer<WadElement> element;
        ASSERT_TRUE(whole.LoadElement(specs[static_cast<size_t>(i)].name, element)) << i;
        EXPECT_EQ(ElementText(*element), specs[static_cast<size_t>(i)].data);
    }

    // The first cut lies just past 256 KiB, so the shortage shows only after a full piece was
    // read; the second takes the last three bytes of the final entry's name. Entries already
    // parsed must be dropped in both cases.
    for (const uint32_t cut : {256u * 1024u + 7u, tableEnd - 3u}) {
        SCOPED_TRACE(cut);
        logtest::LogCapture log;
        WadFile cutShort(Package("cut.wad", std::vector<uint8_t>(bytes.begin(), bytes.begin() + cut)), "", false);
        EXPECT_FALSE(cutShort.Open(WadFile::kLoadAlways));
        EXPECT_EQ(cutShort.GetElementCount(), 0u);
        EXPECT_TRUE(AnyEntryContains(log.Entries(), "WadElement")) << ::testing::PrintToString(log.Entries());
    }
}

TEST_F(WadFileTest, BadMagicIsLoggedWithTheBytesRead) {
    logtest::LogCapture log;
    std::vector<uint8_t> bytes = WritePackage(1, 0, {});
    bytes[0] = 'X';
    const std::string path = Package("magic.wad", bytes);
    WadFile package(path, "", false);
    EXPECT_FALSE(package.Open(WadFile::kLoadAlways));
    EXPECT_TRUE(AnyEntryContains(
        log.Entries(), "140 WAD_FILE WadFile::LoadWadHeader: Bad WadFile fixed header (" + path +
                           "), header.m_headerStr = XVWAD, version = 1"));
}

// The length field counts the 0 byte, so 255 characters are stored as 256, the largest value that
// loads; 257 is among the damaged cases.
TEST_F(WadFileTest, NameOf255CharactersLoads) {
    const std::string name(255, 'n');
    WadFile package(Package("long.wad", WritePackage(1, 0, {{name, "x", false}})), "", false);
    ASSERT_TRUE(package.Open(WadFile::kLoadAlways));
    SharedPointer<WadElement> element;
    EXPECT_TRUE(package.LoadElement(name, element));
    WadElement tooLong(std::string(256, 'n'), 1, false);
    MemoryFile file;
    EXPECT_FALSE(tooLong.SaveEntry(file, 1));
}

TEST_F(WadFileTest, WorkPackageWithOnlyItsTableOpensAndItsElementsFillInLater) {
    const std::vector<uint8_t> full = WritePackage(1, 0, {{"a", "abc", false}});
    // The first 0x24 bytes are header and table without any data. Opening needs no more, because
    // an element's position is checked when it is loaded.
    const std::string path = Package("work.wad", std::vector<uint8_t>(full.begin(), full.begin() + 0x24));
    WadFile package(path, "", false);
    ASSERT_TRUE(package.Open(WadFile::kLoadAlways));
    SharedPointer<WadElement> element;
    EXPECT_FALSE(package.LoadElement("a", element));
    dir.Write("work.wad", AsText(full));
    // There is no second Open: the load goes back to the path and finds the bytes now there. An
    // earlier failure must therefore not be remembered in the element.
    EXPECT_TRUE(package.LoadElement("a", element));
    EXPECT_EQ(ElementText(*element), "abc");
}

TEST_F(WadFileTest, EightThreadsLoadingOneLargeElementShareOneBuffer) {
    std::string big;
    // Goes on until the text passes 4 MiB, with changing numbers, so unpacking takes long enough
    // for the threads to overlap.
    for (uint64_t i = 0; big.size() < (4u << 20); ++i) big += "record " + std::to_string(i * 7919 % 100003) + ";\n";
    WadFile package(Package("big.wad", WritePackage(1, 0, {{"big", big, true}}, 2)), "", true);
    ASSERT_TRUE(package.Open(WadFile::kLoadAlways));
    // The threads spin on this flag so that they ask for the element at nearly the same moment,
    // not one after another as they are created.
    std::atomic<bool> go{false};
    std::vector<const uint8_t*> buffers(8, nullptr);
    std::vector<int> results(8, -1);
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&, t] {
            while (!go.load()) std::this_thread::yield();
            SharedPointer<WadElement> element;
            // Each thread writes only its own slot, and the slots are read after the joins, so the
            // vectors need no lock.
            results[t] = package.LoadElement("big", element) ? 1 : 0;
            buffers[t] = element->GetData();
        });
    }
    go.store(true);
    for (auto& thread : threads) thread.join();
    const SharedPointer<WadElement> element = package.FindElement("big");
    for (int t = 0; t < 8; ++t) {
        EXPECT_EQ(results[t], 1);
        // Equal pointers show that the data were unpacked into one buffer which all callers share.
        // A second load replacing it would leave some threads with a pointer to released memory.
        EXPECT_EQ(buffers[t], element->GetData());
    }
    EXPECT_EQ(ElementText(*element), big);
}

TEST(WadCompressionTest, CompressionTypesGiveTheBytesOfTheirZlibLevels) {
    std::string text;
    for (int i = 0; i < 2000; ++i) text += "some text " + std::to_string(i % 37) + "\n";
    // Pairs of compression type and zlib level: 0 stores without compressing, 2 is the fastest
    // level, 3 the strongest, and 7 leaves the choice to zlib (-1). Comparing with compress2 byte
    // for byte also pins the output format.
    const std::pair<int, int> types[] = {{0, 0}, {2, 1}, {3, 9}, {7, -1}};
    for (const auto& [type, level] : types) {
        uLongf expectedLength = compressBound(text.size());
        std::vector<uint8_t> expected(expectedLength);
        ASSERT_EQ(compress2(expected.data(), &expectedLength, reinterpret_cast<const Bytef*>(text.data()), text.size(),
                            level),
                  Z_OK);
        expected.resize(expectedLength);
        uint8_t* out = nullptr;
        uint32_t outLength = 0;
        ASSERT_TRUE(MemDeflate(text.data(), static_cast<uint32_t>(text.size()), type, true, &out, &outLength));
        EXPECT_EQ(std::vector<uint8_t>(out, out + outLength), expected) << "type " << type;
        std::vector<uint8_t> back(text.size());
        // The length goes in as the room in the buffer and comes back as the number of bytes
        // unpacked.
        uint32_t length = static_cast<uint32_t>(back.size());
        EXPECT_TRUE(MemInflate(out, outLength, back.data(), &length));
        EXPECT_EQ(length, text.size());
        // MemDeflate allocates the output with malloc, and the caller has to free it.
        std::free(out);
    }
}

TEST(WadCompressionTest, ZlibErrorsAreLoggedWithTheirMeaning) {
    logtest::LogCapture log;
    // Three of the codes have a text of their own; Z_STREAM_ERROR stands for the rest, which are
    // logged as the bare number.
    for (int status : {Z_BUF_ERROR, Z_MEM_ERROR, Z_DATA_ERROR, Z_STREAM_ERROR}) LogZLibError(status);
    EXPECT_EQ(log.Entries(), (std::vector<std::string>{
                                 "140 WAD_ELEM LogZLibError: ZLIB ERROR: -5 (Output buffer too small)",
                                 "140 WAD_ELEM LogZLibError: ZLIB ERROR: -4 (Not enough memory)",
                                 "140 WAD_ELEM LogZLibError: ZLIB ERROR: -3 (Input data corrupted)",
                                 "140 WAD_ELEM LogZLibError: ZLIB ERROR: -2",
                             }));
}

TEST_F(WadFileTest, ExportWritesExactlyTheElementsBytesOverALongerFile) {
    const std::string target = dir.File("out/deep/file.txt");
    ASSERT_TRUE(FileDisk::CreateDirectoryRecurse(dir.File("out/deep").c_str()));
    dir.Write("out/deep/file.txt", "a much longer old content");
    // Three bytes without a terminator: Export must go by the size it was given. The test does not
    // free the buffer itself once the element has been given it.
    auto* data = static_cast<uint8_t*>(std::malloc(3));
    std::memcpy(data, "new", 3);
    WadElement element("file.txt", data, 3, false);
    ASSERT_TRUE(element.Export(target.c_str()));
    EXPECT_EQ(dir.Read("out/deep/file.txt"), "new");

    logtest::LogCapture log;
    WadElement empty("e", 0, false);
    ASSERT_TRUE(empty.Export(target.c_str()));
    // Exporting an element without data succeeds and empties the target, leaving only a log entry
    // to tell of it.
    EXPECT_EQ(dir.Read("out/deep/file.txt"), "");
    EXPECT_TRUE(AnyEntryContains(log.Entries(), "Exporting empty data. File:" + target + ", Elem:e"));

    // None of the directories made/on/the exist yet, so Export has to create them itself.
    ASSERT_TRUE(element.Export(dir.File("made/on/the/way.txt").c_str()));
    EXPECT_EQ(dir.Read("made/on/the/way.txt"), "new");
}

TEST_F(WadFileTest, ImportTakesAFilesBytesAsCurrentData) {
    dir.Write("in.txt", "imported");
    WadElement element("in.txt", 0, true);
    // Set beforehand to show that a successful import clears the mark, since the data no longer
    // come from the package.
    element.SetNotCurrent(true);
    ASSERT_TRUE(element.Import(dir.File("in.txt").c_str()));
    EXPECT_EQ(ElementText(element), "imported");
    EXPECT_EQ(element.GetData()[8], 0);
    EXPECT_EQ(element.GetState(), WadElement::kLoaded);
    EXPECT_FALSE(element.IsNotCurrent());
    EXPECT_FALSE(element.Import(dir.File("missing").c_str()));
    element.FreeData();
    // Releasing the data puts the element back to the state of a table entry without data.
    EXPECT_EQ(element.GetState(), WadElement::kEntry);
    EXPECT_EQ(element.GetData(), nullptr);
}

TEST_F(WadFileTest, TakeDataHandsOverTheBufferAndKeepsTheEntry) {
    const std::string path = Package("t.wad", WritePackage(1, 0, {{"a", "abc", true}}));
    WadFile package(path, dir.Path(), false);
    ASSERT_TRUE(package.Open(WadFile::kLoadAlways));
    SharedPointer<WadElement> element;
    ASSERT_TRUE(package.LoadElement("a", element));
    uint8_t* data = element->TakeData();
    ASSERT_NE(data, nullptr);
    // Compares four bytes, so the 0 behind the data has to come along with the buffer that is
    // handed over.
    EXPECT_EQ(std::string(reinterpret_cast<char*>(data), 4), std::string("abc\0", 4));
    std::free(data);
    EXPECT_EQ(element->GetData(), nullptr);
    EXPECT_EQ(element->GetState(), WadElement::kEntry);
    // The size belongs to the entry and survives the handover, which is what lets the element be
    // loaded again. From here on a size of 3 does not mean there is a buffer.
    EXPECT_EQ(element->GetSize(), 3);
    EXPECT_EQ(element->TakeData(), nullptr);
    // The entry loads again on the next request.
    ASSERT_TRUE(package.LoadElement("a", element));
    EXPECT_EQ(ElementText(*element), "abc");
}

TEST_F(WadFileTest, SaveSideRefusesIncompleteElements) {
    MemoryFile file;
    // Starts at 7 so that the later 0 proves CommitSaveData resets the count even when it refuses.
    uint32_t written = 7;
    WadElement noData("n", 3, false);
    EXPECT_FALSE(noData.PrepareForSaveData(3));
    // With an offset set, the absent data are what is left to refuse.
    noData.SetDataOffset(20);
    EXPECT_FALSE(noData.CommitSaveData(file, &written));
    EXPECT_EQ(written, 0u);
    WadElement noOffset("n", 0, false);
    EXPECT_FALSE(noOffset.SaveEntry(file, 1));
    WadElement unnamed("", 0, false);
    unnamed.SetDataOffset(20);
    EXPECT_FALSE(unnamed.SaveEntry(file, 1));
    // The refusals come before any write, so no part of an entry or of its data reaches the file.
    EXPECT_TRUE(file.Bytes().empty());
}

TEST_F(WadFileTest, BodyLoadsEveryElementThroughAnOpenFileOnly) {
    const std::string path =
        Package("body.wad", WritePackage(2, 0, {{"x", "one", true}, {"y", "two", false}, {"z", "three", true}}));
    WadFile package(path, "", false);
    ASSERT_TRUE(package.Open(WadFile::kLoadAlways));
    // A FileDisk that was never given a path is not open, and both load functions must report that
    // instead of falling back to the package path.
    FileDisk closed;
    EXPECT_FALSE(package.LoadWadBody(closed, true));
    SharedPointer<WadElement> element;
    EXPECT_FALSE(package.LoadElementData(closed, "x", element));

    FileDisk file(path, FileDisk::kRead);
    ASSERT_TRUE(package.LoadElementData(file, "y", element));
    EXPECT_EQ(ElementText(*element), "two");
    ASSERT_TRUE(package.LoadWadBody(file, false));
    // Collecting into a map makes the comparison independent of the order in which the cursor
    // visits the elements.
    std::map<std::string, std::string> seen;
    WadFile::Cursor cursor;
    for (auto e = package.GetFirstElement(cursor); e; e = package.GetNextElement(cursor)) {
        seen[e->GetName()] = ElementText(*e);
    }
    EXPECT_EQ(seen, (std::map<std::string, std::string>{{"x", "one"}, {"y", "two"}, {"z", "three"}}));
}

TEST_F(WadFileTest, FlaggedPackageAttachesItsFileFromTheFileSystem) {
    const std::vector<uint8_t> bytes = WritePackage(2, 0x1, {{"a", "abc", true}});
    const std::string path = Package("Flagged.wad", bytes);
    std::vector<std::pair<std::string, int>> asked;
    MemoryFile* served = nullptr;
    WadFile::SetFileSystemOpener([&](const std::string& name, int flag) {
        asked.emplace_back(name, flag);
        // Turns down the request with flag 1, so the package has to ask a second time with 0. Both
        // calls carry the bare file name without its directory.
        if (flag != 0) return SharedPointer<FileAbstract>();
        // The shared pointer owns the file; the raw pointer is kept only to compare addresses and
        // stays valid while the package holds the file.
        served = new MemoryFile(bytes);
        return SharedPointer<FileAbstract>(served);
    });
    WadFile package(path, "", false);
    const bool opened = package.Open(WadFile::kLoadAlways);
    // Cleared before the first ASSERT, because a failing one leaves the test at once and the
    // opener refers to local variables that end with it.
    WadFile::SetFileSystemOpener(nullptr);
    ASSERT_TRUE(opened);
    EXPECT_EQ(asked, (std::vector<std::pair<std::string, int>>{{"Flagged.wad", 1}, {"Flagged.wad", 0}}));
    ASSERT_NE(served, nullptr);
    EXPECT_EQ(package.GetAttachedFile().get(), served);

    // The data now come through the attached file, not the package path.
    ASSERT_TRUE(FileDisk::Delete(path.c_str(), false));
    SharedPointer<WadElement> element;
    ASSERT_TRUE(package.LoadElement("a", element));
    EXPECT_EQ(ElementText(*element), "abc");
    ASSERT_TRUE(package.Open(WadFile::kLoadAlways));  // reloads from the attached file too
    package.ReleaseFile();
    EXPECT_FALSE(package.GetAttachedFile());
    // With the attached file released the package falls back to its path, and that file was
    // deleted above.
    EXPECT_FALSE(package.Open(WadFile::kLoadAlways));

    // No opener: the step is skipped.
    Package("Flagged.wad", bytes);
    WadFile alone(path, "", false);
    ASSERT_TRUE(alone.Open(WadFile::kLoadAlways));
    EXPECT_FALSE(alone.GetAttachedFile());
}

TEST_F(WadFileTest, SideFileOrNoFlagsMeansNoAttachedFile) {
    int calls = 0;
    WadFile::SetFileSystemOpener([&](const std::string&, int) {
        ++calls;
        return SharedPointer<FileAbstract>();
    });
    const std::string flagged = Package("f.wad", WritePackage(2, 0x2, {}));
    // An empty side file is enough to keep the opener from being asked, whatever the flags say.
    dir.Write("f.wad.utd", "");
    WadFile withSideFile(flagged, "", false);
    const bool first = withSideFile.Open(WadFile::kLoadAlways);
    // This package has no side file, but flag 0x4 alone does not lead to a request either.
    WadFile unflagged(Package("u.wad", WritePackage(2, 0x4, {})), "", false);
    const bool second = unflagged.Open(WadFile::kLoadAlways);
    WadFile::SetFileSystemOpener(nullptr);
    EXPECT_TRUE(first);
    EXPECT_TRUE(second);
    EXPECT_EQ(calls, 0);
}

TEST(WadNames, IsSafeRelativeName) {
    // Two dots are refused only as a whole path component: a..b/c and ..a pass, while a/.. and
    // a/../b do not. Empty names, a leading slash, backslashes and colons are refused too, the
    // last two because Windows reads them as separators and drive marks.
    const std::pair<const char*, bool> cases[] = {
        {"Data/Root.txt", true}, {"a", true},           {"a..b/c", true},     {"..a", true},
        {"", false},             {"/etc/passwd", false}, {"a\\b", false},     {"C:x", false},
        {"..", false},           {"../x", false},        {"a/../b", false},   {"a/..", false},
    };
    for (const auto& [name, safe] : cases) EXPECT_EQ(IsSafeRelativeName(name), safe) << name;
}

TEST(WadFileVersion, UpdateVersionFollowsTheFlags) {
    // The package is never opened, so the file need not exist; only the flags decide, with any set
    // bit tried here giving version 2 and 0 going back to 1.
    WadFile package("unused.wad", "", false);
    package.SetFlags(0x2);
    package.UpdateVersion();
    EXPECT_EQ(package.GetVersion(), 2u);
    package.SetFlags(0);
    package.UpdateVersion();
    EXPECT_EQ(package.GetVersion(), 1u);
}

}  // namespace
