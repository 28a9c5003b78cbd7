/*
 * Checks a single record that stands outside any table: finding and adding fields by name, copying
 * and change marks, locks, splitting text into numbered arguments, and the dump texts. Each test
 * builds its own records, so nothing passes from one test to the next. The argument tests fill a
 * record by parsing text and read it back by walking arg0, arg1 and so on, which relies on
 * numbering without gaps.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Platform/QVCommon/libUtils/DataLayer/DMLRecord.h"
#include "Platform/QVCommon/libUtils/DataLayer/tests/DataLayerTestSupport.h"

namespace {

// Stops at the first number without a field. It must ask GetField, which gives null for a missing
// name; indexing would add the field and the loop would never end. ArgumentCount is left unread,
// so that the tests can check it on its own.
std::vector<std::string> Arguments(DMLRecord& record) {
    std::vector<std::string> values;
    for (int n = 0;; ++n) {
        DMLField* field = record.GetField(("arg" + std::to_string(n)).c_str());
        if (field == nullptr) break;
        values.push_back(field->ToStr());
    }
    return values;
}

TEST(DMLRecordTest, LongNamesAreCutTo31Characters) {
    DMLRecord record;
    const std::string name(40, 'n');
    record[name.c_str()].SetInt(3);
    // The cut applies to lookups too: indexing with all 40 letters finds the 31-letter field
    // instead of adding a second one, so the count stays 1.
    EXPECT_EQ(std::string(31, 'n'), record.GetFieldName(0));
    EXPECT_EQ(3, record.GetField(std::string(31, 'n').c_str())->GetInt());
    EXPECT_EQ(3, record[name.c_str()].GetInt());
    EXPECT_EQ(1u, record.GetFieldCount());
}

TEST(DMLRecordTest, IndexingAddsOneFieldOnce) {
    DMLRecord record;
    DMLField& first = record["x"];
    EXPECT_EQ(1u, record.GetFieldCount());
    EXPECT_EQ(&first, &record["x"]);
    EXPECT_EQ(1u, record.GetFieldCount());
    EXPECT_EQ(DML_INT, first.GetType());
    // A null name and a number used as an index both yield the shared placeholder and add no
    // field: the count below goes from 1 to just 2, through AddField.
    EXPECT_EQ(&DMLPlaceholderField(), &record[static_cast<const char*>(nullptr)]);
    EXPECT_EQ(&DMLPlaceholderField(), &record[DMLField(5)]);
    EXPECT_EQ(&record["x"], &record[DMLField("x")]);
    // AddField makes no check for the name.
    record.AddField("x");
    EXPECT_EQ(2u, record.GetFieldCount());
    // With two fields named x, a lookup gives the earlier one.
    EXPECT_EQ(&record.GetFieldAt(0), record.GetField("x"));
}

TEST(DMLRecordTest, ChangesMarkTheOwningRecordOnly) {
    DMLRecord fresh;
    fresh.AddField("a");
    fresh["a"].SetInt(1);
    EXPECT_FALSE(fresh.IsModified());

    DMLRecord copy(fresh);
    EXPECT_FALSE(copy.IsModified());
    // The copy's fields name the copy as their owner, and a change marks that owner. Setting a
    // field added straight to fresh left fresh unmarked.
    copy["a"].SetInt(2);
    EXPECT_TRUE(copy.IsModified());
    EXPECT_FALSE(fresh.IsModified());
    EXPECT_EQ(1, fresh["a"].GetInt());
    EXPECT_EQ(&copy, copy["a"].GetOwner());

    DMLRecord assigned;
    assigned = copy;
    // Assignment has to point the fields at their new record, or later changes would mark the
    // source.
    EXPECT_EQ(&assigned, assigned["a"].GetOwner());
    EXPECT_EQ(2, assigned["a"].GetInt());
}

TEST(DMLRecordTest, RemoveAndCopyFields) {
    DMLRecord record;
    record["a"].SetInt(1);
    record["b"].SetString("two");
    record["c"].SetDouble(3.0);
    EXPECT_TRUE(record.RemoveField(DMLFieldName("b")));
    EXPECT_FALSE(record.RemoveField(DMLFieldName("b")));
    ASSERT_EQ(2u, record.GetFieldCount());
    // Removal closes the gap: c moves from position 2 to 1.
    EXPECT_STREQ("c", record.GetFieldName(1));
    EXPECT_EQ(3.0, record["c"].GetDouble());

    DMLRecord target;
    target["a"].SetString("keep");
    // The first flag lets fields that are already there be overwritten, the second keeps their
    // type. Here "a" stays "keep" and the missing "c" is added; with both flags set, the 1 arrives
    // as the text "1"; with the first alone, "a" becomes an INT.
    target.CopyFields(record, false, false);
    EXPECT_EQ("keep", target["a"].ToStr());
    EXPECT_EQ(3.0, target["c"].GetDouble());

    target.CopyFields(record, true, true);
    EXPECT_EQ(DML_STRING, target["a"].GetType());
    EXPECT_EQ("1", target["a"].ToStr());
    record.CopyFieldsTo(target, true, false);
    EXPECT_EQ(DML_INT, target["a"].GetType());
}

TEST(DMLRecordTest, LockingSetsTheFieldLocks) {
    DMLRecord record;
    record["a"].SetInt(1);
    record.SetLocked(true);
    EXPECT_TRUE(record["a"].HasFlag(DMLField::LOCK));
    // A locked field keeps its type, so text given to it does not turn the INT into a string.
    record["a"].SetString("7");
    EXPECT_EQ(DML_INT, record["a"].GetType());
    record.SetDeleted(true);
    // A deleted record cannot be unlocked: the call leaves both the record's lock and the field's
    // in place.
    record.SetLocked(false);
    EXPECT_TRUE(record.IsLocked());
    EXPECT_TRUE(record["a"].HasFlag(DMLField::LOCK));
}

// A skip of n drops the first n arguments, and a max of -1 sets no limit. Otherwise the rest of
// the text follows as one more argument, so a max of 2 turns "a b c d" into three.
struct ParseCase {
    const char* name;
    std::string text;
    int skip;
    std::string delimiters;
    int max;
    std::vector<std::string> expected;
};

TEST(DMLRecordTest, ParseArguments) {
    // Blanks among the delimiters just separate, while a run of other delimiters is an argument
    // itself. Skipping 2 in "a=b c" therefore drops "a" and "=", leaving "b" and "c".
    const ParseCase cases[] = {
        {"quoted token", "a \"b c\" d", 0, " ", -1, {"a", "b c", "d"}},
        {"delimiter run", "a>=b", 0, " <>=", -1, {"a", ">=", "b"}},
        {"runs and blanks", "x = \"y z\" , w", 0, " =,", -1, {"x", "=", "y z", ",", "w"}},
        {"skip", "verb x y", 1, " ", -1, {"x", "y"}},
        {"skip counts delimiter runs", "a=b c", 2, " =", -1, {"b", "c"}},
        {"max takes the rest", "a b c d", 0, " ", 2, {"a", "b", "c d"}},
        {"unterminated quote", "a \"b c", 0, " ", -1, {"a", "b c"}},
        {"empty quotes", "\"\" x", 0, " ", -1, {"", "x"}},
        {"blanks only", "   ", 0, " ", -1, {}},
        {"blank not a delimiter", "a b,c", 0, ",", -1, {"a b", ",", "c"}},
    };
    for (const ParseCase& c : cases) {
        DMLRecord record;
        // Parsing must empty the record first, or this field would survive into the result.
        record["stale"].SetInt(1);
        int count = record.ParseArguments(c.text, c.skip, c.delimiters, c.max);
        EXPECT_EQ(static_cast<int>(c.expected.size()), count) << c.name;
        EXPECT_EQ(c.expected, Arguments(record)) << c.name;
        EXPECT_EQ(DML_INT, record["ArgumentCount"].GetType()) << c.name;
        EXPECT_EQ(count, record["ArgumentCount"].GetInt()) << c.name;
        EXPECT_FALSE(record.HasField("stale")) << c.name;
    }

    DMLRecord wide;
    std::wstring text = L"a \"b c\" \x00E9>=d";
    // Five arguments: a, b c, the accented letter, >= and d. The hex escape ends at >, which is no
    // hex digit.
    EXPECT_EQ(5, wide.ParseArguments(text, 0, L" >=", -1));
    EXPECT_EQ(DML_WSTR, wide["arg1"].GetType());
    EXPECT_EQ(L"b c", wide["arg1"].ToWStr());
    EXPECT_EQ(L"\x00E9", wide["arg2"].ToWStr());
    EXPECT_EQ(L">=", wide["arg3"].ToWStr());
}

TEST(DMLRecordTest, JoinAndShiftArguments) {
    DMLRecord record;
    record.ParseArguments("cmd \"two words\" last", 0, " ", -1);
    // Each argument is followed by a blank, the last one too. With the flag set, the argument
    // holding a blank gets its quotes back; a start past the end gives empty text.
    EXPECT_EQ(L"cmd \"two words\" last ", record.JoinArguments(0, true));
    EXPECT_EQ(L"two words last ", record.JoinArguments(1, false));
    EXPECT_EQ(L"", record.JoinArguments(5, true));

    // Dropping cmd renumbers the rest from arg0, updates ArgumentCount and returns the count left.
    EXPECT_EQ(2, record.ShiftArguments(1));
    EXPECT_EQ((std::vector<std::string>{"two words", "last"}), Arguments(record));
    EXPECT_EQ(2, record["ArgumentCount"].GetInt());
    EXPECT_EQ(2, record.ShiftArguments(0));
    EXPECT_EQ((std::vector<std::string>{"two words", "last"}), Arguments(record));
}

TEST(DMLRecordTest, DumpForms) {
    DMLRecord record;
    record["id"].SetInt(7);
    record["name"].SetString("bob");
    record["id"].SetFlags(DMLField::XFER | DMLField::KEY);
    record["name"].SetFlags(DMLField::XFER);
    DMLRecord copy(record);

    // The first number picks the form: 3 is flat text, 1 is XML, 2 is a table row. The second is
    // the width of text columns; the INT column is 10 wide and aligned right.
    EXPECT_EQ(">> |[KEY]<PER_NORM><INT>id=7|<PER_NORM><STR>name=bob", copy.Dump(3, 0));
    EXPECT_EQ("\n  <RECORD>\n    <id KEY=\"TRUE\" TYPE=\"INT\">7</id>\n    <name TYPE=\"STR\">bob</name>\n  </RECORD>",
              copy.Dump(1, 0));
    EXPECT_EQ("|         7|bob  |", copy.Dump(2, 5));
    EXPECT_EQ("|id        |name |", copy.DumpHeader(true, 5));
    EXPECT_EQ("+----------+-----+", copy.DumpHeader(false, 5));
    EXPECT_EQ("7|bob|", copy.DumpValues());

    // The change turns the leading > into ], and deletion puts [DEL] before it. A deleted record
    // gives empty text in forms 1 and 2.
    copy["id"].SetInt(8);
    copy.SetDeleted(true);
    EXPECT_EQ(0u, copy.Dump(3, 0).find("[DEL]]> "));
    EXPECT_EQ("", copy.Dump(1, 0));
    EXPECT_EQ("", copy.Dump(2, 15));
}

TEST(DMLRecordTest, DestroyingAReferencedRecordLogs) {
    // The capture must outlive the inner block, since the message is written when the record is
    // destroyed at its end.
    dmltest::LogCapture log;
    {
        DMLRecord record;
        record["a"].SetInt(1);
        record.AddActiveReference();
    }
    EXPECT_TRUE(log.Has("Deleting Record with Active References."));
    EXPECT_TRUE(log.Has("Record: "));
    EXPECT_TRUE(log.Has("\n  <RECORD>\n  </RECORD>"));
}

TEST(DMLRecordTest, StorageIsAbsentWithoutTable) {
    DMLRecord record;
    EXPECT_EQ(nullptr, record.GetStorage());
    EXPECT_FALSE(record.SaveTable());
}

}  // namespace
