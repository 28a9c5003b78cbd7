/*
 * Drives a patcher from the test's own thread and turns what it reports into values a test can
 * check. The fixture fills the temporary folders, starts both servers and makes the patcher last.
 * Run then starts a run and turns the thread's loop until the stop callback raises `stopped`; on
 * the way the callbacks overridden in TestPatcher append to `events` and set the counters.
 * Mismatches compares the resulting install with a build. The patcher must be released before the
 * resources are shut down, which TearDown sees to.
 */
#pragma once
// What the patcher tests share: a patcher that records its owner callbacks,
// and a fixture with the sample game (build 1 installed, build 2 served over
// HTTP), the scripted patch server and the process's catalogue loaded from a
// copy of the message modules.

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "Core/Common/MessageManager/MessageManager.h"
#include "Core/Common/ResourceManagement/ResourceManager.h"
#include "Core/Common/Utility/Hash.h"
#include "Launcher/Patching/Patcher.h"
#include "Platform/QVCommon/libKal/QVThread.h"
#include "Testing/HttpFaultServer/HttpFaultServer.h"
#include "Testing/PatchServer/PatchServer.h"
#include "Testing/SampleBuild/SampleBuild.h"
#include "Testing/Support/TempDir.h"
#include "Testing/Support/WaitFor.h"

namespace patchertest {

// Nothing else turns this thread's loop while a test body runs, so work posted to it waits for
// such a pass.
inline void Pass() { QVThread::Current()->RunOnce(false, false); }

// Looks at the condition before the first pass, so one that already holds costs none. The time
// limit is real time and is checked between passes; it does not cut a pass short.
inline bool PumpUntil(const std::function<bool()>& condition,
                      std::chrono::milliseconds timeout = qvtest::kDefaultTimeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        Pass();
    }
    return true;
}

inline uint32_t Crc(const std::string& bytes) { return Crc32Update(bytes.data(), bytes.size(), 0); }

// A patcher that records its owner callbacks as short lines.
class TestPatcher : public Patcher {
public:
    using Patcher::Patcher;
    // Stops the client while this class's members still exist. The overrides below write to
    // `events` and call the hooks, and both are gone once this destructor has finished.
    ~TestPatcher() override { QVHttpFileClient::Stop(); }

    std::vector<std::string> events;
    // `stopped`, `completed` and `failed` add up over the runs of one patcher, while `failCode`,
    // `filesAltered` and the byte counts keep the last value reported.
    int stopped = 0;
    int completed = 0;
    int failed = 0;
    uint32_t failCode = 0;
    uint32_t filesAltered = 0;
    uint64_t bytesDownloaded = 0;
    uint64_t bytesSkipped = 0;
    std::vector<uint32_t> states;  // the state at each callback that connects or disconnects
    std::function<void()> onConnected;

    // How often an event of that name came.
    int Count(const std::string& prefix) const {
        int count = 0;
        // Matches at the start of the line only, so "connected" does not count "disconnected".
        // With its trailing space, "validated " does not count "validate completed" either.
        for (const std::string& e : events) count += e.compare(0, prefix.size(), prefix) == 0 ? 1 : 0;
        return count;
    }

    using Patcher::AppCloseConnection;
    using Patcher::OnAllFilesProcessed;
    using Patcher::OnFileDownloadFailed;
    using Patcher::PostTransition;
    using Patcher::SetSegmentRequest;

    std::function<void()> onListReady;
    std::function<void()> onFileStarted;
    // Any download's start, the list's included.
    std::function<void()> onDownloadStarted;

protected:
    // Unlike the other overrides this one calls the base, and it does so first, so a hook that
    // reads the state or closes the connection acts after the patcher's own handling.
    void OnFileDownloadStarted(const char* source, const char* target, uint32_t nameHash) override {
        Patcher::OnFileDownloadStarted(source, target, nameHash);
        if (onDownloadStarted) onDownloadStarted();
    }
    void OnPatchServerConnected() override {
        events.push_back("connected");
        if (onConnected) onConnected();
    }
    void OnPatchServerDisconnected() override { events.push_back("disconnected"); }
    void OnLatestFileListReady() override {
        events.push_back("list ready");
        if (onListReady) onListReady();
    }
    void OnPatchFileValidated(const char* path) override { events.push_back(std::string("validated ") + path); }
    void OnPatchFileStarted(const char* path) override {
        events.push_back(std::string("started ") + path);
        if (onFileStarted) onFileStarted();
    }
    void OnPatchFileSkipped(const char* path) override { events.push_back(std::string("skipped ") + path); }
    void OnPatchFileDone(const char* path) override { events.push_back(std::string("done ") + path); }
    void OnPatchFileFailed(const char* path, uint32_t retries) override {
        events.push_back(std::string("file failed ") + path + " " + std::to_string(retries));
    }
    void OnPatchCompleted(uint32_t files, uint64_t downloaded, uint64_t skipped) override {
        events.push_back("completed " + std::to_string(files));
        ++completed;
        filesAltered = files;
        bytesDownloaded = downloaded;
        bytesSkipped = skipped;
    }
    void OnPatchFailed(uint32_t code, uint64_t, uint64_t) override {
        events.push_back("failed " + std::to_string(code));
        ++failed;
        failCode = code;
    }
    void OnPatchValidateOnlyCompleted() override { events.push_back("validate completed"); }
    void OnPatchValidateOnlyFailed(uint32_t code) override { events.push_back("validate failed " + std::to_string(code)); }
    void OnPatcherStopped() override {
        events.push_back("stopped");
        ++stopped;
    }
};

// The sample game: build 1 installed in `install`, build 2 in `tree`,
// served by the fault server (request log) and described by the patch
// server for locale "en-US".
class PatcherFixture : public ::testing::Test {
protected:
    // The order matters: the resource manager needs the copied modules, the server tree needs the
    // loaded catalogue, and the list needs the URL of the running HTTP server. An ASSERT that
    // fails ends SetUp, and GoogleTest then skips the test body but still calls TearDown.
    void SetUp() override {
        for (const char* module : {"BaseMessages", "ExtendedBaseMessages", "LoginMessages", "PatchMessages"}) {
            const std::string name = std::string(module) + ".xml";
            data.Write(name, ReadWhole(std::string(QV_MESSAGE_MODULES) + "/" + name));
        }
        ASSERT_TRUE(resources.Initialize(data.Path() + "/", data.Path() + "/"));
        std::string error;
        if (DescriptionText().empty()) {
            ASSERT_TRUE(samplebuild::ReadDescription(QV_SAMPLE_DESCRIPTION, description, &error)) << error;
        } else {
            ASSERT_TRUE(samplebuild::ParseDescription(DescriptionText(), description, &error)) << error;
        }
        ASSERT_TRUE(catalogue.LoadMessageModule("ExtendedBaseMessages"));
        ASSERT_TRUE(samplebuild::WriteServerTree(description, 2, tree.Path(), &catalogue, &error)) << error;
        ASSERT_TRUE(samplebuild::WriteInstall(description, 1, install.Path(), &error)) << error;
        ASSERT_TRUE(http.Start());
        ASSERT_TRUE(patchServer.Start());
        ASSERT_TRUE(patchServer.SetListFromTree("en-US", tree.Path(), "LatestFileList.bin", http.Url(""), 2, 2));
        patcher = MakePatcher();
    }
    void TearDown() override {
        patcher.Reset();
        // This pass lets work the patcher left on the thread run while the resources are still
        // there.
        Pass();
        resources.Shutdown();
        SetService2MessageTypes(0, 0, 0);
    }

    static std::string ReadWhole(const std::string& path);
    // A description of the test's own; empty: the sample game.
    virtual std::string DescriptionText() const { return ""; }

    CountedRef<TestPatcher> MakePatcher(const Patcher::Timing& timing = Patcher::Timing()) {
        CountedRef<TestPatcher> made(new TestPatcher(1, timing));
        made->SetLocale("en-US");
        return made;
    }
    std::string Target() const { return install.Path() + "/"; }
    std::string Cache() const { return install.Path() + "/PatchInfo"; }

    // Starts a run of `package` and waits until the patcher stopped.
    bool Run(TestPatcher& p, const std::string& package, uint32_t mode = Patcher::kModeLatestListCache,
             uint16_t port = 0) {
        // Comparing with the count from before lets a patcher run again. True means that it
        // stopped, not that it succeeded; false means that StartPatcher refused or 30 seconds
        // passed.
        const int before = p.stopped;
        if (p.StartPatcher(mode, package.c_str(), Target().c_str(), data.Path().c_str(), "127.0.0.1",
                           port != 0 ? port : patchServer.Port(), 0, 6, Cache().c_str()) != 0) {
            return false;
        }
        return PumpUntil([&] { return p.stopped > before; }, std::chrono::milliseconds(30000));
    }

    // The files of a package at a build whose bytes in the install differ
    // from the build's ("" when none).
    std::string Mismatches(const std::string& package, uint32_t build) const {
        std::string out;
        // A file is looked up under tarFileName, or under srcFileName when that is empty. A
        // different size or CRC adds the name and a space, as in "Bin/Game "; files in the install
        // that the build does not list go unnoticed.
        for (const samplebuild::BuiltFile& file : samplebuild::BuildFiles(description, build)) {
            if (file.package != package) continue;
            const std::string name = file.tarFileName.empty() ? file.srcFileName : file.tarFileName;
            const std::string bytes = install.Read(name);
            if (bytes.size() != file.bytes.size() || Crc(bytes) != file.crc) out += name + " ";
        }
        return out;
    }

    qvtest::TempDir data;
    qvtest::TempDir tree;
    qvtest::TempDir install;
    ResourceManager resources;
    MessageManager catalogue;  // the process's
    samplebuild::Description description;
    // Needs `tree` declared above it for its path. Members are destroyed from the bottom up, so
    // the patcher goes before the servers and these before their folders.
    qvtest::HttpFaultServer http{tree.Path()};
    PatchServer patchServer{QV_MESSAGE_MODULES};
    CountedRef<TestPatcher> patcher;
};

inline std::string PatcherFixture::ReadWhole(const std::string& path) {
    std::string bytes;
    // A file that cannot be opened gives an empty string and no error, so SetUp would go on and
    // write an empty copy of the module.
    if (FILE* file = std::fopen(path.c_str(), "rb")) {
        char buffer[65536];
        size_t count = 0;
        while ((count = std::fread(buffer, 1, sizeof buffer, file)) > 0) bytes.append(buffer, count);
        std::fclose(file);
    }
    return bytes;
}

}  // namespace patchertest
