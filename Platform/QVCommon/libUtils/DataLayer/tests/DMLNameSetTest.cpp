#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "Platform/QVCommon/libUtils/DataLayer/DMLNameSet.h"

namespace {

std::vector<std::string> InOrder(const DMLNameSet& set) {
    std::vector<std::string> names;
    std::string name;
    for (bool more = set.Next(nullptr, name); more; more = set.Next(&names.back(), name)) names.push_back(name);
    return names;
}

TEST(DMLNameSetTest, NamesAreHeldOnceAndListedInByteOrder) {
    DMLNameSet set;
    EXPECT_EQ(InOrder(set), std::vector<std::string>{});
    // Byte order: capitals, the underscore, small letters, then bytes above
    // 127; the empty name and a zero byte are names like any other.
    const std::vector<std::string> names = {"b", "_TableList", "A", "\xC3\xA9", "", std::string("a\0z", 3), "a"};
    for (const std::string& name : names) EXPECT_TRUE(set.Insert(name));
    EXPECT_FALSE(set.Insert("b"));
    EXPECT_EQ(set.Size(), names.size());
    EXPECT_EQ(InOrder(set), (std::vector<std::string>{"", "A", "_TableList", "a", std::string("a\0z", 3), "b",
                                                      "\xC3\xA9"}));
    EXPECT_TRUE(set.Contains(std::string("a\0z", 3)));
    EXPECT_FALSE(set.Contains(std::string("a\0", 2)));

    // Erasing keeps the order of the rest and lets the name come back.
    EXPECT_TRUE(set.Erase("a"));
    EXPECT_FALSE(set.Erase("a"));
    EXPECT_FALSE(set.Contains("a"));
    const std::string after = "A";
    std::string next;
    ASSERT_TRUE(set.Next(&after, next));
    EXPECT_EQ(next, "_TableList");
    EXPECT_EQ(InOrder(set).size(), names.size() - 1);
    EXPECT_TRUE(set.Insert("a"));
    EXPECT_EQ(InOrder(set)[3], "a");

    set.Clear();
    EXPECT_EQ(set.Size(), 0u);
    EXPECT_FALSE(set.Contains("b"));
    EXPECT_TRUE(set.Insert("b"));
}

// Many names, half of them erased and some put back, through the growths of
// the block: every live name is found, no erased one, and the order holds.
TEST(DMLNameSetTest, GrowthKeepsEveryLiveName) {
    for (const bool reserved : {false, true}) {
        SCOPED_TRACE(reserved ? "reserved" : "grown");
        DMLNameSet set;
        constexpr int kNames = 20000;
        if (reserved) set.Reserve(kNames, kNames * 6);
        for (int i = 0; i < kNames; ++i) {
            ASSERT_TRUE(set.Insert("T" + std::to_string(i)));
            if (i % 2 == 1) {
                ASSERT_TRUE(set.Erase("T" + std::to_string(i - 1)));
            }
            if (i % 10 == 9) {
                ASSERT_TRUE(set.Insert("T" + std::to_string(i - 9)));
            }
        }
        std::vector<std::string> expected;
        for (int i = 0; i < kNames; ++i) {
            const bool live = i % 2 == 1 || i % 10 == 0;
            EXPECT_EQ(set.Contains("T" + std::to_string(i)), live) << i;
            if (live) expected.push_back("T" + std::to_string(i));
        }
        std::sort(expected.begin(), expected.end());
        EXPECT_EQ(set.Size(), expected.size());
        EXPECT_EQ(InOrder(set), expected);
    }
}

// Names chosen so that the standard string hash puts them all in the first
// 64 of 2048 slots, where they would make one run of a thousand. The set's
// own keyed hash spreads them: every one is found, and no lookup walks more
// than a bound that grows with the logarithm of the slots (32 slots a bit).
TEST(DMLNameSetTest, NamesSharingTheirStandardHashBitsStaySpread) {
    constexpr size_t kNames = 1000;
    std::vector<std::string> names;
    char name[16];
    for (uint32_t candidate = 0; names.size() < kNames; ++candidate) {
        std::snprintf(name, sizeof name, "C%07x", candidate);
        if ((std::hash<std::string_view>{}(name) & 0x7c0u) == 0) names.emplace_back(name);
    }
    DMLNameSet set;
    for (const std::string& held : names) ASSERT_TRUE(set.Insert(held));
    for (const std::string& held : names) EXPECT_TRUE(set.Contains(held)) << held;
    EXPECT_FALSE(set.Contains("C"));
    // A thousand names take 2048 slots: 12 bits.
    EXPECT_LE(set.LongestProbe(), 32u * 12);
    std::sort(names.begin(), names.end());
    EXPECT_EQ(InOrder(set), names);
    for (size_t i = 0; i < names.size(); i += 2) ASSERT_TRUE(set.Erase(names[i]));
    for (size_t i = 0; i < names.size(); ++i) EXPECT_EQ(set.Contains(names[i]), i % 2 == 1) << names[i];
}

}  // namespace
