/*
 * Exercises two intrusive lists, in which the links sit inside the listed objects and the objects
 * belong to the test. NodeList is driven through Item nodes that know their owner, so putting a
 * node on a second list moves it, and destroying it takes it off. IntrusiveList is driven through
 * bare nodes with older and newer links, from the back (oldest) to the front (newest). Two
 * helpers, Values and FromBack, copy a list's order into a vector, so that a whole order is
 * compared in one expectation.
 */
#include "Platform/QVCommon/libContainers/IntrusiveList.h"

#include <memory>
#include <vector>

#include <gtest/gtest.h>

namespace {

struct Item : ListNode {
    explicit Item(int v) : value(v) {}
    int value;
};

// Casts each node to Item without a check, so the list may hold nothing but Items.
std::vector<int> Values(const NodeList& list) {
    std::vector<int> values;
    for (ListNode* n = list.First(); n != nullptr; n = list.Next(n)) values.push_back(static_cast<Item*>(n)->value);
    // The walk back must see the same nodes.
    std::vector<int> backwards;
    // Inserting at the beginning undoes the reversed walk: nodes met as 3, 2, 1 are stored as 1,
    // 2, 3 and compare directly with the forward walk.
    for (ListNode* n = list.Last(); n != nullptr; n = list.Prev(n)) backwards.insert(backwards.begin(), static_cast<Item*>(n)->value);
    EXPECT_EQ(values, backwards);
    EXPECT_EQ(static_cast<int32_t>(values.size()), list.Count());
    return values;
}

// A list whose Remove is observable, standing for a locking owner list.
struct CountingList : NodeList {
    // Counts the call, then lets the base class do the unlinking, so the list behaves like a plain
    // one.
    void Remove(ListNode* node) override {
        ++removes;
        NodeList::Remove(node);
    }
    int removes = 0;
};

TEST(NodeListTest, PushBackAndInsertBeforeKeepOrder) {
    NodeList list;
    Item a(1), b(2), c(3), d(4);
    list.PushBack(&a);
    list.PushBack(&c);
    // a, c becomes a, b, c; pushing d to the front then gives 4, 1, 2, 3.
    list.InsertBefore(&b, &c);
    list.PushFront(&d);
    EXPECT_EQ(Values(list), (std::vector<int>{4, 1, 2, 3}));
    EXPECT_EQ(b.Owner(), &list);
    // Moving a node within its own list.
    list.PushBack(&d);
    EXPECT_EQ(Values(list), (std::vector<int>{1, 2, 3, 4}));
}

TEST(NodeListTest, MovingBetweenListsFixesBothCountsWithoutTheOldOwnersRemove) {
    CountingList from;
    NodeList to;
    Item a(1), b(2), c(3), x(9);
    from.PushBack(&a);
    from.PushBack(&b);
    from.PushBack(&c);
    to.PushBack(&x);

    // b is still on the first list here; the push itself has to unlink it there and lower that
    // count.
    to.PushBack(&b);
    EXPECT_EQ(Values(from), (std::vector<int>{1, 3}));  // b's neighbours linked together
    EXPECT_EQ(Values(to), (std::vector<int>{9, 2}));
    EXPECT_EQ(b.Owner(), &to);
    // A move bypasses the old owner's virtual Remove, so an owner that does extra work in Remove
    // does not see nodes leave this way.
    EXPECT_EQ(from.removes, 0);

    to.InsertBefore(&a, &x);
    EXPECT_EQ(Values(from), (std::vector<int>{3}));
    EXPECT_EQ(Values(to), (std::vector<int>{1, 9, 2}));
    EXPECT_EQ(from.removes, 0);
}

TEST(NodeListTest, DetachAndDestructionGoThroughTheOwnersRemove) {
    CountingList list;
    Item a(1);
    auto b = std::make_unique<Item>(2);
    list.PushBack(&a);
    list.PushBack(b.get());

    // Destroying a listed node unlinks it through its owner, so the list must not be left with a
    // dangling pointer.
    b.reset();
    EXPECT_EQ(list.removes, 1);
    EXPECT_EQ(Values(list), (std::vector<int>{1}));

    a.Detach();
    EXPECT_EQ(list.removes, 2);
    EXPECT_TRUE(list.IsEmpty());
    EXPECT_EQ(a.Owner(), nullptr);
    a.Detach();  // on no list: nothing happens
    EXPECT_EQ(list.removes, 2);
}

TEST(NodeListTest, RemoveLeavesAnotherListsNodeAlone) {
    NodeList one;
    NodeList two;
    Item a(1);
    two.PushBack(&a);
    // The node belongs to the other list, so this call must change neither list's links nor
    // counts.
    one.Remove(&a);
    EXPECT_EQ(a.Owner(), &two);
    EXPECT_EQ(two.Count(), 1);
    EXPECT_EQ(one.Count(), 0);
    two.Remove(&a);
    EXPECT_EQ(two.Count(), 0);
    EXPECT_EQ(a.RawNext(), nullptr);
    EXPECT_EQ(a.RawPrev(), nullptr);
}

TEST(NodeListTest, DestroyedListLeavesItsNodesFree) {
    auto a = std::make_unique<Item>(1);
    auto b = std::make_unique<Item>(2);
    {
        // The inner scope ends the list's life before that of its nodes.
        NodeList list;
        list.PushBack(a.get());
        list.PushBack(b.get());
    }
    for (Item* n : {a.get(), b.get()}) {
        EXPECT_EQ(n->Owner(), nullptr);
        EXPECT_EQ(n->RawNext(), nullptr);
        EXPECT_EQ(n->RawPrev(), nullptr);
    }
    // Destroying them now must not touch the dead list (AddressSanitizer
    // would report it).
    a.reset();
    b.reset();
}

// Follows newer links until null, so it would not end on a list with a cycle; use it on intact
// lists.
std::vector<IntrusiveList::Node*> FromBack(const IntrusiveList& list) {
    std::vector<IntrusiveList::Node*> nodes;
    for (IntrusiveList::Node* n = list.Back(); n != nullptr; n = n->newer) nodes.push_back(n);
    return nodes;
}

TEST(IntrusiveListTest, PushFrontMakesTheNewestAndMoveToFrontReorders) {
    IntrusiveList list;
    IntrusiveList::Node a, b, c;
    list.PushFront(&a);
    list.PushFront(&b);
    list.PushFront(&c);
    EXPECT_EQ(FromBack(list), (std::vector<IntrusiveList::Node*>{&a, &b, &c}));
    EXPECT_TRUE(list.Validate());

    list.MoveToFront(&c);  // already the front: unchanged
    EXPECT_EQ(FromBack(list), (std::vector<IntrusiveList::Node*>{&a, &b, &c}));
    list.MoveToFront(&b);
    EXPECT_EQ(FromBack(list), (std::vector<IntrusiveList::Node*>{&a, &c, &b}));
    // a is the back, so the back has to pass to its newer neighbour c.
    list.MoveToFront(&a);
    EXPECT_EQ(FromBack(list), (std::vector<IntrusiveList::Node*>{&c, &b, &a}));
    EXPECT_TRUE(list.Validate());
    EXPECT_TRUE(list.Contains(&b));
}

TEST(IntrusiveListTest, MoveToFrontOfTheBackOfTwoSwapsTheEnds) {
    IntrusiveList list;
    IntrusiveList::Node a, b;
    list.PushFront(&a);
    list.PushFront(&b);
    list.MoveToFront(&a);
    EXPECT_EQ(list.Front(), &a);
    EXPECT_EQ(list.Back(), &b);
    EXPECT_TRUE(list.Validate());
}

TEST(IntrusiveListTest, UnlinkingTheOnlyNodeEmptiesTheList) {
    IntrusiveList list;
    IntrusiveList::Node a;
    list.PushFront(&a);
    list.Unlink(&a);
    EXPECT_TRUE(list.IsEmpty());
    EXPECT_EQ(list.Back(), nullptr);
    EXPECT_FALSE(list.Contains(&a));
    EXPECT_TRUE(list.Validate());
}

TEST(IntrusiveListTest, UnlinkFromTheMiddleAndEndsKeepsTheRestLinked) {
    IntrusiveList list;
    IntrusiveList::Node a, b, c, d;
    // Pushed in this order, the nodes read a, b, c, d from the back.
    for (auto* n : {&a, &b, &c, &d}) list.PushFront(n);
    list.Unlink(&b);
    EXPECT_EQ(FromBack(list), (std::vector<IntrusiveList::Node*>{&a, &c, &d}));
    list.Unlink(&a);
    list.Unlink(&d);
    EXPECT_EQ(FromBack(list), (std::vector<IntrusiveList::Node*>{&c}));
    EXPECT_TRUE(list.Validate());
}

TEST(IntrusiveListTest, ValidateFindsBrokenLinksAndCycles) {
    IntrusiveList list;
    IntrusiveList::Node a, b, c;
    for (auto* n : {&a, &b, &c}) list.PushFront(n);
    ASSERT_TRUE(list.Validate());

    // The newer links stay intact, so a walk by them alone would still look right.
    b.older = &c;  // does not point back at a
    EXPECT_FALSE(list.Validate());
    b.older = &a;
    ASSERT_TRUE(list.Validate());

    c.newer = &a;  // the front has a newer neighbour: a cycle
    // Now a and c point at each other consistently, so comparing neighbours is not enough to
    // notice the ring.
    a.older = &c;
    EXPECT_FALSE(list.Validate());
    c.newer = nullptr;
    a.older = nullptr;
    EXPECT_TRUE(list.Validate());

    list.Clear();
    EXPECT_TRUE(list.IsEmpty());
    EXPECT_TRUE(list.Validate());
    IntrusiveList::InitNode(&a);
    EXPECT_EQ(a.newer, nullptr);
    EXPECT_EQ(a.older, nullptr);
}

}  // namespace
