/*
 * Checks that the mount table classes are known to the type system under the names used in
 * streams, and that a table survives saving and loading. The enumeration of volume kinds gets most
 * attention, since it can be stored as a number or as an option name depending on the flags. One
 * test compares both stored forms, and another runs the conversions directly through the type
 * graph.
 */
#include "Core/Common/FileLayer/Volumes/MountTable.h"

#include <string>

#include <gtest/gtest.h>

#include "Core/Common/ObjectProperty/TypeCopy.h"
#include "Core/Common/ObjectProperty/TypeSerialized.h"
#include "Core/Common/Serialization/SerializerBinary.h"

namespace {

// Converts through the conversion graph between the registered types.
template <class To, class From>
bool Convert(To& destination, const From& source, Type* toType, Type* fromType) {
    return TypeCopy::Copy(&destination, toType, &source, fromType);
}

SharedPointer<MountTable> TwoDisks() {
    SharedPointer<MountTable> table(new MountTable());
    for (int i = 0; i < 2; ++i) {
        SharedPointer<MountRecord> record(new MountRecord());
        record->m_nVolumeType = MountRecord::VT_Disk;
        // The option text is lower case, "disk0", while the name of the kind is "DISK". The stream
        // test relies on that difference.
        record->m_sOption = "disk" + std::to_string(i);
        record->m_nPriority = i;
        record->m_sMount = "m" + std::to_string(i) + "/";
        // Only the second record is writable, so a flag that was lost or always set would show in
        // one of the two.
        record->m_bWritable = i == 1;
        table->m_Mounts.push_back(record);
    }
    return table;
}

TEST(MountTableTest, ClassesAndEnumerationHaveTheirStreamNames) {
    EXPECT_EQ(TypeName<MountRecord>(), std::string("class MountRecord"));
    EXPECT_EQ(TypeName<MountTable>(), std::string("class MountTable"));
    EXPECT_EQ(TypeName<MountRecord::VolumeTypes>(), std::string("enum MountRecord::VolumeTypes"));
    MountRecord record;
    EXPECT_STREQ(record.GetClassName(), "class MountRecord");
    EXPECT_TRUE(MountTable::StaticClass()->IsA(PropertyClass::StaticClass()));
    // An index of 0 or more means that the property was found by name.
    EXPECT_GE(MountTable::StaticPropertyList()->FindPropertyIndex("m_Mounts"), 0);
    EXPECT_GE(MountRecord::StaticPropertyList()->FindPropertyIndex("m_bWritable"), 0);
}

TEST(MountTableTest, VolumeTypeStreamsAsItsOptionNameWhenTheFlagsAskForNames) {
    SharedPointer<MountTable> table = TwoDisks();
    // Flags 7 and 3 differ only in the bit of value 4, which makes the kind go out as its option
    // name.
    SerializerBinary named(true, 7);
    ASSERT_TRUE(named.Save(table.get(), 0));
    EXPECT_NE(named.GetBuffer().find("DISK"), std::string::npos);
    SerializerBinary raw(true, 3);
    ASSERT_TRUE(raw.Save(table.get(), 0));
    // The search is case-sensitive, so the options "disk0" and "disk1", which are in this stream
    // too, do not match.
    EXPECT_EQ(raw.GetBuffer().find("DISK"), std::string::npos);

    for (SerializerBinary* stream : {&named, &raw}) {
        // Both streams are read with the same flags argument, 1, although they were saved with 7
        // and 3. Loading must not depend on the caller repeating the saving flags.
        SerializerBinary reader(stream->GetBuffer(), true, 1);
        SharedPointer<MountTable> loaded;
        ASSERT_TRUE(reader.Load(loaded, 5));
        // The size has to be asserted before the loop, which indexes both entries.
        ASSERT_EQ(loaded->m_Mounts.size(), 2u);
        for (int i = 0; i < 2; ++i) {
            const MountRecord& record = *loaded->m_Mounts[static_cast<size_t>(i)];
            EXPECT_EQ(record.m_nVolumeType, MountRecord::VT_Disk);
            EXPECT_EQ(record.m_sOption, "disk" + std::to_string(i));
            EXPECT_EQ(record.m_nPriority, i);
            EXPECT_EQ(record.m_sMount, "m" + std::to_string(i) + "/");
            EXPECT_EQ(record.m_bWritable, i == 1);
        }
    }
}

TEST(MountTableTest, VolumeTypeConvertsToAndFromIntAndExactOptionNames) {
    // Called for its effect only, the result being unused: the enumeration's type is looked up by
    // name right after it.
    MountRecord::StaticPropertyList();
    Type* enumType = Type::Find(TypeName<MountRecord::VolumeTypes>());
    ASSERT_NE(enumType, nullptr);
    Type* intType = TypeSerialized<int>::Instance();
    Type* textType = TypeSerialized<std::string>::Instance();
    MountRecord::VolumeTypes type = MountRecord::VT_None;
    int number = 0;
    std::string text;
    // The numbers are fixed: 3 is the package kind and 2 the sector archive. Tables that store the
    // kind as a number depend on them.
    EXPECT_TRUE(Convert(type, 3, enumType, intType));
    EXPECT_EQ(type, MountRecord::VT_WAD);
    EXPECT_TRUE(Convert(number, MountRecord::VT_DSA, intType, enumType));
    EXPECT_EQ(number, 2);
    EXPECT_TRUE(Convert(type, std::string("DSA"), enumType, textType));
    EXPECT_EQ(type, MountRecord::VT_DSA);
    EXPECT_TRUE(Convert(text, MountRecord::VT_Disk, textType, enumType));
    EXPECT_EQ(text, "DISK");
    // Option names match in exact case only. "disk" fails although "DISK" is the name of a kind.
    EXPECT_FALSE(Convert(type, std::string("disk"), enumType, textType));
    // VT_None has no option name, so there is no text to convert it to.
    EXPECT_FALSE(Convert(text, MountRecord::VT_None, textType, enumType));
}

}  // namespace
