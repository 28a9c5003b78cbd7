// VARIANT values: copies, clears, texts by their length prefix, and the
// conversions of VariantChangeType over every type it serves, each expected
// value worked out by hand from the documented rules.

#include "Platform/WinCompat/com/OleAuto.h"
#include "Testing/TestControl/TestControl.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <string>

namespace {

// The tag is set before fill stores the payload. The struct is returned by plain copy, so a text
// or reference placed in it passes to the caller, who must clear it.
VARIANT Make(VARTYPE type, const std::function<void(VARIANT&)>& fill)
{
    VARIANT v;
    VariantInit(&v);
    v.vt = type;
    fill(v);
    return v;
}
VARIANT I4(LONG value) { return Make(VT_I4, [=](VARIANT& v) { v.lVal = value; }); }
VARIANT R8(double value) { return Make(VT_R8, [=](VARIANT& v) { v.dblVal = value; }); }
// Allocates a text that the receiver must free, normally through VariantClear. The copy ends at
// the first zero, so texts with inner zeros need SysAllocStringLen.
VARIANT Text(const wchar_t* text) { return Make(VT_BSTR, [=](VARIANT& v) { v.bstrVal = SysAllocString(text); }); }

// "TYPE:value" for the types the table expects.
std::string Describe(const VARIANT& v)
{
    char buffer[160];
    switch (v.vt) {
    case VT_EMPTY: return "EMPTY";
    case VT_NULL: return "NULL";
    case VT_I1: std::snprintf(buffer, sizeof buffer, "I1:%d", v.cVal); break;
    case VT_UI1: std::snprintf(buffer, sizeof buffer, "UI1:%u", v.bVal); break;
    case VT_I2: std::snprintf(buffer, sizeof buffer, "I2:%d", v.iVal); break;
    case VT_UI2: std::snprintf(buffer, sizeof buffer, "UI2:%u", v.uiVal); break;
    case VT_I4: std::snprintf(buffer, sizeof buffer, "I4:%d", static_cast<int>(v.lVal)); break;
    case VT_INT: std::snprintf(buffer, sizeof buffer, "INT:%d", v.intVal); break;
    case VT_UI4: std::snprintf(buffer, sizeof buffer, "UI4:%u", static_cast<unsigned>(v.ulVal)); break;
    case VT_I8: std::snprintf(buffer, sizeof buffer, "I8:%lld", static_cast<long long>(v.llVal)); break;
    case VT_UI8: std::snprintf(buffer, sizeof buffer, "UI8:%llu", static_cast<unsigned long long>(v.ullVal)); break;
    // Nine significant digits identify a float exactly and seventeen a double, so a result that is
    // off by its last bit gives a different description.
    case VT_R4: std::snprintf(buffer, sizeof buffer, "R4:%.9g", static_cast<double>(v.fltVal)); break;
    case VT_R8: std::snprintf(buffer, sizeof buffer, "R8:%.17g", v.dblVal); break;
    case VT_DATE: std::snprintf(buffer, sizeof buffer, "DATE:%.17g", v.date); break;
    // Shows the stored integer, which is the amount times 10000: a currency value of 1.5 reads
    // CY:15000.
    case VT_CY: std::snprintf(buffer, sizeof buffer, "CY:%lld", static_cast<long long>(v.cyVal.int64)); break;
    case VT_BOOL: std::snprintf(buffer, sizeof buffer, "BOOL:%d", v.boolVal); break;
    case VT_ERROR: std::snprintf(buffer, sizeof buffer, "ERROR:%08X", static_cast<unsigned>(v.scode)); break;
    case VT_BSTR: {
        std::string text = "BSTR:";
        // Runs to the prefix length and not to the first zero, so inner zeros stay in the
        // description. Each unit is narrowed to one char, which suits the ASCII texts of the
        // table.
        for (UINT i = 0; i < SysStringLen(v.bstrVal); ++i) text += static_cast<char>(v.bstrVal[i]);
        return text;
    }
    // An address changes from run to run, so the description tells only whether a pointer is
    // present.
    case VT_DISPATCH: return v.pdispVal ? "DISPATCH:object" : "DISPATCH:null";
    case VT_UNKNOWN: return v.punkVal ? "UNKNOWN:object" : "UNKNOWN:null";
    default: std::snprintf(buffer, sizeof buffer, "vt %u", v.vt); break;
    }
    return buffer;
}

using ValueObject = testcontrol::CountedDispatch;  // its value property is 7

// Runs a table of conversions, each into a fresh result. Both sides are compared as the strings
// Describe builds, so one check covers the type tag and the value together. Texts and references
// are counted or freed by the end, which makes the table a test of ownership too.
TEST(VariantChangeTypeTest, EveryServedTypeConvertsByTheDocumentedRules)
{
    ValueObject object;
    LONG referenced = -300;
    BSTR shortPrefix = SysAllocStringLen(L"42", 1);  // "4" by its prefix, "42" up to its zero
    // Four units: '4', a zero, a blank and '2'. A reader that stopped at the zero would return 4,
    // while the table expects a type mismatch for the whole text.
    BSTR innerZero = SysAllocStringLen(L"4\0 2", 4);
    // One case: the value to convert, the target type, the flags passed on, and the outcome. The
    // source is held by value and owns its text or reference until the loop clears it.
    struct Row {
        VARIANT source;
        VARTYPE type;
        USHORT flags;
        HRESULT hr;
        std::string expected;  // when hr is S_OK
    };
    // Some expected values worked through: 40000 is above 32767, so VT_I2 overflows. 2147483647.5
    // lies halfway and rounds to the even 2147483648, one above the VT_I4 range, while .4 rounds
    // down and fits. 1.23456 as currency is 12345.6 ten-thousandths, so 12346. 1e16 would need
    // 1e20 of them, more than 64 bits hold. For the date -1.25 the whole part goes back one day
    // from 30 December, and the fraction still counts forward from midnight, a quarter day being
    // 6:00 AM.
    Row rows[] = {
        // Integers: ranges of each width, signed and unsigned.
        {I4(42), VT_I2, 0, S_OK, "I2:42"},
        {I4(40000), VT_I2, 0, DISP_E_OVERFLOW, ""},
        {I4(-128), VT_I1, 0, S_OK, "I1:-128"},
        {I4(-129), VT_I1, 0, DISP_E_OVERFLOW, ""},
        {I4(255), VT_UI1, 0, S_OK, "UI1:255"},
        {I4(256), VT_UI1, 0, DISP_E_OVERFLOW, ""},
        {I4(-1), VT_UI4, 0, DISP_E_OVERFLOW, ""},
        {Make(VT_UI2, [](VARIANT& v) { v.uiVal = 65535; }), VT_I2, 0, DISP_E_OVERFLOW, ""},
        {Make(VT_UI4, [](VARIANT& v) { v.ulVal = 4000000000u; }), VT_I8, 0, S_OK, "I8:4000000000"},
        {Make(VT_I8, [](VARIANT& v) { v.llVal = -1; }), VT_UI8, 0, DISP_E_OVERFLOW, ""},
        {Make(VT_I8, [](VARIANT& v) { v.llVal = 1ll << 40; }), VT_R8, 0, S_OK, "R8:1099511627776"},
        {I4(65535), VT_UI2, 0, S_OK, "UI2:65535"},
        {I4(-5), VT_INT, 0, S_OK, "INT:-5"},
        // Floating values round half to even.
        {R8(2.5), VT_I4, 0, S_OK, "I4:2"},
        {R8(3.5), VT_I4, 0, S_OK, "I4:4"},
        {R8(-2.5), VT_I4, 0, S_OK, "I4:-2"},
        {R8(2.4999), VT_I1, 0, S_OK, "I1:2"},
        {R8(2147483647.4), VT_I4, 0, S_OK, "I4:2147483647"},
        {R8(2147483647.5), VT_I4, 0, DISP_E_OVERFLOW, ""},
        {R8(1e40), VT_R4, 0, DISP_E_OVERFLOW, ""},
        {R8(0.5), VT_R4, 0, S_OK, "R4:0.5"},
        // Texts to numbers: blanks around, sign, point and exponent.
        {Text(L"42"), VT_I4, 0, S_OK, "I4:42"},
        {Text(L" -17 "), VT_I2, 0, S_OK, "I2:-17"},
        {Text(L"1e3"), VT_I4, 0, S_OK, "I4:1000"},
        {Text(L"2.5"), VT_I4, 0, S_OK, "I4:2"},
        {Text(L"4x"), VT_I4, 0, DISP_E_TYPEMISMATCH, ""},
        {Text(L""), VT_I4, 0, DISP_E_TYPEMISMATCH, ""},
        {Text(L"-"), VT_R8, 0, DISP_E_TYPEMISMATCH, ""},
        {Text(L"99999999999"), VT_I4, 0, DISP_E_OVERFLOW, ""},
        {Text(L"9223372036854775807"), VT_I8, 0, S_OK, "I8:9223372036854775807"},
        {Text(L"18446744073709551615"), VT_UI8, 0, S_OK, "UI8:18446744073709551615"},
        {Text(L"18446744073709551616"), VT_UI8, 0, DISP_E_OVERFLOW, ""},
        {Text(L"0.25"), VT_R8, 0, S_OK, "R8:0.25"},
        {Make(VT_BSTR, [&](VARIANT& v) { v.bstrVal = shortPrefix; }), VT_I4, 0, S_OK, "I4:4"},
        {Make(VT_BSTR, [&](VARIANT& v) { v.bstrVal = innerZero; }), VT_I4, 0, DISP_E_TYPEMISMATCH, ""},
        // Booleans: true is -1, all bits in an unsigned type.
        {Make(VT_BOOL, [](VARIANT& v) { v.boolVal = VARIANT_TRUE; }), VT_I4, 0, S_OK, "I4:-1"},
        {Make(VT_BOOL, [](VARIANT& v) { v.boolVal = VARIANT_TRUE; }), VT_INT, 0, S_OK, "INT:-1"},
        {Make(VT_BOOL, [](VARIANT& v) { v.boolVal = VARIANT_TRUE; }), VT_UI1, 0, S_OK, "UI1:255"},
        {Make(VT_BOOL, [](VARIANT& v) { v.boolVal = VARIANT_FALSE; }), VT_R8, 0, S_OK, "R8:0"},
        {I4(7), VT_BOOL, 0, S_OK, "BOOL:-1"},
        {R8(0.0), VT_BOOL, 0, S_OK, "BOOL:0"},
        {Text(L"true"), VT_BOOL, 0, S_OK, "BOOL:-1"},
        {Text(L"False"), VT_BOOL, 0, S_OK, "BOOL:0"},
        {Text(L"0"), VT_BOOL, 0, S_OK, "BOOL:0"},
        {Text(L"yes"), VT_BOOL, 0, DISP_E_TYPEMISMATCH, ""},
        {Make(VT_BOOL, [](VARIANT& v) { v.boolVal = VARIANT_TRUE; }), VT_BSTR, 0, S_OK, "BSTR:-1"},
        {Make(VT_BOOL, [](VARIANT& v) { v.boolVal = VARIANT_TRUE; }), VT_BSTR, VARIANT_ALPHABOOL, S_OK, "BSTR:True"},
        // Numbers to text: 15 significant digits for R8, 7 for R4.
        {I4(-42), VT_BSTR, 0, S_OK, "BSTR:-42"},
        {R8(2.5), VT_BSTR, 0, S_OK, "BSTR:2.5"},
        {R8(0.1), VT_BSTR, 0, S_OK, "BSTR:0.1"},
        {R8(1e20), VT_BSTR, 0, S_OK, "BSTR:1E+20"},
        {R8(1.0 / 3.0), VT_BSTR, 0, S_OK, "BSTR:0.333333333333333"},
        {Make(VT_R4, [](VARIANT& v) { v.fltVal = 1.1f; }), VT_BSTR, 0, S_OK, "BSTR:1.1"},
        // Currency: four decimals, half to even.
        {Make(VT_CY, [](VARIANT& v) { v.cyVal.int64 = 15000; }), VT_BSTR, 0, S_OK, "BSTR:1.5"},
        {Make(VT_CY, [](VARIANT& v) { v.cyVal.int64 = -1; }), VT_BSTR, 0, S_OK, "BSTR:-0.0001"},
        {Make(VT_CY, [](VARIANT& v) { v.cyVal.int64 = 25000; }), VT_I4, 0, S_OK, "I4:2"},
        {Make(VT_CY, [](VARIANT& v) { v.cyVal.int64 = 35000; }), VT_I4, 0, S_OK, "I4:4"},
        {Make(VT_CY, [](VARIANT& v) { v.cyVal.int64 = 15000; }), VT_R8, 0, S_OK, "R8:1.5"},
        {R8(1.23456), VT_CY, 0, S_OK, "CY:12346"},
        {Text(L"12.34"), VT_CY, 0, S_OK, "CY:123400"},
        {I4(3), VT_CY, 0, S_OK, "CY:30000"},
        {R8(1e16), VT_CY, 0, DISP_E_OVERFLOW, ""},
        // Dates: days since 30 December 1899, the time as the fraction.
        {Make(VT_DATE, [](VARIANT& v) { v.date = 0; }), VT_BSTR, 0, S_OK, "BSTR:12:00:00 AM"},
        {Make(VT_DATE, [](VARIANT& v) { v.date = 1; }), VT_BSTR, 0, S_OK, "BSTR:12/31/1899"},
        {Make(VT_DATE, [](VARIANT& v) { v.date = 36526.5; }), VT_BSTR, 0, S_OK, "BSTR:1/1/2000 12:00:00 PM"},
        {Make(VT_DATE, [](VARIANT& v) { v.date = -1.25; }), VT_BSTR, 0, S_OK, "BSTR:12/29/1899 6:00:00 AM"},
        {Text(L"1/1/2000"), VT_DATE, 0, S_OK, "DATE:36526"},
        {Text(L"2000-01-01 18:00"), VT_DATE, 0, S_OK, "DATE:36526.75"},
        {Text(L"2/30/2000"), VT_DATE, 0, DISP_E_TYPEMISMATCH, ""},
        {Make(VT_DATE, [](VARIANT& v) { v.date = 36526.75; }), VT_R8, 0, S_OK, "R8:36526.75"},
        {Make(VT_DATE, [](VARIANT& v) { v.date = 36526.75; }), VT_I4, 0, S_OK, "I4:36527"},
        {R8(3e6), VT_DATE, 0, DISP_E_OVERFLOW, ""},
        // Empty converts to zero and the empty text; null to nothing else.
        {Make(VT_EMPTY, [](VARIANT&) {}), VT_I4, 0, S_OK, "I4:0"},
        {Make(VT_EMPTY, [](VARIANT&) {}), VT_BSTR, 0, S_OK, "BSTR:"},
        {Make(VT_NULL, [](VARIANT&) {}), VT_I4, 0, DISP_E_TYPEMISMATCH, ""},
        {Make(VT_NULL, [](VARIANT&) {}), VT_BSTR, 0, DISP_E_TYPEMISMATCH, ""},
        {I4(5), VT_EMPTY, 0, S_OK, "EMPTY"},
        // Error codes come only from integers and go nowhere else.
        {I4(-2147352573), VT_ERROR, 0, S_OK, "ERROR:80020003"},
        {Make(VT_ERROR, [](VARIANT& v) { v.scode = 1; }), VT_I4, 0, DISP_E_TYPEMISMATCH, ""},
        {Text(L"1"), VT_ERROR, 0, DISP_E_TYPEMISMATCH, ""},
        // Objects: the value property of a dispatch object, interfaces by query.
        {I4(1), VT_DISPATCH, 0, DISP_E_TYPEMISMATCH, ""},
        {Make(VT_EMPTY, [](VARIANT&) {}), VT_DISPATCH, 0, S_OK, "DISPATCH:null"},
        {Make(VT_DISPATCH, [&](VARIANT& v) { v.pdispVal = &object, object.AddRef(); }), VT_I4, 0, S_OK, "I4:7"},
        {Make(VT_DISPATCH, [&](VARIANT& v) { v.pdispVal = &object, object.AddRef(); }), VT_BSTR, VARIANT_NOVALUEPROP,
         DISP_E_TYPEMISMATCH, ""},
        {Make(VT_UNKNOWN, [&](VARIANT& v) { v.punkVal = &object, object.AddRef(); }), VT_DISPATCH, 0, S_OK,
         "DISPATCH:object"},
        {Make(VT_UNKNOWN, [&](VARIANT& v) { v.punkVal = &object, object.AddRef(); }), VT_I4, 0, DISP_E_TYPEMISMATCH,
         ""},
        // By-reference sources are read through their pointer.
        {Make(VT_BYREF | VT_I4, [&](VARIANT& v) { v.plVal = &referenced; }), VT_I2, 0, S_OK, "I2:-300"},
        // Types this layer does not serve.
        {Make(VT_DECIMAL, [](VARIANT&) {}), VT_I4, 0, DISP_E_BADVARTYPE, ""},
        {I4(1), VT_RECORD, 0, DISP_E_BADVARTYPE, ""},
        {I4(1), VT_BYREF | VT_I4, 0, DISP_E_TYPEMISMATCH, ""},
    };
    for (Row& row : rows) {
        // Taken before the conversion and before the source is cleared, since the messages below
        // need its value. By-reference and unserved types appear by their number.
        const std::string what = Describe(row.source) + " to vt " + std::to_string(row.type);
        VARIANT result;
        // The result starts empty, so finding VT_EMPTY after a refused conversion shows that
        // nothing was stored in it.
        VariantInit(&result);
        EXPECT_EQ(VariantChangeType(&result, &row.source, row.flags, row.type), row.hr) << what;
        if (row.hr == S_OK) {
            EXPECT_EQ(Describe(result), row.expected) << what;
        } else {
            EXPECT_EQ(result.vt, VT_EMPTY) << what << ": the destination is left alone";
        }
        // Frees a converted text or gives back a converted interface. Without it the reference
        // count checked at the end would be too high.
        EXPECT_EQ(VariantClear(&result), S_OK);
        // The two prepared texts are freed by hand after the loop, so clearing their rows here
        // would free them twice. The VT_DECIMAL row owns nothing and has a type this layer does
        // not serve.
        if (row.source.vt != VT_DECIMAL && (row.source.bstrVal != shortPrefix && row.source.bstrVal != innerZero)) {
            EXPECT_EQ(VariantClear(&row.source), S_OK) << what;
        }
    }
    SysFreeString(shortPrefix);
    SysFreeString(innerZero);
    // Four rows add a reference to the object, and the conversion from unknown to dispatch yields
    // a result holding one more. With all of them cleared, only the initial reference is left.
    EXPECT_EQ(object.count, 1u) << "every reference taken was given back";
}

TEST(VariantChangeTypeTest, ConvertsInPlaceAndLeavesAFailedTargetUntouched)
{
    VARIANT value = Text(L"  123 ");
    // Source and destination are the same variant, so the text has to be read before the result
    // replaces it. The blanks around the number do not matter.
    ASSERT_EQ(VariantChangeType(&value, &value, 0, VT_I4), S_OK);
    EXPECT_EQ(Describe(value), "I4:123");
    VARIANT text = Text(L"abc");
    // The target holds 123 from the step above. The refused text must leave both its type and its
    // value in place.
    EXPECT_EQ(VariantChangeType(&value, &text, 0, VT_I4), DISP_E_TYPEMISMATCH);
    EXPECT_EQ(Describe(value), "I4:123");
    // The same type in place: the text must survive although the destination that would be cleared
    // is also the source.
    ASSERT_EQ(VariantChangeType(&text, &text, 0, VT_BSTR), S_OK);
    EXPECT_EQ(Describe(text), "BSTR:abc");
    // Only text still owns memory here, since value ended as a plain integer.
    VariantClear(&text);
}

TEST(VariantTest, CopiesOwnTheirTextAndReferences)
{
    ValueObject object;
    // SysAllocString stops at the inner zero, so this first text is just "a". It is freed and
    // replaced by one allocated with an explicit length of 3.
    VARIANT text = Text(L"a\0b");
    // The copy keeps every unit of the prefix, inner zeros included.
    SysFreeString(text.bstrVal);
    text.bstrVal = SysAllocStringLen(L"a\0b", 3);
    VARIANT copy;
    VariantInit(&copy);
    ASSERT_EQ(VariantCopy(&copy, &text), S_OK);
    // A separate allocation, so either variant can be cleared without harming the other. Both are
    // released on their own later in the test.
    EXPECT_NE(copy.bstrVal, text.bstrVal);
    EXPECT_EQ(SysStringLen(copy.bstrVal), 3u);
    EXPECT_EQ(copy.bstrVal[2], L'b');

    // Made without AddRef, so this variant borrows the object and is not cleared. The count of 2
    // after the copy is therefore the initial reference plus the one the copy took.
    VARIANT dispatch = Make(VT_DISPATCH, [&](VARIANT& v) { v.pdispVal = &object; });
    ASSERT_EQ(VariantCopy(&copy, &dispatch), S_OK);  // the old text is freed first
    EXPECT_EQ(object.count, 2u);
    EXPECT_EQ(VariantClear(&copy), S_OK);
    // Clearing the copy gives back its own reference and leaves the initial one, which the
    // borrowed variant still relies on.
    EXPECT_EQ(object.count, 1u);
    EXPECT_EQ(copy.vt, VT_EMPTY);

    LONG number = 9;
    VARIANT reference = Make(VT_BYREF | VT_I4, [&](VARIANT& v) { v.plVal = &number; });
    // Follows the pointer and stores the number itself, so the copy is a plain VT_I4 that no
    // longer depends on the local variable.
    ASSERT_EQ(VariantCopyInd(&copy, &reference), S_OK);
    EXPECT_EQ(Describe(copy), "I4:9");
    EXPECT_EQ(VariantClear(&reference), S_OK);  // a by-reference value owns nothing
    EXPECT_EQ(number, 9);

    VARIANT unknown = Make(0x7F, [](VARIANT&) {});
    // An unknown tag gives no way to tell what the payload owns, so the call refuses it and the
    // tag stays as it was.
    EXPECT_EQ(VariantClear(&unknown), DISP_E_BADVARTYPE);
    EXPECT_EQ(unknown.vt, 0x7F);
    VariantClear(&text);
}

TEST(BStrTest, LengthComesFromThePrefix)
{
    BSTR text = SysAllocString(L"Gr\u00F6\u00DFe");
    ASSERT_NE(text, nullptr);
    EXPECT_EQ(SysStringLen(text), 5u);
    // The byte length depends on the width of WCHAR, so it is computed from the type. Both
    // non-ASCII letters take one unit, giving five units in all.
    EXPECT_EQ(SysStringByteLen(text), 5 * sizeof(WCHAR));
    // The closing zero sits just past the counted units and is not part of the length.
    EXPECT_EQ(text[5], L'\0');
    SysFreeString(text);
    // With no source the length alone decides the size: three units are counted even though the
    // first one is zero.
    BSTR blank = SysAllocStringLen(nullptr, 3);
    EXPECT_EQ(SysStringLen(blank), 3u);
    EXPECT_EQ(blank[0], L'\0');
    SysFreeString(blank);
    // Null stands for an absent text throughout: allocating from it gives null, its length is 0,
    // and freeing it does nothing.
    EXPECT_EQ(SysAllocString(nullptr), nullptr);
    EXPECT_EQ(SysStringLen(nullptr), 0u);
    SysFreeString(nullptr);
}

}  // namespace
