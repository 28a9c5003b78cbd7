#include "Core/Common/ResourceManagement/ResourceManager.h"

#include <signal.h>
#include <sys/stat.h>

#include <atomic>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "Core/Common/Debug/AskUser.h"
#include "Core/Common/Debug/Debugger.h"
#include "Core/Common/ResourceManagement/tests/ResourceTestSupport.h"
#include "Platform/QVCommon/libKal/QVFolders.h"
#include "Platform/QVCommon/libKal/QVOSFile.h"
#include "Platform/QVCommon/libKal/QVThread.h"
#include "Platform/QVCommon/libLog/tests/LogTestSupport.h"
#include "Platform/QVCommon/libUtils/CrashFilter.h"
#include "Testing/Support/WaitFor.h"

namespace {

using restest::DataFolder;

bool KernelThreadExists(QV_OS::ThreadId id) {
    struct stat info {};
    return ::stat(("/proc/self/task/" + std::to_string(id)).c_str(), &info) == 0;
}

class LoaderThreadTest : public ::testing::Test {
protected:
    void SetUp() override {
        data.Package("Root", {{"a.txt", "alpha", false}, {"b.txt", "beta", true}});
        ASSERT_TRUE(manager.Initialize(data.Path(), ""));
    }
    // Pumps the test thread's loop until `done` holds.
    bool PumpUntil(const std::function<bool()>& done) {
        return qvtest::PumpUntil([] { QVThread::Current()->RunOnce(false, false); }, done);
    }

    logtest::LogCapture log;
    DataFolder data;
    ResourceManager manager;
};

TEST_F(LoaderThreadTest, InitializeStartsTheLoaderThreadAndShutdownJoinsIt) {
    const QV_OS::ThreadId loader = manager.GetLoaderThreadId();
    ASSERT_NE(loader, 0u);
    EXPECT_NE(loader, QVThread::CurrentId());
    EXPECT_TRUE(KernelThreadExists(loader));
    manager.Shutdown();
    EXPECT_EQ(manager.GetLoaderThreadId(), 0u);
    EXPECT_TRUE(qvtest::WaitFor([&] { return !KernelThreadExists(loader); }));
    EXPECT_TRUE(log.Has("ResourceManager is shutting down."));
    EXPECT_FALSE(manager.PostAssetRequest(
        SharedPointer<AssetJob>(new AssetLoadJob<RawAssetDataLoader>(manager, "a.txt", 1)), AssetCallback()));
}

// Records the thread a job's load ran on.
class RecordingJob : public AssetJob {
public:
    explicit RecordingJob(std::string name) : AssetJob(std::move(name)) {}
    void Load(ResourceManager& manager, AssetResult& result) override {
        loadThread = QVThread::CurrentId();
        AssetLoadJob<RawAssetDataLoader> inner(manager, GetName(), 1);
        inner.Load(manager, result);
    }
    std::atomic<QV_OS::ThreadId> loadThread{0};
};

TEST_F(LoaderThreadTest, AJobDeliversItsResultAndCallbacksOnTheOwningThread) {
    auto* job = new RecordingJob("b.txt");
    SharedPointer<AssetJob> request(job);
    std::vector<std::string> seen;
    std::vector<QV_OS::ThreadId> callbackThreads;
    auto callback = [&](const AssetResult& result) {
        callbackThreads.push_back(QVThread::CurrentId());
        const SharedPointer<RawAssetData>& asset = result.asset;
        seen.push_back(asset->m_data);
        EXPECT_EQ(result.request.get(), job);
        EXPECT_EQ(result.size, 4);
        EXPECT_EQ(result.sourceClass, ResourceManager::kRootPackage);
    };
    ASSERT_TRUE(manager.PostAssetRequest(request, callback));
    ASSERT_TRUE(manager.PostAssetRequest(request, callback));
    ASSERT_TRUE(PumpUntil([&] { return seen.size() == 2; }));
    EXPECT_EQ(job->loadThread.load(), manager.GetLoaderThreadId());
    EXPECT_EQ(seen, (std::vector<std::string>{"beta", "beta"}));
    for (QV_OS::ThreadId id : callbackThreads) EXPECT_EQ(id, QVThread::CurrentId());
    // The first result runs every callback waiting on its name, so both may
    // have run before the second result arrives; it replaces the first.
    EXPECT_TRUE(PumpUntil([&] { return log.Has("Resource 'b.txt' already in cache has been re-loaded!"); }));
    SharedPointer<RawAssetData> cached;
    EXPECT_TRUE(manager.FindCachedAsset<RawAssetData>("b.txt", cached));
    EXPECT_EQ(cached->m_data, "beta");
}

TEST_F(LoaderThreadTest, AFailedBackgroundLoadIsLoggedAndStillCallsBack) {
    bool called = false;
    ASSERT_TRUE(manager.PostAssetRequest(
        SharedPointer<AssetJob>(new AssetLoadJob<RawAssetDataLoader>(manager, "none.txt", 1)),
        [&](const AssetResult& result) {
            called = true;
            EXPECT_TRUE(result.asset.IsEmpty());
        }));
    ASSERT_TRUE(PumpUntil([&] { return called; }));
    EXPECT_TRUE(log.Has("Background load failed on asset 'none.txt'"));
    EXPECT_TRUE(manager.GetCachedNames().empty());
}

TEST_F(LoaderThreadTest, ASlowResultIsReportedWithItsTime) {
    ResourceManager* slow = &manager;
    bool called = false;
    ASSERT_TRUE(slow->PostAssetRequest(
        SharedPointer<AssetJob>(new AssetLoadJob<RawAssetDataLoader>(manager, "a.txt", 1)),
        [&](const AssetResult&) {
            // A callback that outlasts the 50 ms threshold.
            const uint32_t start = QV_OS::TimeGetTime();
            while (QV_OS::TimeGetTime() - start <= 60) {
            }
            called = true;
        }));
    ASSERT_TRUE(PumpUntil([&] { return called; }));
    bool reported = false;
    for (const std::string& text : log.Texts()) {
        reported = reported || (text.rfind("Resource a.txt took ", 0) == 0 && text.find(" ms to load.") != std::string::npos);
    }
    EXPECT_TRUE(reported);
}

// ---- A crash on the loader thread -------------------------------------------------

class ThrowingJob : public AssetJob {
public:
    ThrowingJob() : AssetJob("throws") {}
    void Load(ResourceManager&, AssetResult&) override { throw std::runtime_error("loader failure"); }
};

class FaultingJob : public AssetJob {
public:
    FaultingJob() : AssetJob("faults") {}
    void Load(ResourceManager&, AssetResult&) override { raise(SIGSEGV); }
};

AskAnswer AnswerNo(const char*, const char*, AskButtons) { return AskAnswer::kNo; }

// The crash report's lines go to the standard error stream, where the death
// test reads them.
void ToStandardError(const char* text) { QV_OS::WriteAll(2, text, std::strlen(text)); }

// Runs in the death test's child: the crash filter as the launcher installs
// it, a manager, and the job posted to its loader thread. The folders belong
// to the parent, which removes them (the child ends without clean-up).
void CrashLoaderWith(AssetJob* job, const std::string& dumpFolder, const std::string& dataFolder) {
    SetDumpFolder(dumpFolder.c_str(), false);
    SetAskUserFunction(&AnswerNo);
    SetDebuggerOutputFunction(&ToStandardError);
    InstallCrashFilter();
    ResourceManager manager;
    manager.Initialize(dataFolder, "");
    manager.PostAssetRequest(SharedPointer<AssetJob>(job), AssetCallback());
    qvtest::PumpUntil([] { QVThread::Current()->RunOnce(false, false); }, [] { return false; },
                      std::chrono::milliseconds(60000));
}

class LoaderThreadDeathTest : public ::testing::Test {
protected:
    // The child is a fork of this process, so it finds the folders made here.
    void SetUp() override {
#if defined(__SANITIZE_THREAD__)
        // ThreadSanitizer reports the crash filter's work inside the signal
        // handler and ends the process with its own exit code, not 3.
        GTEST_SKIP() << "the thread sanitizer ends a crashing process with its own exit code";
#endif
        GTEST_FLAG_SET(death_test_style, "fast");
    }
    qvtest::TempDir dumps;
    DataFolder data;
};

TEST_F(LoaderThreadDeathTest, AnExceptionOnTheLoaderThreadEndsTheProcessWithCode3) {
    EXPECT_EXIT(CrashLoaderWith(new ThrowingJob, dumps.Path(), data.Path()), ::testing::ExitedWithCode(3),
                "Uncaught exception: std::runtime_error: loader failure");
}

TEST_F(LoaderThreadDeathTest, AFaultOnTheLoaderThreadEndsTheProcessWithCode3) {
    EXPECT_EXIT(CrashLoaderWith(new FaultingJob, dumps.Path(), data.Path()), ::testing::ExitedWithCode(3),
                "Exception code: [0-9A-F]+ ");
}

}  // namespace
