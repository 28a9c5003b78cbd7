/*
 * Checks how CefListValue and CefProcessMessage store, copy and return values. One builder makes a
 * nested list and one checker reads it back, so the same expectations serve both the original and
 * its copy. The remaining tests build small lists of their own for sizes, mismatched reads and
 * refused nesting.
 */
#include "Platform/BrowserEngine/CefValues.h"

#include <gtest/gtest.h>

#include <cmath>

namespace {

// A list with every type, one nested list holding another.
CefRefPtr<CefListValue> EveryType() {
    CefRefPtr<CefListValue> inner = CefListValue::Create();
    // Two separate wide characters, the halves of a surrogate pair; the checker expects the same
    // two back, at the deepest level.
    inner->SetString(0, std::wstring(L"s\xD83D\xDE00"));
    CefRefPtr<CefListValue> middle = CefListValue::Create();
    middle->SetInt(0, 3);
    middle->SetList(1, inner);
    CefRefPtr<CefListValue> list = CefListValue::Create();
    list->SetNull(0);
    list->SetBool(1, true);
    // The smallest int, written as a subtraction because 2147483648 does not fit in an int
    // literal.
    list->SetInt(2, -2147483647 - 1);
    list->SetDouble(3, -0.0);
    list->SetString(4, "t\xC3\xBC");
    list->SetList(5, middle);
    return list;
}

// A failed ASSERT here ends only this helper, not the test that called it.
void ExpectEveryType(const CefRefPtr<CefListValue>& list) {
    ASSERT_EQ(list->GetSize(), 6u);
    const CefValueType types[] = {VTYPE_NULL, VTYPE_BOOL, VTYPE_INT, VTYPE_DOUBLE, VTYPE_STRING, VTYPE_LIST};
    for (size_t i = 0; i < 6; ++i) EXPECT_EQ(list->GetType(i), types[i]) << i;
    EXPECT_TRUE(list->GetBool(1));
    EXPECT_EQ(list->GetInt(2), -2147483647 - 1);
    EXPECT_EQ(list->GetDouble(3), 0.0);
    // -0.0 compares equal to 0.0, so only the sign bit shows that the sign was kept.
    EXPECT_TRUE(std::signbit(list->GetDouble(3)));
    EXPECT_EQ(list->GetString(4).ToWString(), std::wstring(L"t\x00FC"));
    CefRefPtr<CefListValue> middle = list->GetList(5);
    ASSERT_EQ(middle->GetSize(), 2u);
    EXPECT_EQ(middle->GetInt(0), 3);
    EXPECT_EQ(middle->GetList(1)->GetString(0).ToWString(), std::wstring(L"s\xD83D\xDE00"));
}

TEST(CefValuesTest, EveryTypeAndNestingReadsBack) {
    ExpectEveryType(EveryType());
}

TEST(CefValuesTest, CopiesAreDeep) {
    CefRefPtr<CefListValue> list = EveryType();
    CefRefPtr<CefListValue> copy = list->Copy();
    ExpectEveryType(copy);
    // Changes the innermost list, two levels down, so a copy that shared its nested lists would
    // now fail the check.
    list->GetList(5)->GetList(1)->SetString(0, "changed");
    list->SetBool(1, false);
    ExpectEveryType(copy);

    CefRefPtr<CefProcessMessage> message = CefProcessMessage::Create("FocusChanged");
    message->GetArgumentList()->SetBool(0, true);
    CefRefPtr<CefProcessMessage> messageCopy = message->Copy();
    message->GetArgumentList()->SetBool(0, false);
    EXPECT_EQ(messageCopy->GetName().ToString(), "FocusChanged");
    EXPECT_TRUE(messageCopy->GetArgumentList()->GetBool(0));
}

TEST(CefValuesTest, SizesTypesAndWrongReads) {
    CefRefPtr<CefListValue> list = CefListValue::Create();
    EXPECT_EQ(list->GetType(0), VTYPE_INVALID);
    list->SetInt(3, 9);  // past the end: grows with nulls
    EXPECT_EQ(list->GetSize(), 4u);
    EXPECT_EQ(list->GetType(1), VTYPE_NULL);
    struct Case {
        const char* name;
        size_t index;
    };
    // The list has four entries here, so index 10 is past the end. GetInt stays out of the loop
    // because index 3 does hold an int.
    for (const Case& c : {Case{"null", 0}, Case{"int read as others", 3}, Case{"out of range", 10}}) {
        SCOPED_TRACE(c.name);
        EXPECT_FALSE(list->GetBool(c.index));
        EXPECT_EQ(list->GetDouble(c.index), 0.0);
        EXPECT_TRUE(list->GetString(c.index).empty());
        EXPECT_EQ(list->GetList(c.index)->GetSize(), 0u);
    }
    EXPECT_EQ(list->GetInt(0), 0);
    // Shrinking from 4 to 2 cuts off the int at index 3; the refused Remove(5) then leaves the
    // size at 1.
    EXPECT_TRUE(list->SetSize(2));
    EXPECT_EQ(list->GetSize(), 2u);
    EXPECT_TRUE(list->Remove(0));
    EXPECT_FALSE(list->Remove(5));
    EXPECT_EQ(list->GetSize(), 1u);
    EXPECT_TRUE(list->Clear());
    EXPECT_EQ(list->GetSize(), 0u);
}

TEST(CefValuesTest, AListNeverHoldsItself) {
    CefRefPtr<CefListValue> outer = CefListValue::Create();
    CefRefPtr<CefListValue> inner = CefListValue::Create();
    EXPECT_FALSE(outer->SetList(0, outer));
    EXPECT_TRUE(outer->SetList(0, inner));
    EXPECT_FALSE(inner->SetList(0, outer)) << "a cycle through another list";
    EXPECT_FALSE(outer->SetList(1, nullptr));
    EXPECT_EQ(inner->GetSize(), 0u);
    // Copying a list that contained itself would have no end; here the copy holds just the empty
    // inner list.
    EXPECT_EQ(outer->Copy()->GetList(0)->GetSize(), 0u);
}

}  // namespace
