// What a process sees when its first use of types is a lookup or a read:
// each case runs in a child process of its own, so nothing before it has
// registered anything.

#include <gtest/gtest.h>

#include <cstdlib>

#include "Core/Common/ObjectProperty/Value.h"
#include "Core/Common/Utility/BitIterator/BitIterator.h"

namespace {

// 0 when the built-ins took their ids in order.
int FirstLookup() {
    Type* type = Type::Find("int");
    const bool ordered = type != nullptr && type->GetId() == 7 && Type::FindId("class Value") == 29 &&
                         Type::FindId("wchar_t") == 0 && Type::FindId("class SerializedBuffer") == 52;
    return ordered ? 0 : 1;
}

// 0 when a Value holding the int 5 reads back.
int FirstRead() {
    uint8_t bytes[] = {0x89, 0x59, 0x01, 0x00, 0x05, 0x00, 0x00, 0x00};
    BitIterator reader(bytes, 8, 0, 0, 0);
    Value value;
    if (!value.Read(reader) || value.GetType() == nullptr || value.GetType()->GetName() != "int") return 1;
    return *static_cast<int*>(value.GetData()) == 5 ? 0 : 2;
}

TEST(FirstUseTest, AFirstLookupRegistersTheBuiltInsInOrder) {
    EXPECT_EXIT(std::exit(FirstLookup()), testing::ExitedWithCode(0), "");
}

TEST(FirstUseTest, AValueStreamCanBeTheFirstRead) {
    EXPECT_EXIT(std::exit(FirstRead()), testing::ExitedWithCode(0), "");
}

}  // namespace
