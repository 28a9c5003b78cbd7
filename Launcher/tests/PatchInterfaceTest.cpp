#include "Launcher/PatchInterface.h"

#include "Launcher/tests/LauncherFixture.h"
#include "Platform/QVCommon/libKal/QVEvent.h"
#include "Platform/QVCommon/libKal/QVOS.h"
#include "Platform/QVCommon/libKal/QVThread.h"
#include "Platform/WinCompat/shell/ShellApi.h"
#include "Testing/Support/ScopedTimeSource.h"
#include "Testing/Support/WaitFor.h"

#include <sys/stat.h>

#include <functional>
#include <string>
#include <vector>

namespace {

using launchertest::LauncherFixture;
using launchertest::RecordingLauncher;

class PatchInterfaceTest : public LauncherFixture {};

TEST_F(PatchInterfaceTest, CommandTable) {
    struct Case {
        const char* command;
        uint8_t result;                      // 0xAB: left as it was
        std::vector<std::string> calls;      // reaching the patch client and the other parts
        std::vector<std::string> portico;    // the stand-in's record
        // Runs on the row's new launcher before its command; null leaves the launcher as made.
        std::function<void(RecordingLauncher&)> setUp = nullptr;
        // In force while the row runs: BrowseFirewall goes to firewall.html with 0 and to
        // firewallVista.html with 108.
        int osCode = 0;
    };
    // Ends with the locale's folder and a slash, so a row only appends its page's file name.
    const std::string web = "/game/PatchClient/BankA/web/de/";
    // The first field is the command, the rest are its arguments. "Tick" and "Tick|" act alike;
    // "|||" and "" name no command and leave the result untouched, while an unknown name still
    // gives 1. Of the AllowLogin rows only the argument 0 hides the bar; a missing argument and
    // "no" both record 1.
    const Case cases[] = {
        {"PreInitDialog", 1, {"ProbeLoginServer", "RunDiagnostics"}, {}},
        {"InitDialog", 1, {"InitializePatchClient(AppStart,1)", "ShowFirstPage(0)"}, {}},
        {"BrowseRetry", 1, {"ShowFirstPage(1)"}, {}},
        {"Tick", 1, {}, {"IFnTick"}},
        {"Tick|", 1, {}, {"IFnTick"}},
        {"|||", 0xAB, {}, {}},
        {"", 0xAB, {}, {}},
        {"tick", 1, {}, {}},  // commands compare with case
        {"Unknown|x", 1, {}, {}},
        {"BrowseFallBack", 1, {}, {"IFnGotoPage|https://example.com/fallback|1"}},
        {"BrowseStatic", 1, {}, {"IFnGotoPage|" + web + "default.html|1"}},
        {"BrowseStaticError", 0, {}, {}},
        {"BrowseStaticError", 1, {}, {"IFnGotoPage|" + web + "error.html|1"},
         [](RecordingLauncher& l) { l.SetState(ST_Ready); }},
        {"BrowseFirewall", 1, {}, {"IFnGotoPage|" + web + "firewall.html|1"}},
        {"BrowseFirewall", 1, {}, {"IFnGotoPage|" + web + "firewallVista.html|1"}, nullptr, 108},
        {"OnClose", 0, {"Stop"}, {"IFnPostQuitMessage"}},
        {"OnClose", 0, {"Stop"}, {"IFnPostQuitMessage"}, [](RecordingLauncher& l) { l.SetNeverRunGame(true); }},
        // The "UserClosed" report goes out while the game never ran and a metrics address is set.
        {"OnClose", 0, {"SendUserClosedReport", "Stop"}, {"IFnPostQuitMessage"},
         [this](RecordingLauncher& l) {
             // The flag belongs to this row's launcher and goes with it, but the address is set in
             // m_app, which the loop itself does not put back. The OnClose row that follows checks
             // that a new launcher sends no report.
             l.SetNeverRunGame(true);
             m_app.GetConfig().SilentMetricsURL = "https://example.com/metrics";
         }},
        {"OnClose", 0, {"Stop"}, {"IFnPostQuitMessage"}},
        {"Quit", 1, {"Stop"}, {"IFnPostQuitMessage"}},
        {"Login", 1, {"Start(Player,secret)"}, {"IFnGetUserNameAndPassword"}},
        {"Login", 1, {"Start(Player,secret)", "OnDisplayErrorMessage(102)"}, {"IFnGetUserNameAndPassword"},
         [](RecordingLauncher& l) { l.startResult = false; }},
        {"AllowLogin", 1, {}, {"IFnShowLoginBar|1"}},
        {"AllowLogin|0", 1, {}, {"IFnShowLoginBar|0"}},
        {"AllowLogin|1", 1, {}, {"IFnShowLoginBar|1"}},
        {"AllowLogin|no", 1, {}, {"IFnShowLoginBar|1"}},
        {"ChangeLocale", 1, {"ChangeLocale(en_us)"}, {"IFnInitialize|Gatehouse|de", "IFnReloadUILocale"}},
        {"Play", 1, {"Play"}, {}},
        {"Log|Error|50% done", 1, {}, {}},
    };
    m_game.Write("script.txt", "user Player\npassword secret\n");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.command);
        // A new launcher for each row keeps recorded calls, state and flags from reaching the next
        // one. The arguments are evaluated before the assignment destroys the old launcher, so its
        // options can still be read here.
        m_launcher = std::make_unique<RecordingLauncher>(BankFolder() + "/Gatehouse", m_launcher->GetLaunchOptions());
        if (c.setUp) c.setUp(*m_launcher);
        // Lives to the end of the pass, so it covers the command and the loop pass after it.
        qvtest::ScopedOSVersion os(c.osCode);
        // Drops what making the launcher or setUp may have recorded; the comparison below is exact
        // and must see this command alone.
        TakeRecord();
        EXPECT_EQ(Execute(c.command), c.result);
        // A stop ends through the patch client's queue: one pass of the loop.
        QVThread::Current()->RunOnce(false, false);
        EXPECT_EQ(m_launcher->calls, c.calls);
        EXPECT_EQ(TakeRecord(), c.portico);
    }
}

// All commands run on one launcher, and each accepted page has a kind different from the one
// before it, so a command that failed to set the kind would show. The refused one must leave the
// last kind standing.
TEST_F(PatchInterfaceTest, BrowsedPagesSetThePageKind) {
    Execute("BrowseFallBack");
    EXPECT_EQ(m_launcher->GetPageKind(), kPageFallBack);
    Execute("BrowseStatic");
    EXPECT_EQ(m_launcher->GetPageKind(), kPageStatic);
    Execute("BrowseFirewall");
    EXPECT_EQ(m_launcher->GetPageKind(), kPageFirewall);
    Execute("BrowseStaticError");  // refused outside ST_Ready: the kind stays
    EXPECT_EQ(m_launcher->GetPageKind(), kPageFirewall);
}

// A logged line is the level's number, the prefix and the text: "Log|Error|50% done" gives
// "140|PATCH_CLIENT|CPatchInterface::Execute|50% done". The texts with percent signs would come
// out changed if they were ever used as a printf format. An unknown level, a level in the wrong
// case or a missing text logs nothing, yet the command still returns 1.
TEST_F(PatchInterfaceTest, LogCommandLogsItsTextUnchanged) {
    struct Case {
        const char* command;
        std::vector<std::string> logged;
    };
    const std::string prefix = "|PATCH_CLIENT|CPatchInterface::Execute|";
    const Case cases[] = {
        {"Log|Error|50% done", {"140" + prefix + "50% done"}},
        {"Log|Status|%s %n %%", {"100" + prefix + "%s %n %%"}},
        {"Log|Abort|a", {"180" + prefix + "a"}},
        {"Log|Critical|a", {"160" + prefix + "a"}},
        {"Log|Warning|a", {"120" + prefix + "a"}},
        {"Log|DebugL|a", {"80" + prefix + "a"}},
        {"Log|DebugM|a", {"60" + prefix + "a"}},
        {"Log|DebugH|a", {"40" + prefix + "a"}},
        {"Log|Trace|a", {"20" + prefix + "a"}},
        {"Log|Verbose|x", {}},
        {"Log|error|x", {}},
        {"Log|Error", {}},
        {"Log", {}},
    };
    // Lets the lowest levels through; the Trace row expects a line at 20.
    SetLogLevel(LL_All);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.command);
        m_log.Clear();
        SetLogLevel(LL_All);
        EXPECT_EQ(Execute(c.command), 1);
        EXPECT_EQ(m_log.Lines(), c.logged);
    }
}

TEST_F(PatchInterfaceTest, ChangeLocaleReloadsTheConfigurationAndThePages) {
    // The patch client's language change writes "Lang.txt" and the localised
    // configuration; the launcher then reads both again.
    m_launcher->onChangeLocale = [this](const std::string& code) {
        // Both files must be written inside the hook, because the command reads them again once
        // the client's language change has returned.
        m_game.Write("Lang.txt", code);
        m_game.Write("PatchClient/BankA/PatchConfig.xml", launchertest::ConfigXml("https://example.com/" + code + "/"));
    };
    TakeRecord();
    // The first argument is the locale, the second the reload flag. The browser line pairs old and
    // new values, the addresses first and then the locales, so the old ones have to be kept from
    // before the configuration is read again.
    EXPECT_EQ(Execute("ChangeLocale|fr|1"), 1);
    EXPECT_EQ(m_launcher->calls, std::vector<std::string>{"ChangeLocale(fr)"});
    EXPECT_EQ(m_app.GetConfig().Locale, "fr");
    EXPECT_EQ(TakeRecord(), (std::vector<std::string>{
                                "IFnInitialize|Gatehouse|fr",
                                "IFnReloadUILocale",
                                "IFnReloadBrowserLocale|https://example.com/|https://example.com/fr/|de|fr",
                            }));
    // Without the reload flag "1" the browser keeps its page.
    EXPECT_EQ(Execute("ChangeLocale|it|0"), 1);
    EXPECT_EQ(TakeRecord(), (std::vector<std::string>{"IFnInitialize|Gatehouse|it", "IFnReloadUILocale"}));
}

TEST_F(PatchInterfaceTest, TickRunsOnePassOfTheLoopBeforeIFnTick) {
    // The callback captures nothing, so what it needs and what it finds travel through this struct
    // by pointer.
    struct Seen {
        bool ran = false;
        bool tickRecordedBefore = false;
        std::string record;
    } seen;
    seen.record = m_game.File("record.txt");
    QVCallbackEvent event(&seen, [](void* argument) {
        auto* s = static_cast<Seen*>(argument);
        s->ran = true;
        s->tickRecordedBefore = access(s->record.c_str(), F_OK) == 0;
    });
    TakeRecord();
    ASSERT_EQ(event.Post(), 0);
    EXPECT_EQ(Execute("Tick"), 1);
    EXPECT_TRUE(seen.ran);
    EXPECT_FALSE(seen.tickRecordedBefore);
    EXPECT_EQ(TakeRecord(), std::vector<std::string>{"IFnTick"});
}

// Each of the three buttons with each kind of configured value: only web
// pages reach the opener; a script in the install, whatever its mode, is
// neither started nor made executable.
TEST_F(PatchInterfaceTest, TheAddressButtonsOpenOnlyWebPages) {
    // The opener appends its arguments to "opened", one line per start, which shows exactly which
    // addresses got through.
    const std::string opener =
        m_game.Write("opener", "#!/bin/sh\necho \"$@\" >> '" + m_game.File("opened") + "'\n");
    chmod(opener.c_str(), 0755);
    // The opener is a process-wide setting, so the previous one is kept and put back below.
    const std::string previous = SetShellOpenProgram(opener.c_str());
    // Either script would append its own path here if it were started, so the file's absence at
    // the end shows that neither ran.
    const std::string ran = m_game.File("ran");
    const std::string script = "#!/bin/sh\necho \"$0\" >> '" + ran + "'\n";
    const std::string data = m_game.Write("PatchClient/BankA/home-0644.sh", script);
    const std::string program = m_game.Write("PatchClient/BankA/home-0755.sh", script);
    chmod(data.c_str(), 0644);
    chmod(program.c_str(), 0755);

    struct Case {
        std::string address;
        bool opens;
    };
    const Case cases[] = {
        {"http://example.com/home", true},
        {"https://example.com/home", true},
        {"HTTPS://example.com/Home", true},
        {data, false},
        {program, false},
        {"home-0755.sh", false},  // relative to the program's folder
        {"file://" + program, false},
        {"javascript:alert(1)", false},
        {"mailto:someone@example.com", false},  // mail only from a page's links
        {"ftp://example.com/", false},
        {"", false},
    };
    struct Button {
        const char* command;
        const char* name;
        // A pointer to member lets one loop set whichever configuration field the button reads.
        std::string PatchClientConfig::*field;
    };
    const Button buttons[] = {{"ClickHome", "Home", &PatchClientConfig::HomeURL},
                              {"ClickRegister", "Register", &PatchClientConfig::RegistrationURL},
                              {"ClickAccount", "Manage Account", &PatchClientConfig::MyAccountURL}};
    // Three web addresses for each of three buttons make 9 expected openings. Seven non-empty
    // refused addresses for each button make 21 refusals.
    std::vector<std::string> expected;
    size_t refusals = 0;
    for (const Button& button : buttons) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(button.command) + " " + c.address);
            // The dot binds tighter than ".*", so button.field is taken first and then applied to
            // the configuration.
            m_app.GetConfig().*button.field = c.address;
            EXPECT_EQ(Execute(button.command), 1);
            if (c.opens) expected.push_back(c.address);
            // An empty address opens nothing and is not counted, since no refusal line is expected
            // for it.
            refusals += !c.opens && !c.address.empty();
        }
    }
    // The openers are processes of their own: their lines may come after Execute has returned and
    // in any order, hence the wait and the sorting of both lists.
    EXPECT_TRUE(qvtest::WaitFor([&] { return qvtest::Lines(m_game.Read("opened")).size() >= expected.size(); }));
    std::vector<std::string> opened = qvtest::Lines(m_game.Read("opened"));
    std::sort(opened.begin(), opened.end());
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(opened, expected);
    SetShellOpenProgram(previous.c_str());
    EXPECT_NE(access(ran.c_str(), F_OK), 0);
    struct stat st {};
    ASSERT_EQ(stat(data.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0644u);
    ASSERT_EQ(stat(program.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0755u);

    const std::vector<std::string> lines = m_log.AtOrAbove(LL_Status);
    for (const Button& button : buttons) {
        // The click is logged whatever the address holds, so each button's line appears 11 times,
        // once per case, the empty address included.
        const std::string clicked = std::string("100|User clicked the **") + button.name + "** Button";
        EXPECT_EQ(std::count(lines.begin(), lines.end(), clicked), static_cast<long>(std::size(cases)));
    }
    const auto refused = std::count_if(lines.begin(), lines.end(), [](const std::string& line) {
        return line.find("Button's address") != std::string::npos && line.find("not opened") != std::string::npos;
    });
    EXPECT_EQ(static_cast<size_t>(refused), refusals);
}

TEST_F(PatchInterfaceTest, EndedConfiguratorMakesTheNextTickReload) {
    EXPECT_EQ(Execute("ClickConfig"), 1);  // none in the folder: nothing kept
    EXPECT_FALSE(m_launcher->HasConfigurator());

    // The script's paths are relative, so it works only when started in PatchClient/BankA, from
    // where "../../Lang.txt" is the game folder's own file. It writes Lang.txt last: once that
    // reads "sv", the configuration is complete too.
    const std::string configurator = m_game.Write(
        "PatchClient/BankA/Configurator.exe",
        "#!/bin/sh\n"
        "printf '%s' '" + launchertest::ConfigXml("https://example.com/changed/") + "' > PatchConfig.xml\n"
        "printf 'sv' > ../../Lang.txt\n");
    // Without execute bits it arrived as data: it is not started.
    chmod(configurator.c_str(), 0644);
    EXPECT_EQ(Execute("ClickConfig"), 1);
    EXPECT_FALSE(m_launcher->HasConfigurator());
    chmod(configurator.c_str(), 0755);
    EXPECT_EQ(Execute("ClickConfig"), 1);
    ASSERT_TRUE(m_launcher->HasConfigurator());
    ASSERT_TRUE(qvtest::WaitFor([&] { return m_game.Read("Lang.txt") == "sv"; }));
    // Nothing is read again before a tick sees the program's end.
    EXPECT_EQ(m_app.GetConfig().Locale, "de");
    EXPECT_EQ(m_app.GetConfig().HomeURL, "https://example.com/");
    // Having written its files, the script may still be running, so Tick is repeated until one
    // sees the end. That same tick must also have read the locale and the configuration again.
    ASSERT_TRUE(qvtest::PumpUntil([&] { Execute("Tick"); }, [&] { return !m_launcher->HasConfigurator(); }));
    EXPECT_EQ(m_app.GetConfig().Locale, "sv");
    EXPECT_EQ(m_app.GetConfig().HomeURL, "https://example.com/changed/");
}

// The numbers in the script are ticks: AllowLogin|0 is sent after the first IFnTick and before the
// second, the close before the third. A "send" line is written once its command has returned and
// ends with the result, so IFnShowLoginBar|0 stands before "send|AllowLogin|0|1".
TEST_F(PatchInterfaceTest, ShowUIRunsTheDialogUntilItIsQuit) {
    m_game.Write("script.txt", "send 2 AllowLogin|0\nclose 3\n");
    TakeRecord();
    // Returns only when the dialog has ended, so the record taken next is complete up to
    // "IFnShowUI|ended".
    m_launcher->ShowUI();
    const std::vector<std::string> record = TakeRecord();
    // The system version and the Wow64 flag are asked of the running system, so the first line
    // holds on whatever machine runs the test.
    const std::vector<std::string> expected = {
        "IFnShowUI|tamberlyn.skf|" + std::to_string(QV_OS::GetOSVersion()) + "|" + (QV_OS::IsWow64() ? "1" : "0") +
            "|Tamberlyn|https://example.com/eula|https://example.com/news|1|1",
        "send|PreInitDialog|1",
        "send|InitDialog|1",
        "IFnTick",
        "IFnShowLoginBar|0",
        "send|AllowLogin|0|1",
        "IFnTick",
        // The stop ends on the next tick, through the patch client's queue.
        "send|OnClose|0",
        "IFnPostQuitMessage",
        "IFnTick",
        "IFnShowUI|ended",
    };
    EXPECT_EQ(record, expected);
    EXPECT_EQ(m_launcher->calls, (std::vector<std::string>{"ProbeLoginServer", "RunDiagnostics",
                                                           "InitializePatchClient(AppStart,1)", "ShowFirstPage(0)",
                                                           "Stop"}));
}

}  // namespace
