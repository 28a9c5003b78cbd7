// Modules loaded through the resource manager from a data folder, and the
// database loader on its own.

#include <cstdlib>
#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "Core/Common/MessageManager/DMLDatabaseLoader.h"
#include "Core/Common/MessageManager/tests/MessageTestSupport.h"
#include "Core/Common/ResourceManagement/ResourceManager.h"
#include "Core/Common/Utility/Any.h"
#include "Testing/Support/TempDir.h"

namespace {

using msgtest::LogCapture;

// Gives each test a temporary folder holding copies of the four shipped modules, with a resource
// manager that reads from it. Files must be written before a test requests them, and tests may add
// more through the data member.
class ModuleResourceTest : public ::testing::Test {
protected:
    void SetUp() override {
        for (const std::string& module : msgtest::LoginClientModules()) {
            data.Write(module + ".xml", msgtest::ReadModule(module));
        }
        // The same folder serves as both paths, each with a trailing slash. A failed start ends
        // the setup, since the tests depend on the manager.
        ASSERT_TRUE(resources.Initialize(data.Path() + "/", data.Path() + "/"));
    }
    void TearDown() override {
        // The manager is shut down while the folder still exists: members are destroyed only after
        // this method, in reverse order of declaration.
        resources.Shutdown();
        SetService2MessageTypes(0, 0, 0);
    }

    msgtest::IgnoreAssertions ignore;
    qvtest::TempDir data;
    ResourceManager resources;
};

TEST_F(ModuleResourceTest, ModulesLoadInTheLoginClientsOrderAndThenThePatchers) {
    // The second round below goes through GetSingleton and expects an "already loaded" message,
    // which holds only if this local catalogue is the one the singleton call returns.
    MessageManager catalogue;
    for (const std::string& module : msgtest::LoginClientModules()) {
        EXPECT_TRUE(catalogue.LoadMessageModule(module)) << module;
    }
    {
        LogCapture log;
        for (const char* module : {"BaseMessages", "ExtendedBaseMessages", "PatchMessages"}) {
            EXPECT_TRUE(MessageManager::GetSingleton().LoadMessageModule(module)) << module;
        }
        EXPECT_TRUE(log.Has("   Message Service Type Already Loaded: #4"));
    }
    EXPECT_EQ(GetMsgRawRecord(), 1);
    EXPECT_EQ(GetMsgCustomDict(), 2);
    EXPECT_EQ(GetMsgCustomRecord(), 3);
    for (uint32_t service = 1; service <= 4; ++service) {
        const std::string& module = msgtest::LoginClientModules()[service - 1];
        // Three checksums must agree: the one stored at load time, the one calculated through the
        // resource manager and the one taken straight from the shipped file.
        std::string bytes = msgtest::ReadModule(module);
        EXPECT_EQ(catalogue.GetServiceCRC(service), MessageManager::ModuleCRC(bytes.data(), bytes.size()));
        EXPECT_EQ(catalogue.CalculateModuleCRC(module), catalogue.GetServiceCRC(service));
    }
    // Nothing was cached.
    EXPECT_TRUE(resources.GetCachedNames().empty());
    // Encoding one message shows that the catalogue is usable after loading: service 1, type 1,
    // total length 8, text length 2, then "hi".
    DMLRecord text;
    text["Text"].SetString("hi");
    EXPECT_EQ(msgtest::Hex(catalogue.MessageToBinary(text, "MSG_RAWTEXT")), "01 01 08 00 02 00 68 69");
}

// An unknown module must fail in a visible way: the load returns false and logs the file name with
// its extension, the checksum is 0, and no service appears.
TEST_F(ModuleResourceTest, MissingModuleOrMissingManagerFails) {
    MessageManager catalogue(MessageManager::InstanceScope::kPrivate);
    LogCapture log;
    EXPECT_FALSE(catalogue.LoadMessageModule("NoSuchMessages"));
    EXPECT_TRUE(log.Has("MessageManager::LoadMessageModule: RequestAsset failed for 'NoSuchMessages.xml'."));
    EXPECT_EQ(catalogue.CalculateModuleCRC("NoSuchMessages"), 0u);
    EXPECT_FALSE(catalogue.IsServiceLoaded(1));
}

TEST_F(ModuleResourceTest, ModuleCachedAsRawBytesStillLoadsAsADatabase) {
    // Puts the file into the manager as raw bytes first. The module load then asks for the same
    // name as a different asset type and must still succeed, even though the held entry is not a
    // database.
    SharedPointer<RawAssetData> raw;
    ASSERT_TRUE(resources.RequestAsset<RawAssetData>("BaseMessages.xml", raw, ResourceManager::kSearchRootOnly,
                                                     RawAssetDataLoader(), true));
    MessageManager catalogue(MessageManager::InstanceScope::kPrivate);
    EXPECT_TRUE(catalogue.LoadMessageModule("BaseMessages"));
    EXPECT_EQ(catalogue.GetServiceCRC(1), MessageManager::ModuleCRC(raw->m_data.data(), raw->m_data.size()));
}

TEST_F(ModuleResourceTest, RequestAssetOfAModuleGivesItsTablesAndOfABadHeaderFalse) {
    DMLDatabaseLoader loader;
    SharedPointer<DMLDatabase> module;
    ASSERT_TRUE(resources.RequestAsset<DMLDatabase>("PatchMessages.xml", module, ResourceManager::kSearchRootOnly,
                                                    loader, false));
    ASSERT_TRUE(module);
    // The three tables are the two messages of service 4 and the protocol table, each holding a
    // single record.
    EXPECT_EQ(module->GetTableCount(), 3u);
    for (const char* table : {"MSG_LATEST_FILE_LIST_V2", "MSG_NEXT_VERSION", "_ProtocolInfo"}) {
        // The table is dereferenced on the next line, so a missing one ends the test.
        ASSERT_NE(module->GetTable(table), nullptr) << table;
        EXPECT_EQ(module->GetTable(table)->Size(), 1u) << table;
    }
    EXPECT_EQ((*module->GetTable("_ProtocolInfo")->GetRecord(0))["ServiceID"].GetUByte(), 4);
    // The storage is gone: the database says so.
    EXPECT_EQ(module->GetStorage(), nullptr);

    // The document is complete apart from its declared XML version, 0.9, so the header alone has
    // to make the request fail. The output pointer must then stay empty.
    data.Write("BadHeader.xml", "<?xml version=\"0.9\"?>\n<BadHeader>\n</BadHeader>\n");
    SharedPointer<DMLDatabase> bad;
    LogCapture log;
    EXPECT_FALSE(resources.RequestAsset<DMLDatabase>("BadHeader.xml", bad, ResourceManager::kSearchRootOnly, loader,
                                                     false));
    EXPECT_FALSE(bad);
}

TEST(DMLDatabaseLoaderTest, MakesAnEmptyDatabaseAndLoadsBytes) {
    DMLDatabaseLoader loader;
    SharedPointer<DMLDatabase> database = loader.Create();
    ASSERT_TRUE(database);
    EXPECT_EQ(database->GetName(), "loadDatabase");
    EXPECT_EQ(database->GetTableCount(), 0u);
    std::string text = msgtest::ReadModule("BaseMessages");
    // One byte more than the text is allocated for a closing zero, while the size passed to Load
    // leaves that byte out. The block is handed to the ResourceBuffer and is not freed by the test
    // itself.
    auto* bytes = static_cast<uint8_t*>(std::malloc(text.size() + 1));
    std::memcpy(bytes, text.data(), text.size());
    bytes[text.size()] = 0;
    ResourceBuffer buffer = MakeResourceBuffer(bytes);
    EXPECT_TRUE(loader.Load("BaseMessages.xml", *database, buffer, static_cast<uint32_t>(text.size()), "", ""));
    EXPECT_NE(database->GetTable("MSG_RAWTEXT"), nullptr);
    // A size of 5 cuts the document off inside its first line, so the loader must honour the size
    // and report failure, although the full text is still in the buffer.
    EXPECT_FALSE(loader.Load("BaseMessages.xml", *database, buffer, 5, "", ""));
}

// An Any gives out a reference only to the exact type it holds. Asking for the database pointer
// works, while asking for a raw asset pointer must throw and not reinterpret the stored object.
TEST(AnyAssetTest, DatabaseReadAsRawAssetDataThrowsBadCast) {
    Any held(SharedPointer<DMLDatabase>(new DMLDatabase("loadDatabase")));
    SharedPointer<DMLDatabase>& database = held;
    EXPECT_EQ(database->GetName(), "loadDatabase");
    try {
        SharedPointer<RawAssetData>& raw = held;
        // Reached only when the conversion above did not throw.
        ADD_FAILURE() << "no BadCast, got " << raw.get();
    } catch (const BadCast& cast) {
        EXPECT_EQ(cast.GetText(), "Any::operator TYPE&() - Invalid Typecast");
    }
}

}  // namespace
