// The patcher against the scripted patch server and HTTP servers with the
// sample game: whole runs in mode 2, the list's ways, failures of the
// session, mode 0, reconnection, the failure policy and validate-only.

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "Launcher/Patching/tests/PatcherTestSupport.h"
#include "Platform/QVCommon/libKal/QVOSFile.h"
#include "Platform/QVCommon/libLog/tests/LogTestSupport.h"
#include "Testing/Support/ScopedTimeSource.h"
#include "Testing/nginx/NginxServer.h"

namespace {

using patchertest::Crc;
using patchertest::PatcherFixture;
using patchertest::PumpUntil;
using patchertest::TestPatcher;
using qvtest::HttpFault;

class PatcherTest : public PatcherFixture {};

TEST_F(PatcherTest, ModeTwoFromAnOlderInstallAgainstNginxThenNothingToDo) {
    qvtest::TempDir work;
    qvtest::NginxServer nginx(tree.Path(), work.Path());
    ASSERT_TRUE(nginx.Start());
    ASSERT_TRUE(patchServer.SetListFromTree("en-US", tree.Path(), "LatestFileList.bin", nginx.Url(""), 2, 2));
    ASSERT_NE(Mismatches("Base", 2), "");

    ASSERT_TRUE(Run(*patcher, "Base"));
    EXPECT_EQ(patcher->failed, 0) << patcher->failCode;
    ASSERT_EQ(patcher->completed, 1);
    EXPECT_EQ(Mismatches("Base", 2), "");
    // Bin/Game, Data/readme.txt, Data/new.txt and Data/Base.wad changed;
    // Bin/Game.cfg and Data/credits.txt were current.
    EXPECT_EQ(patcher->filesAltered, 4u);
    EXPECT_EQ(patcher->Count("done "), 4);
    EXPECT_EQ(patcher->Count("skipped "), 2);
    EXPECT_GT(patcher->bytesDownloaded, 0u);
    EXPECT_GT(patcher->bytesSkipped, 0u);
    EXPECT_EQ(patcher->GetCurrentVersion(), 2u);
    EXPECT_EQ(patcher->GetState(), Patcher::PS_Stopped);
    ASSERT_EQ(patchServer.RequestCount("MSG_LATEST_FILE_LIST_V2"), 1u);
    DMLRecord request = patchServer.Requests()[0].fields;
    EXPECT_EQ(request["ListFileSize"].GetUInt(), 1u);
    EXPECT_EQ(request["Locale"].ToStr(), "en-US");

    // The list is loaded and every file is in the CRC cache: nothing is
    // queued, no server is asked.
    // A FileType 3 package's side file goes even though the package is left
    // alone.
    install.Write("Data/Base.wad.utd", std::string(16, '\0'));
    patcher->events.clear();
    ASSERT_TRUE(Run(*patcher, "Base"));
    EXPECT_EQ(patcher->completed, 2);
    EXPECT_EQ(patcher->filesAltered, 0u);
    EXPECT_EQ(patcher->Count("validated "), 6) << ::testing::PrintToString(patcher->events);
    EXPECT_FALSE(QV_OS::Exists(install.File("Data/Base.wad.utd").c_str()));
    EXPECT_EQ(patcher->Count("started "), 0);
    EXPECT_EQ(patcher->Count("skipped "), 0);
    EXPECT_EQ(patcher->Count("connected"), 0);
    EXPECT_EQ(patchServer.RequestCount("MSG_LATEST_FILE_LIST_V2"), 1u);
}

TEST_F(PatcherTest, TheListIsDownloadedOnlyWhenItChanged) {
    ASSERT_TRUE(Run(*patcher, "Base"));
    ASSERT_EQ(patcher->completed, 1);
    EXPECT_EQ(http.RequestCount("/LatestFileList.bin"), 1u);

    // A new patcher finds the list on disk current: {3, 10}, no download.
    CountedRef<TestPatcher> second = MakePatcher();
    ASSERT_TRUE(Run(*second, "Base"));
    EXPECT_EQ(second->completed, 1);
    EXPECT_EQ(http.RequestCount("/LatestFileList.bin"), 1u);
    EXPECT_EQ(second->filesAltered, 0u);
    // Every file was covered by the CRC cache: no file request at all.
    const size_t requests = http.RequestCount();

    // A changed list (build 3 of the description) is downloaded again.
    std::string error;
    ASSERT_TRUE(samplebuild::WriteServerTree(description, 3, tree.Path(), &catalogue, &error)) << error;
    ASSERT_TRUE(patchServer.SetListFromTree("en-US", tree.Path(), "LatestFileList.bin", http.Url(""), 3, 2));
    CountedRef<TestPatcher> third = MakePatcher();
    ASSERT_TRUE(Run(*third, "Base"));
    EXPECT_EQ(third->completed, 1);
    EXPECT_EQ(http.RequestCount("/LatestFileList.bin"), 2u);
    EXPECT_GT(http.RequestCount(), requests);
    EXPECT_EQ(Mismatches("Base", 3), "");
}

TEST_F(PatcherTest, SessionFailuresEndTheRunWithTheirCodes) {
    // A locale the server lacks: 19 without a download.
    {
        CountedRef<TestPatcher> p = MakePatcher();
        p->SetLocale("xx-XX");
        ASSERT_TRUE(Run(*p, "Base"));
        EXPECT_EQ(p->failCode, 19u);
        EXPECT_EQ(http.RequestCount(), 0u);
        EXPECT_EQ(p->stopped, 1);
    }
    // A refused port: 1.
    {
        uint16_t port = 0;
        {
            SessionServer gone;
            ASSERT_TRUE(gone.Start());
            port = gone.TcpPort();
        }
        CountedRef<TestPatcher> p = MakePatcher();
        ASSERT_TRUE(Run(*p, "Base", Patcher::kModeLatestListCache, port));
        EXPECT_EQ(p->failCode, 1u);
    }
    // A silent server: 2 after the reply time-out.
    {
        patchServer.SetSilent(true);
        Patcher::Timing timing;
        timing.replyTimeoutMs = 200;
        CountedRef<TestPatcher> p = MakePatcher(timing);
        ASSERT_TRUE(Run(*p, "Base"));
        EXPECT_EQ(p->failCode, 2u);
        EXPECT_EQ(p->stopped, 1);
        patchServer.SetSilent(false);
    }
}

}  // namespace
