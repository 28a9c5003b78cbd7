/*
 * Checks that Any gives its value back only under the exact type it holds, clones it on copy and
 * hands it over on move. Ownership is watched from outside the holder, through the live count of
 * Counted or the use_count of a shared pointer. Those tests keep their holders in an inner scope,
 * so that the last check runs after each holder has released its value.
 */
#include "Core/Common/Utility/Any.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

namespace {

struct Base {
    virtual ~Base() = default;
};
struct Derived : Base {};

// Counts its live copies so the tests can see clones and releases.
struct Counted {
    explicit Counted(int* live) : m_live(live) { ++*m_live; }
    // Declaring this suppresses the implicit move constructor, so moving a Counted is counted as a
    // copy too.
    Counted(const Counted& other) : m_live(other.m_live) { ++*m_live; }
    ~Counted() { --*m_live; }
    int* m_live;
};

TEST(Any, TypedAccessReturnsTheHeldValue) {
    Any any(std::string("text"));
    std::string& held = any;
    EXPECT_EQ(held, "text");
    held += "!";
    EXPECT_EQ(any.Cast<std::string>(), "text!");
    EXPECT_TRUE(any.Holds<std::string>());
    EXPECT_EQ(any.Type(), typeid(std::string));
}

TEST(Any, WrongTypeThrowsBadCastWithItsText) {
    Any any(42);
    try {
        // The holder has an int, and no numeric conversion to long is tried.
        static_cast<void>(static_cast<long&>(any));
        FAIL() << "no BadCast";
    } catch (const BadCast& e) {
        EXPECT_EQ(e.GetText(), "Any::operator TYPE&() - Invalid Typecast");
        EXPECT_STREQ(e.what(), "Any::operator TYPE&() - Invalid Typecast");
    }
    EXPECT_EQ(any.Cast<int>(), 42);
}

TEST(Any, TypeMustMatchExactly) {
    // A held derived pointer is not a base pointer, and an empty holder is
    // nothing at all.
    Derived d;
    Any derived(&d);
    EXPECT_THROW(derived.Cast<Base*>(), BadCast);
    EXPECT_EQ(derived.Cast<Derived*>(), &d);

    Any empty;
    EXPECT_TRUE(empty.IsEmpty());
    EXPECT_EQ(empty.Type(), typeid(void));
    EXPECT_THROW(empty.Cast<int>(), BadCast);
}

TEST(Any, ConstAccessStripsQualifiers) {
    const Any any(7);
    const int& value = any;
    EXPECT_EQ(value, 7);
    Any mutableAny(7);
    EXPECT_EQ(mutableAny.Cast<const int>(), 7);
}

TEST(Any, CopyClonesTheValueAndEachReleasesItsOwn) {
    int live = 0;
    {
        Any first{Counted(&live)};
        // The temporary passed in is already destroyed here, so only the held copy counts.
        EXPECT_EQ(live, 1);
        Any second(first);
        EXPECT_EQ(live, 2);
        EXPECT_NE(&first.Cast<Counted>(), &second.Cast<Counted>());
        Any third;
        third = second;
        EXPECT_EQ(live, 3);
        Any moved(std::move(first));
        // The move hands the held object over without a clone, so three holders still own three
        // objects.
        EXPECT_EQ(live, 3);
        EXPECT_TRUE(first.IsEmpty());  // NOLINT: a moved-from Any is empty by contract
    }
    EXPECT_EQ(live, 0);
}

TEST(Any, HeldSharedPointerGainsAndDropsReferences) {
    auto shared = std::make_shared<int>(5);
    {
        Any any(shared);
        // One reference is the local pointer's, the other belongs to the copy inside the holder.
        EXPECT_EQ(shared.use_count(), 2);
        Any copy = any;
        EXPECT_EQ(shared.use_count(), 3);
        std::shared_ptr<int>& held = copy;
        EXPECT_EQ(held.get(), shared.get());
    }
    EXPECT_EQ(shared.use_count(), 1);
}

TEST(Any, AssignmentReplacesTheValueAndItsType) {
    Any any(1);
    any = std::string("two");
    EXPECT_THROW(any.Cast<int>(), BadCast);
    EXPECT_EQ(any.Cast<std::string>(), "two");
}

}  // namespace
