/*
 * Drives a launcher through its first page, patching reports, errors and progress, and checks the
 * calls it makes on its UI. Those calls arrive as text lines in a record that TakeRecord returns
 * and empties, so a test takes the record before the step it is about and compares what is left
 * after it. PageShown consumes the same record, while LinesWith only counts lines in the log. The
 * first page depends on the launch options and on the flags set on the launcher, so both are in
 * place before RunFirstPage.
 */
#include <unistd.h>

#include <string>
#include <vector>

#include "Launcher/PatchClientConfig.h"
#include "Launcher/tests/GameLauncher.h"
#include "Launcher/tests/LauncherFixture.h"
#include "Testing/HttpFaultServer/HttpFaultServer.h"
#include "Testing/Support/WaitFor.h"

namespace {

using launchertest::GameLauncher;
using launchertest::LauncherFixture;

class PagesTest : public LauncherFixture {
protected:
    void SetUp() override {
        LauncherFixture::SetUp();
        // The environment belongs to the whole process, so TearDown unsets the variable; otherwise
        // later tests would inherit a path into this test's folder.
        setenv("QV_REGISTRY_DIR", m_game.File("registry").c_str(), 1);
        m_app.GetConfig().PatchErrorURL = "https://example.com/error/";
        // Drops whatever the set-up recorded, so that a test begins with an empty record.
        TakeRecord();
    }
    void TearDown() override {
        unsetenv("QV_REGISTRY_DIR");
        LauncherFixture::TearDown();
    }
    // The name under BankFolder() comes back in the start file, as in
    // "./PatchClient/BankA/Gatehouse -r". Making the launcher asks for no page yet, so the caller
    // can still set flags on it.
    std::unique_ptr<GameLauncher> MakeLauncher(const LaunchOptions& options = LaunchOptions()) {
        auto launcher = std::make_unique<GameLauncher>(BankFolder() + "/Gatehouse", options);
        launcher->SetGameFolder(m_game.Path());
        return launcher;
    }
    // The address of the one page the stand-in was asked for, "" when none.
    std::string PageShown() {
        std::string page;
        // Taking the record consumes it, so a second call sees only pages asked for since the
        // first. Two page lines in one record fail the test.
        for (const std::string& line : TakeRecord()) {
            if (line.rfind("IFnGotoPage|", 0) == 0) {
                EXPECT_TRUE(page.empty()) << line;
                page = line.substr(12);
            }
        }
        return page;
    }
    size_t LinesWith(const std::string& text) {
        size_t count = 0;
        // A line counts once, however often it holds the text.
        for (const std::string& line : m_log.Lines()) count += line.find(text) != std::string::npos ? 1 : 0;
        return count;
    }
};

// The rows differ in launch options and in the two flags. On a machine that never ran the game, a
// pass key gives the patching page of kind 2; with a user id alone the plain news page of kind 4
// is shown.
TEST_F(PagesTest, FirstPageTable) {
    struct Case {
        const char* name;
        bool neverLoggedIn;
        bool neverRunGame;
        LaunchOptions options;
        std::string page;  // prefix of the address and its reload flag, "" for none
        uint32_t kind;
        const char* state;
    };
    LaunchOptions restarted;
    restarted.restarted = true;
    restarted.userId = 12;
    restarted.passKey = "PK1";
    LaunchOptions paying;
    paying.paying = true;
    LaunchOptions handedOver;
    handedOver.userId = 31;
    const std::string news = "https://example.com/news";
    const Case cases[] = {
        {"first start", true, true, handedOver, news + "/New?message=New,19,AcctStatus,NEW,IdType,I,Id,31,", 1,
         "Unauthenticated"},
        {"restarted on a machine that never ran the game", false, true, restarted,
         news + "/New/patching?message=patching,19,AcctStatus,NEW,IdType,I,Id,12,", 2, "Restarted"},
        {"restarted without a pass key", false, true, handedOver, news + "|", 4, "Unauthenticated"},
        {"paying user", false, false, paying, news + "/Paid|", 5, "Unauthenticated"},
        {"returning user", false, false, LaunchOptions(), news + "|", 4, "Unauthenticated"},
    };
    for (const Case& c : cases) {
        auto launcher = MakeLauncher(c.options);
        launcher->SetNeverLoggedIn(c.neverLoggedIn);
        launcher->SetNeverRunGame(c.neverRunGame);
        launcher->RunFirstPage(false);
        const std::string page = PageShown();
        // rfind with position 0 can match only at the start, so this is a prefix test. The rows
        // leave out the rest of the message address.
        EXPECT_EQ(page.rfind(c.page, 0), 0u) << c.name << ": " << page;
        // The first page is asked for without a reload, unlike the error pages, which end in "|1".
        EXPECT_EQ(page.substr(page.size() - 2), "|0") << c.name;
        EXPECT_EQ(launcher->GetPageKind(), c.kind) << c.name;
        EXPECT_EQ(launcher->GetCurrentStateText(), c.state) << c.name;
    }
}

TEST_F(PagesTest, RestartedPatchingPageStaysWhenPatchingStarts) {
    LaunchOptions restarted;
    // The restarted option stays unset here and the page is still of kind 2: the pass key together
    // with the never-run flag is enough for it.
    restarted.userId = 12;
    restarted.passKey = "PK1";
    auto launcher = MakeLauncher(restarted);
    launcher->SetNeverRunGame(true);
    launcher->RunFirstPage(false);
    ASSERT_EQ(launcher->GetPageKind(), 2u);
    TakeRecord();
    launcher->OnReportPatchingStateToUI(ST_GamePatching);
    // Comparing the whole record shows that no page line came with the patching call, so the page
    // of kind 2 is left alone.
    EXPECT_EQ(TakeRecord(), std::vector<std::string>{"IFnPatchingPatchClient"});
}

// With no address to go to, the launcher asks for no page and logs the warning once.
TEST_F(PagesTest, EmptyNewsAddressShowsNoPageAndWarns) {
    m_app.GetConfig().NewsURL.clear();
    auto launcher = MakeLauncher();
    launcher->RunFirstPage(false);
    EXPECT_EQ(PageShown(), "");
    EXPECT_EQ(LinesWith("CPatchInterface::InitDialog: No news URL has been defined."), 1u);
}

// While patching, one report shows the page of the patch client's paying
// flag and rewrites the start file when the flag differs from the launch
// options'.
TEST_F(PagesTest, PayingFlagWhilePatchingSetsPageAndStartFileInOneReport) {
    struct Case {
        const char* name;
        bool optionsPaying;
        bool paying;
        std::string page;       // the page shown by the report, "" for none
        const char* startFile;  // "" when the start file is not written
    };
    const std::string news = "https://example.com/news";
    const Case cases[] = {
        {"paying found", false, true, news + "/Paid|0", "./PatchClient/BankA/Gatehouse -r -s"},
        {"paying lost", true, false, news + "|0", "./PatchClient/BankA/Gatehouse -r"},
        {"paying as started", true, true, "", ""},
        {"not paying as started", false, false, "", ""},
    };
    for (const Case& c : cases) {
        // Removes the file an earlier row may have left, since the check below takes its existence
        // as proof that this row wrote it.
        unlink(m_game.File("AppStart.dat").c_str());
        LaunchOptions options;
        options.paying = c.optionsPaying;
        auto launcher = MakeLauncher(options);
        launcher->SetNeverLoggedIn(false);
        launcher->SetNeverRunGame(false);
        launcher->RunFirstPage(false);
        // Drops the first page, so that PageShown below sees only what the report caused.
        TakeRecord();
        // Row "paying found" starts with the option false and sets true here: the report then
        // shows "/Paid" and writes a start file ending in "-r -s". When both values agree, neither
        // happens.
        launcher->SetPaying(c.paying);
        launcher->OnReportPatchingStateToUI(ST_GamePatching);
        EXPECT_EQ(PageShown(), c.page) << c.name;
        EXPECT_EQ(launcher->GetPageKind(), c.paying ? 5u : 4u) << c.name;
        // Both sides are truth values: the file must exist exactly when the row names its
        // contents.
        EXPECT_EQ(access(m_game.File("AppStart.dat").c_str(), F_OK) == 0, *c.startFile != '\0') << c.name;
        if (*c.startFile) {
            EXPECT_EQ(m_game.Read("AppStart.dat"), c.startFile) << c.name;
        }
        // The report also copies the flag into the launch options. They then agree with the flag,
        // so a further report finds no difference.
        EXPECT_EQ(launcher->GetLaunchOptions().paying, c.paying) << c.name;
        // A second report changes nothing more.
        launcher->OnReportPatchingStateToUI(ST_GamePatching);
        EXPECT_EQ(PageShown(), "") << c.name;
    }
}

// An error moves the focus to the home button first and then goes to a page with the reload flag
// 1. The page name is usually the code itself, as with 105, but 149 goes to "149a".
TEST_F(PagesTest, ErrorPages) {
    struct Case {
        uint32_t code;
        std::string page;
        const char* state;
    };
    const Case cases[] = {
        {149, "https://example.com/error/149a?message=149,19,", "Error149"},
        {105, "https://example.com/error/105?message=105,19,", "Error105"},
    };
    for (const Case& c : cases) {
        auto launcher = MakeLauncher();
        launcher->OnDisplayErrorMessage(c.code, 3, "detail");
        const std::vector<std::string> record = TakeRecord();
        ASSERT_EQ(record.size(), 2u);
        EXPECT_EQ(record[0], "IFnHomeButtonFocus");
        EXPECT_EQ(record[1].rfind("IFnGotoPage|" + c.page, 0), 0u) << record[1];
        EXPECT_EQ(record[1].substr(record[1].size() - 2), "|1");
        EXPECT_NE(record[1].find(std::string(",CurrentState,") + c.state + ","), std::string::npos) << record[1];
        EXPECT_EQ(launcher->GetPageKind(), 6u);
    }
    // Code 0 still moves the focus but shows no page.
    auto launcher = MakeLauncher();
    launcher->OnDisplayErrorMessage(0, 0, "");
    EXPECT_EQ(TakeRecord(), std::vector<std::string>{"IFnHomeButtonFocus"});
}

TEST_F(PagesTest, PageThatCannotBeShownIsRequestedOnce) {
    qvtest::TempDir served;
    qvtest::HttpFaultServer server(served.Path());
    ASSERT_TRUE(server.Start());
    m_app.GetConfig().NewsURL = server.Url("/news");
    // The script is written before the launcher is made, and it puts the page out of the
    // launcher's reach.
    m_game.Write("script.txt", "no-browser\n");
    auto launcher = MakeLauncher();
    launcher->RunFirstPage(false);
    // The request reaches the server at its own time, so the test waits for it before counting.
    ASSERT_TRUE(qvtest::WaitFor([&] { return server.RequestCount() >= 1; }));
    EXPECT_EQ(server.RequestCount("/news"), 1u);
    // The total equals the count for "/news", so no other address was asked for either.
    EXPECT_EQ(server.RequestCount(), 1u);
    EXPECT_EQ(LinesWith("GotoPage - " + server.Url("/news")), 1u);
}

// Total progress is the finished share of the batch: with 3 of 4 packages unfinished it is 25. The
// progress of a single package is passed on only for a batch of one, so 42 appears in the record
// and 13 does not.
TEST_F(PagesTest, ProgressAndStateTexts) {
    auto launcher = MakeLauncher();
    launcher->SetUser("Rowan", 0);
    // Packages of a batch of four, then a batch of one.
    for (uint32_t unfinished : {4u, 3u, 2u, 1u}) launcher->ReportPackageStarted(4, unfinished);
    launcher->ReportPackageStarted(1, 1);
    launcher->ReportPackageProgress(1, 42);
    launcher->ReportPackageProgress(4, 13);
    launcher->OnBatchFileStarted("a.wad");
    // The number given with the failure becomes the file's progress value, hence "a.wad|3|0".
    launcher->OnBatchFileFailed("a.wad", 3);
    EXPECT_EQ(launcher->GetFileProgress(), 3u);
    launcher->OnBatchFileDone("a.wad");
    launcher->OnBatchFileCurrent("b.wad");
    EXPECT_EQ(TakeRecord(), (std::vector<std::string>{
                                "IFnReportTotalProgress|0", "IFnReportTotalProgress|25", "IFnReportTotalProgress|50",
                                "IFnReportTotalProgress|75", "IFnReportTotalProgress|42",
                                "IFnReportFileProgress|a.wad|0|0", "IFnReportFileProgress|a.wad|3|0",
                                "IFnReportFileProgress|a.wad|100|0", "IFnReportFileProgress|b.wad|100|1"}));

    // State texts in order, and the marker file touched in every state but ST_Ready.
    struct Step {
        PatchClientState state;
        const char* text;
        std::vector<std::string> record;
    };
    const std::string marker = m_game.File("NoLangChange.txt");
    const Step steps[] = {
        {ST_Ready, "Unauthen", {}},
        {ST_VerifyingUser, "Unauthen", {"IFnShowProgressControls", "IFnConnectToLogin"}},
        {ST_LeadCopying, "File/Backing up files...", {"IFnReportFileProgress|Backing up files...|50|0"}},
        {ST_Completed, "Authen", {"IFnLaunchingGameClient|0"}},
    };
    // One launcher goes through the steps in turn, so a text can carry over: ST_VerifyingUser
    // leaves the "Unauthen" of the step before.
    for (const Step& step : steps) {
        // Removed before each step, so that a marker found afterwards was made by this step.
        unlink(marker.c_str());
        launcher->OnPCStateChange(step.state);
        EXPECT_EQ(launcher->GetCurrentStateText(), step.text) << step.state;
        EXPECT_EQ(TakeRecord(), step.record) << step.state;
        EXPECT_EQ(access(marker.c_str(), F_OK) == 0, step.state != ST_Ready) << step.state;
    }
    // An id without a name gives "Validated", where the name without an id ended in "Authen"
    // above.
    launcher->SetUser("", 12);
    launcher->OnPCStateChange(ST_GamePatching);
    EXPECT_EQ(launcher->GetCurrentStateText(), "Validated");
    unlink(marker.c_str());
}

// Once the game is patched, the user id and pass key are cleared, while the name is kept.
TEST_F(PagesTest, GamePatchedForgetsTheHandedOverCredentials) {
    LaunchOptions options;
    options.userId = 12;
    options.passKey = "PK1";
    options.name = "Rowan";
    auto launcher = MakeLauncher(options);
    launcher->OnGamePatched();
    EXPECT_EQ(launcher->GetLaunchOptions().userId, 0u);
    EXPECT_EQ(launcher->GetLaunchOptions().passKey, "");
    EXPECT_EQ(launcher->GetLaunchOptions().name, "Rowan");
}

}  // namespace
