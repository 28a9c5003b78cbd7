/*
 * Checks how a Value owns, copies, converts and reads the typed object it holds. Copies are
 * independent, a failed conversion keeps the old content, and a failed read leaves the value
 * unset. The counting allocator is set on the type of Counted to show how many objects a Value
 * asks for and gives back.
 */
#include "Core/Common/ObjectProperty/Value.h"

#include <gtest/gtest.h>

#include "Core/Common/Utility/BitIterator/BitIterator.h"

namespace valuetest {
struct Counted {
    int value = 0;
};
}  // namespace valuetest

QV_DECLARE_TYPE_NAME(valuetest::Counted, "class ValueTestCounted");

namespace {

using valuetest::Counted;

// Counts the values a type hands out.
class CountingAllocator : public TypeAllocator {
public:
    void* Allocate() override {
        ++allocations;
        return new Counted;
    }
    void Free(void* value) override {
        ++frees;
        // Deleting through void* would be undefined, so the pointer gets back the type that
        // Allocate created.
        delete static_cast<Counted*>(value);
    }
    int allocations = 0;
    int frees = 0;
};

TEST(ValueTest, ACopyIsIndependent) {
    Value original(std::string("text"));
    Value copy(original);
    EXPECT_NE(copy.GetData(), original.GetData());
    original.Clear();
    EXPECT_FALSE(original.IsSet());
    EXPECT_EQ(copy.As<std::string>(), "text");
    Value assigned;
    assigned = copy;
    const int five = 5;
    copy.Set(TypeSerialized<int>::Instance(), &five);
    EXPECT_EQ(assigned.As<std::string>(), "text");
}

TEST(ValueTest, ConvertingToItsOwnTypeAllocatesNothing) {
    Type* type = TypeSerialized<Counted>::Instance();
    TypeCopyT<Counted, Counted>::Instance();
    auto* allocator = new CountingAllocator;
    type->SetAllocator(allocator);
    {
        Counted source{7};
        Value value(type, &source);
        // The one allocation is the value's own copy of `source`.
        EXPECT_EQ(allocator->allocations, 1);
        EXPECT_TRUE(value.ConvertTo(type));
        // A count still at 1 shows that the conversion kept the object instead of making a second
        // one.
        EXPECT_EQ(allocator->allocations, 1);
        EXPECT_EQ(static_cast<Counted*>(value.GetData())->value, 7);
    }
    EXPECT_EQ(allocator->frees, 1);
    // The type instance is shared and outlives this test, so the counting allocator is taken off
    // it after the last count is read.
    type->SetAllocator(nullptr);
}

TEST(ValueTest, SetAssignAndConvert) {
    Value value(5);
    // A null type is a valid argument: it empties the value and reports success.
    EXPECT_TRUE(value.Set(nullptr, nullptr));
    EXPECT_FALSE(value.IsSet());
    EXPECT_EQ(value.GetType(), nullptr);

    // Assign keeps the value's own type.
    value = Value(5);
    const std::string text = "12";
    // The text "12" is converted to the int 12, because the target type is the value's and not the
    // argument's.
    EXPECT_TRUE(value.Assign(TypeSerialized<std::string>::Instance(), &text));
    EXPECT_EQ(value.GetType(), TypeSerialized<int>::Instance());
    EXPECT_EQ(*static_cast<int*>(value.GetData()), 12);

    EXPECT_TRUE(value.ConvertTo(TypeSerialized<std::string>::Instance()));
    EXPECT_EQ(*static_cast<std::string*>(value.GetData()), "12");
    // A failed conversion leaves the value as it was.
    EXPECT_FALSE(value.ConvertTo(TypeDeclared<TypeidString>::Instance()));
    EXPECT_EQ(value.As<int>(), 12);
    // Where ConvertTo returns false, As throws, since it has no other way to report failure.
    EXPECT_THROW(value.As<TypeidString>(), Value::CanNotConvert);
}

TEST(ValueTest, AnUnknownHashFailsAfterItsFourBytes) {
    uint8_t bytes[] = {0x12, 0x34, 0x56, 0x78, 0xAA};
    BitIterator reader(bytes, 5, 0, 0, 0);
    Value value(1);
    EXPECT_FALSE(value.Read(reader));
    EXPECT_FALSE(value.IsSet());
    // The cursor stands behind the four hash bytes with 0xAA unread, and the former content 1 is
    // gone.
    EXPECT_EQ(reader.GetCursor(), bytes + 4);

    uint8_t empty[] = {0, 0, 0, 0};
    BitIterator emptyReader(empty, 4, 0, 0, 0);
    // Four zero bytes stand for a value without content, so this read succeeds where the unknown
    // hash failed.
    EXPECT_TRUE(value.Read(emptyReader));
    EXPECT_FALSE(value.IsSet());
}

}  // namespace
