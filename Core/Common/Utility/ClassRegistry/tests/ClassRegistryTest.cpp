/*
 * Exercises registration, lookup, inheritance checks and checked casts on two small class
 * families, one with a fallback class and one without, then first use and bulk registration from
 * eight threads. The family classes register themselves when a cast or a test first asks for them,
 * while other tests register bare names directly. The table outlives each test, so the bare names
 * differ from test to test: a record left by one would otherwise change what another sees.
 */
#include "Core/Common/Utility/ClassRegistry/ClassRegistry.h"

#include <atomic>
#include <thread>
#include <type_traits>
#include <vector>

#include <gtest/gtest.h>

// A copy would go stale: registering the name again rewrites only the record in the table.
static_assert(!std::is_copy_constructible_v<RegisteredClass>);
static_assert(!std::is_copy_assignable_v<RegisteredClass>);

namespace {

// A family of files as the file layer builds it.
class TestFile {
public:
    virtual ~TestFile() = default;
    virtual RegisteredClass* GetClassType() const { return StaticClass(); }
    static RegisteredClass* StaticClass() { return RegisterClassOnce<TestFile>("TestFile", nullptr); }
};
// DynamicCast finds this overload through its argument's namespace, so it needs no mention in the
// registry header.
const RegisteredClass* DynamicClassOf(const TestFile* file) { return file->GetClassType(); }

class TestDiskFile : public TestFile {
public:
    RegisteredClass* GetClassType() const override { return StaticClass(); }
    static RegisteredClass* StaticClass() {
        // Asking for the parent's record here registers the parent before the child.
        return RegisterClassOnce<TestDiskFile>("TestDiskFile", TestFile::StaticClass());
    }
};

class TestMappedFile : public TestFile {
public:
    RegisteredClass* GetClassType() const override { return StaticClass(); }
    static RegisteredClass* StaticClass() {
        return RegisterClassOnce<TestMappedFile>("TestMappedFile", TestFile::StaticClass());
    }
};

// A family whose proxy class passes a cast to any of its classes.
class TestReflected {
public:
    virtual ~TestReflected() = default;
    virtual RegisteredClass* GetClass() const { return StaticClass(); }
    static RegisteredClass* StaticClass() { return RegisterClassOnce<TestReflected>("TestReflected", nullptr); }
};
const RegisteredClass* DynamicClassOf(const TestReflected* object) { return object->GetClass(); }

class TestProxy : public TestReflected {
public:
    RegisteredClass* GetClass() const override { return StaticClass(); }
    static RegisteredClass* StaticClass() {
        return RegisterClassOnce<TestProxy>("TestProxy", TestReflected::StaticClass());
    }
};
// DynamicCast detects this overload at compile time and calls it with a null pointer, which only
// selects the family and must not be read.
const RegisteredClass* CastFallbackClass(const TestReflected*) { return TestProxy::StaticClass(); }

class TestSettings : public TestReflected {
public:
    RegisteredClass* GetClass() const override { return StaticClass(); }
    static RegisteredClass* StaticClass() {
        return RegisterClassOnce<TestSettings>("TestSettings", TestReflected::StaticClass());
    }
};

TEST(ClassRegistryTest, FindOfANameNeverRegisteredIsNull) {
    // A lookup adds nothing, so the second one, by hash, is null too.
    EXPECT_EQ(ClassRegistry::Find("NeverRegisteredClass"), nullptr);
    EXPECT_EQ(ClassRegistry::FindByHash(ClassRegistry::HashName("NeverRegisteredClass")), nullptr);
}

TEST(ClassRegistryTest, IsAFollowsParentsAndExactComparesOnlyTheClass) {
    RegisteredClass* volume = ClassRegistry::Register("Volume", nullptr);
    RegisteredClass* volumeDisk = ClassRegistry::Register("VolumeDisk", volume);
    RegisteredClass* fileAbstract = ClassRegistry::Register("FileAbstract", nullptr);

    EXPECT_EQ(volumeDisk->GetName(), "VolumeDisk");
    EXPECT_EQ(volumeDisk->GetHash(), ClassRegistry::HashName("VolumeDisk"));
    EXPECT_EQ(volumeDisk->GetParent(), volume);
    EXPECT_EQ(volumeDisk->GetParentHash(), volume->GetHash());
    EXPECT_EQ(volume->GetParentHash(), 0u);
    EXPECT_EQ(ClassRegistry::Find("VolumeDisk"), volumeDisk);
    EXPECT_EQ(ClassRegistry::Find(std::string("Volume")), volume);

    EXPECT_TRUE(volumeDisk->IsA(volume));
    EXPECT_TRUE(volumeDisk->IsA(volumeDisk, true));
    EXPECT_FALSE(volumeDisk->IsA(volume, true));
    EXPECT_FALSE(volumeDisk->IsA(fileAbstract));
    EXPECT_FALSE(volume->IsA(volumeDisk));
    EXPECT_FALSE(volume->IsA(nullptr));
}

TEST(ClassRegistryTest, RegisteringANameAgainRewritesTheSameRecord) {
    RegisteredClass* first = ClassRegistry::Register("TwiceParentA", nullptr);
    RegisteredClass* second = ClassRegistry::Register("TwiceParentB", nullptr);
    RegisteredClass* record = ClassRegistry::Register("Twice", first);
    // The std::string overload must reach the same record as the const char* one; only the parent
    // changes.
    EXPECT_EQ(ClassRegistry::Register(std::string("Twice"), second), record);
    EXPECT_EQ(record->GetParent(), second);
    EXPECT_EQ(record->GetParentHash(), second->GetHash());
}

TEST(ClassRegistryTest, NamesWithOneHashShareOneRecordAndTheLaterWins) {
    // djb2 gives "Ez" and "FY" the same value: 69 * 33 + 122 == 70 * 33 + 89.
    ASSERT_EQ(ClassRegistry::HashName("ClassEz"), ClassRegistry::HashName("ClassFY"));
    RegisteredClass* parent = ClassRegistry::Register("CollisionParent", nullptr);
    RegisteredClass* earlier = ClassRegistry::Register("ClassEz", parent);
    RegisteredClass* later = ClassRegistry::Register("ClassFY", nullptr);
    EXPECT_EQ(earlier, later);
    EXPECT_EQ(later->GetName(), "ClassFY");
    EXPECT_EQ(later->GetParent(), nullptr);
    // The earlier name still finds the shared record, though that record now carries the other
    // name and no parent.
    EXPECT_EQ(ClassRegistry::Find("ClassEz"), later);
}

TEST(ClassRegistryTest, EmptyNameRegistersUnderHashZero) {
    RegisteredClass* record = ClassRegistry::Register("", nullptr);
    EXPECT_EQ(record->GetHash(), 0u);
    EXPECT_EQ(ClassRegistry::FindByHash(0), record);
    // A null name is taken as the empty one, so no second record appears.
    EXPECT_EQ(ClassRegistry::Register(static_cast<const char*>(nullptr), nullptr), record);
}

TEST(ClassRegistryTest, DynamicCastChecksTheDynamicClass) {
    TestDiskFile disk;
    TestFile* file = &disk;

    TestDiskFile* asDisk = nullptr;
    EXPECT_TRUE(DynamicCast(asDisk, file));
    EXPECT_EQ(asDisk, &disk);

    TestFile* asBase = nullptr;
    EXPECT_TRUE(DynamicCast(asBase, file));
    EXPECT_EQ(asBase, file);

    TestMappedFile untouched;
    // Starting from a non-null pointer shows that a failed cast leaves the destination alone
    // rather than clearing it.
    TestMappedFile* asMapped = &untouched;
    EXPECT_FALSE(DynamicCast(asMapped, file));
    EXPECT_EQ(asMapped, &untouched);

    // An object of the base class itself is no TestDiskFile: the parent walk goes up, never down.
    TestFile plain;
    asDisk = &disk;
    EXPECT_FALSE(DynamicCast(asDisk, &plain));
    EXPECT_EQ(asDisk, &disk);
}

TEST(ClassRegistryTest, DynamicCastOfNullSucceedsWithNull) {
    TestDiskFile disk;
    TestDiskFile* destination = &disk;
    // The cast gives the null a type, since the template can't deduce Source from a bare nullptr.
    EXPECT_TRUE(DynamicCast(destination, static_cast<TestFile*>(nullptr)));
    EXPECT_EQ(destination, nullptr);
}

TEST(ClassRegistryTest, AProxyPassesACastToAnyClassOfItsFamily) {
    TestProxy proxy;
    TestReflected* object = &proxy;
    TestSettings* settings = nullptr;
    EXPECT_TRUE(DynamicCast(settings, object));
    // Only the addresses are compared; the object is a TestProxy, so settings is never
    // dereferenced.
    EXPECT_EQ(static_cast<void*>(settings), static_cast<void*>(object));

    // A plain base object is neither a TestSettings nor of the fallback class, so the cast fails.
    TestReflected base;
    settings = nullptr;
    EXPECT_FALSE(DynamicCast(settings, &base));
    EXPECT_EQ(settings, nullptr);
}

class RaceClass {
public:
    static RegisteredClass* StaticClass() {
        return RegisterClassOnce<RaceClass>("RaceClass", TestFile::StaticClass());
    }
};

TEST(ClassRegistryTest, EightThreadsAskingForOneClassAtFirstUseGetOneRecord) {
    // The class must still be unregistered here, or the threads would not race for its first use.
    ASSERT_EQ(ClassRegistry::Find("RaceClass"), nullptr);
    std::atomic<bool> go{false};
    std::vector<RegisteredClass*> seen(8, nullptr);
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        // t is captured by value because the loop goes on changing it; each thread writes just its
        // own slot, so the vector needs no lock.
        threads.emplace_back([&go, &seen, t] {
            while (!go.load()) std::this_thread::yield();
            seen[t] = RaceClass::StaticClass();
        });
    }
    // The threads spin until this store, so their calls fall close together.
    go.store(true);
    for (auto& thread : threads) thread.join();
    RegisteredClass* record = ClassRegistry::Find("RaceClass");
    ASSERT_NE(record, nullptr);
    for (RegisteredClass* each : seen) EXPECT_EQ(each, record);
    EXPECT_EQ(record->GetParent(), TestFile::StaticClass());
}

TEST(ClassRegistryTest, ThreadsRegisteringManyNamesAtOnceKeepEveryRecord) {
    std::vector<std::thread> threads;
    std::vector<std::vector<RegisteredClass*>> made(8);
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&made, t] {
            for (int i = 0; i < 200; ++i) {
                // Eight threads times 200 names make 1600 records, enough inserts for the table to
                // grow while earlier record addresses are being held.
                made[t].push_back(ClassRegistry::Register("Many" + std::to_string(t) + "_" + std::to_string(i), nullptr));
            }
        });
    }
    for (auto& thread : threads) thread.join();
    for (int t = 0; t < 8; ++t) {
        for (int i = 0; i < 200; ++i) {
            std::string name = "Many" + std::to_string(t) + "_" + std::to_string(i);
            EXPECT_EQ(ClassRegistry::Find(name), made[t][i]);
            EXPECT_EQ(made[t][i]->GetName(), name);
        }
    }
}

}  // namespace
