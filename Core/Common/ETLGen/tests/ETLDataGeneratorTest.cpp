// The generator registry, the lookup and the catalogue's two files.

#include <unistd.h>

#include <string>

#include <gtest/gtest.h>

#include "Core/Common/ETLGen/ETLDataGenerator.h"
#include "Core/Common/MessageManager/tests/MessageTestSupport.h"
#include "Core/Common/Utility/ClassRegistry/ClassRegistry.h"
#include "Testing/Support/TempDir.h"

namespace {

using msgtest::MessageSpec;
using msgtest::ModuleXml;

// The generators write into the working folder: each test gets its own.
class ETLDataGeneratorTest : public ::testing::Test {
protected:
    // Each test runs in its own folder, and the old one is kept because the working folder belongs
    // to the whole process. Called with a null buffer, getcwd allocates the text with malloc,
    // hence the free once it has been copied.
    void SetUp() override {
        char* current = getcwd(nullptr, 0);
        m_previous = current ? current : ".";
        free(current);
        ASSERT_EQ(chdir(folder.Path().c_str()), 0);
    }
    // The process has to leave the temporary folder here, because the fixture's members, the
    // folder among them, are destroyed only after TearDown has run.
    void TearDown() override {
        EXPECT_EQ(chdir(m_previous.c_str()), 0);
        SetService2MessageTypes(0, 0, 0);
    }

    msgtest::IgnoreAssertions ignore;
    // Made before SetUp and destroyed after TearDown, so it exists for as long as the process
    // works inside it.
    qvtest::TempDir folder;

private:
    std::string m_previous;
};

// The smallest concrete generator: it has an output file and keeps the base class's answers, so
// tests can see the defaults and the writing alone.
class CountingGenerator : public ETLDataGenerator {
public:
    CountingGenerator() : ETLDataGenerator("counting.csv") {}
    void Generate(Any&) override {}
};

// Each tag makes a separate class with its own counter, which lets a test tell which of two
// registered creators was called.
template <int Tag>
class TaggedCreator : public ETLDataGenerator::Creator {
public:
    ETLDataGenerator* Create() const override {
        ++made;
        return new CountingGenerator();
    }
    static inline int made = 0;
};

// Service 5 is loaded before service 1, so the expected order can only come from the numbers and
// not from the order of loading.
TEST_F(ETLDataGeneratorTest, ProtocolFileHoldsTheLoadedServicesInNumberOrder) {
    MessageManager catalogue(MessageManager::InstanceScope::kPrivate);
    ASSERT_TRUE(msgtest::LoadXml(catalogue, "Fifth", ModuleXml("Fifth", 5, {MessageSpec("MSG_FIFTH", 1)}, "fifth")));
    ASSERT_TRUE(msgtest::LoadModule(catalogue, "BaseMessages"));
    {
        // The inner block destroys the generator, and that closes its files before the test reads
        // them back.
        MessageCatalogueGenerator generator;
        Any source(&catalogue);
        generator.Generate(source);
    }
    EXPECT_EQ(folder.Read("etl_messages_protocol_info.csv"),
              "1,BASE,Base messages: plain text\n5,FIFTH,Test module Fifth\n");
}

// The names sort the rows, so the leading numbers run out of order: 4,2 comes before 4,1, and 2,1
// follows both.
TEST_F(ETLDataGeneratorTest, MessageFileListsEveryMessageOnceInNameOrder) {
    MessageManager catalogue(MessageManager::InstanceScope::kPrivate);
    for (const std::string& module : msgtest::LoginClientModules()) {
        ASSERT_TRUE(msgtest::LoadModule(catalogue, module));
    }
    {
        MessageCatalogueGenerator generator;
        Any source(&catalogue);
        generator.Generate(source);
        // Writing ten rows leaves the template count at 0; the message rows are not counted there.
        EXPECT_EQ(generator.GetTemplateCount(), 0u);
    }
    EXPECT_EQ(folder.Read("etl_message.csv"),
              "2,2,MSG_CUSTOMDICT\n"
              "2,3,MSG_CUSTOMRECORD\n"
              "4,2,MSG_LATEST_FILE_LIST_V2\n"
              "4,1,MSG_NEXT_VERSION\n"
              "2,1,MSG_RAWRECORD\n"
              "1,1,MSG_RAWTEXT\n"
              "3,2,MSG_USER_AUTHEN_RSP\n"
              "3,1,MSG_USER_AUTHEN_V3\n"
              "3,3,MSG_USER_VALIDATE\n"
              "3,4,MSG_USER_VALIDATE_RSP\n");
}

TEST_F(ETLDataGeneratorTest, SourceOfAnotherTypeThrowsBadCast) {
    MessageCatalogueGenerator generator;
    Any source(std::string("not a catalogue"));
    EXPECT_THROW(generator.Generate(source), BadCast);
}

// The registry outlives the test, so the class name must be one that no other test registers a
// creator for.
TEST_F(ETLDataGeneratorTest, RegisteringAClassTwiceWithoutReplaceKeepsTheFirstCreator) {
    RegisteredClass* record = ClassRegistry::Register("EtlTestClassOnce", nullptr);
    EXPECT_TRUE(ETLDataGenerator::RegisterGenerator(record->GetHash(), std::make_unique<TaggedCreator<1>>(), false));
    EXPECT_FALSE(ETLDataGenerator::RegisterGenerator(record->GetHash(), std::make_unique<TaggedCreator<2>>(), false));
    ETLGeneratorLookup lookup;
    ASSERT_TRUE(lookup.GetGenerator(record));
    EXPECT_EQ(TaggedCreator<1>::made, 1);
    EXPECT_EQ(TaggedCreator<2>::made, 0);
    // With replace the new creator takes over.
    EXPECT_TRUE(ETLDataGenerator::RegisterGenerator(record->GetHash(), std::make_unique<TaggedCreator<2>>(), true));
    // A second lookup is needed, because the first keeps the generator it already made and would
    // not ask the new creator.
    ETLGeneratorLookup other;
    ASSERT_TRUE(other.GetGenerator(record));
    EXPECT_EQ(TaggedCreator<2>::made, 1);
}

// A class record with the catalogue's class as parent is enough here; no C++ class stands behind
// it.
TEST_F(ETLDataGeneratorTest, ClassDerivedFromTheCatalogueGetsTheCataloguesGeneratorUnderBothIdentifiers) {
    RegisteredClass* derived = ClassRegistry::Register("EtlTestLauncherCatalogue", MessageManager::StaticClass());
    ETLGeneratorLookup lookup;
    SharedPointer<ETLDataGenerator> generator = lookup.GetGenerator(derived);
    ASSERT_TRUE(generator);
    EXPECT_EQ(generator->GetFileName(), "etl_message.csv");
    EXPECT_TRUE(generator->IsRegistered());
    EXPECT_TRUE(lookup.Holds(derived->GetHash()));
    EXPECT_TRUE(lookup.Holds(MessageManager::StaticClass()->GetHash()));
    // Made once: the catalogue's class asked next gets the same generator.
    EXPECT_EQ(lookup.GetGenerator(MessageManager::StaticClass()).get(), generator.get());
    // Two identifiers are held, but they share one generator, which is why the log below has a
    // single entry.
    EXPECT_EQ(lookup.GetHeldCount(), 2u);
    // A class without any generator in its chain gets none.
    EXPECT_FALSE(lookup.GetGenerator(ClassRegistry::Register("EtlTestStranger", nullptr)));

    msgtest::LogCapture log;
    lookup.LogStats();
    EXPECT_EQ(log.Texts(), std::vector<std::string>{"Total templates parsed into etl_message.csv: 0"});
}

TEST_F(ETLDataGeneratorTest, WritesGoIntoTheFileAsTheyAreAndAPlainGeneratorIsNotRegistered) {
    {
        CountingGenerator generator;
        EXPECT_FALSE(generator.IsRegistered());
        generator.WriteLine("a,b\n");
        // The character U+00E9 must arrive as the two UTF-8 bytes C3 A9, directly behind the
        // narrow text written before it.
        generator.WriteLine(std::wstring(L"\u00e9,c\n"));
        MessageCatalogueGenerator catalogue;
        EXPECT_FALSE(catalogue.GetProtocolGenerator().IsRegistered());
    }
    EXPECT_EQ(folder.Read("counting.csv"), "a,b\n\xC3\xA9,c\n");
}

}  // namespace
