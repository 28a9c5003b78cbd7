/*
 * Checks tables of records: the key index, copies, searches, sorting, dumps and sending. The
 * fixture gives the template its columns and key flag before any record is added, because records
 * take both from it. A query is a table too: ParseQuery fills it with one record per clause, and
 * FindNextMatch tests the data table's records against those clauses, starting at the top or going
 * on from the last match. Dumps and transmissions are collected by small receivers, so that the
 * tests can compare them line by line or message by message.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <tuple>
#include <vector>

#include "Platform/QVCommon/libUtils/DataLayer/QVDataLayer.h"
#include "Platform/QVCommon/libUtils/DataLayer/tests/DataLayerTestSupport.h"

namespace {

using dmltest::U8;

// A table whose template holds a key column "id" (INT) and a text column
// "name"; records made from the template have their fields owned, so key
// changes reach the index.
class KeyedTable : public ::testing::Test {
protected:
    void SetUp() override {
        DMLRecord& templ = table.GetTemplateRecord();
        templ.AddField("id").SetInt(0);
        templ.AddField("name").SetString("");
        // The flags have to be on the template before the first Add, since a record gets its KEY
        // flag from there and stays out of the index without it.
        templ["id"].SetFlags(DMLField::KEY | DMLField::XFER);
    }

    // Passing true copies the template's columns. The id is set afterwards, so the record reaches
    // its place in the index through the same path as any later key change.
    DMLRecord* Add(int id, const char* name) {
        DMLRecord* record = table.AddRecords(1, true);
        (*record)["id"].SetInt(id);
        (*record)["name"].SetString(name);
        return record;
    }

    // Looks for an INT key, and gives null when the index has no such entry. Tests can so ask for
    // a record and for its absence in the same way.
    DMLRecord* Indexed(int id) {
        auto it = table.GetKeyIndex().find(DMLField(id));
        return it == table.GetKeyIndex().end() ? nullptr : it->second;
    }

    DMLTable table{"T"};
};

TEST_F(KeyedTable, KeyIndexFollowsEveryChange) {
    DMLRecord* a = Add(1, "a");
    DMLRecord* b = Add(2, "b");
    EXPECT_EQ(a, Indexed(1));
    EXPECT_EQ(b, Indexed(2));
    EXPECT_EQ(2u, table.GetKeyIndex().size());
    // The field itself carries a mark that it has an entry in the index.
    EXPECT_TRUE((*a)["id"].HasFlag(DMLField::INDEXED));

    (*a)["id"].SetInt(10);
    EXPECT_EQ(nullptr, Indexed(1));
    EXPECT_EQ(a, Indexed(10));

    (*a)["id"].SetString("11");  // not locked: the key becomes text
    EXPECT_EQ(nullptr, Indexed(10));
    // The entry is not lost when the key turns into text: the index still holds two, one of them
    // now under a text key.
    EXPECT_EQ(2u, table.GetKeyIndex().size());

    (*a)["id"].ChangeType(DML_INT);
    // Converting the type moves the entry as well, from the text "11" to the number 11.
    EXPECT_EQ(a, Indexed(11));

    // An assigned field takes the other's flags: without KEY it leaves the
    // index.
    (*b)["id"].Assign(DMLField(20));
    EXPECT_EQ(nullptr, Indexed(2));
    EXPECT_EQ(nullptr, Indexed(20));
    // The assigned field must bring KEY with it, as the flags come from the source. This puts b
    // back into the index after the plain field took it out.
    DMLField key(21);
    key.SetFlags(DMLField::KEY | DMLField::XFER);
    (*b)["id"].Assign(key);
    EXPECT_EQ(b, Indexed(21));

    a->SetDeleted(true);
    EXPECT_EQ(nullptr, Indexed(11));
    (*a)["id"].SetInt(12);  // a deleted record stays out of the index
    EXPECT_EQ(nullptr, Indexed(12));
    // Undeleting indexes the value held now, 12, which was set while the record was deleted, and
    // not the 11 it had before.
    a->SetDeleted(false);
    EXPECT_EQ(a, Indexed(12));

    ASSERT_TRUE(table.RemoveRecordAt(0));
    EXPECT_EQ(nullptr, Indexed(12));
    EXPECT_EQ(b, Indexed(21));
    // Removing the first record moved b from position 1 to 0, so position 1 is past the end.
    EXPECT_FALSE(table.RemoveRecordAt(1));
    EXPECT_TRUE(table.RemoveRecord(b));
    EXPECT_FALSE(table.RemoveRecord(b));
    EXPECT_TRUE(table.GetKeyIndex().empty());
}

TEST_F(KeyedTable, GrowingAKeyedRecordKeepsItsEntry) {
    DMLRecord* record = Add(1, "grow");
    // Adds a hundred fields to a record that already holds an indexed one. The entry is checked
    // after each step, so a failure names the very growth that lost it.
    for (int i = 0; i < 100; ++i) {
        record->AddField(("f" + std::to_string(i)).c_str()).SetInt(i);
        ASSERT_EQ(record, Indexed(1)) << i;
        ASSERT_TRUE((*record)["id"].HasFlag(DMLField::INDEXED)) << i;
        ASSERT_EQ(1u, table.GetKeyIndex().size()) << i;
    }
    EXPECT_EQ("grow", (*record)["name"].ToStr());
    EXPECT_EQ(99, (*record)["f99"].GetInt());
    (*record)["id"].SetInt(2);
    // A change after the growth must still find the old entry, or the record would stay listed
    // under 1 as well.
    EXPECT_EQ(nullptr, Indexed(1));
    EXPECT_EQ(record, Indexed(2));
    EXPECT_TRUE(record->RemoveField(DMLFieldName("name")));
    EXPECT_EQ(record, Indexed(2));
    // Removing another field leaves the key's entry alone, while removing the key field takes its
    // entry along.
    EXPECT_TRUE(record->RemoveField(DMLFieldName("id")));
    EXPECT_TRUE(table.GetKeyIndex().empty());
}

TEST_F(KeyedTable, ClearEmptiesRecordsAndIndex) {
    Add(1, "a");
    Add(2, "b");
    table.Clear();
    EXPECT_EQ(0u, table.Size());
    EXPECT_TRUE(table.GetKeyIndex().empty());
    // Clearing drops the records but keeps the template's two columns.
    EXPECT_EQ(2u, table.GetTemplateRecord().GetFieldCount());
}

TEST_F(KeyedTable, KeysOfSeveralTypesAndNanKeysEachFindTheirRecord) {
    // A second key column of another type: "name" compares as text, "id" as
    // a number ("10" is below "9" as text, 9 below 10 as a number).
    table.GetTemplateRecord()["name"].SetFlags(DMLField::KEY | DMLField::XFER);
    table.GetTemplateRecord().AddField("ratio").SetFloat(0);
    table.GetTemplateRecord()["ratio"].SetFlags(DMLField::KEY | DMLField::XFER);
    std::vector<DMLRecord*> records;
    // Names count down from 40 while ids count up, so an index that mixed the two orders would
    // lose records. Every third ratio is NaN, which compares false with everything and so needs a
    // place of its own in the order.
    for (int i = 0; i < 40; ++i) {
        DMLRecord* record = Add(i, std::to_string(40 - i).c_str());
        (*record)["ratio"].SetFloat(i % 3 == 0 ? std::nanf("") : static_cast<float>(i));
        records.push_back(record);
    }
    // Multiples of 3 from 0 to 39 are 14, which leaves 26 ratios that are numbers. An INT and a
    // float of equal value are separate keys, otherwise the total of 107 below would not come out.
    for (int i = 0; i < 40; ++i) {
        for (const char* key : {"id", "name", "ratio"}) {
            // All NaN keys share one entry, so a lookup cannot tell which of the 14 records it
            // belongs to.
            if (std::string(key) == "ratio" && i % 3 == 0) {
                continue;
            }
            auto found = table.GetKeyIndex().find((*records[i])[key]);
            ASSERT_NE(found, table.GetKeyIndex().end()) << i << " " << key;
            EXPECT_EQ(found->second, records[i]) << i << " " << key;
        }
    }
    // 40 ids, 40 names, 26 numbers and one entry for every NaN.
    EXPECT_EQ(table.GetKeyIndex().size(), 40u + 40u + 26u + 1u);
    // Changes half of the text keys before clearing, so that entries which have moved must go too.
    for (int i = 0; i < 40; i += 2) {
        (*records[i])["name"].SetString("renamed" + std::to_string(i));
    }
    table.Clear();
    EXPECT_TRUE(table.GetKeyIndex().empty());
}

TEST_F(KeyedTable, CopiesBelongToTheReceivingTable) {
    Add(1, "a");
    Add(2, "b");
    // Locks the source first, to show that the lock travels to the copy and to its records.
    table.SetLocked(true);
    DMLTable copy;
    copy = table;
    ASSERT_EQ(2u, copy.Size());
    EXPECT_EQ("T", copy.GetName());
    EXPECT_TRUE(copy.IsLocked());
    // Each copy must be a new record that names the receiving table; one still pointing at the
    // source would report its changes to the wrong index.
    for (uint32_t i = 0; i < copy.Size(); ++i) {
        EXPECT_EQ(&copy, copy.GetRecord(i)->GetTable());
        EXPECT_NE(table.GetRecord(i), copy.GetRecord(i));
    }
    // The template does not travel with the copy, though the source has two columns in its own.
    EXPECT_EQ(0u, copy.GetTemplateRecord().GetFieldCount());
    EXPECT_TRUE(copy.GetRecord(0)->IsLocked());
}

TEST(DMLTableTest, ContentsAndTemplate) {
    DMLTable table("X");
    // There is neither a record nor a template column yet, so nothing can serve as a template.
    EXPECT_EQ(nullptr, table.GetTemplate());
    EXPECT_EQ(nullptr, table.AddRecords(0, true));
    DMLRecord* first = table.AddRecords(1, false);
    (*first)["a"].SetInt(4);
    // Without template columns the first record takes that part, and the three records added next
    // start with its value 4.
    EXPECT_EQ(first, table.GetTemplate());
    DMLRecord* last = table.AddRecords(3, true);
    EXPECT_EQ(4u, table.Size());
    // Adding several records returns the last of them, here the one at position 3.
    EXPECT_EQ(last, table.GetRecord(3));
    EXPECT_EQ(4, (*table.GetRecord(2))["a"].GetInt());
    EXPECT_EQ(&table, last->GetTable());
    EXPECT_EQ(nullptr, table.GetRecord(4));

    DMLRecord description;
    table.Describe(description);
    EXPECT_EQ("X", description["Name"].ToStr());
    EXPECT_EQ("SCRATCH", description["Source"].ToStr());
    EXPECT_EQ("UNLOCKED", description["Locked"].ToStr());
    // The size is given as an unsigned number, where the other three values are compared as text.
    EXPECT_EQ(DML_UINT, description["Size"].GetType());
    EXPECT_EQ(4u, description["Size"].GetUInt());
}

TEST(DMLTableTest, FindNextRecord) {
    DMLTable table;
    for (const char* name : {"x", "y", "x"}) {
        (*table.AddRecords(1, false))["n"].SetString(name);
    }
    DMLFieldName n("n");
    EXPECT_EQ(table.GetRecord(0), table.FindNextRecord(n, "x", false));
    // The cursor stands one past the match, at 1 after record 0. Passing false starts again from
    // the top and finds the same record; passing true goes on from the cursor. A failed search
    // leaves it at the end, 3.
    EXPECT_EQ(1u, table.GetCursor());
    EXPECT_EQ(table.GetRecord(0), table.FindNextRecord(n, "x", false));
    EXPECT_EQ(table.GetRecord(2), table.FindNextRecord(n, "x", true));
    EXPECT_EQ(nullptr, table.FindNextRecord(n, "x", true));
    EXPECT_EQ(3u, table.GetCursor());
    // A deleted record is passed over even though its value fits.
    table.GetRecord(1)->SetDeleted(true);
    EXPECT_EQ(nullptr, table.FindNextRecord(n, "y", false));
    // No record has this column, which counts as no match.
    EXPECT_EQ(nullptr, table.FindNextRecord(DMLFieldName("m"), "x", false));
}

TEST(DMLTableTest, ParseQuery) {
    DMLTable query;
    // The first word is skipped whatever it is: "select" here and "find" below.
    ASSERT_TRUE(query.ParseQuery("select Name = value"));
    ASSERT_EQ(1u, query.Size());
    DMLRecord& clause = *query.GetRecord(0);
    EXPECT_EQ("Name", clause["Column"].ToStr());
    EXPECT_EQ("=", clause["Operator"].ToStr());
    EXPECT_EQ("value", clause["Value"].ToStr());
    // Without a word joining it to a next clause, Logic holds the INT 0 in place of text.
    EXPECT_EQ("0", clause["Logic"].ToStr());
    EXPECT_EQ(DML_INT, clause["Logic"].GetType());

    // Parsing again replaces the earlier clause, so two are left and not three. Operators need no
    // blanks around them, and a joining word is stored with the clause before it, even when
    // nothing follows.
    ASSERT_TRUE(query.ParseQuery("find a>=1 and b!=2 or"));
    ASSERT_EQ(2u, query.Size());
    EXPECT_EQ(">=", (*query.GetRecord(0))["Operator"].ToStr());
    EXPECT_EQ("and", (*query.GetRecord(0))["Logic"].ToStr());
    EXPECT_EQ("!=", (*query.GetRecord(1))["Operator"].ToStr());
    EXPECT_EQ("or", (*query.GetRecord(1))["Logic"].ToStr());
}

// One query with the positions of the records it should find, in the order of the table.
struct QueryCase {
    const char* name;
    const char* query;
    bool locked;
    std::vector<int> matches;
};

// Records: 0 {A 1, B 5, C 9}, 1 {A 0, B 2, C 3}, 2 {A 0, B 2, C 4},
// 3 {A 10, S "abc"}.
TEST(DMLTableTest, QueryMatching) {
    // Clauses are taken from left to right: one that holds and is joined by OR accepts the record,
    // one that fails before OR is passed over, and one that fails before AND rejects. In the first
    // case record 0 gets in by A = 1 although its C is 9, which grouping as (A or B) and C would
    // refuse. Passing over failed OR clauses is also why "A = 7 OR" finds all four. For "A > 9"
    // the INT column decides: 10 is above 9 as a number but below it as text.
    const QueryCase cases[] = {
        {"or then and", "find A = 1 OR B = 2 AND C = 3", false, {0, 1}},
        {"a failing OR clause does not reject", "find A = 7 OR", false, {0, 1, 2, 3}},
        {"and", "find B = 2 and C = 4", false, {2}},
        {"not equal", "find A != 0", false, {0, 3}},
        {"numeric greater by the field's type", "find A > 9", false, {3}},
        {"less or equal (a missing C reads 0)", "find C <= 3", false, {1, 3}},
        {"substring", "find S =~ b", false, {3}},
        {"equality is case-sensitive", "find S = ABC", false, {}},
        {"unlocked adds a missing column as INT 0", "find S = 0", false, {0, 1, 2}},
        {"locked rejects a missing column", "find S = 0", true, {}},
        {"locked keeps present columns", "find A >= 0", true, {0, 1, 2, 3}},
        {"unknown operator has no effect", "find A ~~ 1", false, {0, 1, 2, 3}},
    };
    for (const QueryCase& c : cases) {
        // Each case needs a table of its own, since a query on an unlocked table adds missing
        // columns to its records.
        DMLTable table;
        // A null text leaves column S out altogether, which is what the cases about a missing
        // column depend on.
        auto add = [&](std::vector<std::pair<const char*, int>> ints, const char* s) {
            DMLRecord* record = table.AddRecords(1, false);
            for (auto& [name, value] : ints) (*record)[name].SetInt(value);
            if (s) (*record)["S"].SetString(s);
        };
        add({{"A", 1}, {"B", 5}, {"C", 9}}, nullptr);
        add({{"A", 0}, {"B", 2}, {"C", 3}}, nullptr);
        add({{"A", 0}, {"B", 2}, {"C", 4}}, nullptr);
        add({{"A", 10}}, "abc");
        table.SetLocked(c.locked);
        DMLTable query;
        query.ParseQuery(c.query);
        std::vector<int> found;
        // The first call starts at the top and the others continue behind the last match. Passing
        // false each time would return the first match forever.
        for (DMLRecord* r = table.FindNextMatch(query, false); r; r = table.FindNextMatch(query, true)) {
            for (uint32_t i = 0; i < table.Size(); ++i) {
                if (table.GetRecord(i) == r) found.push_back(static_cast<int>(i));
            }
        }
        EXPECT_EQ(c.matches, found) << c.name;
        if (c.locked) {
            // A search in a locked table must leave the records as they were, without the column
            // it asked for.
            EXPECT_FALSE(table.GetRecord(0)->HasField("S")) << c.name;
        }
    }
}

TEST(DMLTableTest, QueryStatusReportsBadWords) {
    DMLTable table;
    (*table.AddRecords(1, false))["A"].SetInt(1);
    DMLTable query;
    int status = 0;
    query.ParseQuery("find A = 1 XOR");
    // Giving a status output makes the search strict: an unknown joining word ends it with status
    // 1, an unknown operator with status 2. Without that output the same operator has no effect,
    // as the matching cases above show.
    EXPECT_EQ(nullptr, table.FindNextMatch(query, false, &status));
    EXPECT_EQ(1, status);
    query.ParseQuery("find A ~~ 1");
    // Reset before each search, so that the value checked can come from that call alone.
    status = 0;
    EXPECT_EQ(nullptr, table.FindNextMatch(query, false, &status));
    EXPECT_EQ(2, status);
    query.ParseQuery("find A = 1 and");
    status = 0;
    EXPECT_EQ(table.GetRecord(0), table.FindNextMatch(query, false, &status));
    EXPECT_EQ(0, status);
    // Without a status output an unknown logic word acts as AND.
    query.ParseQuery("find A = 1 XOR A = 2");
    // The record meets A = 1 but not A = 2, so joining by AND leaves no match.
    EXPECT_EQ(nullptr, table.FindNextMatch(query, false));
}

TEST(DMLTableTest, SortDirections) {
    auto make = [](DMLTable& table) {
        // Adds the records in the order 3, 1, 2, so that a sort which moves nothing can be told
        // from either direction.
        for (int v : {3, 1, 2}) {
            DMLRecord* record = table.AddRecords(1, false);
            (*record)["v"].SetInt(v);
            (*record)["s"].SetString(v == 3 ? "b" : v == 1 ? "a" : "C");
        }
    };
    auto order = [](DMLTable& table, const char* column) {
        std::string text;
        // Every value is a single character, so the joined text shows the order directly.
        for (uint32_t i = 0; i < table.Size(); ++i) text += (*table.GetRecord(i))[column].ToStr();
        return text;
    };
    // Direction 0 rises, 1 falls, and 2 keeps the order of adding. Capitals come before small
    // letters unless case is ignored: C, a, b against a, b, C.
    const std::tuple<const char*, int, bool, const char*> cases[] = {
        {"v", 0, false, "123"}, {"v", 1, false, "321"}, {"v", 2, false, "312"},
        {"s", 0, false, "Cab"}, {"s", 0, true, "abC"},  {"s", 1, true, "Cba"},
    };
    for (const auto& [column, direction, ignoreCase, expected] : cases) {
        DMLTable table;
        make(table);
        // Sort returns the number of records, which is 0 for an empty table.
        EXPECT_EQ(3u, table.Sort(column, direction, ignoreCase));
        EXPECT_EQ(expected, order(table, column)) << column << direction << ignoreCase;
    }
    DMLTable empty;
    EXPECT_EQ(0u, empty.Sort("v", 0, false));
}

// Keeps the channel and the text of each field it is given. It accepts every line by returning
// true, so that a dump runs to its end.
class CollectingOutput : public DMLOutput {
public:
    bool Output(const char* channel, const char* /*label*/, const DMLField& field) override {
        channels.push_back(channel);
        lines.push_back(field.ToStr());
        return true;
    }
    std::vector<std::string> channels;
    std::vector<std::string> lines;
};

TEST_F(KeyedTable, DumpForms) {
    Add(1, "x");
    Add(2, "yy");
    // The deleted and the hidden record must stay out of every dump below.
    Add(3, "gone")->SetDeleted(true);
    Add(4, "hidden")->SetHidden(true);
    // Filling the records has marked them as modified. The fields are cleared first and the record
    // last, because clearing a field's mark counts as a change and marks its record again.
    for (uint32_t i = 0; i < table.Size(); ++i) {
        DMLRecord* record = table.GetRecord(i);
        (*record)["id"].SetModified(false);
        (*record)["name"].SetModified(false);
        record->SetModified(false);
    }
    (*table.GetRecord(1))["name"].SetModified(false);  // marks the second record modified

    CollectingOutput xml;
    // Gives an opening tag, one text for each visible record and a closing tag. The mark on the
    // second record does not show in this form.
    table.Dump(xml, 1, false, "");
    EXPECT_EQ((std::vector<std::string>{
                  "\n<T>",
                  "\n  <RECORD>\n    <id KEY=\"TRUE\" TYPE=\"INT\">1</id>\n    <name TYPE=\"STR\">x</name>\n  </RECORD>",
                  "\n  <RECORD>\n    <id KEY=\"TRUE\" TYPE=\"INT\">2</id>\n    <name TYPE=\"STR\">yy</name>\n  </RECORD>",
                  "\n</T>"}),
              xml.lines);
    EXPECT_EQ(std::vector<std::string>(4, "DEBUG"), xml.channels);

    CollectingOutput tab;
    // Passing true puts the table's description before the rows. Its size of 4 counts the deleted
    // and the hidden record, though just two rows follow. The second row starts with ] because its
    // record is marked as modified.
    table.Dump(tab, 2, true, "");
    EXPECT_EQ((std::vector<std::string>{
                  "+---------------+---------------+---------------+----------+",
                  "|Name           |Source         |Locked         |Size      |",
                  "|T              |SCRATCH        |UNLOCKED       |         4|",
                  "+---------------+---------------+---------------+----------+",
                  "",
                  "+----------+---------------+",
                  "|id        |name           |",
                  "+----------+---------------+",
                  "|         1|x              |",
                  "]         2|yy             |",
                  "+----------+---------------+",
              }),
              tab.lines);

    CollectingOutput text;
    // The last argument is a query that narrows the dump. Ids 2, 3 and 4 are above 1, but 3 is
    // deleted and 4 is hidden, so one line is left.
    table.Dump(text, 3, false, "find id > 1");
    EXPECT_EQ((std::vector<std::string>{"]> |[KEY]<PER_NORM><INT>id=2|<PER_NORM><STR>name=yy"}), text.lines);

    CollectingOutput none;
    // A form number without a layout gives nothing, not even the description asked for.
    table.Dump(none, 4, true, "");
    EXPECT_TRUE(none.lines.empty());

    // The same block as form 2 without a description, as one text with a line break after each
    // line.
    EXPECT_EQ("+----------+---------------+\n|id        |name           |\n+----------+---------------+\n"
              "|         1|x              |\n]         2|yy             |\n+----------+---------------+\n",
              table.ToTableText());

    std::vector<std::tuple<std::string, std::string, std::string>> sunk;
    // A line sink is called with the place of the output besides the text. The line number and the
    // file are dropped, so that the checks do not depend on them.
    DMLLineSink sink = [&](const char* category, int, const char* place, const char*, const char* line) {
        sunk.emplace_back(category, place, line);
    };
    table.Dump(sink, 1, false, "find id = 2");
    // Three lines: opening tag, record 2, closing tag. Unlike the output object above, the sink
    // gets "<T>" without a leading line break.
    ASSERT_EQ(3u, sunk.size());
    EXPECT_EQ(std::make_tuple(std::string("CORE_DATALAYER"), std::string("DMLTable::DumpXML"), std::string("<T>")),
              sunk[0]);
    EXPECT_EQ("</T>", std::get<2>(sunk[2]));
    sunk.clear();
    table.Dump(sink, 3, false, "");
    ASSERT_EQ(2u, sunk.size());
    EXPECT_EQ("DMLTable::DumpLoop", std::get<1>(sunk[0]));
    sunk.clear();
    table.Dump(sink, 2, false, "");
    // Two rules around the names, two rows and a closing rule make six lines.
    ASSERT_EQ(6u, sunk.size());
    EXPECT_EQ("DMLTable::DumpTAB", std::get<1>(sunk[5]));
}

TEST(DMLTableTest, LogLineSinkWritesThroughTheLog) {
    dmltest::LogCapture log;
    // Opens the log to all levels first, so that the level of the line cannot keep it from the
    // capture.
    SetLogLevel(LL_All);
    DMLLogLineSink()("CORE_DATALAYER", 12, "DMLTable::DumpXML", "unit.cpp", "<T>");
    EXPECT_TRUE(log.Has("<T>"));
}

TEST_F(KeyedTable, TransmitSendsDescriptionAndRows) {
    dmltest::Service2Numbers numbers(1, 2, 3);
    // The template fixes the types that are sent, so this column has to be there before the
    // records are made.
    table.GetTemplateRecord().AddField("score").SetDouble(0);
    Add(1, "a");
    Add(2, "b")->SetDeleted(true);
    DMLRecord* third = Add(3, "c");
    (*third)["score"].SetString("2.5");  // sent as the template's DBL

    dmltest::RecordingTableSink sink;
    ASSERT_TRUE(table.Transmit(sink));
    // One description and two rows: the deleted record is not sent.
    ASSERT_EQ(3u, sink.messages.size());

    DMLRecord description;
    const std::string& first = sink.messages[0];
    // Reading returns the number of bytes used; matching the full size shows that nothing was left
    // over.
    ASSERT_EQ(static_cast<int>(first.size()),
              description.FromBinary(U8(first), static_cast<uint32_t>(first.size()), nullptr));
    EXPECT_EQ(2, description.GetMessageType());
    EXPECT_EQ("T", description["_TargetTable"].ToStr());
    EXPECT_EQ(DML_DBL, description["score"].GetType());
    // The name of the target table belongs to the description alone. It is taken out before the
    // description serves as the layout for reading rows, which do not carry it.
    description.RemoveField(DMLFieldName("_TargetTable"));

    const int ids[] = {1, 3};
    for (int i = 0; i < 2; ++i) {
        const std::string& message = sink.messages[static_cast<size_t>(i) + 1];
        EXPECT_EQ(2, message[0]);
        EXPECT_EQ(3, message[1]);
        DMLRecord row;
        ASSERT_EQ(static_cast<int>(message.size()),
                  row.FromBinary(U8(message), static_cast<uint32_t>(message.size()), &description));
        EXPECT_EQ(DML_INT, row["id"].GetType());
        EXPECT_EQ(ids[i], row["id"].GetInt());
        EXPECT_EQ(DML_STRING, row["name"].GetType());
        EXPECT_EQ(DML_DBL, row["score"].GetType());
        EXPECT_FALSE(row.HasField("_TargetTable"));
    }
    // Reads the row of id 3 once more: the text "2.5" has arrived as a number, converted to the
    // type of the template's column.
    EXPECT_EQ(2.5, [&] {
        DMLRecord row;
        row.FromBinary(U8(sink.messages[2]), static_cast<uint32_t>(sink.messages[2].size()), &description);
        return row["score"].GetDouble();
    }());
    // Sending also leaves its mark on the source record, which now has a header of its own.
    EXPECT_TRUE(third->HasHeader());
    EXPECT_EQ(2, third->GetService());

    dmltest::RecordingTableSink refusing;
    // The description is accepted and the first row refused. Transmit stops there and reports
    // failure, so the sink has seen two messages and not three.
    refusing.refuseAfter = 1;
    EXPECT_FALSE(table.Transmit(refusing));
    EXPECT_EQ(2u, refusing.messages.size());

    DMLTable empty("E");
    dmltest::RecordingTableSink only;
    // A table without records still sends its description, but the result is false.
    EXPECT_FALSE(empty.Transmit(only));
    EXPECT_EQ(1u, only.messages.size());
}

}  // namespace
