/*
 * Streams enumeration values either as numbers or as option names, chosen by an iterator flag.
 * Names are resolved through the options of the properties registered under the enumeration's Type
 * name, so the text form works only once those options have been added.
 */
#include "Core/Common/ObjectProperty/Reflect.h"

#include "Core/Common/Utility/BitIterator/BitIterator.h"

namespace reflect_detail {

namespace {

// Tested by both Read and Write, which must see the same setting for a value to survive the round
// trip.
constexpr uint32_t kEnumerationNames = 0x4;

}  // namespace

bool EnumTypeBase::ValueOfName(const std::string& name, int32_t& value) const {
    // Any property of this Type may supply the name; `value` stays untouched when none does.
    for (Property* property : Property::GetPropertiesOfType(GetName())) {
        const int index = property->FindOption(name.c_str(), true);
        if (index >= 0) {
            value = property->GetOptions()[static_cast<size_t>(index)].value;
            return true;
        }
    }
    return false;
}

bool EnumTypeBase::NameOfValue(int32_t value, std::string& name) const {
    for (Property* property : Property::GetPropertiesOfType(GetName())) {
        for (const PropertyOption& option : property->GetOptions()) {
            // If two options share a value, the first one found names it.
            if (option.value == value) {
                name = option.name;
                return true;
            }
        }
    }
    return false;
}

bool EnumTypeBase::Read(BitIterator& iterator, void* value) {
    // Decoded into a local first, so a failed read leaves the destination unchanged.
    int32_t number = 0;
    if ((iterator.GetFlags() & kEnumerationNames) != 0) {
        std::string name;
        if (!TypeEncoding<std::string>::Read(iterator, name) || iterator.HasReadPastEnd()) return false;
        if (!ValueOfName(name, number)) return false;
    } else if (!TypeEncoding<int>::Read(iterator, number)) {
        return false;
    }
    *static_cast<int32_t*>(value) = number;
    return true;
}

bool EnumTypeBase::Write(BitIterator& iterator, const void* value) {
    const int32_t number = *static_cast<const int32_t*>(value);
    if ((iterator.GetFlags() & kEnumerationNames) != 0) {
        std::string name;
        // A value without an option fails before anything is written; the numeric form would
        // accept it.
        if (!NameOfValue(number, name)) return false;
        return TypeEncoding<std::string>::Write(iterator, name);
    }
    return TypeEncoding<int>::Write(iterator, number);
}

}  // namespace reflect_detail
