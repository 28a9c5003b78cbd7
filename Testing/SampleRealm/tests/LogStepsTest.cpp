// The demo's step lines from the launchers' logs, and the follower that reads
// the two banks' logs while launchers start, write and copy them.

#include "Testing/SampleRealm/LogSteps.h"

#include "Testing/Support/TempDir.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

namespace samplerealm {
namespace {

const std::string kGame = "/realm/game";

// A launcher's log line as the launcher writes it.
std::string Logged(const std::string& text) { return "12/16/26 08:55:17 [STAT] CORE_PATCH_CLNT File.cpp 0001 " + text; }

// The first launcher of a road on a fresh install: it logs in, updates the
// launcher into the other bank and restarts from there.
std::vector<std::string> FirstLauncher(const std::string& game) {
    return {
    Logged("PatchClient::VerifyUser calling AuthenticateUser without retry logic with timeout=20000 number of tries=1"),
    Logged("Connecting to Login Server"),
    Logged("Lead copy the patch client files."),
    Logged("Start Patcher (PkgName: PatchClient)"),
    Logged("Start downloading " + game + "/PatchClient/BankB/ReleaseNotes.txt"),
    Logged("Done downloading  " + game + "/PatchClient/BankB/ReleaseNotes.txt"),
    Logged("Start downloading " + game + "/PatchClient/BankB/Skin.txt"),
    Logged("Skip downloading " + game + "/PatchClient/BankB/Skin.txt"),
    Logged("Launching patch client."),
    Logged(game + "/PatchClient/BankB/Gatehouse -r -u:4242 -p:*** -n:demo"),
    };
}

// The restarted launcher: it checks the login, the launcher and the game,
// patches the game and starts it.
std::vector<std::string> RestartedLauncher(const std::string& game) {
    return {
    Logged("PatchClient::VerifyUser calling ValidateUser without retry logic with timeout=20000 number of tries=1"),
    Logged("Start Patcher (PkgName: PatchClient)"),
    Logged("Patch the game."),
    Logged("Start Patcher (PkgName: Dyn)"),
    Logged("CPatchInterface::OnReportTotalProgressToUI() m_totalProgress=0."),
    Logged("Start downloading " + game + "/Data/Dyn.wad"),
    Logged("Done downloading  " + game + "/Data/Dyn.wad"),
    Logged("CPatchInterface::OnReportTotalProgressToUI() m_totalProgress=87."),
    Logged("Start downloading " + game + "/Bin/Game.dat"),
    Logged("Done downloading  " + game + "/Bin/Game.dat"),
    Logged("Patch completed."),
    Logged("Launching client in Windows mode"),
    Logged("Launching game client."),
    Logged("The launcher hides while the game starts."),
    };
}

// What the demo says of those two launchers' logs, as the stand-in's display
// says it.
const std::vector<std::string> kRoadSteps = {
    "Launcher started from PatchClient/BankA", "Logging in as demo", "Checking the launcher", "Updating the launcher",
    "  ReleaseNotes.txt done (total 0%)", "  1 file in 0.00 s", "Restarting from PatchClient/BankB",
    "Launcher started from PatchClient/BankB", "Checking the login of demo", "Checking the launcher",
    "Checking the game", "Patching the game", "  Data/Dyn.wad done (total 0%)", "  Bin/Game.dat done (total 87%)",
    "  2 files in 0.00 s", "Ready to play", "Pressing Play",
    "The game is starting: the launcher hides"};

std::vector<std::string> Take(LogSteps& steps, const std::string& bank, const std::vector<std::string>& lines,
                              double seconds) {
    std::vector<std::string> out;
    for (const std::string& line : lines) {
        const std::vector<std::string> said = steps.Take(bank, line, seconds);
        out.insert(out.end(), said.begin(), said.end());
    }
    return out;
}

std::string Text(const std::vector<std::string>& lines) {
    std::string text;
    for (const std::string& line : lines) text += line + "\n";
    return text;
}

TEST(LogStepsTest, TheLaunchersLogLinesReadAsTheDisplaysSteps) {
    LogSteps steps(kGame, "demo");
    std::vector<std::string> out = steps.Started("BankA", 0.0);
    for (const std::string& line : Take(steps, "BankA", FirstLauncher(kGame), 0.5)) out.push_back(line);
    for (const std::string& line : steps.Started("BankB", 1.0)) out.push_back(line);
    for (const std::string& line : Take(steps, "BankB", RestartedLauncher(kGame), 1.75)) out.push_back(line);
    for (const std::string& line : steps.Finish(2.0)) out.push_back(line);
    EXPECT_EQ(out, kRoadSteps) << Text(out);
}

TEST(LogStepsTest, AnErrorPageAndAnOpenDownloadAreSaid) {
    LogSteps steps(kGame, "demo");
    EXPECT_EQ(Take(steps, "BankA",
                   {Logged("CPatchInterface::OnDisplayErrorMessage() GotoPage(http://127.0.0.1:4000/error/110?message=110,19,)")},
                   1.0),
              std::vector<std::string>{"Error page: http://127.0.0.1:4000/error/110"});
    // A download step the road left open is closed with its time.
    Take(steps, "BankB", {Logged("Start downloading " + kGame + "/Bin/Game.dat")}, 2.0);
    Take(steps, "BankB", {Logged("Done downloading  " + kGame + "/Bin/Game.dat")}, 3.0);
    EXPECT_EQ(steps.Finish(4.5), std::vector<std::string>{"  1 file in 2.50 s"});
    EXPECT_TRUE(steps.Finish(5.0).empty());
}

class LogFollowerTest : public ::testing::Test {
protected:
    void SetUp() override {
        for (const char* bank : {"BankA", "BankB"}) {
            std::filesystem::create_directories(m_folder.File(std::string("game/PatchClient/") + bank));
        }
    }
    std::string Log(const std::string& bank) const { return "game/PatchClient/" + bank + "/Gatehouse.Log.txt"; }
    // A log written anew (as a launcher starts it, or a lead copy writes it).
    void Write(const std::string& bank, const std::vector<std::string>& lines) { m_folder.Write(Log(bank), Text(lines)); }
    void Append(const std::string& bank, const std::vector<std::string>& lines) {
        m_folder.Write(Log(bank), m_folder.Read(Log(bank)) + Text(lines));
    }
    std::vector<std::string> Read(LogFollower& follower, int launchersA, int launchersB) {
        return follower.Read({{"BankA", launchersA}, {"BankB", launchersB}}, 1.0);
    }

    qvtest::TempDir m_folder;
    const std::vector<std::string> m_first = FirstLauncher(m_folder.File("game"));
    const std::vector<std::string> m_restarted = RestartedLauncher(m_folder.File("game"));
};

// A road over a kept install: the logs hold an earlier road's lines, which
// are not this road's steps, also while the new launcher has not yet
// started its own log.
TEST_F(LogFollowerTest, AnEarlierRoadsLogIsNotReadAsThisRoads) {
    Write("BankB", m_restarted);
    Write("BankA", m_first);
    LogFollower follower(m_folder.File("game"), "demo");
    follower.Mark();
    EXPECT_TRUE(Read(follower, 0, 0).empty());
    // BankB's launcher is running but has not opened its log yet.
    EXPECT_TRUE(Read(follower, 0, 1).empty());
    Write("BankB", {m_restarted[0]});
    EXPECT_EQ(Read(follower, 0, 1),
              (std::vector<std::string>{"Launcher started from PatchClient/BankB", "Checking the login of demo"}));
    Append("BankB", {m_restarted[1]});
    EXPECT_EQ(Read(follower, 0, 1), std::vector<std::string>{"Checking the launcher"});
}

// The first road on a fresh install: BankA's launcher copies its bank (its
// log among the files) into BankB and restarts from there; BankB's launcher
// starts its own log and copies its bank back over BankA. Each line is said
// once, by the bank whose launcher wrote it.
TEST_F(LogFollowerTest, ALeadCopyOfTheOtherBanksLogIsNotReadAgain) {
    LogFollower follower(m_folder.File("game"), "demo");
    follower.Mark();
    std::vector<std::string> said;
    const auto read = [&](int a, int b) {
        for (const std::string& line : Read(follower, a, b)) said.push_back(line);
    };
    read(1, 0);
    Write("BankA", {m_first.begin(), m_first.begin() + 3});
    read(1, 0);
    // The lead copy: BankA's log so far, in BankB, where no launcher ran.
    m_folder.Write(Log("BankB"), m_folder.Read(Log("BankA")));
    read(1, 0);
    Append("BankA", {m_first.begin() + 3, m_first.end()});
    // BankB's launcher runs; its log is still the copy, then its own.
    read(1, 1);
    Write("BankB", {m_restarted.begin(), m_restarted.begin() + 2});
    read(1, 1);
    // Its lead copy writes its log over BankA's.
    m_folder.Write(Log("BankA"), m_folder.Read(Log("BankB")));
    read(1, 1);
    Append("BankB", {m_restarted.begin() + 2, m_restarted.end()});
    read(1, 1);
    for (const std::string& line : follower.Finish(2.0)) said.push_back(line);

    EXPECT_EQ(said, kRoadSteps) << Text(said);
}

// A line is said once it is whole: a launcher writes its log in pieces.
TEST_F(LogFollowerTest, ALineWrittenInPiecesIsSaidWhenWhole) {
    LogFollower follower(m_folder.File("game"), "demo");
    follower.Mark();
    const std::string line = m_first[0];
    m_folder.Write(Log("BankA"), line.substr(0, 40));
    EXPECT_EQ(Read(follower, 1, 0), std::vector<std::string>{"Launcher started from PatchClient/BankA"});
    m_folder.Write(Log("BankA"), line);
    EXPECT_TRUE(Read(follower, 1, 0).empty());
    m_folder.Write(Log("BankA"), line + "\n");
    EXPECT_EQ(Read(follower, 1, 0), std::vector<std::string>{"Logging in as demo"});
}

}  // namespace
}  // namespace samplerealm
