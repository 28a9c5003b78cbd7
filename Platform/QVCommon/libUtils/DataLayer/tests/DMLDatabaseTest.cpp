/*
 * Drives DMLDatabase against a scripted storage and checks both the calls the database makes and
 * the tables it ends up holding. FakeStorage writes each call it logs as a line of text, so a test
 * can compare the whole order of open, access start, table reads or saves, and access end. A
 * storage has to be opened on the database before a load or a save can succeed. Row takers are
 * attached before the load, hear of tables as they are read and can end it early. One test skips
 * the fake and loads a large XML text from memory.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include "Platform/QVCommon/libUtils/DataLayer/QVDataLayer.h"
#include "Platform/QVCommon/libUtils/DataLayer/QVFileXml.h"
#include "Testing/Support/ScopedTimeSource.h"

namespace {

// A storage that records its calls. Without a list it yields its tables in
// its own order and then reports the end; with a list it hands that list out
// and fills named tables.
class FakeStorage : public DMLStorage {
public:
    const char* GetStorageType() const override { return "FAKE"; }
    // Only root and name go into the log; the last two strings are dropped, so no test here can
    // see what the database passes for them.
    int Open(const std::string& root, const std::string& name, const std::string&, const std::string&) override {
        calls.push_back("Open " + root + " " + name);
        return openResult;
    }
    int SetName(const std::string&) override { return 0; }
    // Filling `list` is what switches the fake from the one-by-one load to the listed load;
    // `order` plays no part once this returns true.
    bool HasTableList() override { return !list.empty(); }
    int GetTableList(DMLTable& table) override {
        calls.push_back("GetTableList");
        // Each entry becomes its own record, repeats included, so a name given twice makes the
        // database read that table twice. The records are added even when listResult then reports
        // a failure.
        for (const std::string& name : list) (*table.AddRecords(1, false))["Name"].SetString(name);
        return listResult;
    }
    int LoadTableQuery(DMLTable& table, const std::string& query) override {
        calls.push_back("LoadTableQuery " + table.GetName() + " " + query);
        return queryResult;
    }
    // Serves both ways of loading. With a table it fills that table; with a null table it makes
    // the next one in the database itself, and the database keeps calling until it is told that
    // everything is loaded.
    int LoadTable(DMLTable* table, DMLDatabase* database) override {
        if (table != nullptr) {
            calls.push_back("LoadTable " + table->GetName());
            // `described` is tested before `empty`, so a name in both sets, such as "head", still
            // gets its template field. Such a table has a column but no rows.
            if (described.count(table->GetName()) != 0) {
                table->GetTemplateRecord()["column"].SetInt(0);
            } else if (empty.count(table->GetName()) == 0) {
                (*table->AddRecords(1, false))["loaded"].SetInt(1);
            }
            return 0;
        }
        // With three names in `order` this branch is reached on the fourth call. Setting the
        // all-loaded mark here is what ends the load, as the return value is 0 for a made table
        // and for the end alike.
        if (next == order.size()) {
            calls.push_back("LoadTable end");
            database->SetAllLoaded(true);
            return 0;
        }
        calls.push_back("LoadTable next " + order[next]);
        // The index moves on as the table is made, so the next call takes the following name. No
        // row is added here, which leaves every table of the one-by-one load empty.
        database->MakeTable(order[next++], false);
        return 0;
    }
    int SaveTable(DMLTable& table, int flag) override {
        // The call is logged before the result is chosen, so a save that fails still shows in the
        // log.
        calls.push_back("SaveTable " + table.GetName() + " " + std::to_string(flag));
        return table.GetName() == failingTable ? 1 : 0;
    }
    // Mode and level are logged as plain numbers. The tests see mode 1 around a load and mode 2
    // around a save.
    int AccessStart(int mode, int level, const std::string& name, DMLDatabase*) override {
        calls.push_back("AccessStart " + std::to_string(mode) + " " + std::to_string(level) + " " + name);
        return startResult;
    }
    int AccessEnd(int mode, int level, const std::string& name, DMLDatabase*) override {
        calls.push_back("AccessEnd " + std::to_string(mode) + " " + std::to_string(level) + " " + name);
        return endResult;
    }

    std::vector<std::string> calls;
    std::vector<std::string> order;
    std::vector<std::string> list;
    // Listed tables that load no rows; those of `described` get a template.
    std::set<std::string> empty;
    std::set<std::string> described;
    // Position in `order`. It survives a finished or stopped load, so a test that loads again from
    // the same storage must set it back to 0.
    size_t next = 0;
    // The results below are returned as they stand: 0 is success, and the tests use 1 for failure.
    int openResult = 0;
    int listResult = 0;
    int queryResult = 0;
    int startResult = 0;
    int endResult = 0;
    std::string failingTable;
};

// Walks the tables with the database's own cursor, so calling this in the middle of another
// FirstTable and NextTable walk would move that walk's position.
std::vector<std::string> TableNames(DMLDatabase& database) {
    std::vector<std::string> names;
    for (DMLTable* t = database.FirstTable(); t; t = database.NextTable()) names.push_back(t->GetName());
    return names;
}

TEST(DMLDatabaseTest, OpenAndLoadWithoutList) {
    FakeStorage storage;
    storage.order = {"z", "a", "m"};
    DMLDatabase database("db");
    ASSERT_TRUE(database.OpenStorage(&storage, "root/", "db", "3", "4"));
    ASSERT_TRUE(database.LoadStorage());
    EXPECT_TRUE(database.IsAllLoaded());
    // Three tables take four reads, the last of which only reports the end, and all of them lie
    // between access start and access end.
    EXPECT_EQ((std::vector<std::string>{"Open root/ db", "AccessStart 1 1 db", "LoadTable next z", "LoadTable next a",
                                        "LoadTable next m", "LoadTable end", "AccessEnd 1 1 db"}),
              storage.calls);
    // The storage handed out z, a, m; the database walks its tables in name order, whatever order
    // they came in.
    EXPECT_EQ((std::vector<std::string>{"a", "m", "z"}), TableNames(database));
    EXPECT_EQ(&database, database.GetTable("m")->GetDatabase());
    DMLRecord description;
    database.GetTable("m")->Describe(description);
    // The source in the description is the text of the storage's GetStorageType.
    EXPECT_EQ("FAKE", description["Source"].ToStr());
}

TEST(DMLDatabaseTest, LoadWithList) {
    FakeStorage storage;
    storage.list = {"b", "a"};
    DMLDatabase database;
    ASSERT_TRUE(database.OpenStorage(&storage, "", "db", "", ""));
    ASSERT_TRUE(database.LoadStorage());
    // The fake sets the all-loaded mark only in the one-by-one load, so here the database must
    // have set it itself after the last listed table.
    EXPECT_TRUE(database.IsAllLoaded());
    // Tables are read in the order of the list, b before a. The two spaces after Open come from
    // the empty root.
    EXPECT_EQ((std::vector<std::string>{"Open  db", "AccessStart 1 1 db", "GetTableList", "LoadTable b",
                                        "LoadTable a", "AccessEnd 1 1 db"}),
              storage.calls);
    EXPECT_EQ(1, (*database.GetTable("b")->GetRecord(0))["loaded"].GetInt());

    FakeStorage failing;
    failing.list = {"b"};
    failing.listResult = 1;
    DMLDatabase other;
    other.OpenStorage(&failing, "", "db", "", "");
    // The list does hold a record for b, but its failed result counts for more: no table is read.
    EXPECT_FALSE(other.LoadStorage());
    EXPECT_EQ("GetTableList", failing.calls.back());  // no access end
}

// A table a load leaves holding nothing is kept by its name: it is counted,
// listed and found like any other, and is an empty table of this database
// when asked for.
TEST(DMLDatabaseTest, EmptyTablesOfALoadAreFoundByName) {
    for (const bool listed : {true, false}) {
        SCOPED_TRACE(listed ? "with a table list" : "without a table list");
        FakeStorage storage;
        if (listed) {
            // The five entries hold four different names, out of order and with e2 twice. Together
            // with e0, made beforehand, the database should end with five tables.
            storage.list = {"e2", "full", "e1", "e2", "head"};
            storage.empty = {"e1", "e2", "head"};
            storage.described = {"head"};
        } else {
            storage.order = {"e2", "e1"};
        }
        DMLDatabase database;
        // A table made before the load stays the caller's object.
        DMLTable* held = database.MakeTable("e0", false);
        ASSERT_TRUE(database.OpenStorage(&storage, "", "db", "", ""));
        ASSERT_TRUE(database.LoadStorage());

        std::vector<std::string> expected = {"e0", "e1", "e2"};
        if (listed) expected.insert(expected.end(), {"full", "head"});
        EXPECT_EQ(database.GetTableCount(), expected.size());
        EXPECT_EQ(database.GetTableNames(), expected);
        DMLTable list;
        database.BuildTableList(list);
        ASSERT_EQ(list.Size(), expected.size());
        // Record 0 is e0, so record 1 shows that a table kept only by its name takes its sorted
        // place in the built list.
        EXPECT_EQ((*list.GetRecord(1))["Name"].ToStr(), "e1");
        EXPECT_EQ(database.GetTable("e0"), held);
        EXPECT_EQ(database.GetTable("missing"), nullptr);

        DMLTable* e1 = database.GetTable("e1");
        ASSERT_NE(e1, nullptr);
        EXPECT_EQ(e1->GetName(), "e1");
        EXPECT_EQ(e1->GetDatabase(), &database);
        EXPECT_EQ(e1->Size(), 0u);
        EXPECT_EQ(e1->GetTemplate(), nullptr);
        // Asking again, or making the table again, must give the same object, or a caller's
        // earlier pointer would refer to a different table than later lookups.
        EXPECT_EQ(database.GetTable("e1"), e1);
        EXPECT_EQ(database.MakeTable("e1", false), e1);
        if (listed) {
            // A name listed twice is one table, read twice.
            EXPECT_EQ(std::count(storage.calls.begin(), storage.calls.end(), "LoadTable e2"), 2);
            EXPECT_EQ(database.GetTable("full")->Size(), 1u);
            ASSERT_NE(database.GetTable("head")->GetTemplate(), nullptr);
            EXPECT_TRUE(database.GetTable("head")->GetTemplate()->HasField("column"));
        }

        // e2 has not been fetched with GetTable at this point, so this shows that a name held only
        // by an empty table still blocks a rename.
        EXPECT_FALSE(database.RenameTable("e0", "e2"));
        EXPECT_TRUE(database.RenameTable("e2", "e3"));
        EXPECT_EQ(database.GetTable("e2"), nullptr);
        EXPECT_TRUE(database.RemoveTable("e3"));
        EXPECT_FALSE(database.RemoveTable("e3"));
        // The rename leaves the count alone and the one successful removal lowers it by one: from
        // 5 to 4 with a list, from 3 to 2 without.
        EXPECT_EQ(database.GetTableCount(), expected.size() - 1);
        EXPECT_EQ(TableNames(database).size(), expected.size() - 1);
        database.Clear();
        EXPECT_EQ(database.GetTableCount(), 0u);
        EXPECT_EQ(database.FirstTable(), nullptr);
        database.DetachStorage();
    }
}

// Hears of each table a load reads, after its rows, and lets the template of
// "head" go.
class TemplateDropper : public DMLRowTaker {
public:
    bool TakeRow(DMLTable&, DMLRecord&) override { return false; }
    bool TableRead(DMLTable& table) override {
        // The name is noted before the template is cleared below; in the other order "head" would
        // lose its " described" mark.
        read.push_back(table.GetName() + (table.GetTemplateRecord().GetFieldCount() > 0 ? " described" : ""));
        if (table.GetName() == "head") table.ClearTemplate();
        // True lets the load go on. TableCounter further down returns false to stop one.
        return true;
    }
    std::vector<std::string> read;
};

// A list without a table list: About, Base and 16,382 empty tables, then
// the empty table T1 again and again. Each repeat takes the name out of the
// database's name set and puts it back; the set keeps the one key it drew
// (a second only should a real long run of names need one), and every name
// is found in order, also when the key source fails and the key comes from
// the fallback mix.
TEST(DMLDatabaseTest, RepeatingOneEmptyTableKeepsItsKeyWhateverTheKeySource) {
    std::string text = "<?xml version=\"1.0\" ?>\n<LatestFileList>\n"
                       "<About><RECORD><Version TYPE=\"UINT\">7</Version></RECORD></About>\n"
                       "<Base><RECORD><Name>Data/a.wad</Name></RECORD></Base>\n";
    std::vector<std::string> expected = {"About", "Base"};
    // The names run from T0 to T16381, which with About and Base makes 16,384 tables.
    for (int i = 0; i < 16382; ++i) {
        const std::string name = "T" + std::to_string(i);
        text += "<" + name + "></" + name + ">";
        expected.push_back(name);
    }
    // T1 is already among the tables above, so these elements add no new name and `expected` does
    // not grow.
    for (int repeat = 0; repeat < 200000; ++repeat) text += "<T1></T1>";
    text += "\n</LatestFileList>\n";
    // The loop adds names in number order, but the database lists them as text, where T10 comes
    // before T2.
    std::sort(expected.begin(), expected.end());

    for (const auto answer : {qvtest::ScopedRandomSource::Answer::kSystem, qvtest::ScopedRandomSource::Answer::kFail}) {
        SCOPED_TRACE(answer == qvtest::ScopedRandomSource::Answer::kFail ? "failing key source" : "kernel key source");
        // Must stand before the database is made, so that each key drawn by the load is answered
        // and counted by this source.
        qvtest::ScopedRandomSource source(answer);
        DMLDatabase database;
        ASSERT_TRUE(LoadDatabaseFromMemory(database, text.data(), text.size()));
        EXPECT_TRUE(database.IsAllLoaded());
        // At least one call shows that a key was drawn at all; the upper bound of two shows that
        // the 200,000 repeats do not each draw another.
        EXPECT_GE(source.Calls(), 1u);
        EXPECT_LE(source.Calls(), 2u);
        EXPECT_EQ(database.GetTableCount(), expected.size());
        EXPECT_EQ(database.GetTableNames(), expected);
        DMLTable* repeated = database.GetTable("T1");
        ASSERT_NE(repeated, nullptr);
        EXPECT_EQ(repeated->Size(), 0u);
        // T16381 is the last name the loop made and T16382 is one past it, so the pair checks a
        // hit and a miss at the edge of the range.
        ASSERT_NE(database.GetTable("T16381"), nullptr);
        EXPECT_EQ(database.GetTable("T16382"), nullptr);
        EXPECT_EQ(database.GetTable("Base")->Size(), 1u);
        EXPECT_EQ(TableNames(database), expected);
    }
}

TEST(DMLDatabaseTest, ARowTakerHearsOfEveryTableReadAndMayLetItsTemplateGo) {
    FakeStorage storage;
    storage.list = {"head", "full", "head"};
    storage.empty = {"head"};
    storage.described = {"head"};
    TemplateDropper taker;
    DMLDatabase database;
    database.SetRowTaker(&taker);
    ASSERT_TRUE(database.OpenStorage(&storage, "", "db", "", ""));
    ASSERT_TRUE(database.LoadStorage());
    // The first visit to "head" clears its template and the second read describes it anew, so both
    // visits see a field. "full" gets a row but no template field and so has no mark.
    EXPECT_EQ(taker.read, (std::vector<std::string>{"head described", "full", "head described"}));
    ASSERT_NE(database.GetTable("head"), nullptr);
    EXPECT_EQ(database.GetTable("head")->GetTemplate(), nullptr);
    EXPECT_EQ(database.GetTable("head")->GetTemplateRecord().GetFieldCount(), 0u);
    EXPECT_EQ(database.GetTable("full")->Size(), 1u);
}

// Stops a load once the database holds more than `most` tables.
class TableCounter : public DMLRowTaker {
public:
    explicit TableCounter(size_t most) : m_most(most) {}
    bool TakeRow(DMLTable&, DMLRecord&) override { return false; }
    bool TableRead(DMLTable& table) override {
        // The name is noted before the limit is checked, so the table that stops the load is the
        // last one in `read`.
        read.push_back(table.GetName());
        // The count already includes the table just read. With a limit of 2, reading a, b, a, c
        // gives counts of 1, 2, 2, 3, and only the last returns false.
        return table.GetDatabase()->GetTableCount() <= m_most;
    }
    std::vector<std::string> read;

private:
    size_t m_most;
};

// A row taker may stop a load after any table it hears of, with a stored
// table list or without: no further table is read, the database is not all
// loaded, and the access still ends.
TEST(DMLDatabaseTest, ARowTakerMayStopTheLoad) {
    const std::vector<std::string> tables = {"a", "b", "a", "c", "d"};
    for (const bool listed : {true, false}) {
        SCOPED_TRACE(listed ? "table list" : "no table list");
        FakeStorage storage;
        (listed ? storage.list : storage.order) = tables;
        storage.empty = {"b", "c", "d"};
        TableCounter taker(2);
        DMLDatabase database;
        database.SetRowTaker(&taker);
        ASSERT_TRUE(database.OpenStorage(&storage, "", "db", "", ""));
        // A stopped load still returns true; only IsAllLoaded tells it apart from a complete one.
        EXPECT_TRUE(database.LoadStorage());
        // "a" read twice counts once: the third table stops the load.
        EXPECT_EQ(taker.read, (std::vector<std::string>{"a", "b", "a", "c"}));
        EXPECT_FALSE(database.IsAllLoaded());
        // The table that caused the stop is kept: a, b and c are there, while d was never read.
        EXPECT_EQ(database.GetTableCount(), 3u);
        EXPECT_EQ(database.GetTable("d"), nullptr);
        EXPECT_EQ(storage.calls.back(), "AccessEnd 1 1 db");

        // A limit of five cannot be passed by four different names, so this taker lets the second
        // load run to its end.
        TableCounter roomy(tables.size());
        // Clear drops the tables but leaves the storage attached, since the load below works
        // without another open.
        database.Clear();
        database.SetRowTaker(&roomy);
        // The stopped load left the index at 4, after a, b, a, c. Without the reset the one-by-one
        // load would start at d.
        storage.next = 0;
        EXPECT_TRUE(database.LoadStorage());
        EXPECT_EQ(roomy.read, tables);
        EXPECT_TRUE(database.IsAllLoaded());
        database.DetachStorage();
    }
}

TEST(DMLDatabaseTest, FailuresOfOpenAndAccess) {
    FakeStorage storage;
    storage.openResult = 1;
    DMLDatabase database;
    EXPECT_FALSE(database.OpenStorage(&storage, "", "db", "", ""));
    // A failed open leaves no storage attached, and without one each load or save below reports
    // failure.
    EXPECT_EQ(nullptr, database.GetStorage());
    EXPECT_FALSE(database.LoadStorage());
    EXPECT_FALSE(database.SaveStorage());
    EXPECT_FALSE(database.SaveTable("t", 0));

    FakeStorage refusing;
    refusing.startResult = 1;
    ASSERT_TRUE(database.OpenStorage(&refusing, "", "db", "", ""));
    // This time the storage is attached, but it refuses the access start, and that alone fails the
    // load and the save.
    EXPECT_FALSE(database.LoadStorage());
    EXPECT_FALSE(database.SaveStorage());
}

TEST(DMLDatabaseTest, SaveGoesOnAfterAFailedTable) {
    FakeStorage storage;
    // Tables are saved in name order, so failing on "a" leaves "b" to show that the remaining
    // tables are still written.
    storage.failingTable = "a";
    DMLDatabase database;
    ASSERT_TRUE(database.OpenStorage(&storage, "root/", "db", "", ""));
    database.MakeTable("b", false);
    database.MakeTable("a", false);
    EXPECT_FALSE(database.SaveStorage());
    // The save opens its access with mode 2 and the root as the name, where a load uses mode 1 and
    // the database name. The access end follows even though one table failed.
    EXPECT_EQ((std::vector<std::string>{"Open root/ db", "AccessStart 2 1 root/", "SaveTable a 0", "SaveTable b 0",
                                        "AccessEnd 2 1 root/"}),
              storage.calls);
    storage.failingTable.clear();
    EXPECT_TRUE(database.SaveStorage());
    storage.endResult = 1;
    EXPECT_FALSE(database.SaveStorage());  // the file was not put in place

    DMLRecord* record = database.GetTable("a")->AddRecords(1, false);
    // The record holds no storage of its own making here; it is reached through the table and the
    // database the record belongs to.
    EXPECT_EQ(&storage, record->GetStorage());
    storage.endResult = 0;
    EXPECT_TRUE(record->SaveTable());
    // Saving through a record writes its whole table with flag 0. It is the last call in the log,
    // so no access end follows it.
    EXPECT_EQ("SaveTable a 0", storage.calls.back());
}

TEST(DMLDatabaseTest, TablesByName) {
    DMLDatabase database;
    EXPECT_EQ(nullptr, database.FirstTable());
    EXPECT_EQ(nullptr, database.NextTable());
    for (const char* name : {"b", "_TableList", "A"}) database.MakeTable(name, true);
    // Names are ordered by character code: A is 65, the underscore 95 and b 98.
    EXPECT_EQ((std::vector<std::string>{"A", "_TableList", "b"}), TableNames(database));
    EXPECT_EQ(database.GetTable("b"), database.MakeTable("b", false));

    // Removing the cursor's table does not lose the cursor.
    EXPECT_EQ("A", database.FirstTable()->GetName());
    EXPECT_TRUE(database.RemoveTable("A"));
    EXPECT_EQ("_TableList", database.NextTable()->GetName());
    EXPECT_FALSE(database.RemoveTable("A"));

    DMLTable* b = database.GetTable("b");
    (*b->AddRecords(1, false))["v"].SetInt(5);
    // A rename is refused when the new name is taken or, as in the next line, when the old name
    // does not exist.
    EXPECT_FALSE(database.RenameTable("b", "_TableList"));
    EXPECT_FALSE(database.RenameTable("none", "c"));
    EXPECT_TRUE(database.RenameTable("b", "c"));
    EXPECT_EQ(nullptr, database.GetTable("b"));
    // The renamed table is looked up afresh instead of using the pointer taken before. Its row
    // must have come along and must point back to the table under its new name.
    DMLTable* c = database.GetTable("c");
    ASSERT_EQ(1u, c->Size());
    EXPECT_EQ("c", c->GetName());
    EXPECT_EQ(c, c->GetRecord(0)->GetTable());
    EXPECT_EQ(5, (*c->GetRecord(0))["v"].GetInt());

    DMLTable list;
    // The built list is itself named _TableList, and the database's own table of that name is
    // listed as an ordinary entry. With A removed, two entries remain.
    EXPECT_TRUE(database.BuildTableList(list));
    EXPECT_EQ("_TableList", list.GetName());
    ASSERT_EQ(2u, list.Size());
    EXPECT_EQ("_TableList", (*list.GetRecord(0))["Name"].ToStr());
    EXPECT_EQ("c", (*list.GetRecord(1))["Name"].ToStr());

    EXPECT_TRUE(database.Clear());
    EXPECT_EQ(0u, database.GetTableCount());
}

TEST(DMLDatabaseTest, GetID) {
    DMLDatabase database;
    DMLTable* table = database.MakeTable("Types", false);
    DMLRecord* record = table->AddRecords(1, false);
    (*record)["Name"].SetString("Login");
    (*record)["ID"].SetString("42");
    // Finds the row by its Name and returns its ID as a number, though it was stored as text. A
    // missing row and a missing table both give 0, so a caller cannot tell them from a stored ID
    // of 0.
    EXPECT_EQ(42u, database.GetID("Types", "Login"));
    EXPECT_EQ(0u, database.GetID("Types", "Logout"));
    EXPECT_EQ(0u, database.GetID("Missing", "Login"));
}

TEST(DMLDatabaseTest, MakeTableQuery) {
    DMLDatabase database;
    EXPECT_EQ(nullptr, database.MakeTableQuery("t", "q"));
    // A query that cannot be run must not leave an empty table behind under the requested name.
    EXPECT_EQ(nullptr, database.GetTable("t"));

    FileXML xml;
    // The one-byte array only supplies a real address for a stream of length 0.
    char block[1] = {};
    xml.GetStream().SetMemoryBuffer(block, 0);
    ASSERT_TRUE(database.OpenStorage(&xml, "", "db", "", ""));
    EXPECT_EQ(nullptr, database.MakeTableQuery("t", "q"));
    EXPECT_EQ(nullptr, database.GetTable("t"));

    FakeStorage storage;
    database.OpenStorage(&storage, "", "db", "", "");
    ASSERT_NE(nullptr, database.MakeTableQuery("t", "q"));
    EXPECT_EQ("LoadTableQuery t q", storage.calls.back());
}

}  // namespace
