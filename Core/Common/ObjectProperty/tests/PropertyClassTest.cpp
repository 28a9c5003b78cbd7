/*
 * Exercises reflected objects through small test classes: names and dumps, lookups, writes by
 * property, change tracking, paths, copies and allocation. A test usually finds a Property in the
 * object's list, by index or name, and then writes through SetPropertyValue or Copy, which is
 * where observers, mutators and shadows come in. The property list belongs to the class and is
 * shared by its objects, so a test that alters a property works on a copy of it. Tests that link
 * nodes into a cycle clear the raw back pointers before the nodes are destroyed.
 */
#include "Core/Common/ObjectProperty/PropertyClass.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "Core/Common/ObjectProperty/tests/ReflectTestClasses.h"
#include "Platform/QVCommon/libLog/tests/LogTestSupport.h"

using namespace reflecttest;

namespace {

// Turns a name into the index that HasChanged, UpdateLastValue and GetElementCount take, so those
// callers do not depend on the order of declaration.
int IndexOf(const PropertyClass& object, const char* name) {
    return object.GetPropertyList()->FindPropertyIndex(name);
}

// Records what it hears, with the value of Probe::m_n at that moment.
class Listener : public PropertyClass::Observer {
public:
    // The cast holds only while the listener observes Probe objects. A null property is recorded
    // with an empty name.
    void OnNotify(PropertyClass* object, Property* property, int index) override {
        auto* probe = static_cast<Probe*>(object);
        heard.push_back(std::string(property ? property->GetName() : "") + "[" + std::to_string(index) +
                        "] was " + std::to_string(probe->m_n));
    }
    void OnDestroyed(PropertyClass*) override { ++destroyed; }
    std::vector<std::string> heard;
    int destroyed = 0;
};

// GetClassName carries the "class " prefix, but the name in the class record does not, and nested
// classes are recorded with their outer name.
TEST(PropertyClassTest, ClassNamesAndRecords) {
    Probe probe;
    EXPECT_STREQ(probe.GetClassName(), "class Probe");
    EXPECT_EQ(probe.GetClass()->GetName(), "Probe");
    EXPECT_EQ(probe.GetClass()->GetParent(), PropertyClass::StaticClass());
    // The literal pins the hash, so any change to the way it is computed or to the name it comes
    // from fails here.
    EXPECT_EQ(probe.GetClassTypeHash(), 0x0404805Fu);
    PropertyClass base;
    EXPECT_STREQ(base.GetClassName(), "class PropertyClass");
    EXPECT_EQ(base.GetPropertyCount(), 0);
    EXPECT_EQ(base.GetFunctionCount(), 2);
    EXPECT_EQ(PropertyClass::Observer::StaticClass()->GetName(), "PropertyClass::Observer");
    EXPECT_EQ(PropertyClass::Shadow::StaticClass()->GetName(), "PropertyClass::Shadow");
}

TEST(PropertyClassTest, DumpOfProbeAndOfAClassWithoutProperties) {
    Probe probe;
    probe.m_n = 5;
    EXPECT_EQ(probe.Dump(0, false), "class Probe {{int m_n[0] = 5}}");
    EmptyProbe empty;
    EXPECT_EQ(empty.Dump(0, false), "class EmptyProbe}");
}

// A followed pointer shows the whole object after the equals sign; a pointer that is null, not
// followed or leads to an object already entered shows nothing there.
TEST(PropertyClassTest, DumpFollowsPointersOnlyWhenAsked) {
    Node first;
    first.m_id = 1;
    first.m_next = SharedPointer<Node>(new Node);
    first.m_next->m_id = 2;
    first.m_next->m_back = &first;  // a cycle: the dump does not enter `first` again
    const std::string inner = "class Node {{int m_id[0] = 2}, {class SharedPointer<class Node> m_next[0] = }, "
                              "{class Node* m_back[0] = }}";
    // Two empty m_back entries have different causes: the inner one points back to first, which is
    // already being dumped, and the outer one is null.
    EXPECT_EQ(first.Dump(0, true), "class Node {{int m_id[0] = 1}, {class SharedPointer<class Node> m_next[0] = " +
                                       inner + "}, {class Node* m_back[0] = }}");
    EXPECT_EQ(first.Dump(0, false), "class Node {{int m_id[0] = 1}, {class SharedPointer<class Node> m_next[0] = }, "
                                    "{class Node* m_back[0] = }}");
    // Removes the raw pointer to first before first is destroyed together with the node it owns.
    first.m_next->m_back = nullptr;
}

// Names are matched without regard to case. An index outside the list, on either side, gives a
// null property or a count of zero.
TEST(PropertyClassTest, LookupsByIndexAndName) {
    Probe probe;
    EXPECT_EQ(probe.GetProperty("M_N"), probe.GetProperty(0));
    EXPECT_EQ(probe.GetProperty(1), nullptr);
    EXPECT_EQ(probe.GetProperty(-1), nullptr);
    EXPECT_EQ(probe.GetElementCount(5), 0);
    EXPECT_NE(probe.GetFunction("copythis"), nullptr);
    Holder holder;
    holder.m_numbers = {1, 2, 3};
    // A vector counts its present elements, while a fixed array counts its declared length.
    EXPECT_EQ(holder.GetElementCount(IndexOf(holder, "m_numbers")), 3);
    EXPECT_EQ(holder.GetElementCount(IndexOf(holder, "m_triple")), 3);
}

TEST(PropertyClassTest, ValuesThroughTheirTypes) {
    Probe probe;
    Value in(17);
    EXPECT_TRUE(probe.SetPropertyValue(probe.GetProperty(0), 0, in));
    EXPECT_EQ(probe.m_n, 17);
    Value out;
    EXPECT_TRUE(probe.GetPropertyValue(probe.GetProperty(0), 0, out));
    EXPECT_EQ(out.As<int>(), 17);
    // m_n is a single element, so 0 is its only valid index.
    EXPECT_FALSE(probe.GetPropertyValue(probe.GetProperty(0), 1, out));
    // A text converts into the int member.
    EXPECT_TRUE(probe.SetPropertyValue(probe.GetProperty(0), 0, Value(std::string("23"))));
    EXPECT_EQ(probe.m_n, 23);
}

TEST(PropertyClassTest, ObserversHearOfAChangeBeforeItHappens) {
    Listener listener;
    {
        // The inner scope ends the probe while the listener is still alive, so the end of the
        // object can be heard.
        Probe probe;
        probe.m_n = 1;
        EXPECT_TRUE(listener.Observe(&probe));
        // Observing the same object again succeeds but adds no second entry; otherwise the one
        // change below would be heard twice.
        EXPECT_TRUE(listener.Observe(&probe));
        EXPECT_TRUE(probe.SetPropertyValue(probe.GetProperty(0), 0, Value(2)));
        EXPECT_EQ(listener.heard, std::vector<std::string>{"m_n[0] was 1"});
        // A copy of the object has no observers.
        Probe copy(probe);
        EXPECT_TRUE(copy.SetPropertyValue(copy.GetProperty(0), 0, Value(3)));
        EXPECT_EQ(listener.heard.size(), 1u);
    }
    // Two probes have ended, but only the observed one reports it, and it also leaves the
    // listener's list.
    EXPECT_EQ(listener.destroyed, 1);
    EXPECT_TRUE(listener.GetObserved().empty());
    EXPECT_FALSE(listener.Observe(nullptr));
    EXPECT_FALSE(listener.StopObserving(nullptr));
}

TEST(PropertyClassTest, AMutatorTakesThePlaceOfTheCopy) {
    // Stores twice its argument, so 10 after passing 5 proves that the mutator wrote the member
    // and that no plain copy followed. A negative argument makes it fail on purpose.
    struct Doubler : Function::AbstractFunctor {
        Type* GetReturnType() override { return nullptr; }
        int GetArgumentTypes(std::vector<Type*>& types) override {
            types.push_back(TypeSerialized<int>::Instance());
            return 1;
        }
        int GetArgumentCount() override { return 1; }
        bool Invoke(PropertyClass* object, Value&, std::vector<Value>& arguments) override {
            if (arguments.size() != 1) return false;
            const int value = arguments[0].As<int>();
            if (value < 0) return false;
            static_cast<Tracked*>(object)->m_plain = 2 * value;
            return true;
        }
    };
    // A list of its own, so that the class's list stays as declared.
    Tracked object;
    Property* plain = object.GetProperty("m_plain");
    Property mutated(*plain);
    mutated.SetMutator(new Function("SetPlain", new Doubler));
    // The address of the member inside this object; Copy takes it along with the property and the
    // index.
    void* element = mutated.GetElement(&object, 0);
    const int five = 5;
    EXPECT_TRUE(object.Copy(element, mutated.GetType(), &five, TypeSerialized<int>::Instance(), &mutated, 0, true));
    EXPECT_EQ(object.m_plain, 10);
    // Without notify the mutator is not asked.
    EXPECT_TRUE(object.Copy(element, mutated.GetType(), &five, TypeSerialized<int>::Instance(), &mutated, 0, false));
    EXPECT_EQ(object.m_plain, 5);
    // Capturing starts after the successful copies, so the text expected below belongs to the
    // failing one alone.
    logtest::LogCapture log;
    const int negative = -1;
    EXPECT_FALSE(
        object.Copy(element, mutated.GetType(), &negative, TypeSerialized<int>::Instance(), &mutated, 0, true));
    // A failed mutator is not replaced by a plain copy, which would have left -1 here.
    EXPECT_EQ(object.m_plain, 5);
    EXPECT_EQ(log.Texts(), std::vector<std::string>{
                               "Failed to invoke 'm_plain' mutator function 'SetPlain' on object 'class Tracked'!"});
}

// HasChanged has three cases: without a last-value list it compares with the default, with a list
// but no entry for the property it answers unchanged, and with an entry it compares with that
// entry. The first UpdateLastValue creates the list and so moves the other properties from the
// first case to the second.
TEST(PropertyClassTest, ChangeTrackingAgainstDefaultsAndLastValues) {
    Tracked object;
    const int value = IndexOf(object, "m_value");
    const int items = IndexOf(object, "m_items");
    const int label = IndexOf(object, "m_label");
    // No last-value list: the comparison is with the default, which is empty.
    EXPECT_TRUE(object.HasChanged(value));
    EXPECT_FALSE(object.HasChanged(items));  // empty default: changed when not empty
    object.m_items = {1};
    EXPECT_TRUE(object.HasChanged(items));
    // An index outside the list counts as unchanged, and UpdateLastValue refuses it.
    EXPECT_FALSE(object.HasChanged(99));

    // A list without an entry for a property: unchanged.
    EXPECT_TRUE(object.UpdateLastValue(value));
    // m_items still holds the 1 that made it changed a moment ago; only the existence of the list
    // has altered the answer.
    EXPECT_FALSE(object.HasChanged(items));
    EXPECT_FALSE(object.HasChanged(value));
    object.m_value = 4;
    EXPECT_TRUE(object.HasChanged(value));
    EXPECT_TRUE(object.UpdateLastValue(value));
    EXPECT_FALSE(object.HasChanged(value));

    // Vectors compare by count.
    EXPECT_TRUE(object.UpdateLastValue(items));
    // A new value in the same place keeps the count at 1 and goes unnoticed; the second element
    // makes it 2 against 1.
    object.m_items[0] = 9;
    EXPECT_FALSE(object.HasChanged(items));
    object.m_items.push_back(2);
    EXPECT_TRUE(object.HasChanged(items));

    // Texts compare by their value, not by the bytes of the string object.
    object.m_label = "same";
    EXPECT_TRUE(object.UpdateLastValue(label));
    // Builds the same text anew, so a comparison of object bytes could give a different answer
    // than a comparison of text.
    object.m_label = std::string("sa") + "me";
    EXPECT_FALSE(object.HasChanged(label));
    object.m_label = "other";
    EXPECT_TRUE(object.HasChanged(label));
    EXPECT_FALSE(object.UpdateLastValue(99));
}

// OnCreated takes the present values as the last values, so a member set before it, such as the 3
// here, counts as unchanged afterwards.
TEST(PropertyClassTest, OnCreatedRecordsTheTrackedMembers) {
    Tracked object;
    object.m_value = 3;
    EXPECT_TRUE(object.OnCreated());
    EXPECT_FALSE(object.HasChanged(IndexOf(object, "m_value")));
    EXPECT_FALSE(object.HasChanged(IndexOf(object, "m_label")));
    // m_plain is not tracked: no entry, so unchanged.
    EXPECT_FALSE(object.HasChanged(IndexOf(object, "m_plain")));
    // A copy starts without last values.
    Tracked copy(object);
    // The copy also holds 3, but having no list it is compared with the default again.
    EXPECT_TRUE(copy.HasChanged(IndexOf(copy, "m_value")));
}

// A path is resolved step by step, and the reference ends up naming the object that directly holds
// the last member, the address of the element and its index.
TEST(PropertyClassTest, PropertyPaths) {
    Holder holder;
    holder.m_numbers = {1, 2, 3};
    holder.m_shared = SharedPointer<Inner>(new Inner);
    PropertyReference found;

    EXPECT_TRUE(holder.FindPropertyPath("M_COUNT", found));
    EXPECT_EQ(found.object, &holder);
    EXPECT_EQ(found.element, &holder.m_count);
    // The path keeps the caller's spelling, although the lookup ignores case.
    EXPECT_EQ(found.path, "M_COUNT");

    // A dynamic container is not bound-checked, and the lookup grows it.
    EXPECT_TRUE(holder.FindPropertyPath("m_numbers[5]", found));
    EXPECT_EQ(found.index, 5);
    EXPECT_EQ(holder.m_numbers.size(), 6u);
    EXPECT_EQ(found.element, &holder.m_numbers[5]);

    EXPECT_TRUE(holder.FindPropertyPath("m_triple[2]", found));
    EXPECT_EQ(found.element, &holder.m_triple[2]);
    // A fixed array of three ends at index 2, and a single member has only index 0. An index that
    // is not a number fails as well.
    EXPECT_FALSE(holder.FindPropertyPath("m_triple[3]", found));
    EXPECT_FALSE(holder.FindPropertyPath("m_count[1]", found));
    EXPECT_FALSE(holder.FindPropertyPath("m_numbers[x]", found));

    EXPECT_TRUE(holder.FindPropertyPath("m_embedded.m_text", found));
    // The holder of the last member is now the embedded object, not the Holder where the search
    // began.
    EXPECT_EQ(found.object, &holder.m_embedded);
    EXPECT_EQ(found.element, &holder.m_embedded.m_text);
    EXPECT_TRUE(holder.FindPropertyPath("m_shared->m_value", found));
    EXPECT_EQ(found.element, &holder.m_shared->m_value);
    // A dot does not follow a pointer, an arrow does not enter an embedded
    // object, and a null pointer ends the path.
    EXPECT_FALSE(holder.FindPropertyPath("m_shared.m_value", found));
    EXPECT_FALSE(holder.FindPropertyPath("m_embedded->m_value", found));
    EXPECT_FALSE(holder.FindPropertyPath("m_raw->m_value", found));
    // An int has no members to enter, and an unknown name or a null path also fails.
    EXPECT_FALSE(holder.FindPropertyPath("m_count.m_value", found));
    EXPECT_FALSE(holder.FindPropertyPath("m_nothing", found));
    EXPECT_FALSE(holder.FindPropertyPath(nullptr, found));
}

// Both nodes point at each other, so the walk ends only because an object already visited is not
// entered again.
TEST(PropertyClassTest, PathEnumerationAndGatheringEndOnCycles) {
    Node first;
    first.m_id = 1;
    first.m_next = SharedPointer<Node>(new Node);
    first.m_next->m_id = 2;
    first.m_next->m_back = &first;
    first.m_back = first.m_next.get();

    std::vector<std::string> paths;
    EXPECT_TRUE(first.EnumeratePaths([&](const PropertyReference& reference) {
        paths.push_back(reference.path);
        return true;
    }));
    // The second node's three members come directly after the m_next that leads to it, and the
    // outer m_back is last. The paths start anew in each object: the inner m_id has no m_next in
    // front.
    EXPECT_EQ(paths, (std::vector<std::string>{"m_id", "m_next", "m_id", "m_next", "m_back", "m_back"}));

    std::set<PropertyClass*> objects;
    EXPECT_TRUE(first.GatherObjects(objects));
    // The starting object is part of the result.
    EXPECT_EQ(objects, (std::set<PropertyClass*>{&first, first.m_next.get()}));

    int visits = 0;
    // The callback returns false on its second call, which stops the walk at once and becomes the
    // result.
    EXPECT_FALSE(first.EnumeratePaths([&](const PropertyReference&) { return ++visits < 2; }));
    EXPECT_EQ(visits, 2);
    first.m_next->m_back = nullptr;
    first.m_back = nullptr;
}

TEST(PropertyClassTest, EnumeratedVectorsCarryTheirIndex) {
    Holder holder;
    holder.m_numbers = {4, 5};
    std::vector<std::string> paths;
    holder.EnumeratePaths([&](const PropertyReference& reference) {
        paths.push_back(reference.path);
        return true;
    });
    // Positions 2 and 3 depend on exactly two paths coming before m_numbers in Holder; a property
    // added ahead of it shifts them.
    EXPECT_EQ(paths[2], "m_numbers[0]");
    EXPECT_EQ(paths[3], "m_numbers[1]");
    EXPECT_NE(std::find(paths.begin(), paths.end(), "m_triple[2]"), paths.end());
}

// The copy is deep: the object behind m_shared is duplicated, not shared.
TEST(PropertyClassTest, CopyThisGivesAnEqualIndependentObject) {
    Holder holder;
    holder.m_count = 3;
    holder.m_words = {"x", "y"};
    holder.m_shared = SharedPointer<Inner>(new Inner);
    holder.m_shared->m_text = "shared";
    SharedPointer<PropertyClass> copy = holder.CopyThis(0);
    ASSERT_TRUE(copy);
    auto* copied = static_cast<Holder*>(copy.get());
    EXPECT_NE(copied, &holder);
    // Following pointers makes the comparison include the text inside the shared object.
    EXPECT_EQ(copied->Dump(0, true), holder.Dump(0, true));
    ASSERT_TRUE(copied->m_shared);
    EXPECT_NE(copied->m_shared.get(), holder.m_shared.get());
    copied->m_words.push_back("z");
    EXPECT_EQ(holder.m_words.size(), 2u);

    // The reflected function does the same, with exactly one argument.
    Function* function = holder.GetFunction("CopyThis");
    // The argument is unsigned, like the literal 0u, and the number of arguments has to match
    // exactly: CopyThis fails with none and GetClassName fails with one.
    std::vector<Value> arguments{Value(0u)};
    Value result;
    ASSERT_TRUE(function->Invoke(&holder, result, arguments));
    EXPECT_TRUE(result.As<SharedPointer<PropertyClass>>());
    std::vector<Value> none;
    EXPECT_FALSE(function->Invoke(&holder, result, none));
    Function* name = holder.GetFunction("GetClassName");
    ASSERT_TRUE(name->Invoke(&holder, result, none));
    EXPECT_STREQ(result.As<char*>(), "class Holder");
    EXPECT_FALSE(name->Invoke(&holder, result, arguments));
}

TEST(PropertyClassTest, ShadowHearsOfCopiesAndOfTheEnd) {
    struct Recorder : PropertyClass::Shadow {
        // HasShadow(true) asks this, while HasShadow(false) only asks whether a shadow is
        // attached.
        bool IsValid() const override { return valid; }
        void OnPropertyCopied(PropertyClass*, Property*, int index, bool notify) override {
            copies.push_back(std::to_string(index) + (notify ? "n" : ""));
        }
        void OnObjectDestroyed(PropertyClass*) override { ended = true; }
        bool valid = true;
        bool ended = false;
        std::vector<std::string> copies;
    } shadow;
    {
        // The probe has to end before the recorder, which is still called when the object is
        // destroyed.
        Probe probe;
        probe.SetShadow(&shadow);
        EXPECT_TRUE(probe.HasShadow(true));
        shadow.valid = false;
        EXPECT_FALSE(probe.HasShadow(true));
        EXPECT_TRUE(probe.HasShadow(false));
        probe.SetPropertyValue(probe.GetProperty(0), 0, Value(1));
    }
    // The write happened while the shadow called itself invalid, and it was still told: element 0,
    // with notify set.
    EXPECT_EQ(shadow.copies, std::vector<std::string>{"0n"});
    EXPECT_TRUE(shadow.ended);
}

// Allocation gives null for a null type, for a type that is not a reflected class, and for raw and
// shared pointers to one.
TEST(PropertyClassTest, AllocateMakesObjectsOfAReflectedType) {
    EXPECT_EQ(AllocatePropertyClass(nullptr), nullptr);
    EXPECT_EQ(AllocatePropertyClass(TypeSerialized<int>::Instance()), nullptr);
    // The pointer Types share the class's list but make no objects.
    EXPECT_EQ(AllocatePropertyClass(TypeSerialized<Probe*>::Instance()), nullptr);
    EXPECT_EQ(AllocatePropertyClass(TypeSerialized<SharedPointer<Probe>>::Instance()), nullptr);
    // A class Type makes objects once its list exists.
    Probe::StaticPropertyList();
    PropertyClass* object = AllocatePropertyClass(TypeSerialized<Probe>::Instance());
    ASSERT_NE(object, nullptr);
    EXPECT_STREQ(object->GetClassName(), "class Probe");
    // The caller owns the new object.
    delete object;
}

// A derived list begins with the very Property objects of its base, not copies, so a change made
// to one through either list shows in both.
TEST(PropertyClassTest, DerivedListsInheritFirst) {
    DerivedProbe derived;
    // The indexes below rely on this count, so a mismatch ends the test.
    ASSERT_EQ(derived.GetPropertyCount(), 2);
    EXPECT_STREQ(derived.GetProperty(0)->GetName(), "m_n");
    EXPECT_EQ(derived.GetProperty(0), Probe::StaticPropertyList()->GetProperty(0));
    EXPECT_TRUE(derived.GetPropertyList()->IsA(TypeSerialized<Probe>::Instance()));
    EXPECT_TRUE(derived.GetClass()->IsA(Probe::StaticClass()));
    derived.m_n = 2;
    derived.m_more = "more";
    EXPECT_EQ(derived.Dump(0, false), "class DerivedProbe {{int m_n[0] = 2}, {std::string m_more[0] = more}}");
}

}  // namespace
