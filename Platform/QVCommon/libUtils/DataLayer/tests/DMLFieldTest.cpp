/*
 * Checks how a DMLField holds one value, converts it to other types, keeps or changes its type,
 * and writes itself as text. A table of conversions is run through every numeric getter and the
 * text getter, first on a field set afresh for each read and then on one field read repeatedly, so
 * leftovers from an earlier conversion would show. The later tests cover locking, type changes,
 * copying, comparison and output forms, and share no state. Where a logged message matters, the
 * log capture is created before the call that writes it.
 */
#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <string>

#include "Platform/QVCommon/libUtils/DataLayer/DMLField.h"
#include "Platform/QVCommon/libUtils/DataLayer/tests/DataLayerTestSupport.h"

namespace {

// One row of the conversion table: a way to set a field and the value each getter must then
// return. Rows are filled by position, so a member added or moved here means changing every row.
struct Conversion {
    const char* name;
    // Called again before each getter in the fresh-field pass, so it must set the complete value
    // and not depend on earlier calls.
    std::function<void(DMLField&)> set;
    uint64_t gid;
    int32_t i;
    uint32_t u;
    double f;  // compared as float; NaN means "is NaN"
    double d;
    int8_t b;
    uint8_t ub;
    uint16_t us;
    const char* str;
};

const double kNaN = std::numeric_limits<double>::quiet_NaN();
// Only the top bit is set. This is what a floating value gives when it does not fit the 64-bit
// conversion.
constexpr uint64_t kGidIndefinite = 0x8000000000000000ull;
// Its low 8 and 16 bits are zero, which is why the rows with out-of-range floating values expect 0
// from the narrow getters.
constexpr int32_t kIndefinite = INT32_MIN;

// The narrow getters work from the INT reading, not from the original value. For the text
// "3000000000" INT stops at 2147483647, whose low bits are all ones, so BYT gives -1 and USHRT
// 65535, while UINT still reads the exact number. Float columns hold the rounded value: 2147483647
// becomes 2147483648.
const Conversion kConversions[] = {
    {"INT 0", [](DMLField& f) { f.SetInt(0); }, 0, 0, 0, 0, 0, 0, 0, 0, "0"},
    {"INT -1", [](DMLField& f) { f.SetInt(-1); }, UINT64_MAX, -1, UINT32_MAX, -1, -1, -1, 255, 65535, "-1"},
    {"INT max", [](DMLField& f) { f.SetInt(INT32_MAX); }, 2147483647, INT32_MAX, 0x7FFFFFFF, 2147483648.0,
     2147483647.0, -1, 255, 65535, "2147483647"},
    {"UINT max", [](DMLField& f) { f.SetUInt(UINT32_MAX); }, 4294967295ull, -1, UINT32_MAX, 4294967296.0,
     4294967295.0, -1, 255, 65535, "4294967295"},
    {"BYT -1", [](DMLField& f) { f.SetByte(-1); }, UINT64_MAX, -1, UINT32_MAX, -1, -1, -1, 255, 65535, "-1"},
    {"UBYT 255", [](DMLField& f) { f.SetUByte(255); }, 255, 255, 255, 255, 255, -1, 255, 255, "255"},
    {"USHRT 65535", [](DMLField& f) { f.SetUShort(65535); }, 65535, 65535, 65535, 65535, 65535, -1, 255, 65535,
     "65535"},
    // GID reads through its low 32 bits everywhere but in text.
    {"GID 2^40+5", [](DMLField& f) { f.SetInt64((1ull << 40) + 5); }, (1ull << 40) + 5, 5, 5, 5, 5, 5, 5, 5,
     "1099511627781"},
    {"GID max", [](DMLField& f) { f.SetInt64(UINT64_MAX); }, UINT64_MAX, -1, UINT32_MAX, 4294967296.0,
     4294967295.0, -1, 255, 65535, "18446744073709551615"},
    // Out-of-range floating values give the integer-indefinite value, then
    // the narrow types take its low bits.
    {"FLT -1.5", [](DMLField& f) { f.SetFloat(-1.5f); }, kGidIndefinite, -1, 0x80000000u, -1.5, -1.5, -1, 255,
     65535, "-1.500000"},
    {"FLT 3e9", [](DMLField& f) { f.SetFloat(3e9f); }, 3000000000ull, kIndefinite, 3000000000u, 3e9, 3e9, 0, 0, 0,
     "3000000000.000000"},
    {"DBL 1.5", [](DMLField& f) { f.SetDouble(1.5); }, 1, 1, 1, 1.5, 1.5, 1, 1, 1, "1.500000l"},
    {"DBL 1e20", [](DMLField& f) { f.SetDouble(1e20); }, kGidIndefinite, kIndefinite, 0x80000000u, 1e20, 1e20, 0,
     0, 0, "100000000000000000000.000000l"},
    {"DBL NaN", [](DMLField& f) { f.SetDouble(kNaN); }, kGidIndefinite, kIndefinite, 0x80000000u, kNaN, kNaN, 0, 0,
     0, "nanl"},
    {"STR 42", [](DMLField& f) { f.SetString("42"); }, 42, 42, 42, 42, 42, 42, 42, 42, "42"},
    {"STR -1", [](DMLField& f) { f.SetString("-1"); }, UINT64_MAX, -1, UINT32_MAX, -1, -1, -1, 255, 65535, "-1"},
    {"STR abc", [](DMLField& f) { f.SetString("abc"); }, 0, 0, 0, 0, 0, 0, 0, 0, "abc"},
    {"STR leading digits", [](DMLField& f) { f.SetString(" 12abc"); }, 12, 12, 12, 12, 12, 12, 12, 12, " 12abc"},
    // atoi and strtoul keep the 32-bit library's saturation.
    {"STR 99999999999", [](DMLField& f) { f.SetString("99999999999"); }, 99999999999ull, INT32_MAX, UINT32_MAX,
     99999999999.0, 99999999999.0, -1, 255, 65535, "99999999999"},
    {"STR 3000000000", [](DMLField& f) { f.SetString("3000000000"); }, 3000000000ull, INT32_MAX, 3000000000u, 3e9,
     3e9, -1, 255, 65535, "3000000000"},
    {"WSTR -7", [](DMLField& f) { f.SetWString(std::wstring(L"-7")); }, UINT64_MAX - 6, -7, 0xFFFFFFF9u, -7, -7,
     -7, 249, 65529, "-7"},
};

void ExpectFloat(double expected, float actual, const char* what) {
    // NaN is unequal even to itself, so an expected NaN has to be checked with isnan.
    if (std::isnan(expected)) {
        EXPECT_TRUE(std::isnan(actual)) << what;
    } else {
        // The expected value is narrowed first, as the table holds it as a double and a number
        // such as 0.1 would otherwise never match its float.
        EXPECT_EQ(static_cast<float>(expected), actual) << what;
    }
}
void ExpectDouble(double expected, double actual, const char* what) {
    if (std::isnan(expected)) {
        EXPECT_TRUE(std::isnan(actual)) << what;
    } else {
        // Compares exactly and without narrowing, so a double that had passed through float on the
        // way would fail here.
        EXPECT_EQ(expected, actual) << what;
    }
}

// Takes a function instead of a field so that the caller decides whether every getter meets a
// newly set field or the same one again. The name of the row and the getter go into the message,
// since all rows share these lines.
void ExpectAll(const Conversion& c, const std::function<DMLField&()>& field) {
    EXPECT_EQ(c.gid, field().GetGID()) << c.name << " GID";
    EXPECT_EQ(c.i, field().GetInt()) << c.name << " INT";
    EXPECT_EQ(c.u, field().GetUInt()) << c.name << " UINT";
    ExpectFloat(c.f, field().GetFloat(), c.name);
    ExpectDouble(c.d, field().GetDouble(), c.name);
    EXPECT_EQ(c.b, field().GetByte()) << c.name << " BYT";
    EXPECT_EQ(c.ub, field().GetUByte()) << c.name << " UBYT";
    EXPECT_EQ(c.us, field().GetUShort()) << c.name << " USHRT";
    EXPECT_EQ(c.str, field().ToStr()) << c.name << " STR";
}

TEST(DMLFieldTest, ConvertsEveryTypeThroughEveryGetter) {
    for (const Conversion& c : kConversions) {
        // Each getter on a fresh field, then all getters in turn on one field:
        // the shared integer slot and the cache must not mix conversions.
        DMLField fresh;
        ExpectAll(c, [&]() -> DMLField& {
            // The reset before each set removes conversions left by the previous getter, so each
            // result comes from the stored value alone.
            fresh.Reset();
            c.set(fresh);
            return fresh;
        });
        DMLField one;
        c.set(one);
        ExpectAll(c, [&]() -> DMLField& { return one; });
        // By the second pass every conversion has been asked for once, so a getter that overwrote
        // the stored value or another's result would now give a wrong answer.
        ExpectAll(c, [&]() -> DMLField& { return one; });
    }
}

TEST(DMLFieldTest, TextFormsOfNumbers) {
    DMLField dbl(1.5);
    // Text made from a double ends in the letter l, which text made from a float lacks; this is
    // how the two differ in written form.
    EXPECT_EQ("1.500000l", dbl.ToStr());
    DMLField flt(1.5f);
    EXPECT_EQ("1.500000", flt.ToStr());
    DMLField gid(static_cast<uint64_t>(1ull << 40));
    EXPECT_EQ("1099511627776", gid.ToStr());
    EXPECT_EQ(L"1099511627776", gid.ToWStr());
    EXPECT_EQ(L"1.500000l", dbl.ToWStr());
}

TEST(DMLFieldTest, LargeFloatingValuesFormatWhole) {
    char expected[400];
    std::snprintf(expected, sizeof expected, "%fl", DBL_MAX);
    DMLField dbl(DBL_MAX);
    EXPECT_EQ(std::string(expected), dbl.ToStr());
    // The largest double has 309 digits before the point. With the point, six decimals and the
    // closing l that makes 317 characters, well inside the 400-byte buffer.
    EXPECT_EQ(317u, dbl.ToStr().size());  // 316 digits and the letter l
    std::snprintf(expected, sizeof expected, "%f", static_cast<double>(-FLT_MAX));
    DMLField flt(-FLT_MAX);
    EXPECT_EQ(std::string(expected), flt.ToStr());
    // A minus sign, 39 digits, the point and six decimals make 47.
    EXPECT_EQ(47u, flt.ToStr().size());
}

TEST(DMLFieldTest, GidAbove32BitsReadsAsDoubleThroughItsLowBits) {
    // The value is 2^32 + 7, so its low 32 bits are 7 and the upper part is lost in the double.
    DMLField gid(static_cast<uint64_t>(0x100000007ull));
    EXPECT_EQ(7.0, gid.GetDouble());
}

TEST(DMLFieldTest, NewFieldAndValueConstructors) {
    DMLField field;
    EXPECT_EQ(DML_INT, field.GetType());
    // A new field is marked for transfer but not as modified, and it holds no conversion yet.
    EXPECT_EQ(DMLField::XFER, field.GetFlags());
    EXPECT_EQ(0u, field.GetCacheSet());
    EXPECT_FALSE(field.HasString());
    // The constructor picks the field type from the C++ type of its argument, so the casts decide
    // which type is tested.
    EXPECT_EQ(DML_UBYT, DMLField(static_cast<uint8_t>(1)).GetType());
    EXPECT_EQ(DML_USHRT, DMLField(static_cast<uint16_t>(1)).GetType());
    EXPECT_EQ(DML_UINT, DMLField(1u).GetType());
    EXPECT_EQ(DML_STRING, DMLField("x").GetType());
    EXPECT_EQ(DML_WSTR, DMLField(std::wstring(L"x")).GetType());
    DMLField set(5);
    // Giving a value at construction already counts as a modification.
    EXPECT_EQ(DMLField::XFER | DMLField::MOD, set.GetFlags());
    EXPECT_EQ(0x002u, set.GetCacheSet());
}

TEST(DMLFieldTest, LockedFieldKeepsItsType) {
    DMLField field(0);
    // SetFlags replaces the whole set, so the present flags are read and combined to keep them.
    field.SetFlags(field.GetFlags() | DMLField::LOCK);
    field.SetString("12");
    EXPECT_EQ(DML_INT, field.GetType());
    // A locked field converts what it is given to its own type: the text "12" is stored as 12, and
    // 7.9 below loses its fraction and becomes 7.
    EXPECT_EQ(12, field.GetInt());
    field.SetDouble(7.9);
    EXPECT_EQ(DML_INT, field.GetType());
    EXPECT_EQ(7, field.GetInt());

    DMLField open(0);
    open.SetString("12");
    EXPECT_EQ(DML_STRING, open.GetType());
}

TEST(DMLFieldTest, UnknownLockedFieldUnlocksAndTakesText) {
    dmltest::LogCapture log;
    DMLField field;
    // The unknown type has to be in place before the lock is set, as a plain new field is an INT
    // and would simply be locked as that.
    field.ChangeType(DML_UNKNOWN);
    field.SetFlags(field.GetFlags() | DMLField::LOCK);
    field.SetInt(34);
    EXPECT_TRUE(log.Has("DMLField with type locked as DML_UNKNOWN.  Unlocking Type and using DML_STRING."));
    EXPECT_FALSE(field.HasFlag(DMLField::LOCK));
    EXPECT_EQ(DML_STRING, field.GetType());
    EXPECT_EQ("34", field.ToStr());
}

TEST(DMLFieldTest, SetterClearsCachedConversions) {
    DMLField field("5");
    // This read leaves 5 in the cache. If the next setter did not clear it, the field would still
    // read as 5 after being given "9".
    EXPECT_EQ(5, field.GetInt());
    field.SetString("9");
    EXPECT_EQ(9, field.GetInt());
    // The set holds two marks: 0x100 for the text and 0x002 for the INT just converted from it.
    EXPECT_EQ(0x102u, field.GetCacheSet());
    // Length 0 is the whole text; a given length cuts it.
    field.SetString("abcdef", 3);
    EXPECT_EQ("abc", field.ToStr());
    field.SetString("abcdef", 0);
    EXPECT_EQ("abcdef", field.ToStr());
}

TEST(DMLFieldTest, ChangeTypeConvertsAndDropsStaleConversions) {
    DMLField field(300.7);
    // Puts 300 in the cache before the type changes, so the checks after it can tell a stale value
    // from a new one.
    EXPECT_EQ(300, field.GetInt());
    field.ChangeType(DML_BYT);
    EXPECT_EQ(DML_BYT, field.GetType());
    // 300 is 256 + 44, so one byte keeps 44. From here on that is the value: INT and double read
    // 44 too, and neither 300 nor the fraction comes back.
    EXPECT_EQ(44, field.GetByte());
    EXPECT_EQ(44, field.GetInt());
    EXPECT_EQ(44.0, field.GetDouble());
    field.ChangeType(DML_STRING);
    EXPECT_EQ("44", field.ToStr());
    field.ChangeType(DML_WSTR);
    EXPECT_EQ(L"44", field.ToWStr());
}

TEST(DMLFieldTest, TypeAboveTenHasNoValue) {
    dmltest::LogCapture log;
    DMLField field(5);
    // The change is accepted although no type has this number. The field then writes a question
    // mark for its type and an empty value, and its former 5 is gone.
    field.ChangeType(11);
    EXPECT_EQ(11, field.GetType());
    EXPECT_EQ(3, field.GetColumnWidth("", 15));
    EXPECT_EQ("|[MOD]<PER_NORM><?>x=", field.ToText("x"));
    EXPECT_EQ("<x TYPE=\"?\"></x>", field.ToXML("x"));
    std::string out;
    // The refused write must leave the output string untouched, as a caller may already have other
    // fields in it.
    EXPECT_FALSE(field.AppendBinary(11, out));
    EXPECT_TRUE(out.empty());
    EXPECT_TRUE(log.Has("DMLField::AppendBinary: Unknown Data Type."));
    EXPECT_EQ(0, field.GetInt());
}

TEST(DMLFieldTest, CopyFromNeverCopiesIndexedAndAlwaysSetsMod) {
    DMLField source("text");
    // Replacing the flags also removes the modified mark that the constructor set, so the mark
    // found on the copy must come from CopyFrom.
    source.SetFlags(DMLField::KEY | DMLField::INDEXED | DMLField::XFER);
    source.SetPersistence(PER_LIST);
    source.SetLength(12);
    DMLField copy;
    copy.CopyFrom(source, false);
    EXPECT_EQ(DMLField::KEY | DMLField::XFER | DMLField::MOD, copy.GetFlags());
    EXPECT_EQ(PER_LIST, copy.GetPersistence());
    EXPECT_EQ(12, copy.GetLength());
    EXPECT_EQ("text", copy.ToStr());
    EXPECT_TRUE(source.HasString());

    DMLField moved;
    // With true the text moves to the new field and the source is left without one, though its
    // type is still string, as the next copy shows.
    moved.CopyFrom(source, true);
    EXPECT_EQ("text", moved.ToStr());
    EXPECT_FALSE(source.HasString());
    // A STR without text object still copies as an empty text.
    DMLField empty;
    empty.CopyFrom(source, false);
    EXPECT_EQ(DML_STRING, empty.GetType());
    EXPECT_TRUE(empty.HasString());
    EXPECT_EQ("", empty.ToStr());
}

TEST(DMLFieldTest, WideAndNarrowTextConvert) {
    dmltest::LogCapture log;
    // One character beyond 16 bits, written as two UTF-16 units. The string holds the pair even
    // where wchar_t is wider, and the narrow form is the four UTF-8 bytes below.
    std::wstring pair = {L'a', static_cast<wchar_t>(0xD83D), static_cast<wchar_t>(0xDE00)};
    DMLField wide(pair);
    EXPECT_EQ("a\xF0\x9F\x98\x80", wide.ToStr());
    DMLField narrow(std::string("a\xF0\x9F\x98\x80"));
    // The way back must give the two units again, not one wide character.
    EXPECT_EQ(pair, narrow.ToWStr());

    // Half of such a pair has no UTF-8 form, so the result is empty text and a log entry.
    DMLField broken(std::wstring(1, static_cast<wchar_t>(0xD83D)));
    EXPECT_EQ("", broken.ToStr());
    EXPECT_TRUE(log.Has("Unable to convert a wide string to a string."));
    // The byte FF cannot occur in UTF-8. Only the log entry is checked here, not the text that
    // comes back.
    DMLField bad(std::string("\xFF"));
    bad.ToWStr();
    EXPECT_TRUE(log.Has("Unable to convert a string to a wide string."));
}

TEST(DMLFieldTest, Comparisons) {
    struct Case {
        DMLField a;
        DMLField b;
        bool less;
        bool greater;
    };
    // The types of both sides decide how they are compared. With a UINT the comparison is
    // unsigned, otherwise the largest value would read as -1 and be less than 1. A double against
    // text compares numbers, while text against an INT compares text, where "b" is greater than
    // "10".
    const Case cases[] = {
        {DMLField(-1), DMLField(1), true, false},
        {DMLField(UINT32_MAX), DMLField(1), false, true},  // unsigned
        {DMLField(static_cast<int8_t>(-1)), DMLField(static_cast<uint8_t>(1)), true, false},
        {DMLField(static_cast<uint8_t>(255)), DMLField(static_cast<int8_t>(1)), false, true},
        {DMLField(1.5), DMLField("2"), true, false},
        {DMLField("abc"), DMLField("abd"), true, false},
        {DMLField("b"), DMLField(10), false, true},  // "b" > "10" as text
        {DMLField(static_cast<uint64_t>(UINT64_MAX)), DMLField(1), false, true},
        {DMLField(std::wstring(L"a")), DMLField(std::wstring(L"b")), true, false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.less, c.a < c.b) << c.a.ToStr() << " " << c.b.ToStr();
        EXPECT_EQ(c.greater, c.a > c.b) << c.a.ToStr() << " " << c.b.ToStr();
        // Expecting the opposite of greater is right only because no row holds a NaN.
        EXPECT_EQ(!c.greater, c.a <= c.b);
        EXPECT_EQ(!c.less, c.a >= c.b);
    }
    DMLField nan(kNaN);
    // A NaN is neither below, above nor equal to anything, so both of these must be false. An
    // operator written as the negation of the strict one would return true.
    EXPECT_FALSE(nan <= DMLField(1.0));
    EXPECT_FALSE(nan >= DMLField(1.0));
    EXPECT_TRUE(DMLField(7) == std::string("7"));
}

TEST(DMLFieldTest, TextForms) {
    DMLField plain(5);
    // XFER is left out on purpose: its absence is what gets written, as NOXFER, while the other
    // flags are written when present.
    plain.SetFlags(DMLField::MOD | DMLField::KEY | DMLField::TSTAMP | DMLField::AUTO | DMLField::LOCK);
    plain.SetPersistence(PER_INHERIT);
    EXPECT_EQ("|[MOD][KEY][TSTAMP][AUTO][NOXFER][LOCK]<PER_INHERIT><INT>n=5", plain.ToText("n"));
    // The XML form has no mark for a modified field, and it writes the persistence as INHERITS
    // where the text form has PER_INHERIT.
    EXPECT_EQ("<n KEY=\"TRUE\" TSTAMP=\"TRUE\" AUTO=\"TRUE\" NOXFER=\"TRUE\" LOCK=\"TRUE\" PER=\"INHERITS\" "
              "TYPE=\"INT\">5</n>",
              plain.ToXML("n"));

    DMLField wide(std::wstring(L"A"));
    // Wide text is written as Base64 of its two-byte units, low byte first: A is the bytes 41 and
    // 00.
    EXPECT_EQ("<w TYPE=\"WSTR\">QQA=</w>", wide.ToXML("w"));
    EXPECT_EQ("|[MOD]<PER_NORM><WSTR>w=QQA=", wide.ToText("w"));

    DMLField allowNull("v");
    allowNull.SetPersistence(PER_ALLOWNULL);
    allowNull.SetFlags(DMLField::XFER);
    // Allowing null has an attribute of its own in place of the PER attribute.
    EXPECT_EQ("<s ALLOWNULL=\"TRUE\" TYPE=\"STR\">v</s>", allowNull.ToXML("s"));
    EXPECT_EQ("|<PER_ALLOWNULL><STR>s=v", allowNull.ToText("s"));
    // The number selects the form: 0 is text, 1 is XML and 2, used in the next test, is a table
    // cell.
    EXPECT_EQ(allowNull.ToXML("s"), allowNull.Format("s", 1));
    EXPECT_EQ(allowNull.ToText("s"), allowNull.Format("s", 0));
}

TEST(DMLFieldTest, TableCellsAndColumnWidths) {
    DMLField number(42);
    // Numbers stand at the right of their column and text at the left. The INT column is 10 wide,
    // so the limit of 15 does not stretch it.
    EXPECT_EQ("        42|", number.ToTableCell("n", 15));
    EXPECT_EQ(number.ToTableCell("n", 15), number.Format("n", 2));
    DMLField text("hello");
    EXPECT_EQ("hello|", text.ToTableCell("n", 5));
    // Text longer than its column is cut, and the closing bar is still added after it.
    EXPECT_EQ("hel|", text.ToTableCell("n", 3));
    EXPECT_EQ("hello     |", text.ToTableCell("n", 10));
    // The name has 12 characters, more than the 10 an INT needs, so the name sets the width.
    EXPECT_EQ(12, number.GetColumnWidth("a_long_name_", 15));
    DMLField stamp(static_cast<uint64_t>(1));
    stamp.SetFlags(DMLField::TSTAMP);
    // A time stamp takes 19 even with a limit of 15, and a double below takes 20 with a limit of
    // 0, so the limit does not narrow these columns.
    EXPECT_EQ(19, stamp.GetColumnWidth("t", 15));
    EXPECT_EQ(20, DMLField(1.0).GetColumnWidth("", 0));
    // A cell is cut at 255 characters.
    DMLField longText(std::string(400, 'x'));
    EXPECT_EQ(255u, longText.ToTableCell("n", 400).size());
}

TEST(DMLFieldTest, CaseChangesTouchOnlyTheText) {
    DMLField text("MiXed\xE9");
    EXPECT_EQ("MIXED\xE9", text.ToUpper());
    // The change is made in the field itself, not only in the returned text. The byte E9 lies
    // outside ASCII and stays as it is.
    EXPECT_EQ("MIXED\xE9", text.ToStr());
    DMLField number(12);
    number.ToLower();
    EXPECT_EQ(12, number.GetInt());
    DMLField wide(std::wstring(L"AbC"));
    EXPECT_EQ(L"abc", wide.ToLowerW());
    EXPECT_EQ(L"ABC", wide.ToUpperW());
}

TEST(DMLFieldTest, TypeNames) {
    EXPECT_EQ(DML_INT, DMLTypeFromName("INT"));
    EXPECT_EQ(DML_WSTR, DMLTypeFromName("WSTR"));
    // Type names are matched with case, and a name that does not match gives DML_UNKNOWN.
    EXPECT_EQ(DML_UNKNOWN, DMLTypeFromName("int"));
    EXPECT_EQ(DML_UNKNOWN, DMLTypeFromName("BOGUS"));
    EXPECT_STREQ("USHRT", DMLTypeName(DML_USHRT));
    EXPECT_STREQ("?", DMLTypeName(0));
    EXPECT_STREQ("?", DMLTypeName(200));
}

TEST(DMLFieldTest, SetValueKeepTypeConverts) {
    DMLField target(1.0);
    // No lock is set here: this setter converts the incoming value to the type the target already
    // has, so "2.25" is stored as a double and 17 below as the text "17".
    target.SetValueKeepType(DMLField("2.25"));
    EXPECT_EQ(DML_DBL, target.GetType());
    EXPECT_EQ(2.25, target.GetDouble());
    DMLField text("a");
    text.SetValueKeepType(DMLField(17));
    EXPECT_EQ(DML_STRING, text.GetType());
    EXPECT_EQ("17", text.ToStr());
}

}  // namespace
