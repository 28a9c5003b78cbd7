// The latest file list over lists from the sample build generator: which
// local copies are current, which lists load, and the file records.

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "Core/Common/MessageManager/MessageManager.h"
#include "Core/Common/StorageAbstraction/FileBinary.h"
#include "Core/Common/Utility/Hash.h"
#include "Launcher/Patching/LatestFileList.h"
#include "Platform/QVCommon/libLog/tests/LogTestSupport.h"
#include "Platform/QVCommon/libUtils/DataLayer/QVFileXml.h"
#include "Testing/SampleBuild/SampleBuild.h"
#include "Testing/Support/TempDir.h"

namespace {

// Chaining from 0 over the whole string gives the CRC-32 in the form in which the cases pass it to
// IsCurrent.
uint32_t Crc(const std::string& bytes) { return Crc32Update(bytes.data(), bytes.size(), 0); }

// Every test gets its own cache folder holding both list forms. The lists and storages take a
// pointer to `catalogue`; they are locals of a test or helper, so they are gone before the
// fixture's members are destroyed.
class LatestFileListTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::string error;
        // A fatal failure in SetUp makes gtest skip the test body, so no test runs on a
        // half-written cache folder.
        ASSERT_TRUE(samplebuild::ReadDescription(QV_SAMPLE_DESCRIPTION, description, &error)) << error;
        ASSERT_TRUE(samplebuild::LoadListModule(catalogue, QV_MESSAGE_MODULES));
        // The generator's lists of build 2 in both types, in the cache folder.
        for (uint32_t type : {1u, 2u}) {
            // Type 1 gives LatestFileList.xml and type 2 LatestFileList.bin, so the two lists lie
            // side by side in one folder. The loop leaves `description.listType` at 2.
            description.listType = type;
            ASSERT_TRUE(samplebuild::WriteServerTree(description, 2, cache.Path(), &catalogue, &error)) << error;
        }
    }
    void TearDown() override { SetService2MessageTypes(0, 0, 0); }

    // A database holding only what `fill` makes, saved in the cache folder.
    void SaveBinary(const std::string& name, void (*fill)(DMLDatabase&)) {
        // `name` comes without an extension; the tests read the result back as `name` + ".bin".
        // `fill` is a plain function pointer, so a lambda passed for it must capture nothing.
        DMLDatabase database(name);
        fill(database);
        FileBinary storage(&catalogue);
        storage.SetLayout(1);
        ASSERT_TRUE(database.OpenStorage(&storage, cache.Path() + "/", name, "", ""));
        ASSERT_TRUE(database.SaveStorage());
        // `storage` is declared after `database` and so destroyed before it; detaching first keeps
        // the database from holding on to a storage that is gone.
        database.DetachStorage();
    }

    samplebuild::Description description;
    MessageManager catalogue{MessageManager::InstanceScope::kPrivate};
    qvtest::TempDir cache;
};

TEST_F(LatestFileListTest, IsCurrentOnlyWhenEverythingMatches) {
    // One Base record and no About table at all, so the list has content but nowhere to take a
    // version from.
    SaveBinary("NoAbout", [](DMLDatabase& database) {
        (*database.MakeTable("Base", false)->AddRecords(1, false))["SrcFileName"].SetString(std::string("a"));
    });
    SaveBinary("EmptyAbout", [](DMLDatabase& database) {
        // Setting a field of the template record describes the column and adds no record. The 2 is
        // therefore not this list's version: About exists but has no rows.
        database.MakeTable("About", false)->GetTemplateRecord()["Version"].SetUInt(2);
        (*database.MakeTable("Base", false)->AddRecords(1, false))["SrcFileName"].SetString(std::string("a"));
    });
    // Both lists are read once before any case runs, so the sizes and CRCs below are fixed,
    // whatever a case does with the files.
    const std::string bin = cache.Read("LatestFileList.bin");
    const std::string xml = cache.Read("LatestFileList.xml");
    ASSERT_FALSE(bin.empty());
    ASSERT_FALSE(xml.empty());
    // A name that leads out of the cache folder and back to the same list.
    const std::string outsideName = "../" + cache.Path().substr(cache.Path().rfind('/') + 1) + "/LatestFileList.bin";

    // The fields from `type` to `version` are passed to IsCurrent in this order, after the folder;
    // `current` is the expected answer.
    struct Case {
        const char* what;
        uint32_t type;
        std::string name;
        uint32_t size;
        uint32_t crc;
        uint32_t version;
        bool current;
        bool preloaded = false;  // the binary list was current just before
    };
    const uint32_t binSize = static_cast<uint32_t>(bin.size());
    const uint32_t xmlSize = static_cast<uint32_t>(xml.size());
    // The refused cases built on the binary list mostly change one argument of the accepted one:
    // size + 1, or CRC ^ 1, which flips a single bit and so must differ. Version 3 comes twice on
    // purpose: once against a list already loaded, once against a fresh object that has to find
    // version 2 in the file's About record.
    const std::vector<Case> cases = {
        {"binary", 2, "LatestFileList.bin", binSize, Crc(bin), 2, true},
        {"XML", 1, "LatestFileList.xml", xmlSize, Crc(xml), 2, true},
        {"another type than the loaded list's", 1, "LatestFileList.bin", binSize, Crc(bin), 2, false, true},
        {"another version than the loaded list's", 2, "LatestFileList.bin", binSize, Crc(bin), 3, false, true},
        {"another size", 2, "LatestFileList.bin", binSize + 1, Crc(bin), 2, false},
        {"another CRC", 2, "LatestFileList.bin", binSize, Crc(bin) ^ 1, 2, false},
        {"another About version", 2, "LatestFileList.bin", binSize, Crc(bin), 3, false},
        {"another name", 2, "Other.bin", binSize, Crc(bin), 2, false},
        {"type 3", 3, "LatestFileList.bin", binSize, Crc(bin), 2, false},
        {"no About", 2, "NoAbout.bin", static_cast<uint32_t>(cache.Read("NoAbout.bin").size()),
         Crc(cache.Read("NoAbout.bin")), 0, false},
        {"an empty About", 2, "EmptyAbout.bin", static_cast<uint32_t>(cache.Read("EmptyAbout.bin").size()),
         Crc(cache.Read("EmptyAbout.bin")), 0, false},
        {"a name leading out", 2, outsideName, binSize, Crc(bin), 2, false},
        {"an absolute name", 2, cache.File("LatestFileList.bin"), binSize, Crc(bin), 2, false},
        {"a name with '\\' and ..", 2, "a\\..\\LatestFileList.bin", binSize, Crc(bin), 2, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        logtest::LogCapture log;
        LatestFileList list(&catalogue);
        // The first call loads the binary list, so the call under test meets a loaded list that no
        // longer fits. It must answer false and also drop that list, as the IsLoaded check after
        // it shows.
        if (c.preloaded) {
            ASSERT_TRUE(list.IsCurrent(cache.Path(), 2, "LatestFileList.bin", binSize, Crc(bin), 2));
        }
        EXPECT_EQ(list.IsCurrent(cache.Path(), c.type, c.name, c.size, c.crc, c.version), c.current);
        EXPECT_EQ(list.IsLoaded(), c.current);
        // The type asked for is kept even when the answer is false, including type 3, for which no
        // list loads.
        EXPECT_EQ(list.GetType(), c.type);
        if (c.current) {
            EXPECT_NE(list.GetTimeStamp(), 0u);
            EXPECT_EQ(list.GetVersion(), 2u);
            EXPECT_NE(list.GetTable("Base"), nullptr);
            // A loaded list stays current without reading the file again.
            cache.Write(c.name + ".moved", cache.Read(c.name));
            // With the file removed, a true answer can only come from the list in memory. The copy
            // made just before keeps the bytes for later cases.
            ASSERT_EQ(std::remove(cache.File(c.name).c_str()), 0);
            EXPECT_TRUE(list.IsCurrent(cache.Path(), c.type, c.name, c.size, c.crc, c.version));
            // Later cases name the same file, so it must be back in place before the loop goes on.
            ASSERT_EQ(std::rename(cache.File(c.name + ".moved").c_str(), cache.File(c.name).c_str()), 0);
        } else if (c.name.find("About") != std::string::npos) {
            // A list without its About record is emptied again.
            EXPECT_EQ(list.GetDatabase().GetTableCount(), 0u);
        }
        // Preloaded cases are left out because their first, successful call had already set a time
        // stamp.
        if (!c.current && !c.preloaded) {
            EXPECT_EQ(list.GetTimeStamp(), 0u);
        }
        // The comparison works both ways: names with ".." or a leading '/' must be logged, and
        // others such as "Other.bin" must be refused without this message. The capture is new for
        // each case, so an earlier case's message can't satisfy it.
        const bool unsafe = c.name.find("..") != std::string::npos || c.name[0] == '/';
        EXPECT_EQ(log.Has("Unsafe latest file list name (" + c.name + ")"), unsafe);
    }
}

TEST_F(LatestFileListTest, RecordsReadAsTheGeneratorWroteThem) {
    for (uint32_t type : {1u, 2u}) {
        SCOPED_TRACE(type);
        LatestFileList list(&catalogue);
        // The type has to be set before Load, since it decides whether the file is read as XML or
        // as binary.
        list.SetType(type);
        list.TakeFile(cache.File(type == 1 ? "LatestFileList.xml" : "LatestFileList.bin"), 0, 0);
        ASSERT_TRUE(list.Load());
        EXPECT_EQ(list.GetFolder(), cache.Path());
        EXPECT_EQ(list.GetTable("NoSuchPackage"), nullptr);

        // `built` is one flat sequence over the packages in description order, so `index` runs on
        // from package to package while `i` starts again at 0 in each table.
        size_t index = 0;
        const std::vector<samplebuild::BuiltFile> built = samplebuild::BuildFiles(description, 2);
        for (const std::string& package : description.packages) {
            DMLTable* table = list.GetTable(package);
            ASSERT_NE(table, nullptr) << package;
            FileListEntry entry;
            uint32_t i = 0;
            // ReadEntry answers 0 for each record it fills in, so the first other answer ends the
            // loop with `i` equal to the number of records read.
            for (; LatestFileList::ReadEntry(*table, i, entry) == 0; ++i, ++index) {
                // Stops the test before `built[index]` could be read past its end if the list held
                // more records than were built.
                ASSERT_LT(index, built.size());
                const samplebuild::BuiltFile& file = built[index];
                EXPECT_EQ(entry.srcFileName, file.srcFileName);
                // An empty target name reads as the source name.
                EXPECT_EQ(entry.tarFileName, file.tarFileName.empty() ? file.srcFileName : file.tarFileName);
                EXPECT_EQ(entry.fileType, file.fileType);
                EXPECT_EQ(entry.size, file.bytes.size());
                EXPECT_EQ(entry.crc, file.crc);
                // The field has two meanings: for file type 4 it carries the size of the file's
                // gzip data, for other types the size of the uncompressed header.
                EXPECT_EQ(entry.headerSize, file.fileType == 4 ? file.gzip.size() : file.header.size());
                EXPECT_EQ(entry.compressedHeaderSize, file.headerGzip.size());
                EXPECT_EQ(entry.headerCrc, file.headerCrc);
            }
            // Past the end answers 1.
            EXPECT_EQ(i, LatestFileList::EntryCount(*table));
            EXPECT_EQ(LatestFileList::ReadEntry(*table, LatestFileList::EntryCount(*table) + 5, entry), 1);
        }
        // Without this check, records missing from the end of a table would pass unnoticed,
        // because the loop only compares those it finds.
        EXPECT_EQ(index, built.size());
    }
    // The target name the description gives wins over the source name.
    LatestFileList list(&catalogue);
    // No SetType here: the test relies on a new list reading the binary form.
    list.TakeFile(cache.File("LatestFileList.bin"), 0, 0);
    ASSERT_TRUE(list.Load());
    FileListEntry entry;
    ASSERT_EQ(LatestFileList::ReadEntry(*list.GetTable("PatchClient"), 0, entry), 0);
    EXPECT_EQ(entry.srcFileName, "PatchClient/Gatehouse");
    EXPECT_EQ(entry.tarFileName, "Gatehouse");
}

// A listed table that holds nothing is a package without files, never a
// missing one, whether the list describes its columns or not, and however
// often the list names it.
TEST_F(LatestFileListTest, AnEmptyListedTableIsFoundByItsName) {
    // Four tables: About with version 7, Base with one record, Described with a column but no
    // record, and Bare with neither.
    SaveBinary("Empties", [](DMLDatabase& database) {
        (*database.MakeTable("About", false)->AddRecords(1, false))["Version"].SetUInt(7);
        (*database.MakeTable("Base", false)->AddRecords(1, false))["SrcFileName"].SetString(std::string("a"));
        database.MakeTable("Described", false)->GetTemplateRecord()["SrcFileName"].SetString(std::string());
        database.MakeTable("Bare", false);
    });
    // The same four tables as XML, except that Bare is named twice in the table list and also
    // appears twice as an element.
    cache.Write("Empties.xml",
                "<?xml version=\"1.0\" ?>\n<LatestFileList>\n<_TableList>\n"
                "<RECORD><Name TYPE=\"STR\">About</Name></RECORD>\n<RECORD><Name TYPE=\"STR\">Bare</Name></RECORD>\n"
                "<RECORD><Name TYPE=\"STR\">Base</Name></RECORD>\n<RECORD><Name TYPE=\"STR\">Bare</Name></RECORD>\n"
                "<RECORD><Name TYPE=\"STR\">Described</Name></RECORD>\n</_TableList>\n"
                "<About>\n<RECORD><Version TYPE=\"UINT\">7</Version></RECORD>\n</About>\n<Bare>\n</Bare>\n"
                "<Base>\n<RECORD><SrcFileName TYPE=\"STR\">a</SrcFileName></RECORD>\n</Base>\n<Bare>\n</Bare>\n"
                "<Described>\n</Described>\n</LatestFileList>\n");
    for (uint32_t type : {1u, 2u}) {
        SCOPED_TRACE(type);
        LatestFileList list(&catalogue);
        list.SetType(type);
        list.TakeFile(cache.File(type == 1 ? "Empties.xml" : "Empties.bin"), 0, 0);
        // Loading twice into one object shows that a load replaces the old content: Base must
        // still count 1 record the second time, not 2.
        for (int load = 0; load < 2; ++load) {
            ASSERT_TRUE(list.Load());
            EXPECT_EQ(list.GetVersion(), 7u);
            // About, Base, Described and Bare. The XML list has five name records, and the second
            // Bare must not become a fifth table.
            EXPECT_EQ(list.GetDatabase().GetTableCount(), 4u);
            EXPECT_EQ(list.GetTable("Missing"), nullptr);
            ASSERT_NE(list.GetTable("Base"), nullptr);
            EXPECT_EQ(LatestFileList::EntryCount(*list.GetTable("Base")), 1u);
            for (const char* name : {"Bare", "Described"}) {
                DMLTable* table = list.GetTable(name);
                ASSERT_NE(table, nullptr) << name;
                EXPECT_EQ(table->GetName(), name);
                EXPECT_EQ(LatestFileList::EntryCount(*table), 0u);
                FileListEntry entry;
                // Index 0 is already past the end of an empty table, so the answer is 1 as for any
                // index too large.
                EXPECT_EQ(LatestFileList::ReadEntry(*table, 0, entry), 1);
            }
        }
    }
}

}  // namespace
