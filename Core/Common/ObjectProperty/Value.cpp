/*
 * Keeps one heap value together with the type that allocated it, so the same type also frees it.
 * Changes of content pass through Clear first, and conversions between types go through TypeCopy.
 */
#include "Core/Common/ObjectProperty/Value.h"

#include "Core/Common/Debug/Assert.h"
#include "Core/Common/Utility/BitIterator/BitIterator.h"

Value::Value(Type* type, const void* data) {
    if (!Set(type, data)) AssertFailed("! Set( pType, pData )", __FILE__, __LINE__);
}

Value::Value(const Value& copy) {
    if (!Set(copy.GetType(), copy.GetData())) {
        AssertFailed("! Set( copy.GetType(), copy.GetData() )", __FILE__, __LINE__);
    }
}

Value& Value::operator=(const Value& other) {
    // Set clears before it copies, so without this check a self-assignment would read freed data.
    if (this != &other) Set(other.GetType(), other.GetData());
    return *this;
}

Value::~Value() { Clear(); }

void Value::Clear() {
    // Attached data is freed here too, so it must come from storage that this type's Free accepts.
    if (m_type && m_data) m_type->Free(m_data);
    m_type = nullptr;
    m_data = nullptr;
}

bool Value::Set(Type* type, const void* source) {
    Clear();
    if (type == nullptr) return true;
    m_type = type;
    m_data = type->Allocate();
    if (m_data == nullptr) return false;
    // When this copy fails, the value stays set and owns the freshly allocated data.
    return TypeCopy::Copy(m_data, type, source, type);
}

void Value::Attach(Type* type, void* data) {
    Clear();
    m_type = type;
    m_data = data;
}

bool Value::Assign(Type* type, const void* source) {
    if (m_type) return TypeCopy::Copy(m_data, m_type, source, type);
    Set(type, source);
    return true;
}

bool Value::ConvertTo(Type* type) {
    if (type == m_type) return true;
    if (type == nullptr) return false;
    void* converted = type->Allocate();
    if (converted == nullptr) return false;
    // The conversion goes into separate storage, and Attach drops the old data only after success.
    if (!TypeCopy::Copy(converted, type, m_data, m_type)) {
        type->Free(converted);
        return false;
    }
    Attach(type, converted);
    return true;
}

bool Value::Write(BitIterator& iterator) const {
    if (!IsSet()) {
        const uint8_t empty[4] = {};
        iterator.WriteBytes(empty, 4);
        return true;
    }
    const uint32_t hash = m_type->GetNameHash();
    // Low byte first on any platform: hash 0x11223344 is written as 44 33 22 11.
    const uint8_t bytes[4] = {static_cast<uint8_t>(hash), static_cast<uint8_t>(hash >> 8),
                              static_cast<uint8_t>(hash >> 16), static_cast<uint8_t>(hash >> 24)};
    iterator.WriteBytes(bytes, 4);
    return m_type->Write(iterator, m_data);
}

bool Value::Read(BitIterator& iterator) {
    Clear();
    uint8_t bytes[4] = {};
    if (iterator.ReadBytes(bytes, 4) != 4) return false;
    const uint32_t hash = static_cast<uint32_t>(bytes[0]) | static_cast<uint32_t>(bytes[1]) << 8 |
                          static_cast<uint32_t>(bytes[2]) << 16 | static_cast<uint32_t>(bytes[3]) << 24;
    if (hash == 0) return true;
    Type* type = Type::FindByHash(hash);
    if (type == nullptr) return false;
    void* data = type->Allocate();
    if (data == nullptr) return false;
    // Ownership is taken before the type reads, so data from a failed read is still freed by
    // Clear.
    m_type = type;
    m_data = data;
    return type->Read(iterator, data);
}
