/*
 * Builds classes that exist only at run time and checks the objects made from them. The fixture
 * pairs a TypeProxy, which gives the name and object size, with a PropertyList that places an int
 * and a text behind the PropertyClassProxy part. The tests take such objects through defaults,
 * dump and a binary round trip. The last two cover a proxy that can't make objects and a proxy
 * whose name a compiled type takes over.
 */
#include "Core/Common/ObjectProperty/TypeProxy.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <string>

#include "Core/Common/ObjectProperty/PropertyClass.h"
#include "Core/Common/ObjectProperty/TypeSerialized.h"
#include "Core/Common/Serialization/SerializerBinary.h"
#include "Platform/QVCommon/libLog/tests/LogTestSupport.h"

namespace proxytest {
struct LaterThing {};
}  // namespace proxytest
QV_DECLARE_TYPE_NAME(proxytest::LaterThing, "class LaterThing");

namespace {

// A class defined at run time: an int and a text after the proxy object.
struct DynamicClass {
    // Rounds the proxy object's size up to a multiple of 8: 36 would give 43 / 8 * 8 = 40, while
    // 40 stays 40.
    static constexpr size_t kNumber = (sizeof(PropertyClassProxy) + 7) / 8 * 8;
    // The int needs 4 bytes but gets 8, so the string behind it starts on a multiple of 8 too.
    static constexpr size_t kText = kNumber + 8;

    // The type's size is the text's offset plus the text's size, so an allocated object has room
    // for both members.
    explicit DynamicClass(const char* name)
        : type(new TypeProxy(name, static_cast<uint32_t>(kText + sizeof(std::string)))),
          list(type.get(), nullptr, PropertyClass::StaticPropertyList(), 0, false) {
        list.Begin();
        Type* intType = TypeSerialized<int>::Instance();
        Type* textType = TypeSerialized<std::string>::Instance();
        number = list.AddProperty(new Property(new Property::StaticContainer(1, 4), "m_number",
                                               static_cast<int32_t>(kNumber), intType, PF_Default));
        list.AddProperty(new Property(new Property::StaticContainer(1, textType->GetSize()), "m_text",
                                      static_cast<int32_t>(kText), textType, PF_Default));
        // Set before an object is made; the first test reads this 42 from a new object without
        // having written it.
        number->SetDefault(Value(42));
    }
    // Resets the list while the type is still alive; the members then go in reverse order, the
    // list before the type.
    ~DynamicClass() { list.Reset(); }

    // Raw offset access, valid only for objects made by this fixture's type.
    static int& Number(PropertyClass* object) { return *reinterpret_cast<int*>(reinterpret_cast<char*>(object) + kNumber); }
    static std::string& Text(PropertyClass* object) {
        return *reinterpret_cast<std::string*>(reinterpret_cast<char*>(object) + kText);
    }

    // Must stay declared before the list, whose constructor is handed type.get().
    SharedPointer<Type> type;
    PropertyList list;
    Property* number = nullptr;
};

TEST(TypeProxyTest, ObjectsOfARunTimeClassHoldTheirMembersAndDefaults) {
    DynamicClass dynamic("class DynamicThing");
    EXPECT_TRUE(dynamic.type->IsReplaceable());
    PropertyClass* object = AllocatePropertyClass(dynamic.type.get());
    ASSERT_NE(object, nullptr);
    // The C++ class of the object is PropertyClassProxy; the run-time name shows only through
    // GetClassName.
    EXPECT_EQ(object->GetClass(), PropertyClassProxy::StaticClass());
    EXPECT_EQ(object->GetClass()->GetParent(), PropertyClass::StaticClass());
    EXPECT_EQ(object->GetPropertyList(), &dynamic.list);
    EXPECT_STREQ(object->GetClassName(), "class DynamicThing");
    EXPECT_EQ(DynamicClass::Number(object), 42);
    DynamicClass::Text(object) = "a text long enough to leave the string's own buffer";
    EXPECT_EQ(object->Dump(0, false), "class DynamicThing {{int m_number[0] = 42}, {std::string m_text[0] = a text "
                                      "long enough to leave the string's own buffer}}");
    dynamic.type->Free(object);
}

TEST(TypeProxyTest, RunTimeObjectsTravelThroughTheBinaryStream) {
    DynamicClass dynamic("class DynamicStreamed");
    PropertyClass* object = AllocatePropertyClass(dynamic.type.get());
    ASSERT_NE(object, nullptr);
    DynamicClass::Number(object) = 7;
    DynamicClass::Text(object) = "text";
    SerializerBinary writer(true, 0);
    ASSERT_TRUE(writer.Save(object, 0));
    SerializerBinary reader(writer.GetBuffer(), true, 0);
    PropertyClass* loaded = nullptr;
    // `loaded` starts as null, so the reader has to make the object itself rather than fill one.
    ASSERT_TRUE(reader.Load(&loaded, 0));
    ASSERT_NE(loaded, nullptr);
    EXPECT_EQ(DynamicClass::Number(loaded), 7);
    EXPECT_EQ(DynamicClass::Text(loaded), "text");
    delete loaded;
    delete object;
}

TEST(TypeProxyTest, WithoutAListOrRoomNothingIsMade) {
    SharedPointer<Type> bare(new TypeProxy("class BareProxy", 256));
    EXPECT_FALSE(bare->Construct(nullptr));
    // Captured from here on, so the entry found below comes from Allocate and not from the
    // Construct call above.
    logtest::LogCapture log;
    EXPECT_EQ(bare->Allocate(), nullptr);
    EXPECT_TRUE(log.Has("Failed to construct TypeProxy (class BareProxy)"));

    // Four bytes can't hold the proxy object, so allocation fails here although a list is present.
    SharedPointer<Type> tiny(new TypeProxy("class TinyProxy", 4));
    PropertyList list(tiny.get(), nullptr, PropertyClass::StaticPropertyList(), 0, false);
    EXPECT_EQ(tiny->Allocate(), nullptr);
}

TEST(TypeProxyTest, AWorkingTypeOfTheNameTakesOver) {
    SharedPointer<Type> proxy(new TypeProxy("class LaterThing", 64));
    EXPECT_EQ(Type::Find("class LaterThing"), proxy.get());
    Type* working = TypeSerialized<proxytest::LaterThing>::Instance();
    EXPECT_NE(working, proxy.get());
    EXPECT_EQ(Type::Find("class LaterThing"), working);
    // The proxy object lives on through its SharedPointer, but the name no longer leads to it.
    EXPECT_FALSE(proxy->IsRegistered());
}

}  // namespace
