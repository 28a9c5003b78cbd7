#pragma once
// DMLField: one typed value of the data layer.
//
// A field holds a value of one of ten types (DMLType), converts it on demand
// into any other type and caches each conversion (one bit per type in the
// cache set), and carries a flags byte, a persistence byte and a declared
// length. It has no name: the record that holds it stores the name beside it
// (DMLRecord). A field knows its owner record, so that a change marks the
// record modified and keeps the owner table's key index right.
//
// Threads: a field, its record and its table are used by one thread at a
// time. Getters are const but fill the cache.
//
// Ownership: the field owns its narrow and wide text objects (made on first
// need). The owner record is not owned. ToStr and ToWStr return references
// into the field, valid until the field changes or is destroyed.
//
// Failure: getters and setters never fail. Text that is no number reads as
// the C library's conversions give (0 for no digits); a floating value that
// does not fit the integer asked for reads as the integer-indefinite value
// 0x80000000 (0x8000000000000000 for GID) before narrowing. A type byte above
// 10 is kept but has no value: tag "<?>", display width 3, no binary form.

#include <cstdint>
#include <string>

class DMLRecord;
class DebugOutput;

enum DMLType : uint8_t {
    DML_UNKNOWN = 0,
    DML_GID = 1,
    DML_INT = 2,
    DML_UINT = 3,
    DML_FLT = 4,
    DML_BYT = 5,
    DML_UBYT = 6,
    DML_USHRT = 7,
    DML_DBL = 8,
    DML_STRING = 9,
    DML_WSTR = 10,
};
inline constexpr uint8_t kDMLTypeCount = 11;

enum DMLPersistence : uint8_t {
    PER_NORM = 0,
    PER_CONT = 1,
    PER_INHERIT = 2,
    PER_LIST = 3,
    PER_ALLOWNULL = 4,
};

// The type of a token ("GID" ... "WSTR", exact and case-sensitive); 0 for
// anything else.
DMLType DMLTypeFromName(const char* name);
// The token of a type; "?" for 0 and anything above 10.
const char* DMLTypeName(uint8_t type);

class DMLField {
public:
    // Flags byte.
    static constexpr uint8_t KEY = 0x01;
    static constexpr uint8_t TSTAMP = 0x02;
    static constexpr uint8_t AUTO = 0x04;
    static constexpr uint8_t MOD = 0x08;
    static constexpr uint8_t LOCK = 0x10;
    static constexpr uint8_t XFER = 0x20;
    static constexpr uint8_t INDEXED = 0x40;

    DMLField() = default;
    explicit DMLField(int8_t value);
    explicit DMLField(uint8_t value);
    explicit DMLField(uint16_t value);
    explicit DMLField(int32_t value);
    explicit DMLField(uint32_t value);
    explicit DMLField(float value);
    explicit DMLField(double value);
    explicit DMLField(uint64_t value);
    explicit DMLField(const char* text);
    explicit DMLField(const std::string& text);
    explicit DMLField(const std::wstring& text);
    // Starts as a new field and copies `other` (CopyFrom without moving).
    DMLField(const DMLField& other);
    DMLField& operator=(const DMLField& other);
    // A KEY field whose owner is not marked deleted takes its record out of
    // the owner table's key index first.
    virtual ~DMLField();

    // Back to the new-field state: INT 0, flags XFER, no owner, no texts.
    virtual int Reset();
    virtual void Assign(const DMLField& other);
    // Copies (or, with move, takes over the text objects of) `other`; flags
    // become other's without INDEXED and with MOD. A KEY field whose owner
    // belongs to a table enters the key index.
    virtual void CopyFrom(DMLField& other, bool move);

    // ---- Getters ---------------------------------------------------------
    uint64_t GetGID() const;
    int32_t GetInt() const;
    uint32_t GetUInt() const;
    float GetFloat() const;
    double GetDouble() const;
    int8_t GetByte() const;
    uint8_t GetUByte() const;
    uint16_t GetUShort() const;
    const std::string& ToStr() const;
    const std::wstring& ToWStr() const;

    // ---- Setters ---------------------------------------------------------
    // Length 0 means the whole NUL-terminated text.
    void SetString(const char* text, uint32_t length);
    void SetString(const std::string& text);
    void SetWString(const wchar_t* text, uint32_t length);
    void SetWString(const std::wstring& text);
    void SetInt32(uint32_t value, DMLType type);
    void SetUInt(uint32_t value) { SetInt32(value, DML_UINT); }
    void SetInt(int32_t value) { SetInt32(static_cast<uint32_t>(value), DML_INT); }
    void SetInt64(uint64_t value);
    void SetByte(int8_t value);
    void SetUByte(uint8_t value);
    void SetUShort(uint16_t value);
    void SetFloat(float value);
    void SetDouble(double value);
    DMLField& operator=(uint32_t value);
    void SetValueKeepType(const DMLField& other);
    void ChangeType(uint8_t type);
    void SetModified(bool modified);

    // ---- Comparisons (this field's type decides) --------------------------
    bool operator<(const DMLField& other) const;
    bool operator>(const DMLField& other) const;
    bool operator<=(const DMLField& other) const;
    bool operator>=(const DMLField& other) const;
    bool operator==(const std::string& text) const;

    // ---- Text forms ------------------------------------------------------
    std::string ToText(const char* name) const;
    std::string ToXML(const char* name) const;
    std::string ToTableCell(const char* name, int width) const;
    // 1 XML, 2 a table cell of width 15, otherwise the text form.
    std::string Format(const char* name, int form) const;
    int GetColumnWidth(const char* name, int width) const;
    // The value as the text forms write it (WSTR as Base64 of UTF-16LE).
    std::string ValueText() const;

    // Case changes on the text object (the value slots stay).
    std::string& ToUpper();
    std::string& ToLower();
    std::wstring& ToUpperW();
    std::wstring& ToLowerW();

    // ---- Binary form -----------------------------------------------------
    // Appends the value converted to `type`; false for a type outside 1..10.
    bool AppendBinary(uint8_t type, std::string& out) const;
    // Reads one value of `type` at `cursor`, never past `end`. On failure
    // the cursor is set to `end` and the result is false.
    bool FromBinary(uint8_t type, const uint8_t*& cursor, const uint8_t* end);

    // ---- Key index -------------------------------------------------------
    void RemoveFromKeyIndex();
    void AddToKeyIndex();

    // ---- Members ---------------------------------------------------------
    uint8_t GetType() const { return m_type; }
    uint8_t GetFlags() const { return m_flags; }
    void SetFlags(uint8_t flags) { m_flags = flags; }
    bool HasFlag(uint8_t flag) const { return (m_flags & flag) != 0; }
    uint8_t GetPersistence() const { return m_persistence; }
    void SetPersistence(uint8_t persistence) { m_persistence = persistence; }
    uint16_t GetLength() const { return m_length; }
    void SetLength(uint16_t length) { m_length = length; }
    uint32_t GetCacheSet() const { return m_cache; }
    DMLRecord* GetOwner() const { return m_owner; }
    void SetOwner(DMLRecord* owner) { m_owner = owner; }
    bool HasString() const { return m_str != nullptr; }
    bool HasWString() const { return m_wstr != nullptr; }

private:
    static constexpr uint32_t Bit(uint8_t type) { return type >= 1 && type <= 10 ? 1u << (type - 1) : 0u; }

    // The integer value of a type that shares the 32-bit slot.
    int64_t SlotValue() const;
    int32_t Convert32(uint8_t target) const;
    double ConvertToDouble() const;
    bool NumberText(std::string& text) const;
    uint32_t Slot32(uint8_t target) const;
    void StoreBegin();
    void StoreEnd(uint8_t type);
    void ClearValue();
    std::string& NarrowText() const;
    std::wstring& WideText() const;

    mutable double m_double = 0;
    mutable float m_float = 0;
    mutable uint32_t m_int = 0;
    mutable std::string* m_str = nullptr;
    mutable std::wstring* m_wstr = nullptr;
    mutable uint64_t m_gid = 0;
    uint8_t m_type = DML_INT;
    DMLRecord* m_owner = nullptr;
    uint8_t m_flags = XFER;
    uint8_t m_persistence = PER_NORM;
    uint16_t m_length = 0;
    mutable uint32_t m_cache = 0;
};

// A field without owner, value or type that every lookup of nothing shares.
DMLField& DMLPlaceholderField();

// Writes the field's text as one line on a diagnostic channel ("label: text"
// when a label is given). The table dumps reach a channel through it.
int DebugOutputField(DebugOutput& channel, const char* label, const DMLField& field);
