/*
 * Checks that type names composed by templates come out character for character as expected, since
 * their hashes are stored values. Small classes declare only their base names; TypeName builds the
 * pointer, container and shared-pointer names from those, and the results are compared as text and
 * as hashes.
 */
#include "Core/Common/ObjectProperty/TypeName.h"

#include <gtest/gtest.h>

#include <cstdint>

#include "Core/Common/Utility/Hash.h"

// Stand-ins that declare only their base names.
namespace namestandin {
class PropertyClass {};
class LocaleMapping {};
class Element {};
class MountRecord {
public:
    enum VolumeTypes { kDirectory };
};
}  // namespace namestandin

QV_DECLARE_TYPE_NAME(namestandin::PropertyClass, "class PropertyClass");
QV_DECLARE_TYPE_NAME(namestandin::LocaleMapping, "class LocaleMapping");
QV_DECLARE_TYPE_NAME(namestandin::MountRecord, "class MountRecord");
QV_DECLARE_TYPE_NAME(namestandin::MountRecord::VolumeTypes, "enum MountRecord::VolumeTypes");
QV_DECLARE_TYPE_NAME(namestandin::Element, "class Element");

namespace {

struct NameGolden {
    const char* name;
    // Held as a std::string, so the comparison with name is by characters, not by address.
    std::string composed;
    uint32_t hash;
};

TEST(TypeNameTest, ComposedNamesMatchTheirStoredHashes) {
    using namespace namestandin;
    const NameGolden goldens[] = {
        {"class PropertyClass*", TypeName<PropertyClass*>(), 0x2B25A82C},
        {"class SharedPointer<class PropertyClass>", TypeName<SharedPointer<PropertyClass>>(), 0x14AA6E3F},
        {"enum MountRecord::VolumeTypes", TypeName<MountRecord::VolumeTypes>(), 0x3AFC27F8},
        {"class std::list<class LocaleMapping,class std::allocator<class LocaleMapping> >",
         TypeName<std::list<LocaleMapping>>(), 0x34EF398F},
    };
    for (const NameGolden& golden : goldens) {
        SCOPED_TRACE(golden.name);
        EXPECT_EQ(golden.composed, golden.name);
        // The hash is compared as an unsigned 32-bit value, the form in which the expected hashes
        // are written.
        EXPECT_EQ(static_cast<uint32_t>(HashStringId(golden.composed.c_str())), golden.hash);
    }
}

TEST(TypeNameTest, NestedTemplatesKeepClosingBracketsApart) {
    using namespace namestandin;
    EXPECT_STREQ(TypeName<SharedPointer<MountRecord>>(), "class SharedPointer<class MountRecord>");
    EXPECT_STREQ(TypeName<std::vector<Element>>(),
                 "class std::vector<class Element,class std::allocator<class Element> >");
    // A space separates two closing brackets, so each nested template adds " >", while a plain
    // class name is closed directly. One space more or less would change the hash.
    EXPECT_STREQ(TypeName<SharedPointer<std::vector<Element>>>(),
                 "class SharedPointer<class std::vector<class Element,class std::allocator<class Element> > >");
    EXPECT_STREQ(TypeName<Element**>(), "class Element**");
    // Built once: the same characters every time.
    EXPECT_EQ(TypeName<PropertyClass*>(), TypeName<PropertyClass*>());
}

}  // namespace
