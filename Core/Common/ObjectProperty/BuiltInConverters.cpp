/*
 * Supplies the built-in conversions between numbers, text, geometry values and small bit-sized
 * types. Each one is a body function that writes a destination from a source and returns whether
 * it succeeded; Same and Conv turn a type pair into a getter for its converter object. The table
 * kConverters lists these getters in a fixed order. Registration walks the table and keeps a
 * shared pointer to every converter it gets, and release drops those pointers again. Strings are
 * the common hub, with conversions to and from most other types. Only the two bodies that turn a
 * string into wide text or a wide character can return false.
 */
#include <cctype>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "Core/Common/ObjectProperty/TypeCopy.h"
#include "Core/Common/ObjectProperty/TypeSerialized.h"
#include "Core/Common/Utility/Encoding.h"
#include "Core/Common/Utility/TextUtils.h"
#include "Platform/QVCommon/libLog/Log.h"

namespace {

// ---- Converter classes -----------------------------------------------------

// A converter between two different built-in types, its body a function.
template <class To, class From, bool (*Body)(To&, const From&)>
using BuiltInCopy = TypeCopyFunction<To, From, Body>;

using InstanceFunction = TypeCopy* (*)();

// A getter for the converter that copies a type onto itself. Being a plain function without
// parameters, it fits into the table next to the getters made by Conv.
template <class T>
TypeCopy* Same() {
    return TypeCopyT<T, T>::Instance();
}

// The body is a template argument, so each combination is a separate function. Where the table
// passes a template such as Cast, the compiler picks the version whose parameters match To and
// From.
template <class To, class From, bool (*Body)(To&, const From&)>
TypeCopy* Conv() {
    return BuiltInCopy<To, From, Body>::Instance();
}

// ---- Number bodies ---------------------------------------------------------

// Narrowing keeps the low bits, widening extends by the source's sign,
// floating conversions convert the value.
template <class To, class From>
bool Cast(To& destination, const From& source) {
    // For example, int 300 becomes unsigned char 44, and int -1 becomes unsigned int 4294967295.
    // Conversion to bool is different: any nonzero value gives true, not just one with its lowest
    // bit set.
    destination = static_cast<To>(source);
    return true;
}

// Reads the number out of one of the small wrapper types. No range check is made, because the
// destinations in the table are wider than the stored value.
template <class To, class From>
bool FromField(To& destination, const From& source) {
    destination = static_cast<To>(source.value);
    return true;
}

template <int N>
bool ClampSigned(SignedBits<N>& destination, const int& source) {
    // The range is symmetric. With N = 3 the limit is (1 << 2) - 1 = 3, so 9 becomes 3 and -9
    // becomes -3; the value -4, which three bits could also hold, is not produced.
    const int limit = static_cast<int>((1u << (N - 1)) - 1);
    destination.value = source > limit ? limit : (source < -limit ? -limit : source);
    return true;
}

template <int N>
bool ClampUnsigned(UnsignedBits<N>& destination, const unsigned int& source) {
    // With N = 7 the limit is 127, so 200 becomes 127. N has to stay below 32, the width of the
    // shifted value; the largest used here is 24.
    const unsigned int limit = (1u << N) - 1;
    destination.value = source > limit ? limit : source;
    return true;
}

// Out-of-range values go to the nearer end; a NaN is copied.
template <class Fraction, int Low>
bool ClampFraction(Fraction& destination, const float& source) {
    // Low is 0 for the unsigned fractions and -1 for the signed ones: -0.25 becomes 0 in the first
    // case and stays -0.25 in the second. Both comparisons are false for a NaN, which is why it
    // passes through.
    destination.value = source > 1.0f ? 1.0f : (source < static_cast<float>(Low) ? static_cast<float>(Low) : source);
    return true;
}

bool GidFromU64(gid& destination, const uint64_t& source) {
    destination.value = source;
    return true;
}

bool U64FromGid(uint64_t& destination, const gid& source) {
    destination = source.value;
    return true;
}

// ---- Parsing ---------------------------------------------------------------
// The C library's long is 32 bits wide in the stored data's world: these
// parse like strtol and strtoul and saturate at the 32-bit limits.

struct ParsedNumber {
    // Tells a text without any number apart from one that says 0. The callers return 0 in both
    // cases, but they test this before looking at the rest.
    bool digits = false;
    bool negative = false;
    bool overflow = false;  // above 0xFFFFFFFF
    // Sixty-four bits leave room for the one step that passes the 32-bit limit, so the overflow
    // can be seen after the multiplication. Once overflow is set, the magnitude is no longer
    // updated and must not be used.
    uint64_t magnitude = 0;
};

int DigitValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'z') return c - 'a' + 10;
    if (c >= 'A' && c <= 'Z') return c - 'A' + 10;
    // Larger than either base in use, so any other character ends the digit loop, including the
    // zero at the end of the text.
    return 99;
}

// Shared scanner for the signed and unsigned parsers. It collects sign, digits and overflow
// separately and leaves the choice of limit to the caller. Text after the last digit is ignored,
// so "12abc" gives 12.
ParsedNumber ParseNumber(const char* text, int base) {
    ParsedNumber number;
    const char* p = text;
    while (std::isspace(static_cast<unsigned char>(*p))) ++p;
    // Steps over either sign but records only the minus.
    if (*p == '+' || *p == '-') number.negative = *p++ == '-';
    // The prefix is skipped only when a hex digit follows. "0x1F" gives 31, while "0xZ" gives 0
    // from its leading zero and stops at the x. The checks run left to right and stop at the first
    // mismatch, so nothing beyond the closing zero is read.
    if (base == 16 && p[0] == '0' && (p[1] == 'x' || p[1] == 'X') && DigitValue(p[2]) < 16) p += 2;
    for (; DigitValue(*p) < base; ++p) {
        number.digits = true;
        // After an overflow the remaining digits are still stepped over but no longer added, which
        // keeps the 64-bit value from wrapping.
        if (!number.overflow) {
            number.magnitude = number.magnitude * static_cast<unsigned>(base) + static_cast<unsigned>(DigitValue(*p));
            if (number.magnitude > 0xFFFFFFFFu) number.overflow = true;
        }
    }
    return number;
}

int32_t ParseLong(const char* text) {
    const ParsedNumber number = ParseNumber(text, 10);
    if (!number.digits) return 0;
    if (number.negative) {
        // The negative side reaches one further than the positive one: a magnitude of 0x80000000
        // is valid here and gives exactly INT32_MIN. Negating in 64 bits avoids overflowing on
        // that value.
        if (number.overflow || number.magnitude > 0x80000000u) return INT32_MIN;
        return static_cast<int32_t>(-static_cast<int64_t>(number.magnitude));
    }
    if (number.overflow || number.magnitude > 0x7FFFFFFFu) return INT32_MAX;
    return static_cast<int32_t>(number.magnitude);
}

// A minus sign wraps the value as strtoul does, so "-1" gives 4294967295. A magnitude that is too
// large gives the maximum, whatever the sign.
uint32_t ParseUnsignedLong(const char* text, int base) {
    const ParsedNumber number = ParseNumber(text, base);
    if (!number.digits) return 0;
    if (number.overflow) return UINT32_MAX;
    const uint32_t magnitude = static_cast<uint32_t>(number.magnitude);
    return number.negative ? 0u - magnitude : magnitude;
}

// ---- Text bodies -----------------------------------------------------------

bool TextOfFloat(std::string& d, const float& s) {
    // Seven significant digits, with trailing zeros dropped and an exponent for large values: 0.5
    // gives "0.5" and 12345678 gives "1.234568E+07".
    d = FormatString("%.7G", static_cast<double>(s));
    return true;
}
bool TextOfDouble(std::string& d, const double& s) {
    // Fixed notation with six decimals, unlike the float version: 0.5 gives "0.500000".
    d = FormatString("%lf", s);
    return true;
}
// Also used for unsigned int, where values above 2147483647 come out negative: 4294967295 is
// written as "-1". UIntOfText wraps the minus sign back, so the original number returns when the
// text is read.
template <class T>
bool TextOfInt(std::string& d, const T& s) {
    d = FormatString("%d", static_cast<int>(s));
    return true;
}
bool TextOfU64(std::string& d, const uint64_t& s) {
    d = FormatString("%llu", static_cast<unsigned long long>(s));
    return true;
}
bool TextOfGid(std::string& d, const gid& s) {
    // The prefix marks the text as an identifier; GidOfText accepts the number with or without it.
    d = FormatString("%s%llu", "GID:", static_cast<unsigned long long>(s.value));
    return true;
}
bool TextOfColor(std::string& d, const Color& s) {
    // Packs the channels as alpha, red, green, blue from the highest byte down. Alpha 255, red 18,
    // green 52 and blue 86 give "FF123456"; the format pads with zeros to eight digits, so a zero
    // alpha remains visible.
    const uint32_t number = static_cast<uint32_t>(s.a) << 24 | static_cast<uint32_t>(s.r) << 16 |
                            static_cast<uint32_t>(s.g) << 8 | static_cast<uint32_t>(s.b);
    d = FormatString("%8.8X", number);
    return true;
}
template <class T>
bool TextOfTriple(std::string& d, const T& s) {
    d = FormatString("%.7G,%.7G,%.7G", static_cast<double>(s.x), static_cast<double>(s.y), static_cast<double>(s.z));
    return true;
}
// The w part comes first, and QuaternionOfText must read in the same order.
bool TextOfQuaternion(std::string& d, const Quaternion& s) {
    d = FormatString("%.7G,%.7G,%.7G,%.7G", static_cast<double>(s.w), static_cast<double>(s.x),
                     static_cast<double>(s.y), static_cast<double>(s.z));
    return true;
}
bool TextOfRectFloat(std::string& d, const Rect<float>& s) {
    d = FormatString("%.7G,%.7G,%.7G,%.7G", static_cast<double>(s.left), static_cast<double>(s.top),
                     static_cast<double>(s.right), static_cast<double>(s.bottom));
    return true;
}
// The nine elements are written in array order, which MatrixOfText repeats when reading.
bool TextOfMatrix(std::string& d, const Matrix3x3& s) {
    const float* m = s.m;
    d = FormatString("%.7G,%.7G,%.7G,%.7G,%.7G,%.7G,%.7G,%.7G,%.7G", static_cast<double>(m[0]),
                     static_cast<double>(m[1]), static_cast<double>(m[2]), static_cast<double>(m[3]),
                     static_cast<double>(m[4]), static_cast<double>(m[5]), static_cast<double>(m[6]),
                     static_cast<double>(m[7]), static_cast<double>(m[8]));
    return true;
}
bool TextOfRectInt(std::string& d, const Rect<int>& s) {
    d = FormatString("%d,%d,%d,%d", s.left, s.top, s.right, s.bottom);
    return true;
}
bool TextOfPointInt(std::string& d, const Point<int>& s) {
    d = FormatString("%d,%d", s.x, s.y);
    return true;
}
bool TextOfSizeInt(std::string& d, const Size<int>& s) {
    d = FormatString("%d,%d", s.cx, s.cy);
    return true;
}
bool TextOfPointFloat(std::string& d, const Point<float>& s) {
    d = FormatString("%.7G,%.7G", static_cast<double>(s.x), static_cast<double>(s.y));
    return true;
}
bool TextOfPointUnsigned(std::string& d, const Point<unsigned int>& s) {
    d = FormatString("%u,%u", s.x, s.y);
    return true;
}
bool TextOfWide(std::string& d, const std::wstring& s) {
    // Going through c_str ends the text at the first zero character, so anything after one
    // embedded in the source is dropped.
    d = WideToUtf8(std::wstring(s.c_str()));
    return true;
}
bool TextOfChar(std::string& d, const char& s) {
    // The result has one character even when the source is the zero character; it does not become
    // an empty string.
    d.assign(1, s);
    return true;
}
bool TextOfCString(std::string& d, char* const& s) {
    // A null pointer is turned into empty text, since a std::string must not be assigned from
    // null.
    d = s ? s : "";
    return true;
}
bool TextOfTypeidString(std::string& d, const TypeidString& s) {
    d = s.text;
    return true;
}
bool TextOfBuffer(std::string& d, const SerializedBuffer& s) {
    d = s.bytes;
    return true;
}
bool BufferOfText(SerializedBuffer& d, const std::string& s) {
    d.bytes = s;
    return true;
}
// The pointer refers to the source string's own characters.
bool CStringOfText(char*& d, const std::string& s) {
    // The result is valid only while the source string exists and is not modified. Its constness
    // is cast away for the type's sake only, so nobody may write through the pointer or free it.
    d = const_cast<char*>(s.c_str());
    return true;
}

bool BoolOfText(bool& d, const std::string& s) {
    // Any nonzero leading number counts as true, as do the two words: "2" and "yes" give true,
    // while "0", "on" and an empty text give false.
    d = ParseLong(s.c_str()) != 0 || CompareNoCase(s.c_str(), "true") == 0 || CompareNoCase(s.c_str(), "yes") == 0;
    return true;
}
bool FloatOfText(float& d, const std::string& s) {
    // When the text does not start with a number, the scan writes nothing: the destination keeps
    // its old value and the result is still true. The scanning bodies for points, sizes,
    // rectangles, vectors and matrices behave the same way.
    std::sscanf(s.c_str(), "%G", &d);
    return true;
}
bool DoubleOfText(double& d, const std::string& s) {
    // Unlike the float version, this sets the destination to 0 when no number is found.
    d = std::strtod(s.c_str(), nullptr);
    return true;
}
bool IntOfText(int& d, const std::string& s) {
    d = ParseLong(s.c_str());
    return true;
}
bool UShortOfText(unsigned short& d, const std::string& s) {
    // Parsed as a signed 32-bit number and then cut to the low 16 bits: "65537" gives 1 and "-1"
    // gives 65535.
    d = static_cast<unsigned short>(ParseLong(s.c_str()));
    return true;
}
bool UCharOfText(unsigned char& d, const std::string& s) {
    // Here the low 8 bits remain, so "300" gives 44; the value is not clamped to 255.
    d = static_cast<unsigned char>(ParseLong(s.c_str()));
    return true;
}
bool UIntOfText(unsigned int& d, const std::string& s) {
    d = ParseUnsignedLong(s.c_str(), 10);
    return true;
}
bool U64OfText(uint64_t& d, const std::string& s) {
    // Starting from zero means that a text without a number gives 0 and does not leave the old
    // destination value in place.
    unsigned long long value = 0;
    std::sscanf(s.c_str(), "%llu", &value);
    d = value;
    return true;
}
bool GidOfText(gid& d, const std::string& s) {
    const char* text = s.c_str();
    // Only this exact upper-case prefix is skipped. A text such as "gid:5" is scanned from its
    // first letter, finds no number and gives 0.
    if (std::strncmp(text, "GID:", 4) == 0) text += 4;
    unsigned long long value = 0;
    std::sscanf(text, "%llu", &value);
    d.value = value;
    return true;
}
bool ColorOfText(Color& d, const std::string& s) {
    // Reads hexadecimal with an optional 0x in front. A text of six digits such as "123456" fills
    // only red, green and blue and leaves alpha at 0, because the top byte of the number is empty.
    const uint32_t number = ParseUnsignedLong(s.c_str(), 16);
    d.r = static_cast<uint8_t>(number >> 16);
    d.g = static_cast<uint8_t>(number >> 8);
    d.b = static_cast<uint8_t>(number);
    d.a = static_cast<uint8_t>(number >> 24);
    return true;
}
template <class T>
bool TripleOfText(T& d, const std::string& s) {
    // The scan stops at the first mismatch and keeps what it has read so far: "1,2" sets x and y
    // and leaves z as it was. A comma must follow directly after each number, though spaces in
    // front of a number are skipped.
    std::sscanf(s.c_str(), "%G,%G,%G", &d.x, &d.y, &d.z);
    return true;
}
bool QuaternionOfText(Quaternion& d, const std::string& s) {
    std::sscanf(s.c_str(), "%G,%G,%G,%G", &d.w, &d.x, &d.y, &d.z);
    return true;
}
bool RectFloatOfText(Rect<float>& d, const std::string& s) {
    std::sscanf(s.c_str(), "%G,%G,%G,%G", &d.left, &d.top, &d.right, &d.bottom);
    return true;
}
bool MatrixOfText(Matrix3x3& d, const std::string& s) {
    float* m = d.m;
    // Elements missing at the end of the text keep their previous values, so a short text changes
    // only the first part of the matrix.
    std::sscanf(s.c_str(), "%G,%G,%G,%G,%G,%G,%G,%G,%G", &m[0], &m[1], &m[2], &m[3], &m[4], &m[5], &m[6], &m[7],
                &m[8]);
    return true;
}
bool RectIntOfText(Rect<int>& d, const std::string& s) {
    std::sscanf(s.c_str(), "%d,%d,%d,%d", &d.left, &d.top, &d.right, &d.bottom);
    return true;
}
bool PointIntOfText(Point<int>& d, const std::string& s) {
    std::sscanf(s.c_str(), "%d,%d", &d.x, &d.y);
    return true;
}
bool SizeIntOfText(Size<int>& d, const std::string& s) {
    std::sscanf(s.c_str(), "%d,%d", &d.cx, &d.cy);
    return true;
}
bool PointFloatOfText(Point<float>& d, const std::string& s) {
    std::sscanf(s.c_str(), "%G,%G", &d.x, &d.y);
    return true;
}
bool PointUnsignedOfText(Point<unsigned int>& d, const std::string& s) {
    std::sscanf(s.c_str(), "%u,%u", &d.x, &d.y);
    return true;
}

// May fail: a text that is no UTF-8 leaves the destination unchanged.
bool WideOfText(std::wstring& d, const std::string& s) {
    wchar_t* units = nullptr;
    size_t count = 0;
    bool error = false;
    // The converted text arrives in a buffer that this function has to free. Both exits do so, and
    // freeing a null pointer has no effect.
    Utf8ToUtf16(s.data(), s.size(), &units, &count, &error, true);
    if (error || units == nullptr) {
        std::free(units);
        return false;
    }
    // Copies up to the first zero character; the count is not used, so an embedded zero ends the
    // text early.
    d.assign(units);
    std::free(units);
    return true;
}
// May fail: only a text of one character (or none) is one wchar_t.
bool WcharOfText(wchar_t& d, const std::string& s) {
    const std::wstring wide = ToWide(s);
    // More than one wide character is refused and logged, and the destination stays unchanged. An
    // empty text is accepted and gives the zero character.
    if (wide.size() > 1) {
        QV_LOG(LL_Error, "CopyWchar_tString", "CopyWchar_tString::Copy",
               "Can't copy std::string of length != 1 (%s) to wchar_t", s.c_str());
        return false;
    }
    d = wide.empty() ? L'\0' : wide[0];
    return true;
}
bool WideOfWchar(std::wstring& d, const wchar_t& s) {
    d.assign(1, s);
    return true;
}
bool WideOfCString(std::wstring& d, wchar_t* const& s) {
    // A null pointer becomes empty wide text, as in the narrow version.
    d = s ? s : L"";
    return true;
}
bool WideOfTypeidWString(std::wstring& d, const TypeidWString& s) {
    d = s.text;
    return true;
}
bool CStringOfWide(wchar_t*& d, const std::wstring& s) {
    // As with the narrow version, the pointer belongs to the source string and becomes invalid
    // when that string changes or goes away.
    d = const_cast<wchar_t*>(s.c_str());
    return true;
}

using std::string;
using std::wstring;
using uchar = unsigned char;
using ushort = unsigned short;
using uint = unsigned int;

// Every built-in converter in registration order; the order decides the
// successor lists of the graph and so every tie between equal routes.
const InstanceFunction kConverters[] = {
    Same<uchar>, Conv<uchar, int, Cast>, Conv<uchar, uint, Cast>, Conv<uint, uchar, Cast>, Conv<int, uchar, Cast>,
    Same<char>, Conv<char, int, Cast>, Conv<int, char, Cast>,
    Same<ushort>, Conv<ushort, uint, Cast>, Conv<uint, ushort, Cast>, Same<short>, Conv<short, int, Cast>,
    Conv<int, short, Cast>,
    Same<uint>, Same<int>, Conv<int, uint, Cast>, Conv<uint, int, Cast>,
    Same<float>, Conv<float, double, Cast>, Conv<double, float, Cast>, Same<double>, Conv<double, int, Cast>,
    Same<uint64_t>, Conv<uint64_t, uint, Cast>, Same<int64_t>, Conv<int64_t, int, Cast>,
    Same<bool>, Conv<bool, uchar, Cast>, Conv<uchar, bool, Cast>,
    Conv<string, char, TextOfChar>, Same<string>, Same<char*>, Conv<string, char*, TextOfCString>,
    Conv<string, TypeidString, TextOfTypeidString>, Conv<string, wstring, TextOfWide>,
    Conv<string, float, TextOfFloat>, Conv<string, double, TextOfDouble>, Conv<string, int, TextOfInt<int>>,
    Conv<string, uint, TextOfInt<uint>>, Conv<string, uint64_t, TextOfU64>,
    Conv<bool, string, BoolOfText>, Conv<float, string, FloatOfText>, Conv<double, string, DoubleOfText>,
    Conv<int, string, IntOfText>, Conv<ushort, string, UShortOfText>, Conv<uchar, string, UCharOfText>,
    Conv<uint, string, UIntOfText>, Conv<uint64_t, string, U64OfText>, Conv<char*, string, CStringOfText>,
    Conv<wchar_t, string, WcharOfText>,
    Conv<wstring, wchar_t, WideOfWchar>, Same<wstring>, Same<wchar_t*>, Conv<wstring, wchar_t*, WideOfCString>,
    Conv<wstring, TypeidWString, WideOfTypeidWString>, Conv<wstring, string, WideOfText>,
    Conv<wchar_t*, wstring, CStringOfWide>,
    Same<Color>, Conv<string, Color, TextOfColor>, Conv<Color, string, ColorOfText>,
    Same<Vector3D>, Conv<string, Vector3D, TextOfTriple<Vector3D>>, Conv<Vector3D, string, TripleOfText<Vector3D>>,
    Same<Quaternion>, Conv<string, Quaternion, TextOfQuaternion>, Conv<Quaternion, string, QuaternionOfText>,
    Same<Euler>, Conv<string, Euler, TextOfTriple<Euler>>, Conv<Euler, string, TripleOfText<Euler>>,
    Same<Matrix3x3>, Conv<string, Matrix3x3, TextOfMatrix>, Conv<Matrix3x3, string, MatrixOfText>,
    Same<Rect<int>>, Same<Rect<float>>, Conv<string, Rect<int>, TextOfRectInt>,
    Conv<Rect<int>, string, RectIntOfText>, Conv<string, Rect<float>, TextOfRectFloat>,
    Conv<Rect<float>, string, RectFloatOfText>,
    Same<Size<int>>, Same<Size<float>>, Conv<string, Size<int>, TextOfSizeInt>, Conv<Size<int>, string, SizeIntOfText>,
    Same<Point<int>>, Same<Point<float>>, Same<Point<uint>>, Conv<string, Point<int>, TextOfPointInt>,
    Conv<Point<int>, string, PointIntOfText>, Conv<string, Point<float>, TextOfPointFloat>,
    Conv<Point<float>, string, PointFloatOfText>, Conv<Point<uint>, string, PointUnsignedOfText>,
    Conv<string, Point<uint>, TextOfPointUnsigned>,
    Same<gid>, Conv<gid, string, GidOfText>, Conv<string, gid, TextOfGid>, Conv<gid, uint64_t, GidFromU64>,
    Conv<uint64_t, gid, U64FromGid>,
    Same<bi2>, Same<bui2>, Same<bi3>, Same<bui3>, Same<bi4>, Same<bui4>, Same<bi5>, Same<bui5>, Same<bi6>,
    Same<bui6>, Same<bi7>, Same<bui7>, Same<s24>, Same<u24>, Same<buf4>, Same<buf8>, Same<buf16>, Same<bf4>,
    Same<bf8>, Same<bf16>,
    Conv<bi2, int, ClampSigned<2>>, Conv<bui2, uint, ClampUnsigned<2>>, Conv<bi3, int, ClampSigned<3>>,
    Conv<bui3, uint, ClampUnsigned<3>>, Conv<bi4, int, ClampSigned<4>>, Conv<bui4, uint, ClampUnsigned<4>>,
    Conv<bi5, int, ClampSigned<5>>, Conv<bui5, uint, ClampUnsigned<5>>, Conv<bi6, int, ClampSigned<6>>,
    Conv<bui6, uint, ClampUnsigned<6>>, Conv<bi7, int, ClampSigned<7>>, Conv<bui7, uint, ClampUnsigned<7>>,
    Conv<s24, int, ClampSigned<24>>, Conv<u24, uint, ClampUnsigned<24>>, Conv<buf4, float, ClampFraction<buf4, 0>>,
    Conv<buf8, float, ClampFraction<buf8, 0>>, Conv<buf16, float, ClampFraction<buf16, 0>>,
    Conv<bf4, float, ClampFraction<bf4, -1>>, Conv<bf8, float, ClampFraction<bf8, -1>>,
    Conv<bf16, float, ClampFraction<bf16, -1>>,
    Conv<int, bi2, FromField>, Conv<uint, bui2, FromField>, Conv<int, bi3, FromField>, Conv<uint, bui3, FromField>,
    Conv<int, bi4, FromField>, Conv<uint, bui4, FromField>, Conv<int, bi5, FromField>, Conv<uint, bui5, FromField>,
    Conv<int, bi6, FromField>, Conv<uint, bui6, FromField>, Conv<int, bi7, FromField>, Conv<float, bui7, FromField>,
    Conv<int, s24, FromField>, Conv<uint, u24, FromField>, Conv<float, buf4, FromField>,
    Conv<float, buf8, FromField>, Conv<float, buf16, FromField>, Conv<float, bf4, FromField>,
    Conv<float, bf8, FromField>, Conv<float, bf16, FromField>,
    Same<SerializedBuffer>, Conv<SerializedBuffer, string, BufferOfText>, Conv<string, SerializedBuffer, TextOfBuffer>,
};
// Stops the build when an entry is added or removed without adjusting the number, so that the list
// cannot change by accident.
static_assert(sizeof(kConverters) / sizeof(kConverters[0]) == 160, "the built-in converters are 160");

// The list is created on first use and its container is never deleted, so it is not torn down with
// the other static objects at program exit. The converters therefore stay alive until the release
// function empties the list.
std::vector<SharedPointer<TypeCopy>>& KeptList() {
    static std::vector<SharedPointer<TypeCopy>>* kept = new std::vector<SharedPointer<TypeCopy>>;
    return *kept;
}

}  // namespace

void RegisterBuiltInConverterList() {
    for (const InstanceFunction instance : kConverters) {
        // The table order is kept here. A getter that returns null is skipped, and each converter
        // received is held by a shared pointer so that it outlives this call.
        if (TypeCopy* converter = instance()) KeptList().push_back(SharedPointer<TypeCopy>(converter));
    }
}

// Each converter unregisters itself when its last pointer goes.
void ReleaseBuiltInConverterList() {
    // The pointers move into a local list first and are dropped when the function returns. The
    // shared list is thus already empty while the converters are being destroyed, and it can be
    // filled again by a later registration.
    std::vector<SharedPointer<TypeCopy>> kept;
    kept.swap(KeptList());
}
