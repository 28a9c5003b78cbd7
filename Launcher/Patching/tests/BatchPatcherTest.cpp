// The batch patcher: package lists, queues, the batch steps, whole batches
// against the scripted patch server with the sample game, and the package
// check.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Launcher/Patching/BatchPatcher.h"
#include "Launcher/Patching/tests/PatcherTestSupport.h"
#include "Platform/QVCommon/libKal/QVOSFile.h"
#include "Platform/QVCommon/libLog/tests/LogTestSupport.h"

namespace {

using patchertest::PatcherFixture;
using patchertest::PumpUntil;

class TestBatch : public BatchPatcher {
public:
    TestBatch() : BatchPatcher(0, 6) {}
    ~TestBatch() override { QVHttpFileClient::Stop(); }

    std::vector<std::string> events;
    int ended = 0;

    using Patcher::SetMode;

protected:
    void OnBatchPatchSuccessful(uint32_t files) override { End("successful " + std::to_string(files)); }
    void OnBatchPatchFailed(uint32_t code) override { End("failed " + std::to_string(code)); }
    void OnBatchPatchStopped() override { End("stopped"); }
    void OnBatchPackageStarted(const char* name) override { events.push_back(std::string("package ") + name); }
    void OnBatchPackageCompleted(const char* name, uint32_t files, uint64_t, uint64_t) override {
        events.push_back(std::string("completed ") + name + " " + std::to_string(files));
    }
    void OnBatchPackageFailed(const char* name, uint32_t code, uint64_t, uint64_t) override {
        events.push_back(std::string("package failed ") + name + " " + std::to_string(code));
    }
    void OnBatchFileDone(const char* name) override { events.push_back(std::string("file done ") + name); }
    void OnBatchFileCurrent(const char* name) override { events.push_back(std::string("file current ") + name); }

private:
    void End(const std::string& what) {
        events.push_back(what);
        ++ended;
    }
};

class BatchPatcherTest : public PatcherFixture {
protected:
    void SetUp() override {
        PatcherFixture::SetUp();
        batch.Assign(new TestBatch);
        batch->SetLocale("en-US");
        ASSERT_TRUE(batch->Initialize(Target(), data.Path(), Cache(), "127.0.0.1", patchServer.Port(), false));
    }
    void TearDown() override {
        batch.Reset();
        PatcherFixture::TearDown();
    }
    bool RunBatch() {
        const int before = batch->ended;
        if (!batch->Start()) return false;
        return PumpUntil([&] { return batch->ended > before; }, std::chrono::milliseconds(30000));
    }
    bool Has(const std::string& event) const {
        return std::find(batch->events.begin(), batch->events.end(), event) != batch->events.end();
    }

    CountedRef<TestBatch> batch;
};

TEST_F(BatchPatcherTest, PackageListLines) {
    struct Case {
        const char* what;
        std::string text;
        std::vector<std::pair<std::string, bool>> packages;  // name, priority
    };
    const std::vector<Case> cases = {
        {"low prefix", "L01 Extra\n", {{"Extra", false}}},
        {"high prefix", "H01 Extra\r\n", {{"Extra", true}}},
        {"plain name", "Extra\r", {{"Extra", true}}},
        {"shorter than 5", "Abc\n", {{"Abc", true}}},
        {"an empty line and every end", "A\r\n\nL01 B\rC", {{"A", true}, {"", true}, {"B", false}, {"C", true}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_TRUE(batch->Reset());
        const std::string path = data.Write("list.txt", c.text);
        ASSERT_TRUE(batch->LoadPackagesFromFile(path, false, false, false));
        for (const auto& [name, priority] : c.packages) {
            const BatchPatcher::BatchPackage* package = batch->FindPackage(name);
            ASSERT_NE(package, nullptr) << name;
            EXPECT_EQ(package->priority, priority) << name;
            EXPECT_EQ(package->status, 0u) << name;
        }
        EXPECT_TRUE(batch->PriorityQueue().empty());
    }
    // Queue-now with minimum priority 1 leaves the 'L' lines registered only.
    ASSERT_TRUE(batch->Reset());
    const std::string path = data.Write("list.txt", "L01 Low\nH01 High\nPlain\n");
    ASSERT_TRUE(batch->LoadPackagesFromFile(path, false, true, true));
    EXPECT_EQ(batch->PriorityQueue(), (std::vector<std::string>{"High", "Plain"}));
    EXPECT_TRUE(batch->NormalQueue().empty());
    EXPECT_EQ(batch->FindPackage("Low")->status, 0u);
    // A known package added again moves between queues by its new priority.
    bool known = false;
    EXPECT_EQ(batch->AddPackage("High", false, false, false, &known), 3u);
    EXPECT_TRUE(known);
    EXPECT_EQ(batch->PriorityQueue(), (std::vector<std::string>{"Plain"}));
    EXPECT_EQ(batch->NormalQueue(), (std::vector<std::string>{"High"}));
    EXPECT_FALSE(batch->LoadPackagesFromFile(data.File("missing.txt"), false, false, false));
}

TEST_F(BatchPatcherTest, StartWithNothingQueuedSucceedsThroughTheEvent) {
    ASSERT_TRUE(batch->Start());
    EXPECT_EQ(batch->ended, 0);  // not before the event ran
    ASSERT_TRUE(PumpUntil([&] { return batch->ended == 1; }));
    EXPECT_EQ(batch->events, (std::vector<std::string>{"successful 0"}));
    EXPECT_EQ(batch->GetBatchState(), BatchPatcher::kBatchIdle);
}

TEST_F(BatchPatcherTest, ABatchPatchesEveryPackageAndSkipsAMissingOneUnlessRequired) {
    batch->AddPackage("Base", true, false, false, nullptr);
    batch->AddPackage("Missing", false, false, false, nullptr);
    batch->AddPackage("Dyn", false, false, false, nullptr);
    {
        logtest::LogCapture log;
        ASSERT_TRUE(RunBatch());
        EXPECT_TRUE(log.Has("BatchPatcher::OnPatcherStopped: Pkg Missing not in latest file list"));
    }
    EXPECT_TRUE(Has("successful 5")) << ::testing::PrintToString(batch->events);
    EXPECT_TRUE(Has("package failed Missing 11"));
    EXPECT_TRUE(Has("file done Bin/Game"));
    EXPECT_EQ(Mismatches("Base", 2), "");
    EXPECT_EQ(batch->FindPackage("Base")->status, 5u);
    EXPECT_EQ(batch->FindPackage("Missing")->status, 1u);

    // The package check's four answers.
    EXPECT_EQ(batch->IsPackageCurrent("Base"), 5u);
    EXPECT_EQ(batch->IsPackageCurrent("Missing"), 1u);
    install.Write("Bin/Game", "changed");
    EXPECT_EQ(batch->IsPackageCurrent("Base"), 2u);
    CountedRef<TestBatch> fresh(new TestBatch);
    EXPECT_EQ(fresh->IsPackageCurrent("Base"), 0u);
    // Up to date and missing packages are not queued again.
    EXPECT_EQ(batch->AddPackage("Missing", true, false, true, nullptr), 1u);

    // With full paths the file callbacks name the whole target path.
    install.Write("Bin/Game", "changed again");
    ASSERT_TRUE(batch->Initialize(Target(), data.Path(), Cache(), "127.0.0.1", patchServer.Port(), true));
    ASSERT_TRUE(batch->Reset());
    batch->AddPackage("Base", true, false, false, nullptr);
    batch->events.clear();
    ASSERT_TRUE(RunBatch());
    EXPECT_TRUE(Has("file done " + install.File("Bin/Game"))) << ::testing::PrintToString(batch->events);
    EXPECT_TRUE(Has("file current " + install.File("Bin/Game.cfg")));

    // A required package missing from the list fails the batch.
    ASSERT_TRUE(batch->Reset());
    batch->AddPackage("Missing", true, false, true, nullptr);
    batch->events.clear();
    ASSERT_TRUE(RunBatch());
    EXPECT_EQ(batch->events.back(), "failed 11");
}

TEST_F(BatchPatcherTest, StopInEachState) {
    CountedRef<TestBatch> fresh(new TestBatch);
    EXPECT_FALSE(fresh->Stop());
    EXPECT_TRUE(batch->Stop());
    EXPECT_EQ(batch->events, (std::vector<std::string>{"stopped"}));
    batch->events.clear();
    patchServer.SetSilent(true);
    batch->AddPackage("Base", true, false, false, nullptr);
    ASSERT_TRUE(batch->Start());
    ASSERT_TRUE(PumpUntil([&] { return patchServer.Requests().size() == 1; }));
    EXPECT_TRUE(batch->Stop());
    EXPECT_EQ(batch->GetBatchState(), BatchPatcher::kBatchStopping);
    EXPECT_TRUE(batch->Stop());
    ASSERT_TRUE(PumpUntil([&] { return batch->ended == 2; }));
    EXPECT_EQ(batch->events, (std::vector<std::string>{"package Base", "stopped"}));
    EXPECT_EQ(batch->GetBatchState(), BatchPatcher::kBatchIdle);
}

TEST_F(BatchPatcherTest, DirectoryHasFiles) {
    qvtest::TempDir folder;
    EXPECT_FALSE(BatchPatcher::DirectoryHasFiles(folder.Path() + "/"));
    ASSERT_EQ(QV_OS::MakeDirectory(folder.File("sub").c_str()), 0);
    EXPECT_FALSE(BatchPatcher::DirectoryHasFiles(folder.Path() + "/"));
    folder.Write("a.txt", "a");
    EXPECT_TRUE(BatchPatcher::DirectoryHasFiles(folder.Path() + "/"));
    EXPECT_FALSE(BatchPatcher::DirectoryHasFiles(folder.File("none") + "/"));
}

}  // namespace
