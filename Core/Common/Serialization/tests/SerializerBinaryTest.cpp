#include "Core/Common/Serialization/SerializerBinary.h"

#include <gtest/gtest.h>

#include <string>

#include "Core/Common/ObjectProperty/tests/ObjectModelTestSupport.h"
#include "Core/Common/ObjectProperty/tests/ReflectTestClasses.h"
#include "Platform/QVCommon/libLog/tests/LogTestSupport.h"

using namespace reflecttest;
using objecttest::Hex;

namespace {

std::string Saved(PropertyClass* object, bool sized, uint32_t flags, uint32_t mask = 0) {
    SerializerBinary writer(sized, flags);
    if (!writer.Save(object, mask)) return "(failed)";
    return writer.GetBuffer();
}

std::string Bytes(std::initializer_list<int> values) {
    std::string bytes;
    for (int value : values) bytes.push_back(static_cast<char>(value));
    return bytes;
}

// Loads into a new object of T; null on failure.
template <class T>
SharedPointer<T> Loaded(const std::string& bytes, bool sized, uint32_t flags, int32_t* error = nullptr) {
    SerializerBinary reader(bytes, sized, flags);
    SharedPointer<T> object;
    const bool loaded = reader.Load(object, 0);
    if (error) *error = reader.GetLastError();
    return loaded ? object : SharedPointer<T>();
}

const char* const kSizedProbe = "5F 80 04 04 80 00 00 00 60 00 00 00 C8 E8 89 0B 05 00 00 00";

}  // namespace

TEST(SerializerBinaryTest, GoldenBytesOfProbe) {
    Probe probe;
    probe.m_n = 5;
    ASSERT_EQ(probe.GetProperty("m_n")->GetFlags(), 7u);
    EXPECT_EQ(Hex(Saved(&probe, true, 0)), kSizedProbe);
    EXPECT_EQ(Hex(Saved(&probe, false, 0)), "5F 80 04 04 05 00 00 00");
    // The body does not shrink: marker 0, then the body as it is.
    EXPECT_EQ(Hex(Saved(&probe, true, 9)), std::string("09 00 00 00 00 ") + kSizedProbe);
}

TEST(SerializerBinaryTest, GoldenBytesLoadBack) {
    for (const bool sized : {true, false}) {
        Probe probe;
        probe.m_n = 5;
        const std::string bytes = Saved(&probe, sized, 0);
        SharedPointer<Probe> loaded = Loaded<Probe>(bytes, sized, 0);
        ASSERT_TRUE(loaded) << sized;
        EXPECT_EQ(loaded->m_n, 5);
    }
    // An empty buffer holds no object at all.
    SerializerBinary empty(std::string(), true, 0);
    PropertyClass* target = nullptr;
    EXPECT_FALSE(empty.Load(&target, 0));
}

TEST(SerializerBinaryTest, NullObjectIsFourZeroBytes) {
    EXPECT_EQ(Hex(Saved(nullptr, true, 0)), "00 00 00 00");
    EXPECT_EQ(Hex(Saved(nullptr, false, 0)), "00 00 00 00");
    SerializerBinary reader(Bytes({0, 0, 0, 0}), true, 0);
    SharedPointer<Probe> object(new Probe);
    EXPECT_TRUE(reader.Load(object, 0));
    EXPECT_FALSE(object);
}

TEST(SerializerBinaryTest, HolderRoundTripsInBothForms) {
    for (const bool sized : {true, false}) {
        for (const uint32_t flags : {0u, 2u, 0xFu}) {
            Holder holder;
            holder.m_count = -7;
            holder.m_name = "name";
            holder.m_numbers = {1, 2, 300};
            holder.m_words = {"a", "", "ccc"};
            holder.m_queue = {9, 8};
            holder.m_triple[2] = 33;
            holder.m_embedded.m_value = 44;
            holder.m_embedded.m_text = "embedded";
            holder.m_shared = SharedPointer<Inner>(new Inner);
            holder.m_shared->m_value = 55;
            holder.m_raw = new Inner;
            holder.m_raw->m_text = "raw";
            holder.m_kind = KIND_PACKAGE;
            const std::string bytes = Saved(&holder, sized, flags);
            SharedPointer<Holder> loaded = Loaded<Holder>(bytes, sized, flags);
            ASSERT_TRUE(loaded) << sized << " " << flags;
            EXPECT_EQ(loaded->Dump(0, true), holder.Dump(0, true)) << sized << " " << flags;
            EXPECT_EQ(loaded->m_words, holder.m_words);
            EXPECT_EQ(loaded->m_queue, holder.m_queue);
            ASSERT_TRUE(loaded->m_shared);
            EXPECT_EQ(loaded->m_shared->m_value, 55);
            ASSERT_NE(loaded->m_raw, nullptr);
            EXPECT_EQ(loaded->m_raw->m_text, "raw");
            EXPECT_EQ(loaded->m_kind, KIND_PACKAGE);
        }
    }
}
