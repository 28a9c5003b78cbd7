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

// Adds nothing to the shared fixture. GoogleTest builds a new one for each test, so a test starts
// with build 1 installed, build 2 offered and a patcher that has not run.
class PatcherTest : public PatcherFixture {};

// Runs the same patcher twice. The first run brings build 1 up to build 2 through nginx instead of
// the fixture's fault server; the second must find nothing to fetch.
TEST_F(PatcherTest, ModeTwoFromAnOlderInstallAgainstNginxThenNothingToDo) {
    qvtest::TempDir work;
    qvtest::NginxServer nginx(tree.Path(), work.Path());
    ASSERT_TRUE(nginx.Start());
    ASSERT_TRUE(patchServer.SetListFromTree("en-US", tree.Path(), "LatestFileList.bin", nginx.Url(""), 2, 2));
    // If the install already matched build 2, the empty result expected after the run would prove
    // nothing.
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
    // Count goes over the whole event list, so the first run's lines must go before the second run
    // is counted. The `completed` counter is not reset and therefore reaches 2.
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

// Uses three patchers on one install. The objects are new, so whatever spares the second one a
// download has to come from the disk.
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
            // The server is started to get a port and destroyed at the end of the inner scope,
            // which leaves a port number where nothing listens any more.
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

namespace {

// For four ways a list download can fail, checks that the patcher asks the patch server a second
// time, then gives up with the code of that failure and leaves the installed files alone.
TEST_F(PatcherTest, TheListRequestIsRepeatedOnceAfterAFailedDownload) {
    struct Case {
        const char* what;
        HttpFault fault;
        uint32_t code;
        std::string host;  // the list's host when not the test server's
    };
    // A label longer than 63 characters fails name resolution in the process
    // itself, so no query leaves the machine.
    const std::string unresolved = std::string(64, 'a') + ".invalid";
    // The fault in the last row is never installed, because a row with a host skips SetFault; its
    // failure comes from the name alone.
    const std::vector<Case> cases = {
        {"404: a failed open", HttpFault::Status(404), 13, ""},
        {"a cut body: a failed transfer", HttpFault::CutBody(10), 14, ""},
        {"a wrong length: a mismatch", HttpFault::WrongLength(100), 15, ""},
        {"a host that does not resolve", HttpFault::Status(200), 12, unresolved},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        http.ClearFaults();
        if (c.host.empty()) http.SetFault("/LatestFileList.bin", c.fault);
        ASSERT_TRUE(patchServer.SetListFromTree("en-US", tree.Path(), "LatestFileList.bin",
                                                c.host.empty() ? http.Url("") : "http://" + c.host + "/", 2, 2));
        // The server's request log grows over the cases, so the two requests of this run are found
        // by their offset: `before` is the first one, `before + 1` the repeat.
        const size_t before = patchServer.Requests().size();
        CountedRef<TestPatcher> p = MakePatcher();
        ASSERT_TRUE(Run(*p, "Base"));
        EXPECT_EQ(p->failCode, c.code);
        ASSERT_EQ(patchServer.Requests().size(), before + 2);
        for (size_t i = 0; i < 2; ++i) {
            DMLRecord request = patchServer.Requests()[before + i].fields;
            EXPECT_EQ(request["ListFileSize"].GetUInt(), i + 1);
        }
        EXPECT_EQ(Mismatches("Base", 1), "");  // the install is untouched
    }
    // Once the list comes, the run completes.
    http.ClearFaults();
    ASSERT_TRUE(patchServer.SetListFromTree("en-US", tree.Path(), "LatestFileList.bin", http.Url(""), 2, 2));
    ASSERT_TRUE(Run(*patcher, "Base"));
    EXPECT_EQ(patcher->completed, 1);
    EXPECT_EQ(Mismatches("Base", 2), "");
}

// A return value of 0 means accepted and 1 refused. A start is refused while a run is under way,
// and a stop once the patcher has stopped.
TEST_F(PatcherTest, StartAndStopOnlyInTheirStates) {
    patchServer.SetSilent(true);
    ASSERT_EQ(patcher->StartPatcher(2, "Base", Target().c_str(), data.Path().c_str(), "127.0.0.1", patchServer.Port(),
                                    0, 6, Cache().c_str()),
              0);
    {
        logtest::LogCapture log;
        EXPECT_EQ(patcher->StartPatcher(2, "Base", Target().c_str(), data.Path().c_str(), "127.0.0.1",
                                        patchServer.Port(), 0, 6, Cache().c_str()),
                  1);
        EXPECT_TRUE(log.Has("Start Patcher (PkgName: Base) - Wrong state 2"));
    }
    ASSERT_TRUE(PumpUntil([&] { return patchServer.Requests().size() == 1; }));
    EXPECT_EQ(patcher->GetState(), Patcher::PS_WaitFileList);
    EXPECT_EQ(patcher->StopPatcher(), 0);
    ASSERT_TRUE(PumpUntil([&] { return patcher->stopped == 1; }));
    EXPECT_EQ(patcher->GetState(), Patcher::PS_Stopped);
    EXPECT_EQ(patcher->failed, 0);
    EXPECT_EQ(patcher->StopPatcher(), 1);
    // A stop transition that reaches a stopped patcher changes nothing.
    patcher->PostTransition(Patcher::ACT_StopPatcher, Patcher::PS_Stopping);
    // Once the server has seen its session close, ten more passes give the posted transition time
    // to be handled. Without them the checks below could succeed simply because it had not run
    // yet.
    ASSERT_TRUE(PumpUntil([&] { return patchServer.Sessions().Latest()->IsClosed(); }));
    for (int i = 0; i < 10; ++i) patchertest::Pass();
    EXPECT_EQ(patcher->GetState(), Patcher::PS_Stopped);
    EXPECT_EQ(patcher->stopped, 1);
}

// Calls AppCloseConnection from inside the download-start callback, first for the list and later
// for the files. The data comes over HTTP, so the run has to carry on to the end.
TEST_F(PatcherTest, ACloseWhileTheListOrFilesDownloadDoesNotStopTheRun) {
    std::vector<uint32_t> closedIn;
    patcher->onDownloadStarted = [&] {
        const uint32_t state = patcher->GetState();
        if (state == Patcher::PS_ListDownloading || state == Patcher::PS_FilesDownloading) {
            closedIn.push_back(state);
            patcher->AppCloseConnection();
        }
    };
    ASSERT_TRUE(Run(*patcher, "Base"));
    EXPECT_EQ(patcher->completed, 1);
    EXPECT_EQ(patcher->failed, 0);
    EXPECT_EQ(Mismatches("Base", 2), "");
    ASSERT_FALSE(closedIn.empty());
    EXPECT_EQ(closedIn.front(), static_cast<uint32_t>(Patcher::PS_ListDownloading));
    EXPECT_EQ(closedIn.back(), static_cast<uint32_t>(Patcher::PS_FilesDownloading));
}

// Walks through the twelve reconnection attempts by moving the clock by hand, so 21.5 seconds of
// delays pass without real waiting.
TEST_F(PatcherTest, ReconnectionFollowsTheDelaysOnTheTestClock) {
    // The patcher's delays follow this clock, while PumpUntil measures real time; a delay that
    // never ends still makes the test fail instead of hanging.
    qvtest::ScopedTimeSource clock(100000);
    // 1000 is far above the 13 requests this run makes, so the server closes on every one of them.
    patchServer.CloseOnNextRequests(1000);
    CountedRef<TestPatcher> p = MakePatcher();
    logtest::LogCapture log;
    ASSERT_EQ(p->StartPatcher(2, "Base", Target().c_str(), data.Path().c_str(), "127.0.0.1", patchServer.Port(), 0, 6,
                              Cache().c_str()),
              0);
    // The delay doubles from 500 ms and stays at 2000 ms from the third attempt on.
    const uint32_t delays[12] = {500, 1000, 2000, 2000, 2000, 2000, 2000, 2000, 2000, 2000, 2000, 2000};
    for (uint32_t attempt = 0; attempt < 12; ++attempt) {
        SCOPED_TRACE(attempt);
        // For attempt 0 the line reads 500 ms with 11 retries remaining, for attempt 11 it reads
        // 2000 ms with 0. The remaining count makes the line unique; by the delay alone, a 2000 ms
        // line of an earlier attempt would satisfy the check.
        const std::string line = "Scheduling reconnection attempt in " + std::to_string(delays[attempt]) +
                                 " ms (retries remaining: " + std::to_string(11 - attempt) + ")";
        ASSERT_TRUE(PumpUntil([&] { return log.Has(line); }));
        const size_t requests = patchServer.Requests().size();
        // One millisecond short of the delay nothing happens.
        clock.Advance(delays[attempt] - 1);
        for (int i = 0; i < 20; ++i) patchertest::Pass();
        EXPECT_EQ(patchServer.Requests().size(), requests);
        clock.Advance(1);
        ASSERT_TRUE(PumpUntil([&] { return patchServer.Requests().size() == requests + 1; }));
    }
    ASSERT_TRUE(PumpUntil([&] { return p->stopped == 1; }));
    EXPECT_EQ(p->failCode, 3u);
    EXPECT_TRUE(log.Has("All 12 reconnection attempts to Patch Server have failed"));
    EXPECT_EQ(patchServer.Requests().size(), 13u);
}

// Calls the failure callback directly, without a download, to read the patcher's answers: 1
// resumes, 2 restarts, 0 gives the file up.
TEST_F(PatcherTest, FailurePolicyResumesRestartsThenFails) {
    // While the server stays silent no list arrives, so no real download mixes its own failures
    // into the count. The second half of the test relies on this too.
    patchServer.SetSilent(true);
    ASSERT_EQ(patcher->StartPatcher(2, "Base", Target().c_str(), data.Path().c_str(), "127.0.0.1", patchServer.Port(),
                                    0, 6, Cache().c_str()),
              0);
    ASSERT_TRUE(PumpUntil([&] { return patcher->GetState() == Patcher::PS_WaitFileList; }));
    std::vector<int> answers;
    // The arguments never change, so the changing answers come from a count the patcher keeps
    // itself: failures 1 to 6 resume, 7 to 12 restart, and the 13th ends the file and the run with
    // code 9.
    for (int i = 0; i < 13; ++i) {
        answers.push_back(patcher->OnFileDownloadFailed(QVHttpFileClient::kFailTransfer, "u", "t", 0, 1, 0, 1, 0, 0, 0));
    }
    EXPECT_EQ(answers, (std::vector<int>{1, 1, 1, 1, 1, 1, 2, 2, 2, 2, 2, 2, 0}));
    ASSERT_TRUE(PumpUntil([&] { return patcher->stopped == 1; }));
    EXPECT_EQ(patcher->failCode, 9u);
    EXPECT_EQ(patcher->Count("file failed t"), 13);

    // Disk full and file errors stop the file at once and fail the run when
    // everything is processed.
    for (const auto& [httpCode, code] : {std::pair<uint32_t, uint32_t>{QVHttpFileClient::kFailDiskFull, 17},
                                         std::pair<uint32_t, uint32_t>{QVHttpFileClient::kFailFile, 18}}) {
        CountedRef<TestPatcher> p = MakePatcher();
        ASSERT_EQ(p->StartPatcher(2, "Base", Target().c_str(), data.Path().c_str(), "127.0.0.1", patchServer.Port(), 0,
                                  6, Cache().c_str()),
                  0);
        ASSERT_TRUE(PumpUntil([&] { return p->GetState() == Patcher::PS_WaitFileList; }));
        // The first such failure is already answered with 0, where a transfer failure would get 1,
        // and no retry line is recorded.
        EXPECT_EQ(p->OnFileDownloadFailed(httpCode, "u", "t", 0, 1, 0, 0, 1, 0, 0), 0);
        EXPECT_EQ(p->Count("file failed"), 0);
        // Reports the end of the batch by hand. The patcher has kept the failure code until now
        // and fails the run with it.
        p->OnAllFilesProcessed();
        ASSERT_TRUE(PumpUntil([&] { return p->stopped == 1; }));
        EXPECT_EQ(p->failCode, code);
    }
}

// Puts a plain file where the folder Bin has to be, so that Bin/Game cannot be written.
TEST_F(PatcherTest, AFileWhereAFolderShouldBeIsAFileError) {
    ASSERT_EQ(std::remove(install.File("Bin/Game").c_str()), 0);
    ASSERT_EQ(std::remove(install.File("Bin/Game.cfg").c_str()), 0);
    ASSERT_EQ(QV_OS::RemoveDirectory(install.File("Bin").c_str()), 0);
    install.Write("Bin", "a file");
    ASSERT_TRUE(Run(*patcher, "Base"));
    EXPECT_EQ(patcher->failCode, 18u);
    EXPECT_EQ(install.Read("Bin"), "a file");
}

// Runs mode 0, in which the installed version comes from a version file, once per row. The server
// is asked only when that file holds four bytes with a non-zero version.
TEST_F(PatcherTest, ModeZeroAsOneTable) {
    struct Case {
        const char* what;
        const char* versionFile;  // null: none
        PatchServer::VersionReply reply;
        int code;                 // 0: completed
        uint32_t stored;          // the version file afterwards (kNoVersion: none)
        bool asked;
    };
    const std::string four("\x05\x00\x00\x00", 4);
    // The four bytes 05 00 00 00 are version 5, low byte first. A reply of version 9 moves the
    // stored version to 9, a reply of 0 means 5 is current, and the rejected replies leave 5 in
    // the file.
    const std::vector<Case> cases = {
        {"version 0", "\0\0\0\0", {}, 4, 0, false},
        {"no version file", nullptr, {}, 5, Patcher::kNoVersion, false},
        {"a short version file", "\x05\x00", {}, 5, Patcher::kNoVersion, false},
        {"another package", "\x05\x00\x00\x00", {"Other", 9, 0}, 6, 5, true},
        {"a non-zero FileType", "\x05\x00\x00\x00", {"", 9, 1}, 6, 5, true},
        {"an unsupported version", "\x05\x00\x00\x00", {"", 0xFFFFFFFF, 0}, 7, 5, true},
        {"the current version", "\x05\x00\x00\x00", {"", 0, 0}, 0, 5, true},
        {"a version step", "\x05\x00\x00\x00", {"", 9, 0}, 0, 9, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string path = Patcher::VersionFilePath("Base", Cache());
        // The rows share one install folder, so a version file left by the row before would
        // otherwise decide this one.
        std::remove(path.c_str());
        if (c.versionFile != nullptr) {
            // The length is passed explicitly because the bytes contain zeros: built from the
            // pointer alone, the string would end after the 05, or be empty for version 0.
            const size_t length = std::string(c.what) == "a short version file" ? 2 : 4;
            install.Write("PatchInfo/VER_Base.dat", std::string(c.versionFile, length));
        }
        patchServer.SetVersionReply(c.reply);
        const size_t before = patchServer.RequestCount("MSG_NEXT_VERSION");
        CountedRef<TestPatcher> p = MakePatcher();
        ASSERT_TRUE(Run(*p, "Base", Patcher::kModeVersionFile));
        EXPECT_EQ(p->failCode, static_cast<uint32_t>(c.code));
        EXPECT_EQ(p->completed, c.code == 0 ? 1 : 0);
        EXPECT_EQ(p->LoadVersion("Base"), c.stored);
        EXPECT_EQ(patchServer.RequestCount("MSG_NEXT_VERSION"), before + (c.asked ? 1 : 0));
        if (c.asked) {
            // The request carries Version 0: connecting zeroes the run's
            // versions before it is sent.
            DMLRecord request = patchServer.Requests().back().fields;
            EXPECT_EQ(request["Version"].GetUInt(), 0u);
            EXPECT_EQ(request["PkgName"].ToStr(), "Base");
        }
    }
}

}  // namespace

namespace {

uint64_t NoFreeSpace() { return 0; }

TEST_F(PatcherTest, AFullDiskEndsTheRunAtOnceWithTheOldFilesIntact) {
    QVHttpFileSession::SetFreeSpaceSource(&NoFreeSpace);
    // The result is kept and asserted only after the source is put back. The source is static, so
    // an ASSERT that left the test here would pass the full disk on to later tests.
    const bool ran = Run(*patcher, "Base");
    QVHttpFileSession::SetFreeSpaceSource(nullptr);
    ASSERT_TRUE(ran);
    EXPECT_EQ(patcher->failCode, 17u);
    EXPECT_EQ(patcher->Count("file failed"), 0);  // no retry
    EXPECT_EQ(Mismatches("Base", 1), "");  // every old file as it was
    // The same patcher must recover as soon as there is room again; the failed run may leave
    // nothing behind that blocks the next.
    ASSERT_TRUE(Run(*patcher, "Base"));
    EXPECT_EQ(Mismatches("Base", 2), "");
}

}  // namespace
