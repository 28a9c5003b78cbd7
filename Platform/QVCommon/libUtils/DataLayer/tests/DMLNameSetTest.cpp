#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <random>
#include <set>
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

std::string Numbered(const char* prefix, int number) { return prefix + std::to_string(number); }

// One name erased and inserted again, as a load that repeats an empty table
// does: the name takes its own entry back, so the set neither grows nor
// places its names again, and keeps its key.
TEST(DMLNameSetTest, RepeatingOneNameNeitherRebuildsNorDrawsAKey) {
    constexpr int kNames = 16384;
    DMLNameSet set;
    std::vector<std::string> names;
    for (int i = 0; i < kNames; ++i) {
        names.push_back(Numbered("T", i));
        ASSERT_TRUE(set.Insert(names.back()));
    }
    const size_t rebuilds = set.Rebuilds();
    const size_t keys = set.KeysDrawn();
    for (int repeat = 0; repeat < 200000; ++repeat) {
        ASSERT_TRUE(set.Erase("T1"));
        ASSERT_TRUE(set.Insert("T1"));
    }
    EXPECT_EQ(set.Rebuilds(), rebuilds);
    EXPECT_EQ(set.KeysDrawn(), keys);
    EXPECT_EQ(set.Size(), static_cast<size_t>(kNames));
    for (const std::string& name : names) ASSERT_TRUE(set.Contains(name)) << name;
    std::sort(names.begin(), names.end());
    EXPECT_EQ(InOrder(set), names);
}

// A name erased and another inserted, again and again: the new names take
// the erased ones' slots, and a rebuild (under the same key) comes at most
// once per as many changes as the set holds names, also when the set sits
// just below three quarters of its slots.
TEST(DMLNameSetTest, ChangingNamesRebuildsInProportionUnderOneKey) {
    for (const int names : {1000, 12287}) {
        SCOPED_TRACE(names);
        constexpr int kChanges = 50000;
        DMLNameSet set;
        for (int i = 0; i < names; ++i) ASSERT_TRUE(set.Insert(Numbered("A", i)));
        const size_t rebuilds = set.Rebuilds();
        for (int i = 0; i < kChanges; ++i) {
            ASSERT_TRUE(set.Erase(i < names ? Numbered("A", i) : Numbered("B", i - names)));
            ASSERT_TRUE(set.Insert(Numbered("B", i)));
        }
        EXPECT_LE(set.Rebuilds() - rebuilds, static_cast<size_t>(kChanges / names + 2));
        EXPECT_LE(set.KeysDrawn(), 2u);
        std::vector<std::string> expected;
        for (int i = kChanges - names; i < kChanges; ++i) expected.push_back(Numbered("B", i));
        for (const std::string& name : expected) ASSERT_TRUE(set.Contains(name)) << name;
        EXPECT_FALSE(set.Contains(Numbered("B", kChanges - names - 1)));
        EXPECT_FALSE(set.Contains("A0"));
        std::sort(expected.begin(), expected.end());
        EXPECT_EQ(InOrder(set), expected);
    }
}

// Random insertions and erasures over a few thousand names, so that names
// come back into their own erased entries, into others' erased slots and
// into empty ones, through rebuilds: the set answers as an ordered set does.
TEST(DMLNameSetTest, AnswersAsAnOrderedSetThroughRandomChanges) {
    std::mt19937 random(5489);
    std::uniform_int_distribution<int> pick(0, 2999);
    DMLNameSet set;
    std::set<std::string> model;
    for (int step = 0; step < 300000; ++step) {
        const std::string name = Numbered("N", pick(random));
        const bool held = model.count(name) != 0;
        ASSERT_EQ(set.Contains(name), held) << step;
        if (random() % 2 == 0) {
            ASSERT_EQ(set.Insert(name), !held) << step;
            model.insert(name);
        } else {
            ASSERT_EQ(set.Erase(name), held) << step;
            model.erase(name);
        }
        ASSERT_EQ(set.Size(), model.size());
        if (step % 50000 == 0) {
            ASSERT_EQ(InOrder(set), std::vector<std::string>(model.begin(), model.end())) << step;
        }
    }
    EXPECT_EQ(InOrder(set), std::vector<std::string>(model.begin(), model.end()));
    EXPECT_LE(set.KeysDrawn(), 2u);
}

}  // namespace
