/*
 * Tests the counting, ownership and destruction rules of SharedPointer and SharedObject. The
 * helper classes report through pointers to locals of the test, because the objects are gone by
 * the time the result is checked; those locals must therefore outlive the objects. Most tests make
 * pointers, drop them in a chosen order and compare use counts and deletion counts after each
 * stage. The last test repeats this from several threads on one object.
 */
#include "Core/Common/Utility/SharedPointer/SharedPointer.h"

#include <atomic>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "Platform/QVCommon/libLog/tests/LogTestSupport.h"

namespace {

// A shareable object that counts its destructions into a caller's counter.
class Tracked : public SharedObject {
public:
    explicit Tracked(int* deletions) : m_deletions(deletions) {}
    // The base gives the copy an empty block, but m_deletions is copied, so source and copy report
    // to the same counter until CountInto is called.
    Tracked(const Tracked&) = default;
    virtual ~Tracked() { ++*m_deletions; }
    void CountInto(int* deletions) { m_deletions = deletions; }

private:
    int* m_deletions;
};

class DerivedTracked : public Tracked {
public:
    using Tracked::Tracked;
};

// A class without the block.
class Plain {
public:
    explicit Plain(int* deletions) : m_deletions(deletions) {}
    virtual ~Plain() { ++*m_deletions; }

private:
    int* m_deletions;
};

TEST(SharedPointerTest, NullRawPointerGivesEmptyPointerWithOrWithoutDeleter) {
    EXPECT_FALSE(SharedPointer<Tracked>(static_cast<Tracked*>(nullptr)));
    EXPECT_FALSE(SharedPointer<Tracked>(static_cast<Tracked*>(nullptr), DoNotDelete()));
    EXPECT_FALSE(SharedPointer<Plain>(static_cast<Plain*>(nullptr)));
    SharedPointer<Plain> withDeleter(static_cast<Plain*>(nullptr), DoNotDelete());
    EXPECT_FALSE(withDeleter);
    // A Boost pointer built from null with a deleter would own a count of 1; 0 shows that the
    // constructor returned before making one.
    EXPECT_EQ(withDeleter.use_count(), 0);
}

// The second pointer finds the count through the object's weak self reference. Two separate counts
// would each delete the object.
TEST(SharedPointerTest, PointersMadeSeparatelyFromOneSharedObjectShareOneCount) {
    int deletions = 0;
    auto* object = new Tracked(&deletions);
    SharedPointer<Tracked> first(object);
    {
        SharedPointer<Tracked> second(object);
        EXPECT_EQ(first.use_count(), 2);
        EXPECT_EQ(second.use_count(), 2);
        EXPECT_TRUE(first == second);
    }
    EXPECT_EQ(deletions, 0);
    EXPECT_EQ(first.use_count(), 1);
    first.reset();
    EXPECT_EQ(deletions, 1);
}

TEST(SharedPointerTest, BaseClassPointersJoinTheCountOfTheDerivedObject) {
    int deletions = 0;
    auto* object = new DerivedTracked(&deletions);
    SharedPointer<DerivedTracked> derived(object);
    SharedPointer<Tracked> viaConversion = derived;
    // The base pointer reaches the same block, so this joins too. Deletion stays with the deleter
    // of the first pointer, made for DerivedTracked.
    SharedPointer<Tracked> viaRaw(static_cast<Tracked*>(object));
    EXPECT_EQ(derived.use_count(), 3);
    derived.reset();
    viaConversion.reset();
    EXPECT_EQ(deletions, 0);
    viaRaw.reset();
    EXPECT_EQ(deletions, 1);
}

TEST(SharedPointerTest, DoNotDeleteLeavesTheObjectAliveAndALaterPointerStartsANewCount) {
    // Declared before the object, so it still exists when the object's destructor increments it at
    // the end of the test.
    int deletions = 0;
    Tracked object(&deletions);
    {
        SharedPointer<Tracked> first(&object, DoNotDelete());
        SharedPointer<Tracked> joined(&object);  // joins, its deleter unused
        EXPECT_EQ(first.use_count(), 2);
    }
    EXPECT_EQ(deletions, 0);
    EXPECT_FALSE(object.IsDestroyed());
    // The first count ended with its last pointer, and its deleter went with it. DoNotDelete must
    // be given again, or the new count would call delete on a stack object.
    SharedPointer<Tracked> again(&object, DoNotDelete());
    EXPECT_EQ(again.use_count(), 1);
    again.reset();
    EXPECT_EQ(deletions, 0);
}

TEST(SharedPointerTest, CopyOfASharedObjectHasABlockOfItsOwn) {
    int sourceDeletions = 0;
    auto* source = new Tracked(&sourceDeletions);
    SharedPointer<Tracked> sourcePointer(source);
    int copyDeletions = 0;
    auto* copy = new Tracked(*source);
    // Separates the two counters, so that the checks below can tell which object was deleted.
    copy->CountInto(&copyDeletions);
    SharedPointer<Tracked> copyPointer(copy);
    EXPECT_EQ(sourcePointer.use_count(), 1);
    EXPECT_EQ(copyPointer.use_count(), 1);
    sourcePointer.reset();
    EXPECT_EQ(sourceDeletions, 1);
    EXPECT_EQ(copyDeletions, 0);
    copyPointer.reset();
    EXPECT_EQ(copyDeletions, 1);
}

// Tries to make a pointer to itself while it is destroyed.
class SelfSharer : public SharedObject {
public:
    enum Outcome { kNotTried, kThrewAlreadyDestroyed, kMadePointer };
    explicit SelfSharer(Outcome* outcome, bool* flagSeen) : m_outcome(outcome), m_flagSeen(flagSeen) {}
    // Runs before the SharedObject destructor, so the flag is set here only if the deleter set it
    // beforehand through MarkDestroyed.
    virtual ~SelfSharer() {
        *m_flagSeen = IsDestroyed();
        if (!*m_flagSeen) return;  // a direct delete: a pointer now would delete again
        try {
            SharedPointer<SelfSharer> self(this);
            *m_outcome = kMadePointer;
        } catch (const AlreadyDestroyed&) {
            *m_outcome = kThrewAlreadyDestroyed;
        }
    }

private:
    Outcome* m_outcome;
    bool* m_flagSeen;
};

// The deleter marks the object and then deletes it, so the attempt in the destructor meets a set
// flag. Without the throw, the new pointer would delete the object a second time.
TEST(SharedPointerTest, PointerToThisInsideTheDeletersDestructionThrowsAlreadyDestroyed) {
    auto outcome = SelfSharer::kNotTried;
    bool flagSeen = false;
    SharedPointer<SelfSharer> pointer(new SelfSharer(&outcome, &flagSeen));
    pointer.reset();
    EXPECT_TRUE(flagSeen);
    EXPECT_EQ(outcome, SelfSharer::kThrewAlreadyDestroyed);
}

TEST(SharedPointerTest, DirectDeleteSetsTheFlagOnlyInTheSharedObjectPart) {
    auto outcome = SelfSharer::kNotTried;
    // Starts as the opposite of the expected value, which proves that the destructor wrote it.
    bool flagSeen = true;
    delete new SelfSharer(&outcome, &flagSeen);
    EXPECT_FALSE(flagSeen);
    EXPECT_EQ(outcome, SelfSharer::kNotTried);
}

// The block's own reference brings the count to 2 and leaves it at 1 after the scope. The next
// pointer joins first and only then is the strong reference dropped, so the count never touches 0
// between them.
TEST(SharedPointerTest, StrongReferenceKeepsTheObjectUntilTheNextPointerTakesOwnership) {
    int deletions = 0;
    auto* object = new Tracked(&deletions);
    {
        SharedPointer<Tracked> pointer(object);
        object->SetStrongReference(pointer);
        EXPECT_EQ(pointer.use_count(), 2);
    }
    EXPECT_EQ(deletions, 0);
    SharedPointer<Tracked> owner(object);
    EXPECT_EQ(owner.use_count(), 1);  // the strong reference was released
    owner.reset();
    EXPECT_EQ(deletions, 1);
}

TEST(SharedPointerTest, SecondDeletionIsRefusedWithALogEntryInsteadOfTerminating) {
    logtest::LogCapture log;
    int deletions = 0;
    auto* object = new Tracked(&deletions);
    // The temporary pointer ends with this statement, leaving the strong reference as the only
    // owner.
    object->SetStrongReference(SharedPointer<Tracked>(object));
    // The owner deletes the object while its strong reference is the last
    // pointer: releasing it runs the deleter on an object already being
    // destroyed.
    delete object;
    EXPECT_EQ(deletions, 1);
    auto entries = log.Entries();
    // Stops the test here if the count is wrong, since entries[0] is read next.
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_NE(entries[0].find("140 CORE SharedObjectDeleter::operator(): Second deletion of a shared object"),
              std::string::npos)
        << entries[0];
}

TEST(SharedPointerTest, PlainClassesAreDeletedThroughTheirDestructorAndArraysWithArrayDelete) {
    int deletions = 0;
    SharedPointer<Plain> plain(new Plain(&deletions));
    SharedPointer<Plain> copy = plain;
    EXPECT_EQ(plain.use_count(), 2);
    plain.reset();
    copy.reset();
    EXPECT_EQ(deletions, 1);

    // Memory from new[] must be released with delete[], which the default deleter does not use.
    SharedPointer<int> array(new int[16](), ArrayDelete<int>());
    array.get()[15] = 7;
    EXPECT_EQ(array.get()[15], 7);
}

// root holds the count at 1 or more throughout, so joining from a raw pointer never meets a count
// that is reaching 0. With a live count and no strong reference MakeSharedPointer only reads the
// block, which is why it can run here on eight threads.
TEST(SharedPointerTest, EightThreadsCopyAndDropPointersToOneObject) {
    int deletions = 0;
    SharedPointer<Tracked> root(new Tracked(&deletions));
    std::atomic<bool> go{false};
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        // Each thread waits for the flag, so that the loops overlap instead of running one after
        // another as the threads start.
        threads.emplace_back([&root, &go] {
            while (!go.load()) std::this_thread::yield();
            for (int i = 0; i < 20000; ++i) {
                SharedPointer<Tracked> copy = root;
                // Every round adds two counts, one by copy and one by joining; the move adds none,
                // and both are dropped before the next round.
                SharedPointer<Tracked> joined(copy.get());
                SharedPointer<Tracked> moved = std::move(copy);
                joined.reset();
            }
        });
    }
    go.store(true);
    // The joins must come before the checks, and before root and go leave scope, as the threads
    // hold references to both.
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(root.use_count(), 1);
    EXPECT_EQ(deletions, 0);
    root.reset();
    EXPECT_EQ(deletions, 1);
}

}  // namespace
