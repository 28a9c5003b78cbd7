/*
 * Provides BSTR strings and VARIANT values for platforms without the Windows OLE Automation
 * library, built on malloc and the C++ runtime. A BSTR is a pointer into a block whose length sits
 * just in front of the characters, so allocating, freeing and measuring must agree on that layout.
 * Copying and converting first resolve a by-reference variant to a plain one that merely borrows
 * its contents. A conversion then reads the plain value into a neutral form, turns that into a
 * whole number, a real or text, and checks the target's range. The new value is complete before
 * the destination is cleared, so source and destination may overlap and a failed conversion leaves
 * the destination as it was.
 */
#include "Platform/WinCompat/com/OleAuto.h"

#include <cfloat>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cwchar>
#include <cwctype>
#include <string>

// ---- BSTR ---------------------------------------------------------------------------

BSTR SysAllocStringLen(LPCOLESTR text, UINT length)
{
    // The block holds a 32-bit byte count, the characters and a terminator. With a 4-byte WCHAR,
    // "abc" stores a count of 12 in a block of 20 bytes.
    const size_t bytes = static_cast<size_t>(length) * sizeof(WCHAR);
    // The byte count has to fit the 32-bit prefix, with room left for the terminator.
    if (bytes > UINT32_MAX - sizeof(WCHAR)) return nullptr;
    auto* block = static_cast<unsigned char*>(std::malloc(sizeof(uint32_t) + bytes + sizeof(WCHAR)));
    if (!block) return nullptr;
    const auto prefix = static_cast<uint32_t>(bytes);
    std::memcpy(block, &prefix, sizeof prefix);
    // Callers get the address just past the prefix, not the one malloc returned, so the string
    // must go back through SysFreeString and not through free.
    auto* units = reinterpret_cast<WCHAR*>(block + sizeof(uint32_t));
    // The length decides how much is copied, so zeros inside the text are kept. Without a text the
    // caller gets a zeroed string of that length to fill in.
    if (text)
        std::wmemcpy(units, text, length);
    else
        std::wmemset(units, 0, length);
    units[length] = 0;
    return units;
}

BSTR SysAllocString(LPCOLESTR text)
{
    // Null stays null and does not turn into an allocated empty string.
    if (!text) return nullptr;
    const size_t length = std::wcslen(text);
    // Keeps the cast to UINT below from cutting off a longer length.
    if (length > UINT32_MAX / sizeof(WCHAR)) return nullptr;
    return SysAllocStringLen(text, static_cast<UINT>(length));
}

void SysFreeString(BSTR text)
{
    // Steps back over the prefix to the address malloc returned.
    if (text) std::free(reinterpret_cast<unsigned char*>(text) - sizeof(uint32_t));
}

UINT SysStringByteLen(BSTR text)
{
    // A null BSTR counts as an empty string.
    if (!text) return 0;
    uint32_t prefix = 0;
    std::memcpy(&prefix, reinterpret_cast<const unsigned char*>(text) - sizeof prefix, sizeof prefix);
    return prefix;
}

// The prefix counts bytes without the terminator, so the division gives characters.
UINT SysStringLen(BSTR text) { return SysStringByteLen(text) / sizeof(WCHAR); }

// ---- VARIANT ------------------------------------------------------------------------

namespace {

// The types that can be held by value. VT_VARIANT is not one of them: it is accepted behind
// VT_BYREF, or as a conversion target that keeps the source's type.
bool IsPlainType(VARTYPE type)
{
    switch (type) {
    case VT_EMPTY: case VT_NULL: case VT_I2: case VT_I4: case VT_R4: case VT_R8: case VT_CY: case VT_DATE:
    case VT_BSTR: case VT_DISPATCH: case VT_ERROR: case VT_BOOL: case VT_UNKNOWN: case VT_I1: case VT_UI1:
    case VT_UI2: case VT_UI4: case VT_I8: case VT_UI8: case VT_INT: case VT_UINT:
        return true;
    default:
        return false;
    }
}

bool IsKnownType(VARTYPE type)
{
    if (type & VT_BYREF) {
        const VARTYPE base = type & ~VT_BYREF;
        // Empty and null carry no data, so a reference to them has no meaning and is refused.
        return base == VT_VARIANT || (IsPlainType(base) && base != VT_EMPTY && base != VT_NULL);
    }
    return IsPlainType(type);
}

}  // namespace

// Overwrites without releasing anything, so a variant that still owns a string or an object must
// go through VariantClear instead.
void VariantInit(VARIANTARG* value)
{
    std::memset(value, 0, sizeof *value);
    value->vt = VT_EMPTY;
}

HRESULT VariantClear(VARIANTARG* value)
{
    if (!value) return E_INVALIDARG;
    // With an unknown type there is no telling what the variant owns, so it is left untouched.
    if (!IsKnownType(value->vt)) return DISP_E_BADVARTYPE;
    // The type is compared whole, including the VT_BYREF bit. A by-reference string or object
    // belongs to someone else and is merely forgotten here.
    if (value->vt == VT_BSTR) SysFreeString(value->bstrVal);
    if ((value->vt == VT_DISPATCH || value->vt == VT_UNKNOWN) && value->punkVal) value->punkVal->Release();
    VariantInit(value);
    return S_OK;
}

namespace {

// Copies `source` into the cleared `destination`.
HRESULT CopyPlain(VARIANT* destination, const VARIANT& source)
{
    // The new string or reference is obtained before the destination is cleared. Clearing first
    // could free the very string or object that is about to be copied, as when the source refers
    // to what the destination holds.
    VARIANT copy = source;
    if (source.vt == VT_BSTR && source.bstrVal) {
        // Copies by the stored length, which keeps zeros inside the string. A null string skips
        // this and stays null.
        copy.bstrVal = SysAllocStringLen(source.bstrVal, SysStringLen(source.bstrVal));
        if (!copy.bstrVal) return E_OUTOFMEMORY;
    }
    if ((source.vt == VT_DISPATCH || source.vt == VT_UNKNOWN) && source.punkVal) source.punkVal->AddRef();
    const HRESULT hr = VariantClear(destination);
    // Clearing fails when the destination has an unknown type. The string or reference just taken
    // is then given back, as nobody else would release it.
    if (FAILED(hr)) {
        if (copy.vt == VT_BSTR) SysFreeString(copy.bstrVal);
        if ((copy.vt == VT_DISPATCH || copy.vt == VT_UNKNOWN) && copy.punkVal) copy.punkVal->Release();
        return hr;
    }
    *destination = copy;
    return S_OK;
}

// The value a by-reference variant points at, as a plain variant that owns
// nothing; a plain variant as it is.
HRESULT Dereference(const VARIANT& source, VARIANT* plain)
{
    if (!(source.vt & VT_BYREF)) {
        *plain = source;
        return S_OK;
    }
    const VARTYPE base = source.vt & ~VT_BYREF;
    // Checked before the switch, since each case below reads through this pointer.
    if (!source.byref) return E_INVALIDARG;
    // Zeroing first leaves the unused bytes of the union defined when a narrow value is copied in.
    VariantInit(plain);
    plain->vt = base;
    // Values are copied by width, as the members of one width share the same bytes of the union.
    // VT_R4, for example, travels through lVal.
    switch (base) {
    case VT_VARIANT:
        // One level of reference is followed. A referenced variant that is itself a reference is
        // refused, so the result always is free of VT_BYREF.
        if (source.pvarVal->vt & VT_BYREF) return E_INVALIDARG;
        *plain = *source.pvarVal;
        return S_OK;
    case VT_I1: case VT_UI1: std::memcpy(&plain->bVal, source.byref, 1); break;
    case VT_I2: case VT_UI2: case VT_BOOL: std::memcpy(&plain->iVal, source.byref, 2); break;
    case VT_I4: case VT_UI4: case VT_INT: case VT_UINT: case VT_R4: case VT_ERROR:
        std::memcpy(&plain->lVal, source.byref, 4);
        break;
    case VT_I8: case VT_UI8: case VT_R8: case VT_DATE: case VT_CY: std::memcpy(&plain->llVal, source.byref, 8); break;
    // Just the pointer is taken, with no copy and no AddRef. The plain variant must therefore
    // never be passed to VariantClear.
    case VT_BSTR: plain->bstrVal = *source.pbstrVal; break;
    case VT_DISPATCH: case VT_UNKNOWN: plain->punkVal = *source.ppunkVal; break;
    default: return DISP_E_BADVARTYPE;
    }
    return S_OK;
}

}  // namespace

HRESULT VariantCopy(VARIANTARG* destination, const VARIANTARG* source)
{
    if (!destination || !source) return E_INVALIDARG;
    if (!IsKnownType(source->vt)) return DISP_E_BADVARTYPE;
    if (destination == source) return S_OK;
    // A by-reference source is copied as a reference: both variants then point at the same
    // storage, and that storage must outlive them. VariantCopyInd is the one that fetches the
    // value.
    return CopyPlain(destination, *source);
}

HRESULT VariantCopyInd(VARIANT* destination, const VARIANTARG* source)
{
    if (!destination || !source) return E_INVALIDARG;
    if (!IsKnownType(source->vt)) return DISP_E_BADVARTYPE;
    VARIANT plain;
    const HRESULT hr = Dereference(*source, &plain);
    if (FAILED(hr)) return hr;
    // A plain variant copied onto itself needs no work. A by-reference one continues, because it
    // has to be replaced by the value it points at.
    if (destination == source && !(source->vt & VT_BYREF)) return S_OK;
    return CopyPlain(destination, plain);
}

// ---- Conversions --------------------------------------------------------------------

namespace {

using Int128 = __int128;

// The lower bound is included and the upper one excluded, so that any time of day on the last day
// still passes.
constexpr double kMinDate = -657434.0;      // 1 January 100
constexpr double kMaxDate = 2958466.0;      // after 31 December 9999
constexpr long double kCyScale = 10000.0L;

bool IsSpace(WCHAR c) { return c == L' ' || c == L'\t' || c == L'\r' || c == L'\n'; }

// A number written as text: optional sign, digits with an optional point
// and fraction, an optional exponent; blanks around it. The exact value
// too when it is a whole number without point or exponent.
struct ParsedNumber {
    long double value = 0;
    bool whole = false;
    // Set only when `whole` is true.
    Int128 exact = 0;
};

// The text is checked by hand and gathered as ASCII before strtold sees it. This keeps out forms
// strtold would accept by itself, such as hexadecimal, "inf" and "nan".
bool ParseNumber(const WCHAR* text, size_t length, ParsedNumber* out)
{
    size_t at = 0;
    while (at < length && IsSpace(text[at])) ++at;
    while (length > at && IsSpace(text[length - 1])) --length;
    std::string plain;
    bool whole = true;
    if (at < length && (text[at] == L'+' || text[at] == L'-')) plain.push_back(static_cast<char>(text[at++]));
    size_t digits = 0;
    while (at < length && text[at] >= L'0' && text[at] <= L'9') plain.push_back(static_cast<char>(text[at++])), ++digits;
    if (at < length && text[at] == L'.') {
        whole = false;
        plain.push_back('.');
        ++at;
        while (at < length && text[at] >= L'0' && text[at] <= L'9')
            plain.push_back(static_cast<char>(text[at++])), ++digits;
    }
    // Digits on either side of the point count together, so "5." and ".5" pass while "." and "+"
    // do not.
    if (digits == 0) return false;
    if (at < length && (text[at] == L'e' || text[at] == L'E')) {
        whole = false;
        plain.push_back('e');
        ++at;
        if (at < length && (text[at] == L'+' || text[at] == L'-')) plain.push_back(static_cast<char>(text[at++]));
        size_t exponent = 0;
        while (at < length && text[at] >= L'0' && text[at] <= L'9') plain.push_back(static_cast<char>(text[at++])), ++exponent;
        // An exponent mark needs digits after it: "1e" is no number.
        if (exponent == 0) return false;
    }
    // Anything left over, such as a unit or a blank between digits, makes the whole text invalid.
    if (at != length) return false;
    out->value = std::strtold(plain.c_str(), nullptr);
    out->whole = whole;
    if (whole) {
        // Exact up to far past 64 bits; longer texts are out of every range.
        Int128 exact = 0;
        const bool negative = plain[0] == '-';
        for (char c : plain) {
            if (c < '0' || c > '9') continue;
            // Stops before the multiplication could overflow 128 bits. The value is cut short by
            // then, but already far beyond the 64-bit ranges it is checked against.
            if (exact > (Int128(1) << 100)) break;
            exact = exact * 10 + (c - '0');
        }
        out->exact = negative ? -exact : exact;
    }
    return true;
}

// Only the text is lowered, so `word` must be given in lower case.
bool EqualsIgnoringCase(const WCHAR* text, size_t length, const char* word)
{
    size_t at = 0;
    while (at < length && IsSpace(text[at])) ++at;
    while (length > at && IsSpace(text[length - 1])) --length;
    // Equal lengths are required first, which also keeps the loop inside `word`.
    if (length - at != std::strlen(word)) return false;
    for (size_t i = 0; at + i < length; ++i)
        if (std::towlower(static_cast<wint_t>(text[at + i])) != static_cast<wint_t>(word[i])) return false;
    return true;
}

// Days since 1 January 1970 of a civil date, and back.
long long DaysFromCivil(long long y, unsigned m, unsigned d)
{
    // Years are counted from March, so January and February belong to the year before and a leap
    // day comes last in its year.
    y -= m <= 2;
    // The calendar repeats every 400 years, or 146097 days. The adjustment makes the division
    // round down for negative years too.
    const long long era = (y >= 0 ? y : y - 399) / 400;
    const unsigned yoe = static_cast<unsigned>(y - era * 400);
    // Months count from March as 0, and the fraction yields the days before each: 31 for April, 61
    // for May. The -3 wraps in unsigned arithmetic and comes out right after the addition.
    const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    // 719468 is the number of days from 1 March of year 0 to 1 January 1970. For 30 December 1899
    // the result is -25569.
    return era * 146097 + static_cast<long long>(doe) - 719468;
}

void CivilFromDays(long long z, long long* year, unsigned* month, unsigned* day)
{
    z += 719468;
    const long long era = (z >= 0 ? z : z - 146096) / 146097;
    const unsigned doe = static_cast<unsigned>(z - era * 146097);
    // Takes out the leap days gathered so far, so that dividing by 365 gives the year within the
    // era, 0 to 399.
    const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    // Reverses the month formula of DaysFromCivil; March is 0 here as well.
    const unsigned mp = (5 * doy + 2) / 153;
    *day = doy - (153 * mp + 2) / 5 + 1;
    *month = mp < 10 ? mp + 3 : mp - 9;
    *year = static_cast<long long>(yoe) + era * 400 + (*month <= 2);
}

constexpr long long kDateEpoch = -25569;  // 30 December 1899, in days since 1970

// The text of a date: "M/D/YYYY" for the day, "h:mm:ss AM" for the time of
// day, each left out when it is zero (the time alone for day 0).
std::wstring FormatDate(double date)
{
    // The whole part is the day and the fraction the time, counted forwards whatever the sign.
    // -1.25 is therefore 29 December 1899 at 6:00:00 AM.
    const double day = std::trunc(date);
    long long seconds = std::llround(std::fabs(date - day) * 86400.0);
    long long days = static_cast<long long>(day);
    // Rounding to seconds can fill up the day: 1.999999 gives 86400 seconds and becomes day 2 with
    // no time.
    if (seconds >= 86400) seconds -= 86400, days += date < 0 ? -1 : 1;
    std::wstring text;
    wchar_t buffer[64];
    if (days != 0 || seconds == 0) {
        long long year = 0;
        unsigned month = 0, dayOfMonth = 0;
        CivilFromDays(days + kDateEpoch, &year, &month, &dayOfMonth);
        if (days != 0) {
            std::swprintf(buffer, 64, L"%u/%u/%lld", month, dayOfMonth, year);
            text = buffer;
        }
    }
    // Day 0 always shows its time, so 0.0 gives "12:00:00 AM" and not an empty text.
    if (seconds != 0 || days == 0) {
        const long long hour = seconds / 3600;
        // The hours 0 and 12 are both written as 12: 0.5 gives "12:00:00 PM".
        std::swprintf(buffer, 64, L"%lld:%02lld:%02lld %ls", hour % 12 == 0 ? 12 : hour % 12, seconds / 60 % 60,
                      seconds % 60, hour < 12 ? L"AM" : L"PM");
        if (!text.empty()) text += L' ';
        text += buffer;
    }
    return text;
}

// Reads unsigned digits at `at`; false when there are none.
bool ReadNumber(const std::wstring& text, size_t* at, long long* value)
{
    const size_t start = *at;
    *value = 0;
    // Reads at most nine digits, which cannot overflow; further digits stay unread for the caller
    // to deal with.
    while (*at < text.size() && text[*at] >= L'0' && text[*at] <= L'9' && *at - start < 9)
        *value = *value * 10 + (text[(*at)++] - L'0');
    return *at > start;
}

// A date written "M/D/YYYY" or "YYYY-MM-DD", a time "H:MM[:SS][ AM|PM]", or
// a date followed by a time.
bool ParseDate(const WCHAR* chars, size_t length, double* date)
{
    std::wstring text(chars, length);
    while (!text.empty() && IsSpace(text.back())) text.pop_back();
    size_t at = 0;
    while (at < text.size() && IsSpace(text[at])) ++at;
    long long days = 0;
    bool any = false;
    long long a = 0, b = 0, c = 0;
    const size_t start = at;
    // A number followed by a slash or dash starts a date. Otherwise the position goes back to the
    // start and the text is read as a time.
    if (ReadNumber(text, &at, &a) && at < text.size() && (text[at] == L'/' || text[at] == L'-')) {
        const WCHAR separator = text[at++];
        // Both separators must be the same, so "3/4-2020" fails.
        if (!ReadNumber(text, &at, &b) || at >= text.size() || text[at++] != separator || !ReadNumber(text, &at, &c))
            return false;
        // The separator also decides the order: "3/4/2020" and "2020-03-04" both mean 4 March
        // 2020.
        const long long year = separator == L'/' ? c : a;
        const long long month = separator == L'/' ? a : b;
        const long long day = separator == L'/' ? b : c;
        // Two-digit years are refused, not completed to a century.
        if (year < 100 || year > 9999 || month < 1 || month > 12 || day < 1) return false;
        const long long first = DaysFromCivil(year, static_cast<unsigned>(month), 1);
        // The month's length is the distance between two month starts, which covers leap years:
        // February 2024 gives 29.
        const long long next = month == 12 ? DaysFromCivil(year + 1, 1, 1)
                                           : DaysFromCivil(year, static_cast<unsigned>(month + 1), 1);
        if (day > next - first) return false;
        // Moves from days since 1970 to days since 30 December 1899, so 31 December 1899 becomes
        // 1.
        days = first + day - 1 - kDateEpoch;
        any = true;
        while (at < text.size() && IsSpace(text[at])) ++at;
    } else {
        at = start;
    }
    double fraction = 0;
    // Whatever follows the date must be a complete time; an hour without minutes is refused.
    if (at < text.size()) {
        long long hour = 0, minute = 0, second = 0;
        if (!ReadNumber(text, &at, &hour) || at >= text.size() || text[at++] != L':' ||
            !ReadNumber(text, &at, &minute))
            return false;
        if (at < text.size() && text[at] == L':') {
            ++at;
            if (!ReadNumber(text, &at, &second)) return false;
        }
        while (at < text.size() && IsSpace(text[at])) ++at;
        if (at < text.size()) {
            const std::wstring rest = text.substr(at);
            const bool pm = EqualsIgnoringCase(rest.c_str(), rest.size(), "pm");
            if (!pm && !EqualsIgnoringCase(rest.c_str(), rest.size(), "am")) return false;
            // With AM or PM the hour must be on the 12-hour clock. 12 AM then becomes 0 and 12 PM
            // stays 12.
            if (hour < 1 || hour > 12) return false;
            hour = hour % 12 + (pm ? 12 : 0);
        }
        if (hour > 23 || minute > 59 || second > 59) return false;
        fraction = static_cast<double>(hour * 3600 + minute * 60 + second) / 86400.0;
        any = true;
    }
    // A blank text has neither a date nor a time.
    if (!any) return false;
    // Before the epoch the time of day still counts forwards from midnight.
    *date = days < 0 ? static_cast<double>(days) - fraction : static_cast<double>(days) + fraction;
    return true;
}

std::wstring FormatFloat(long double value, int digits)
{
    wchar_t buffer[64];
    // The G format drops trailing zeros and changes to an exponent when the number outgrows the
    // digits: 1e20 at 15 digits gives "1E+20".
    std::swprintf(buffer, 64, L"%.*LG", digits, value);
    return buffer;
}

std::wstring FormatCurrency(LONGLONG amount)
{
    const bool negative = amount < 0;
    // Negating as unsigned also works for the lowest LONGLONG, which has no positive counterpart.
    const unsigned long long magnitude = negative ? 0ull - static_cast<unsigned long long>(amount)
                                                  : static_cast<unsigned long long>(amount);
    wchar_t buffer[64];
    // Four decimals are always written, so trimming zeros stops at the point at the latest. 15000
    // becomes "1.5000" and then "1.5"; 1000000 becomes "100.0000" and then "100".
    std::swprintf(buffer, 64, L"%ls%llu.%04llu", negative ? L"-" : L"", magnitude / 10000, magnitude % 10000);
    std::wstring text = buffer;
    while (text.back() == L'0') text.pop_back();
    if (text.back() == L'.') text.pop_back();
    return text;
}

// A value read out of a plain variant for conversion.
struct Source {
    enum Kind { Empty, Null, Integer, Float, Currency, Date, Boolean, Error, Text, Object } kind = Empty;
    Int128 integer = 0;       // Integer, Currency (scaled), Boolean (-1 or 0)
    long double real = 0;     // Float, Date
    int floatDigits = 15;     // significant digits of a Float written as text
    SCODE scode = 0;
    // Borrowed from the variant's BSTR, so it is valid only as long as that variant's string.
    const WCHAR* text = nullptr;
    size_t textLength = 0;
    IUnknown* object = nullptr;
    // True when the object came as VT_DISPATCH, which allows asking it for its value property.
    bool dispatch = false;
};

Source Read(const VARIANT& v)
{
    Source s;
    switch (v.vt) {
    case VT_EMPTY: s.kind = Source::Empty; break;
    case VT_NULL: s.kind = Source::Null; break;
    case VT_I1: s.kind = Source::Integer, s.integer = v.cVal; break;
    case VT_UI1: s.kind = Source::Integer, s.integer = v.bVal; break;
    case VT_I2: s.kind = Source::Integer, s.integer = v.iVal; break;
    case VT_UI2: s.kind = Source::Integer, s.integer = v.uiVal; break;
    case VT_I4: s.kind = Source::Integer, s.integer = v.lVal; break;
    case VT_INT: s.kind = Source::Integer, s.integer = v.intVal; break;
    case VT_UI4: s.kind = Source::Integer, s.integer = v.ulVal; break;
    case VT_UINT: s.kind = Source::Integer, s.integer = v.uintVal; break;
    case VT_I8: s.kind = Source::Integer, s.integer = v.llVal; break;
    case VT_UI8: s.kind = Source::Integer, s.integer = v.ullVal; break;
    // Seven digits hide the noise of widening a float: 0.1f prints as "0.1" and not as
    // 0.100000001490116.
    case VT_R4: s.kind = Source::Float, s.real = v.fltVal, s.floatDigits = 7; break;
    case VT_R8: s.kind = Source::Float, s.real = v.dblVal; break;
    case VT_DATE: s.kind = Source::Date, s.real = v.date; break;
    case VT_CY: s.kind = Source::Currency, s.integer = v.cyVal.int64; break;
    // Any nonzero boolean is reduced to -1, which the unsigned conversion in Convert relies on.
    case VT_BOOL: s.kind = Source::Boolean, s.integer = v.boolVal ? -1 : 0; break;
    case VT_ERROR: s.kind = Source::Error, s.scode = v.scode; break;
    case VT_BSTR:
        // A null string reads as empty text, so the pointer is never null for text.
        s.kind = Source::Text, s.text = v.bstrVal ? v.bstrVal : L"", s.textLength = SysStringLen(v.bstrVal);
        break;
    case VT_DISPATCH: case VT_UNKNOWN:
        s.kind = Source::Object, s.object = v.punkVal, s.dispatch = v.vt == VT_DISPATCH;
        break;
    default: break;
    }
    return s;
}

// nearbyint follows the current rounding mode, which is half-even by default. The value must fit
// 128 bits, so callers limit its size first.
Int128 RoundHalfEven(long double value) { return static_cast<Int128>(std::nearbyint(value)); }

// Half-even division of a scaled currency amount by 10000.
Int128 CurrencyToWhole(Int128 scaled)
{
    // Division cuts towards zero and the remainder then decides. 25000 (2.5) stays 2, 35000 (3.5)
    // becomes 4 and -15000 (-1.5) becomes -2.
    Int128 whole = scaled / 10000;
    Int128 rest = scaled % 10000;
    if (rest < 0) rest = -rest;
    // The sign comes from the amount, as the whole part may be 0: -6000 has to give -1.
    const int sign = scaled < 0 ? -1 : 1;
    if (rest > 5000 || (rest == 5000 && whole % 2 != 0)) whole += sign;
    return whole;
}

// The value as a whole number, before the target's range check.
HRESULT ToWhole(const Source& s, Int128* out)
{
    switch (s.kind) {
    case Source::Empty: *out = 0; return S_OK;
    case Source::Integer: case Source::Boolean: *out = s.integer; return S_OK;
    case Source::Currency: *out = CurrencyToWhole(s.integer); return S_OK;
    case Source::Float: case Source::Date:
        // The limit keeps the cast to 128 bits defined. It is wider than any target, whose own
        // range is checked later.
        if (!std::isfinite(s.real) || std::fabs(s.real) > 1e30L) return DISP_E_OVERFLOW;
        *out = RoundHalfEven(s.real);
        return S_OK;
    case Source::Text: {
        ParsedNumber number;
        if (!ParseNumber(s.text, s.textLength, &number)) return DISP_E_TYPEMISMATCH;
        // Plain digits use the exact integer, so large 64-bit values do not depend on the
        // precision of long double.
        if (number.whole) {
            *out = number.exact;
            return S_OK;
        }
        if (!std::isfinite(number.value) || std::fabs(number.value) > 1e30L) return DISP_E_OVERFLOW;
        *out = RoundHalfEven(number.value);
        return S_OK;
    }
    default: return DISP_E_TYPEMISMATCH;
    }
}

HRESULT ToReal(const Source& s, long double* out)
{
    switch (s.kind) {
    case Source::Empty: *out = 0; return S_OK;
    case Source::Integer: case Source::Boolean: *out = static_cast<long double>(s.integer); return S_OK;
    case Source::Currency: *out = static_cast<long double>(s.integer) / kCyScale; return S_OK;
    case Source::Float: case Source::Date: *out = s.real; return S_OK;
    case Source::Text: {
        ParsedNumber number;
        if (!ParseNumber(s.text, s.textLength, &number)) return DISP_E_TYPEMISMATCH;
        *out = number.value;
        // A text such as "1e5000" is a valid number but comes back infinite, which is an overflow
        // and not a mismatch.
        return std::isfinite(number.value) ? S_OK : DISP_E_OVERFLOW;
    }
    default: return DISP_E_TYPEMISMATCH;
    }
}

struct Range {
    Int128 low;
    Int128 high;
};

// Also tells integer targets from the others. VT_BOOL, VT_CY and VT_ERROR are not among them and
// have their own cases in Convert.
bool IntegerRange(VARTYPE type, Range* range)
{
    switch (type) {
    case VT_I1: *range = {INT8_MIN, INT8_MAX}; return true;
    case VT_UI1: *range = {0, UINT8_MAX}; return true;
    case VT_I2: *range = {INT16_MIN, INT16_MAX}; return true;
    case VT_UI2: *range = {0, UINT16_MAX}; return true;
    case VT_I4: case VT_INT: *range = {INT32_MIN, INT32_MAX}; return true;
    case VT_UI4: case VT_UINT: *range = {0, UINT32_MAX}; return true;
    case VT_I8: *range = {INT64_MIN, INT64_MAX}; return true;
    case VT_UI8: *range = {0, static_cast<Int128>(UINT64_MAX)}; return true;
    default: return false;
    }
}

// The casts cut off excess bits silently, so the value must have passed IntegerRange first.
void StoreInteger(VARIANT* out, VARTYPE type, Int128 value)
{
    VariantInit(out);
    out->vt = type;
    switch (type) {
    case VT_I1: out->cVal = static_cast<CHAR>(value); break;
    case VT_UI1: out->bVal = static_cast<BYTE>(value); break;
    case VT_I2: out->iVal = static_cast<SHORT>(value); break;
    case VT_UI2: out->uiVal = static_cast<USHORT>(value); break;
    case VT_I4: out->lVal = static_cast<LONG>(value); break;
    case VT_INT: out->intVal = static_cast<INT>(value); break;
    case VT_UI4: out->ulVal = static_cast<ULONG>(value); break;
    case VT_UINT: out->uintVal = static_cast<UINT>(value); break;
    case VT_I8: out->llVal = static_cast<LONGLONG>(value); break;
    case VT_UI8: out->ullVal = static_cast<ULONGLONG>(value); break;
    default: break;
    }
}

HRESULT ToText(const Source& s, USHORT flags, std::wstring* out)
{
    wchar_t buffer[64];
    switch (s.kind) {
    case Source::Empty: out->clear(); return S_OK;
    case Source::Integer: {
        const bool negative = s.integer < 0;
        // Negated in 128 bits, so even the lowest 64-bit integer has a magnitude that fits.
        unsigned long long magnitude = static_cast<unsigned long long>(negative ? -s.integer : s.integer);
        std::swprintf(buffer, 64, L"%ls%llu", negative ? L"-" : L"", magnitude);
        *out = buffer;
        return S_OK;
    }
    case Source::Boolean:
        *out = (flags & VARIANT_ALPHABOOL) ? (s.integer ? L"True" : L"False") : (s.integer ? L"-1" : L"0");
        return S_OK;
    case Source::Float: *out = FormatFloat(s.real, s.floatDigits); return S_OK;
    case Source::Currency: *out = FormatCurrency(static_cast<LONGLONG>(s.integer)); return S_OK;
    case Source::Date:
        // Written as a negated test so that NaN fails too, before FormatDate turns the value into
        // integers.
        if (!(s.real >= kMinDate && s.real < kMaxDate)) return DISP_E_OVERFLOW;
        *out = FormatDate(static_cast<double>(s.real));
        return S_OK;
    case Source::Text: out->assign(s.text, s.textLength); return S_OK;
    default: return DISP_E_TYPEMISMATCH;
    }
}

// Declared ahead because Convert and ConvertValueProperty call each other; `depth` counts the
// value properties followed so far.
HRESULT Convert(const VARIANT& plain, USHORT flags, VARTYPE type, VARIANT* out, int depth);

// A dispatch object's value property, converted.
HRESULT ConvertValueProperty(IUnknown* object, USHORT flags, VARTYPE type, VARIANT* out, int depth)
{
    // Only one value property is followed. An object whose value is again an object would
    // otherwise lead on without end.
    if (!object || (flags & VARIANT_NOVALUEPROP) || depth > 0) return DISP_E_TYPEMISMATCH;
    DISPPARAMS none{nullptr, nullptr, 0, 0};
    VARIANT value;
    VariantInit(&value);
    // The cast relies on the caller having checked that the object came from a VT_DISPATCH
    // variant.
    HRESULT hr = static_cast<IDispatch*>(object)->Invoke(DISPID_VALUE, IID_NULL, 0, DISPATCH_PROPERTYGET, &none,
                                                         &value, nullptr, nullptr);
    if (SUCCEEDED(hr)) hr = (value.vt & VT_BYREF) ? DISP_E_TYPEMISMATCH : Convert(value, flags, type, out, depth + 1);
    // Convert gives `out` its own copy or reference, so the fetched value is released whether or
    // not the conversion worked.
    VariantClear(&value);
    return hr;
}

// Converts a plain value into `out` (a fresh variant owning its result).
HRESULT Convert(const VARIANT& plain, USHORT flags, VARTYPE type, VARIANT* out, int depth)
{
    // Comes before any return: `out` is empty on failure, and CopyPlain needs an initialized
    // destination to clear.
    VariantInit(out);
    if (!IsPlainType(plain.vt)) return DISP_E_BADVARTYPE;
    // VT_VARIANT as a target means a copy that keeps the source's type.
    if (type == VT_VARIANT) return CopyPlain(out, plain);
    if (!IsPlainType(type)) return (type & VT_BYREF) ? DISP_E_TYPEMISMATCH : DISP_E_BADVARTYPE;
    // The same type is copied as it is, without parsing or range checks.
    if (plain.vt == type) return CopyPlain(out, plain);
    const Source s = Read(plain);
    if (type == VT_EMPTY) return S_OK;
    if (type == VT_NULL) {
        // Null to null was handled as a copy above, so empty is the one other source accepted.
        if (s.kind != Source::Empty) return DISP_E_TYPEMISMATCH;
        out->vt = VT_NULL;
        return S_OK;
    }
    if (s.kind == Source::Null) return DISP_E_TYPEMISMATCH;
    // Targets that are objects themselves are left to QueryInterface further down.
    if (s.kind == Source::Object && s.dispatch && type != VT_DISPATCH && type != VT_UNKNOWN)
        return ConvertValueProperty(s.object, flags, type, out, depth);

    Range range{};
    if (IntegerRange(type, &range)) {
        Int128 whole = 0;
        const HRESULT hr = ToWhole(s, &whole);
        if (FAILED(hr)) return hr;
        // True stands for all bits set in an unsigned type.
        if (s.kind == Source::Boolean && whole == -1 && range.low == 0) whole = range.high;
        // Compared in 128 bits before narrowing: 300 for VT_UI1 is an overflow and does not become
        // 44.
        if (whole < range.low || whole > range.high) return DISP_E_OVERFLOW;
        StoreInteger(out, type, whole);
        return S_OK;
    }
    switch (type) {
    case VT_R4: case VT_R8: case VT_DATE: {
        long double real = 0;
        // Text for a date goes through ParseDate alone, so "2.5" is a mismatch although the real
        // 2.5 converts.
        if (type == VT_DATE && s.kind == Source::Text) {
            double date = 0;
            if (!ParseDate(s.text, s.textLength, &date)) return DISP_E_TYPEMISMATCH;
            real = date;
        } else {
            const HRESULT hr = ToReal(s, &real);
            if (FAILED(hr)) return hr;
        }
        if (type == VT_R4) {
            if (std::fabs(real) > FLT_MAX) return DISP_E_OVERFLOW;
            out->vt = VT_R4, out->fltVal = static_cast<float>(real);
        } else if (type == VT_R8) {
            if (std::fabs(real) > DBL_MAX) return DISP_E_OVERFLOW;
            out->vt = VT_R8, out->dblVal = static_cast<double>(real);
        } else {
            if (!(real >= kMinDate && real < kMaxDate)) return DISP_E_OVERFLOW;
            out->vt = VT_DATE, out->date = static_cast<double>(real);
        }
        return S_OK;
    }
    case VT_CY: {
        Int128 scaled = 0;
        if (s.kind == Source::Integer || s.kind == Source::Boolean || s.kind == Source::Empty) {
            // Whole numbers are scaled as integers and stay exact; an empty source has 0 here.
            scaled = s.integer * 10000;
        } else {
            long double real = 0;
            const HRESULT hr = ToReal(s, &real);
            if (FAILED(hr)) return hr;
            // A rough limit that keeps the scaled value castable. The exact one, about 922
            // trillion, is checked after rounding.
            if (std::fabs(real) > 1e15L) return DISP_E_OVERFLOW;
            scaled = RoundHalfEven(real * kCyScale);
        }
        if (scaled < INT64_MIN || scaled > INT64_MAX) return DISP_E_OVERFLOW;
        out->vt = VT_CY, out->cyVal.int64 = static_cast<LONGLONG>(scaled);
        return S_OK;
    }
    case VT_BOOL: {
        // The words are tried first, then the text counts as a number: "0.0" is false, "2" is true
        // and "yes" is a mismatch.
        if (s.kind == Source::Text) {
            if (EqualsIgnoringCase(s.text, s.textLength, "true")) {
                out->vt = VT_BOOL, out->boolVal = VARIANT_TRUE;
                return S_OK;
            }
            if (EqualsIgnoringCase(s.text, s.textLength, "false")) {
                out->vt = VT_BOOL, out->boolVal = VARIANT_FALSE;
                return S_OK;
            }
        }
        long double real = 0;
        const HRESULT hr = ToReal(s, &real);
        if (FAILED(hr)) return hr;
        out->vt = VT_BOOL, out->boolVal = real != 0 ? VARIANT_TRUE : VARIANT_FALSE;
        return S_OK;
    }
    case VT_ERROR: {
        if (s.kind != Source::Integer) return DISP_E_TYPEMISMATCH;
        // Accepts the signed and the unsigned spelling of a 32-bit code: -1 and 4294967295 store
        // the same value.
        if (s.integer < INT32_MIN || s.integer > UINT32_MAX) return DISP_E_OVERFLOW;
        out->vt = VT_ERROR, out->scode = static_cast<SCODE>(static_cast<uint32_t>(s.integer));
        return S_OK;
    }
    case VT_BSTR: {
        std::wstring text;
        const HRESULT hr = ToText(s, flags, &text);
        if (FAILED(hr)) return hr;
        // An empty text still gets an allocated string of length 0, so null here can only mean a
        // failed allocation.
        BSTR copy = SysAllocStringLen(text.data(), static_cast<UINT>(text.size()));
        if (!copy) return E_OUTOFMEMORY;
        out->vt = VT_BSTR, out->bstrVal = copy;
        return S_OK;
    }
    case VT_DISPATCH: case VT_UNKNOWN: {
        if (s.kind == Source::Empty) {
            out->vt = type, out->punkVal = nullptr;
            return S_OK;
        }
        if (s.kind != Source::Object) return DISP_E_TYPEMISMATCH;
        void* object = nullptr;
        // A null object converts to a null object of the other type without any call.
        if (s.object) {
            // A successful QueryInterface adds a reference, and `out` takes it over.
            const HRESULT hr = s.object->QueryInterface(type == VT_DISPATCH ? IID_IDispatch : IID_IUnknown, &object);
            if (FAILED(hr)) return hr;
        }
        out->vt = type, out->punkVal = static_cast<IUnknown*>(object);
        return S_OK;
    }
    default: return DISP_E_BADVARTYPE;
    }
}

}  // namespace

HRESULT VariantChangeType(VARIANTARG* destination, const VARIANTARG* source, USHORT flags, VARTYPE type)
{
    if (!destination || !source) return E_INVALIDARG;
    if (!IsKnownType(source->vt)) return DISP_E_BADVARTYPE;
    // Borrows its string or object from the source, so it is not cleared on any path.
    VARIANT plain;
    HRESULT hr = Dereference(*source, &plain);
    if (FAILED(hr)) return hr;
    VARIANT result;
    hr = Convert(plain, flags, type, &result, 0);
    if (FAILED(hr)) return hr;
    // Cleared only now that the result stands on its own, since the destination may be the source
    // or hold what it refers to.
    hr = VariantClear(destination);
    if (FAILED(hr)) {
        // A destination of unknown type cannot be cleared, so the finished result is released here
        // instead of being handed over.
        VariantClear(&result);
        return hr;
    }
    *destination = result;
    return S_OK;
}
