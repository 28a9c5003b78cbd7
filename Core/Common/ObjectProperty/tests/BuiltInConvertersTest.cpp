/*
 * Pins the exact results of the built-in conversions, including clamping, wrapping and malformed
 * text, and the routes taken where a pair has no converter of its own. Cases run through Convert,
 * whose optional second argument is what the destination holds beforehand; this shows whether a
 * conversion overwrote it or left it alone.
 */
#include <gtest/gtest.h>

#include <functional>

#include "Core/Common/ObjectProperty/BuiltInTypes.h"
#include "Core/Common/ObjectProperty/tests/ObjectModelTestSupport.h"
#include "Platform/QVCommon/libLog/tests/LogTestSupport.h"

namespace {

using namespace objecttest;
using std::string;

struct Case {
    const char* name;
    std::function<void()> check;
};

// The trace puts the case name into each failure message. A failed ASSERT leaves only its own
// lambda, so later cases still run, whereas an exception, such as value() on an empty result, ends
// the whole loop.
void RunCases(const std::vector<Case>& cases) {
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        c.check();
    }
}

TEST(BuiltInConvertersTest, Cases) {
    RunCases({
        {"Color as text and back",
         [] {
             // In memory the bytes are 11 22 33 44, but the text starts with the last one, giving
             // 44112233.
             const Color color{0x11, 0x22, 0x33, 0x44};
             EXPECT_EQ(Convert<string>(color), "44112233");
             // Leading blanks, a plus sign, a 0x prefix in either case and trailing letters are
             // all accepted.
             for (const char* text : {"44112233", "0x44112233", "  +0X44112233zz"}) {
                 const Color back = Convert<Color>(string(text)).value();
                 EXPECT_EQ(Hex(string(reinterpret_cast<const char*>(&back), 4)), "11 22 33 44") << text;
             }
             // Text without a hex digit still succeeds and zeroes all four bytes, replacing 1, 2,
             // 3, 4.
             const Color none = Convert<Color>(string("zz"), Color{1, 2, 3, 4}).value();
             EXPECT_EQ(Hex(string(reinterpret_cast<const char*>(&none), 4)), "00 00 00 00");
             // Nine hex digits exceed 32 bits, so the result is the largest value instead of the
             // low digits.
             const Color longer = Convert<Color>(string("123456789")).value();
             EXPECT_EQ(Hex(string(reinterpret_cast<const char*>(&longer), 4)), "FF FF FF FF");
         }},
        {"the largest unsigned is written -1 and read back",
         [] {
             EXPECT_EQ(Convert<string>(4294967295u), "-1");
             EXPECT_EQ(Convert<unsigned int>(string("-1")), 4294967295u);
             // A minus sign negates modulo 2^32: 4294967296 - 4294967295 = 1. Without the sign, a
             // value that is too large stops at the maximum, as the next line shows.
             EXPECT_EQ(Convert<unsigned int>(string("-4294967295")), 1u);
             EXPECT_EQ(Convert<unsigned int>(string("4294967296")), 4294967295u);
             EXPECT_EQ(Convert<int>(string("4294967295")), 2147483647);
             // The lowest int is written as a subtraction because the literal 2147483648 does not
             // fit an int.
             EXPECT_EQ(Convert<int>(string("-9999999999")), -2147483647 - 1);
             EXPECT_EQ(Convert<int>(string("  -12abc")), -12);
         }},
        {"truth from text",
         [] {
             for (const char* text : {"TRUE", "Yes", "7"}) EXPECT_EQ(Convert<bool>(string(text)), true) << text;
             // Starting from true proves that false was written and not just left over.
             for (const char* text : {"false", "0", "", "no"}) EXPECT_EQ(Convert<bool>(string(text), true), false) << text;
         }},
        {"gid text",
         [] {
             EXPECT_EQ(Convert<gid>(string("GID:42"))->value, 42u);
             EXPECT_EQ(Convert<gid>(string("42"))->value, 42u);
             // The prefix is case-sensitive: the lower-case form yields 0 and overwrites the 9,
             // without reporting failure.
             EXPECT_EQ(Convert<gid>(string("gid:42"), gid{9})->value, 0u);
             EXPECT_EQ(Convert<string>(gid{42}), "GID:42");
             EXPECT_EQ(Convert<uint64_t>(string("x"), uint64_t{5}), 0u);
         }},
        {"bit-field clamps",
         [] {
             // Signed limits are symmetric, so the lowest value is -3 and not -4; likewise the s24
             // limit below is -(2^23 - 1) = -8388607.
             EXPECT_EQ(Convert<bi3>(-9)->value, -3);
             EXPECT_EQ(Convert<bi7>(100)->value, 63);
             EXPECT_EQ(Convert<s24>(-0x7FFFFFFF)->value, -8388607);
             EXPECT_EQ(Convert<bui2>(9u)->value, 3u);
             EXPECT_EQ(Convert<u24>(0x1000000u)->value, 0xFFFFFFu);
             EXPECT_EQ(Convert<int>(bi4{-7}), -7);
             EXPECT_EQ(Convert<float>(bui7{100}), 100.0f);
         }},
        {"unit clamps",
         [] {
             EXPECT_EQ(Convert<buf8>(1.5f)->value, 1.0f);
             EXPECT_EQ(Convert<buf8>(-0.2f)->value, 0.0f);
             EXPECT_EQ(Convert<bf8>(-3.0f)->value, -1.0f);
             EXPECT_EQ(Convert<bf16>(0.5f)->value, 0.5f);
         }},
        {"small integers from text keep their low bits",
         [] {
             // Unlike int, these types wrap: 300 - 256 = 44, and 65537 - 65536 = 1.
             EXPECT_EQ(Convert<unsigned char>(string("300")), 44);
             EXPECT_EQ(Convert<unsigned char>(string("256")), 0);
             EXPECT_EQ(Convert<unsigned char>(string("-1")), 255);
             EXPECT_EQ(Convert<unsigned short>(string("65537")), 1);
         }},
        {"a partly read triple keeps the rest",
         [] {
             // Reading stops at the x, so y and z keep 2 and 3 even though a valid 7 follows; the
             // conversion still counts as a success.
             const Vector3D vector = Convert<Vector3D>(string("9,x,7"), Vector3D{1, 2, 3}).value();
             EXPECT_EQ(vector.x, 9.0f);
             EXPECT_EQ(vector.y, 2.0f);
             EXPECT_EQ(vector.z, 3.0f);
             const Vector3D spaced = Convert<Vector3D>(string("4, 5, 6")).value();
             EXPECT_EQ(spaced.z, 6.0f);
             // A blank after a comma is skipped, but one before it ends the reading, so only x
             // changes.
             const Vector3D blank = Convert<Vector3D>(string("4 ,5,6"), Vector3D{1, 2, 3}).value();
             EXPECT_EQ(blank.x, 4.0f);
             EXPECT_EQ(blank.y, 2.0f);
         }},
        {"floating texts",
         [] {
             // A double is written with six fixed decimals, a float in a short form that turns to
             // an exponent for large values. The int case in Paths depends on that exponent.
             EXPECT_EQ(Convert<string>(0.1), "0.100000");
             EXPECT_EQ(Convert<string>(0.1f), "0.1");
             EXPECT_EQ(Convert<string>(15000000.0f), "1.5E+07");
             EXPECT_EQ(Convert<string>(Quaternion{1, 0, 0.5f, 0}), "1,0,0.5,0");
             EXPECT_EQ(Convert<double>(string("nope"), 3.0), 0.0);
             EXPECT_EQ(Convert<float>(string("2.5")), 2.5f);
         }},
        {"wide text",
         [] {
             EXPECT_EQ(Convert<std::wstring>(string("\xC3\xA9t\xC3\xA9")), std::wstring(L"\u00E9t\u00E9"));
             EXPECT_EQ(Convert<string>(std::wstring(L"\u00E9")), "\xC3\xA9");
             // The byte F8 cannot occur in UTF-8. Copy is called directly here because the
             // destination must be inspected after the failure.
             const string bad = "a\xF8";
             std::wstring kept = L"kept";
             EXPECT_FALSE(TypeCopy::Copy(&kept, TypeSerialized<std::wstring>::Instance(), &bad,
                                         TypeSerialized<string>::Instance()));
             EXPECT_EQ(kept, L"kept");
         }},
        {"one character into wchar_t",
         [] {
             logtest::LogCapture log;
             // Length is judged after decoding: "ab" is refused, while the two bytes C3 A9 form
             // one character and pass. Empty text gives the null character.
             EXPECT_EQ(Convert<wchar_t>(string("ab")), std::nullopt);
             EXPECT_EQ(Convert<wchar_t>(string(""), L'x'), L'\0');
             EXPECT_EQ(Convert<wchar_t>(string("\xC3\xA9")), L'\u00E9');
             const auto entries = log.Entries();
             // Stops the case before entries[0] would be read from an empty list.
             ASSERT_GE(entries.size(), 1u);
             EXPECT_EQ(entries[0],
                       "140 CopyWchar_tStri CopyWchar_tString::Copy: Can't copy std::string of length != 1 (ab) to "
                       "wchar_t");
         }},
        {"C strings",
         [] {
             // A null C string converts to empty text and replaces the "x".
             char* none = nullptr;
             EXPECT_EQ(Convert<string>(none, string("x")), "");
             const string text = "abc";
             // The pointer refers to the characters of text itself, not to a copy, so it is valid
             // only while text lives unchanged.
             char* pointer = Convert<char*>(text).value();
             EXPECT_EQ(pointer, text.c_str());
         }},
        {"buffers",
         [] {
             // The explicit length keeps the embedded zero byte; built from the literal alone, the
             // string would end after "a".
             EXPECT_EQ(Convert<string>(SerializedBuffer{string("a\0b", 3)}), string("a\0b", 3));
             EXPECT_EQ(Convert<SerializedBuffer>(string("xy"))->bytes, "xy");
         }},
    });
}

TEST(BuiltInConvertersTest, Paths) {
    RunCases({
        {"bool to text through unsigned char and unsigned int",
         [] {
             EXPECT_EQ(Convert<string>(true), "1");
             std::vector<int32_t> path;
             ASSERT_TRUE(TypeCopy::FindPath(TypeSerialized<string>::Instance(), TypeSerialized<bool>::Instance(), path));
             // The path leaves out the source, so three entries mean three conversions.
             EXPECT_EQ(path, (std::vector<int32_t>{TypeId<unsigned char>(), TypeId<unsigned int>(), TypeId<string>()}));
         }},
        {"float to int through text",
         [] {
             EXPECT_EQ(Convert<int>(2.5f), 2);
             // The float becomes "1.5E+07" on the way, and reading an int stops at the point,
             // leaving 1.
             EXPECT_EQ(Convert<int>(15000000.0f), 1);
         }},
        {"gid to int is 0", [] { EXPECT_EQ(Convert<int>(gid{42}, 5), 0); }},
        {"int to bool through unsigned char", [] { EXPECT_EQ(Convert<bool>(256, true), false); }},
        {"int to float through double", [] { EXPECT_EQ(Convert<float>(7), 7.0f); }},
        {"Vector3D to Euler through text",
         [] {
             // The text in between is "1,2.5,-3", which both triple types share.
             const Euler euler = Convert<Euler>(Vector3D{1, 2.5f, -3}).value();
             EXPECT_EQ(euler.x, 1.0f);
             EXPECT_EQ(euler.y, 2.5f);
             EXPECT_EQ(euler.z, -3.0f);
         }},
        {"text to a wide pointer is refused",
         [] {
             // The wide string would exist only as an intermediate value, freed before Copy
             // returns, and the pointer would dangle. A direct conversion from std::wstring is
             // registered, as the next test checks.
             logtest::LogCapture log;
             wchar_t* pointer = nullptr;
             EXPECT_EQ(Convert<wchar_t*>(string("abc"), pointer), std::nullopt);
             ASSERT_EQ(log.Entries().size(), 1u);
             EXPECT_EQ(log.Entries()[0],
                       "120 TYPECOPY TypeCopy::Copy: Refusing to convert (std::string) to (wchar_t*): the pointer "
                       "would point into a temporary");
         }},
    });
}

TEST(BuiltInConvertersTest, EveryBuiltInPairIsRegistered) {
    RegisterTypeCopies();
    EXPECT_NE(TypeCopy::Find(TypeId<string>(), TypeId<SerializedBuffer>()), nullptr);
    EXPECT_NE(TypeCopy::Find(TypeId<float>(), TypeId<bui7>()), nullptr);
    // Find sees only direct converters, so null here does not mean that no route exists.
    EXPECT_EQ(TypeCopy::Find(TypeId<unsigned int>(), TypeId<bui7>()), nullptr);
    EXPECT_NE(TypeCopy::Find(TypeId<wchar_t*>(), TypeId<std::wstring>()), nullptr);
    EXPECT_EQ(TypeCopy::Find(TypeId<Value>(), TypeId<Value>()), nullptr);
}

}  // namespace
