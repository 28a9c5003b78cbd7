#pragma once
// Value: a registered Type together with a heap copy of one value of it,
// which the Value owns.
//
// A Value is set when it has both a type and data; an empty one has neither.
// Copies allocate their own data. Setting, assigning and converting go
// through the converters (TypeCopy) and pass their false on; the typed forms
// (construction from a T, As<T>) throw Value::CanNotConvert instead.
//
// Encoding: the type's name hash as 4 bytes, then the type's own encoding;
// an empty Value is 4 zero bytes. Reading registers the built-in types first,
// so a stream can be read as a process's first use of types.
//
// Threads: a Value belongs to one thread at a time.

#include <type_traits>

#include "Core/Common/ObjectProperty/TypeCopy.h"
#include "Core/Common/ObjectProperty/TypeSerialized.h"

class BitIterator;

class Value {
public:
    // Thrown by the typed operations.
    class CanNotConvert {};

    Value() = default;
    Value(Type* type, const void* data);
    Value(const Value& copy);
    Value& operator=(const Value& other);
    ~Value();

    template <class T, class = std::enable_if_t<!std::is_same_v<std::decay_t<T>, Value>>>
    explicit Value(const T& value) {
        if (!Set(TypeSerialized<T>::Instance(), &value)) throw CanNotConvert();
    }

    // The value converted into a T.
    template <class T>
    T As() const {
        T result{};
        if (!TypeCopy::Copy(&result, TypeSerialized<T>::Instance(), m_data, m_type)) throw CanNotConvert();
        return result;
    }

    Type* GetType() const { return m_type; }
    void* GetData() const { return m_data; }
    bool IsSet() const { return m_type != nullptr && m_data != nullptr; }

    void Clear();
    // Empties, then copies `source` (a value of `type`) into new data. A null
    // type leaves the value empty and succeeds.
    bool Set(Type* type, const void* source);
    // Takes over already allocated data without copying.
    void Attach(Type* type, void* data);
    // Converts `source` into this value's own type (keeping it), or sets the
    // value when it has no type yet.
    bool Assign(Type* type, const void* source);
    // Converts the value into `type`; unchanged on failure.
    bool ConvertTo(Type* type);

    bool Read(BitIterator& iterator);
    bool Write(BitIterator& iterator) const;

private:
    Type* m_type = nullptr;
    void* m_data = nullptr;
};
