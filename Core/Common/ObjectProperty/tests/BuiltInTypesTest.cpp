/*
 * Pins the exact bytes that the built-in types write and checks what comes back when those bytes
 * are read. Most cases go through Encode and Decode, which pass one value through its registered
 * type and a fresh BitIterator. The flags given to both must agree, because the bytes do not tell
 * which form of count was used. Decode drops the result of Read, so the tests of damaged or short
 * input drive a BitIterator themselves and look at the result, at HasReadPastEnd and at the
 * untouched target.
 */
#include "Core/Common/ObjectProperty/BuiltInTypes.h"

#include <gtest/gtest.h>

#include <functional>

#include "Core/Common/ObjectProperty/Value.h"
#include "Core/Common/ObjectProperty/tests/ObjectModelTestSupport.h"

namespace {

using namespace objecttest;

// Changes how string counts are written: for "abc" the plain count is the two bytes 03 00, the
// compact one the single byte 06, which is 3 shifted left by one. SerializedBuffer keeps its
// four-byte count either way.
constexpr uint32_t kCompact = BitIterator::kCompactCounts;

// The written bits of a one-byte field; the bits above them keep whatever
// the writer's buffer held.
std::string LowBits(std::string bytes, int bits) {
    // For three bits the mask is 7, so the -4 of a bi3, 0xFC as a byte, becomes 04. The string
    // must hold at least one byte.
    bytes[0] = static_cast<char>(static_cast<uint8_t>(bytes[0]) & ((1u << bits) - 1));
    return bytes;
}

// The expected bytes are text in the form Hex produces: upper-case pairs with one space between
// them.
struct Golden {
    const char* name;
    std::function<std::string()> encode;
    const char* bytes;
};

TEST(BuiltInTypesTest, GoldenEncodings) {
    // The fraction cases show the rounding and the limits. 0.5 in a buf8 is 0.5 * 255 = 127.5, cut
    // to 127 (7F). Out-of-range input is limited first, so 2 in a bf4 stores the top step 15 and
    // -0.2 in a buf4 stores 0.
    const Golden goldens[] = {
        {"true then the char 0x41",
         [] {
             // Both values go to one writer, so the expected text also fixes that the char starts
             // on the second byte.
             BitIterator writer;
             const bool yes = true;
             const char letter = 0x41;
             TypeSerialized<bool>::Instance()->Write(writer, &yes);
             TypeSerialized<char>::Instance()->Write(writer, &letter);
             return Written(writer);
         },
         "01 41"},
        {"abc plain", [] { return Encode(std::string("abc")); }, "03 00 61 62 63"},
        {"abc compact", [] { return Encode(std::string("abc"), kCompact); }, "06 61 62 63"},
        {"empty wide string plain", [] { return Encode(std::wstring()); }, "00 00"},
        {"empty wide string compact", [] { return Encode(std::wstring(), kCompact); }, "00"},
        {"wide string", [] { return Encode(std::wstring(L"a\u00E9")); }, "02 00 61 00 E9 00"},
        {"wide character U+00E9", [] { return Encode(L'\u00E9'); }, "E9 00"},
        {"buffer plain", [] { return Encode(SerializedBuffer{"xyz"}); }, "03 00 00 00 78 79 7A"},
        {"buffer compact", [] { return Encode(SerializedBuffer{"xyz"}, kCompact); }, "03 00 00 00 78 79 7A"},
        {"int", [] { return Encode(-2); }, "FE FF FF FF"},
        {"unsigned __int64", [] { return Encode(uint64_t{0x0102030405060708}); }, "08 07 06 05 04 03 02 01"},
        {"float", [] { return Encode(1.0f); }, "00 00 80 3F"},
        {"gid", [] { return Encode(gid{42}); }, "2A 00 00 00 00 00 00 00"},
        {"Color in memory order", [] { return Encode(Color{0x11, 0x22, 0x33, 0x44}); }, "11 22 33 44"},
        {"Point<int>", [] { return Encode(Point<int>{1, -1}); }, "01 00 00 00 FF FF FF FF"},
        {"Quaternion w first", [] { return Encode(Quaternion{1, 0, 0, 0}); }, "00 00 80 3F 00 00 00 00 00 00 00 00 00 00 00 00"},
        {"a Value holding the int 5", [] { return Encode(Value(5)); }, "89 59 01 00 05 00 00 00"},
        {"an empty Value", [] { return Encode(Value()); }, "00 00 00 00"},
        {"bi3 -4 as its low bits", [] { return LowBits(Encode(bi3{-4}), 3); }, "04"},
        {"buf8 0.5 stores 127", [] { return Encode(buf8{0.5f}); }, "7F"},
        {"buf8 1 stores 255", [] { return Encode(buf8{1.0f}); }, "FF"},
        {"bf4 -1 stores 0", [] { return LowBits(Encode(bf4{-1.0f}), 4); }, "00"},
        {"bf4 2 stores 15", [] { return LowBits(Encode(bf4{2.0f}), 4); }, "0F"},
        {"buf4 -0.2 stores 0", [] { return LowBits(Encode(buf4{-0.2f}), 4); }, "00"},
    };
    for (const Golden& golden : goldens) {
        // The encoding runs inside the trace, so a failure names its case.
        SCOPED_TRACE(golden.name);
        EXPECT_EQ(Hex(golden.encode()), golden.bytes);
    }
}

// Signed bit fields read back in a symmetric range: -4 in a bi3 is stored as 100 but returns as
// -3, and the 24-bit pattern 0x800000 returns as -8388607, not -8388608. Unsigned fields keep the
// low bits, so 5 in a bui2 gives 5 & 3 = 1.
TEST(BuiltInTypesTest, BitFieldsAndFractionsReadBackLimited) {
    EXPECT_EQ(Decode<bi3>(Encode(bi3{-4})).value, -3);
    EXPECT_EQ(Decode<bi3>(Encode(bi3{3})).value, 3);
    EXPECT_EQ(Decode<bi2>(Encode(bi2{-2})).value, -1);
    EXPECT_EQ(Decode<bui2>(Encode(bui2{5})).value, 1u);
    EXPECT_EQ(Decode<s24>(Encode(s24{0x800000})).value, -8388607);
    EXPECT_EQ(Decode<u24>(Encode(u24{0xFFFFFF})).value, 0xFFFFFFu);
    // The stored 127 comes back as 127 / 255, so 0.5 does not survive exactly, while both ends of
    // the range do.
    EXPECT_EQ(Decode<buf8>(Encode(buf8{0.5f})).value, 0.49803925f);
    EXPECT_EQ(Decode<buf8>(Encode(buf8{1.0f})).value, 1.0f);
    EXPECT_EQ(Decode<bf4>(Encode(bf4{-1.0f})).value, -1.0f);
    EXPECT_EQ(Decode<bf4>(Encode(bf4{2.0f})).value, 1.0f);
    // One step of a bf16 is 2 / 65535, about 3.05e-5, so the tolerance allows just over one step.
    EXPECT_NEAR(Decode<bf16>(Encode(bf16{0.25f})).value, 0.25f, 3.1e-5f);
}

TEST(BuiltInTypesTest, ValuesRoundTripInBothForms) {
    for (const uint32_t flags : {0u, kCompact}) {
        SCOPED_TRACE(flags);
        // A length of 300 doubles to 600 in the compact form and no longer fits one byte, so the
        // longer compact count is covered too.
        const std::string text(300, 'q');
        EXPECT_EQ(Decode<std::string>(Encode(text, flags), flags), text);
        // The surrogate pair has to pass as two separate 16-bit units.
        const std::wstring wide = L"\u00E9t\u00E9 \xD83D\xDE00";
        EXPECT_EQ(Decode<std::wstring>(Encode(wide, flags), flags), wide);
        EXPECT_EQ(Decode<wchar_t>(Encode(L'\xFFFF', flags), flags), L'\xFFFF');
        EXPECT_EQ(Decode<double>(Encode(-0.1, flags), flags), -0.1);
        EXPECT_EQ(Decode<int64_t>(Encode(int64_t{-5}, flags), flags), -5);
        const Matrix3x3 matrix{{1, 2, 3, 4, 5, 6, 7, 8, 9}};
        EXPECT_EQ(Decode<Matrix3x3>(Encode(matrix, flags), flags).m[8], 9.0f);
        const Rect<int> rect{-1, 2, -3, 4};
        EXPECT_EQ(Decode<Rect<int>>(Encode(rect, flags), flags).right, -3);
        EXPECT_EQ(Decode<Value>(Encode(Value(std::string("v")), flags), flags).As<std::string>(), "v");
    }
}

// A count larger than the remaining input must be refused before the target grows to hold it.
TEST(BuiltInTypesTest, DamagedCountsFailWithoutAllocating) {
    struct Damaged {
        const char* name;
        std::string bytes;
        uint32_t flags;
    };
    // The literals are split because "abc" would otherwise be taken as more hexadecimal digits of
    // the escape. The compact count is 0xFFFFFFFF shifted right by one, 0x7FFFFFFF.
    const Damaged cases[] = {
        {"plain 0xFFFF", std::string("\xFF\xFF" "abc", 5), 0},
        {"compact 0x7FFFFFFF", std::string("\xFF\xFF\xFF\xFF" "abc", 7), kCompact},
    };
    for (const Damaged& damaged : cases) {
        SCOPED_TRACE(damaged.name);
        std::string copy = damaged.bytes;
        {
            BitIterator reader(copy.data(), static_cast<int32_t>(copy.size()), 0, 0, damaged.flags);
            std::string text;
            // An empty string may already have some capacity, so the check is against the value
            // before the read and not against zero.
            const size_t capacity = text.capacity();
            EXPECT_FALSE(TypeSerialized<std::string>::Instance()->Read(reader, &text));
            EXPECT_TRUE(reader.HasReadPastEnd());
            EXPECT_EQ(text.capacity(), capacity);
        }
        {
            BitIterator reader(copy.data(), static_cast<int32_t>(copy.size()), 0, 0, damaged.flags);
            std::wstring wide;
            EXPECT_FALSE(TypeSerialized<std::wstring>::Instance()->Read(reader, &wide));
            EXPECT_TRUE(reader.HasReadPastEnd());
            EXPECT_TRUE(wide.empty());
        }
    }
    // The buffer's count is four bytes, low byte first, so these read as 0x7FFFFFFF with only
    // three bytes behind them.
    std::string buffer("\xFF\xFF\xFF\x7F" "abc", 7);
    BitIterator reader(buffer.data(), 7, 0, 0, 0);
    SerializedBuffer bytes;
    EXPECT_FALSE(TypeSerialized<SerializedBuffer>::Instance()->Read(reader, &bytes));
    EXPECT_TRUE(reader.HasReadPastEnd());
    EXPECT_TRUE(bytes.bytes.empty());
}

// A plain count has two bytes and ends at 65535. One character more makes Write fail, which Encode
// reports as "(refused)"; the longest accepted string takes 65535 + 2 = 65537 bytes. The compact
// form carries 65536.
TEST(BuiltInTypesTest, PlainCountsRefuseLongStrings) {
    EXPECT_EQ(Encode(std::string(65536, 'x')), "(refused)");
    EXPECT_EQ(Encode(std::wstring(65536, L'x')), "(refused)");
    EXPECT_EQ(Encode(std::string(65535, 'x')).size(), 65537u);
    const std::string compact = Encode(std::string(65536, 'x'), kCompact);
    EXPECT_EQ(Decode<std::string>(compact, kCompact).size(), 65536u);
}

// With no input left, Read still returns true and the target keeps its value. The true result
// therefore does not show that a value arrived; the starting values 2 and 7 do.
TEST(BuiltInTypesTest, ShortReadsLeaveBitFieldsAlone) {
    bi3 field{2};
    uint8_t one = 0;
    BitIterator reader(&one, 1, 0, 0, 0);
    ASSERT_EQ(reader.ReadBytes(&one, 1), 1);  // the cursor now sits past the end
    EXPECT_TRUE(TypeSerialized<bi3>::Instance()->Read(reader, &field));
    EXPECT_EQ(field.value, 2);
    EXPECT_FALSE(reader.HasReadPastEnd());
    int number = 7;
    EXPECT_TRUE(TypeSerialized<int>::Instance()->Read(reader, &number));
    EXPECT_EQ(number, 7);
}

// A pointer type can be found by name and asked about, but its Write returns false.
TEST(BuiltInTypesTest, PointerTypesHaveNoEncoding) {
    Type* type = TypeSerialized<char*>::Instance();
    EXPECT_TRUE(type->IsPointer());
    EXPECT_EQ(type->GetName(), "char*");
    const char* text = "x";
    BitIterator writer;
    EXPECT_FALSE(type->Write(writer, &text));
    EXPECT_EQ(Type::Find("wchar_t*"), TypeSerialized<wchar_t*>::Instance());
    // The standard string classes' run-time names are placeholders.
    Type* placeholder = Type::Find("class std::basic_string<char,struct std::char_traits<char>,class std::allocator<char> >");
    // The calls below go through the pointer, so a failed lookup has to end the test here.
    ASSERT_NE(placeholder, nullptr);
    EXPECT_TRUE(placeholder->IsDeclaredOnly());
    EXPECT_EQ(placeholder->Allocate(), nullptr);
}

}  // namespace
