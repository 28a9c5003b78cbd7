/*
 * Checks the XML storage in both directions. A small database built in code is saved as one file
 * or as a folder, compared with the expected text and loaded back, while many hand-written texts
 * are parsed straight from memory. A load can answer true although it stopped early, so the tests
 * also look at the tables it made and at the captured log. Write failures are provoked through
 * links to /dev/full, and damaged texts are run in bulk to show that parsing ends.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "Platform/QVCommon/libUtils/DataLayer/QVFileXml.h"
#include "Platform/QVCommon/libUtils/DataLayer/tests/DataLayerTestSupport.h"
#include "Testing/Support/TempDir.h"

namespace {

using namespace std::string_literals;

// Reads in binary mode so the bytes reach the parser unchanged. A file that cannot be opened gives
// an empty string, not an error.
std::string Fixture(const char* name) {
    std::ifstream in(std::string(QV_DATALAYER_FIXTURES) + "/" + name, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// The size is passed along, so zero bytes inside the text reach the parser as data instead of
// ending it.
bool Load(DMLDatabase& database, const std::string& text) {
    return LoadDatabaseFromMemory(database, text.data(), text.size());
}

// The end of the data reads as a tag of one zero byte; no table may take
// that name (nor any name holding a zero byte from the data).
bool HasZeroNamedTable(DMLDatabase& database) {
    // Built with an explicit length, because the literal "\0" would turn into the empty name.
    return database.GetTable(std::string(1, '\0')) != nullptr;
}

// The saved form of FillGolden's database, compared byte for byte, so a change of attribute order
// or indentation shows up here. The table list comes first and does not list itself.
const char kGolden[] =
    "<?xml version=\"1.0\" ?>\n<db>\n<_TableList>\n  <RECORD>\n    <Name TYPE=\"STR\">T</Name>\n  </RECORD>\n"
    "</_TableList>\n<T>\n  <RECORD>\n    <id KEY=\"TRUE\" TYPE=\"INT\">1</id>\n    <name TYPE=\"STR\">x</name>\n"
    "  </RECORD>\n</T>\n</db>\n";

// XFER is set together with KEY because a field without XFER is what NOXFER stands for in the XML,
// and the expected text has no such attribute.
void FillGolden(DMLDatabase& database) {
    DMLTable* table = database.MakeTable("T", false);
    DMLRecord* record = table->AddRecords(1, false);
    (*record)["id"].SetInt(1);
    (*record)["id"].SetFlags(DMLField::KEY | DMLField::XFER);
    (*record)["name"].SetString("x");
}

// Checks values, types and flags after a load. The ASSERT lines leave only this helper, so the
// calling test goes on after a failure here.
void ExpectGoldenLoaded(DMLDatabase& database) {
    DMLTable* table = database.GetTable("T");
    ASSERT_NE(nullptr, table);
    ASSERT_EQ(1u, table->Size());
    DMLRecord& record = *table->GetRecord(0);
    ASSERT_EQ(2u, record.GetFieldCount());
    EXPECT_EQ(DML_INT, record["id"].GetType());
    EXPECT_EQ(1, record["id"].GetInt());
    // INDEXED was not set by FillGolden; it appears on the key field once the table has been
    // loaded.
    EXPECT_EQ(DMLField::KEY | DMLField::XFER | DMLField::INDEXED, record["id"].GetFlags());
    EXPECT_EQ(DML_STRING, record["name"].GetType());
    EXPECT_EQ("x", record["name"].ToStr());
    EXPECT_EQ(DMLField::XFER, record["name"].GetFlags());
    // The index is searched by field value and must lead to the table's own record, hence the
    // comparison of addresses.
    auto it = table->GetKeyIndex().find(DMLField(1));
    ASSERT_NE(table->GetKeyIndex().end(), it);
    EXPECT_EQ(&record, it->second);
}

TEST(QVFileXmlTest, GoldenOneFileSaveLoadsBack) {
    qvtest::TempDir dir;
    {
        // Declared before the database so that it is destroyed after it, since the database holds
        // a pointer to its storage.
        FileXML storage;
        // Layout 1 puts all tables into a single file, root + name + ".xml".
        storage.SetLayout(1);
        DMLDatabase database;
        FillGolden(database);
        ASSERT_TRUE(database.OpenStorage(&storage, dir.Path() + "/", "db", "", ""));
        ASSERT_TRUE(database.SaveStorage());
    }
    EXPECT_EQ(kGolden, dir.Read("db.xml"));
    // Saving goes through a .tmp file that takes the place of the .xml, so nothing may be left
    // under the temporary name.
    EXPECT_FALSE(CrossPlatformFile::FileExists(dir.File("db.tmp")));

    FileXML storage;
    storage.SetLayout(1);
    DMLDatabase database;
    ASSERT_TRUE(database.OpenStorage(&storage, dir.Path() + "/", "db", "", ""));
    ASSERT_TRUE(database.LoadStorage());
    EXPECT_TRUE(database.IsAllLoaded());
    EXPECT_EQ("db", database.GetName());
    ExpectGoldenLoaded(database);
    // The loader uses the list to find the tables and does not keep it as a table of the database.
    EXPECT_EQ(nullptr, database.GetTable("_TableList"));
}

TEST(QVFileXmlTest, FolderSaveWritesOneFilePerTable) {
    qvtest::TempDir dir;
    mkdir(dir.File("db").c_str(), 0700);
    {
        // Without a SetLayout call the storage uses the folder form: one file per table and a
        // _TableList.xml naming them.
        FileXML storage;
        DMLDatabase database;
        FillGolden(database);
        (*database.MakeTable("U", false)->AddRecords(1, false))["w"].SetWString(std::wstring(L"wide"));
        ASSERT_TRUE(database.OpenStorage(&storage, dir.Path() + "/", "db", "", ""));
        ASSERT_TRUE(database.SaveStorage());
    }
    // A table's own file has no surrounding database element, a blank line after the header and no
    // line break at the end, unlike the one-file form.
    EXPECT_EQ("<?xml version=\"1.0\" ?>\n\n<T>\n  <RECORD>\n    <id KEY=\"TRUE\" TYPE=\"INT\">1</id>\n"
              "    <name TYPE=\"STR\">x</name>\n  </RECORD>\n</T>",
              dir.Read("db/T.xml"));
    EXPECT_NE(std::string::npos, dir.Read("db/_TableList.xml").find("<Name TYPE=\"STR\">U</Name>"));
    for (const char* leftover : {"db/T.tmp", "db/U.tmp", "db/_TableList.tmp"}) {
        EXPECT_FALSE(CrossPlatformFile::FileExists(dir.File(leftover))) << leftover;
    }

    FileXML storage;
    DMLDatabase database;
    ASSERT_TRUE(database.OpenStorage(&storage, dir.Path() + "/", "db", "", ""));
    ASSERT_TRUE(database.LoadStorage());
    ExpectGoldenLoaded(database);
    ASSERT_NE(nullptr, database.GetTable("U"));
    EXPECT_EQ(L"wide", (*database.GetTable("U")->GetRecord(0))["w"].ToWStr());
}

// A save must not touch the old file until the new one is completely written. The temporary name
// is a link to /dev/full, so opening it works and writing to it fails.
TEST(QVFileXmlTest, FailedWriteKeepsTheOldFile) {
    qvtest::TempDir dir;
    dmltest::LogCapture log;
    const std::string old = "<?xml version=\"1.0\" ?>\n<db>\n</db>\n";
    dir.Write("db.xml", old);
    ASSERT_EQ(0, symlink("/dev/full", dir.File("db.tmp").c_str()));
    FileXML storage;
    storage.SetLayout(1);
    DMLDatabase database;
    FillGolden(database);
    ASSERT_TRUE(database.OpenStorage(&storage, dir.Path() + "/", "db", "", ""));
    EXPECT_FALSE(database.SaveStorage());
    EXPECT_EQ(old, dir.Read("db.xml"));
    struct stat info;
    // lstat looks at the link itself; stat would follow it to /dev/full and succeed. A failure
    // here means the storage removed its temporary file.
    EXPECT_NE(0, lstat(dir.File("db.tmp").c_str(), &info));
    EXPECT_TRUE(log.Has(dir.File("db.xml") + ": Write failed, the file is not replaced."));

    // A table of a folder database reports its own failed save.
    mkdir(dir.File("folder").c_str(), 0700);
    ASSERT_EQ(0, symlink("/dev/full", dir.File("folder/T.tmp").c_str()));
    FileXML folder;
    DMLDatabase other;
    FillGolden(other);
    ASSERT_TRUE(other.OpenStorage(&folder, dir.Path() + "/", "folder", "", ""));
    // Saving one table returns 1 on failure, while SaveStorage on the whole database answers
    // false.
    EXPECT_EQ(1, folder.SaveTable(*other.GetTable("T"), 0));
    EXPECT_NE(0, lstat(dir.File("folder/T.tmp").c_str(), &info));
    // The failed save above removed the link, so it has to be planted again before the next
    // attempt.
    ASSERT_EQ(0, symlink("/dev/full", dir.File("folder/T.tmp").c_str()));
    EXPECT_FALSE(other.SaveStorage());
    EXPECT_FALSE(CrossPlatformFile::FileExists(dir.File("folder/T.xml")));
}

// One document and what must hold for it. The check receives the first record only, even where the
// body holds several.
struct XmlCase {
    const char* name;
    std::string body;  // the records of table T
    std::function<void(DMLRecord&)> check;
};

// There is no _TableList in this text, so the loader takes the tables as they come until the end
// tag of db.
std::string OneTable(const std::string& records) {
    return "<?xml version=\"1.0\" ?>\n<db>\n<T>\n" + records + "\n</T>\n</db>\n";
}

TEST(QVFileXmlTest, FieldElements) {
    // D83D and DE00 together encode U+1F600: 0x10000 + 0x3D * 0x400 + 0x200. They must come back
    // as two separate characters, not joined into one, even where wchar_t is wide enough for that.
    std::wstring pair = {L'a', static_cast<wchar_t>(0xD83D), static_cast<wchar_t>(0xDE00)};
    DMLField wide(pair);
    // Attribute values are matched exactly, so KEY="true" sets nothing. Where ALLOWNULL stands
    // beside PER="LIST", the field ends up with PER_ALLOWNULL.
    const XmlCase cases[] = {
        {"no TYPE reads as STR", "<RECORD><v>42</v></RECORD>",
         [](DMLRecord& r) {
             EXPECT_EQ(DML_STRING, r["v"].GetType());
             EXPECT_EQ("42", r["v"].ToStr());
         }},
        {"TYPE INT", "<RECORD><v TYPE=\"INT\">42</v></RECORD>",
         [](DMLRecord& r) {
             EXPECT_EQ(DML_INT, r["v"].GetType());
             EXPECT_EQ(42, r["v"].GetInt());
         }},
        {"KEY in small letters is no key", "<RECORD><v KEY=\"true\" TYPE=\"INT\">1</v></RECORD>",
         [](DMLRecord& r) { EXPECT_FALSE(r["v"].HasFlag(DMLField::KEY)); }},
        {"flags", "<RECORD><v TSTAMP=\"TRUE\" AUTO=\"TRUE\" NOXFER=\"TRUE\" LOCK=\"TRUE\" TYPE=\"GID\">9</v></RECORD>",
         [](DMLRecord& r) {
             // The flags are compared as a whole, which also shows that NOXFER took away the XFER
             // a field otherwise has.
             EXPECT_EQ(DMLField::TSTAMP | DMLField::AUTO | DMLField::LOCK, r["v"].GetFlags());
             EXPECT_EQ(9u, r["v"].GetGID());
         }},
        {"WSTR with a surrogate pair", "<RECORD>" + wide.ToXML("v") + "</RECORD>",
         [pair](DMLRecord& r) {
             EXPECT_EQ(DML_WSTR, r["v"].GetType());
             EXPECT_EQ(pair, r["v"].ToWStr());
         }},
        {"WSTR of an odd byte count", "<RECORD><v TYPE=\"WSTR\">QQBC</v></RECORD>",
         [](DMLRecord& r) { EXPECT_EQ(L"A", r["v"].ToWStr()); }},
        {"PER LIST", "<RECORD><v PER=\"LIST\" TYPE=\"INT\">1</v></RECORD>",
         [](DMLRecord& r) { EXPECT_EQ(PER_LIST, r["v"].GetPersistence()); }},
        {"PER LIST with ALLOWNULL", "<RECORD><v ALLOWNULL=\"TRUE\" PER=\"LIST\" TYPE=\"INT\">1</v></RECORD>",
         [](DMLRecord& r) { EXPECT_EQ(PER_ALLOWNULL, r["v"].GetPersistence()); }},
        {"PER INHERITS and CONTAINED", "<RECORD><a PER=\"INHERITS\">1</a><b PER=\"CONTAINED\">1</b></RECORD>",
         [](DMLRecord& r) {
             EXPECT_EQ(PER_INHERIT, r["a"].GetPersistence());
             EXPECT_EQ(PER_CONT, r["b"].GetPersistence());
         }},
        {"LEN is kept, TYPE BOGUS has no type", "<RECORD><v LEN=\"99999\" TYPE=\"BOGUS\">5</v></RECORD>",
         [](DMLRecord& r) {
             // The length is kept in 16 bits: 99999 - 65536 = 34463.
             EXPECT_EQ(99999 & 0xFFFF, r["v"].GetLength());
             // An unknown TYPE is not treated like a missing one: it leaves the field without a
             // type, while a missing TYPE gives STR.
             EXPECT_EQ(DML_UNKNOWN, r["v"].GetType());
         }},
        {"unknown attributes are ignored", "<RECORD><v COLOUR=\"red\" TYPE=\"UBYT\">200</v></RECORD>",
         [](DMLRecord& r) { EXPECT_EQ(200, r["v"].GetUByte()); }},
        {"a repeated name keeps the second value", "<RECORD><v TYPE=\"INT\">1</v><v TYPE=\"STR\">two</v></RECORD>",
         [](DMLRecord& r) {
             // The second element takes over the existing field, type included, instead of adding
             // another one.
             EXPECT_EQ(1u, r.GetFieldCount());
             EXPECT_EQ("two", r["v"].ToStr());
         }},
        {"comments between records", "<RECORD><v>1</v></RECORD><!-- a <comment> --><RECORD><v>2</v></RECORD>",
         [](DMLRecord& r) { EXPECT_EQ("1", r["v"].ToStr()); }},
        // The value text ends at the comment's "<"; the comment is skipped
        // with the end tag, and the record goes on.
        {"a comment inside a value", "<RECORD><v>a<!-- c -->b</v><w>2</w></RECORD>",
         [](DMLRecord& r) {
             EXPECT_EQ("a", r["v"].ToStr());
             EXPECT_EQ("2", r["w"].ToStr());
         }},
        {"values are not unescaped", "<RECORD><v>a&amp;b</v></RECORD>",
         [](DMLRecord& r) { EXPECT_EQ("a&amp;b", r["v"].ToStr()); }},
    };
    for (const XmlCase& c : cases) {
        dmltest::LogCapture log;
        DMLDatabase database;
        EXPECT_TRUE(Load(database, OneTable(c.body))) << c.name;
        DMLTable* table = database.GetTable("T");
        ASSERT_NE(nullptr, table) << c.name;
        // At least one, not exactly one: the case with a comment between records loads two.
        ASSERT_LE(1u, table->Size()) << c.name;
        SCOPED_TRACE(c.name);
        c.check(*table->GetRecord(0));
        EXPECT_TRUE(database.IsAllLoaded()) << c.name;
        // The message is built only when the check fails, so front() is not called on an empty
        // list.
        EXPECT_TRUE(log.Texts().empty()) << c.name << ": " << log.Texts().front();
    }
}

// Covers which headers are accepted and how the table list steers the load. With a list, tables
// must follow in its order; without one, they are read until the end tag, and text after that is
// ignored.
TEST(QVFileXmlTest, HeadersAndTableOrder) {
    struct Case {
        const char* name;
        std::string text;
        bool result;
        std::vector<std::string> tables;  // with their record counts, "A:1"
        std::vector<std::string> logs;
    };
    const std::string tableA = "<A><RECORD><v>1</v></RECORD></A>";
    const std::string tableB = "<B><RECORD><v>2</v></RECORD><RECORD><v>3</v></RECORD></B>";
    // Builds a table list in the given order, which may differ from the order of the tables in the
    // text.
    auto list = [](std::vector<std::string> names) {
        std::string text = "<_TableList>";
        for (const std::string& n : names) text += "<RECORD><Name TYPE=\"STR\">" + n + "</Name></RECORD>";
        return text + "</_TableList>";
    };
    // With the list A, X, B and the data A, B, the loader reads A, then meets B where X is due,
    // logs that and stops. X and B exist but stay empty, and the load still answers true. A table
    // cut inside a record keeps the part already read, so it counts one record.
    const Case cases[] = {
        {"plain header", "<?xml version=\"1.0\" ?><db>" + tableA + tableB + "</db>", true, {"A:1", "B:2"}, {}},
        {"utf-8 header", "<?xml version=\"1.0\" encoding=\"utf-8\"?><db>" + tableA + "</db>", true, {"A:1"}, {}},
        {"UTF-8 in capitals", "<?xml version=\"1.0\" encoding=\"UTF-8\"?><db>" + tableA + "</db>", false, {},
         {".xml: No valid XML Header found in table."}},
        {"no header", "<db>" + tableA + "</db>", false, {}, {".xml: No valid XML Header found in table."}},
        {"the list's order", "<?xml version=\"1.0\" ?><db>" + list({"B", "A"}) + tableB + tableA + "</db>", true,
         {"A:1", "B:2"}, {}},
        {"a listed table out of order", "<?xml version=\"1.0\" ?><db>" + list({"A", "X", "B"}) + tableA + tableB +
                                            "</db>",
         true, {"A:1", "B:0", "X:0"}, {"X: No valid table name/level found in XML file's table."}},
        {"without list to the end tag", "<?xml version=\"1.0\" ?><db>" + tableB + tableA + "</db><ignored>", true,
         {"A:1", "B:2"}, {}},
        {"without list and without end tag", "<?xml version=\"1.0\" ?><db>" + tableA, true, {"A:1"},
         {"db: Table not terminated in XML file."}},
        {"a table cut inside a record", "<?xml version=\"1.0\" ?><db>" + tableA + "<B><RECORD><v>2</v>", true,
         {"A:1", "B:1"}, {"B: Table not terminated in XML file."}},
    };
    for (const Case& c : cases) {
        dmltest::LogCapture log;
        DMLDatabase database;
        EXPECT_EQ(c.result, Load(database, c.text)) << c.name;
        std::vector<std::string> tables;
        // The walk gives the tables by name, not in file order, so the expected lists are sorted
        // even where B comes first in the text.
        for (DMLTable* t = database.FirstTable(); t; t = database.NextTable()) {
            tables.push_back(t->GetName() + ":" + std::to_string(t->Size()));
        }
        EXPECT_EQ(c.tables, tables) << c.name;
        for (const std::string& text : c.logs) EXPECT_TRUE(log.Has(text)) << c.name << ": " << text;
        // An empty list means the load must be silent. Where messages are expected, further ones
        // are allowed.
        if (c.logs.empty()) {
            EXPECT_TRUE(log.Texts().empty()) << c.name;
        }
        if (c.result) {
            EXPECT_EQ("db", database.GetName()) << c.name;
        }
    }
}

// Takes whole documents through the loader: two good ones, one with a refused header and one cut
// short. The log is shared by all of them, so the check that it is empty has to come before the
// bad texts.
TEST(QVFileXmlTest, LoaderSteps) {
    dmltest::LogCapture log;
    DMLDatabase module;
    ASSERT_TRUE(Load(module, Fixture("SmallModule.xml")));
    EXPECT_EQ("SmallModule", module.GetName());
    EXPECT_TRUE(module.IsAllLoaded());
    // The storage is gone: the database no longer points at it.
    EXPECT_EQ(nullptr, module.GetStorage());
    DMLTable* hello = module.GetTable("MSG_HELLO");
    ASSERT_NE(nullptr, hello);
    DMLRecord description;
    // Describe copies the table's description into a record of its own, so it can be read like any
    // other fields.
    hello->Describe(description);
    EXPECT_EQ("SCRATCH", description["Source"].ToStr());
    DMLRecord& message = *hello->GetRecord(0);
    EXPECT_EQ(DML_GID, message["UserID"].GetType());
    EXPECT_TRUE(message["UserID"].HasFlag(DMLField::KEY));
    EXPECT_FALSE(message["_MsgType"].HasFlag(DMLField::XFER));
    EXPECT_EQ(64, message["Greeting"].GetLength());
    EXPECT_EQ(PER_LIST, message["Options"].GetPersistence());
    EXPECT_EQ(7, (*module.GetTable("_ProtocolInfo")->GetRecord(0))["ServiceID"].GetUByte());
    EXPECT_TRUE(log.Texts().empty());

    DMLDatabase list;
    ASSERT_TRUE(Load(list, Fixture("SmallList.xml")));
    ASSERT_NE(nullptr, list.GetTable("Files"));
    EXPECT_EQ(2u, list.GetTable("Files")->Size());
    // This value needs more than 32 bits (the limit there is 4294967295), so it shows that a GID
    // is read at its full width.
    EXPECT_EQ(1797170709999u, (*list.GetTable("Files")->GetRecord(1))["Time"].GetGID());

    std::string badHeader = Fixture("SmallModule.xml");
    // Both spellings have five characters, so only the case of the encoding changes and the rest
    // of the text stays in place.
    badHeader.replace(badHeader.find("utf-8"), 5, "UTF-8");
    DMLDatabase refused;
    EXPECT_FALSE(Load(refused, badHeader));
    // The header is checked before any table is made, so a refused text leaves the database empty.
    EXPECT_EQ(0u, refused.GetTableCount());

    // Cut inside the second listed table: the first stays, the load says yes.
    std::string text = Fixture("SmallModule.xml");
    // The cut falls just before the Greeting element, inside a record, so neither the record nor
    // its table is ever closed.
    std::string cut = text.substr(0, text.find("<Greeting"));
    DMLDatabase partial;
    EXPECT_TRUE(Load(partial, cut));
    EXPECT_EQ(1u, partial.GetTable("_ProtocolInfo")->Size());
    ASSERT_NE(nullptr, partial.GetTable("MSG_HELLO"));
    EXPECT_TRUE(log.Has("MSG_HELLO: Table not terminated in XML file."));
}

// Loads `text` and checks that the load ended, made no table named by the
// zero byte and, unless the text is whole, said why.
void ExpectEnds(const std::string& text, bool whole, const std::string& what) {
    // The result of Load is ignored, because a damaged text may answer either way. What counts is
    // that it returned in time, made no table out of the end of the data and logged something
    // unless the text was whole.
    dmltest::LogCapture log;
    DMLDatabase database;
    auto start = std::chrono::steady_clock::now();
    Load(database, text);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10)) << what;
    EXPECT_FALSE(HasZeroNamedTable(database)) << what;
    if (!whole) {
        EXPECT_FALSE(log.Texts().empty()) << what;
    }
}

TEST(QVFileXmlTest, HostileInputEnds) {
    // The module is whole once its last listed table has ended, the list
    // (which has no table list) once its database has ended; a tag cut by
    // the end of the data reads as far as it goes.
    const std::pair<const char*, const char*> fixtures[] = {{"SmallModule.xml", "</MSG_HELLO>"},
                                                            {"SmallList.xml", "</LatestFileList>"}};
    for (const auto& [name, last] : fixtures) {
        const std::string text = Fixture(name);
        // The length at which only the closing ">" is missing. For "</MSG_HELLO>", 12 characters
        // starting at p, this is p + 11, and a text cut there already counts as whole.
        const size_t whole = text.find(last) + std::strlen(last) - 1;
        // Runs from the empty text up to and including the full one, so a cut falls at every byte.
        for (size_t length = 0; length <= text.size(); ++length) {
            ExpectEnds(text.substr(0, length), length >= whole, std::string(name) + " cut at " + std::to_string(length));
        }
        // The seed is fixed and the generator's sequence is set by the standard, so a failing
        // round can be repeated from its number.
        std::mt19937 random(1214);
        for (int round = 0; round < 300; ++round) {
            std::string flipped = text;
            for (int n = 0; n < 4; ++n) {
                size_t at = random() % flipped.size();
                // About one change in four writes a zero byte, the value that also marks the end
                // of the data; the others write the low byte of a random number.
                flipped[at] = static_cast<char>(random() % 4 == 0 ? 0 : random());
            }
            // Passed as whole because random changes may leave a text that loads without a
            // complaint, so a log entry cannot be demanded.
            ExpectEnds(flipped, true, std::string(name) + " flip round " + std::to_string(round));
        }
    }
    const std::string header = "<?xml version=\"1.0\" ?><db>";
    // The s suffix keeps the bytes after the first NUL; a plain literal would be cut there when
    // joined to the header. The long tags are 1 << 20 = 1048576 characters.
    const std::pair<const char*, std::string> cases[] = {
        {"a tag without >", header + "<T><RECORD><v TYPE=\"INT\"1"},
        {"a comment without end", header + "<T><!-- no end <RECORD>"},
        {"a 1 MB tag", header + "<T><RECORD><" + std::string(1 << 20, 'v') + ">1</v></RECORD></T>"},
        {"a 1 MB tag without end", header + "<" + std::string(1 << 20, 'v')},
        {"NUL bytes", header + "<T>\0<RECORD>\0<v>\0</v>\0</RECORD>\0"s},
        {"NUL table name", header + "<\0><RECORD></RECORD></\0>"s},
        {"only the header", header},
        {"empty", ""},
    };
    for (const auto& [what, text] : cases) {
        // None of these texts is complete, so each must leave at least one message in the log.
        ExpectEnds(text, false, what);
    }
}

// Table names from the list become file names in the folder layout, so a name that could lead
// elsewhere must be refused. A refused name does not fail the load or stop the tables after it.
TEST(QVFileXmlTest, FolderTableNamesStayInTheFolder) {
    qvtest::TempDir dir;
    dmltest::LogCapture log;
    mkdir(dir.File("db").c_str(), 0700);
    auto tableText = [&](const std::string& name) {
        return "<?xml version=\"1.0\" ?>\n<" + name + ">\n  <RECORD>\n    <v>inside</v>\n  </RECORD>\n</" + name +
               ">";
    };
    // This file lies one level above the database folder, and its root tag matches the listed
    // name. Following "../x" would therefore load a record, and the check for an empty table would
    // notice.
    dir.Write("x.xml", "<?xml version=\"1.0\" ?>\n<../x>\n  <RECORD>\n    <v>outside</v>\n  </RECORD>\n</../x>");
    dir.Write("db/T.xml", tableText("T"));
    std::string list = "<?xml version=\"1.0\" ?>\n<_TableList>";
    // T stands after a refused name, so finding its record shows that the loader went on. The
    // others cover the empty name, the dot folders, both kinds of separator and an absolute path.
    for (const char* name : {"../x", "T", "", ".", "..", "a\\b", "/etc/passwd"}) {
        list += "<RECORD><Name>" + std::string(name) + "</Name></RECORD>";
    }
    dir.Write("db/_TableList.xml", list + "</_TableList>");

    FileXML storage;
    DMLDatabase database;
    ASSERT_TRUE(database.OpenStorage(&storage, dir.Path() + "/", "db", "", ""));
    ASSERT_TRUE(database.LoadStorage());
    ASSERT_NE(nullptr, database.GetTable("T"));
    EXPECT_EQ("inside", (*database.GetTable("T")->GetRecord(0))["v"].ToStr());
    ASSERT_NE(nullptr, database.GetTable("../x"));
    // The table is still made from the list entry, but no file is read for it, so it has no
    // records.
    EXPECT_EQ(0u, database.GetTable("../x")->Size());
    EXPECT_TRUE(log.Has("../x: Table name refused as a file name."));
    EXPECT_TRUE(log.Has("/etc/passwd: Table name refused as a file name."));
    EXPECT_TRUE(log.Has(": Table name refused as a file name."));
}

}  // namespace
