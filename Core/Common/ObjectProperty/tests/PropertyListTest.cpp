/*
 * Checks property lists, their containers, properties, options and functions, mostly on two small
 * lists built by hand. A Family binds a parent and a child list to two empty types, and the tests
 * then add, replace, flag, look up or remove properties and compare indices, hashes and captured
 * log texts. Binding a list changes its Type instance, which outlives the test, so the lists have
 * to be destroyed before another test binds the same types. The last test uses the reflected
 * Holder class instead of a hand-built list.
 */
#include "Core/Common/ObjectProperty/PropertyList.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "Core/Common/ObjectProperty/TypeSerialized.h"
#include "Core/Common/ObjectProperty/tests/ReflectTestClasses.h"
#include "Platform/QVCommon/libLog/tests/LogTestSupport.h"

namespace listtest {
// Class Types of the hand-built lists.
struct ListParent {};
struct ListChild {};
}  // namespace listtest
QV_DECLARE_TYPE_NAME(listtest::ListParent, "class ListParent");
QV_DECLARE_TYPE_NAME(listtest::ListChild, "struct ListChild");
QV_DECLARE_TYPE_NAME(listtest::ListParent*, "class ListParent*");

namespace {

using namespace listtest;

Type* IntType() { return TypeSerialized<int>::Instance(); }

// The container describes one element of 4 bytes, matching the int type. The offset is a bare
// number here: these tests read offsets and hashes but no object memory, so 8 or 12 need not
// belong to a real member.
Property* IntProperty(const char* name, int32_t offset, uint32_t flags = PF_Default) {
    return new Property(new Property::StaticContainer(1, 4), name, offset, IntType(), flags);
}

// A parent list with "m_a" (offset 8) and "m_b" (offset 12), and a child.
struct Family {
    // The child is constructed while the parent is still empty. The parent's two properties reach
    // it only when a test calls child.Begin(), which is why tests of inheritance start with that
    // call.
    Family()
        : parent(TypeSerialized<ListParent>::Instance(), nullptr, nullptr, 0, false),
          child(TypeSerialized<ListChild>::Instance(), nullptr, &parent, 0, false) {
        parent.Begin();
        parent.AddProperty(IntProperty("m_a", 8));
        parent.AddProperty(IntProperty("m_b", 12));
    }
    // Declaration order matters: the child's constructor takes the parent's address, so the parent
    // has to be built first. Destruction runs in reverse, so the child goes while its parent still
    // exists.
    PropertyList parent;
    PropertyList child;
};

TEST(PropertyListTest, BindsTypesAndMakesItsName) {
    Family family;
    EXPECT_EQ(TypeSerialized<ListParent>::Instance()->GetPropertyList(), &family.parent);
    // The list name drops the leading keyword of the declared type name: "class ListParent" gives
    // "ListParent" and "struct ListChild" gives "ListChild".
    EXPECT_EQ(family.parent.GetName(), "ListParent");
    EXPECT_EQ(family.child.GetName(), "ListChild");
    ASSERT_EQ(family.parent.GetChildren().size(), 1u);
    EXPECT_TRUE(family.child.IsA(TypeSerialized<ListParent>::Instance()));
    EXPECT_FALSE(family.parent.IsA(TypeSerialized<ListChild>::Instance()));
}

TEST(PropertyListTest, ADestroyedListUnbindsItsTypes) {
    { Family family; }
    // The inner scope has ended, so both lists are gone while the Type instances live on. A
    // binding left behind would be a dangling pointer for whoever asks the type for its list next.
    EXPECT_EQ(TypeSerialized<ListParent>::Instance()->GetPropertyList(), nullptr);
    EXPECT_EQ(TypeSerialized<ListChild>::Instance()->GetPropertyList(), nullptr);
}

TEST(PropertyListTest, DerivedPropertyReplacesTheInheritedOneAtItsIndex) {
    Family family;
    family.child.Begin();
    // Begin() has brought in the parent's m_a at index 0 and m_b at index 1. The replacement
    // therefore takes index 0, and the first new name, m_c, gets index 2.
    ASSERT_EQ(family.child.GetPropertyCount(), 2);
    Property* replacement = family.child.AddProperty(IntProperty("m_a", 20));
    EXPECT_EQ(replacement->GetIndex(), 0);
    EXPECT_EQ(family.child.GetProperty(0), replacement);
    EXPECT_EQ(family.child.GetPropertyCount(), 2);
    // The parent keeps its own.
    EXPECT_EQ(family.parent.GetProperty(0)->GetOffset(), 8);
    Property* added = family.child.AddProperty(IntProperty("m_c", 24));
    EXPECT_EQ(added->GetIndex(), 2);
}

TEST(PropertyListTest, TwoPropertiesAtOneOffsetBothStayWithAWarning) {
    Family family;
    logtest::LogCapture log;
    // Offset 12 already belongs to m_b. The clash is reported but does not reject the property, so
    // the count goes from 2 to 3.
    family.parent.AddProperty(IntProperty("m_alias", 12));
    EXPECT_EQ(family.parent.GetPropertyCount(), 3);
    EXPECT_EQ(log.Texts(), std::vector<std::string>{
                               "Trying to add property m_alias matches the offset of another property m_b in type "
                               "class ListParent"});
}

TEST(PropertyListTest, NamesAreFoundInOtherCapitalsButNotReplaced) {
    Family family;
    // SetFlags replaces the whole set rather than adding to it. The 0x2 bit of PF_Default, still
    // visible in m_b's 0x46 below, is absent from 0x105.
    EXPECT_TRUE(family.parent.SetFlags("M_A", 0x105));
    EXPECT_EQ(family.parent.GetProperty(0)->GetFlags(), 0x105u);
    EXPECT_TRUE(family.parent.AddFlags("m_B", 0x40));
    EXPECT_TRUE(family.parent.ClearFlags("m_b", 0x1));
    // The default flags with 0x40 added and 0x1 cleared leave 0x46, so 0x2 and 0x4 come from
    // PF_Default.
    EXPECT_EQ(family.parent.GetProperty(1)->GetFlags(), 0x46u);
    EXPECT_EQ(family.parent.FindPropertyIndex("M_b"), 1);
    // AddProperty compares names exactly: "M_A" is another name there.
    family.parent.AddProperty(IntProperty("M_A", 40));
    EXPECT_EQ(family.parent.GetPropertyCount(), 3);

    logtest::LogCapture log;
    EXPECT_FALSE(family.parent.SetNote("m_none", "note"));
    EXPECT_EQ(log.Texts(), std::vector<std::string>{"Failed to find property 'm_none'!"});
    // An unknown name fails here without a log entry, unlike SetNote, so the capture still holds
    // just the one text.
    EXPECT_FALSE(family.parent.AddAlternateTypeHash("m_none", 1));
    EXPECT_EQ(log.Texts().size(), 1u);
}

TEST(PropertyListTest, RemoveAndReset) {
    Family family;
    // With two properties the valid indices are 0 and 1, so 2 is the first one out of range. The
    // overload taking a name ignores case and removes m_a.
    EXPECT_FALSE(family.parent.RemoveProperty(2));
    EXPECT_TRUE(family.parent.RemoveProperty("M_A"));
    EXPECT_EQ(family.parent.GetPropertyCount(), 1);
    family.parent.Reset();
    EXPECT_FALSE(family.parent.IsInitialised());
    EXPECT_EQ(family.parent.GetPropertyCount(), 0);
}

TEST(PropertyListTest, ContainersAsTheirKindSays) {
    Property::StaticContainer single(1, 4);
    int value = 7;
    EXPECT_STREQ(single.GetName(), "Static");
    EXPECT_EQ(single.GetCount(&value), 1);
    EXPECT_FALSE(single.IsDynamic());
    EXPECT_EQ(single.GetElement(&value, 0), &value);
    EXPECT_EQ(single.GetElement(&value, 1), nullptr);
    // A static container cannot grow: AddElement gives back index 0 and Resize fails, while
    // reading index 1 yields null.
    EXPECT_EQ(single.AddElement(&value), 0);
    EXPECT_FALSE(single.Resize(&value, 3));

    VectorContainer<int> vector;
    std::vector<int> items = {1, 2};
    EXPECT_STREQ(vector.GetName(), "Vector");
    EXPECT_TRUE(vector.IsDynamic());
    // Asking a vector container for an element past the end enlarges the vector: index 9 turns two
    // items into ten, the new ones zero. A negative index gives null and changes nothing.
    ASSERT_NE(vector.GetElement(&items, 9), nullptr);
    EXPECT_EQ(items.size(), 10u);
    EXPECT_EQ(vector.GetElement(&items, -1), nullptr);
    EXPECT_EQ(vector.AddElement(&items), 10);
    // The append made eleven items. Removing the first leaves ten, starting with 2, so index 10 is
    // now out of range and the resize to 3 keeps {2, 0, 0}.
    EXPECT_TRUE(vector.RemoveElement(&items, 0));
    EXPECT_FALSE(vector.RemoveElement(&items, 10));
    EXPECT_TRUE(vector.Resize(&items, 3));
    EXPECT_EQ(items, (std::vector<int>{2, 0, 0}));

    ListContainer<int> list;
    std::list<int> entries;
    EXPECT_STREQ(list.GetName(), "List");
    // The list container grows on access as well: index 2 of an empty list creates three entries.
    ASSERT_NE(list.GetElement(&entries, 2), nullptr);
    EXPECT_EQ(entries.size(), 3u);
    list.Clear(&entries);
    EXPECT_EQ(list.GetCount(&entries), 0);
}

TEST(PropertyListTest, NameAndSerialHashes) {
    EXPECT_EQ(Property::HashName(""), 0u);
    // Each character is added to 33 times the running hash, which starts at 5381: "a" gives 177573
    // + 97 = 177670. The empty string is a special case and gives 0, not the start value.
    EXPECT_EQ(Property::HashName("a"), 5381u * 33 + 'a');
    // The golden record of Probe's m_n carries 0x0B89E8C8.
    Property probe(new Property::StaticContainer(1, 4), "m_n", 0, IntType(), PF_Default);
    EXPECT_EQ(probe.GetSerialHash(), 0x0B89E8C8u);
    EXPECT_EQ(probe.GetSerialHash(), IntType()->GetNameHash() + Property::HashName("m_n"));

    // Type hashes are at most 2^31 and name hashes below 2^31, so the sum
    // is taken modulo 2^32 but never reaches it: the largest pairs of the
    // built-in types give the exact sum.
    for (int32_t id = 0; id < 53; ++id) {
        Type* type = Type::FindById(id);
        ASSERT_NE(type, nullptr);
        Property property(new Property::StaticContainer(1, type->GetSize()), "m_zzzzzzzzzzzz", 0, type, PF_Default);
        const uint64_t sum = uint64_t{type->GetNameHash()} + Property::HashName("m_zzzzzzzzzzzz");
        EXPECT_EQ(property.GetSerialHash(), static_cast<uint32_t>(sum)) << type->GetName();
    }
}

TEST(PropertyListTest, AlternateHashesAndLookupBySerialHash) {
    Family family;
    Property* a = family.parent.GetProperty(0);
    EXPECT_EQ(family.parent.FindPropertyBySerialHash(a->GetSerialHash()), a);
    const uint32_t oldType = TypeSerialized<short>::Instance()->GetNameHash();
    // Only the type's part of the hash is registered. Matching adds the property's own name hash
    // to it, so a record written when m_a was a short still finds m_a.
    EXPECT_TRUE(family.parent.AddAlternateTypeHash("m_a", oldType));
    EXPECT_TRUE(a->MatchesHash(oldType + a->GetNameHash()));
    EXPECT_EQ(family.parent.FindPropertyBySerialHash(oldType + a->GetNameHash()), a);
    EXPECT_EQ(family.parent.FindPropertyBySerialHash(12345), nullptr);
}

TEST(PropertyListTest, OptionsFoundExactlyOrIgnoringCase) {
    Family family;
    // The option's value is passed as text and parsed: "3" becomes the number 3, and
    // GetOptionValueText turns it back into "3".
    EXPECT_TRUE(family.parent.AddOption("m_a", "3", "Package"));
    Property* a = family.parent.GetProperty(0);
    EXPECT_EQ(a->FindOption("PACKAGE", true), -1);
    EXPECT_EQ(a->FindOption("PACKAGE", false), 0);
    EXPECT_EQ(a->GetOptions()[0].value, 3);
    EXPECT_STREQ(a->GetOptionValueText(0), "3");
    // There is one option, so index 5 names none and the call must cope with that; index 0 then
    // removes the real one.
    a->RemoveOption(5);
    a->RemoveOption(0);
    EXPECT_TRUE(a->GetOptions().empty());
}

TEST(PropertyListTest, ADisabledFunctionRefuses) {
    // A functor without arguments that stores 42 in the result, so the Invoke outcomes below
    // depend on the function's flags alone.
    struct Answer : Function::AbstractFunctor {
        Type* GetReturnType() override { return TypeSerialized<int>::Instance(); }
        int GetArgumentTypes(std::vector<Type*>&) override { return 0; }
        int GetArgumentCount() override { return 0; }
        bool Invoke(PropertyClass*, Value& result, std::vector<Value>&) override {
            const int answer = 42;
            return result.Set(GetReturnType(), &answer);
        }
    };
    Function function("Answer", new Answer);
    std::vector<Value> none;
    Value result;
    EXPECT_TRUE(function.Invoke(nullptr, result, none));
    EXPECT_EQ(result.As<int>(), 42);
    function.SetFlags(Function::kDisabled);
    EXPECT_FALSE(function.Invoke(nullptr, result, none));
    // The copy takes over the disabled flag, so it refuses as well.
    Function copy(function);
    EXPECT_FALSE(copy.Invoke(nullptr, result, none));
}

TEST(PropertyListTest, EnumerationPropertiesAreIndexedByTypeName) {
    PropertyList* list = reflecttest::Holder::StaticPropertyList();
    Property* kind = list->GetProperty(list->FindPropertyIndex("m_kind"));
    ASSERT_NE(kind, nullptr);
    EXPECT_EQ(kind->GetFlags(), 0x200007u);
    // The lookup needs both the enum's full type name and the owning class. Probe has no member of
    // that enum, so the same type name gives null there.
    EXPECT_EQ(Property::FindPropertyOfType("enum reflecttest::Kind", "Holder"), kind);
    EXPECT_EQ(Property::FindPropertyOfType("enum reflecttest::Kind", "Probe"), nullptr);
}

}  // namespace
