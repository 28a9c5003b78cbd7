/*
 * Checks how DMLRecord writes and reads its binary forms: values alone in a template's column
 * order, the self-describing raw and dictionary messages of service 2, and the record form of
 * Encode and Decode. Fixed byte strings pin the writer, hand-made broken messages pin the reader's
 * results and log texts, and seeded random records go through writer and reader. The reader
 * returns the message's total length, -1 while bytes are missing, or -2 for a corrupt header.
 * Tests that use service 2 set its message numbers first: 1 for raw records, 2 for dictionaries.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "Platform/QVCommon/libUtils/DataLayer/DMLRecord.h"
#include "Platform/QVCommon/libUtils/DataLayer/tests/DataLayerTestSupport.h"

namespace {

using dmltest::Bytes;
using dmltest::Hex;
using dmltest::U8;

// The template of the examples: INT a and STR b transferred, DBL c not.
DMLRecord ExampleTemplate() {
    DMLRecord templ;
    templ.SetHeader(5, 7);
    templ.AddField("a").SetInt(0);
    templ.AddField("b").SetString("");
    templ.AddField("c").SetDouble(0);
    // Clears XFER alone and keeps the column's other flags. The cast brings the complement, which
    // is computed in a wider type, back to one byte.
    templ["c"].SetFlags(templ["c"].GetFlags() & static_cast<uint8_t>(~DMLField::XFER));
    return templ;
}

// Uses EXPECT because a gtest ASSERT cannot return from a function that gives a value; after a
// failed write the caller still gets whatever is in the string.
std::string Encoded(const DMLRecord& record, DMLRecord* templ) {
    std::string out;
    EXPECT_TRUE(record.ToBinary(out, templ));
    return out;
}

// The total in bytes 2 and 3 is little-endian and counts the four header bytes. The template form
// of a=1, b="hi" is 4 + 4 for the INT + 2 for the text's count + 2 for its bytes = 12, or 0C 00;
// the DBL is absent since its column is not transferred.
TEST(DMLBinaryTest, GoldenBytes) {
    dmltest::Service2Numbers numbers(1, 2, 3);
    DMLRecord templ = ExampleTemplate();

    DMLRecord full;
    full.SetHeader(5, 7);
    full["a"].SetInt(1);
    full["b"].SetString("hi");
    full["c"].SetDouble(9.0);

    // A transferred column the record lacks is still written, here as an empty text of count 0, so
    // that later columns keep their place: the total falls from 12 to 10.
    DMLRecord withoutB;
    withoutB.SetHeader(5, 7);
    withoutB["a"].SetInt(1);

    DMLRecord raw;
    raw["a"].SetInt(1);

    // A surrogate pair held as two wide characters. The count on the wire is in 16-bit units, not
    // bytes or characters: 3 units take 6 bytes, and 4 + 2 + 6 = 12.
    std::wstring pair = {L'a', static_cast<wchar_t>(0xD83D), static_cast<wchar_t>(0xDE00)};
    DMLRecord wide;
    wide.SetHeader(1, 1);
    wide["w"].SetWString(pair);
    DMLRecord wideTemplate(wide);

    DMLRecord allTypes;
    allTypes.SetHeader(9, 9);
    allTypes["g"].SetInt64(0x0102030405060708ull);
    allTypes["u"].SetUInt(0xDEADBEEF);
    allTypes["f"].SetFloat(1.0f);
    allTypes["y"].SetByte(-2);
    allTypes["z"].SetUByte(200);
    allTypes["s"].SetUShort(0x1234);
    allTypes["d"].SetDouble(1.0);
    DMLRecord allTemplate(allTypes);

    DMLRecord dict;
    dict["a"].SetInt(5);
    // The presence of this field turns the message from a raw record (type 1) into a dictionary
    // (type 2). The table name is written with its value, while "a" gives only its name, type and
    // flags, so the 5 is not in the bytes.
    dict["_TargetTable"].SetString("T");

    DMLRecord encoded;
    encoded["a"].SetInt(1);
    std::string record;
    ASSERT_TRUE(encoded.Encode(record));

    struct Golden {
        const char* name;
        std::string bytes;
        const char* hex;
    };
    const Golden goldens[] = {
        {"template form", Encoded(full, &templ), "05 07 0C 00 01 00 00 00 02 00 68 69"},
        {"missing field", Encoded(withoutB, &templ), "05 07 0A 00 01 00 00 00 00 00"},
        {"raw record", Encoded(raw, nullptr), "02 01 0D 00 01 00 61 02 28 01 00 00 00"},
        {"wide text of 3 units", Encoded(wide, &wideTemplate), "01 01 0C 00 03 00 61 00 3D D8 00 DE"},
        {"all numeric types", Encoded(allTypes, &allTemplate),
         "09 09 20 00 08 07 06 05 04 03 02 01 EF BE AD DE 00 00 80 3F FE C8 34 12 00 00 00 00 00 00 F0 3F"},
        {"custom dictionary", Encoded(dict, nullptr),
         "02 02 1C 00 01 00 61 02 28 0C 00 5F 54 61 72 67 65 74 54 61 62 6C 65 09 28 01 00 54"},
        {"record form", record, "00 00 0D 00 01 00 61 02 28 01 00 00 00"},
    };
    for (const Golden& g : goldens) {
        EXPECT_EQ(g.hex, Hex(g.bytes)) << g.name;
    }
}

// Besides leaving the field out of the message, writing changes the caller's template: the flag is
// set before the call and clear after it. A template passed to ToBinary is therefore not
// read-only.
TEST(DMLBinaryTest, TargetTableIsNeverInTheTemplateForm) {
    DMLRecord templ = ExampleTemplate();
    templ.AddField("_TargetTable").SetString("T");
    ASSERT_TRUE(templ["_TargetTable"].HasFlag(DMLField::XFER));
    DMLRecord record;
    record.SetHeader(5, 7);
    record["a"].SetInt(1);
    record["b"].SetString("hi");
    record["_TargetTable"].SetString("T");
    EXPECT_EQ("05 07 0C 00 01 00 00 00 02 00 68 69", Hex(Encoded(record, &templ)));
    EXPECT_FALSE(templ["_TargetTable"].HasFlag(DMLField::XFER));
}

TEST(DMLBinaryTest, SizeLimit) {
    dmltest::LogCapture log;
    DMLRecord templ;
    templ.SetHeader(1, 1);
    templ.AddField("s").SetString("");
    DMLRecord largest;
    largest.SetHeader(1, 1);
    // Six bytes go to the header (4) and the text's count (2), so 65529 characters fill the
    // message to exactly 65535, the largest total two bytes can hold.
    largest["s"].SetString(std::string(65535 - 6, 'x'));
    std::string out;
    ASSERT_TRUE(largest.ToBinary(out, &templ));
    ASSERT_EQ(65535u, out.size());
    DMLRecord read;
    EXPECT_EQ(65535, read.FromBinary(U8(out), static_cast<uint32_t>(out.size()), &templ));
    EXPECT_EQ(65529u, read["s"].ToStr().size());

    // One character more makes 65536 in the template form. The record form is larger still, as it
    // also carries the field's name, type and flags, so Encode must refuse the same record.
    largest["s"].SetString(std::string(65535 - 5, 'x'));
    EXPECT_FALSE(largest.ToBinary(out, &templ));
    EXPECT_TRUE(log.Has("DMLRecord::ToBinary: Created message larger than 65535 bytes!"));
    EXPECT_FALSE(largest.Encode(out));
    EXPECT_TRUE(log.Has("DMLRecord::Encode: Created message larger than 65535 bytes!"));
}

// A message of the example template followed by a second one, so that a
// reader that loses its place shows it.
struct ReadCase {
    const char* name;
    std::string message;
    // When false, the message is read against the headerless copy of the template; only the
    // unknown message type case does this.
    bool withTemplate;
    // A positive value is the message's total, expected even when its fields are bad, so that the
    // reader can go on behind it. Negative values mean there is no known place to go on from.
    int expected;
    // Each text must be found in the log. An empty list checks nothing and does not demand
    // silence.
    std::vector<std::string> logs;
};

// Twelve bytes that read as a=9 and b="ok", values the cases do not use, so a misplaced read is
// noticed.
const std::string kNext = Bytes({5, 7, 0x0C, 0, 9, 0, 0, 0, 2, 0, 'o', 'k'});

TEST(DMLBinaryTest, ReadingCases) {
    dmltest::Service2Numbers numbers(1, 2, 3);
    const ReadCase cases[] = {
        {"3 bytes", Bytes({5, 7, 12}), true, -1, {}},
        {"total beyond the bytes", Bytes({5, 7, 40, 0, 1, 0, 0, 0}), true, -1, {"Waiting for complete message."}},
        {"service 0", Bytes({0, 7, 4, 0}), true, -2, {"Received corrupted message service or type."}},
        {"type 0", Bytes({5, 0, 4, 0}), true, -2, {"Received corrupted message service or type."}},
        {"total 0", Bytes({5, 7, 0, 0}), true, -2, {"Received corrupted message service or type."}},
        {"total 3", Bytes({5, 7, 3, 0}), true, -2, {"Received corrupted message service or type."}},
        {"one field short", Bytes({5, 7, 8, 0, 1, 0, 0, 0}), true, 8,
         {"DMLRecord::FromBinary: Missing field: b",
          "DMLRecord::FromBinary: Fewer message fields than expected.  Expected 2, Received 1, MsgType 7 , "
          "MSgService 5"}},
        {"one field too long", Bytes({5, 7, 14, 0, 1, 0, 0, 0, 2, 0, 'h', 'i', 0, 0}), true, 14,
         {"DMLRecord::FromBinary: Message size is larger than expected.  Expected 12 bytes, Received 26 bytes, "
          "MsgType 7, MsgService 5"}},
        {"STR count past the message end", Bytes({5, 7, 11, 0, 1, 0, 0, 0, 9, 0, 'h'}), true, 11,
         {"DMLRecord::FromBinary: Unable to parse for b DMLField."}},
        {"unknown message type", Bytes({5, 9, 6, 0, 1, 2}), false, 6, {"Received an unknown message type: 9"}},
        {"raw name of length 32", Bytes({2, 1, 10, 0, 32, 0, 'n', 2, 0x20, 1}), true, 10, {}},
        {"raw name past the message end", Bytes({2, 1, 9, 0, 5, 0, 'n', 'a', 'm'}), true, 9, {}},
        {"raw type byte past the end", Bytes({2, 1, 8, 0, 1, 0, 'n', 2}), true, 8, {}},
        {"raw STR count past the end", Bytes({2, 1, 12, 0, 1, 0, 'n', 9, 0x20, 8, 0, 'x'}), true, 12,
         {"DMLRecord::FromBinary: Unable to parse for n DMLField."}},
        {"raw WSTR count past the end", Bytes({2, 1, 13, 0, 1, 0, 'n', 10, 0x20, 2, 0, 'x', 0}), true, 13,
         {"DMLRecord::FromBinary: Unable to parse for n DMLField."}},
        {"raw unknown value type", Bytes({2, 1, 9, 0, 1, 0, 'n', 11, 0x20}), true, 9,
         {"DMLField::FromBinary: Unknown Data Type."}},
        {"dictionary bad target", Bytes({2, 2, 20, 0, 12, 0, '_', 'T', 'a', 'r', 'g', 'e', 't', 'T', 'a', 'b', 'l',
                                         'e', 9, 0x20}),
         true, 20, {"DMLRecord::FromBinary: Unable to parse for _TargetTable."}},
    };
    DMLRecord templ = ExampleTemplate();
    DMLRecord headerless = ExampleTemplate();
    // The fields stay as they are; only the header is marked as absent, which leads the reader to
    // report the message type as unknown.
    headerless.SetHasHeader(false);
    for (const ReadCase& c : cases) {
        dmltest::LogCapture log;
        // The message is followed by a whole second one in the same buffer.
        std::string buffer = c.message + kNext;
        // Cases that expect a negative result get only their own bytes, or the second message
        // would supply what is meant to be missing. The others get both: the case with one field
        // too long has 14 + 12 = 26 bytes, the number its log text names.
        uint32_t given = c.expected < 0 ? static_cast<uint32_t>(c.message.size()) : static_cast<uint32_t>(buffer.size());
        std::vector<uint8_t> bytes(buffer.begin(), buffer.begin() + given);
        DMLRecord record;
        int result = record.FromBinary(bytes.data(), given, c.withTemplate ? &templ : &headerless);
        EXPECT_EQ(c.expected, result) << c.name;
        for (const std::string& text : c.logs) {
            EXPECT_TRUE(log.Has(text)) << c.name << ": " << text;
        }
        // Reading goes on at the returned offset. A result that counted only the fields
        // understood, and not the whole total, would land inside the first message and fail here.
        if (result > 0) {
            DMLRecord next;
            ASSERT_EQ(12, next.FromBinary(bytes.data() + result, given - static_cast<uint32_t>(result), &templ))
                << c.name;
            EXPECT_EQ(9, next["a"].GetInt()) << c.name;
            EXPECT_EQ("ok", next["b"].ToStr()) << c.name;
        }
    }
}

TEST(DMLBinaryTest, DictionaryGivesTypesAndTheTargetTable) {
    dmltest::Service2Numbers numbers(1, 2, 3);
    // The last entry ends with its flags byte at the message end.
    std::string message = Bytes({2, 2, 0, 0, 12, 0, '_', 'T', 'a', 'r', 'g', 'e', 't', 'T', 'a', 'b', 'l', 'e', 9,
                                 0x20, 1, 0, 'T', 1, 0, 'g', 1, 0x21});
    // Fills in the total left at 0 above: 4 for the header, 19 for the target table entry and 5
    // for "g" make 28. Only the low byte is set, which is enough below 256 bytes.
    message[2] = static_cast<char>(message.size());
    DMLRecord record;
    EXPECT_EQ(static_cast<int>(message.size()),
              record.FromBinary(U8(message), static_cast<uint32_t>(message.size()), nullptr));
    EXPECT_EQ("T", record["_TargetTable"].ToStr());
    EXPECT_EQ(DML_GID, record["g"].GetType());
    // The flags byte 0x21 comes back as it was sent. No value follows it in a dictionary, and MOD
    // is not set.
    EXPECT_EQ(DMLField::XFER | DMLField::KEY, record["g"].GetFlags());
    EXPECT_TRUE(record.HasHeader());
    // The record keeps the service and type it was read with, by which a receiver can tell a
    // dictionary from a raw record.
    EXPECT_EQ(2, record.GetService());
    EXPECT_EQ(2, record.GetMessageType());
}

TEST(DMLBinaryTest, WireCannotSetTheIndexMark) {
    dmltest::Service2Numbers numbers(1, 2, 3);
    // The flags byte 0x60 is XFER (0x20) together with the index mark (0x40). The total is
    // replaced by the true size, 10, in the next line.
    std::string message = Bytes({2, 1, 11, 0, 1, 0, 'n', 5, 0x60, 7});
    message[2] = static_cast<char>(message.size());
    DMLRecord record;
    record.FromBinary(U8(message), static_cast<uint32_t>(message.size()), nullptr);
    // The mark is dropped, and MOD, which the wire byte lacks, is set along with the value: 0x60
    // comes back as 0x28.
    EXPECT_EQ(DMLField::XFER | DMLField::MOD, record["n"].GetFlags());
    EXPECT_EQ(7, record["n"].GetByte());
}

TEST(DMLBinaryTest, EmptyWireTextIsEmpty) {
    DMLField field("old");
    std::string bytes = Bytes({0, 0, 'x', 'y'});
    const uint8_t* cursor = U8(bytes);
    ASSERT_TRUE(field.FromBinary(DML_STRING, cursor, U8(bytes) + bytes.size()));
    EXPECT_EQ("", field.ToStr());
    // The cursor moves past the two count bytes only; "xy" stays for whatever is read next.
    EXPECT_EQ(U8(bytes) + 2, cursor);
}

// Decode takes the length from the header but does not adopt service and type: the two sevens
// leave the record without a header. Fewer than four bytes, or fewer than the total, give -1.
TEST(DMLBinaryTest, DecodeReadsTheRecordForm) {
    dmltest::LogCapture log;
    std::string bytes = Bytes({7, 7, 13, 0, 1, 0, 'a', 2, 0x28, 5, 0, 0, 0});
    DMLRecord record;
    EXPECT_EQ(13, record.Decode(U8(bytes), 13));
    EXPECT_EQ(5, record["a"].GetInt());
    EXPECT_FALSE(record.HasHeader());
    EXPECT_EQ(-1, record.Decode(U8(bytes), 3));
    EXPECT_EQ(-1, record.Decode(U8(bytes), 12));
    EXPECT_TRUE(log.Has("Waiting for complete message."));
    // The total of 2 is what makes this corrupt, being smaller than the header itself. Zero
    // service and type are normal here, since Encode writes them.
    std::string corrupt = Bytes({0, 0, 2, 0});
    EXPECT_EQ(-2, record.Decode(U8(corrupt), 4));
}

// ---- Seeded random records ---------------------------------------------------

void FillRandom(DMLRecord& record, std::mt19937& random) {
    // From 1 to 12 fields, so a record is never empty. With short names and texts it stays below
    // 600 bytes, far from the size limit.
    int count = 1 + static_cast<int>(random() % 12);
    for (int i = 0; i < count; ++i) {
        DMLField& field = record[("f" + std::to_string(i)).c_str()];
        // Gives 1 to 10, the whole range of value types, each with its case below; 11 is already
        // unknown to the reader.
        uint8_t type = static_cast<uint8_t>(1 + random() % 10);
        uint64_t bits = (static_cast<uint64_t>(random()) << 32) | random();
        switch (type) {
        case DML_GID: field.SetInt64(bits); break;
        case DML_INT: field.SetInt(static_cast<int32_t>(bits)); break;
        case DML_UINT: field.SetUInt(static_cast<uint32_t>(bits)); break;
        case DML_FLT: {
            float value;
            uint32_t b = static_cast<uint32_t>(bits);
            // Copying raw bits instead of converting a number lets NaN, infinities and denormals
            // occur.
            std::memcpy(&value, &b, 4);
            field.SetFloat(value);
            break;
        }
        case DML_BYT: field.SetByte(static_cast<int8_t>(bits)); break;
        case DML_UBYT: field.SetUByte(static_cast<uint8_t>(bits)); break;
        case DML_USHRT: field.SetUShort(static_cast<uint16_t>(bits)); break;
        case DML_DBL: {
            double value;
            std::memcpy(&value, &bits, 8);
            field.SetDouble(value);
            break;
        }
        case DML_STRING: {
            // Lengths run from 0 to 39, and the bytes may be zero or outside ASCII, so a form that
            // stopped at a zero byte would fail.
            std::string text(random() % 40, '\0');
            for (char& c : text) c = static_cast<char>(random());
            field.SetString(text);
            break;
        }
        case DML_WSTR: {
            std::wstring text(random() % 20, L'\0');
            // Kept to 16 bits because the wire holds no more per unit, while wchar_t may be wider.
            // Unpaired surrogates can occur and must survive unchanged.
            for (wchar_t& c : text) c = static_cast<wchar_t>(random() % 0x10000);
            field.SetWString(text);
            break;
        }
        }
    }
}

// Same names, types and values (compared through their binary encodings, so
// NaN payloads count too).
void ExpectSameValues(DMLRecord& expected, DMLRecord& actual, const char* form) {
    // A failed ASSERT leaves only this helper; the calling test runs on.
    ASSERT_EQ(expected.GetFieldCount(), actual.GetFieldCount()) << form;
    for (uint32_t i = 0; i < expected.GetFieldCount(); ++i) {
        DMLField& a = expected.GetFieldAt(i);
        // Fields are matched by name, so a different order is not noticed here.
        DMLField* b = actual.GetField(expected.GetFieldName(i));
        ASSERT_NE(nullptr, b) << form;
        EXPECT_EQ(a.GetType(), b->GetType()) << form;
        std::string x, y;
        a.AppendBinary(a.GetType(), x);
        b->AppendBinary(a.GetType(), y);
        EXPECT_EQ(x, y) << form << " " << expected.GetFieldName(i);
    }
}

// Tries every proper prefix, from no bytes to one short of the whole, and wants -1 for each: below
// four bytes the header is incomplete, beyond that its total exceeds what was given.
void ExpectCutsWait(const std::string& message, bool decode) {
    for (size_t length = 0; length < message.size(); ++length) {
        // An exact-size copy, so that reading past it is caught.
        std::vector<uint8_t> cut(message.begin(), message.begin() + static_cast<std::ptrdiff_t>(length));
        DMLRecord record;
        // Template-form messages are cut here without their template too. That works because
        // missing bytes are reported before any column is needed.
        int result = decode ? record.Decode(cut.data(), static_cast<uint32_t>(length))
                            : record.FromBinary(cut.data(), static_cast<uint32_t>(length), nullptr);
        ASSERT_EQ(-1, result) << length;
    }
}

// A template decode into an empty record appends the template's columns in
// order; into a record that already holds fields it looks each column up.
// Both give the same fields, of every type, with the same values and flags.
TEST(DMLBinaryTest, DecodeIntoAnEmptyRecordMatchesDecodeIntoAFilledOne) {
    DMLRecord record;
    record.SetHeader(7, 3);
    record["gid"].SetInt64(0x0123456789ABCDEFull);
    record["int"].SetInt(-12345);
    record["uint"].SetUInt(0xDEADBEEF);
    record["flt"].SetFloat(3.25f);
    // Placed between transferred columns on purpose: a decode that failed to skip it would shift
    // every value after it.
    record["local"].SetInt(99);
    record["byt"].SetByte(-7);
    record["ubyt"].SetUByte(200);
    record["ushrt"].SetUShort(65000);
    record["dbl"].SetDouble(-2.5e100);
    record["str"].SetString("a text of a request");
    record["wstr"].SetWString(L"wide \x00E9");
    DMLRecord templ(record);
    templ["local"].SetFlags(0);  // not transferred: the decode skips it
    std::string message;
    ASSERT_TRUE(record.ToBinary(message, &templ));

    DMLRecord appended;
    ASSERT_EQ(static_cast<int>(message.size()),
              appended.FromBinary(U8(message), static_cast<uint32_t>(message.size()), &templ));
    DMLRecord lookedUp;
    // "first" is unknown to the template and "str" stands ahead of its column's place, so columns
    // have to be found by name and the old text replaced.
    lookedUp["first"].SetInt(1);
    lookedUp["str"].SetString("replaced");
    ASSERT_EQ(static_cast<int>(message.size()),
              lookedUp.FromBinary(U8(message), static_cast<uint32_t>(message.size()), &templ));

    // Eleven columns less "local", which must not be created at all, not even as an empty field.
    ASSERT_EQ(10u, appended.GetFieldCount());
    EXPECT_EQ(nullptr, appended.GetField("local"));
    uint32_t column = 0;
    for (uint32_t i = 0; i < templ.GetFieldCount(); ++i) {
        const char* name = templ.GetFieldName(i);
        if (std::string(name) == "local") continue;
        SCOPED_TRACE(name);
        // The column counter advances only for transferred columns, so this checks that the
        // appended fields keep the template's order without a gap.
        EXPECT_STREQ(name, appended.GetFieldName(column++));
        const DMLField& fast = *appended.GetField(name);
        const DMLField* slow = lookedUp.GetField(name);
        ASSERT_NE(nullptr, slow);
        EXPECT_EQ(templ[name].GetType(), fast.GetType());
        EXPECT_EQ(slow->GetType(), fast.GetType());
        EXPECT_EQ(slow->GetFlags(), fast.GetFlags());
        std::string x, y, z;
        // The source's own encoding is the reference for both results; comparing only the two
        // decodes would miss an error they share.
        record[name].AppendBinary(record[name].GetType(), x);
        fast.AppendBinary(fast.GetType(), y);
        slow->AppendBinary(slow->GetType(), z);
        EXPECT_EQ(x, y);
        EXPECT_EQ(x, z);
    }
}

TEST(DMLBinaryTest, RandomRecordsSurviveEveryForm) {
    dmltest::Service2Numbers numbers(1, 2, 3);
    // A fixed seed makes a failing round come back on the next run.
    std::mt19937 random(20261214);
    for (int round = 0; round < 200; ++round) {
        DMLRecord record;
        record.SetHeader(7, 3);
        FillRandom(record, random);

        // The copy has the record's names, types and flags, so every field is transferred and the
        // template form loses nothing.
        DMLRecord templ(record);
        std::string message;
        ASSERT_TRUE(record.ToBinary(message, &templ));
        DMLRecord fromTemplate;
        ASSERT_EQ(static_cast<int>(message.size()),
                  fromTemplate.FromBinary(U8(message), static_cast<uint32_t>(message.size()), &templ));
        ExpectSameValues(record, fromTemplate, "template");
        ExpectCutsWait(message, false);

        // The same string is reused for each form, which relies on ToBinary and Encode replacing
        // its content: with the old message left in front, the size check below would fail.
        ASSERT_TRUE(record.ToBinary(message, nullptr));
        DMLRecord fromRaw;
        ASSERT_EQ(static_cast<int>(message.size()),
                  fromRaw.FromBinary(U8(message), static_cast<uint32_t>(message.size()), nullptr));
        ExpectSameValues(record, fromRaw, "raw");
        ExpectCutsWait(message, false);

        ASSERT_TRUE(record.Encode(message));
        DMLRecord decoded;
        ASSERT_EQ(static_cast<int>(message.size()), decoded.Decode(U8(message), static_cast<uint32_t>(message.size())));
        ExpectSameValues(record, decoded, "record form");
        ExpectCutsWait(message, true);
    }
}

}  // namespace
