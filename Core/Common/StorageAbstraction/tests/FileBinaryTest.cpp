// The binary table storage: the golden file, the edge cases, empty tables,
// failed saves and hostile files; the row taker over both table storages.

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "Core/Common/MessageManager/tests/MessageTestSupport.h"
#include "Core/Common/StorageAbstraction/FileBinary.h"
#include "Platform/QVCommon/libLog/tests/LogTestSupport.h"
#include "Platform/QVCommon/libUtils/DataLayer/QVFileXml.h"
#include "Testing/Support/TempDir.h"

namespace {

using msgtest::Bytes;
using msgtest::Hex;
using msgtest::LogCapture;

// Pins the bytes that the binary table storage writes and what it makes of whole, cut and altered
// input. The fixture saves and loads a database through a short-lived FileBinary, over its own
// temporary folder or from memory, and many tests start from kGolden or a piece of it. EdgeCases()
// supplies one lambda per case, which FileBinaryEdgeTest runs as a test of its own. Descriptor
// counts taken before and after a load show whether its files were closed. The last tests compare
// loaded rows with a separate decoding of the same bytes, and pass rows to a taker from both
// binary and XML storage.
int OpenDescriptors() {
    int count = 0;
    if (DIR* folder = opendir("/proc/self/fd")) {
        // The count takes in the entries "." and ".." and the descriptor that opendir itself
        // holds, so a single result means little; only the comparison of two results does.
        while (readdir(folder) != nullptr) {
            ++count;
        }
        closedir(folder);
    }
    return count;
}

// Numbers are little-endian. Bytes 0 to 50 are the list of tables: the count 1, a 40-byte
// description and a 7-byte row naming T. Table T follows at 51: the count 2, a 28-byte description
// and two 8-byte rows, 99 bytes in all. Each message opens with its service, its type and a 16-bit
// length that includes these four bytes, so a row of one UINT has length 8. Other tests cut at 51,
// at 55 and 8 bytes from the end, so a change here moves their offsets too.
const std::string kGolden = Bytes({
    0x01, 0x00, 0x00, 0x00, 0x02, 0x02, 0x28, 0x00, 0x04, 0x00, 0x4E, 0x61, 0x6D, 0x65, 0x09, 0x28, 0x0C, 0x00,
    0x5F, 0x54, 0x61, 0x72, 0x67, 0x65, 0x74, 0x54, 0x61, 0x62, 0x6C, 0x65, 0x09, 0x28, 0x0A, 0x00, 0x5F, 0x54,
    0x61, 0x62, 0x6C, 0x65, 0x4C, 0x69, 0x73, 0x74, 0x02, 0x03, 0x07, 0x00, 0x01, 0x00, 0x54, 0x02, 0x00, 0x00,
    0x00, 0x02, 0x02, 0x1C, 0x00, 0x01, 0x00, 0x78, 0x03, 0x28, 0x0C, 0x00, 0x5F, 0x54, 0x61, 0x72, 0x67, 0x65,
    0x74, 0x54, 0x61, 0x62, 0x6C, 0x65, 0x09, 0x28, 0x01, 0x00, 0x54, 0x02, 0x03, 0x08, 0x00, 0x05, 0x00, 0x00,
    0x00, 0x02, 0x03, 0x08, 0x00, 0x07, 0x00, 0x00, 0x00});

class FileBinaryTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(msgtest::LoadModule(catalogue, "ExtendedBaseMessages")); }
    // The call names no object of the fixture: what it resets lies outside, and would otherwise
    // carry over into the next test.
    void TearDown() override { SetService2MessageTypes(0, 0, 0); }

    // Saves `database` as "<folder>/Db" in the layout; true on success.
    bool Save(DMLDatabase& database, int layout) {
        // The storage ends with this function while the database belongs to the caller, so the
        // detach has to run on every path, a refused open included.
        FileBinary storage(&catalogue);
        storage.SetLayout(layout);
        bool opened = database.OpenStorage(&storage, folder.Path() + "/", "Db", "", "");
        bool saved = opened && database.SaveStorage();
        database.DetachStorage();
        return saved;
    }
    // The layout has to be the one the files were saved in. True does not mean that every row
    // arrived: a file cut inside a row still loads with the rows before the cut.
    bool Load(DMLDatabase& database, int layout) {
        FileBinary storage(&catalogue);
        storage.SetLayout(layout);
        bool opened = database.OpenStorage(&storage, folder.Path() + "/", "Db", "", "");
        bool loaded = opened && database.LoadStorage();
        database.DetachStorage();
        return loaded;
    }
    // Loads the bytes as a one-file database from memory.
    bool LoadBytes(DMLDatabase& database, const std::string& bytes) {
        FileBinary storage(&catalogue);
        storage.SetLayout(1);
        // The stream works on the caller's string, which outlives this local storage, so the
        // buffer stays valid for the whole load.
        storage.GetStream().SetMemoryBuffer(static_cast<const void*>(bytes.data()), static_cast<int32_t>(bytes.size()));
        bool opened = database.OpenStorage(&storage, "", "Db", "", "");
        bool loaded = opened && database.LoadStorage();
        database.DetachStorage();
        return loaded;
    }

    msgtest::IgnoreAssertions ignore;
    // A private instance, so the fixture does not provide the global catalogue; the test that
    // needs one makes it itself.
    MessageManager catalogue{MessageManager::InstanceScope::kPrivate};
    qvtest::TempDir folder;
};

void FillGoldenTable(DMLDatabase& database) {
    DMLTable* table = database.MakeTable("T", false);
    for (uint32_t x : {5u, 6u, 7u}) {
        (*table->AddRecords(1, false))["x"].SetUInt(x);
    }
    // Marks the row holding 6. The golden file has a row count of 2 and holds only 5 and 7, so a
    // save has to leave deleted rows out of both the count and the data.
    table->GetRecord(1)->SetDeleted(true);
}

// Reads one UINT column in row order. An absent table gives an empty list without a failure, so
// callers that expect values notice it by comparing. An absent field or another type is reported
// here, and a row without the field adds no value, which also shortens the list.
std::vector<uint32_t> Column(DMLDatabase& database, const char* table, const char* column) {
    std::vector<uint32_t> values;
    DMLTable* found = database.GetTable(table);
    for (uint32_t i = 0; found != nullptr && i < found->Size(); ++i) {
        DMLField* field = found->GetRecord(i)->GetField(column);
        EXPECT_NE(field, nullptr);
        if (field != nullptr) {
            EXPECT_EQ(field->GetType(), DML_UINT);
            values.push_back(field->GetUInt());
        }
    }
    return values;
}

TEST_F(FileBinaryTest, GoldenFileOfOneTableInLayoutOne) {
    DMLDatabase database("Db");
    FillGoldenTable(database);
    ASSERT_TRUE(Save(database, 1));
    EXPECT_EQ(Hex(folder.Read("Db.bin")), Hex(kGolden));
    EXPECT_EQ(logtest::FileNames(folder.Path()), std::vector<std::string>{"Db.bin"});

    DMLDatabase loaded;
    // Counted after the save, so that the comparison covers the load alone.
    int before = OpenDescriptors();
    ASSERT_TRUE(Load(loaded, 1));
    EXPECT_EQ(OpenDescriptors(), before);
    EXPECT_EQ(loaded.GetTableCount(), 1u);
    EXPECT_EQ(Column(loaded, "T", "x"), (std::vector<uint32_t>{5, 7}));
}

TEST_F(FileBinaryTest, TheGlobalCatalogueReadsWhenNoneIsGiven) {
    // Made without the private scope, so the storage constructed below without a catalogue finds
    // this one. It has to be loaded with the module before the storage reads its first message.
    MessageManager global;
    ASSERT_TRUE(msgtest::LoadModule(global, "ExtendedBaseMessages"));
    DMLDatabase loaded;
    FileBinary storage;
    storage.SetLayout(1);
    storage.GetStream().SetMemoryBuffer(static_cast<const void*>(kGolden.data()), static_cast<int32_t>(kGolden.size()));
    ASSERT_TRUE(loaded.OpenStorage(&storage, "", "Db", "", ""));
    ASSERT_TRUE(loaded.LoadStorage());
    loaded.DetachStorage();
    EXPECT_EQ(Column(loaded, "T", "x"), (std::vector<uint32_t>{5, 7}));
}

// Declared ahead because the two types need each other: EdgeCase holds a function taking the
// fixture, and the fixture takes EdgeCase as its parameter type.
class FileBinaryEdgeTest;

struct EdgeCase {
    std::string name;
    std::function<void(FileBinaryEdgeTest&)> run;
};

// The lambdas are not members of the fixture, so the protected helpers they call are made public
// here.
class FileBinaryEdgeTest : public FileBinaryTest, public ::testing::WithParamInterface<EdgeCase> {
public:
    using FileBinaryTest::folder;
    using FileBinaryTest::Load;
    using FileBinaryTest::LoadBytes;
    using FileBinaryTest::Save;
    MessageManager& Catalogue() { return catalogue; }
};

// GoogleTest finds this overload by argument lookup and prints the name of a case instead of its
// raw bytes.
void PrintTo(const EdgeCase& edge, std::ostream* out) { *out << edge.name; }

// An ASSERT inside a lambda returns from the lambda only. Nothing follows the call here, so a
// fatal failure still ends the test.
TEST_P(FileBinaryEdgeTest, Holds) { GetParam().run(*this); }

// The golden file with its second row cut after `keep` of its 8 bytes.
std::string CutInsideARow(size_t keep) { return kGolden.substr(0, kGolden.size() - 8 + keep); }

// A function-local static, so the cases exist whenever the instantiation below asks for them. The
// lambdas touch kGolden only when a test runs.
const std::vector<EdgeCase>& EdgeCases() {
    static const std::vector<EdgeCase> cases = {
        {"FieldWithoutXferKeepsTheTemplatesValue",
         [](FileBinaryEdgeTest& t) {
             DMLDatabase database("Db");
             DMLTable* table = database.MakeTable("T", false);
             DMLRecord& templ = table->GetTemplateRecord();
             templ["x"].SetUInt(0);
             templ["note"].SetString("kept");
             // Clears the one bit and leaves the other flags of the field as they were. Without
             // XFER the value of a row is not stored, although the field stays in the description.
             templ["note"].SetFlags(templ["note"].GetFlags() & ~DMLField::XFER);
             for (uint32_t x : {1u, 2u}) {
                 DMLRecord* record = table->AddRecords(1, true);
                 (*record)["x"].SetUInt(x);
                 (*record)["note"].SetString("row text");
             }
             ASSERT_TRUE(t.Save(database, 1));
             DMLDatabase loaded;
             ASSERT_TRUE(t.Load(loaded, 1));
             DMLTable* read = loaded.GetTable("T");
             ASSERT_EQ(read->Size(), 2u);
             DMLField* templateNote = read->GetTemplateRecord().GetField("note");
             ASSERT_NE(templateNote, nullptr);
             EXPECT_FALSE(templateNote->GetFlags() & DMLField::XFER);
             for (uint32_t i = 0; i < 2; ++i) {
                 EXPECT_EQ((*read->GetRecord(i))["x"].GetUInt(), i + 1);
                 EXPECT_EQ((*read->GetRecord(i))["note"].GetType(), DML_STRING);
                 // Compared with the loaded template and not with the literal "kept": the rule
                 // under test is that the row follows its template, whatever text that template
                 // holds after the load.
                 EXPECT_EQ((*read->GetRecord(i))["note"].ToStr(), templateNote->ToStr());
                 EXPECT_NE((*read->GetRecord(i))["note"].ToStr(), "row text");
             }
         }},
        {"CutInsideARowKeepsTheRowsBeforeAndClosesTheFile",
         [](FileBinaryEdgeTest& t) {
             // Leaves 96 of the 99 bytes: the second row keeps its four header bytes and one byte
             // of its value, so its length promises more than the file holds.
             t.folder.Write("Db.bin", CutInsideARow(5));
             LogCapture log;
             int before = OpenDescriptors();
             DMLDatabase loaded;
             EXPECT_TRUE(t.Load(loaded, 1));
             EXPECT_EQ(OpenDescriptors(), before);
             EXPECT_TRUE(log.Has("LoadMoreBuffer() Failed to load enough data for fromBinary (or buffer too small)."));
             EXPECT_EQ(Column(loaded, "T", "x"), std::vector<uint32_t>{5});
             // The table's own load answers 1.
             FileBinary storage(&t.Catalogue());
             storage.SetLayout(2);
             DMLTable table("T");
             // Starts at byte 55, past the 51 bytes of the list and the 4 of the row count,
             // because a table file of layout 2 begins with the description. The result is 41
             // bytes: 28 of description, a whole row of 8 and 5 of the next.
             std::string entry = CutInsideARow(5).substr(51 + 4);  // without the list and the count
             t.folder.Write("T.bin", entry);
             storage.Open(t.folder.Path(), "", "", "");
             // LoadTable reports the cut with 1 although it keeps the row before it, whereas the
             // database load above answers true for the same damage.
             EXPECT_EQ(storage.LoadTable(&table, nullptr), 1);
             EXPECT_EQ(table.Size(), 1u);
             EXPECT_EQ(OpenDescriptors(), before);
         }},
        {"RowOfTypeZeroEndsTheTableWithSuccess",
         [](FileBinaryEdgeTest& t) {
             // Description and first row, 36 bytes, then a message of service 2 with type 0, then
             // the last golden row. The length 8 of the middle message is correct, so only its
             // type can stop the load. The good row behind it shows that reading ends there and
             // does not skip ahead: the table keeps one row.
             std::string entry = kGolden.substr(51 + 4, 28 + 8) + Bytes({0x02, 0x00, 0x08, 0x00, 7, 0, 0, 0}) +
                                 kGolden.substr(kGolden.size() - 8);
             t.folder.Write("T.bin", entry);
             FileBinary storage(&t.Catalogue());
             storage.SetLayout(2);
             storage.Open(t.folder.Path(), "", "", "");
             LogCapture log;
             DMLTable table("T");
             // Zero is the answer for success, unlike the 1 for a file cut inside a row, so a
             // caller can tell this ending only by the log.
             EXPECT_EQ(storage.LoadTable(&table, nullptr), 0);
             EXPECT_TRUE(log.Has("ERROR in FileBinary::LoadTable."));
             EXPECT_EQ(table.Size(), 1u);
         }},
        {"NullTableIsRefused",
         [](FileBinaryEdgeTest& t) {
             FileBinary storage(&t.Catalogue());
             LogCapture log;
             EXPECT_EQ(storage.LoadTable(nullptr, nullptr), 1);
             EXPECT_TRUE(log.Has("FileBinary::LoadTable: Attempted to load NULL Binary Table."));
         }},
        {"LayoutTwoLeavesTheListAndOneFilePerTable",
         [](FileBinaryEdgeTest& t) {
             DMLDatabase database("Db");
             FillGoldenTable(database);
             (*database.MakeTable("U", false)->AddRecords(1, false))["y"].SetUInt(9);
             // Layout 2 puts its files into a folder named after the database, and the test
             // creates that folder before saving.
             ASSERT_EQ(mkdir(t.folder.File("Db").c_str(), 0700), 0);
             ASSERT_TRUE(t.Save(database, 2));
             EXPECT_EQ(logtest::FileNames(t.folder.File("Db")),
                       (std::vector<std::string>{"T.bin", "U.bin", "_TableList.bin"}));
             DMLDatabase loaded;
             ASSERT_TRUE(t.Load(loaded, 2));
             EXPECT_EQ(Column(loaded, "T", "x"), (std::vector<uint32_t>{5, 7}));
             EXPECT_EQ(Column(loaded, "U", "y"), std::vector<uint32_t>{9});
         }},
        {"UnsafeTableNamesOfALayoutTwoListAreRefused",
         [](FileBinaryEdgeTest& t) {
             DMLDatabase database("Db");
             (*database.MakeTable("../Escape", false)->AddRecords(1, false))["y"].SetUInt(9);
             ASSERT_EQ(mkdir(t.folder.File("Db").c_str(), 0700), 0);
             LogCapture log;
             EXPECT_FALSE(t.Save(database, 2));
             EXPECT_TRUE(log.Has("../Escape: Table name refused as a file name."));
             // Joined to the folder of the database, the name would lead one level up and leave a
             // file beside "Db". Finding "Db" alone shows that nothing was written there.
             EXPECT_EQ(logtest::FileNames(t.folder.Path()), std::vector<std::string>{"Db"});
         }},
        {"WithoutTheServiceTwoModuleALoadFails",
         [](FileBinaryEdgeTest&) {
             // A catalogue with no module loaded. The golden bytes are whole, so the failure can
             // only come from the message types it does not know.
             MessageManager bare(MessageManager::InstanceScope::kPrivate);
             FileBinary storage(&bare);
             storage.SetLayout(1);
             storage.GetStream().SetMemoryBuffer(static_cast<const void*>(kGolden.data()),
                                                 static_cast<int32_t>(kGolden.size()));
             LogCapture log;
             DMLDatabase loaded;
             ASSERT_TRUE(loaded.OpenStorage(&storage, "", "Db", "", ""));
             EXPECT_FALSE(loaded.LoadStorage());
             loaded.DetachStorage();
             // The log line is the one that a cut file gives, so on its own it does not prove that
             // bytes ran out.
             EXPECT_TRUE(log.Has("LoadMoreBuffer() Failed to load enough data for fromBinary (or buffer too small)."));
             EXPECT_EQ(loaded.GetTableCount(), 0u);
         }},
    };
    return cases;
}

INSTANTIATE_TEST_SUITE_P(Storage, FileBinaryEdgeTest, ::testing::ValuesIn(EdgeCases()),
                         [](const ::testing::TestParamInfo<EdgeCase>& info) { return info.param.name; });

TEST_F(FileBinaryTest, EmptyTableBetweenTwoOthersSurvivesASaveAndALoadInBothLayouts) {
    for (int layout : {1, 2}) {
        SCOPED_TRACE(layout);
        // A folder for each layout, so the second pass cannot pick up files of the first.
        qvtest::TempDir here;
        DMLDatabase database("Db");
        (*database.MakeTable("A", false)->AddRecords(1, false))["a"].SetUInt(1);
        // In layout 1 the tables follow each other in one file, so a loader that did not consume
        // the zero count and the description of B would read C from the wrong offset.
        DMLTable* empty = database.MakeTable("B", false);
        // With no rows, the template is the only place the field can come from. It has to come
        // back after the load, as the HasField check below requires.
        empty->GetTemplateRecord()["b"].SetUInt(0);
        (*database.MakeTable("C", false)->AddRecords(1, false))["c"].SetUInt(3);
        if (layout == 2) {
            ASSERT_EQ(mkdir((here.Path() + "/Db").c_str(), 0700), 0);
        }
        FileBinary saver(&catalogue);
        saver.SetLayout(layout);
        ASSERT_TRUE(database.OpenStorage(&saver, here.Path() + "/", "Db", "", ""));
        ASSERT_TRUE(database.SaveStorage());
        database.DetachStorage();

        DMLDatabase loaded;
        FileBinary loader(&catalogue);
        loader.SetLayout(layout);
        ASSERT_TRUE(loaded.OpenStorage(&loader, here.Path() + "/", "Db", "", ""));
        ASSERT_TRUE(loaded.LoadStorage());
        loaded.DetachStorage();
        EXPECT_EQ(Column(loaded, "A", "a"), std::vector<uint32_t>{1});
        ASSERT_NE(loaded.GetTable("B"), nullptr);
        EXPECT_EQ(loaded.GetTable("B")->Size(), 0u);
        EXPECT_TRUE(loaded.GetTable("B")->GetTemplateRecord().HasField("b"));
        EXPECT_EQ(Column(loaded, "C", "c"), std::vector<uint32_t>{3});
    }
}

TEST_F(FileBinaryTest, FailedWriteKeepsTheOldFile) {
    DMLDatabase database("Db");
    FillGoldenTable(database);
    ASSERT_TRUE(Save(database, 1));
    // A full device: every write fails.
    if (FILE* probe = std::fopen("/dev/full", "w")) {
        std::fclose(probe);
    } else {
        GTEST_SKIP() << "no /dev/full";
    }
    // The link takes the name Db.tmp, so whatever a save writes under that name goes to the full
    // device and fails before it can replace Db.bin.
    ASSERT_EQ(symlink("/dev/full", folder.File("Db.tmp").c_str()), 0);
    (*database.GetTable("T")->AddRecords(1, false))["x"].SetUInt(8);
    LogCapture log;
    EXPECT_FALSE(Save(database, 1));
    // The database now holds a further row with the value 8, so equality with the golden bytes
    // shows that the earlier file is still in place and not a fresh one that happens to match.
    EXPECT_EQ(Hex(folder.Read("Db.bin")), Hex(kGolden));
}

// ---- Hostile files --------------------------------------------------------------

TEST_F(FileBinaryTest, GoldenFileCutAtEveryLengthOrFlippedLoadsSafely) {
    int before = OpenDescriptors();
    // Includes length 0, an empty file, and the full length. The results of the loads are not
    // checked, since some cuts may load; the test asks that each load returns and that no
    // descriptor stays open.
    for (size_t length = 0; length <= kGolden.size(); ++length) {
        DMLDatabase loaded;
        LoadBytes(loaded, kGolden.substr(0, length));
    }
    uint32_t seed = 12345;
    for (int round = 0; round < 2000; ++round) {
        std::string bytes = kGolden;
        for (int flips = 0; flips < 3; ++flips) {
            // A fixed seed and unsigned wraparound give the same sequence on each run, so a
            // failing round can be repeated.
            seed = seed * 1103515245u + 12345u;
            // Bits 8 and up choose the byte and bits 4 to 6 the bit within it. The first seed is
            // 3554416254, which toggles bit 7 of byte 84, the type of the first row of T. Flips of
            // one round may meet on the same bit and cancel out.
            bytes[(seed >> 8) % bytes.size()] ^= static_cast<char>(1u << ((seed >> 4) & 7));
        }
        DMLDatabase loaded;
        LoadBytes(loaded, bytes);
    }
    // Memory loads open no file, so this one goes through the folder to give the descriptor check
    // something to find. Sixty bytes end five bytes into the description of T.
    folder.Write("Db.bin", kGolden.substr(0, 60));
    DMLDatabase fromFile;
    Load(fromFile, 1);
    EXPECT_EQ(OpenDescriptors(), before);
}

TEST_F(FileBinaryTest, CountAboveTheRowsReadsTheRowsThere) {
    std::string bytes = kGolden;
    // Bytes 51 to 54 are the row count of T. The loader must not take 4294967295 as a promise: it
    // stops at the end of the data, and the load still succeeds.
    bytes.replace(51, 4, Bytes({0xFF, 0xFF, 0xFF, 0xFF}));
    DMLDatabase loaded;
    EXPECT_TRUE(LoadBytes(loaded, bytes));
    EXPECT_EQ(Column(loaded, "T", "x"), (std::vector<uint32_t>{5, 7}));
}

TEST_F(FileBinaryTest, DescriptionOfFiveThousandEntriesIsRead) {
    std::string entries;
    for (int i = 0; i < 5000; ++i) {
        std::string name = "f" + std::to_string(i);
        // An entry is a two-byte name length, the name, the type and the flags. Names have at most
        // five characters, so the high length byte can stay 0.
        entries += Bytes({static_cast<int>(name.size()), 0}) + name + Bytes({DML_UINT, DMLField::XFER});
    }
    std::string description = Bytes({0x02, 0x02, 0, 0}) + entries;
    // The entries take 43890 bytes and the header 4, so the length is 43894, or 0xAB76, stored as
    // 76 AB. It has to stay within 16 bits, which limits how many entries this test can use.
    description[2] = static_cast<char>(description.size() & 0xFF);
    description[3] = static_cast<char>(description.size() >> 8);
    // Four bytes for each of the 5000 fields, all 1, so any field decodes to 0x01010101 and the
    // last one, f4999, proves that the row was read to its end.
    std::string row = Bytes({0x02, 0x03, 0, 0}) + std::string(20000, '\1');
    row[2] = static_cast<char>(row.size() & 0xFF);
    row[3] = static_cast<char>(row.size() >> 8);
    std::string file = kGolden.substr(0, 51) + Bytes({1, 0, 0, 0}) + description + row;
    DMLDatabase loaded;
    EXPECT_TRUE(LoadBytes(loaded, file));
    ASSERT_NE(loaded.GetTable("T"), nullptr);
    EXPECT_EQ(loaded.GetTable("T")->GetTemplateRecord().GetFieldCount(), 5000u);
    ASSERT_EQ(loaded.GetTable("T")->Size(), 1u);
    EXPECT_EQ((*loaded.GetTable("T")->GetRecord(0))["f4999"].GetUInt(), 0x01010101u);
}

TEST_F(FileBinaryTest, MessageLengthsBelowAHeaderEndTheTable) {
    for (int length = 0; length <= 3; ++length) {
        SCOPED_TRACE(length);
        std::string bytes = kGolden;
        // Overwrites the low byte of the second row's length; the high byte is already 0, so the
        // length becomes 0 to 3. A length includes the four header bytes, and stepping ahead by
        // less than that would not get past the header.
        bytes[kGolden.size() - 8 + 2] = static_cast<char>(length);
        LogCapture log;
        DMLDatabase loaded;
        EXPECT_TRUE(LoadBytes(loaded, bytes));
        EXPECT_TRUE(log.Has("ERROR in FileBinary::LoadTable."));
        EXPECT_EQ(Column(loaded, "T", "x"), std::vector<uint32_t>{5});
    }
}

TEST_F(FileBinaryTest, RowsUpToTheLargestMessageStraddleTheBuffer) {
    DMLDatabase database("Db");
    DMLTable* table = database.MakeTable("Big", false);
    // Rows of 65535 bytes: header 4, STR 2 + n, UINT 4.
    const std::vector<size_t> lengths = {65525, 40000, 65525, 65525, 3, 65525};
    // Each row is filled with its own letter, so bytes taken from a neighbouring row show up in
    // the comparison. With 65525 characters a row reaches 65535 bytes, the largest value a 16-bit
    // length can hold; the row of 3 between large ones shifts where the later rows start.
    for (size_t i = 0; i < lengths.size(); ++i) {
        DMLRecord* record = table->AddRecords(1, false);
        (*record)["text"].SetString(std::string(lengths[i], static_cast<char>('a' + i)));
        (*record)["n"].SetUInt(static_cast<uint32_t>(i));
    }
    ASSERT_TRUE(Save(database, 1));
    int before = OpenDescriptors();
    DMLDatabase loaded;
    ASSERT_TRUE(Load(loaded, 1));
    EXPECT_EQ(OpenDescriptors(), before);
    DMLTable* read = loaded.GetTable("Big");
    ASSERT_EQ(read->Size(), lengths.size());
    for (size_t i = 0; i < lengths.size(); ++i) {
        EXPECT_EQ((*read->GetRecord(static_cast<uint32_t>(i)))["text"].ToStr(),
                  std::string(lengths[i], static_cast<char>('a' + i)));
        EXPECT_EQ((*read->GetRecord(static_cast<uint32_t>(i)))["n"].GetUInt(), i);
    }
}

// Rows are decoded straight into the rows the table makes from its
// template. They must equal what decoding each row on its own and copying
// it over a copy of the template gives: names in order, types, flags,
// persistence and values, for every field type.
TEST_F(FileBinaryTest, RowsLoadAsTheTemplateWithTheDecodedValuesCopiedOver) {
    DMLDatabase database("Db");
    DMLTable* table = database.MakeTable("Every", false);
    // The values change from row to row and touch the edges: row 0 has an empty string and an
    // empty wide string, the unsigned values lie above the signed range of their width, and the
    // signed ones go from zero into the negative.
    for (uint32_t i = 0; i < 5; ++i) {
        DMLRecord& row = *table->AddRecords(1, false);
        row["gid"].SetInt64(0x0123456789ABCDEFull + i);
        row["int"].SetInt(-1000 * static_cast<int32_t>(i));
        row["uint"].SetUInt(0xF0000000u + i);
        row["flt"].SetFloat(0.5f * static_cast<float>(i));
        row["byt"].SetByte(static_cast<int8_t>(-3 * static_cast<int>(i)));
        row["ubyt"].SetUByte(static_cast<uint8_t>(250 + i));
        row["ushrt"].SetUShort(static_cast<uint16_t>(60000 + i));
        row["dbl"].SetDouble(1e300 / (i + 1));
        row["str"].SetString(i % 2 == 0 ? "" : std::string(40 + i, 's'));
        row["wstr"].SetWString(std::wstring(i, L'w'));
    }
    ASSERT_TRUE(Save(database, 1));
    const std::string bytes = folder.Read("Db.bin");

    // The reference: for each table (the list of tables, then "Every"), its
    // row count, its description, then each row decoded alone and copied
    // over a copy of the template.
    const auto* data = reinterpret_cast<const uint8_t*>(bytes.data());
    uint32_t offset = 0;
    const DMLFieldName targetTable("_TargetTable");
    std::vector<DMLRecord> expected;
    for (int section = 0; section < 2; ++section) {
        ASSERT_LE(offset + 4, bytes.size());
        // The count is little-endian. The top byte is widened before its shift, because shifting
        // it as an int could reach the sign bit.
        const uint32_t count = data[offset] | data[offset + 1] << 8 | data[offset + 2] << 16 |
                               static_cast<uint32_t>(data[offset + 3]) << 24;
        offset += 4;
        DMLRecord scratch;
        int used = catalogue.MessageFromBinary(scratch, data + offset, static_cast<uint32_t>(bytes.size() - offset), 255);
        ASSERT_GT(used, 0);
        offset += static_cast<uint32_t>(used);
        // Header and target table field belong to the stored message and not to the table's rows.
        // They are dropped from the description and from each row, or the field counts compared
        // below would differ.
        MessageManager::ClearHeader(scratch);
        scratch.RemoveField(targetTable);
        // Copied before the loop, since decoding the rows reuses scratch and would overwrite the
        // description.
        const DMLRecord templ = scratch;
        // Drops the row of the table list from the first pass, so that only the five rows of
        // "Every" remain for the comparison.
        expected.clear();
        for (uint32_t r = 0; r < count; ++r) {
            used = catalogue.MessageFromBinary(scratch, data + offset, static_cast<uint32_t>(bytes.size() - offset), 255);
            ASSERT_GT(used, 0);
            offset += static_cast<uint32_t>(used);
            MessageManager::ClearHeader(scratch);
            scratch.RemoveField(targetTable);
            expected.emplace_back(templ);
            expected.back().CopyFields(scratch, true, true);
        }
    }
    // Shows that the walk took in the whole file, with no bytes left over that the reference would
    // have overlooked.
    EXPECT_EQ(offset, bytes.size());
    ASSERT_EQ(expected.size(), 5u);

    DMLDatabase loaded;
    ASSERT_TRUE(Load(loaded, 1));
    DMLTable* read = loaded.GetTable("Every");
    ASSERT_NE(read, nullptr);
    ASSERT_EQ(read->Size(), expected.size());
    for (uint32_t r = 0; r < read->Size(); ++r) {
        const DMLRecord& row = *read->GetRecord(r);
        const DMLRecord& want = expected[r];
        SCOPED_TRACE(r);
        EXPECT_FALSE(row.HasHeader());
        ASSERT_EQ(row.GetFieldCount(), want.GetFieldCount());
        for (uint32_t f = 0; f < row.GetFieldCount(); ++f) {
            SCOPED_TRACE(want.GetFieldName(f));
            EXPECT_STREQ(row.GetFieldName(f), want.GetFieldName(f));
            const DMLField& got = row.GetFieldAt(f);
            const DMLField& field = want.GetFieldAt(f);
            EXPECT_EQ(got.GetType(), field.GetType());
            EXPECT_EQ(got.GetFlags(), field.GetFlags());
            EXPECT_EQ(got.GetPersistence(), field.GetPersistence());
            // Values are compared in their encoded form, so one check serves every type and
            // floating-point numbers have to agree bit for bit.
            std::string x, y;
            got.AppendBinary(got.GetType(), x);
            field.AppendBinary(field.GetType(), y);
            EXPECT_EQ(x, y);
        }
    }
}

// Takes the rows of table "Take" whose "N" is even, noting every row it was
// handed (by its name in the table list).
class EvenRowTaker : public DMLRowTaker {
public:
    bool TakeRow(DMLTable& table, DMLRecord& row) override {
        const uint32_t n = row["N"].GetUInt();
        // Compares addresses and not contents: the row handed over has to be the very object at
        // the end of the table, so it is already in the table when the taker is asked.
        const bool last = table.Size() > 0 && table.GetRecord(table.Size() - 1) == &row;
        const std::string value = table.GetName() == "_TableList" ? row["Name"].ToStr() : std::to_string(n);
        seen.push_back(table.GetName() + ":" + value + (last ? "" : " (not the table's last row)"));
        // True keeps the row out of the table. The name is part of the condition because "Keep"
        // also has even rows, 2 and 4, which must stay.
        return table.GetName() == "Take" && n % 2 == 0;
    }
    std::vector<std::string> seen;
};

TEST_F(FileBinaryTest, ARowTakerGetsEveryRowAsItIsReadAndTheTableKeepsTheRest) {
    DMLDatabase saved("Db");
    for (const char* name : {"Keep", "Take"}) {
        DMLTable* table = saved.MakeTable(name, false);
        for (uint32_t n = 1; n <= 4; ++n) (*table->AddRecords(1, false))["N"].SetUInt(n);
    }
    const std::vector<std::string> seen = {"_TableList:Keep", "_TableList:Take", "Keep:1", "Keep:2", "Keep:3",
                                           "Keep:4", "Take:1", "Take:2", "Take:3", "Take:4"};
    for (const bool xml : {false, true}) {
        SCOPED_TRACE(xml ? "XML" : "binary");
        FileBinary binary(&catalogue);
        FileXML text;
        // Both branches need one common type for the conditional, hence the cast; the rest of the
        // loop then runs unchanged over either storage.
        FileBased& storage = xml ? static_cast<FileBased&>(text) : binary;
        storage.SetLayout(1);
        ASSERT_TRUE(saved.OpenStorage(&storage, folder.Path() + "/", "Db", "", ""));
        ASSERT_TRUE(saved.SaveStorage());
        saved.DetachStorage();

        // Declared ahead of the database that points to it, so it is destroyed after it. A new one
        // for each pass starts with an empty record of rows.
        EvenRowTaker taker;
        DMLDatabase loaded;
        loaded.SetRowTaker(&taker);
        ASSERT_TRUE(loaded.OpenStorage(&storage, folder.Path() + "/", "Db", "", ""));
        ASSERT_TRUE(loaded.LoadStorage());
        loaded.DetachStorage();
        // Each row came on its own, whole, in order, the stored table list's
        // first.
        EXPECT_EQ(taker.seen, seen);
        ASSERT_NE(loaded.GetTable("Keep"), nullptr);
        ASSERT_NE(loaded.GetTable("Take"), nullptr);
        EXPECT_EQ(loaded.GetTable("Keep")->Size(), 4u);
        // The rows 2 and 4 were taken, and 1 and 3 close up to the indexes 0 and 1 in their
        // original order.
        ASSERT_EQ(loaded.GetTable("Take")->Size(), 2u);
        EXPECT_EQ((*loaded.GetTable("Take")->GetRecord(0))["N"].GetUInt(), 1u);
        EXPECT_EQ((*loaded.GetTable("Take")->GetRecord(1))["N"].GetUInt(), 3u);
    }
}

}  // namespace
