/*
 * Checks the tagged JSON text that carries calls, message names and lists, in which a value is an
 * array led by a type tag, such as ["i",1] for an int. Good payloads are decoded and compared
 * through Show, which turns a list into one line of text; Nested and ManyValues build payloads on
 * either side of the depth and count limits. Refused payloads must also leave the caller's outputs
 * as they were. The last test encodes a list and decodes it again, so both directions have to
 * agree.
 */
#include "Platform/BrowserEngine/TaggedPayload.h"
#include "Platform/BrowserEngine/tests/Utf16Units.h"

#include <gtest/gtest.h>

#include <cmath>

namespace qvbrowser {
namespace {

// A list as readable text: i:1 d:2.5 b:1 s:"t" o [..]; strings as their
// UTF-16 units in hex when not ASCII.
std::string Show(const CefListValue& list) {
    // Recurses into inner lists, so brackets mirror the nesting: an int beside a list holding a
    // null shows as [i:1 [o]].
    std::string out = "[";
    for (size_t i = 0; i < list.GetSize(); ++i) {
        if (i > 0) out += " ";
        switch (list.GetType(i)) {
            case VTYPE_NULL: out += "o"; break;
            case VTYPE_BOOL: out += list.GetBool(i) ? "b:1" : "b:0"; break;
            case VTYPE_INT: out += "i:" + std::to_string(list.GetInt(i)); break;
            case VTYPE_DOUBLE: {
                const double d = list.GetDouble(i);
                char text[40];
                // Seventeen significant digits tell any two different finite doubles apart, so
                // equal text means equal values; 0.1 shows as 0.10000000000000001.
                std::snprintf(text, sizeof text, "d:%.17g", d);  // shows -0 as such
                out += text;
                break;
            }
            case VTYPE_STRING: {
                out += "s:\"" + qvtest::Utf16Units(list.GetString(i).ToWString()) + "\"";
                break;
            }
            case VTYPE_LIST: out += Show(*list.GetList(i)); break;
            default: out += "?"; break;
        }
    }
    return out + "]";
}

TEST(TaggedPayloadTest, DecodesTheGoldenCall) {
    // As Chromium's JSON.stringify wrote it for
    // sendMessage("PatcherCommand", [1, 2.5, true, "t", null, {}, [3, ["s"]]]).
    const std::string golden =
        R"({"f":"sendMessage","a":[["s","PatcherCommand"],["a",["i",1],["d","2.5"],["b",true],["s","t"],["o"],["o"],)"
        R"(["a",["i",3],["a",["s","s"]]]]]})";
    std::wstring name;
    CefRefPtr<CefListValue> arguments;
    ASSERT_TRUE(DecodeCall(golden, &name, &arguments));
    EXPECT_EQ(name, L"sendMessage");
    // The outermost brackets are the argument list itself. Both null and {} were written as ["o"],
    // so both come back as null.
    EXPECT_EQ(Show(*arguments), R"([s:"PatcherCommand" [i:1 d:2.5 b:1 s:"t" o o [i:3 [s:"s"]]]])");
}

TEST(TaggedPayloadTest, DecodesEachElementAsAPageWritesIt) {
    struct Case {
        const char* element;
        const char* shown;
    };
    for (const Case& c : {Case{R"(["i",2147483647])", "[i:2147483647]"}, Case{R"(["d","2147483648"])", "[d:2147483648]"},
                          Case{R"(["i",-2147483648])", "[i:-2147483648]"}, Case{R"(["d","-0"])", "[d:-0]"},
                          Case{R"(["d","NaN"])", "[d:nan]"}, Case{R"(["d","Infinity"])", "[d:inf]"},
                          Case{R"(["d","-Infinity"])", "[d:-inf]"}, Case{R"(["d","1e+21"])", "[d:1e+21]"},
                          Case{R"(["o"])", "[o]"}, Case{R"(["b",false])", "[b:0]"}, Case{R"(["a"])", "[[]]"},
                          Case{R"( [ "s" , "a\"b\\c\n\u0041" ] )", R"([s:"a"b\c<000A>A"])"}}) {
        SCOPED_TRACE(c.element);
        std::wstring name;
        CefRefPtr<CefListValue> arguments;
        // The element becomes the only argument of a call, which is why the expected texts have an
        // outer pair of brackets: ["a"], an empty list, shows as [[]].
        ASSERT_TRUE(DecodeCall(std::string(R"({"f":"x","a":[)") + c.element + "]}", &name, &arguments));
        EXPECT_EQ(Show(*arguments), c.shown);
    }
}

TEST(TaggedPayloadTest, TextsStayUtf16WithLoneSurrogates) {
    // U+00FC and U+1F600 as UTF-8, a lone U+D800 escaped, as JSON.stringify writes them.
    std::wstring name;
    CefRefPtr<CefListValue> arguments;
    ASSERT_TRUE(DecodeCall("{\"f\":\"s\",\"a\":[[\"s\",\"\xC3\xBC\xF0\x9F\x98\x80\\ud800\"]]}", &name, &arguments));
    // U+1F600 must arrive as the two units D83D and DE00, even where wchar_t is wide enough to
    // hold it as one. The lone D800 must not be replaced or dropped.
    EXPECT_EQ(arguments->GetString(0).ToWString(), (std::wstring{wchar_t(0x00FC), wchar_t(0xD83D), wchar_t(0xDE00),
                                                                 wchar_t(0xD800)}));
}

// A message name keeps its UTF-16 units through the channel, lone
// surrogates included; anything but one JSON string is refused.
TEST(TaggedPayloadTest, MessageNamesTravelAsTheirUnits) {
    // Covers a lone high surrogate at the end and on its own, a lone low one at the start, and a
    // proper pair followed by characters that JSON has to escape.
    const std::wstring names[] = {
        L"PatcherCommand",
        {L'F', wchar_t(0x00FC), wchar_t(0xD800)},
        {wchar_t(0xD800)},
        {wchar_t(0xDC00), L'x'},
        {wchar_t(0xD83D), wchar_t(0xDE00), L'"', L'\\', L'\n'},
    };
    for (const std::wstring& name : names) {
        CefString decoded;
        ASSERT_TRUE(DecodeName(EncodeName(CefString(name)), &decoded));
        EXPECT_EQ(decoded.ToWString(), name);
    }
    // In turn: nothing, no quotes, no closing quote, two strings, a list, and an escape with three
    // hex digits. The preset "kept" shows that a refusal doesn't touch the output.
    for (const char* forged : {"", "x", "\"open", "\"a\" \"b\"", "[\"s\",\"x\"]", "\"\\ud80\""}) {
        CefString decoded(L"kept");
        EXPECT_FALSE(DecodeName(forged, &decoded)) << forged;
        EXPECT_EQ(decoded.ToWString(), L"kept");
    }
}

// Wraps one int in the given number of lists: Nested(1) gives {"f":"x","a":[["a",["i",1]]]}. The
// call's own argument array is not counted.
std::string Nested(int lists) {
    std::string text;
    for (int i = 0; i < lists; ++i) text += "[\"a\",";
    text += "[\"i\",1]";
    for (int i = 0; i < lists; ++i) text += "]";
    return R"({"f":"x","a":[)" + text + "]}";
}

// All values are nulls side by side, so the count limit is tested without depth: ManyValues(2) has
// "a":[["o"],["o"]].
std::string ManyValues(size_t count) {
    std::string text = R"({"f":"x","a":[)";
    for (size_t i = 0; i < count; ++i) text += (i ? "," : "") + std::string(R"(["o"])");
    return text + "]}";
}

TEST(TaggedPayloadTest, RefusesForgedAndOversizedPayloads) {
    struct Case {
        const char* name;
        std::string text;
        bool ok;
    };
    // The limits are pinned from both sides: 64 lists and 10000 values pass, one more of either
    // fails. The other refusals each bend one rule, for example a 1 where a bool belongs, or the
    // bytes ED A0 80, which would spell the surrogate D800 in UTF-8. An empty argument list is
    // allowed, but a missing one is not.
    const std::vector<Case> cases = {
        {"64 lists deep", Nested(64), true},
        {"65 lists deep", Nested(65), false},
        {"100000 lists deep", Nested(100000), false},
        {"10000 values", ManyValues(10000), true},
        {"10001 values", ManyValues(10001), false},
        {"2 MiB", R"({"f":"x","a":[["s",")" + std::string(size_t{2} << 20, 'x') + "\"]]}", false},
        {"unknown tag", R"({"f":"x","a":[["x",1]]})", false},
        {"no tag", R"({"f":"x","a":[[]]})", false},
        {"text without value", R"({"f":"x","a":[["s"]]})", false},
        {"two values", R"({"f":"x","a":[["s","a","b"]]})", false},
        {"bool as number", R"({"f":"x","a":[["b",1]]})", false},
        {"int too big", R"({"f":"x","a":[["i",2147483648]]})", false},
        {"int with fraction", R"({"f":"x","a":[["i",1.5]]})", false},
        {"int with leading zero", R"({"f":"x","a":[["i",01]]})", false},
        {"double not a number", R"({"f":"x","a":[["d","1x"]]})", false},
        {"double as number", R"({"f":"x","a":[["d",5]]})", false},
        {"null value", R"({"f":"x","a":[null]})", false},
        {"no name", R"({"a":[]})", false},
        {"no arguments", R"({"f":"x"})", false},
        {"name twice", R"({"f":"x","f":"y","a":[]})", false},
        {"other key", R"({"f":"x","a":[],"g":1})", false},
        {"after the end", R"({"f":"x","a":[]} x)", false},
        {"raw control", "{\"f\":\"x\x01\",\"a\":[]}", false},
        {"bad UTF-8", "{\"f\":\"x\xC3\",\"a\":[]}", false},
        {"surrogate as UTF-8", "{\"f\":\"\xED\xA0\x80\",\"a\":[]}", false},
        {"short escape", R"({"f":"\u12","a":[]})", false},
        {"no arguments given", R"({"f":"x","a":[]})", true},
        {"empty", "", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::wstring name = L"before";
        CefRefPtr<CefListValue> arguments;
        EXPECT_EQ(DecodeCall(c.text, &name, &arguments), c.ok);
        if (!c.ok) {
            // A refused call must leave no partial result, even when the fault comes after a valid
            // name.
            EXPECT_EQ(name, L"before");
            EXPECT_FALSE(arguments);
        }
    }
}

TEST(TaggedPayloadTest, EncodedListsDecodeToThemselves) {
    CefRefPtr<CefListValue> inner = CefListValue::Create();
    inner->SetString(0, std::wstring{L'q', wchar_t(0xDC00), L'"', L'\\', L'\n', wchar_t(0x00FC), wchar_t(0xD83D),
                                     wchar_t(0xDE00)});
    CefRefPtr<CefListValue> list = CefListValue::Create();
    list->SetNull(0);
    list->SetBool(1, true);
    // Written as a subtraction because 2147483648 does not fit an int, so negating it would give a
    // wider type.
    list->SetInt(2, -2147483647 - 1);
    list->SetDouble(3, -0.0);
    list->SetDouble(4, std::nan(""));
    list->SetDouble(5, 0.1);
    list->SetDouble(6, 1e21);
    list->SetList(7, inner);
    const std::string text = EncodeList(*list);
    const std::string start = R"(["a",["o"],["b",true],["i",-2147483648],["d","-0"],["d","NaN"],["d","0.1"],)";
    // Covers the first six elements only; 1e21 and the inner list are checked by the round trip
    // below.
    EXPECT_EQ(text.substr(0, start.size()), start);
    CefRefPtr<CefListValue> decoded;
    ASSERT_TRUE(DecodeList(text, &decoded));
    // Compared as text because NaN is unequal to itself, and -0.0 == 0.0 would hide a lost sign.
    EXPECT_EQ(Show(*decoded), Show(*list));
    EXPECT_EQ(EncodeList(*decoded), text);
    // Well formed as a single value, but the outermost value must be a list.
    EXPECT_FALSE(DecodeList(R"(["s","not a list"])", &decoded));
}

}  // namespace
}  // namespace qvbrowser
