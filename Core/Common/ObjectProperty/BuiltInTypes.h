#pragma once
// The built-in types of the object model: their C++ forms, their registered
// names and their bit-level encodings.
//
// The 53 built-ins register in one fixed order (RegisterBuiltInTypes), so
// that they take the ids 0 to 52 when a lookup is the process's first use of
// types. Names are the system's own texts: `int64_t` is "__int64" and
// `uint64_t` "unsigned __int64"; the standard string classes are also known
// under their run-time names, as placeholders (TypeidString, TypeidWString).
//
// Encodings (TypeEncoding<T>) write the widths of the stream format whatever
// the in-memory size: a `wchar_t` is 2 bytes in the stream, and each element
// of a `std::wstring` is one UTF-16 unit of 2 bytes. Counts use the
// iterator's count form (plain or compact). Readers return true whatever the
// iterator reports (a short read shows in its read-past-end flag), except
// that a string, wide string or buffer whose count exceeds the bytes left
// fails at once without allocating; a string of more than 65535 bytes or
// characters cannot be written in the plain form and fails.
//
// The bit-field integers (biN, buiN, s24, u24) are held as 32-bit integers
// and stored in N bits; the fractions (bufN in 0..1, bfN in -1..1) are held
// as floats and stored quantised to 2^N - 1 steps.

#include <cstdint>
#include <string>

#include "Core/Common/ObjectProperty/Math.h"
#include "Core/Common/ObjectProperty/TypeName.h"

class BitIterator;
class Value;

// A 64-bit game-object id, a type of its own.
struct gid {
    uint64_t value = 0;
};

// Four bytes in memory order; the text form reads them as byte 3, 0, 1, 2.
struct Color {
    uint8_t r = 0;
    uint8_t g = 0;
    uint8_t b = 0;
    uint8_t a = 0;
};

template <class T>
struct Point {
    T x{};
    T y{};
};

template <class T>
struct Size {
    T cx{};
    T cy{};
};

template <class T>
struct Rect {
    T left{};
    T top{};
    T right{};
    T bottom{};
};

// Raw bytes, counted by 4 bytes in the stream.
struct SerializedBuffer {
    std::string bytes;
};

// A signed integer stored in N bits (limited to +-(2^(N-1) - 1) on reading).
template <int N>
struct SignedBits {
    int32_t value = 0;
};
// An unsigned integer stored in N bits.
template <int N>
struct UnsignedBits {
    uint32_t value = 0;
};
// A fraction in 0..1 stored in N bits.
template <int N>
struct UnitFraction {
    float value = 0;
};
// A fraction in -1..1 stored in N bits.
template <int N>
struct SignedFraction {
    float value = 0;
};

using bi2 = SignedBits<2>;
using bi3 = SignedBits<3>;
using bi4 = SignedBits<4>;
using bi5 = SignedBits<5>;
using bi6 = SignedBits<6>;
using bi7 = SignedBits<7>;
using s24 = SignedBits<24>;
using bui2 = UnsignedBits<2>;
using bui3 = UnsignedBits<3>;
using bui4 = UnsignedBits<4>;
using bui5 = UnsignedBits<5>;
using bui6 = UnsignedBits<6>;
using bui7 = UnsignedBits<7>;
using u24 = UnsignedBits<24>;
using buf4 = UnitFraction<4>;
using buf8 = UnitFraction<8>;
using buf16 = UnitFraction<16>;
using bf4 = SignedFraction<4>;
using bf8 = SignedFraction<8>;
using bf16 = SignedFraction<16>;

// The standard string classes under their run-time type names: placeholders
// that allocate nothing.
struct TypeidString {
    std::string text;
};
struct TypeidWString {
    std::wstring text;
};

QV_DECLARE_TYPE_NAME(wchar_t, "wchar_t");
QV_DECLARE_TYPE_NAME(bool, "bool");
QV_DECLARE_TYPE_NAME(unsigned char, "unsigned char");
QV_DECLARE_TYPE_NAME(char, "char");
QV_DECLARE_TYPE_NAME(unsigned short, "unsigned short");
QV_DECLARE_TYPE_NAME(short, "short");
QV_DECLARE_TYPE_NAME(unsigned int, "unsigned int");
QV_DECLARE_TYPE_NAME(int, "int");
QV_DECLARE_TYPE_NAME(uint64_t, "unsigned __int64");
QV_DECLARE_TYPE_NAME(int64_t, "__int64");
QV_DECLARE_TYPE_NAME(float, "float");
QV_DECLARE_TYPE_NAME(double, "double");
QV_DECLARE_TYPE_NAME(std::wstring, "std::wstring");
QV_DECLARE_TYPE_NAME(TypeidWString,
                     "class std::basic_string<wchar_t,struct std::char_traits<wchar_t>,class std::allocator<wchar_t> >");
QV_DECLARE_TYPE_NAME(std::string, "std::string");
QV_DECLARE_TYPE_NAME(TypeidString,
                     "class std::basic_string<char,struct std::char_traits<char>,class std::allocator<char> >");
QV_DECLARE_TYPE_NAME(Color, "class Color");
QV_DECLARE_TYPE_NAME(Vector3D, "class Vector3D");
QV_DECLARE_TYPE_NAME(Quaternion, "class Quaternion");
QV_DECLARE_TYPE_NAME(Euler, "class Euler");
QV_DECLARE_TYPE_NAME(Matrix3x3, "class Matrix3x3");
QV_DECLARE_TYPE_NAME(Rect<int>, "class Rect<int>");
QV_DECLARE_TYPE_NAME(Rect<float>, "class Rect<float>");
QV_DECLARE_TYPE_NAME(Point<int>, "class Point<int>");
QV_DECLARE_TYPE_NAME(Point<float>, "class Point<float>");
QV_DECLARE_TYPE_NAME(Point<unsigned int>, "class Point<unsigned int>");
QV_DECLARE_TYPE_NAME(Size<int>, "class Size<int>");
QV_DECLARE_TYPE_NAME(Size<float>, "class Size<float>");
QV_DECLARE_TYPE_NAME(gid, "gid");
QV_DECLARE_TYPE_NAME(Value, "class Value");
QV_DECLARE_TYPE_NAME(bi2, "bi2");
QV_DECLARE_TYPE_NAME(bui2, "bui2");
QV_DECLARE_TYPE_NAME(bi3, "bi3");
QV_DECLARE_TYPE_NAME(bui3, "bui3");
QV_DECLARE_TYPE_NAME(bi4, "bi4");
QV_DECLARE_TYPE_NAME(bui4, "bui4");
QV_DECLARE_TYPE_NAME(bi5, "bi5");
QV_DECLARE_TYPE_NAME(bui5, "bui5");
QV_DECLARE_TYPE_NAME(bi6, "bi6");
QV_DECLARE_TYPE_NAME(bui6, "bui6");
QV_DECLARE_TYPE_NAME(bi7, "bi7");
QV_DECLARE_TYPE_NAME(bui7, "bui7");
QV_DECLARE_TYPE_NAME(s24, "s24");
QV_DECLARE_TYPE_NAME(u24, "u24");
QV_DECLARE_TYPE_NAME(buf4, "buf4");
QV_DECLARE_TYPE_NAME(buf8, "buf8");
QV_DECLARE_TYPE_NAME(buf16, "buf16");
QV_DECLARE_TYPE_NAME(bf4, "bf4");
QV_DECLARE_TYPE_NAME(bf8, "bf8");
QV_DECLARE_TYPE_NAME(bf16, "bf16");
QV_DECLARE_TYPE_NAME(SerializedBuffer, "class SerializedBuffer");

#define QV_DECLARE_TYPE_ENCODING(Type)                           \
    template <>                                                 \
    struct TypeEncoding<Type> {                                 \
        static constexpr bool kDefined = true;                  \
        static bool Read(BitIterator& iterator, Type& value);   \
        static bool Write(BitIterator& iterator, const Type& value); \
    }

QV_DECLARE_TYPE_ENCODING(wchar_t);
QV_DECLARE_TYPE_ENCODING(bool);
QV_DECLARE_TYPE_ENCODING(unsigned char);
QV_DECLARE_TYPE_ENCODING(char);
QV_DECLARE_TYPE_ENCODING(unsigned short);
QV_DECLARE_TYPE_ENCODING(short);
QV_DECLARE_TYPE_ENCODING(unsigned int);
QV_DECLARE_TYPE_ENCODING(int);
QV_DECLARE_TYPE_ENCODING(uint64_t);
QV_DECLARE_TYPE_ENCODING(int64_t);
QV_DECLARE_TYPE_ENCODING(float);
QV_DECLARE_TYPE_ENCODING(double);
QV_DECLARE_TYPE_ENCODING(std::wstring);
QV_DECLARE_TYPE_ENCODING(std::string);
QV_DECLARE_TYPE_ENCODING(Color);
QV_DECLARE_TYPE_ENCODING(Vector3D);
QV_DECLARE_TYPE_ENCODING(Quaternion);
QV_DECLARE_TYPE_ENCODING(Euler);
QV_DECLARE_TYPE_ENCODING(Matrix3x3);
QV_DECLARE_TYPE_ENCODING(Rect<int>);
QV_DECLARE_TYPE_ENCODING(Rect<float>);
QV_DECLARE_TYPE_ENCODING(Point<int>);
QV_DECLARE_TYPE_ENCODING(Point<float>);
QV_DECLARE_TYPE_ENCODING(Point<unsigned int>);
QV_DECLARE_TYPE_ENCODING(Size<int>);
QV_DECLARE_TYPE_ENCODING(Size<float>);
QV_DECLARE_TYPE_ENCODING(gid);
QV_DECLARE_TYPE_ENCODING(Value);
QV_DECLARE_TYPE_ENCODING(SerializedBuffer);

template <int N>
struct TypeEncoding<SignedBits<N>> {
    static constexpr bool kDefined = true;
    static bool Read(BitIterator& iterator, SignedBits<N>& value);
    static bool Write(BitIterator& iterator, const SignedBits<N>& value);
};
template <int N>
struct TypeEncoding<UnsignedBits<N>> {
    static constexpr bool kDefined = true;
    static bool Read(BitIterator& iterator, UnsignedBits<N>& value);
    static bool Write(BitIterator& iterator, const UnsignedBits<N>& value);
};
template <int N>
struct TypeEncoding<UnitFraction<N>> {
    static constexpr bool kDefined = true;
    static bool Read(BitIterator& iterator, UnitFraction<N>& value);
    static bool Write(BitIterator& iterator, const UnitFraction<N>& value);
};
template <int N>
struct TypeEncoding<SignedFraction<N>> {
    static constexpr bool kDefined = true;
    static bool Read(BitIterator& iterator, SignedFraction<N>& value);
    static bool Write(BitIterator& iterator, const SignedFraction<N>& value);
};
