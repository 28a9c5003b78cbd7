/*
 * Registers the built-in property types in a fixed order and defines how their values travel
 * through a BitIterator. The per-type Write and Read functions are thin, and the work sits in
 * shared helpers for whole little-endian words, for bit fields and for quantised fractions.
 * Readers of scalars, bit fields and fractions return true and keep the old value when the stream
 * ends early, while strings and SerializedBuffer return false when their count exceeds the bytes
 * left. The stream carries no widths or member order for the fixed-size types, so the Write and
 * Read of a type have to change together.
 */
#include "Core/Common/ObjectProperty/BuiltInTypes.h"

#include <bit>
#include <cmath>
#include <vector>

#include "Core/Common/ObjectProperty/TypeSerialized.h"
#include "Core/Common/ObjectProperty/Value.h"
#include "Core/Common/Utility/BitIterator/BitIterator.h"
#include "Platform/QVCommon/libLog/Log.h"

// ---- Registration ----------------------------------------------------------

namespace {
// Owns the built-in types for the life of the process.
std::vector<SharedPointer<Type>>& BuiltInList() {
    // The vector is allocated once and not deleted, so no static destructor releases the types at
    // exit while other code may still use them.
    static std::vector<SharedPointer<Type>>* list = new std::vector<SharedPointer<Type>>;
    return *list;
}
}  // namespace

// The order fixes the ids 0 to 52.
void RegisterBuiltInTypeList() {
    // A braced list is evaluated left to right, so the Instance() calls run in the order written.
    // Inserting, removing or moving an entry shifts the id of those after it; a new type belongs
    // at the end.
    Type* const types[] = {
        TypeSerialized<wchar_t>::Instance(),
        TypeSerialized<bool>::Instance(),
        TypeSerialized<unsigned char>::Instance(),
        TypeSerialized<char>::Instance(),
        TypeSerialized<unsigned short>::Instance(),
        TypeSerialized<short>::Instance(),
        TypeSerialized<unsigned int>::Instance(),
        TypeSerialized<int>::Instance(),
        TypeSerialized<uint64_t>::Instance(),
        TypeSerialized<int64_t>::Instance(),
        TypeSerialized<float>::Instance(),
        TypeSerialized<double>::Instance(),
        TypeSerialized<std::wstring>::Instance(),
        TypeDeclared<TypeidWString>::Instance(),
        TypeSerialized<std::string>::Instance(),
        TypeDeclared<TypeidString>::Instance(),
        TypeSerialized<Color>::Instance(),
        TypeSerialized<Vector3D>::Instance(),
        TypeSerialized<Quaternion>::Instance(),
        TypeSerialized<Euler>::Instance(),
        TypeSerialized<Matrix3x3>::Instance(),
        TypeSerialized<Rect<int>>::Instance(),
        TypeSerialized<Rect<float>>::Instance(),
        TypeSerialized<Point<int>>::Instance(),
        TypeSerialized<Point<float>>::Instance(),
        TypeSerialized<Point<unsigned int>>::Instance(),
        TypeSerialized<Size<int>>::Instance(),
        TypeSerialized<Size<float>>::Instance(),
        TypeSerialized<gid>::Instance(),
        TypeSerialized<Value>::Instance(),
        TypeSerialized<char*>::Instance(),
        TypeSerialized<wchar_t*>::Instance(),
        TypeSerialized<bi2>::Instance(),
        TypeSerialized<bui2>::Instance(),
        TypeSerialized<bi3>::Instance(),
        TypeSerialized<bui3>::Instance(),
        TypeSerialized<bi4>::Instance(),
        TypeSerialized<bui4>::Instance(),
        TypeSerialized<bi5>::Instance(),
        TypeSerialized<bui5>::Instance(),
        TypeSerialized<bi6>::Instance(),
        TypeSerialized<bui6>::Instance(),
        TypeSerialized<bi7>::Instance(),
        TypeSerialized<bui7>::Instance(),
        TypeSerialized<s24>::Instance(),
        TypeSerialized<u24>::Instance(),
        TypeSerialized<buf4>::Instance(),
        TypeSerialized<buf8>::Instance(),
        TypeSerialized<buf16>::Instance(),
        TypeSerialized<bf4>::Instance(),
        TypeSerialized<bf8>::Instance(),
        TypeSerialized<bf16>::Instance(),
        TypeSerialized<SerializedBuffer>::Instance(),
    };
    for (Type* type : types) {
        // A null entry is skipped instead of being stored, so the list can be shorter than the
        // table.
        if (type) BuiltInList().push_back(SharedPointer<Type>(type));
    }
}

// ---- Helpers ---------------------------------------------------------------

namespace {

// Fixed-width little-endian fields, aligned.
void WriteWords(BitIterator& iterator, const uint64_t* words, int count, int width) {
    // The buffer bounds what callers may ask for: count * width must not exceed 64, which is 16
    // members of 4 bytes or 8 words of 8.
    uint8_t bytes[64];
    for (int i = 0; i < count; ++i) {
        // Shifting takes the bytes out low end first whatever the byte order of the host. With
        // width 2 the word 0x1234 becomes 34 12, and bits above the width are dropped.
        for (int b = 0; b < width; ++b) bytes[i * width + b] = static_cast<uint8_t>(words[i] >> (8 * b));
    }
    iterator.WriteBytes(bytes, count * width);
}

// False, with nothing stored, when the bytes are not there.
bool ReadWords(BitIterator& iterator, uint64_t* words, int count, int width) {
    uint8_t bytes[64] = {};
    // The test comes before the first store, so the caller's words are either all replaced or all
    // left alone. Callers rely on this to keep old values on a short stream.
    if (iterator.ReadBytes(bytes, count * width) != count * width) return false;
    for (int i = 0; i < count; ++i) {
        uint64_t word = 0;
        // Each byte is widened to 64 bits before the shift; as a plain int, shifting by 32 or more
        // would be undefined.
        for (int b = 0; b < width; ++b) word |= static_cast<uint64_t>(bytes[i * width + b]) << (8 * b);
        words[i] = word;
    }
    return true;
}

template <class T>
bool WriteScalar(BitIterator& iterator, T value, int width) {
    uint64_t word;
    if constexpr (std::is_same_v<T, float>) {
        // Floating-point values travel as their bit pattern. A numeric cast here would cut 1.5
        // down to 1.
        word = std::bit_cast<uint32_t>(value);
    } else if constexpr (std::is_same_v<T, double>) {
        word = std::bit_cast<uint64_t>(value);
    } else {
        word = static_cast<uint64_t>(value);
    }
    WriteWords(iterator, &word, 1, width);
    return true;
}

template <class T>
bool ReadScalar(BitIterator& iterator, T& value, int width) {
    uint64_t word = 0;
    // A short stream is not reported through the return value: the result is true and value stays
    // as the caller set it. Callers that need a defined result initialise it first.
    if (!ReadWords(iterator, &word, 1, width)) return true;
    if constexpr (std::is_same_v<T, float>) {
        value = std::bit_cast<float>(static_cast<uint32_t>(word));
    } else if constexpr (std::is_same_v<T, double>) {
        value = std::bit_cast<double>(word);
    } else {
        // The cast narrows the zero-extended word back to the member's type, which restores the
        // sign. For a short, the stored word 0xFFFE becomes -2.
        value = static_cast<T>(word);
    }
    return true;
}

// Classes of 32-bit members, as their members in declaration order.
template <class Member, int N>
bool WriteMembers(BitIterator& iterator, const Member (&members)[N]) {
    // N is deduced from the array and may be at most 16, because WriteWords packs N * 4 bytes into
    // its 64-byte buffer.
    uint64_t words[N];
    for (int i = 0; i < N; ++i) {
        if constexpr (std::is_same_v<Member, float>) {
            words[i] = std::bit_cast<uint32_t>(members[i]);
        } else {
            words[i] = static_cast<uint32_t>(members[i]);
        }
    }
    WriteWords(iterator, words, N, 4);
    return true;
}

template <class Member, int N>
bool ReadMembers(BitIterator& iterator, Member (&members)[N]) {
    uint64_t words[N];
    // The members are read as one block, so a stream that ends inside the last one changes none of
    // them.
    if (!ReadWords(iterator, words, N, 4)) return true;
    for (int i = 0; i < N; ++i) {
        if constexpr (std::is_same_v<Member, float>) {
            members[i] = std::bit_cast<float>(static_cast<uint32_t>(words[i]));
        } else {
            members[i] = static_cast<Member>(static_cast<uint32_t>(words[i]));
        }
    }
    return true;
}

// The whole bytes that remain once the iterator is aligned.
int64_t BytesLeftAligned(const BitIterator& iterator) {
    int64_t bits = iterator.GetBitsLeft();
    // Reading whole bytes first skips the rest of a partly used byte, and those bits must not
    // count as available. With 29 bits left at bit offset 3, 5 are skipped and 24 remain, which is
    // 3 bytes.
    if (iterator.GetBitOffset() > 0) bits -= 8 - iterator.GetBitOffset();
    return bits > 0 ? bits / 8 : 0;
}

// A count that names more bytes than remain fails before anything is sized.
bool CountFits(BitIterator& iterator, uint64_t count, int unitBytes) {
    // The product is formed in 64 bits, so a 32-bit count times 2 cannot wrap and slip under the
    // limit. A count of 5 two-byte units needs 10 bytes and fails with 8 left; a count of 0 fits
    // even at the end.
    if (count * static_cast<uint64_t>(unitBytes) <= static_cast<uint64_t>(BytesLeftAligned(iterator))) return true;
    // The iterator is marked as well, so the failure can be seen there and not just in this return
    // value.
    iterator.SetReadPastEnd();
    return false;
}

// The plain form counts strings in 16 bits, the compact one in 31.
bool CountWritable(const BitIterator& iterator, size_t count, const char* what) {
    // The limit depends on the iterator's mode, so a string of 70000 characters can be written in
    // compact form but is refused in the plain one.
    const size_t limit = iterator.IsCompact() ? 0x7FFFFFFFu : 0xFFFFu;
    if (count <= limit) return true;
    QV_LOG(LL_Error, "Type", "TypeSerialized::Write", "Can't write %s of length %zu: the count holds at most %zu", what,
           count, limit);
    return false;
}

// N bits at the current position; nothing is read when they are not there.
bool ReadField(BitIterator& iterator, int bits, uint32_t& field) {
    // Bit fields are taken whole or not at all. On false, field keeps the caller's value, and the
    // callers return or skip their store.
    if (iterator.GetBitsLeft() < bits) return false;
    // Zeroed because a field shorter than 32 bits does not fill all four bytes, yet all four are
    // combined below.
    uint8_t bytes[4] = {};
    iterator.ReadBits(bytes, bits, false);
    field = static_cast<uint32_t>(bytes[0]) | static_cast<uint32_t>(bytes[1]) << 8 |
            static_cast<uint32_t>(bytes[2]) << 16 | static_cast<uint32_t>(bytes[3]) << 24;
    return true;
}

void WriteField(BitIterator& iterator, int bits, uint32_t field) {
    // The low byte goes first, mirroring the way ReadField puts the bytes together, so the pair
    // agrees on hosts of either byte order.
    const uint8_t bytes[4] = {static_cast<uint8_t>(field), static_cast<uint8_t>(field >> 8),
                              static_cast<uint8_t>(field >> 16), static_cast<uint8_t>(field >> 24)};
    iterator.WriteBits(bytes, bits, false);
}

// The quantisation step: the float nearest to 1/max (or 2/max), used in
// double precision.
double FractionStep(int bits, bool isSigned) {
    // The largest field value, 15 for 4 bits and 255 for 8. The shift requires bits to be below
    // 32.
    const double max = static_cast<double>((1u << bits) - 1);
    // The rounding to float is part of the format and shows in the results. For 4 unsigned bits
    // the float nearest 1/15 is slightly larger than 1/15, so 0.5 divided by it gives just under
    // 7.5 and is written as 7; an exact 1/15 would give 8. Writer and reader must use the same
    // step.
    return static_cast<double>(static_cast<float>((isSigned ? 2.0 : 1.0) / max));
}

void WriteFraction(BitIterator& iterator, int bits, bool isSigned, float value) {
    const double max = static_cast<double>((1u << bits) - 1);
    const double minimum = isSigned ? -1.0 : 0.0;
    // Moves the range to start at zero, counts steps, and adds 0.5 before truncating to round to
    // the nearest one. In 4 unsigned bits, 0.25 is about 3.75 steps, becomes 4.25 and is stored as
    // 4.
    double scaled = std::trunc((static_cast<double>(value) - minimum) / FractionStep(bits, isSigned) + 0.5);
    // The negated test is deliberate: each comparison with NaN is false, so scaled < 0.0 would let
    // NaN through. Both clamps must precede the cast, since converting NaN or an out-of-range
    // double to an unsigned integer is undefined.
    if (!(scaled >= 0.0)) scaled = 0.0;  // below the range, or not a number
    if (scaled > max) scaled = max;
    WriteField(iterator, bits, static_cast<uint32_t>(scaled));
}

void ReadFraction(BitIterator& iterator, int bits, bool isSigned, float& value) {
    uint32_t field = 0;
    if (!ReadField(iterator, bits, field)) return;
    const double minimum = isSigned ? -1.0 : 0.0;
    // Reverses the scaling, with a loss of up to about half a step. A signed range has an even
    // number of field values and so no exact zero: in 8 bits, 0 is written as 127 and comes back
    // as about -0.0039.
    float result = static_cast<float>(field * FractionStep(bits, isSigned) + minimum);
    if (result < static_cast<float>(minimum)) result = static_cast<float>(minimum);
    // The step may have been rounded up, which pushes the top field past the range. In 4 signed
    // bits, 15 steps minus 1 gives slightly more than 1, and this brings it back to exactly 1.
    if (result > 1.0f) result = 1.0f;
    value = result;
}

}  // namespace

// ---- Scalars ---------------------------------------------------------------

bool TypeEncoding<bool>::Write(BitIterator& iterator, const bool& value) {
    // A bool takes a single bit, unlike the other scalars, which take whole bytes.
    WriteField(iterator, 1, value ? 1 : 0);
    return true;
}
bool TypeEncoding<bool>::Read(BitIterator& iterator, bool& value) {
    uint32_t field = 0;
    if (ReadField(iterator, 1, field)) value = field != 0;
    return true;
}

// A wide character is one UTF-16 unit: 2 bytes in the stream, read into the
// whole wchar_t.
bool TypeEncoding<wchar_t>::Write(BitIterator& it, const wchar_t& v) { return WriteScalar(it, static_cast<uint16_t>(v), 2); }
bool TypeEncoding<wchar_t>::Read(BitIterator& it, wchar_t& v) {
    uint64_t unit = 0;
    // The unit is zero-extended, so 0xFFFF reads as 65535 where wchar_t is 32 bits wide. On such
    // platforms the writer's cast to 16 bits drops anything above 0xFFFF.
    if (ReadWords(it, &unit, 1, 2)) v = static_cast<wchar_t>(unit);
    return true;
}
bool TypeEncoding<unsigned char>::Write(BitIterator& it, const unsigned char& v) { return WriteScalar(it, v, 1); }
bool TypeEncoding<unsigned char>::Read(BitIterator& it, unsigned char& v) { return ReadScalar(it, v, 1); }
bool TypeEncoding<char>::Write(BitIterator& it, const char& v) { return WriteScalar(it, static_cast<uint8_t>(v), 1); }
bool TypeEncoding<char>::Read(BitIterator& it, char& v) { return ReadScalar(it, v, 1); }
bool TypeEncoding<unsigned short>::Write(BitIterator& it, const unsigned short& v) { return WriteScalar(it, v, 2); }
bool TypeEncoding<unsigned short>::Read(BitIterator& it, unsigned short& v) { return ReadScalar(it, v, 2); }
bool TypeEncoding<short>::Write(BitIterator& it, const short& v) { return WriteScalar(it, static_cast<uint16_t>(v), 2); }
bool TypeEncoding<short>::Read(BitIterator& it, short& v) { return ReadScalar(it, v, 2); }
bool TypeEncoding<unsigned int>::Write(BitIterator& it, const unsigned int& v) { return WriteScalar(it, v, 4); }
bool TypeEncoding<unsigned int>::Read(BitIterator& it, unsigned int& v) { return ReadScalar(it, v, 4); }
bool TypeEncoding<int>::Write(BitIterator& it, const int& v) { return WriteScalar(it, static_cast<uint32_t>(v), 4); }
bool TypeEncoding<int>::Read(BitIterator& it, int& v) { return ReadScalar(it, v, 4); }
bool TypeEncoding<uint64_t>::Write(BitIterator& it, const uint64_t& v) { return WriteScalar(it, v, 8); }
bool TypeEncoding<uint64_t>::Read(BitIterator& it, uint64_t& v) { return ReadScalar(it, v, 8); }
bool TypeEncoding<int64_t>::Write(BitIterator& it, const int64_t& v) { return WriteScalar(it, static_cast<uint64_t>(v), 8); }
bool TypeEncoding<int64_t>::Read(BitIterator& it, int64_t& v) { return ReadScalar(it, v, 8); }
bool TypeEncoding<float>::Write(BitIterator& it, const float& v) { return WriteScalar(it, v, 4); }
bool TypeEncoding<float>::Read(BitIterator& it, float& v) { return ReadScalar(it, v, 4); }
bool TypeEncoding<double>::Write(BitIterator& it, const double& v) { return WriteScalar(it, v, 8); }
bool TypeEncoding<double>::Read(BitIterator& it, double& v) { return ReadScalar(it, v, 8); }
// A gid travels as the 8 bytes of its value member, the same form as a uint64_t.
bool TypeEncoding<gid>::Write(BitIterator& it, const gid& v) { return WriteScalar(it, v.value, 8); }
bool TypeEncoding<gid>::Read(BitIterator& it, gid& v) { return ReadScalar(it, v.value, 8); }

// ---- Classes of 32-bit members ---------------------------------------------

bool TypeEncoding<Color>::Write(BitIterator& it, const Color& v) {
    // The channels are listed by name, so the stream order r, g, b, a does not depend on how Color
    // lays out its members.
    const uint8_t bytes[4] = {v.r, v.g, v.b, v.a};
    it.WriteBytes(bytes, 4);
    return true;
}
bool TypeEncoding<Color>::Read(BitIterator& it, Color& v) {
    uint8_t bytes[4];
    // The colour is replaced only when all four bytes arrived; otherwise the partly filled array
    // is discarded.
    if (it.ReadBytes(bytes, 4) == 4) v = Color{bytes[0], bytes[1], bytes[2], bytes[3]};
    return true;
}


bool TypeEncoding<Vector3D>::Write(BitIterator& it, const Vector3D& v) {
    const float m[3] = {v.x, v.y, v.z};
    return WriteMembers(it, m);
}
bool TypeEncoding<Vector3D>::Read(BitIterator& it, Vector3D& v) {
    // Preloaded with the current members because the result of ReadMembers is ignored. On a short
    // stream the array still holds them, and the assignment below puts the same vector back.
    float m[3] = {v.x, v.y, v.z};
    ReadMembers(it, m);
    v = Vector3D{m[0], m[1], m[2]};
    return true;
}
bool TypeEncoding<Euler>::Write(BitIterator& it, const Euler& v) {
    const float m[3] = {v.x, v.y, v.z};
    return WriteMembers(it, m);
}
bool TypeEncoding<Euler>::Read(BitIterator& it, Euler& v) {
    float m[3] = {v.x, v.y, v.z};
    ReadMembers(it, m);
    // Goes through Set instead of assigning members, so Euler handles the new angles itself. Set
    // is called even when the stream was short, then with the old angles.
    v.Set(m[0], m[1], m[2]);
    return true;
}
bool TypeEncoding<Quaternion>::Write(BitIterator& it, const Quaternion& v) {
    // The stream starts with w, and the reader rebuilds the quaternion in the same order. Moving w
    // to the end on one side would still read 16 bytes but mix up the components.
    const float m[4] = {v.w, v.x, v.y, v.z};
    return WriteMembers(it, m);
}
bool TypeEncoding<Quaternion>::Read(BitIterator& it, Quaternion& v) {
    float m[4] = {v.w, v.x, v.y, v.z};
    ReadMembers(it, m);
    v = Quaternion{m[0], m[1], m[2], m[3]};
    return true;
}
// The member array is passed directly, so its declared size sets how much is written, and reading
// stores straight into it without a local copy.
bool TypeEncoding<Matrix3x3>::Write(BitIterator& it, const Matrix3x3& v) { return WriteMembers(it, v.m); }
bool TypeEncoding<Matrix3x3>::Read(BitIterator& it, Matrix3x3& v) { return ReadMembers(it, v.m); }

namespace {
template <class T>
bool WriteRect(BitIterator& it, const Rect<T>& v) {
    const T m[4] = {v.left, v.top, v.right, v.bottom};
    return WriteMembers(it, m);
}
template <class T>
bool ReadRect(BitIterator& it, Rect<T>& v) {
    // As with Vector3D, starting from the current edges makes a short stream a no-op. The order
    // left, top, right, bottom must match WriteRect.
    T m[4] = {v.left, v.top, v.right, v.bottom};
    ReadMembers(it, m);
    v = Rect<T>{m[0], m[1], m[2], m[3]};
    return true;
}
template <class T>
bool WritePair(BitIterator& it, const T& first, const T& second) {
    const T m[2] = {first, second};
    return WriteMembers(it, m);
}
template <class T>
bool ReadPair(BitIterator& it, T& first, T& second) {
    // ReadMembers needs an array, so the two separate members pass through a local one and are
    // stored back, unchanged if the stream was short.
    T m[2] = {first, second};
    ReadMembers(it, m);
    first = m[0];
    second = m[1];
    return true;
}
}  // namespace

bool TypeEncoding<Rect<int>>::Write(BitIterator& it, const Rect<int>& v) { return WriteRect(it, v); }
bool TypeEncoding<Rect<int>>::Read(BitIterator& it, Rect<int>& v) { return ReadRect(it, v); }
bool TypeEncoding<Rect<float>>::Write(BitIterator& it, const Rect<float>& v) { return WriteRect(it, v); }
bool TypeEncoding<Rect<float>>::Read(BitIterator& it, Rect<float>& v) { return ReadRect(it, v); }
bool TypeEncoding<Point<int>>::Write(BitIterator& it, const Point<int>& v) { return WritePair(it, v.x, v.y); }
bool TypeEncoding<Point<int>>::Read(BitIterator& it, Point<int>& v) { return ReadPair(it, v.x, v.y); }
bool TypeEncoding<Point<float>>::Write(BitIterator& it, const Point<float>& v) { return WritePair(it, v.x, v.y); }
bool TypeEncoding<Point<float>>::Read(BitIterator& it, Point<float>& v) { return ReadPair(it, v.x, v.y); }
bool TypeEncoding<Point<unsigned int>>::Write(BitIterator& it, const Point<unsigned int>& v) {
    return WritePair(it, v.x, v.y);
}
bool TypeEncoding<Point<unsigned int>>::Read(BitIterator& it, Point<unsigned int>& v) { return ReadPair(it, v.x, v.y); }
bool TypeEncoding<Size<int>>::Write(BitIterator& it, const Size<int>& v) { return WritePair(it, v.cx, v.cy); }
bool TypeEncoding<Size<int>>::Read(BitIterator& it, Size<int>& v) { return ReadPair(it, v.cx, v.cy); }
bool TypeEncoding<Size<float>>::Write(BitIterator& it, const Size<float>& v) { return WritePair(it, v.cx, v.cy); }
bool TypeEncoding<Size<float>>::Read(BitIterator& it, Size<float>& v) { return ReadPair(it, v.cx, v.cy); }

// ---- Strings and buffers ---------------------------------------------------

bool TypeEncoding<std::string>::Write(BitIterator& it, const std::string& v) {
    // Checked before anything is written, so a refused string leaves no partial count or bytes in
    // the stream.
    if (!CountWritable(it, v.size(), "std::string")) return false;
    it.WriteCompactU16(static_cast<uint32_t>(v.size()));
    it.WriteBytes(v.data(), static_cast<int32_t>(v.size()));
    return true;
}
bool TypeEncoding<std::string>::Read(BitIterator& it, std::string& v) {
    const uint32_t count = it.ReadCompactU16();
    // Must come before the resize: a damaged count could otherwise request gigabytes. On failure v
    // keeps its old contents, and unlike the scalar readers this returns false.
    if (!CountFits(it, count, 1)) return false;
    v.resize(count);
    it.ReadBytes(v.data(), static_cast<int32_t>(count));
    return true;
}

bool TypeEncoding<std::wstring>::Write(BitIterator& it, const std::wstring& v) {
    if (!CountWritable(it, v.size(), "std::wstring")) return false;
    // Two bytes per character, low byte first, independent of the size of wchar_t. The character
    // 0x20AC is stored as AC 20.
    std::string bytes(v.size() * 2, '\0');
    for (size_t i = 0; i < v.size(); ++i) {
        bytes[2 * i] = static_cast<char>(v[i] & 0xFF);
        bytes[2 * i + 1] = static_cast<char>((v[i] >> 8) & 0xFF);
    }
    // The count is in characters and not in bytes, so a string of 3 writes 3 followed by 6 bytes.
    // The reader does the doubling.
    it.WriteCompactU16(static_cast<uint32_t>(v.size()));
    it.WriteBytes(bytes.data(), static_cast<int32_t>(bytes.size()));
    return true;
}
bool TypeEncoding<std::wstring>::Read(BitIterator& it, std::wstring& v) {
    const uint32_t count = it.ReadCompactU16();
    if (!CountFits(it, count, 2)) return false;
    std::string bytes(static_cast<size_t>(count) * 2, '\0');
    it.ReadBytes(bytes.data(), static_cast<int32_t>(bytes.size()));
    v.resize(count);
    for (size_t i = 0; i < count; ++i) {
        // The casts to uint8_t stop sign extension. Where char is signed, the byte 0xAC would
        // widen to 0xFFFFFFAC and its high bits would overwrite the upper byte when combined.
        v[i] = static_cast<wchar_t>(static_cast<uint8_t>(bytes[2 * i]) | static_cast<uint8_t>(bytes[2 * i + 1]) << 8);
    }
    return true;
}

bool TypeEncoding<SerializedBuffer>::Write(BitIterator& it, const SerializedBuffer& v) {
    // The count is a plain 4-byte word in both iterator modes, so the 16-bit string limit does not
    // apply. This bound keeps the cast to int32_t below from turning negative.
    if (v.bytes.size() > 0x7FFFFFFFu) return false;
    WriteScalar(it, static_cast<uint32_t>(v.bytes.size()), 4);
    it.WriteBytes(v.bytes.data(), static_cast<int32_t>(v.bytes.size()));
    return true;
}
bool TypeEncoding<SerializedBuffer>::Read(BitIterator& it, SerializedBuffer& v) {
    // Starts at zero because ReadScalar returns true even when the four bytes are missing. The
    // count then stays 0, CountFits accepts it and the buffer ends up empty.
    uint32_t count = 0;
    ReadScalar(it, count, 4);
    if (!CountFits(it, count, 1)) return false;
    v.bytes.resize(count);
    it.ReadBytes(v.bytes.data(), static_cast<int32_t>(count));
    return true;
}

// Value encodes itself, and its result is passed on, so failures inside it reach the caller.
bool TypeEncoding<Value>::Write(BitIterator& it, const Value& v) { return v.Write(it); }
bool TypeEncoding<Value>::Read(BitIterator& it, Value& v) { return v.Read(it); }

// ---- Bit fields and fractions ----------------------------------------------

template <int N>
bool TypeEncoding<SignedBits<N>>::Write(BitIterator& it, const SignedBits<N>& v) {
    WriteField(it, N, static_cast<uint32_t>(v.value));
    return true;
}
template <int N>
bool TypeEncoding<SignedBits<N>>::Read(BitIterator& it, SignedBits<N>& v) {
    uint32_t field = 0;
    if (!ReadField(it, N, field)) return true;
    int32_t value = static_cast<int32_t>(field);
    // Copies the sign bit into the bits above the field. With N = 3, field 6 is binary 110, bit 2
    // is set, and 6 | ~7 gives -2; field 3 has the bit clear and stays 3.
    if (field & (1u << (N - 1))) value = static_cast<int32_t>(field | ~((1u << N) - 1));
    const int32_t limit = static_cast<int32_t>((1u << (N - 1)) - 1);
    // The range is kept symmetric, so the lowest two's complement value is raised by one. With N =
    // 3 the limit is 3, and field 4, which decodes to -4, is returned as -3.
    v.value = value < -limit ? -limit : value;
    return true;
}

template <int N>
bool TypeEncoding<UnsignedBits<N>>::Write(BitIterator& it, const UnsignedBits<N>& v) {
    WriteField(it, N, v.value);
    return true;
}
template <int N>
bool TypeEncoding<UnsignedBits<N>>::Read(BitIterator& it, UnsignedBits<N>& v) {
    uint32_t field = 0;
    // The mask guarantees a value below 2 to the power N, at most 7 for N = 3, whatever the upper
    // bits of the field hold.
    if (ReadField(it, N, field)) v.value = field & ((1u << N) - 1);
    return true;
}

template <int N>
bool TypeEncoding<UnitFraction<N>>::Write(BitIterator& it, const UnitFraction<N>& v) {
    // False selects the range 0 to 1, and values outside it are clamped instead of refused, so
    // this write reports success for them too.
    WriteFraction(it, N, false, v.value);
    return true;
}
template <int N>
bool TypeEncoding<UnitFraction<N>>::Read(BitIterator& it, UnitFraction<N>& v) {
    ReadFraction(it, N, false, v.value);
    return true;
}

template <int N>
bool TypeEncoding<SignedFraction<N>>::Write(BitIterator& it, const SignedFraction<N>& v) {
    // True selects the range -1 to 1 over the same number of bits, which makes each step twice as
    // large as in UnitFraction.
    WriteFraction(it, N, true, v.value);
    return true;
}
template <int N>
bool TypeEncoding<SignedFraction<N>>::Read(BitIterator& it, SignedFraction<N>& v) {
    ReadFraction(it, N, true, v.value);
    return true;
}

// The template members are defined in this source file, so other files can link only against the
// widths instantiated here. A new width needs its own line, or its users fail with unresolved
// symbols.
template struct TypeEncoding<SignedBits<2>>;
template struct TypeEncoding<SignedBits<3>>;
template struct TypeEncoding<SignedBits<4>>;
template struct TypeEncoding<SignedBits<5>>;
template struct TypeEncoding<SignedBits<6>>;
template struct TypeEncoding<SignedBits<7>>;
template struct TypeEncoding<SignedBits<24>>;
template struct TypeEncoding<UnsignedBits<2>>;
template struct TypeEncoding<UnsignedBits<3>>;
template struct TypeEncoding<UnsignedBits<4>>;
template struct TypeEncoding<UnsignedBits<5>>;
template struct TypeEncoding<UnsignedBits<6>>;
template struct TypeEncoding<UnsignedBits<7>>;
template struct TypeEncoding<UnsignedBits<24>>;
template struct TypeEncoding<UnitFraction<4>>;
template struct TypeEncoding<UnitFraction<8>>;
template struct TypeEncoding<UnitFraction<16>>;
template struct TypeEncoding<SignedFraction<4>>;
template struct TypeEncoding<SignedFraction<8>>;
template struct TypeEncoding<SignedFraction<16>>;
