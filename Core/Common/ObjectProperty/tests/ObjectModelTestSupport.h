#pragma once
// Helpers of the built-in type tests: encoding values to bytes and back,
// hexadecimal text of bytes, and conversions through the converters.

#include <cstdint>
#include <optional>
#include <string>

#include "Core/Common/ObjectProperty/TypeCopy.h"
#include "Core/Common/ObjectProperty/TypeSerialized.h"
#include "Core/Common/Utility/BitIterator/BitIterator.h"

namespace objecttest {

// "01 41" for the bytes 0x01 0x41.
inline std::string Hex(const std::string& bytes) {
    static const char kDigits[] = "0123456789ABCDEF";
    std::string text;
    for (const char c : bytes) {
        if (!text.empty()) text += ' ';
        text += kDigits[static_cast<uint8_t>(c) >> 4];
        text += kDigits[static_cast<uint8_t>(c) & 15];
    }
    return text;
}

inline std::string Written(const BitIterator& writer) {
    return std::string(reinterpret_cast<const char*>(writer.GetStart()), static_cast<size_t>(writer.GetWrittenLength()));
}

// The bytes of one value written through its registered type.
template <class T>
std::string Encode(const T& value, uint32_t flags = 0) {
    BitIterator writer(flags);
    if (!TypeSerialized<T>::Instance()->Write(writer, &value)) return "(refused)";
    return Written(writer);
}

// One value read through its registered type.
template <class T>
T Decode(const std::string& bytes, uint32_t flags = 0, T initial = T{}) {
    std::string copy = bytes;
    BitIterator reader(copy.data(), static_cast<int32_t>(copy.size()), 0, 0, flags);
    TypeSerialized<T>::Instance()->Read(reader, &initial);
    return initial;
}

// The value converted through TypeCopy::Copy, or nothing when it fails.
template <class To, class From>
std::optional<To> Convert(const From& source, To destination = To{}) {
    if (!TypeCopy::Copy(&destination, TypeSerialized<To>::Instance(), &source, TypeSerialized<From>::Instance())) {
        return std::nullopt;
    }
    return destination;
}

}  // namespace objecttest
