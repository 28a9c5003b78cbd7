/*
 * Checks the registry that finds types by name and by id. A declared placeholder holds a name
 * until a working type claims it, a second working type of one name gets an id but not the name,
 * and unknown names and ids give null or -1. The small structs each serve a name of their own, so
 * the tests of names do not disturb one another.
 */
#include "Core/Common/ObjectProperty/Type.h"
#include "Core/Common/ObjectProperty/TypeSerialized.h"
#include "Core/Common/Utility/BitIterator/BitIterator.h"
#include "Platform/QVCommon/libLog/tests/LogTestSupport.h"

#include <gtest/gtest.h>

namespace typestandin {
struct Taken {
    int value = 0;
};
struct Twice {
    int value = 0;
};
// No test makes a type for this one, which keeps its name unregistered for the failing lookups.
struct Never {};
}  // namespace typestandin

QV_DECLARE_TYPE_NAME(typestandin::Taken, "class TypeTestTaken");
QV_DECLARE_TYPE_NAME(typestandin::Twice, "class TypeTestTwice");
QV_DECLARE_TYPE_NAME(typestandin::Never, "class TypeTestNever");

namespace {

using namespace typestandin;

// Expects that no working type of Taken exists yet. The last test makes one as well, so this test
// has to run before it in the same process.
TEST(TypeTest, AWorkingTypeTakesOverAPlaceholder) {
    Type* placeholder = TypeDeclared<Taken>::Instance();
    ASSERT_NE(placeholder, nullptr);
    const int32_t placeholderId = placeholder->GetId();
    EXPECT_TRUE(placeholder->IsDeclaredOnly());
    EXPECT_TRUE(placeholder->IsReplaceable());
    EXPECT_EQ(Type::Find("class TypeTestTaken"), placeholder);
    // A placeholder allocates nothing and constructs nothing.
    EXPECT_EQ(placeholder->Allocate(), nullptr);
    Taken storage;
    EXPECT_FALSE(placeholder->Construct(&storage));

    Type* working = TypeSerialized<Taken>::Instance();
    ASSERT_NE(working, nullptr);
    EXPECT_NE(working, placeholder);
    EXPECT_FALSE(working->IsReplaceable());
    EXPECT_EQ(Type::Find("class TypeTestTaken"), working);
    EXPECT_EQ(TypeId<Taken>(), working->GetId());
    EXPECT_EQ(TypeSerialized<Taken>::Instance(), working);
    EXPECT_TRUE(working->IsRegistered());
    EXPECT_FALSE(placeholder->IsRegistered());
    // The takeover moves the name alone: the placeholder keeps its id and is still found by it, so
    // ids handed out earlier stay valid.
    EXPECT_EQ(placeholder->GetId(), placeholderId);
    EXPECT_EQ(Type::FindById(placeholderId), placeholder);
    EXPECT_GT(working->GetId(), placeholderId);
    EXPECT_EQ(working->GetSize(), sizeof(Taken));
    EXPECT_EQ(working->GetNameHash(), Type::Find("class TypeTestTaken")->GetNameHash());
}

TEST(TypeTest, ASecondWorkingTypeOfATakenNameIsNumberedButNotFound) {
    Type* first = TypeSerialized<Twice>::Instance();
    ASSERT_NE(first, nullptr);
    {
        // Made directly instead of through Instance, which would return `first`. The inner scope
        // ends it before the checks below.
        TypeSerialized<Twice> second(TypeName<Twice>());
        EXPECT_GT(second.GetId(), first->GetId());
        EXPECT_FALSE(second.IsRegistered());
        EXPECT_EQ(Type::FindById(second.GetId()), &second);
        EXPECT_EQ(Type::Find("class TypeTestTwice"), first);
    }
    // The second one's end takes only its own id entry away.
    EXPECT_EQ(Type::Find("class TypeTestTwice"), first);
    EXPECT_TRUE(first->IsRegistered());
}

TEST(TypeTest, LookupsOfUnregisteredNamesFail) {
    EXPECT_EQ(TypeId<Never>(), -1);
    EXPECT_EQ(Type::Find("class TypeTestNever"), nullptr);
    EXPECT_EQ(Type::FindId(nullptr), -1);
    EXPECT_EQ(Type::FindById(-1), nullptr);
    EXPECT_FALSE(Type::IsSkippedName("class TypeTestNever"));
}

TEST(TypeTest, AWorkingTypeWithoutEncodingRefusesToReadAndWrite) {
    logtest::LogCapture log;
    Type* type = TypeSerialized<Taken>::Instance();
    void* value = type->Allocate();
    ASSERT_NE(value, nullptr);
    BitIterator writer;
    EXPECT_FALSE(type->Write(writer, value));
    EXPECT_FALSE(type->Read(writer, value));
    type->Free(value);
    // Write and Read leave one entry each; the first is Write's, as it was called first.
    const auto entries = log.Entries();
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries[0],
              "140 Type Type::Write: No type Serializer found for 'class TypeTestTaken'. You may be missing a "
              "TypeSerialized<YourType>::Instance() or should be using BEGIN_SERIALIZED_PROPERTY_LIST");
}

}  // namespace
