// The memory a latest list costs: large generated lists and lists of many
// empty tables load within two bytes of heap per byte of list and read back
// as written, and a list past a bound is refused before anything of it is
// held. Every allocation of this program
// goes through the counting operators below.

#include <malloc.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <new>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "Core/Common/MessageManager/MessageManager.h"
#include "Core/Common/Utility/Hash.h"
#include "Launcher/Patching/LatestFileList.h"
#include "Platform/QVCommon/libLog/tests/LogTestSupport.h"
#include "Testing/SampleBuild/SampleBuild.h"
#include "Testing/Support/TempDir.h"

namespace {

std::atomic<int64_t> g_live{0};
std::atomic<int64_t> g_peak{0};

void Counted(void* block) {
    const int64_t live = g_live += static_cast<int64_t>(malloc_usable_size(block));
    int64_t peak = g_peak.load();
    while (live > peak && !g_peak.compare_exchange_weak(peak, live)) {
    }
}

void* CountedNew(size_t size) {
    void* block = std::malloc(size == 0 ? 1 : size);
    if (block == nullptr) throw std::bad_alloc();
    Counted(block);
    return block;
}

void CountedDelete(void* block) noexcept {
    if (block == nullptr) return;
    g_live -= static_cast<int64_t>(malloc_usable_size(block));
    std::free(block);
}

}  // namespace

void* operator new(size_t size) { return CountedNew(size); }
void* operator new[](size_t size) { return CountedNew(size); }
void* operator new(size_t size, const std::nothrow_t&) noexcept {
    void* block = std::malloc(size == 0 ? 1 : size);
    if (block != nullptr) Counted(block);
    return block;
}
void* operator new[](size_t size, const std::nothrow_t& tag) noexcept { return operator new(size, tag); }
void operator delete(void* block) noexcept { CountedDelete(block); }
void operator delete[](void* block) noexcept { CountedDelete(block); }
void operator delete(void* block, size_t) noexcept { CountedDelete(block); }
void operator delete[](void* block, size_t) noexcept { CountedDelete(block); }

namespace {

constexpr const char* kPackages[] = {"Base", "Data", "Maps", "PatchClient"};

// What the generator writes for row `row` of package `package`.
FileListEntry Expected(uint32_t package, uint32_t row) {
    FileListEntry entry;
    const std::string name = std::string(kPackages[package]) + "/Folder" + std::to_string(row / 64) + "/File" +
                             std::to_string(row) + ".dat";
    entry.srcFileName = "Data/" + name;
    // Every third record leaves its target name empty: it reads as the source.
    entry.tarFileName = row % 3 == 0 ? entry.srcFileName : "Game/" + name;
    entry.fileType = row % 6;
    entry.size = row * 7 + package;
    entry.headerSize = row % 5;
    entry.compressedHeaderSize = row % 11;
    entry.crc = row * 2654435761u + package;
    entry.headerCrc = ~row;
    return entry;
}

void Fill(DMLRecord& record, uint32_t package, uint32_t row) {
    const FileListEntry entry = Expected(package, row);
    record["SrcFileName"].SetString(entry.srcFileName);
    record["TarFileName"].SetString(row % 3 == 0 ? std::string() : entry.tarFileName);
    record["FileType"].SetUInt(entry.fileType);
    record["Size"].SetUInt(entry.size);
    record["HeaderSize"].SetUInt(entry.headerSize);
    record["CompressedHeaderSize"].SetUInt(entry.compressedHeaderSize);
    record["CRC"].SetUInt(entry.crc);
    record["HeaderCRC"].SetUInt(entry.headerCrc);
}

// Writes what a table sends, leaving out its description when asked.
class FileSink : public TableSink {
public:
    FileSink(std::ofstream& out, bool description) : m_out(out), m_description(description) {}
    bool Send(const std::string& bytes) override {
        if (m_description) m_out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
        m_description = true;
        return true;
    }

private:
    std::ofstream& m_out;
    bool m_description;
};

// Writes the XML lines of a table's dumps.
class XmlLines : public DMLOutput {
public:
    explicit XmlLines(std::ofstream& out) : m_out(out) {}
    bool Output(const char*, const char*, const DMLField& field) override {
        m_out << field.ToStr();
        return true;
    }

private:
    std::ofstream& m_out;
};

void WriteCount(std::ofstream& out, uint32_t count) {
    std::string bytes;
    DMLField(count).AppendBinary(DML_UINT, bytes);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

void WriteTable(std::ofstream& out, uint32_t type, DMLTable& table) {
    if (type == LatestFileList::kTypeXml) {
        XmlLines lines(out);
        table.DumpXML(lines, "");
        return;
    }
    WriteCount(out, table.Size());
    FileSink sink(out, true);
    table.Transmit(sink);
}

// A list of about `bytes` bytes of either type, written a few hundred rows
// at a time: the table list, "About", then the packages; a binary package's
// row count is put in once its rows are written. The row counts.
std::vector<uint32_t> WriteLargeList(const std::string& path, uint32_t type, uint64_t bytes) {
    const bool xml = type == LatestFileList::kTypeXml;
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    if (xml) out << "<?xml version=\"1.0\" ?>\n<LatestFileList>";
    DMLDatabase names("LatestFileList");
    names.MakeTable("About", false);
    for (const char* package : kPackages) names.MakeTable(package, false);
    DMLTable list;
    names.BuildTableList(list);
    WriteTable(out, type, list);
    DMLTable about("About");
    (*about.AddRecords(1, false))["Version"].SetUInt(7);
    WriteTable(out, type, about);

    std::vector<uint32_t> rows;
    constexpr uint32_t kChunk = 512;
    const uint32_t packages = static_cast<uint32_t>(std::size(kPackages));
    for (uint32_t package = 0; package < packages; ++package) {
        const std::streamoff countAt = out.tellp();
        if (xml) {
            out << "\n<" << kPackages[package] << ">";
        } else {
            WriteCount(out, 0);
        }
        const uint64_t end = static_cast<uint64_t>(countAt) +
                             (bytes - static_cast<uint64_t>(countAt)) / (packages - package);
        uint32_t row = 0;
        while (static_cast<uint64_t>(out.tellp()) < end) {
            DMLTable chunk(kPackages[package]);
            for (uint32_t i = 0; i < kChunk; ++i, ++row) Fill(*chunk.AddRecords(1, false), package, row);
            if (xml) {
                XmlLines lines(out);
                chunk.DumpLoop(lines, 1, chunk.GetColumnWidth(), "");
            } else {
                FileSink sink(out, row == kChunk);
                chunk.Transmit(sink);
            }
        }
        if (xml) {
            out << "\n</" << kPackages[package] << ">";
        } else {
            const std::streamoff after = out.tellp();
            out.seekp(countAt);
            WriteCount(out, row);
            out.seekp(after);
        }
        rows.push_back(row);
    }
    if (xml) out << "\n</LatestFileList>\n";
    return rows;
}

uint32_t FileCrc(const std::string& path, uint32_t& size) {
    std::ifstream in(path, std::ios::binary);
    std::vector<char> block(1 << 20);
    uint32_t crc = 0;
    size = 0;
    while (in.read(block.data(), static_cast<std::streamsize>(block.size())) || in.gcount() > 0) {
        crc = Crc32Update(block.data(), static_cast<size_t>(in.gcount()), crc);
        size += static_cast<uint32_t>(in.gcount());
    }
    return crc;
}

class LatestFileListMemoryTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(samplebuild::LoadListModule(catalogue, QV_MESSAGE_MODULES)); }
    void TearDown() override { SetService2MessageTypes(0, 0, 0); }

    MessageManager catalogue{MessageManager::InstanceScope::kPrivate};
    qvtest::TempDir cache;
};

TEST_F(LatestFileListMemoryTest, LargeListsLoadWithinTwoBytesPerByte) {
    struct Case {
        const char* label;
        uint32_t type;
        uint64_t bytes;
        bool pastTheBound;
    };
    const Case cases[] = {
        {"binary, 3.7 MB", 2, 3'700'000, false},
        {"binary, 74.6 MB", 2, 74'600'000, false},
        {"XML, 3.7 MB", 1, 3'700'000, false},
        {"binary, 3.7 MB past its bound", 2, 3'700'000, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        const std::string name = c.type == LatestFileList::kTypeXml ? "LatestFileList.xml" : "LatestFileList.bin";
        const std::string path = cache.File(name);
        const std::vector<uint32_t> rows = WriteLargeList(path, c.type, c.bytes);
        uint32_t size = 0;
        const uint32_t crc = FileCrc(path, size);
        ASSERT_GE(size, c.bytes);
        ASSERT_LT(size, c.bytes + c.bytes / 20);

        LatestFileList list(&catalogue);
        list.SetSizeLimit(c.pastTheBound ? size - 1 : size);
        const int64_t before = g_live.load();
        g_peak = before;
        const bool current = list.IsCurrent(cache.Path(), c.type, name, size, crc, 7);
        const int64_t peak = g_peak.load() - before;
        const double perByte = static_cast<double>(peak) / size;
        RecordProperty(std::string("bytes per byte, ") + c.label, std::to_string(perByte));
        std::printf("%s: %u bytes of list, peak %lld bytes of heap, %.2f bytes per byte\n", c.label, size,
                    static_cast<long long>(peak), perByte);
        if (c.pastTheBound) {
            EXPECT_FALSE(current);
            EXPECT_FALSE(list.IsLoaded());
            EXPECT_LT(peak, 1 << 20);
            continue;
        }
        ASSERT_TRUE(current);
        EXPECT_LE(perByte, 2.0);
        std::remove(path.c_str());
        // The first, a middle and the last record of every package, and
        // nothing past the last.
        for (uint32_t package = 0; package < rows.size(); ++package) {
            DMLTable* table = list.GetTable(kPackages[package]);
            ASSERT_NE(table, nullptr);
            for (uint32_t row : {0u, rows[package] / 2, rows[package] - 1}) {
                FileListEntry entry;
                ASSERT_EQ(LatestFileList::ReadEntry(*table, row, entry), 0);
                const FileListEntry expected = Expected(package, row);
                EXPECT_EQ(entry.srcFileName, expected.srcFileName);
                EXPECT_EQ(entry.tarFileName, expected.tarFileName);
                EXPECT_EQ(entry.fileType, expected.fileType);
                EXPECT_EQ(entry.size, expected.size);
                EXPECT_EQ(entry.headerSize, expected.headerSize);
                EXPECT_EQ(entry.compressedHeaderSize, expected.compressedHeaderSize);
                EXPECT_EQ(entry.crc, expected.crc);
                EXPECT_EQ(entry.headerCrc, expected.headerCrc);
            }
            FileListEntry entry;
            EXPECT_EQ(LatestFileList::ReadEntry(*table, rows[package], entry), 1);
        }
    }
}

// Writes a table list of `count` names, "About" first and then T1, T2, ...,
// a thousand rows at a time (none for an XML list without one), and the
// "About" table after it.
void WriteTableListAndAbout(std::ofstream& out, uint32_t type, uint32_t count, bool tableList) {
    const bool xml = type == LatestFileList::kTypeXml;
    if (xml) {
        out << "<?xml version=\"1.0\" ?>\n<LatestFileList>";
        if (tableList) out << "\n<_TableList>";
    } else {
        WriteCount(out, count);
    }
    if (!tableList) count = 0;
    for (uint32_t row = 0; row < count;) {
        DMLTable chunk("_TableList");
        const uint32_t end = std::min(count, row + 1000);
        for (; row < end; ++row) {
            (*chunk.AddRecords(1, false))["Name"].SetString(row == 0 ? std::string("About")
                                                                      : "T" + std::to_string(row));
        }
        if (xml) {
            XmlLines lines(out);
            chunk.DumpLoop(lines, 1, chunk.GetColumnWidth(), "");
        } else {
            // The description goes with the first thousand only.
            FileSink sink(out, row <= 1000);
            chunk.Transmit(sink);
        }
    }
    if (xml && tableList) out << "\n</_TableList>";
    DMLTable about("About");
    (*about.AddRecords(1, false))["Version"].SetUInt(7);
    WriteTable(out, type, about);
}

const char* ListName(uint32_t type) {
    return type == LatestFileList::kTypeXml ? "LatestFileList.xml" : "LatestFileList.bin";
}

// A list of empty tables T1, T2, ... after "About", named by a table list
// (whose binary entries may describe columns) or not.
enum Form { kListed, kListedWithColumns, kUnlisted };
struct EmptyTablesList {
    uint32_t type;
    uint32_t emptyTables;
    Form form;

    std::string Label() const {
        const char* forms[] = {"", " with their columns", " without a table list"};
        return std::string(type == LatestFileList::kTypeXml ? "XML, " : "binary, ") + std::to_string(emptyTables) +
               " empty tables" + forms[form];
    }

    void Write(const std::string& path) const {
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        WriteTableListAndAbout(out, type, emptyTables + 1, form != kUnlisted);
        for (uint32_t row = 1; row <= emptyTables; ++row) {
            DMLTable empty("T" + std::to_string(row));
            if (form == kListedWithColumns) Fill(empty.GetTemplateRecord(), 0, row);
            WriteTable(out, type, empty);
        }
        if (type == LatestFileList::kTypeXml) out << "\n</LatestFileList>\n";
    }
};

// A list may name many tables that hold nothing: each stays a table of the
// list, found by its name, and costs so little that the load keeps within two
// bytes of heap per byte of list however many it names, up to the bound, with
// a table list or without.
TEST_F(LatestFileListMemoryTest, EmptyTablesLoadWithinTwoBytesPerByte) {
    const EmptyTablesList cases[] = {
        {LatestFileList::kTypeBinary, 1'000, kListed},
        {LatestFileList::kTypeBinary, 10'000, kListed},
        // The bound counts "About" too.
        {LatestFileList::kTypeBinary, FileListDatabase::kMaxTables - 1, kListed},
        // A binary table's entry describes its columns, as a server writes an
        // empty package.
        {LatestFileList::kTypeBinary, 10'000, kListedWithColumns},
        {LatestFileList::kTypeBinary, FileListDatabase::kMaxTables - 1, kListedWithColumns},
        {LatestFileList::kTypeXml, 1'000, kListed},
        {LatestFileList::kTypeXml, 10'000, kListed},
        {LatestFileList::kTypeXml, FileListDatabase::kMaxTables - 1, kListed},
        {LatestFileList::kTypeXml, 10'000, kUnlisted},
        {LatestFileList::kTypeXml, FileListDatabase::kMaxTables - 1, kUnlisted},
    };
    for (const EmptyTablesList& c : cases) {
        const std::string label = c.Label();
        SCOPED_TRACE(label);
        const std::string name = ListName(c.type);
        const std::string path = cache.File(name);
        c.Write(path);
        uint32_t size = 0;
        const uint32_t crc = FileCrc(path, size);

        LatestFileList list(&catalogue);
        const int64_t before = g_live.load();
        g_peak = before;
        const bool current = list.IsCurrent(cache.Path(), c.type, name, size, crc, 7);
        const int64_t peak = g_peak.load() - before;
        const double perByte = static_cast<double>(peak) / size;
        RecordProperty("bytes per byte, " + label, std::to_string(perByte));
        std::printf("%s: %u bytes of list, peak %lld bytes of heap, %.2f bytes per byte\n", label.c_str(), size,
                    static_cast<long long>(peak), perByte);
        ASSERT_TRUE(current);
        EXPECT_LE(perByte, 2.0);
        std::remove(path.c_str());
        uint32_t found = 0;
        for (uint32_t row = 1; row <= c.emptyTables; ++row) {
            DMLTable* table = list.GetTable("T" + std::to_string(row));
            if (table != nullptr && LatestFileList::EntryCount(*table) == 0) ++found;
        }
        EXPECT_EQ(found, c.emptyTables);
        EXPECT_EQ(list.GetTable("T" + std::to_string(c.emptyTables + 1)), nullptr);
        EXPECT_EQ(list.GetDatabase().GetTableCount(), c.emptyTables + 1);
    }
}

// A list holding more tables than the bound, named by a table list or read
// one after another without one, is refused with the bound's error, having
// made no more tables than the bound and one: a list of 100,000 costs what
// one just past the bound costs, some 36 bytes of heap a table of the bound,
// where making them all would cost several times that. "About" counts: one
// empty table more than kMaxTables - 1 is one too many.
TEST_F(LatestFileListMemoryTest, AListNamingTooManyTablesIsRefused) {
    const EmptyTablesList cases[] = {
        {LatestFileList::kTypeBinary, 100'000, kListed},
        {LatestFileList::kTypeBinary, FileListDatabase::kMaxTables, kListed},
        {LatestFileList::kTypeXml, 100'000, kListed},
        {LatestFileList::kTypeXml, FileListDatabase::kMaxTables, kListed},
        {LatestFileList::kTypeXml, 100'000, kUnlisted},
        {LatestFileList::kTypeXml, FileListDatabase::kMaxTables, kUnlisted},
    };
    for (const EmptyTablesList& c : cases) {
        const std::string label = c.Label();
        SCOPED_TRACE(label);
        const std::string name = ListName(c.type);
        const std::string path = cache.File(name);
        c.Write(path);
        uint32_t size = 0;
        const uint32_t crc = FileCrc(path, size);
        LatestFileList list(&catalogue);
        logtest::LogCapture log;
        const int64_t before = g_live.load();
        g_peak = before;
        EXPECT_FALSE(list.IsCurrent(cache.Path(), c.type, name, size, crc, 7));
        const int64_t peak = g_peak.load() - before;
        std::printf("%s, %u bytes: peak %lld bytes of heap\n", label.c_str(), size, static_cast<long long>(peak));
        EXPECT_FALSE(list.IsLoaded());
        EXPECT_EQ(list.GetDatabase().GetTableCount(), 0u);
        EXPECT_TRUE(log.Has("Latest file list (" + name + ") names more than " +
                            std::to_string(FileListDatabase::kMaxTables) + " tables"));
        EXPECT_LT(peak, int64_t{FileListDatabase::kMaxTables} * 64);
        std::remove(path.c_str());
    }
}

}  // namespace
