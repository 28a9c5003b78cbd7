/*
 * Drives a patch client through its state machine and checks what comes out: callbacks, log lines,
 * copied files, the start file and its registry value. A recording subclass turns callbacks into
 * lines of text, so a whole run is compared as a list of strings. The table tests check the
 * mapping functions on their own; the first fixture forces states and calls the batch callbacks by
 * hand against a local login server; the second lets the batch patcher work against local patch
 * and file servers. Events wait in a queue, so a test must pump the loop before it reads the state
 * or the record. Teardown closes the login client and the batch patcher before the client goes.
 */
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "Core/Common/MessageManager/tests/MessageTestSupport.h"
#include "Launcher/LaunchOptions.h"
#include "Launcher/PatchClientBC.h"
#include "Launcher/PatchClientConfig.h"
#include "Launcher/tests/LogCapture.h"
#include "Testing/Support/RefusedPort.h"
#include "Platform/QVCommon/libKal/QVOS.h"
#include "Platform/QVCommon/libKal/QVOSFile.h"
#include "Platform/QVCommon/libKal/QVTempFile.h"
#include "Platform/QVCommon/libKal/QVProcess.h"
#include "Platform/QVCommon/libLog/Log.h"
#include "Platform/QVNetwork/libSession/tests/SessionTestSupport.h"
#include "Platform/WinCompat/registry/Registry.h"
#include "Testing/HttpFaultServer/HttpFaultServer.h"
#include "Testing/LoginServer/LoginServer.h"
#include "Testing/PatchServer/PatchServer.h"
#include "Testing/SampleBuild/SampleBuild.h"
#include "Testing/Support/Lines.h"
#include "Testing/Support/ScopedTimeSource.h"
#include "Testing/Support/TempDir.h"
#include "Testing/Support/Tree.h"
#include "Testing/Support/WaitFor.h"

namespace {

using qvtest::RefusedPort;

using launchertest::LogCapture;
using sessiontest::Pass;
using sessiontest::PumpUntil;

// The recording stand-in of the launcher program: its folder and arguments,
// one a line, written whole into $QV_RESTART_RECORD.
constexpr char kStandInScript[] =
    "#!/bin/sh\n"
    "{ pwd; for a in \"$@\"; do printf '%s\\n' \"$a\"; done; printf 'env=%s\\n' \"$QV_PASS_KEY\"; } > \"$QV_RESTART_RECORD.part\"\n"
    "mv \"$QV_RESTART_RECORD.part\" \"$QV_RESTART_RECORD\"\n";

// A patch client whose callbacks and batch steps only record.
class TestClient : public PatchClientBC {
public:
    using PatchClientBC::PatchClientBC;
    using PatchClient::RestartFromBank;
    using PatchClient::SetState;

    // Puts the machine in `state` without a callback.
    void Enter(PatchClientState state) { m_state = state; }

    // Gives lines such as "State(ST_Ready)". EveryEventInEveryState picks state changes out by the
    // "State(" prefix, so the format here and the check there must change together.
    void OnPCStateChange(PatchClientState state) override {
        record.push_back(std::string("State(") + patch_client::StateName(state) + ")");
    }
    // With realRestart set, the base class's restart runs and starts a program; otherwise just the
    // target path is kept and the user's values are dropped from the record.
    void OnPCNeedRestart(const std::string& gameFolder, const std::string& bankFolder,
                         const std::string& executableName, uint64_t userId, const std::string& passKey,
                         const std::string& userName) override {
        if (realRestart) {
            PatchClientBC::OnPCNeedRestart(gameFolder, bankFolder, executableName, userId, passKey, userName);
            return;
        }
        // The bank folder ends in a slash, so plain joining gives a path such as
        // ".../BankA/Gatehouse".
        record.push_back("NeedRestart(" + bankFolder + executableName + ")");
    }
    void OnBeforePatchGame() override { record.push_back("OnBeforePatchGame"); }
    void OnGamePatched() override { record.push_back("OnGamePatched"); }
    // Joins the arguments with commas in parameter order. A run that had no login leaves its last
    // three as "0,," because the user id is 0 and the pass key and name are empty.
    void OnPCCompleted(const std::string& baseFolder, const std::string& binFolder, const std::string& gameExecutable,
                       const std::string& commandLine, const std::string& language, uint64_t userId,
                       const std::string& passKey, const std::string& userName) override {
        record.push_back("Completed(" + baseFolder + "," + binFolder + "," + gameExecutable + "," + commandLine +
                         "," + language + "," + std::to_string(userId) + "," + passKey + "," + userName + ")");
    }
    // The "Error(" prefix is also what Ended looks for in the runs with the batch patcher, so it
    // must stay at the start of the line.
    void OnDisplayErrorMessage(uint32_t code, uint32_t detailNumber, const std::string& detailText) override {
        record.push_back("Error(" + std::to_string(code) + "," + std::to_string(detailNumber) + "," + detailText +
                         ")");
    }
    // Records and returns, so the test goes on after a quit and can check the lines around it.
    void Quit() override { record.push_back("Quit"); }
    void ShowLoginControls() override { record.push_back("ShowLoginControls"); }
    void ShowProgressControls() override { record.push_back("ShowProgressControls"); }
    void OnReportPatchingStateToUI(uint32_t state) override {
        record.push_back("PatchingState(" + std::to_string(state) + ")");
    }
    void OnReportTotalProgressToUI(uint32_t percent) override {
        record.push_back("TotalProgress(" + std::to_string(percent) + ")");
    }
    // Zero lets the game patch go on. Another value stops it and comes back as the error code
    // shown: 151 here ends in "Error(151,0,)".
    uint32_t VerifyOS() override { return osResult; }

    // The batch patcher's part: the steps record, and a started run takes
    // its state as the patching steps do; with realBatch the batch patcher
    // runs.
    void PatchLead() override {
        if (realBatch) {
            PatchClient::PatchLead();
            return;
        }
        record.push_back("PatchLead");
        // The step is recorded before the state changes, which fixes the order "PatchLead",
        // "State(ST_LeadPatching)" in the expected lists.
        SetState(ST_LeadPatching);
    }
    void PatchGame() override {
        // A nonzero osResult goes to the real step even without realBatch, because the system
        // check is made in there; the recording branch below would pass it by.
        if (osResult != 0 || realBatch) {
            PatchClient::PatchGame();
            return;
        }
        record.push_back("PatchGame");
        SetState(ST_GamePatching);
    }
    // Without realBatch a test sets the answer itself, which lets it hold the machine in
    // ST_UserStopping for as long as it needs.
    bool PatcherStopping() const override { return realBatch ? PatchClient::PatcherStopping() : patcherStopping; }
    void StopPatcher() override {
        if (realBatch) {
            PatchClient::StopPatcher();
            return;
        }
        record.push_back("StopPatcher");
    }

    // Swaps the record out, so a call returns what came in since the previous one and leaves the
    // record empty. Checks that follow one another in a test rely on this.
    std::vector<std::string> Take() {
        std::vector<std::string> taken;
        taken.swap(record);
        return taken;
    }

    // Public so that Ended can look at a run in progress without emptying it through Take.
    std::vector<std::string> record;
    // Set it after the client is initialised and before the restart. The other bank then needs a
    // program that can start, unless the test expects error 103.
    bool realRestart = false;
    // Hands the lead patch, the game patch and the stopping of the patcher to PatchClient. The
    // patch server settings must then point at something that answers, or the run ends in an
    // error.
    bool realBatch = false;
    bool patcherStopping = false;
    // What VerifyOS returns; it also steers PatchGame above.
    uint32_t osResult = 0;
};

// Holds one client at a time with the folders, settings and login server it runs on. The game
// folder, the registry folder and the message data are separate temporary folders, so a test can
// break one and leave the others whole.
class PatchClientTest : public ::testing::Test {
protected:
    void SetUp() override {
        for (const std::string& module : msgtest::LoginClientModules()) {
            data.Write(module + ".xml", msgtest::ReadModule(module));
        }
        ::setenv("QV_REGISTRY_DIR", registry.Path().c_str(), 1);
        ::setenv("QV_RESTART_RECORD", game.File("restart.txt").c_str(), 1);
        // The server is started first because its port is read from it just below.
        ASSERT_TRUE(server.Start());
        config.LoginHostname = "127.0.0.1";
        config.LoginPort = server.Port();
        // The folder is given with its trailing slash.
        config.PatchClientDataDir = data.Path() + "/";
        config.GameClientExecutable = "Bin/Tamberlyn.exe";
        config.CommandLine = "-fast";
        // The expected "Completed" lines carry en-US, not this value, so do not take the language
        // handed to the game for a plain copy of this setting.
        config.Locale = "en-GB";
        config.AppStartRegistryKey = "AppStart";
    }
    // The order matters: both sides are closed, the loop runs twice while the client still exists,
    // and then the client is destroyed. The environment is put back last, so that nothing of this
    // test's folders reaches the next one.
    void TearDown() override {
        // The pointer is null when a test has already reset it or when the set-up stopped before a
        // client was made.
        if (client) {
            client->GetLoginClient().Close(true);
            client->GetBatchPatcher().Close(true);
            Pass();
            Pass();
        }
        client.reset();
        // A free function sets these, so the values would outlast the fixture; they go back to
        // zero for the next test.
        SetService2MessageTypes(0, 0, 0);
        ::unsetenv("QV_REGISTRY_DIR");
        ::unsetenv("QV_RESTART_RECORD");
    }

    // A launcher installed in the bank `bank` under `program`, initialised.
    TestClient& Install(const std::string& bank = "BankB", const std::string& program = "Gatehouse",
                        bool restartWithoutLeadPatch = false, bool continueAfterLeadChange = false) {
        // The path alone decides which bank is the running one: "PatchClient/BankB/Gatehouse"
        // makes BankB the running bank and BankA the other one.
        const std::string path = game.Write("PatchClient/" + bank + "/" + program, kStandInScript);
        game.Write("PatchClient/" + bank + "/web/en-US/default.html", "<html/>");
        // A second call in the same test builds the new client first and then destroys the old
        // one, so a reference from the earlier call is dead afterwards.
        client = std::make_unique<TestClient>(false, path);
        LaunchOptions options;
        // Without this the start ends in error 100 before the program path is looked at.
        options.restarted = true;
        options.restartWithoutLeadPatch = restartWithoutLeadPatch;
        options.continueAfterLeadChange = continueAfterLeadChange;
        client->InitializePatchClient("AppStart", options);
        // Take also empties the record here, so a test that calls Install begins with no lines
        // left over from the start.
        EXPECT_EQ(client->Take(), (std::vector<std::string>{"State(ST_Ready)"}));
        return *client;
    }
    // Passes of the loop until the machine's queue is empty: each step
    // posts at most one event, and no chain is longer than ten.
    void Settle() {
        // A fixed number of passes with no condition. It drains queued events but does not wait
        // for a server's reply; PumpUntil is for that.
        for (int i = 0; i < 10; ++i) Pass();
    }
    // Matches a part of a line among those kept since the last log.Clear. A test that runs several
    // cases has to clear the log in between, or an earlier case's line would satisfy it.
    bool Logged(const std::string& text) {
        for (const std::string& line : log.Lines()) {
            if (line.find(text) != std::string::npos) return true;
        }
        return false;
    }
    // Reads the start command back from the registry. A missing key, a failed query and a value
    // that is not a string all give an empty result, so a test cannot tell them apart from here.
    std::string RegistryValue() {
        HKEY key = nullptr;
        if (RegOpenKeyExA(HKEY_CURRENT_USER, PatchClientBC::kStarterKey, 0, KEY_READ, &key) != ERROR_SUCCESS) return "";
        char value[600] = {};
        DWORD size = sizeof(value);
        DWORD type = 0;
        const LONG result = RegQueryValueExA(key, "AppStart", nullptr, &type, reinterpret_cast<BYTE*>(value), &size);
        RegCloseKey(key);
        // The length comes from the stored size, which counts the terminating zero byte. That is
        // why the callers compare with the command plus '\0'.
        return result == ERROR_SUCCESS && type == REG_SZ ? std::string(value, size) : "";
    }
    // Registers a login with the server and returns it, so that the test can log in with the same
    // name and password. The password follows from the id: id 31 gives "pw-31". Unless a script is
    // passed, the server's script is a single successful login.
    LoginServer::Account Account(const std::string& name, uint64_t userId, bool paying,
                                 std::vector<LoginServer::Step> script = {{LoginServer::Action::kSuccess, ""}}) {
        LoginServer::Account account;
        account.name = name;
        account.password = "pw-" + std::to_string(userId);
        account.userId = userId;
        account.paying = paying;
        account.script = std::move(script);
        server.AddAccount(account);
        return account;
    }

    msgtest::IgnoreAssertions ignore;
    LogCapture log;
    qvtest::TempDir data;
    qvtest::TempDir registry;
    qvtest::TempDir game;
    // Tests that need other servers change this before they make the client.
    PatchClientConfig config;
    LoginServer server{QV_MESSAGE_MODULES};
    // A test's clock, when it sets one: it outlives the client, whose
    // resource manager's loader thread reads it until the client ends.
    std::optional<qvtest::ScopedTimeSource> clock;
    // Declared last, so it would be destroyed first, before the folders, clock and server that it
    // uses.
    std::unique_ptr<TestClient> client;
};

TEST(PatchClientTables, LoginReasonsAndBatchFailuresMapToTheirCodes) {
    // Pairs of login reason and error code. Reason 17 gives 0, meaning that no error is shown.
    // Reason 14 is left out here and runs in EdgeCasesOfARun, where it lets the patching go on and
    // ends in 132. Numbers without a code of their own, such as 0, 20 and 99, give 106.
    const uint32_t loginCodes[][2] = {
        {1, 143},  {2, 144},  {3, 145},  {4, 146},  {5, 108},  {6, 109},  {7, 129},  {8, 110},
        {9, 111},  {10, 130}, {11, 131}, {12, 133}, {13, 134}, {15, 136}, {16, 137}, {17, 0},
        {18, 142}, {19, 149}, {0, 106},  {20, 106}, {99, 106},
    };
    for (const auto& pair : loginCodes) {
        EXPECT_EQ(patch_client::LoginFailureCode(pair[0]), pair[1]) << "reason " << pair[0];
    }
    // Pairs of batch failure and error code. Failures 2 and 6 share 120, while 0, 4, 5, 7 and 21
    // have no code of their own and give 128.
    const uint32_t batchCodes[][2] = {
        {1, 119},  {2, 120},  {3, 121},  {6, 120},  {8, 122},  {9, 123},  {10, 124}, {11, 125}, {12, 138},
        {13, 139}, {14, 140}, {15, 141}, {16, 127}, {17, 112}, {18, 115}, {19, 135}, {20, 153}, {0, 128},
        {4, 128},  {5, 128},  {7, 128},  {21, 128},
    };
    for (const auto& pair : batchCodes) {
        EXPECT_EQ(patch_client::BatchFailureCode(pair[0]), pair[1]) << "failure " << pair[0];
    }
}

TEST(PatchClientTables, LeadCopyErrorsMapToTheirCodesAndTexts) {
    // Five different errors share code 112 and a single text. An error without its own row in the
    // mapping gives 116 and has its number put into the text: 3 becomes "Code 3l.", with the
    // letter after the number as part of the expected text.
    const struct {
        uint32_t error;
        uint32_t code;
        const char* text;
    } cases[] = {
        {5, 113, "Fail to lead copy: ERROR_ACCESS_DENIED"},
        {8, 112, "Fail to lead copy: ERROR_OUTOFMEMORY/DISK."},
        {14, 112, "Fail to lead copy: ERROR_OUTOFMEMORY/DISK."},
        {39, 112, "Fail to lead copy: ERROR_OUTOFMEMORY/DISK."},
        {112, 112, "Fail to lead copy: ERROR_OUTOFMEMORY/DISK."},
        {0x80030070, 112, "Fail to lead copy: ERROR_OUTOFMEMORY/DISK."},
        {32, 115, "Fail to lead copy: ERROR_SHARING_VIOLATION."},
        {266, 114, "Fail to lead copy: ERROR_CANNOT_COPY."},
        {3, 116, "Fail to lead copy: Code 3l."},
        {0, 116, "Fail to lead copy: Code 0l."},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(patch_client::LeadCopyErrorCode(c.error), c.code) << c.error;
        EXPECT_EQ(patch_client::LeadCopyErrorText(c.error), c.text) << c.error;
    }
}

TEST(PatchClientTables, ProgramPathsSplitIntoGameBankAndProgram) {
    // The game folder keeps its last separator, and both kinds of slash are accepted. Something
    // must stand before "PatchClient", if only a slash: "/PatchClient/BankA/Gatehouse" splits with
    // the game folder "/", while the same path without its first slash is refused. An empty bank
    // or program name is refused too.
    const struct {
        const char* path;
        bool ok;
        const char* game;
        const char* bank;
        const char* program;
        // 0 for BankA and 1 for BankB, whatever the case. A folder such as BankA2 still splits,
        // and gets -1 here; refusing it is left to the client's start.
        int bankIndex;
    } cases[] = {
        {"/g/PatchClient/BankA/Gatehouse", true, "/g/", "BankA", "Gatehouse", 0},
        {"/g/h/PatchClient/bankb/Gatehouse", true, "/g/h/", "bankb", "Gatehouse", 1},
        {"C:\\Game\\PatchClient\\BANKA\\PatchClientUI.exe", true, "C:\\Game\\", "BANKA", "PatchClientUI.exe", 0},
        {"/g/PatchClient/BankC/Gatehouse", true, "/g/", "BankC", "Gatehouse", -1},
        {"/g/PatchClient/BankA2/Gatehouse", true, "/g/", "BankA2", "Gatehouse", -1},
        {"/g/PatchClient/BankA/", false, "", "", "", -1},
        {"/g/PatchClient//Gatehouse", false, "", "", "", -1},
        {"/PatchClient/BankA/Gatehouse", true, "/", "BankA", "Gatehouse", 0},
        {"PatchClient/BankA/Gatehouse", false, "", "", "", -1},
        {"Gatehouse", false, "", "", "", -1},
        {"", false, "", "", "", -1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        patch_client::BankPath split;
        ASSERT_EQ(patch_client::SplitBankPath(c.path, &split), c.ok);
        // The parts are not compared after a refused path, so the test promises nothing about what
        // the output holds then.
        if (!c.ok) continue;
        EXPECT_EQ(split.gameFolder, c.game);
        EXPECT_EQ(split.bankName, c.bank);
        EXPECT_EQ(split.executableName, c.program);
        EXPECT_EQ(patch_client::BankIndex(split.bankName), c.bankIndex);
    }
    // With the flag false, the program "PatchClientUI" is replaced by "Gatehouse" and a suffix
    // such as "_d" is kept. With the flag true the name stays as it was.
    EXPECT_EQ(patch_client::RestartProgramName("PatchClientUI", false), "Gatehouse");
    EXPECT_EQ(patch_client::RestartProgramName("PatchClientUI_d", false), "Gatehouse_d");
    EXPECT_EQ(patch_client::RestartProgramName("PatchClientUI", true), "PatchClientUI");
    EXPECT_EQ(patch_client::RestartProgramName("Gatehouse", false), "Gatehouse");
}

TEST(PatchClientTables, StartCommandsAndTheirFiles) {
    // The command is written relative to the folder that holds AppStart.dat. "-r" comes first,
    // then "-1" to go on after a changed lead, then "-s" for a paying user. For a game folder
    // "/g/NA/" the file moves up to "/g/" and the command gains the "NA/" step, so that it still
    // leads to the same program.
    const struct {
        const char* game;
        const char* bank;
        bool continueAfterLeadChange;
        bool paying;
        const char* command;
        const char* file;
    } cases[] = {
        {"/g/", "/g/PatchClient/BankA/", false, false, "./PatchClient/BankA/Gatehouse -r", "/g/AppStart.dat"},
        {"/g/", "/g/PatchClient/BankA/", true, true, "./PatchClient/BankA/Gatehouse -r -1 -s", "/g/AppStart.dat"},
        {"/g/", "/g/PatchClient/BankB/", false, true, "./PatchClient/BankB/Gatehouse -r -s", "/g/AppStart.dat"},
        {"/g/NA/", "/g/NA/PatchClient/BankA/", false, false, "./NA/PatchClient/BankA/Gatehouse -r",
         "/g/AppStart.dat"},
        // Only a last folder named exactly "NA" is the NA copy.
        {"/home/p/TamberlynNA/", "/home/p/TamberlynNA/PatchClient/BankA/", false, false,
         "./PatchClient/BankA/Gatehouse -r", "/home/p/TamberlynNA/AppStart.dat"},
        {"/opt/ARENA/", "/opt/ARENA/PatchClient/BankB/", false, true, "./PatchClient/BankB/Gatehouse -r -s",
         "/opt/ARENA/AppStart.dat"},
        {"/opt/na/", "/opt/na/PatchClient/BankA/", false, false, "./PatchClient/BankA/Gatehouse -r",
         "/opt/na/AppStart.dat"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(patch_client::AppStartCommand(c.game, c.bank, "Gatehouse", c.continueAfterLeadChange, c.paying),
                  c.command);
        EXPECT_EQ(patch_client::AppStartFilePath(c.game), c.file);
    }
    // The last folder must be NA in capitals. "NA/" with nothing before it counts, while
    // "/g/NA/x/" does not because NA is not the last folder there.
    const struct {
        const char* folder;
        bool naCopy;
    } folders[] = {{"/g/NA/", true}, {"NA/", true}, {"/g/TamberlynNA/", false}, {"/opt/ARENA/", false},
                   {"/g/NA/x/", false}, {"/g/na/", false}, {"/g/", false}};
    for (const auto& f : folders) EXPECT_EQ(patch_client::IsNaCopyFolder(f.folder), f.naCopy) << f.folder;
}

TEST_F(PatchClientTest, BankFoldersAreFoundWithoutCase) {
    // Puts the other bank on disk in lower case beforehand. The client must take the folder that
    // is there, with its spelling, and not make up "BankB" next to it.
    game.Write("PatchClient/bankb/keep.txt", "x");
    TestClient& c = Install("banka");
    EXPECT_EQ(c.GetState(), ST_Ready);
    EXPECT_EQ(c.GetRunningBank(), 0u);
    EXPECT_EQ(c.GetRunningBankFolder(), game.Path() + "/PatchClient/banka/");
    EXPECT_EQ(c.GetOtherBankFolder(), game.Path() + "/PatchClient/bankb/");
    EXPECT_EQ(c.GetBaseFolder(), game.Path() + "/");

    // A bank named otherwise is refused, which the launcher shows as 101.
    const std::string path = game.Write("PatchClient/Bank/Gatehouse", "");
    // A second client beside the fixture's. It is asked twice: straight through Initialize, which
    // returns false, and through InitializePatchClient, which turns the same refusal into an error
    // for the user.
    TestClient other(false, path);
    EXPECT_FALSE(other.Initialize(&config, 0, false, false, false, true));
    EXPECT_TRUE(Logged("PatchClient::Initialize: Invalid app path"));
    LaunchOptions options;
    options.restarted = true;
    other.InitializePatchClient("AppStart", options);
    EXPECT_EQ(other.Take(), (std::vector<std::string>{"Error(101,0,)"}));
    // The path is still a bad one, yet the code changes from 101 to 100: the check for "-r" comes
    // before the check of the path.
    options.restarted = false;
    other.InitializePatchClient("AppStart", options);
    EXPECT_EQ(other.Take(), (std::vector<std::string>{"Error(100,0,)"}));
    EXPECT_TRUE(Logged("PatchClient::InitializePatchClient: Missing -r cmd option"));
}

// A user id and pass key handed over by the previous launcher start a
// validation run at once; a pass key the server never issued ends in 111.
TEST_F(PatchClientTest, AHandedOverUserStartsAValidationRun) {
    // Built by hand and not through Install, because Install hands over no user and expects
    // "State(ST_Ready)" to be the sole line of the start.
    const std::string path = game.Write("PatchClient/BankA/Gatehouse", kStandInScript);
    client = std::make_unique<TestClient>(false, path);
    LaunchOptions options;
    options.restarted = true;
    options.userId = 42;
    options.passKey = "handed-over";
    options.name = "Jo";
    client->InitializePatchClient("AppStart", options);
    EXPECT_EQ(client->Take(), (std::vector<std::string>{"State(ST_Ready)", "ShowProgressControls"}));
    // The start just queues the event, so the record above holds no state change yet. This pass
    // handles it and moves the machine to ST_VerifyingUser.
    Pass();
    EXPECT_EQ(client->GetState(), ST_VerifyingUser);
    EXPECT_TRUE(Logged("PatchClient::VerifyUser calling ValidateUser without retry logic with timeout=20000 number "
                       "of tries=1"));
    // The server's refusal comes over the network, so the number of passes is not known
    // beforehand.
    ASSERT_TRUE(PumpUntil([&] { return client->GetState() == ST_Ready; }));
    Settle();
    EXPECT_EQ(client->Take(), (std::vector<std::string>{"State(ST_VerifyingUser)", "StopPatcher", "Error(111,0,)",
                                                        "ShowLoginControls"}));
}

// Every (state, event) pair: expected or logged as invalid, and handled
// all the same.
TEST_F(PatchClientTest, EveryEventInEveryState) {
    // One client serves all the pairs. Enter puts it into the state under test without a callback,
    // so the state left by the pair before does not matter.
    TestClient& c = Install();
    const std::string bankA = game.Path() + "/PatchClient/BankA/";
    // The events each state expects, one row per state and one column per
    // event in the events' order (a letter: expected; '.' or past the row's
    // end: logged as invalid).
    const char* allowed[patch_client::kStateCount] = {
        "",          // ST_Initial
        "S.....UE",  // ST_Ready
        ".V....UE",  // ST_VerifyingUser
        "..C...UE",  // ST_LeadCopying
        "...LN.UE",  // ST_LeadPatching
        ".....GUE",  // ST_GamePatching
        "...LN.UE",  // ST_LeadValidatingOnly
        ".....GUE",  // ST_GameValidatingOnly
        "",          // ST_Completed
        "......U.",  // ST_UserStopping
    };
    // What an event does, looked up by the event alone: the state it arrives in decides whether a
    // warning is logged, not what happens.
    struct Effect {
        PatchClientState end;
        std::vector<std::string> record;
    };
    // No login came before, so the user id is 0 and the pass key and name are empty.
    const std::string completed = "Completed(" + game.Path() + "/," + game.Path() + "/Bin/,Bin/Tamberlyn.exe,-fast,en-US,0,,)";
    const Effect effects[patch_client::kEventCount] = {
        // ET_Start without credentials: 110.
        {ST_Ready, {"StopPatcher", "Error(110,0,)", "ShowLoginControls"}},
        // ET_UserVerified: the lead copy, then the lead patch.
        {ST_LeadPatching, {"State(ST_LeadCopying)", "PatchLead", "State(ST_LeadPatching)"}},
        {ST_LeadPatching, {"PatchLead", "State(ST_LeadPatching)"}},
        // ET_LeadChanged: the restart from the other bank.
        {ST_Completed, {"State(ST_Completed)", "NeedRestart(" + bankA + "Gatehouse)"}},
        {ST_GamePatching, {"OnBeforePatchGame", "PatchGame", "State(ST_GamePatching)"}},
        {ST_Completed, {"OnGamePatched", "State(ST_Completed)", completed}},
        {ST_Ready, {"Quit"}},
        {ST_Ready, {"StopPatcher", "Error(120,0,)", "ShowLoginControls"}},
    };
    for (uint32_t state = 0; state < patch_client::kStateCount; ++state) {
        for (uint32_t event = 0; event < patch_client::kEventCount; ++event) {
            SCOPED_TRACE(std::string(patch_client::StateName(state)) + " " + patch_client::EventName(event));
            // The size test comes first and keeps the index inside the row. The empty row of
            // ST_Completed allows nothing; in "S.....UE" event 0 is expected and event 1 is not.
            const bool expected = std::string(allowed[state]).size() > event && allowed[state][event] != '.';
            EXPECT_EQ(patch_client::IsEventAllowed(state, event), expected);
            c.Enter(static_cast<PatchClientState>(state));
            log.Clear();
            // ET_ErrorStopped carries the code to show as its value, so 120 comes back as
            // "Error(120,0,)". The other events are posted with 0.
            c.PostEvent(event, event == ET_ErrorStopped ? 120 : 0);
            // One pass might not be enough: ET_UserVerified runs the lead copy, which posts the
            // next event, and that one starts the lead patch.
            Settle();
            // The text must be spelled as the log has it. The comparison works both ways, so a
            // warning for an expected event fails the test as well.
            EXPECT_EQ(Logged(std::string("PatchClient::ProcessEvent: Inavlid event (") + patch_client::EventName(event) +
                             ") received in state " + patch_client::StateName(state) + "."),
                      !expected);
            // A state change to the state the machine is in calls nothing.
            std::vector<std::string> record;
            // Follows the state through the expected lines and drops a change to the state already
            // held. For ET_UserVerified in ST_LeadCopying the first line "State(ST_LeadCopying)"
            // goes, while "PatchLead" and "State(ST_LeadPatching)" stay. From ST_LeadPatching all
            // three stay, since the copy has moved the machine away in between.
            std::string current = std::string("State(") + patch_client::StateName(state) + ")";
            for (const std::string& line : effects[event].record) {
                if (line.rfind("State(", 0) == 0) {
                    if (line == current) continue;
                    current = line;
                }
                record.push_back(line);
            }
            EXPECT_EQ(c.Take(), record);
            EXPECT_EQ(c.GetState(), effects[event].end);
        }
    }
    // An event outside the table is logged and does nothing.
    log.Clear();
    // ET_ErrorStopped is event 7, so 8 is the first number past the table.
    c.PostEvent(8, 0);
    Settle();
    EXPECT_TRUE(Logged("PatchClient::ProcessEvent: Inavlid state or event"));
    EXPECT_TRUE(c.Take().empty());
}

// The actions that reach the servers, pointed at a port nobody listens on,
// or with a cache folder that cannot be made.
TEST_F(PatchClientTest, ActionsThatMustFailStopWithTheirCodes) {
    // One refused port serves the login server and the patch server alike; which of them the
    // client meets first depends on the state each case starts from.
    const uint16_t closed = RefusedPort();
    const struct Case {
        const char* name;
        bool blockCache;
        // Brings the client to the step that has to fail. The batch cases force the state and post
        // the event that would have led there, so they need no working login server.
        std::function<void(TestClient&)> run;
        // These lists hold no "StopPatcher" line because realBatch sends that call to PatchClient.
        std::vector<std::string> record;
    } cases[] = {
        {"authentication at a closed port", false, [](TestClient& c) { EXPECT_TRUE(c.Start("user", "pw")); },
         {"State(ST_VerifyingUser)", "Error(146,0,)", "ShowLoginControls"}},
        {"validation at a closed port", false, [](TestClient& c) { EXPECT_TRUE(c.Start(7, "key", "user")); },
         {"State(ST_VerifyingUser)", "Error(146,0,)", "ShowLoginControls"}},
        {"lead patch at a closed port", false,
         [](TestClient& c) {
             c.Enter(ST_LeadCopying);
             c.PostEvent(ET_LeadCopied, 0);
         },
         {"State(ST_LeadPatching)", "Error(119,0,)", "ShowLoginControls"}},
        {"game patch at a closed port", false,
         [](TestClient& c) {
             c.Enter(ST_LeadPatching);
             c.PostEvent(ET_LeadUnchanged, 0);
         },
         {"OnBeforePatchGame", "State(ST_GamePatching)", "Error(119,0,)", "ShowLoginControls"}},
        {"lead patch without its cache folder", true,
         [](TestClient& c) {
             c.Enter(ST_LeadCopying);
             c.PostEvent(ET_LeadCopied, 0);
         },
         {"Error(117,0,)", "ShowLoginControls"}},
        {"game patch without its cache folder", true,
         [](TestClient& c) {
             c.Enter(ST_LeadPatching);
             c.PostEvent(ET_LeadUnchanged, 0);
         },
         {"OnBeforePatchGame", "Error(118,0,)", "ShowLoginControls"}},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        // The settings change before Install makes the client, and again for each case.
        config.LoginPort = closed;
        config.PatchServerHostname = "127.0.0.1";
        config.PatchServerPort = closed;
        // A case before this one may have left the cache folder behind. It has to be gone before a
        // plain file can take its name, which is what makes creating the folder fail.
        QV_OS::RemoveDirectory(game.File("PatchInfo").c_str());
        if (k.blockCache) game.Write("PatchInfo", "a file where the cache folder should be");
        ASSERT_FALSE(QV_OS::IsDirectory(game.File("PatchInfo").c_str()));
        TestClient& c = Install();
        c.realBatch = true;
        k.run(c);
        ASSERT_TRUE(PumpUntil([&] { return c.GetState() == ST_Ready; }));
        Settle();
        EXPECT_EQ(c.Take(), k.record);
        // Both sides are closed and the loop is run before the next Install destroys this client.
        c.GetLoginClient().Close(true);
        c.GetBatchPatcher().Close(true);
        Settle();
    }
}

// The game patch's success reads the patch clock.
TEST_F(PatchClientTest, TheGamePatchReadsThePatchClock) {
    // The clock is set before the client is made, so the start and the end of the patch time come
    // from the same source. It stands at 5000, then at 7500; the difference of 2500 milliseconds
    // is the 2.5 seconds expected below.
    clock.emplace(5000);
    TestClient& c = Install();
    clock->Advance(2500);
    // Forcing the state skips the lead and the login. The success callback checks the state, and
    // in ST_GamePatching it takes the result for the game's.
    c.Enter(ST_GamePatching);
    c.OnBatchPatchSuccessful(0);
    EXPECT_FLOAT_EQ(c.GetTotalPatchSeconds(), 2.5f);
    EXPECT_TRUE(Logged("Total patch time: 2.50 secs"));
    Settle();
    EXPECT_EQ(c.GetState(), ST_Completed);
}

// The second event is queued while the machine is still in ST_LeadPatching but handled in
// ST_GamePatching. The queue must therefore keep both events, in order, and judge the second by
// the state the first one left.
TEST_F(PatchClientTest, TwoEventsPostedInOnePassRunInOrder) {
    TestClient& c = Install();
    c.Enter(ST_LeadPatching);
    c.PostEvent(ET_LeadUnchanged, 0);
    c.PostEvent(ET_ErrorStopped, 125);
    Pass();
    EXPECT_EQ(c.Take(), (std::vector<std::string>{"OnBeforePatchGame", "PatchGame", "State(ST_GamePatching)",
                                                  "StopPatcher", "Error(125,0,)", "ShowLoginControls"}));
    EXPECT_EQ(c.GetState(), ST_Ready);
}

TEST_F(PatchClientTest, EdgeCasesOfARun) {
    const struct Case {
        const char* name;
        std::function<void(TestClient&)> run;
        std::vector<std::string> record;
        PatchClientState end;
        // A part of a log line that must appear, or null when the case asks for none. A text that
        // starts with "Inavlid" also tells the loop below to expect a warning about the event.
        const char* logged;
    } cases[] = {
        {"a second Login while verifying is refused",
         [](TestClient& c) {
             c.Enter(ST_VerifyingUser);
             // Both ways of starting, by password and by pass key, are refused here. They return
             // false and queue nothing, so the record stays empty.
             EXPECT_FALSE(c.Start("user", "pw"));
             EXPECT_FALSE(c.Start(7, "key", "user"));
         },
         {}, ST_VerifyingUser, "PatchClient::Start: Wrong state"},
        {"a validation run is refused in ST_Completed",
         [](TestClient& c) {
             c.Enter(ST_Completed);
             EXPECT_FALSE(c.Start(7, "key", "user"));
         },
         {}, ST_Completed, "PatchClient::Start: Wrong state"},
        {"a late login reply in ST_LeadPatching starts a second lead copy",
         [](TestClient& c) {
             // The reply does not fit the state and is logged as such, but it is still acted on:
             // the lead copy and the start of the lead patch happen again.
             c.Enter(ST_LeadPatching);
             c.OnLoginSuccessful(7, "key", true);
         },
         {"State(ST_LeadCopying)", "PatchLead", "State(ST_LeadPatching)"}, ST_LeadPatching,
         "Inavlid event (ET_UserVerified) received in state ST_LeadPatching."},
        {"a user stop in ST_LeadPatching quits",
         [](TestClient& c) {
             c.Enter(ST_LeadPatching);
             c.PostEvent(ET_UserStopped, 0);
         },
         {"Quit"}, ST_Ready, nullptr},
        {"reason 17 posts nothing",
         [](TestClient& c) {
             // Reason 17 has the code 0 in the table above. The failure is logged, no event
             // follows, and the machine stays where it was.
             c.Enter(ST_VerifyingUser);
             c.OnLoginFailed(7, "key", 17, 0, "");
         },
         {}, ST_VerifyingUser, "User login failed"},
        {"reason 11 shows the ban's end",
         [](TestClient& c) {
             // Reason 11 becomes code 131, and the number and the text that came with the reply
             // reach the user unchanged.
             c.Enter(ST_VerifyingUser);
             c.OnLoginFailed(7, "key", 11, 3, "May 01, 2030 01:00 PM");
         },
         {"StopPatcher", "Error(131,3,May 01, 2030 01:00 PM)", "ShowLoginControls"}, ST_Ready, "User login failed"},
        {"the free-player cap goes on and ends in 132 after the game patch",
         [](TestClient& c) {
             // Reason 14 does not stop the run. The client notes it and goes on to the lead; the
             // error appears when the game is patched, in place of the completion.
             c.Enter(ST_VerifyingUser);
             c.OnLoginFailed(7, "key", 14, 0, "");
             // The lambda captures nothing and so cannot call the fixture's Settle. These passes
             // run the lead steps, and the Take after them drops their lines so that the case
             // checks the end of the run alone.
             for (int i = 0; i < 10; ++i) sessiontest::Pass();
             c.Take();
             c.Enter(ST_GamePatching);
             c.PostEvent(ET_GamePatched, 0);
         },
         {"OnGamePatched", "StopPatcher", "Error(132,0,)", "ShowLoginControls"}, ST_Ready, "Too many free players"},
        {"no credentials: 110",
         [](TestClient& c) { EXPECT_TRUE(c.Start("", "")); },
         {"StopPatcher", "Error(110,0,)", "ShowLoginControls"}, ST_Ready, "PatchClient::Start"},
        {"an unsupported system stops the game patch",
         [](TestClient& c) {
             // This also makes the test client use the real PatchGame, where the system check
             // stops the run before a patch starts.
             c.osResult = 151;
             c.Enter(ST_LeadPatching);
             c.PostEvent(ET_LeadUnchanged, 0);
         },
         {"OnBeforePatchGame", "StopPatcher", "Error(151,0,)", "ShowLoginControls"}, ST_Ready, "Unsupported OS"},
        {"a batch failure stops with its code",
         [](TestClient& c) {
             c.Enter(ST_GamePatching);
             c.OnBatchPatchFailed(18);
         },
         {"StopPatcher", "Error(115,0,)", "ShowLoginControls"}, ST_Ready, "Game patching failed"},
        {"a batch result in a state without a run is only logged",
         [](TestClient& c) {
             // Neither result queues an event. The 1 in the expected log text is the number of
             // ST_Ready.
             c.Enter(ST_Ready);
             c.OnBatchPatchSuccessful(0);
             c.OnBatchPatchFailed(1);
         },
         {}, ST_Ready, "PatchClient::OnBatchPatchFailed: Wrong state 1"},
        {"a lead patch that changed files restarts",
         [](TestClient& c) {
             c.Enter(ST_LeadPatching);
             // The argument is the number of files the patch changed. More than zero in
             // ST_LeadPatching means that the running launcher is out of date, so the run ends in
             // a restart from the other bank.
             c.OnBatchPatchSuccessful(2);
         },
         {"State(ST_Completed)", "NeedRestart(BANKA)"}, ST_Completed, "Lead patched successful"},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        TestClient& c = Install();
        // Drops what Install logged, so that the checks below see this case's lines alone.
        log.Clear();
        k.run(c);
        Settle();
        std::vector<std::string> record = c.Take();
        // The temporary folder's name is known only at run time, so the full path is shortened to
        // the marker that the table uses.
        for (std::string& line : record) {
            const std::string bankA = "NeedRestart(" + game.Path() + "/PatchClient/BankA/Gatehouse)";
            if (line == bankA) line = "NeedRestart(BANKA)";
        }
        EXPECT_EQ(record, k.record);
        EXPECT_EQ(c.GetState(), k.end);
        if (k.logged != nullptr) {
            EXPECT_TRUE(Logged(k.logged));
        }
        // Checks both ways: the case whose text starts with "Inavlid" must log such a warning, and
        // the others must not. A text that carried the "PatchClient::" prefix before that word
        // would count as expecting none.
        EXPECT_EQ(Logged("Inavlid event"), k.logged != nullptr && std::string(k.logged).find("Inavlid") == 0);
    }
}

// "Quit" while patching: the user stop ends only once the login client and
// the batch patcher have both stopped.
TEST_F(PatchClientTest, QuitWhilePatchingWaitsForBothSides) {
    TestClient& c = Install();
    const LoginServer::Account account = Account("Stopper", 31, false);
    ASSERT_TRUE(c.Start(account.name, account.password));
    // One pass handles the start event, so the login is under way but not finished when the stop
    // comes.
    Pass();
    ASSERT_EQ(c.GetState(), ST_VerifyingUser);
    c.Take();
    // Makes the patcher seem busy, so that the stop has to wait for it after the login client is
    // done.
    c.patcherStopping = true;
    EXPECT_TRUE(c.Stop());
    EXPECT_EQ(c.GetState(), ST_UserStopping);
    ASSERT_TRUE(PumpUntil([&] { return c.GetLoginClient().GetLoginState() == PatchClientLogin::kLoginIdle; }));
    // Runs on past the point where the login client is idle, to show that this alone does not end
    // the stop.
    Settle();
    // The login client has stopped (reason 17); the patcher has not.
    EXPECT_EQ(c.Take(), (std::vector<std::string>{"StopPatcher"}));
    EXPECT_EQ(c.GetState(), ST_UserStopping);
    // The flag is cleared before the callback, so that the patcher counts as stopped when the
    // machine looks at both sides.
    c.patcherStopping = false;
    c.OnBatchPatchStopped();
    Settle();
    EXPECT_EQ(c.Take(), (std::vector<std::string>{"Quit"}));
    EXPECT_EQ(c.GetState(), ST_Ready);
}

// A run against the login test server: login, the lead copy, an unchanged
// lead, the game patched, completed.
TEST_F(PatchClientTest, ARunEndsCompletedWithTheLoginsValues) {
    TestClient& c = Install();
    // Two files in the running bank show what the lead copy takes along: the text file arrives in
    // BankA, while the .gz file is left out.
    game.Write("PatchClient/BankB/Data/Module.txt", "module");
    game.Write("PatchClient/BankB/Data/Old.gz", "zipped");
    const LoginServer::Account account = Account("Runner", 4711, true);
    ASSERT_TRUE(c.Start(account.name, account.password));
    ASSERT_TRUE(PumpUntil([&] { return c.GetState() == ST_LeadPatching; })) << ::testing::PrintToString(log.Lines());
    EXPECT_EQ(game.Read("PatchClient/BankA/Data/Module.txt"), "module");
    EXPECT_FALSE(QV_OS::Exists(game.File("PatchClient/BankA/Data/Old.gz").c_str()));
    // Zero changed files means that the running launcher is current, so the run goes on to the
    // game and does not restart.
    c.OnBatchPatchSuccessful(0);
    ASSERT_TRUE(PumpUntil([&] { return c.GetState() == ST_GamePatching; }));
    // In ST_GamePatching the number of changed files does not matter: five lead to completion just
    // as zero would.
    c.OnBatchPatchSuccessful(5);
    ASSERT_TRUE(PumpUntil([&] { return c.GetState() == ST_Completed; }));
    const std::vector<std::string> record = c.Take();
    ASSERT_FALSE(record.empty());
    const std::string passKey = server.IssuedPassKeys().back();
    // The last line is checked first against the key the server issued. It can then stand for
    // itself in the comparison of the whole list below.
    EXPECT_EQ(record.back(), "Completed(" + game.Path() + "/," + game.Path() + "/Bin/,Bin/Tamberlyn.exe,-fast,en-US,4711," +
                                 passKey + ",Runner)");
    EXPECT_EQ(record, (std::vector<std::string>{"State(ST_VerifyingUser)", "State(ST_LeadCopying)", "PatchLead",
                                                "State(ST_LeadPatching)", "OnBeforePatchGame", "PatchGame",
                                                "State(ST_GamePatching)", "OnGamePatched", "State(ST_Completed)",
                                                record.back()}));
    EXPECT_TRUE(Logged("Total patch time: "));
}

// A changed lead restarts from the other bank with each value whole, and
// the start file names the new bank.
TEST_F(PatchClientTest, AChangedLeadRestartsFromTheOtherBank) {
    const struct {
        const char* program;
        bool restartWithoutLeadPatch;  // -2
        bool continueAfterLeadChange;  // -1
        uint32_t filesAltered;
        const char* startFile;
    } cases[] = {
        {"Gatehouse", false, false, 3, "./PatchClient/BankA/Gatehouse -r -s"},
        // The old program name restarts even when the lead patch changed nothing.
        {"PatchClientUI", false, false, 0, "./PatchClient/BankA/Gatehouse -r -s"},
        {"Gatehouse", true, true, 0, "./PatchClient/BankA/Gatehouse -r -1 -s"},
    };
    int run = 0;
    for (const auto& k : cases) {
        SCOPED_TRACE(std::string(k.program) + (k.restartWithoutLeadPatch ? " -2" : ""));
        // The running bank is BankB in all three cases, so each restart goes to BankA.
        TestClient& c = Install("BankB", k.program, k.restartWithoutLeadPatch, k.continueAfterLeadChange);
        c.realRestart = true;
        // The other bank's program, as the lead patch leaves it.
        game.Write("PatchClient/BankA/Gatehouse", kStandInScript);
        // The name holds spaces, a piece that looks like an option, and a '#'. It must reach the
        // new program as a single argument. The counter keeps the names of the three accounts
        // apart, since they share the id 77.
        const LoginServer::Account account = Account("Jo Doe -2 #" + std::to_string(++run), 77, true);
        ASSERT_TRUE(c.Start(account.name, account.password));
        // With "-2" the launcher restarts without a lead patch, so there is no ST_LeadPatching to
        // wait for and no batch result to give.
        if (!k.restartWithoutLeadPatch) {
            ASSERT_TRUE(PumpUntil([&] { return c.GetState() == ST_LeadPatching; }));
            c.OnBatchPatchSuccessful(k.filesAltered);
        }
        // The script writes to a ".part" file and then renames it, so once this file exists its
        // content is complete.
        ASSERT_TRUE(PumpUntil([&] { return QV_OS::Exists(game.File("restart.txt").c_str()); }));
        Settle();
        const std::string bankA = game.Path() + "/PatchClient/BankA";
        const std::string passKey = server.IssuedPassKeys().back();
        // The pass key goes in the environment; on the command line only
        // into a launcher this run did not update.
        std::vector<std::string> expected{bankA, "-r", "-u:77", "-n:" + account.name, "env=" + passKey};
        // The lines are the working folder, then the arguments, then the environment. Position 3
        // is the one just after "-u:77", which puts "-p:" ahead of "-n:".
        if (k.restartWithoutLeadPatch) expected.insert(expected.begin() + 3, "-p:" + passKey);
        EXPECT_EQ(qvtest::Lines(game.Read("restart.txt")), expected);
        EXPECT_EQ(game.Read("AppStart.dat"), k.startFile);
        EXPECT_EQ(RegistryValue(), std::string(k.startFile) + '\0');
        EXPECT_EQ(c.GetState(), ST_Completed);
        // The log shows "-p:***" in all three cases, even in the two where the key is not on the
        // command line.
        EXPECT_TRUE(Logged(bankA + "/Gatehouse -r -u:77 -p:*** -n:" + account.name));
        // Looks through the whole log of the run: the key itself may not show up in a single line,
        // whatever part of the client wrote it.
        for (const std::string& line : log.Lines()) EXPECT_EQ(line.find(passKey), std::string::npos) << line;
        const std::vector<std::string> record = c.Take();
        ASSERT_GE(record.size(), 3u);
        // The earlier lines differ from case to case, so just the common end of a restart is
        // compared.
        EXPECT_EQ(std::vector<std::string>(record.end() - 3, record.end()),
                  (std::vector<std::string>{"PatchingState(9)", "TotalProgress(100)", "Quit"}));
        // The next case waits for this file to appear. Left in place, it would end that wait at
        // once with the record of this run.
        unlink(game.File("restart.txt").c_str());
        unlink(game.File("AppStart.dat").c_str());
    }
}

TEST_F(PatchClientTest, RestartFailuresAndTheStartFile) {
    TestClient& c = Install();
    // Install fills BankB alone, so BankA has no program and the real restart has nothing to
    // start.
    c.realRestart = true;
    // The other bank's program is missing: 103 and a quit, no start file.
    c.RestartFromBank();
    // The state and the progress are reported before the start is tried, so they come ahead of the
    // error.
    EXPECT_EQ(c.Take(), (std::vector<std::string>{"State(ST_Completed)", "PatchingState(9)", "TotalProgress(100)",
                                                  "Error(103,0,)", "Quit"}));
    EXPECT_FALSE(QV_OS::Exists(game.File("AppStart.dat").c_str()));
    EXPECT_TRUE(Logged("Fail to start Patch Client process"));

    // Only the registry failing: logged, nothing shown.
    const std::string blocked = game.Write("blocked", "a file where the registry's folder should be");
    ::setenv("QV_REGISTRY_DIR", (blocked + "/registry").c_str(), 1);
    // The registry folder would have to lie below a plain file, so it cannot be made. The start
    // file is written all the same, and one working place is enough to show the user no error.
    c.WriteAppStartFile(game.File("AppStart.dat"), "./PatchClient/BankB/Gatehouse -r");
    EXPECT_TRUE(c.Take().empty());
    EXPECT_EQ(game.Read("AppStart.dat"), "./PatchClient/BankB/Gatehouse -r");
    EXPECT_TRUE(Logged("Fail to write AppStart info to the registry."));

    // Both failing: 104.
    c.WriteAppStartFile(game.File("missing/AppStart.dat"), "./x -r");
    EXPECT_EQ(c.Take(), (std::vector<std::string>{"Error(104,0,)"}));
    EXPECT_TRUE(Logged("Fail to write StarterApp file."));
    EXPECT_TRUE(Logged("Fail to set AppStart configuration."));

    // The file replaced whole, leaving no temporary file beside it.
    ::setenv("QV_REGISTRY_DIR", registry.Path().c_str(), 1);
    // Writes the command for the running bank, here BankB, in contrast to a restart, which names
    // the other bank.
    c.UpdateAppStartFile();
    EXPECT_EQ(game.Read("AppStart.dat"), "./PatchClient/BankB/Gatehouse -r");
    EXPECT_EQ(RegistryValue(), std::string("./PatchClient/BankB/Gatehouse -r") + '\0');
    int entries = 0;
    // The pattern ends in a star, so a temporary such as "AppStart.dat.qvtmp-..." would be counted
    // too. A result of one means that just the start file is there.
    for (QV_OS::FindRecord* r = QV_OS::FindFirst(game.File("AppStart.dat*").c_str()); r != nullptr;
         r = QV_OS::FindNext(r)) {
        ++entries;
    }
    EXPECT_EQ(entries, 1);
}

TEST_F(PatchClientTest, AnNAInstallWritesTheStartFileAbove) {
    // The program lies below "NA", which makes "NA/" the game folder. The start file then belongs
    // one folder up, at the root of the temporary folder.
    const std::string path = game.Write("NA/PatchClient/BankB/Gatehouse", kStandInScript);
    game.Write("NA/PatchClient/BankA/Gatehouse", kStandInScript);
    client = std::make_unique<TestClient>(false, path);
    // Initialize is called directly, without launch options. Nobody has logged in, so the expected
    // command ends after "-r" and has no "-s".
    ASSERT_TRUE(client->Initialize(&config, 0, false, false, false, true));
    client->realRestart = true;
    client->RestartFromBank();
    ASSERT_TRUE(PumpUntil([&] { return QV_OS::Exists(game.File("restart.txt").c_str()); }));
    EXPECT_EQ(game.Read("AppStart.dat"), "./NA/PatchClient/BankA/Gatehouse -r");
    EXPECT_FALSE(QV_OS::Exists(game.File("NA/AppStart.dat").c_str()));
}

// The copy step can fail with a chosen system error, counting its calls.
uint32_t g_injectedError = 0;
int g_copyCalls = 0;
// Sets the error after counting and returns nonzero, which the lead copy takes as a failure; it
// then reads the last error to choose the code. No file is written.
int FailingCopy(const char*, const patch_client::BankFolder&, const char*) {
    ++g_copyCalls;
    QV_OS::SetLastError(g_injectedError);
    return 1;
}

TEST_F(PatchClientTest, LeadCopyFailuresStopWithTheirCodes) {
    const struct {
        uint32_t error;
        // A sharing violation is tried again ten times, which makes 11 calls; the other errors
        // stop at the first. Install leaves two files in BankB, so these counts also show that the
        // copy gives up at the first file and does not go on to the second.
        int calls;
        uint32_t code;
    } cases[] = {
        // The system errors by their numbers: sharing violation, access
        // denied, disk full, handle disk full, cannot copy, file not found.
        {32, 11, 115}, {5, 1, 113}, {112, 1, 112}, {39, 1, 112}, {266, 1, 114}, {2, 1, 116},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.error);
        TestClient& c = Install();
        log.Clear();
        // Takes the wait between the tries away, so that the ten retries cost no time.
        c.SetSharingRetryWaitMs(0);
        g_injectedError = k.error;
        g_copyCalls = 0;
        // The replacement holds for the whole program, not for one client, so the previous
        // function is put back as soon as the copy has run.
        patch_client::CopyFileFunction previous = patch_client::SetCopyFileFunction(&FailingCopy);
        c.Enter(ST_VerifyingUser);
        c.PostEvent(ET_UserVerified, 0);
        Settle();
        patch_client::SetCopyFileFunction(previous);
        EXPECT_EQ(g_copyCalls, k.calls);
        EXPECT_EQ(c.Take(), (std::vector<std::string>{"State(ST_LeadCopying)", "StopPatcher",
                                                      "Error(" + std::to_string(k.code) + ",0,)", "ShowLoginControls"}));
        EXPECT_TRUE(Logged("Fail to lead copy"));
        EXPECT_EQ(Logged("Sharing violation while copying"), k.error == 32);
        // Clears away what the failed copy made, so that the next case finds no other bank, as the
        // first one did.
        QV_OS::RemoveDirectory(game.File("PatchClient/BankA").c_str());
    }
}

// What a killed launcher was writing stays behind as temporaries: the next
// start removes them from both banks and the game folder, and a lead copy
// never carries one (nor a download's ".tmp") into the other bank.
TEST_F(PatchClientTest, TemporariesOfAKilledLauncherAreRemovedAndNeverCopied) {
    const std::vector<std::string> left = {"PatchClient/BankA/Gatehouse.qvtmp-Ab12Cd",
                                           "PatchClient/BankB/Courier.qvtmp-xY34zW",
                                           "PatchClient/BankB/Data/Messages/Base.xml.qvtmp-000000",
                                           "AppStart.dat.qvtmp-q1w2e3", "Lang.txt.qvtmp-r4t5y6",
                                           "PatchInfo/CRC_Game.dat.qvtmp-u7i8o9"};
    // Written before Install, because the client removes leftovers while it starts.
    for (const std::string& name : left) game.Write(name, std::string(1000, 'x'));
    // One still being written by a live writer stays.
    game.Write("PatchClient/BankB/Skin.txt", "skin");
    char live[512];
    // The open handle marks this temporary as belonging to a live writer. Its name has the same
    // form as the ones above, so the name alone cannot be what the clean-up goes by.
    const QV_OS::FileHandle held =
        QV_OS::CreateTemporaryBeside(game.File("PatchClient/BankB/Skin.txt").c_str(), live, sizeof(live));
    ASSERT_NE(held, QV_OS::kInvalidFileHandle);
    TestClient& c = Install();
    for (const std::string& name : left) EXPECT_FALSE(QV_OS::Exists(game.File(name).c_str())) << name;
    EXPECT_TRUE(QV_OS::Exists(live));

    // Written after the start, so it can only be the copy that passes it over.
    game.Write("PatchClient/BankB/ReleaseNotes.txt.tmp", "partial download");
    uint32_t error = 0;
    EXPECT_TRUE(c.CopyDirectory(game.Path() + "/PatchClient/BankB/", game.Path() + "/PatchClient/BankA/", &error));
    EXPECT_TRUE(QV_OS::Exists(game.File("PatchClient/BankA/Skin.txt").c_str()));
    EXPECT_FALSE(QV_OS::Exists(game.File("PatchClient/BankA/ReleaseNotes.txt.tmp").c_str()));
    // Cuts the path after its last slash, to look for the same name in the other bank.
    const std::string liveName = std::string(live).substr(std::string(live).find_last_of('/') + 1);
    EXPECT_FALSE(QV_OS::Exists(game.File("PatchClient/BankA/" + liveName).c_str()));
    // Kept open up to here: the start and the copy must both meet the temporary while it is still
    // held.
    QV_OS::CloseFile(held);
}

TEST_F(PatchClientTest, CopiesKeepNewerTargetsAndReplaceRunningPrograms) {
    TestClient& c = Install();
    const std::string source = game.Path() + "/PatchClient/BankB/";
    const std::string target = game.Path() + "/PatchClient/BankA/";
    game.Write("PatchClient/BankB/Newer.txt", "source");
    game.Write("PatchClient/BankA/Newer.txt", "target");
    // Gives the target a later write time than the source, so the copy must leave it alone.
    ASSERT_EQ(QV_OS::TouchFile(game.File("PatchClient/BankA/Newer.txt").c_str()), 0);
    // The target's program runs while it is replaced.
    ASSERT_EQ(QV_OS::CopyFile("/bin/sleep", game.File("PatchClient/BankA/Gatehouse").c_str()), 0);
    const std::string running = game.File("PatchClient/BankA/Gatehouse");
    const char* const argv[] = {running.c_str(), "30", nullptr};
    CountedRef<QV_OS::ProcessHandle> sleeper = QV_OS::SpawnProcess(running.c_str(), argv, false, nullptr, nullptr, 0, false);
    ASSERT_NE(sleeper.Get(), nullptr);
    uint32_t error = 0;
    EXPECT_TRUE(c.CopyDirectory(source, target, &error));
    EXPECT_EQ(error, 0u);
    EXPECT_EQ(game.Read("PatchClient/BankA/Gatehouse"), kStandInScript);
    EXPECT_EQ(game.Read("PatchClient/BankA/Newer.txt"), "target");
    // The copy keeps the source's write time, so a second copy copies nothing.
    QV_OS::FileTimes sourceTimes;
    QV_OS::FileTimes targetTimes;
    ASSERT_EQ(QV_OS::GetFileTimesByPath((source + "Gatehouse").c_str(), &sourceTimes), 0);
    ASSERT_EQ(QV_OS::GetFileTimesByPath((target + "Gatehouse").c_str(), &targetTimes), 0);
    // The times must be equal, not just close: a later target would count as newer than its source
    // and hide a real difference in the next copy.
    EXPECT_EQ(targetTimes.lastWrite, sourceTimes.lastWrite);
    int32_t exitCode = 0;
    // The sleeper would otherwise go on for up to 30 seconds after the test.
    QV_OS::KillProcessAndWait(sleeper.Get(), &exitCode);
}

// A link in the other bank, at a folder or at a file, to a folder outside
// the install, to the folder above or to nothing: the lead copy writes
// nothing through it. The link itself goes and a real folder or file takes
// its place; what the link named stays as it was, and the other bank ends
// holding what the running one holds.
TEST_F(PatchClientTest, TheLeadCopyReplacesLinksInTheOtherBankAndWritesNothingThroughThem) {
    TestClient& c = Install();
    game.Write("PatchClient/BankB/en-US/Courier.lang", "the launcher's texts");
    game.Write("PatchClient/BankB/Data/Messages/Base.xml", "<messages/>");
    qvtest::TempDir outside;
    const std::string patchClient = game.File("PatchClient");
    const struct {
        const char* label;
        const char* link;   // below the game folder
        // Stored in the link just as it is written. The ".." is resolved from the folder that
        // holds the link: for "BankA/en-US" that folder is BankA, so the link leads to
        // PatchClient.
        std::string text;   // what it names
        std::string named;  // the folder the copy would write into through it
        bool atFolder;      // the link stands where a folder goes
    } rows[] = {
        {"a folder link to a folder outside", "PatchClient/BankA/en-US", outside.Path(), outside.Path(), true},
        {"a folder link to the folder above", "PatchClient/BankA/en-US", "..", patchClient, true},
        {"the bank itself a link outside", "PatchClient/BankA", outside.Path(), outside.Path(), true},
        {"a folder link deeper in the bank", "PatchClient/BankA/Data/Messages", outside.Path(), outside.Path(), true},
        {"a folder link to nothing", "PatchClient/BankA/en-US", outside.File("gone"), outside.Path(), true},
        {"a file link to a newer file outside", "PatchClient/BankA/en-US/Courier.lang", outside.File("texts.lang"),
         outside.Path(), false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.label);
        log.Clear();
        // Removing a link this way takes the link and not what it points to, so the folder outside
        // survives even when BankA itself is the link.
        std::filesystem::remove_all(game.File("PatchClient/BankA"));
        for (const auto& entry : std::filesystem::directory_iterator(patchClient)) {
            if (entry.path().filename() != "BankB") std::filesystem::remove_all(entry.path());
        }
        // The folder outside is emptied and filled again, so each row compares against the same
        // start whatever the row before did.
        for (const auto& entry : std::filesystem::directory_iterator(outside.Path())) {
            std::filesystem::remove_all(entry.path());
        }
        outside.Write("marker.txt", "outside the install");
        outside.Write("texts.lang", "not the launcher's");
        // Makes the file outside newer than the bank's own. A copy that compared times through the
        // link would take the target for newer and leave the link in place.
        ASSERT_EQ(QV_OS::TouchFile(outside.File("texts.lang").c_str()), 0);
        // The bank's folders up to the link are real ones.
        std::filesystem::create_directories(std::filesystem::path(game.File(row.link)).parent_path());
        std::filesystem::create_symlink(row.text, game.File(row.link));
        // Taken with the link in place and before the copy. The banks are left out because one
        // row's link names the PatchClient folder itself, where the copy is meant to change BankA.
        const qvtest::Tree named = qvtest::TreeWithout(qvtest::TreeOf(row.named), {"BankA", "BankB"});

        uint32_t error = 0;
        EXPECT_TRUE(c.CopyDirectory(patchClient + "/BankB/", patchClient + "/BankA/", &error));
        EXPECT_EQ(error, 0u);
        EXPECT_EQ(qvtest::TreeWithout(qvtest::TreeOf(row.named), {"BankA", "BankB"}), named);
        // Compares the whole of both banks, so a link left behind, a file missed or a file too
        // many would all show.
        EXPECT_EQ(qvtest::TreeOf(patchClient + "/BankA"), qvtest::TreeOf(patchClient + "/BankB"));
        // A folder link is named in the log; a file link goes as an old file does.
        EXPECT_EQ(Logged("Replacing the link " + game.File(row.link) + "/ with a folder"), row.atFolder);
    }

    // One file copied alone reaches its folder the same way.
    std::filesystem::remove_all(game.File("PatchClient/BankA/en-US"));
    // The copy of a single file has no folder walk that could have replaced the link first, so
    // CopyNewerFile must deal with a link in its target's path by itself.
    std::filesystem::create_directory_symlink(outside.Path(), game.File("PatchClient/BankA/en-US"));
    const qvtest::Tree before = qvtest::TreeOf(outside.Path());
    uint32_t error = 0;
    EXPECT_TRUE(c.CopyNewerFile(patchClient + "/BankB/en-US/Courier.lang", patchClient + "/BankA/en-US/Courier.lang",
                                &error));
    EXPECT_EQ(qvtest::TreeOf(outside.Path()), before);
    EXPECT_EQ(qvtest::TreeOf(patchClient + "/BankA/en-US"), qvtest::TreeOf(patchClient + "/BankB/en-US"));
}

// A folder link in the running bank, to the folder above (a loop) or to a
// folder outside: the lead copy passes it by with a warning, never reading
// through it, and copies the rest.
TEST_F(PatchClientTest, TheLeadCopyFollowsNoFolderLinkOfTheRunningBank) {
    TestClient& c = Install();
    qvtest::TempDir outside;
    outside.Write("marker.txt", "outside the install");
    game.Write("PatchClient/BankB/en-US/Courier.lang", "the launcher's texts");
    const std::string bankB = game.File("PatchClient/BankB");
    // From inside BankB, ".." is PatchClient, which holds BankB again. A copy that followed it
    // would go round through "Above/BankB/Above" and so on.
    std::filesystem::create_directory_symlink("..", bankB + "/Above");
    std::filesystem::create_directory_symlink(outside.Path(), bankB + "/Outside");

    uint32_t error = 0;
    EXPECT_TRUE(c.CopyDirectory(bankB + "/", game.File("PatchClient/BankA/"), &error));
    EXPECT_EQ(error, 0u);
    // The other bank must match the running one except for the two links, which are not copied as
    // links either.
    EXPECT_EQ(qvtest::TreeOf(game.File("PatchClient/BankA")),
              qvtest::TreeWithout(qvtest::TreeOf(bankB), {"Above", "Outside"}));
    EXPECT_TRUE(Logged("Not following the link " + bankB + "/Above"));
    EXPECT_TRUE(Logged("Not following the link " + bankB + "/Outside"));
}

}  // namespace

namespace {

// Whole runs with the batch patcher against the patch test server and the
// sample game: an install at build 1, the server at build 2.
class PatchClientRunTest : public PatchClientTest {
protected:
    // The base set-up runs first and fills the shared settings; the patch server's address is
    // added once that server is running and its port is known.
    void SetUp() override {
        PatchClientTest::SetUp();
        std::string error;
        ASSERT_TRUE(samplebuild::ReadDescription(QV_SAMPLE_DESCRIPTION, description, &error)) << error;
        ASSERT_TRUE(samplebuild::WriteInstall(description, 1, game.Path(), &error)) << error;
        ASSERT_TRUE(http.Start());
        ASSERT_TRUE(patchServer.Start());
        config.PatchServerHostname = "127.0.0.1";
        config.PatchServerPort = patchServer.Port();
    }
    // The launcher of the install, initialised; the server's tree and list
    // are written with the catalogue the launcher loaded.
    TestClient& Launcher(bool continueAfterLeadChange) {
        // The program comes from the sample install and lies in BankA, so here BankA is the
        // running bank and the lead patch fills BankB.
        client = std::make_unique<TestClient>(false, game.File("PatchClient/BankA/Gatehouse"));
        LaunchOptions options;
        options.restarted = true;
        options.continueAfterLeadChange = continueAfterLeadChange;
        client->InitializePatchClient("AppStart", options);
        client->realBatch = true;
        client->realRestart = true;
        std::string error;
        // Must come after the client is initialised, since it uses the message catalogue that the
        // client has loaded. The tree must in turn be complete before the list is made from it.
        EXPECT_TRUE(samplebuild::WriteServerTree(description, 2, tree.Path(), &MessageManager::GetSingleton(), &error))
            << error;
        EXPECT_TRUE(patchServer.SetListFromTree("en-US", tree.Path(), "LatestFileList.bin", http.Url(""), 2, 2));
        // Drops the lines of the start without checking them; an error there would show up later
        // as a run that does not go as expected.
        client->Take();
        return *client;
    }
    // Completed, or stopped with an error or a quit.
    static bool Ended(const TestClient& c) {
        for (const std::string& line : c.record) {
            if (line.rfind("Error(", 0) == 0 || line == "Quit") return true;
        }
        return c.GetState() == ST_Completed;
    }
    // The bytes a file of the sample game has at `build`.
    std::string Built(const std::string& name, uint32_t build) const {
        for (const samplebuild::BuiltFile& file : samplebuild::BuildFiles(description, build)) {
            // Goes by the name a file has inside its package, and falls back to the source name
            // when there is none. An unknown name gives "?", which then fails the comparison in
            // the test.
            if (file.tarFileName == name || (file.tarFileName.empty() && file.srcFileName == name)) return file.bytes;
        }
        return "?";
    }

    samplebuild::Description description;
    // Stands before the HTTP server because that server takes the folder's path when it is built.
    qvtest::TempDir tree;
    qvtest::HttpFaultServer http{tree.Path()};
    PatchServer patchServer{QV_MESSAGE_MODULES};
};

TEST_F(PatchClientRunTest, UnchangedOrContinuedLeadEndsWithThePatchedGame) {
    const struct {
        const char* name;
        // Build 2 is what the server offers, so a program of build 2 leaves the lead unchanged and
        // one of build 1 makes it change.
        uint32_t leadBuild;  // the running bank's program
        bool continueAfterLeadChange;
    } cases[] = {
        {"lead unchanged", 2, false},
        {"lead changed, -1 goes on with the game", 1, true},
    };
    int run = 0;
    for (const auto& k : cases) {
        SCOPED_TRACE(k.name);
        game.Write("PatchClient/BankA/Gatehouse", Built("Gatehouse", k.leadBuild));
        ASSERT_EQ(QV_OS::MakeDirectories(game.File("PatchClient/BankB").c_str(), 0), 0);
        TestClient& c = Launcher(k.continueAfterLeadChange);
        ++run;
        const LoginServer::Account account = Account("Player " + std::to_string(run), 900 + run, false);
        ASSERT_TRUE(c.Start(account.name, account.password));
        ASSERT_TRUE(PumpUntil([&] { return Ended(c); }))
            << ::testing::PrintToString(c.record);
        const std::vector<std::string> record = c.Take();
        ASSERT_FALSE(server.IssuedPassKeys().empty()) << ::testing::PrintToString(record);
        const std::string passKey = server.IssuedPassKeys().back();
        ASSERT_FALSE(record.empty());
        EXPECT_EQ(record.back(), "Completed(" + game.Path() + "/," + game.Path() +
                                     "/Bin/,Bin/Tamberlyn.exe,-fast,en-US," + std::to_string(900 + run) + "," +
                                     passKey + "," + account.name + ")")
            << ::testing::PrintToString(record);
        // The game batch holds two packages: the total progress shows 0 and 50 as they start.
        EXPECT_EQ(record, (std::vector<std::string>{"State(ST_VerifyingUser)", "State(ST_LeadCopying)",
                                                    "State(ST_LeadPatching)", "OnBeforePatchGame",
                                                    "State(ST_GamePatching)", "TotalProgress(0)", "TotalProgress(50)",
                                                    "OnGamePatched", "State(ST_Completed)", record.back()}));
        // Holds in both cases, by different ways: with the lead unchanged the copy brings build 2
        // over from BankA, and with it changed the lead patch puts build 2 there.
        EXPECT_EQ(game.Read("PatchClient/BankB/Gatehouse"), Built("Gatehouse", 2));
        EXPECT_EQ(game.Read("Bin/Game"), Built("Bin/Game", 2));
        EXPECT_EQ(game.Read("Data/new.txt"), Built("Data/new.txt", 2));
        EXPECT_EQ(Logged("Lead patched successful"), true);
        EXPECT_EQ(Logged("Total patch time: "), true);
        // The client is taken down by hand here because the install is about to be rewritten.
        // Teardown then finds either the next case's client or none.
        client->GetLoginClient().Close(true);
        client->GetBatchPatcher().Close(true);
        Settle();
        client.reset();
        // The next run starts from the install at build 1 again.
        std::string error;
        ASSERT_TRUE(samplebuild::WriteInstall(description, 1, game.Path(), &error)) << error;
        // WriteInstall is followed by removing this file, so the second case starts without the
        // build 2 program that the first one left in the other bank.
        QV_OS::DeleteFile(game.File("PatchClient/BankB/Gatehouse").c_str());
    }
}

// The patcher's validate-only mode over a damaged install at the server's
// build: a damaged file of the game package and a missing one of a package
// only the validate-only list names are reported, and nothing changes.
TEST_F(PatchClientRunTest, AValidateOnlyRunReportsTheDamagedFilesAndChangesNothing) {
    std::string error;
    // Replaces the install of build 1 from the set-up, so that the two files spoiled below are the
    // differences the test puts in.
    ASSERT_TRUE(samplebuild::WriteInstall(description, 2, game.Path(), &error)) << error;
    game.Write("PatchClient/BankA/Gatehouse", Built("Gatehouse", 2));
    game.Write("Bin/Game", "damaged");
    ASSERT_EQ(QV_OS::DeleteFile(game.File("Data/Dyn.wad").c_str()), 0);
    TestClient& c = Launcher(false);
    // Set after the client is initialised and before the run starts, so the lead and the game both
    // go through their validating states.
    c.GetBatchPatcher().SetMode(Patcher::kModeValidateOnly);
    const LoginServer::Account account = Account("Checker", 960, false);
    ASSERT_TRUE(c.Start(account.name, account.password));
    ASSERT_TRUE(PumpUntil([&] { return Ended(c); })) << ::testing::PrintToString(c.record);
    Settle();
    const std::vector<std::string> record = c.Take();
    // Both sides validate only; the run goes on past the invalid files and completes.
    ASSERT_GE(record.size(), 6u);
    // ST_LeadCopying is missing on purpose: a run that just validates goes straight from the login
    // to the lead and leaves the other bank alone.
    EXPECT_EQ(std::vector<std::string>(record.begin(), record.begin() + 4),
              (std::vector<std::string>{"State(ST_VerifyingUser)", "State(ST_LeadValidatingOnly)", "OnBeforePatchGame",
                                        "State(ST_GameValidatingOnly)"}));
    EXPECT_EQ(record[record.size() - 2], "State(ST_Completed)");
    EXPECT_TRUE(Logged("ValidateOnly: missing or invalid file " + game.File("Bin/Game")));
    EXPECT_TRUE(Logged("ValidateOnly: missing or invalid file " + game.File("Data/Dyn.wad")));
    // Nothing was written: the damage stays, the missing file stays missing.
    EXPECT_EQ(game.Read("Bin/Game"), "damaged");
    EXPECT_FALSE(QV_OS::Exists(game.File("Data/Dyn.wad").c_str()));
    EXPECT_EQ(game.Read("PatchClient/BankA/Gatehouse"), Built("Gatehouse", 2));
    // The damaged file was not even asked for, so the report comes from comparing with the list
    // and not from a download.
    EXPECT_EQ(http.RequestCount("/Bin/Game"), 0u);
}

// A changed lead restarts from the other bank; the patched program here is
// not one the system can start: 103 and a quit.
TEST_F(PatchClientRunTest, AChangedLeadThatCannotStartShows103) {
    // The install is at build 1, the server offers build 2, and "-1" is not given, so the changed
    // lead leads to a restart and not to the game.
    TestClient& c = Launcher(false);
    const LoginServer::Account account = Account("Player", 950, false);
    ASSERT_TRUE(c.Start(account.name, account.password));
    ASSERT_TRUE(PumpUntil([&] { return Ended(c); }));
    // ST_Completed ends the wait above, and the error and the quit may come after it; these passes
    // collect them.
    Settle();
    const std::vector<std::string> record = c.Take();
    EXPECT_EQ(record, (std::vector<std::string>{"State(ST_VerifyingUser)", "State(ST_LeadCopying)",
                                                "State(ST_LeadPatching)", "State(ST_Completed)", "PatchingState(9)",
                                                "TotalProgress(100)", "Error(103,0,)", "Quit"}));
    // The lead patch itself succeeded and its result stays in place. It is just the start of the
    // new program that fails.
    EXPECT_EQ(game.Read("PatchClient/BankB/Gatehouse"), Built("Gatehouse", 2));
    EXPECT_TRUE(Logged("Fail to start Patch Client process"));
}

}  // namespace
