#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <climits>
#include <cstdlib>
#include <string>
#include <vector>

#include "Launcher/tests/GameLauncher.h"
#include "Launcher/tests/LauncherFixture.h"
#include "Platform/QVCommon/libKal/QVOS.h"
#include "Platform/QVCommon/libKal/QVOSFile.h"
#include "Platform/WinCompat/event/Event.h"
#include "Testing/HttpFaultServer/HttpFaultServer.h"
#include "Testing/Support/Lines.h"
#include "Testing/Support/ScopedTimeSource.h"
#include "Testing/Support/WaitFor.h"

namespace {

using launchertest::GameLauncher;
using launchertest::LauncherFixture;

class GameStartTest : public LauncherFixture {
protected:
    void SetUp() override {
        LauncherFixture::SetUp();
        m_eventName = "QVGameStartTest." + std::to_string(getpid());
        setenv("QV_STARTUP_EVENT", m_eventName.c_str(), 1);
        setenv("QV_GAMECLIENT_RECORD", m_game.File("client.txt").c_str(), 1);
        setenv("QV_REGISTRY_DIR", m_game.File("registry").c_str(), 1);
        ASSERT_EQ(QV_OS::MakeDirectories(m_game.File("Bin").c_str(), 0), 0);
        m_player = MakeLauncher(LaunchOptions());
        TakeRecord();
    }
    void TearDown() override {
        m_player.reset();
        unsetenv("QV_STARTUP_EVENT");
        unsetenv("QV_GAMECLIENT_RECORD");
        unsetenv("QV_GAMECLIENT_SIGNAL");
        unsetenv("QV_REGISTRY_DIR");
        LauncherFixture::TearDown();
    }

    std::unique_ptr<GameLauncher> MakeLauncher(const LaunchOptions& options) {
        auto launcher = std::make_unique<GameLauncher>(BankFolder() + "/Gatehouse", options);
        launcher->SetGameFolder(m_game.Path());
        return launcher;
    }
    // The stand-in client as the game's executable, without its executable
    // bit: the launcher sets it.
    void InstallClient() {
        ASSERT_EQ(QV_OS::CopyFile(QV_GAMECLIENT_STANDIN, m_game.File("Bin/Tamberlyn").c_str()), 0);
        ASSERT_EQ(chmod(m_game.File("Bin/Tamberlyn").c_str(), 0644), 0);
    }
    // Patching ends for user 12 with the language de.
    void Complete(GameLauncher& launcher, const std::string& commandLine = "") {
        launcher.OnPCCompleted(m_game.Path() + "/", m_game.Path() + "/Bin/", "Tamberlyn", commandLine, "de", 12,
                               "PK1", "Rowan");
    }
    // The log lines written by `function`, and the lines holding `text`.
    std::vector<std::string> LinesOf(const std::string& function) {
        std::vector<std::string> found;
        for (const std::string& line : m_log.Lines()) {
            if (line.find("|" + function + "|") != std::string::npos) found.push_back(line);
        }
        return found;
    }
    size_t LinesWith(const std::string& text) {
        size_t count = 0;
        for (const std::string& line : m_log.Lines()) count += line.find(text) != std::string::npos ? 1 : 0;
        return count;
    }
    bool Exists(const std::string& name) const { return access(m_game.File(name).c_str(), F_OK) == 0; }
    std::vector<std::string> ClientRecord() { return qvtest::Lines(m_game.Read("client.txt")); }
    static long long MillisecondsOf(const std::function<void()>& step) {
        const auto start = std::chrono::steady_clock::now();
        step();
        return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
    }

    std::string m_eventName;
    std::unique_ptr<GameLauncher> m_player;
};

TEST_F(GameStartTest, VerifyOSTable) {
    struct Case {
        int code;
        bool is64;
        uint32_t result;
        const char* log;
    };
    const Case cases[] = {
        {0, true, 0, nullptr},
        {1, true, 0, nullptr},
        {0, false, 152, "Client cannot run in a 32 bit Mac/Linux bottle"},
        {113, true, 0, nullptr},
        {113, false, 151, "Client cannot run on 32 bit version of OS 113"},
        {106, true, 150, "Unsupported OS 106"},
        {115, true, 150, "Unsupported OS 115"},
    };
    for (const Case& c : cases) {
        qvtest::ScopedOSVersion os(c.code);
        qvtest::ScopedWow64 wow(c.is64);
        EXPECT_EQ(m_player->VerifyOS(), c.result) << c.code << " " << c.is64;
        const std::vector<std::string> lines = LinesOf("CPatchInterface::VerifyOS");
        if (c.log == nullptr) {
            EXPECT_TRUE(lines.empty()) << c.code;
        } else {
            ASSERT_EQ(lines.size(), 1u) << c.code;
            EXPECT_NE(lines[0].find(c.log), std::string::npos) << lines[0];
        }
        m_log.Clear();
    }
}

TEST_F(GameStartTest, PackageListGetsEachNameOnceOnALineOfItsOwn) {
    const std::string six =
        "Equipment-WorldData\r\n_Shared-WorldData\r\nTamberCity-TC_Hub\r\nTamberCity-WorldData\r\n"
        "TamberCity-Interiors-TC_Provost_Tower\r\nTamberCity-Interiors-TC_Prioress_House\r\n";
    m_player->OnBeforePatchGame();
    m_player->OnBeforePatchGame();
    EXPECT_EQ(m_game.Read("LocalPackagesList.txt"), six);

    // A last line without its line end, and a name already there with LF only.
    m_game.Write("LocalPackagesList.txt", "1 Extra\n_Shared-WorldData\nMine");
    m_player->OnBeforePatchGame();
    EXPECT_EQ(m_game.Read("LocalPackagesList.txt"),
              "1 Extra\n_Shared-WorldData\nMine\r\nEquipment-WorldData\r\nTamberCity-TC_Hub\r\n"
              "TamberCity-WorldData\r\nTamberCity-Interiors-TC_Provost_Tower\r\n"
              "TamberCity-Interiors-TC_Prioress_House\r\n");

    // Validate-only runs leave the list alone.
    unlink(m_game.File("LocalPackagesList.txt").c_str());
    m_player->SetValidateOnly(true);
    m_player->OnBeforePatchGame();
    EXPECT_FALSE(Exists("LocalPackagesList.txt"));
}

TEST_F(GameStartTest, HousingObjectDataIsCopiedOnlyWhenMissing) {
    ASSERT_EQ(QV_OS::MakeDirectories(m_game.File("Data/GameData").c_str(), 0), 0);
    m_game.Write("Data/GameData/Housing-WorldData.wad", "housing");
    m_game.Write("Data/GameData/HousingObject-WorldData.ood", "old");
    m_player->OnBeforePatchGame();
    EXPECT_EQ(m_game.Read("Data/GameData/HousingObject-WorldData.wad"), "housing");
    EXPECT_FALSE(Exists("Data/GameData/HousingObject-WorldData.ood"));
    EXPECT_EQ(TakeRecord(), (std::vector<std::string>{"IFnReportFileProgress|HousingObject-WorldData.wad|0|1",
                                                      "IFnReportFileProgress|HousingObject-WorldData.wad|100|1"}));

    // Once there, the object data is kept.
    m_game.Write("Data/GameData/HousingObject-WorldData.wad", "patched");
    m_player->OnBeforePatchGame();
    EXPECT_EQ(m_game.Read("Data/GameData/HousingObject-WorldData.wad"), "patched");
    EXPECT_TRUE(TakeRecord().empty());
}

TEST_F(GameStartTest, CompletionBuildsTheArgumentVectorAndTheLoggedLine) {
    struct Case {
        std::string commandLine;
        std::vector<std::string> words;
    };
    const Case cases[] = {
        {"", {}},
        {"-windowed \"-skin Dark Blue\" -x", {"-windowed", "-skin Dark Blue", "-x"}},
    };
    for (const Case& c : cases) {
        m_log.Clear();
        Complete(*m_player, c.commandLine);
        std::vector<std::string> expected{m_game.Path() + "/Bin/Tamberlyn"};
        expected.insert(expected.end(), c.words.begin(), c.words.end());
        for (const char* word : {"-A", "de", "-PT", "0", "-U", "..12", "PK1", "Rowan"}) expected.push_back(word);
        EXPECT_EQ(m_player->GetGameArguments(), expected);
        EXPECT_EQ(m_player->GetGameFolder(), m_game.Path() + "/Bin/");
        EXPECT_TRUE(m_player->IsReadyToPlay());
    }
}

TEST_F(GameStartTest, FirstCompletionOfANewPlayerShowsThePatchCompletePage) {
    m_player->SetNeverRunGame(true);
    for (int run = 0; run < 2; ++run) {
        Complete(*m_player);
        const std::vector<std::string> record = TakeRecord();
        ASSERT_GE(record.size(), 2u) << run;
        EXPECT_EQ(record.front(), "IFnReportTotalProgress|100");
        EXPECT_EQ(record.back(), "IFnReadyToPlay");
        if (run == 0) {
            ASSERT_EQ(record.size(), 3u);
            EXPECT_EQ(record[1].rfind("IFnGotoPage|https://example.com/news/New/patchComplete?message=patchComplete,"
                                      "19,AcctStatus,NEW,IdType,I,Id,0,",
                                      0),
                      0u)
                << record[1];
            EXPECT_EQ(m_player->GetPageKind(), 3u);
        } else {
            // Ready already: no second page.
            EXPECT_EQ(record.size(), 2u);
        }
    }
}

TEST_F(GameStartTest, PlayStartsTheClientInBinAndQuitsOnceItSignals) {
    InstallClient();
    Complete(*m_player);
    TakeRecord();
    m_log.Clear();
    // The wait is far longer than the test may take: only the signal ends it.
    m_player->SetStartupWaitMs(600000);
    m_player->RunPlay();
    EXPECT_EQ(m_player->quits, 1);
    char bin[PATH_MAX];
    ASSERT_NE(realpath(m_game.File("Bin").c_str(), bin), nullptr);
    EXPECT_EQ(ClientRecord(), (std::vector<std::string>{
                                  "folder=" + std::string(bin),
                                  "arg=" + m_game.Path() + "/Bin/Tamberlyn",
                                  "arg=-A", "arg=de", "arg=-PT", "arg=0", "arg=-U", "arg=..12", "arg=PK1",
                                  "arg=Rowan",
                              }));
    EXPECT_EQ(LinesWith("Command: Command:: \"" + m_game.Path() + "/Bin/Tamberlyn\"   -PT 0 -U ..12 ***"), 1u);
    EXPECT_EQ(LinesWith("PK1"), 0u);
    EXPECT_EQ(TakeRecord(), (std::vector<std::string>{"IFnHideWindow", "IFnPostQuitMessage"}));
}

TEST_F(GameStartTest, ClientThatSignalsBeforeTheLauncherWaitsIsSeen) {
    InstallClient();
    Complete(*m_player);
    // The launcher hides its window only after the client has signalled.
    setenv("QV_GAMECLIENT_DONE", m_game.File("signalled").c_str(), 1);
    m_game.Write("script.txt", "hide-wait " + m_game.File("signalled") + "\n");
    m_player->SetStartupWaitMs(600000);
    m_player->RunPlay();
    unsetenv("QV_GAMECLIENT_DONE");
    EXPECT_EQ(m_player->quits, 1);
    EXPECT_TRUE(Exists("signalled"));
}

TEST_F(GameStartTest, PlayWaitsOutAClientThatNeverSignalsAndIgnoresAStalePost) {
    InstallClient();
    Complete(*m_player);
    setenv("QV_GAMECLIENT_SIGNAL", "0", 1);
    m_player->SetStartupWaitMs(300);
    struct Case {
        const char* name;
        bool stalePost;
    };
    for (const Case c : {Case{"silent client", false}, Case{"stale post of an earlier run", true}}) {
        // An earlier run's signal, left behind in the named semaphore.
        QVEventHandle earlier = c.stalePost ? CreateEventA(nullptr, FALSE, TRUE, m_eventName.c_str()) : nullptr;
        unlink(m_game.File("client.txt").c_str());
        const long long waited = MillisecondsOf([&] { m_player->RunPlay(); });
        EXPECT_GE(waited, 300) << c.name;
        EXPECT_TRUE(qvtest::WaitFor([&] { return ClientRecord().size() == 10; })) << c.name;
        if (earlier != nullptr) CloseHandle(earlier);
    }
    EXPECT_EQ(m_player->quits, 2);
}

TEST_F(GameStartTest, ClientThatCannotStartShowsError105AndStillQuits) {
    m_app.GetConfig().PatchErrorURL = "https://example.com/error/";
    Complete(*m_player);
    TakeRecord();
    m_player->SetStartupWaitMs(0);
    m_player->RunPlay();
    EXPECT_EQ(m_player->quits, 1);
    EXPECT_EQ(LinesWith("Fail to start Game Client process"), 1u);
    const std::vector<std::string> record = TakeRecord();
    ASSERT_EQ(record.size(), 4u);
    EXPECT_EQ(record[0], "IFnHomeButtonFocus");
    EXPECT_EQ(record[1].rfind("IFnGotoPage|https://example.com/error/105?message=105,19,", 0), 0u) << record[1];
    EXPECT_EQ(record[2], "IFnHideWindow");
    EXPECT_EQ(record[3], "IFnPostQuitMessage");
}

TEST_F(GameStartTest, PlayBeforeCompletionDoesNothing) {
    InstallClient();
    m_player->SetStartupWaitMs(0);
    m_player->RunPlay();
    EXPECT_EQ(m_player->quits, 0);
    EXPECT_TRUE(TakeRecord().empty());
    EXPECT_FALSE(Exists("client.txt"));
}

TEST_F(GameStartTest, SilentMetricsReportClosingBeforeAndPlayingAfterCompletion) {
    qvtest::TempDir served;
    qvtest::HttpFaultServer server(served.Path());
    ASSERT_TRUE(server.Start());
    m_app.GetConfig().SilentMetricsURL = server.Url("/metrics");
    InstallClient();
    m_player->SetNeverRunGame(true);
    m_player->SetStartupWaitMs(0);
    m_player->OnCloseNow();
    Complete(*m_player);
    m_player->RunPlay();
    // Once ready, closing reports nothing.
    m_player->OnCloseNow();
    ASSERT_TRUE(qvtest::WaitFor([&] { return server.RequestCount() >= 2; }));
    // The launcher did not wait for the client; it must be done writing its
    // record before the install's folder goes.
    EXPECT_TRUE(qvtest::WaitFor([&] { return ClientRecord().size() == 10; }));
    const std::vector<qvtest::HttpLoggedRequest> requests = server.Requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].requestLine.rfind("GET /metrics?message=UserClosed,19,AcctStatus,NEW,", 0), 0u)
        << requests[0].requestLine;
    EXPECT_EQ(requests[1].requestLine.rfind("GET /metrics?message=UserPlay,19,AcctStatus,NEW,", 0), 0u)
        << requests[1].requestLine;
}

}  // namespace
