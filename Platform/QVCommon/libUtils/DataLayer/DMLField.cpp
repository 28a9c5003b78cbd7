/*
 * Holds one typed value and hands it out as another type on request, writing it as text, XML,
 * table cell or little-endian bytes. A setter stores into the slot of its type and then calls
 * StoreEnd, which sets the type and drops the conversions kept for the old value; a getter
 * converts on first use, keeps the result in the slot of the asked type and marks it in m_cache.
 * Const getters therefore write to the object, so threads that read the same field need a lock
 * between them. For a key field, the entry in the table's key index has to be taken out before the
 * value changes and put back afterwards, which StoreBegin and StoreEnd do around a store. A locked
 * field keeps its type, and its setters convert the new value through SetValueKeepType.
 */
#include "Platform/QVCommon/libUtils/DataLayer/DMLField.h"

#include <cerrno>
#include <cfloat>
#include <cinttypes>
#include <climits>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cctype>
#include <cwctype>

#include "Core/Common/Debug/DebugOutput.h"
#include "Core/Common/Utility/Encoding.h"
#include "Core/Common/Utility/Hash.h"
#include "Platform/QVCommon/libLog/Log.h"
#include "Platform/QVCommon/libUtils/DataLayer/DMLRecord.h"
#include "Platform/QVCommon/libUtils/DataLayer/QVDataLayer.h"

namespace {

constexpr const char* kCategory = "CORE_DATALAYER";

// Indexed by type number, like kDisplayWidth and the width table in FromBinary, so a new type
// needs an entry at the same position in all three.
const char* const kTypeNames[kDMLTypeCount] = {"?",    "GID",  "INT",   "UINT", "FLT", "BYT",
                                               "UBYT", "USHRT", "DBL", "STR",  "WSTR"};
const int kDisplayWidth[kDMLTypeCount] = {4, 20, 10, 10, 8, 3, 4, 5, 20, 15, 15};
// Indexed by the persistence value; ToText checks the range before it looks here.
const char* const kPersistenceTags[] = {"<PER_NORM>", "<PER_CONT>", "<PER_INHERIT>", "<PER_LIST>",
                                        "<PER_ALLOWNULL>"};

// The five types that live in m_int. Slot32 clears these bits together, because one slot can hold
// only one converted value at a time.
constexpr uint32_t kSharedBits = (1u << (DML_INT - 1)) | (1u << (DML_UINT - 1)) | (1u << (DML_BYT - 1)) |
                                 (1u << (DML_UBYT - 1)) | (1u << (DML_USHRT - 1));

// Has to name the same types as kSharedBits and the cases of SlotValue; a type missing here would
// be sent to Convert32, which returns 0 for it.
bool IsShared(uint8_t type) {
    return type == DML_INT || type == DML_UINT || type == DML_BYT || type == DML_UBYT || type == DML_USHRT;
}

// printf into a string as long as the text (a double's "%f" can take over
// 300 characters).
std::string Print(const char* format, ...) __attribute__((format(printf, 1, 2)));
// Tries a stack buffer first, which takes texts of up to 63 characters, and prints a second time
// into a buffer of the exact size when that was too short. A format error gives an empty string.
std::string Print(const char* format, ...) {
    char small[64];
    va_list args;
    va_start(args, format);
    int length = std::vsnprintf(small, sizeof small, format, args);
    va_end(args);
    if (length < 0) {
        return std::string();
    }
    if (static_cast<size_t>(length) < sizeof small) {
        return std::string(small, static_cast<size_t>(length));
    }
    // One character more than the text, for the terminating zero that vsnprintf writes; the resize
    // below takes it off again.
    std::string text(static_cast<size_t>(length) + 1, '\0');
    // The first vsnprintf used up the argument list, so it has to be started again before the
    // second pass.
    va_start(args, format);
    std::vsnprintf(text.data(), text.size(), format, args);
    va_end(args);
    text.resize(static_cast<size_t>(length));
    return text;
}

// Floating values to integers: a value inside the target's own range is
// truncated; any other value (NaN included) gives x86's integer-indefinite
// value, as the processor's conversion does.
int32_t FloatToInt32(double v) {
    // The bounds are open and one beyond the limits because the fraction is cut off: -2147483648.5
    // still gives -2147483648. The negated form also catches NaN, for which both comparisons are
    // false. Without the test the cast would be undefined behaviour.
    if (!(v > -2147483649.0 && v < 2147483648.0)) {
        return INT32_MIN;
    }
    return static_cast<int32_t>(v);
}
uint32_t FloatToUInt32(double v) {
    // Values between -1 and 0 truncate to 0, so -0.5 gives 0 while -1.0 gives 0x80000000.
    if (!(v > -1.0 && v < 4294967296.0)) {
        return 0x80000000u;
    }
    return static_cast<uint32_t>(v);
}
uint64_t FloatToGid(double v) {
    // The upper bound is 2 to the power 64, which a double holds exactly; the largest 64-bit
    // integer itself would be rounded up to it.
    if (!(v > -1.0 && v < 18446744073709551616.0)) {
        return 0x8000000000000000ull;
    }
    return static_cast<uint64_t>(v);
}
// Narrows with round-to-nearest and handles values beyond FLT_MAX by hand, since C++ leaves the
// cast of an out-of-range value undefined.
float DoubleToFloat(double v) {
    if (std::isnan(v)) {
        return static_cast<float>(v);
    }
    if (v > FLT_MAX) {
        // Floats just below FLT_MAX are 2^104 apart, so an excess under half of that, 2^103, still
        // rounds down to FLT_MAX. From exactly half upwards the result is infinity.
        return v < INFINITY && v - FLT_MAX < 0x1p103 ? FLT_MAX : INFINITY;
    }
    if (v < -FLT_MAX) {
        return v > -INFINITY && -FLT_MAX - v < 0x1p103 ? -FLT_MAX : -INFINITY;
    }
    return static_cast<float>(v);
}

// The 32-bit C library's text conversions on a 64-bit system: atoi and
// strtoul saturate at the 32-bit limits.
int32_t TextToInt(const char* text) {
    errno = 0;
    // A long has 64 bits here, so strtol alone would let "3000000000" through; the tests below
    // bring it to 2147483647. Text without leading digits gives 0.
    long value = std::strtol(text, nullptr, 10);
    if (value > INT32_MAX) {
        return INT32_MAX;
    }
    if (value < INT32_MIN) {
        return INT32_MIN;
    }
    return static_cast<int32_t>(value);
}
// Reads the sign by hand and the magnitude with strtoull, because the 64-bit function would negate
// in 64 bits: "-5" would become a huge number and saturate, where the 32-bit result is 4294967291.
uint32_t TextToUInt(const char* text) {
    const unsigned char* p = reinterpret_cast<const unsigned char*>(text);
    while (std::isspace(*p)) {
        ++p;
    }
    bool negative = false;
    if (*p == '+' || *p == '-') {
        negative = *p == '-';
        ++p;
    }
    // strtoull accepts a sign of its own, so without this test "+-5" would be read as a number;
    // here it gives 0.
    if (!std::isdigit(*p)) {
        return 0;
    }
    errno = 0;
    unsigned long long magnitude = std::strtoull(reinterpret_cast<const char*>(p), nullptr, 10);
    // Saturation comes before the sign, so "-5000000000" gives 4294967295 as well.
    if (errno == ERANGE || magnitude > UINT32_MAX) {
        return UINT32_MAX;
    }
    uint32_t value = static_cast<uint32_t>(magnitude);
    return negative ? 0u - value : value;
}
// strtoull's own rules hold here: no digits give 0, a value too large gives the 64-bit maximum,
// and "-1" wraps to that maximum too.
uint64_t TextToGid(const char* text) {
    return std::strtoull(text, nullptr, 10);
}

// Copying character by character is enough for the ASCII text that NumberText prints. Other text
// has to go through Utf8ToUtf16.
std::wstring Widen(const std::string& ascii) {
    return std::wstring(ascii.begin(), ascii.end());
}

// Writes two bytes for a character, low byte first, and encodes those: "A" becomes 0x41 0x00
// before the encoding. A wchar_t is wider than that on this system, so bits above the low 16 are
// dropped.
std::string WideBase64(const std::wstring& text) {
    std::string bytes;
    bytes.reserve(text.size() * 2);
    for (wchar_t unit : text) {
        bytes.push_back(static_cast<char>(static_cast<uint32_t>(unit) & 0xFF));
        bytes.push_back(static_cast<char>((static_cast<uint32_t>(unit) >> 8) & 0xFF));
    }
    return Base64EncodeString(bytes);
}

// Appends the low `width` bytes, lowest first, whatever the byte order of the machine: 0x1234 with
// width 2 gives 0x34, 0x12.
void PutLE(std::string& out, uint64_t value, int width) {
    for (int i = 0; i < width; ++i) {
        out.push_back(static_cast<char>((value >> (8 * i)) & 0xFF));
    }
}
// The reverse of PutLE. It has no end pointer, so the caller must know that `width` bytes are
// there.
uint64_t GetLE(const uint8_t* p, int width) {
    uint64_t value = 0;
    for (int i = 0; i < width; ++i) {
        value |= static_cast<uint64_t>(p[i]) << (8 * i);
    }
    return value;
}

}  // namespace

// Compares with case and starts at 1, so "?" is not taken for a type name; a null or unlisted name
// gives DML_UNKNOWN.
DMLType DMLTypeFromName(const char* name) {
    if (name == nullptr) {
        return DML_UNKNOWN;
    }
    for (uint8_t t = 1; t < kDMLTypeCount; ++t) {
        if (std::strcmp(name, kTypeNames[t]) == 0) {
            return static_cast<DMLType>(t);
        }
    }
    return DML_UNKNOWN;
}

const char* DMLTypeName(uint8_t type) {
    return type < kDMLTypeCount ? kTypeNames[type] : "?";
}

// ---- Construction -----------------------------------------------------------

DMLField::DMLField(int8_t value) { SetByte(value); }
// The constructors go through the setters, so a field built from a value starts out with MOD set
// and with that value as its sole valid slot.
DMLField::DMLField(uint8_t value) { SetUByte(value); }
DMLField::DMLField(uint16_t value) { SetUShort(value); }
// Signed and unsigned share SetInt32; the type passed along decides later how the 32 bits are
// read.
DMLField::DMLField(int32_t value) { SetInt32(static_cast<uint32_t>(value), DML_INT); }
DMLField::DMLField(uint32_t value) { SetInt32(value, DML_UINT); }
DMLField::DMLField(float value) { SetFloat(value); }
DMLField::DMLField(double value) { SetDouble(value); }
DMLField::DMLField(uint64_t value) { SetInt64(value); }
DMLField::DMLField(const char* text) { SetString(text ? text : "", 0); }
DMLField::DMLField(const std::string& text) { SetString(text); }
DMLField::DMLField(const std::wstring& text) { SetWString(text); }

// The const_cast holds because CopyFrom writes to its source only when moving. The source's owner
// is not taken over, so a copy does not belong to the record.
DMLField::DMLField(const DMLField& other) {
    CopyFrom(const_cast<DMLField&>(other), false);
}

// The field stays with its own record, but takes the type and the flags of the other one, LOCK and
// KEY included.
DMLField& DMLField::operator=(const DMLField& other) {
    Assign(other);
    return *this;
}

// Takes the entry out of the key index while the value is still there to find it by, and frees the
// texts after that.
DMLField::~DMLField() {
    if ((m_flags & (KEY | INDEXED)) && m_owner != nullptr && !m_owner->IsDeleted()) {
        RemoveFromKeyIndex();
    }
    delete m_str;
    delete m_wstr;
}

// Zeroes the number slots and frees both texts, but leaves m_type and m_cache as they are. The
// caller has to set these next, or getters would take the emptied slots for valid conversions.
void DMLField::ClearValue() {
    m_double = 0;
    m_float = 0;
    m_int = 0;
    m_gid = 0;
    delete m_str;
    m_str = nullptr;
    delete m_wstr;
    m_wstr = nullptr;
}

// Leaves an INT of value 0 with XFER as its sole flag and no owner. The result is 0 in every case.
int DMLField::Reset() {
    ClearValue();
    m_type = DML_INT;
    m_owner = nullptr;
    m_flags = XFER;
    m_persistence = PER_NORM;
    m_length = 0;
    m_cache = 0;
    return 0;
}

void DMLField::Assign(const DMLField& other) {
    CopyFrom(const_cast<DMLField&>(other), false);
}

// Takes over value, type, flags and persistence. When moving, the text pointer changes hands and
// the source keeps its type with a null text, which the getters treat as empty.
void DMLField::CopyFrom(DMLField& other, bool move) {
    if (&other == this) {
        return;
    }
    // The old value's entry goes first: the copied flags may no longer say
    // KEY, and an entry nobody removes would outlive its record.
    if ((m_flags & INDEXED) && m_owner != nullptr) {
        RemoveFromKeyIndex();
    }
    ClearValue();
    // INDEXED tells whether this very field has an entry in the index, so it must not come from
    // the source. MOD is set even if the source was unmodified.
    m_flags = static_cast<uint8_t>((other.m_flags & ~INDEXED) | MOD);
    m_persistence = other.m_persistence;
    m_type = other.m_type;
    m_length = other.m_length;
    m_double = other.m_double;
    m_float = other.m_float;
    m_int = other.m_int;
    m_gid = other.m_gid;
    // The text is copied only when it is the value itself; a text the source merely kept as a
    // conversion is made anew on demand.
    if (m_type == DML_STRING) {
        if (move) {
            m_str = other.m_str;
            other.m_str = nullptr;
        }
        // Covers both the plain copy and a move from a source whose text was null, so the field
        // ends up with a text object of its own.
        if (m_str == nullptr) {
            m_str = new std::string(other.m_str ? *other.m_str : std::string());
        }
    } else if (m_type == DML_WSTR) {
        if (move) {
            m_wstr = other.m_wstr;
            other.m_wstr = nullptr;
        }
        if (m_wstr == nullptr) {
            m_wstr = new std::wstring(other.m_wstr ? *other.m_wstr : std::wstring());
        }
    }
    // The number slots were copied as a whole, yet only the one of the field's type counts as
    // valid from here on.
    m_cache = Bit(m_type);
    if (m_owner != nullptr) {
        m_owner->SetModified(true);
        // KEY is now the source's flag, so a field can become a key, or stop being one, through an
        // assignment.
        if ((m_flags & KEY) && m_owner->GetTable() != nullptr && !m_owner->IsDeleted()) {
            AddToKeyIndex();
        }
    }
}

// Creates the text on first use, so a field that holds only numbers needs no string object. The
// reference points into the field and lasts until ClearValue, a move out of the field or its
// destruction.
std::string& DMLField::NarrowText() const {
    if (m_str == nullptr) {
        m_str = new std::string();
    }
    return *m_str;
}

std::wstring& DMLField::WideText() const {
    if (m_wstr == nullptr) {
        m_wstr = new std::wstring();
    }
    return *m_wstr;
}

// ---- Getters ----------------------------------------------------------------

int64_t DMLField::SlotValue() const {
    // Reads the slot by the field's own type: the bits 0xFFFFFFFF are -1 as INT and 4294967295 as
    // UINT, and the low byte 0xFF is -1 as BYT and 255 as UBYT. The 64-bit result has room for
    // both the signed and the unsigned range.
    switch (m_type) {
    case DML_INT:
        return static_cast<int32_t>(m_int);
    case DML_UINT:
        return m_int;
    case DML_BYT:
        return static_cast<int8_t>(m_int & 0xFF);
    case DML_UBYT:
        return static_cast<uint8_t>(m_int & 0xFF);
    case DML_USHRT:
        return static_cast<uint16_t>(m_int & 0xFFFF);
    default:
        return 0;
    }
}

// The value converted to a type that shares the integer slot, as 32 bits
// (the narrow types take the low bits).
int32_t DMLField::Convert32(uint8_t target) const {
    // UINT has its own conversion because its range reaches beyond INT: 3000000000.0 fits there,
    // while as INT it gives INT32_MIN. The narrow types take the signed way, so 300.7 becomes 300
    // and then 44 in the low byte.
    switch (m_type) {
    case DML_GID:
        return static_cast<int32_t>(static_cast<uint32_t>(m_gid));
    case DML_FLT:
        return target == DML_UINT ? static_cast<int32_t>(FloatToUInt32(m_float)) : FloatToInt32(m_float);
    case DML_DBL:
        return target == DML_UINT ? static_cast<int32_t>(FloatToUInt32(m_double)) : FloatToInt32(m_double);
    case DML_STRING:
        if (m_str == nullptr) {
            return 0;
        }
        return target == DML_UINT ? static_cast<int32_t>(TextToUInt(m_str->c_str())) : TextToInt(m_str->c_str());
    case DML_WSTR: {
        if (m_wstr == nullptr) {
            return 0;
        }
        // Wide text is parsed through its narrow form, which ToStr keeps for later calls.
        const std::string& text = ToStr();
        return target == DML_UINT ? static_cast<int32_t>(TextToUInt(text.c_str())) : TextToInt(text.c_str());
    }
    default:
        return 0;
    }
}

// The common path of the five integer getters. It returns 32 bits, from which the caller cuts its
// own width.
uint32_t DMLField::Slot32(uint8_t target) const {
    if (IsShared(m_type)) {
        // The slot holds the value itself; the narrower types read its low
        // bits, the wider ones widen it.
        m_cache |= Bit(target);
        return static_cast<uint32_t>(SlotValue());
    }
    // A field without a valid type has nothing to convert and reads as 0.
    if (m_type == DML_UNKNOWN || m_type >= kDMLTypeCount) {
        return 0;
    }
    if (!(m_cache & Bit(target))) {
        int32_t value = Convert32(target);
        m_int = static_cast<uint32_t>(value);
        // The other shared bits must go, since the slot was just overwritten. For a FLT of
        // 3000000000, GetInt leaves INT32_MIN in the slot; if the UINT bit stayed set, GetUInt
        // would return that instead of 3000000000.
        m_cache = (m_cache & ~kSharedBits) | Bit(target);
    }
    return m_int;
}

// These getters differ only in the target they pass and in how they cut the result: a BYT of -1
// reads as 4294967295 through GetUInt and as 65535 through GetUShort.
int32_t DMLField::GetInt() const { return static_cast<int32_t>(Slot32(DML_INT)); }
uint32_t DMLField::GetUInt() const { return Slot32(DML_UINT); }
int8_t DMLField::GetByte() const { return static_cast<int8_t>(Slot32(DML_BYT) & 0xFF); }
uint8_t DMLField::GetUByte() const { return static_cast<uint8_t>(Slot32(DML_UBYT) & 0xFF); }
uint16_t DMLField::GetUShort() const { return static_cast<uint16_t>(Slot32(DML_USHRT) & 0xFFFF); }

uint64_t DMLField::GetGID() const {
    // With an invalid type the slot is returned unconverted, as in GetDouble and GetFloat.
    if (m_type == DML_GID || m_type == DML_UNKNOWN || m_type >= kDMLTypeCount || (m_cache & Bit(DML_GID))) {
        return m_gid;
    }
    uint64_t value = 0;
    switch (m_type) {
    case DML_INT:
    case DML_UINT:
    case DML_BYT:
    case DML_UBYT:
    case DML_USHRT:
        // SlotValue has already extended the sign, so an INT of -1 becomes a GID with all 64 bits
        // set, while a UINT of 4294967295 keeps its value.
        value = static_cast<uint64_t>(SlotValue());
        break;
    case DML_FLT:
        value = FloatToGid(m_float);
        break;
    case DML_DBL:
        value = FloatToGid(m_double);
        break;
    case DML_STRING:
        value = m_str ? TextToGid(m_str->c_str()) : 0;
        break;
    case DML_WSTR:
        value = m_wstr ? TextToGid(ToStr().c_str()) : 0;
        break;
    }
    m_gid = value;
    m_cache |= Bit(DML_GID);
    return value;
}

// The value as a double: the integers as signed or unsigned, GID through its
// low 32 bits taken as unsigned, text through atof.
double DMLField::ConvertToDouble() const {
    // Converts without touching a number slot or its cache bit; GetDouble and GetFloat store the
    // result in their own slots. A GID of 4294967297 gives 1.0, since only its low 32 bits count.
    switch (m_type) {
    case DML_INT:
    case DML_UINT:
    case DML_BYT:
    case DML_UBYT:
    case DML_USHRT:
        return static_cast<double>(SlotValue());
    case DML_GID:
        return static_cast<double>(static_cast<uint32_t>(m_gid));
    case DML_FLT:
        return m_float;
    case DML_DBL:
        return m_double;
    case DML_STRING:
        return m_str ? std::atof(m_str->c_str()) : 0;
    case DML_WSTR:
        return m_wstr ? std::atof(ToStr().c_str()) : 0;
    default:
        return 0;
    }
}

double DMLField::GetDouble() const {
    if (m_type == DML_DBL || m_type == DML_UNKNOWN || m_type >= kDMLTypeCount || (m_cache & Bit(DML_DBL))) {
        return m_double;
    }
    m_double = ConvertToDouble();
    m_cache |= Bit(DML_DBL);
    return m_double;
}

// A text or a DBL beyond the float range ends as FLT_MAX or infinity by the rules of
// DoubleToFloat.
float DMLField::GetFloat() const {
    if (m_type == DML_FLT || m_type == DML_UNKNOWN || m_type >= kDMLTypeCount || (m_cache & Bit(DML_FLT))) {
        return m_float;
    }
    // Every 32-bit integer is exact as a double, so going through it rounds
    // as a direct conversion does.
    m_float = DoubleToFloat(ConvertToDouble());
    m_cache |= Bit(DML_FLT);
    return m_float;
}

// The text of a numeric value; false for the types that have none of their
// own.
bool DMLField::NumberText(std::string& text) const {
    // Only the field's own type is looked at, never a cached conversion, so the text comes from
    // the original value. False leaves `text` untouched.
    switch (m_type) {
    case DML_GID:
        text = Print("%llu", static_cast<unsigned long long>(m_gid));
        return true;
    case DML_INT:
    case DML_BYT:
        text = Print("%d", static_cast<int>(SlotValue()));
        return true;
    case DML_UINT:
    case DML_UBYT:
    case DML_USHRT:
        text = Print("%u", static_cast<unsigned>(SlotValue()));
        return true;
    case DML_FLT:
        text = Print("%f", static_cast<double>(m_float));
        return true;
    case DML_DBL:
        text = Print("%fl", m_double);
        return true;
    default:
        return false;
    }
}

// Returns a reference to the field's own text slot, so a later setter changes what the caller
// sees; copy the string to keep it. A number is printed straight into the slot. When a conversion
// fails, the cache bit stays unset and the next call tries again.
const std::string& DMLField::ToStr() const {
    std::string& text = NarrowText();
    if (m_type == DML_STRING || (m_cache & Bit(DML_STRING))) {
        return text;
    }
    if (NumberText(text)) {
        m_cache |= Bit(DML_STRING);
        return text;
    }
    switch (m_type) {
    case DML_WSTR: {
        if (m_wstr == nullptr) {
            QV_LOG(LL_Warning, kCategory, "DMLField::ToStr", "Trying to convert an empty wide string to a string.");
            return text;
        }
        char* out = nullptr;
        size_t count = 0;
        bool error = false;
        Utf16ToUtf8(m_wstr->data(), m_wstr->size(), &out, &count, &error, false);
        // A null buffer counts as a failure only if there was something to convert; for an empty
        // text it means an empty result.
        if (error || (out == nullptr && !m_wstr->empty())) {
            std::free(out);
            QV_LOG(LL_Warning, kCategory, "DMLField::ToStr", "Unable to convert a wide string to a string.");
            return text;
        }
        text.assign(out ? out : "", out ? count : 0);
        // The converter's buffer belongs to this method and is released with free on success and
        // on failure.
        std::free(out);
        break;
    }
    default:
        // No value: the text stays as it is.
        return text;
    }
    m_cache |= Bit(DML_STRING);
    return text;
}

// The mirror of ToStr: numbers are printed narrow and widened, and narrow text is read as UTF-8.
// The failure and reference rules are the same.
const std::wstring& DMLField::ToWStr() const {
    std::wstring& text = WideText();
    if (m_type == DML_WSTR || (m_cache & Bit(DML_WSTR))) {
        return text;
    }
    std::string number;
    if (NumberText(number)) {
        text = Widen(number);
        m_cache |= Bit(DML_WSTR);
        return text;
    }
    switch (m_type) {
    case DML_STRING: {
        if (m_str == nullptr) {
            QV_LOG(LL_Warning, kCategory, "DMLField::ToWStr", "Trying to convert an empty string to a wide string.");
            return text;
        }
        wchar_t* out = nullptr;
        size_t count = 0;
        bool error = false;
        Utf8ToUtf16(m_str->data(), m_str->size(), &out, &count, &error, false);
        if (error || (out == nullptr && !m_str->empty())) {
            std::free(out);
            QV_LOG(LL_Warning, kCategory, "DMLField::ToWStr", "Unable to convert a string to a wide string.");
            return text;
        }
        text.assign(out ? out : L"", out ? count : 0);
        std::free(out);
        break;
    }
    default:
        return text;
    }
    m_cache |= Bit(DML_WSTR);
    return text;
}

// ---- Setters ----------------------------------------------------------------

void DMLField::StoreBegin() {
    // Must run before the slot is written, because the index entry is looked up by the field's
    // current value; after the write the old entry could not be found.
    if ((m_flags & KEY) && m_owner != nullptr) {
        RemoveFromKeyIndex();
    }
}

// Completes a store. Type and cache have to be right before the index is touched, because
// AddToKeyIndex copies the field as it stands.
void DMLField::StoreEnd(uint8_t type) {
    m_type = type;
    m_flags |= MOD;
    // Every conversion kept for the old value becomes invalid here.
    m_cache = Bit(type);
    if (m_owner != nullptr) {
        m_owner->SetModified(true);
        // A record marked deleted stays out of the index until it is
        // restored (SetDeleted enters it again).
        if ((m_flags & KEY) && m_owner->GetTable() != nullptr && !m_owner->IsDeleted()) {
            AddToKeyIndex();
        }
    }
}

// For a locked field, wraps the value in a temporary of the value's own type, lets
// SetValueKeepType convert it and leaves the setter. It suits setters whose C++ argument type
// settles the field type; the others write the same steps out.
#define DML_LOCKED_SET(value)                 \
    if (m_flags & LOCK) {                     \
        DMLField temporary(value);            \
        SetValueKeepType(temporary);          \
        return;                               \
    }

void DMLField::SetString(const char* text, uint32_t length) {
    if (text == nullptr) {
        text = "";
        length = 0;
    }
    // A length of 0 means that the text ends at its zero: "abc" with 0 stores "abc", with 2 it
    // stores "ab". A text with zero bytes inside needs its length given.
    size_t size = length == 0 ? std::strlen(text) : length;
    if (m_flags & LOCK) {
        DMLField temporary(std::string(text, size));
        SetValueKeepType(temporary);
        return;
    }
    StoreBegin();
    NarrowText().assign(text, size);
    StoreEnd(DML_STRING);
}

void DMLField::SetString(const std::string& text) {
    if (m_flags & LOCK) {
        DMLField temporary(text);
        SetValueKeepType(temporary);
        return;
    }
    StoreBegin();
    NarrowText() = text;
    StoreEnd(DML_STRING);
}

void DMLField::SetWString(const wchar_t* text, uint32_t length) {
    if (text == nullptr) {
        text = L"";
        length = 0;
    }
    // The length counts wide characters, not bytes, and 0 again means up to the terminating zero.
    size_t size = length == 0 ? std::wcslen(text) : length;
    SetWString(std::wstring(text, size));
}

void DMLField::SetWString(const std::wstring& text) {
    if (m_flags & LOCK) {
        DMLField temporary(text);
        SetValueKeepType(temporary);
        return;
    }
    StoreBegin();
    WideText() = text;
    StoreEnd(DML_WSTR);
}

// Stores INT and UINT alike, as the type says which of the two the bits mean.
void DMLField::SetInt32(uint32_t value, DMLType type) {
    if (m_flags & LOCK) {
        DMLField temporary;
        // The constructor for uint32_t would make the temporary a UINT, so -1 put into a locked
        // DBL would arrive as 4294967295. Passing the type on keeps it -1.
        temporary.SetInt32(value, type);
        SetValueKeepType(temporary);
        return;
    }
    StoreBegin();
    m_int = value;
    StoreEnd(type);
}

// Makes the field a UINT unless its type is locked.
DMLField& DMLField::operator=(uint32_t value) {
    SetInt32(value, DML_UINT);
    return *this;
}

void DMLField::SetInt64(uint64_t value) {
    DML_LOCKED_SET(value)
    StoreBegin();
    m_gid = value;
    StoreEnd(DML_GID);
}

void DMLField::SetByte(int8_t value) {
    DML_LOCKED_SET(value)
    StoreBegin();
    // Extends the sign over the whole slot, so -1 is stored as 0xFFFFFFFF.
    m_int = static_cast<uint32_t>(static_cast<int32_t>(value));
    StoreEnd(DML_BYT);
}

void DMLField::SetUByte(uint8_t value) {
    DML_LOCKED_SET(value)
    StoreBegin();
    m_int = value;
    StoreEnd(DML_UBYT);
}

void DMLField::SetUShort(uint16_t value) {
    DML_LOCKED_SET(value)
    StoreBegin();
    m_int = value;
    StoreEnd(DML_USHRT);
}

void DMLField::SetFloat(float value) {
    DML_LOCKED_SET(value)
    StoreBegin();
    m_float = value;
    StoreEnd(DML_FLT);
}

void DMLField::SetDouble(double value) {
    DML_LOCKED_SET(value)
    StoreBegin();
    m_double = value;
    StoreEnd(DML_DBL);
}

#undef DML_LOCKED_SET

// Converts with the other field's getter for this field's type: a locked INT given the text "42"
// stores 42, given "abc" it stores 0. The way out through StoreEnd is the same as for a plain
// setter.
void DMLField::SetValueKeepType(const DMLField& other) {
    if (m_type == DML_UNKNOWN || m_type >= kDMLTypeCount) {
        QV_LOG(LL_Error, kCategory, "DMLField::SetValueKeepType",
               "DMLField with type locked as DML_UNKNOWN.  Unlocking Type and using DML_STRING.");
        // LOCK has to be cleared first, or SetString would call this method again without end.
        m_flags &= static_cast<uint8_t>(~LOCK);
        SetString(other.ToStr());
        return;
    }
    StoreBegin();
    switch (m_type) {
    case DML_GID:
        m_gid = other.GetGID();
        break;
    case DML_INT:
        m_int = static_cast<uint32_t>(other.GetInt());
        break;
    case DML_UINT:
        m_int = other.GetUInt();
        break;
    case DML_FLT:
        m_float = other.GetFloat();
        break;
    case DML_BYT:
        m_int = static_cast<uint32_t>(static_cast<int32_t>(other.GetByte()));
        break;
    case DML_UBYT:
        m_int = other.GetUByte();
        break;
    case DML_USHRT:
        m_int = other.GetUShort();
        break;
    case DML_DBL:
        m_double = other.GetDouble();
        break;
    case DML_STRING:
        if (&other != this) {
            NarrowText() = other.ToStr();
        }
        break;
    case DML_WSTR:
        if (&other != this) {
            WideText() = other.ToWStr();
        }
        break;
    }
    StoreEnd(m_type);
}

// Converts the value in place to another type. LOCK is not consulted, and MOD and the record's
// modified state stay as they are.
void DMLField::ChangeType(uint8_t type) {
    bool keyed = (m_flags & KEY) && m_owner != nullptr;
    // The entry was made under the old type and value, so it is removed before either changes.
    if (keyed) {
        RemoveFromKeyIndex();
    }
    // The getter of the new type leaves the converted value in its slot.
    switch (type) {
    case DML_GID:
        GetGID();
        break;
    case DML_INT:
        // The integer cases write the slot back because the getter leaves it alone when the old
        // type shares it: for an INT of 300, GetUByte returns 44 while m_int still holds 300.
        m_int = static_cast<uint32_t>(GetInt());
        break;
    case DML_UINT:
        m_int = GetUInt();
        break;
    case DML_FLT:
        GetFloat();
        break;
    case DML_BYT:
        m_int = static_cast<uint32_t>(static_cast<int32_t>(GetByte()));
        break;
    case DML_UBYT:
        m_int = GetUByte();
        break;
    case DML_USHRT:
        m_int = GetUShort();
        break;
    case DML_DBL:
        GetDouble();
        break;
    case DML_STRING:
        ToStr();
        break;
    case DML_WSTR:
        ToWStr();
        break;
    // A type that is not listed gets no conversion, but is still set below.
    default:
        break;
    }
    m_type = type;
    // Conversions cached for the old value may differ from the new value's
    // (300.7 as BYT is 44, not 300.7), so only the new type's slot stays.
    m_cache = Bit(type);
    if (keyed && m_owner->GetTable() != nullptr && !m_owner->IsDeleted()) {
        AddToKeyIndex();
    }
}

void DMLField::SetModified(bool modified) {
    if (modified) {
        m_flags |= MOD;
    } else {
        m_flags &= static_cast<uint8_t>(~MOD);
    }
    if (m_owner != nullptr) {
        m_owner->SetModified(true);
    }
}

// ---- Comparisons ------------------------------------------------------------

namespace {
// Applies `op` to both values taken in the type of `a`.
template <typename Op>
bool CompareAs(const DMLField& a, const DMLField& b, Op op) {
    // The left side decides how both are read, so swapping the sides can change the answer: INT 5
    // is less than STR "10" by number, but STR "10" is not greater than INT 5, because then the
    // texts "10" and "5" are compared.
    switch (a.GetType()) {
    case DML_INT:
        return op(a.GetInt(), b.GetInt());
    case DML_BYT:
        return op(a.GetByte(), b.GetByte());
    case DML_UINT:
        return op(a.GetUInt(), b.GetUInt());
    case DML_UBYT:
        return op(a.GetUByte(), b.GetUByte());
    case DML_USHRT:
        return op(a.GetUShort(), b.GetUShort());
    case DML_FLT:
        return op(a.GetFloat(), b.GetFloat());
    case DML_DBL:
        return op(a.GetDouble(), b.GetDouble());
    case DML_STRING:
        return op(a.ToStr(), b.ToStr());
    case DML_WSTR:
        return op(a.ToWStr(), b.ToWStr());
    // GID fields compare here as unsigned 64-bit values, and so do fields without a valid type.
    default:
        return op(a.GetGID(), b.GetGID());
    }
}
}  // namespace

// In all four orderings the lambda is generic, because CompareAs calls it with numbers as well as
// with strings. A NaN on either side of a floating comparison makes each of them false.
bool DMLField::operator<(const DMLField& other) const {
    return CompareAs(*this, other, [](const auto& a, const auto& b) { return a < b; });
}
bool DMLField::operator>(const DMLField& other) const {
    return CompareAs(*this, other, [](const auto& a, const auto& b) { return a > b; });
}
bool DMLField::operator<=(const DMLField& other) const {
    return CompareAs(*this, other, [](const auto& a, const auto& b) { return a <= b; });
}
bool DMLField::operator>=(const DMLField& other) const {
    return CompareAs(*this, other, [](const auto& a, const auto& b) { return a >= b; });
}
// Compares text, not numbers: an INT of 5 equals "5", but a FLT of 1.5 equals "1.500000" and not
// "1.5".
bool DMLField::operator==(const std::string& text) const { return ToStr() == text; }

// ---- Text forms -------------------------------------------------------------

std::string DMLField::ValueText() const {
    // The value part shared by the text, XML and table forms. Wide text goes out as Base64 of its
    // 16-bit units, so these forms stay narrow strings.
    if (m_type == DML_WSTR) {
        return WideBase64(m_wstr ? *m_wstr : std::wstring());
    }
    if (m_type == DML_UNKNOWN || m_type >= kDMLTypeCount) {
        return m_str ? *m_str : std::string();
    }
    return ToStr();
}

// Puts the set flags first, then persistence, type, name and value. XFER is the exception among
// the flags: its absence is what gets written, as NOXFER.
std::string DMLField::ToText(const char* name) const {
    std::string text = "|";
    if (m_flags & MOD) text += "[MOD]";
    if (m_flags & KEY) text += "[KEY]";
    if (m_flags & TSTAMP) text += "[TSTAMP]";
    if (m_flags & AUTO) text += "[AUTO]";
    if (!(m_flags & XFER)) text += "[NOXFER]";
    if (m_flags & LOCK) text += "[LOCK]";
    text += m_persistence < 5 ? kPersistenceTags[m_persistence] : "<PER_NORM>";
    text += "<";
    text += DMLTypeName(m_type);
    text += ">";
    text += name ? name : "";
    text += "=";
    text += ValueText();
    return text;
}

// Differs from ToText in that MOD is left out and normal persistence gets no attribute.
std::string DMLField::ToXML(const char* name) const {
    std::string text = "<";
    text += name ? name : "";
    if (m_flags & KEY) text += " KEY=\"TRUE\"";
    if (m_flags & TSTAMP) text += " TSTAMP=\"TRUE\"";
    if (m_flags & AUTO) text += " AUTO=\"TRUE\"";
    if (!(m_flags & XFER)) text += " NOXFER=\"TRUE\"";
    if (m_flags & LOCK) text += " LOCK=\"TRUE\"";
    if (m_persistence == PER_CONT) text += " PER=\"CONTAINED\"";
    if (m_persistence == PER_INHERIT) text += " PER=\"INHERITS\"";
    if (m_persistence == PER_LIST) text += " PER=\"LIST\"";
    if (m_persistence == PER_ALLOWNULL) text += " ALLOWNULL=\"TRUE\"";
    text += " TYPE=\"";
    text += DMLTypeName(m_type);
    text += "\">";
    text += ValueText();
    text += "</";
    text += name ? name : "";
    text += ">";
    return text;
}

// `width` matters only for text fields; a time stamp takes 19 and other types have fixed widths.
// The name sets the minimum, so an INT is 10 wide under "ID" but 14 under a name of 14 letters.
int DMLField::GetColumnWidth(const char* name, int width) const {
    int result;
    if (m_flags & TSTAMP) {
        result = 19;
    } else if (m_type == DML_STRING || m_type == DML_WSTR) {
        result = width;
    } else {
        result = m_type < kDMLTypeCount ? kDisplayWidth[m_type] : 3;
    }
    int nameLength = name ? static_cast<int>(std::strlen(name)) : 0;
    return result < nameLength ? nameLength : result;
}

std::string DMLField::ToTableCell(const char* name, int width) const {
    int w = GetColumnWidth(name, width);
    if (w < 0) {
        w = 0;
    }
    bool left = m_type == DML_STRING || m_type == DML_WSTR;
    char format[32];
    // Builds the format for the second snprintf: a text field of width 15 gives "%-15.15s|",
    // aligned left, and a number of width 10 gives "%10.10s|", aligned right. The second figure
    // cuts longer values, counted in bytes.
    std::snprintf(format, sizeof format, left ? "%%-%i.%is|" : "%%%i.%is|", w, w);
    std::string value = ValueText();
    // Holds 255 characters, so for a very wide column snprintf cuts the cell and its closing bar
    // is lost.
    char cell[256];
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
    std::snprintf(cell, sizeof cell, format, value.c_str());
#pragma GCC diagnostic pop
    return cell;
}

// Form 1 is XML and 2 a table cell 15 wide for text; any other number gives the plain text form.
std::string DMLField::Format(const char* name, int form) const {
    if (form == 1) {
        return ToXML(name);
    }
    if (form == 2) {
        return ToTableCell(name, 15);
    }
    return ToText(name);
}

// Changes the text slot itself and returns it, so for a STR field the value changes, and for a
// number the kept text does, until the next store. It works byte by byte, so characters of several
// bytes are not treated as one.
std::string& DMLField::ToUpper() {
    ToStr();
    std::string& text = NarrowText();
    for (char& c : text) {
        // The cast to unsigned char is required: toupper is undefined for negative values, which a
        // char above 0x7F can be.
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    }
    return text;
}

std::string& DMLField::ToLower() {
    ToStr();
    std::string& text = NarrowText();
    for (char& c : text) {
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    return text;
}

// The wide forms change the wide slot and leave a narrow text already kept by ToStr as it was.
std::wstring& DMLField::ToUpperW() {
    ToWStr();
    std::wstring& text = WideText();
    for (wchar_t& c : text) {
        c = static_cast<wchar_t>(std::towupper(static_cast<wint_t>(c)));
    }
    return text;
}

std::wstring& DMLField::ToLowerW() {
    ToWStr();
    std::wstring& text = WideText();
    for (wchar_t& c : text) {
        c = static_cast<wchar_t>(std::towlower(static_cast<wint_t>(c)));
    }
    return text;
}

// ---- Binary form ------------------------------------------------------------

bool DMLField::AppendBinary(uint8_t type, std::string& out) const {
    // The caller chooses the type to write, which need not be the field's own; the getters
    // convert. An unknown type appends nothing and returns false.
    switch (type) {
    case DML_GID:
        PutLE(out, GetGID(), 8);
        return true;
    case DML_INT:
    case DML_UINT:
        PutLE(out, static_cast<uint32_t>(GetInt()), 4);
        return true;
    case DML_FLT: {
        float value = GetFloat();
        uint32_t bits;
        // Copying the bits keeps the exact pattern, NaN included; a cast to an integer would
        // convert the number instead.
        std::memcpy(&bits, &value, 4);
        PutLE(out, bits, 4);
        return true;
    }
    case DML_BYT:
    case DML_UBYT:
        // BYT and UBYT give the same byte, so one case serves both.
        out.push_back(static_cast<char>(GetByte()));
        return true;
    case DML_USHRT:
        PutLE(out, GetUShort(), 2);
        return true;
    case DML_DBL: {
        double value = GetDouble();
        uint64_t bits;
        std::memcpy(&bits, &value, 8);
        PutLE(out, bits, 8);
        return true;
    }
    case DML_STRING: {
        if (m_str == nullptr && m_type != DML_STRING) {
            PutLE(out, 0, 2);
            return true;
        }
        // A text is written as a 2-byte length and then its bytes, without a terminator: "AB"
        // gives 0x02 0x00 0x41 0x42.
        const std::string& text = ToStr();
        // A text longer than a length word can say makes the message too
        // large anyway; the writer refuses it by its size.
        PutLE(out, text.size() > 0xFFFF ? 0xFFFF : text.size(), 2);
        out.append(text);
        return true;
    }
    case DML_WSTR: {
        if (m_wstr == nullptr && m_type != DML_WSTR) {
            PutLE(out, 0, 2);
            return true;
        }
        const std::wstring& text = ToWStr();
        // The length counts 16-bit units, so twice as many bytes follow.
        PutLE(out, text.size() > 0xFFFF ? 0xFFFF : text.size(), 2);
        for (wchar_t unit : text) {
            PutLE(out, static_cast<uint32_t>(unit) & 0xFFFF, 2);
        }
        return true;
    }
    default:
        QV_LOG(LL_Warning, kCategory, "DMLField::AppendBinary", "DMLField::AppendBinary: Unknown Data Type.");
        return false;
    }
}

// Reads a value of the given type at `cursor` and moves it past the bytes used. A failure moves
// the cursor to `end`, so later reads from the same buffer fail too instead of starting in the
// middle of a value.
bool DMLField::FromBinary(uint8_t type, const uint8_t*& cursor, const uint8_t* end) {
    // The bytes that must be there before the switch reads anything. For the two text types this
    // is just the length word; their contents are checked in their own cases.
    static const int kWidth[kDMLTypeCount] = {0, 8, 4, 4, 4, 1, 1, 2, 8, 2, 2};
    if (type == DML_UNKNOWN || type >= kDMLTypeCount) {
        QV_LOG(LL_DebugMed, kCategory, "DMLField::FromBinary", "DMLField::FromBinary: Unknown Data Type.");
        cursor = end;
        return false;
    }
    if (cursor > end || end - cursor < kWidth[type]) {
        // Input too short for the length word empties the wide text; for the other types the old
        // value stays.
        if (type == DML_WSTR) {
            WideText().clear();
        }
        cursor = end;
        return false;
    }
    const uint8_t* p = cursor;
    switch (type) {
    case DML_GID:
        SetInt64(GetLE(p, 8));
        cursor += 8;
        return true;
    case DML_INT:
    case DML_UINT:
        // The number cases go through the setters, so LOCK and the key index are respected.
        SetInt32(static_cast<uint32_t>(GetLE(p, 4)), static_cast<DMLType>(type));
        cursor += 4;
        return true;
    case DML_FLT: {
        uint32_t bits = static_cast<uint32_t>(GetLE(p, 4));
        float value;
        std::memcpy(&value, &bits, 4);
        SetFloat(value);
        cursor += 4;
        return true;
    }
    case DML_BYT:
        SetByte(static_cast<int8_t>(p[0]));
        cursor += 1;
        return true;
    case DML_UBYT:
        SetUByte(p[0]);
        cursor += 1;
        return true;
    case DML_USHRT:
        SetUShort(static_cast<uint16_t>(GetLE(p, 2)));
        cursor += 2;
        return true;
    case DML_DBL: {
        uint64_t bits = GetLE(p, 8);
        double value;
        std::memcpy(&value, &bits, 8);
        SetDouble(value);
        cursor += 8;
        return true;
    }
    case DML_STRING: {
        size_t n = static_cast<size_t>(GetLE(p, 2));
        // Compares with the bytes left after the length word, so no pointer past the buffer is
        // formed. With 0x02 0x00 0x41 0x42, n is 2, two bytes are left, and the cursor advances by
        // 4.
        if (static_cast<size_t>(end - p - 2) < n) {
            cursor = end;
            return false;
        }
        NarrowText().assign(reinterpret_cast<const char*>(p + 2), n);
        m_type = DML_STRING;
        m_flags |= MOD;
        m_cache = Bit(DML_STRING);
        if (m_owner != nullptr) {
            m_owner->SetModified(true);
        }
        cursor = p + 2 + n;
        return true;
    }
    case DML_WSTR: {
        std::wstring& text = WideText();
        text.clear();
        size_t n = static_cast<size_t>(GetLE(p, 2));
        // Halves the bytes left instead of doubling n; an odd last byte therefore does not count
        // as a unit.
        if (static_cast<size_t>(end - p - 2) / 2 < n) {
            cursor = end;
            return false;
        }
        text.resize(n);
        for (size_t i = 0; i < n; ++i) {
            text[i] = static_cast<wchar_t>(GetLE(p + 2 + 2 * i, 2));
        }
        m_type = DML_WSTR;
        m_flags |= MOD;
        m_cache = Bit(DML_WSTR);
        if (m_owner != nullptr) {
            m_owner->SetModified(true);
        }
        cursor = p + 2 + 2 * n;
        return true;
    }
    }
    return false;
}

// ---- Key index --------------------------------------------------------------

void DMLField::RemoveFromKeyIndex() {
    // Without INDEXED the field has no entry of its own, and erasing by value could hit the entry
    // of another record with the same key.
    if (m_owner == nullptr || m_owner->GetTable() == nullptr || !(m_flags & INDEXED)) {
        return;
    }
    DMLKeyIndex& index = m_owner->GetTable()->GetKeyIndex();
    if (index.empty()) {
        return;
    }
    index.erase(*this);
}

void DMLField::AddToKeyIndex() {
    if (m_owner == nullptr || m_owner->GetTable() == nullptr) {
        return;
    }
    DMLKeyIndex& index = m_owner->GetTable()->GetKeyIndex();
    // The index keeps a copy of the field as key and the record as value. The copy lacks INDEXED,
    // so destroying it does not reach back into the index. If another record already has this key,
    // its entry is replaced.
    index.insert_or_assign(DMLField(*this), m_owner);
    m_flags |= INDEXED;
}

// ---- Shared helpers ---------------------------------------------------------

DMLField& DMLPlaceholderField() {
    // One object for the whole program, made on the first call. Callers share it, so a value
    // stored through the reference is seen by the others.
    static DMLField placeholder;
    return placeholder;
}

// With a label the line reads "label: value"; a null or empty label gives the value alone. The
// result is that of the channel's Report.
int DebugOutputField(DebugOutput& channel, const char* label, const DMLField& field) {
    if (label != nullptr && *label != '\0') {
        std::string line = std::string(label) + ": " + field.ToStr();
        return channel.Report(line.c_str());
    }
    return channel.Report(field.ToStr().c_str());
}
