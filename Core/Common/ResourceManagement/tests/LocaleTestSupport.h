#pragma once
// "Overrides.xml" objects for the locale and object-loader tests.

#include <cstdint>
#include <initializer_list>
#include <string>
#include <utility>

#include <gtest/gtest.h>

#include "Core/Common/ResourceManagement/LocaleManager.h"
#include "Core/Common/Serialization/SerializerBinary.h"

namespace restest {

// A LocaleManager object listing (package, full replacement) pairs.
inline SharedPointer<LocaleManager> Overrides(std::initializer_list<std::pair<const char*, bool>> mappings) {
    SharedPointer<LocaleManager> overrides(new LocaleManager);
    for (const auto& [package, full] : mappings) {
        LocaleMapping mapping;
        mapping.m_wadFile = package;
        mapping.m_fullReplacement = full;
        overrides->m_localeMappingList.push_back(mapping);
    }
    return overrides;
}

// The object's binary stream (sized form) with the flags word `flags`.
inline std::string BinaryStream(LocaleManager& object, uint32_t flags) {
    SerializerBinary writer(true, flags);
    EXPECT_TRUE(writer.Save(&object, 7));
    return writer.TakeBuffer();
}

}  // namespace restest
