// A stream may be a process's first contact with the classes it holds: the
// outer class's list is asked for by the typed load, and building it builds
// the list of the class it holds, so the inner class is known by its hash
// without ever having been touched. Each case runs in a child process of its
// own, so nothing before it has registered anything.

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "Core/Common/ObjectProperty/Reflect.h"
#include "Core/Common/Serialization/SerializerBinary.h"

namespace firsttouch {

class Leaf : public PropertyClass {
    QV_REFLECTED_CLASS(Leaf);
    int m_value = 0;
    std::string m_text;
};

class Trunk : public PropertyClass {
    QV_REFLECTED_CLASS(Trunk);
    int m_id = 0;
    Leaf m_embedded;
    SharedPointer<Leaf> m_pointed;
};

}  // namespace firsttouch

QV_DECLARE_TYPE_NAME(firsttouch::Leaf, "class Leaf");
QV_DECLARE_TYPE_NAME(firsttouch::Trunk, "class Trunk");

namespace firsttouch {

QV_REFLECT_BEGIN(Leaf, PropertyClass)
    QV_PROPERTY(m_value);
    QV_PROPERTY(m_text);
QV_REFLECT_END()

QV_REFLECT_BEGIN(Trunk, PropertyClass)
    QV_PROPERTY(m_id);
    QV_PROPERTY(m_embedded);
    QV_PROPERTY(m_pointed);
QV_REFLECT_END()

}  // namespace firsttouch

namespace {

using namespace firsttouch;

std::string Bytes(std::initializer_list<int> values) {
    std::string bytes;
    for (int value : values) bytes.push_back(static_cast<char>(value));
    return bytes;
}

// A Trunk with m_id 7, an embedded Leaf {8, "in"} and a pointed-to Leaf {9, ""}.
const std::string kCompact = Bytes({0x5E, 0x1A, 0x3D, 0x04, 0x07, 0x00, 0x00, 0x00, 0xE0, 0x0E, 0x10, 0x05,
                                    0x08, 0x00, 0x00, 0x00, 0x02, 0x00, 0x69, 0x6E, 0xE0, 0x0E, 0x10, 0x05,
                                    0x09, 0x00, 0x00, 0x00, 0x00, 0x00});
const std::string kSized = Bytes(
    {0x5E, 0x1A, 0x3D, 0x04, 0xF0, 0x02, 0x00, 0x00, 0x60, 0x00, 0x00, 0x00, 0x67, 0xD0, 0x9B, 0x7C, 0x07, 0x00,
     0x00, 0x00, 0x40, 0x01, 0x00, 0x00, 0xBB, 0x48, 0xE6, 0x15, 0xE0, 0x0E, 0x10, 0x05, 0xE0, 0x00, 0x00, 0x00,
     0x60, 0x00, 0x00, 0x00, 0xF7, 0x3F, 0x75, 0x30, 0x08, 0x00, 0x00, 0x00, 0x60, 0x00, 0x00, 0x00, 0x60, 0x31,
     0x60, 0x66, 0x02, 0x00, 0x69, 0x6E, 0x30, 0x01, 0x00, 0x00, 0xE7, 0x30, 0x28, 0x7F, 0xE0, 0x0E, 0x10, 0x05,
     0xD0, 0x00, 0x00, 0x00, 0x60, 0x00, 0x00, 0x00, 0xF7, 0x3F, 0x75, 0x30, 0x09, 0x00, 0x00, 0x00, 0x50, 0x00,
     0x00, 0x00, 0x60, 0x31, 0x60, 0x66, 0x00, 0x00});

// 0 when the stream loads whole; the inner class was never named before.
int LoadUntouched(const std::string& bytes, bool sized) {
    if (Type::FindByHash(TypeSerialized<Leaf>::Instance()->GetNameHash())->GetPropertyList() != nullptr) return 1;
    SerializerBinary reader(bytes, sized, 0);
    SharedPointer<Trunk> trunk;
    if (!reader.Load(trunk, 0) || !trunk) return 2;
    if (trunk->m_id != 7 || trunk->m_embedded.m_value != 8 || trunk->m_embedded.m_text != "in") return 3;
    if (!trunk->m_pointed || trunk->m_pointed->m_value != 9) return 4;
    return 0;
}

TEST(FirstTouchTest, ACompactStreamLoadsWithoutTheInnerClassTouched) {
    EXPECT_EXIT(std::exit(LoadUntouched(kCompact, false)), testing::ExitedWithCode(0), "");
}

TEST(FirstTouchTest, ASizedStreamLoadsWithoutTheInnerClassTouched) {
    EXPECT_EXIT(std::exit(LoadUntouched(kSized, true)), testing::ExitedWithCode(0), "");
}

// The streams above are what this build writes.
TEST(FirstTouchTest, TheStreamsAreTheSavedOnes) {
    Trunk trunk;
    trunk.m_id = 7;
    trunk.m_embedded.m_value = 8;
    trunk.m_embedded.m_text = "in";
    trunk.m_pointed = SharedPointer<Leaf>(new Leaf);
    trunk.m_pointed->m_value = 9;
    SerializerBinary compact(false, 0);
    ASSERT_TRUE(compact.Save(&trunk, 0));
    EXPECT_EQ(compact.GetBuffer(), kCompact);
    SerializerBinary sized(true, 0);
    ASSERT_TRUE(sized.Save(&trunk, 0));
    EXPECT_EQ(sized.GetBuffer(), kSized);
}

}  // namespace
