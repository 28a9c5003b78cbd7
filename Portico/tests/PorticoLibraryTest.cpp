// libPortico.so as Gatehouse uses it: loaded by the launcher's binding
// (PorticoImport) in a host program that shares the window layer with it,
// so the host sees the launcher window the library makes. No browser
// engine runs here (QV_CHROMIUM names no program): pages are never shown.

#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <algorithm>

#include <cstdio>
#include <functional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "Launcher/PorticoImports.h"
#include "Platform/WinCompat/ui/UiLayer.h"
#include "Platform/WinCompat/ui/WinGdi.h"
#include "Platform/WinCompat/ui/WinUser.h"
#include "Platform/WinCompat/ui/tests/Golden.h"
#include "Testing/Support/Lines.h"
#include "Testing/Support/Program.h"
#include "Testing/Support/TempDir.h"

namespace {

// Controls of the launcher window (template 102).
constexpr int kLoginButton = 1012;
constexpr int kUserNameField = 1014;
constexpr int kPasswordField = 1015;
constexpr int kFileBar = 1023;
constexpr int kTotalBar = 1025;
constexpr size_t kLogLimit = 8191;  // bytes a formatted "Log" command holds

// The host's side of the callback: records every command but "Tick" and
// runs the test's steps, one per "Tick", then ends the window.
struct Host {
    std::vector<std::string> commands;
    std::vector<std::function<void()>> steps;
    size_t next = 0;
    int ticks = 0;

    static void OnCommand(void* self, ExeParams* params) {
        auto* host = static_cast<Host*>(self);
        const std::string text = params->command;
        params->result = 1;
        if (text != "Tick") {
            host->commands.push_back(text);
            return;
        }
        ++host->ticks;
        if (host->next < host->steps.size()) host->steps[host->next++]();
    }
    std::vector<std::string> Take() {
        std::vector<std::string> taken;
        taken.swap(commands);
        return taken;
    }
};

Host g_host;

// Why pages get no browser here: the engine did not start.
std::string NoEngine() {
    return "the browser engine did not start: Chromium (/nonexistent/chromium) can't be run: No such file or directory";
}
Delegate<ExeParams&> g_callback{&g_host, &Host::OnCommand};

HWND Item(int id) { return ::GetDlgItem(::GetActiveWindow(), id); }

std::vector<uint32_t> PixelsOf(HWND control) {
    RECT rect{};
    ::GetClientRect(control, &rect);
    std::vector<uint32_t> pixels;
    EXPECT_TRUE(UiReadPixels(control, rect, &pixels));
    return pixels;
}

// Paints the window now and compares it with a golden.
::testing::AssertionResult StripMatches(const char* golden) {
    const HWND window = ::GetActiveWindow();
    ::RedrawWindow(window, nullptr, nullptr, RDW_INVALIDATE | RDW_ERASE | RDW_UPDATENOW | RDW_ALLCHILDREN);
    return uitest::MatchesGolden(window, QV_PORTICO_GOLDEN_DIR, golden);
}

class PorticoLibraryTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        ::setenv("QV_CHROMIUM", "/nonexistent/chromium", 1);
        // A death test's child (started anew, in the threadsafe style) runs
        // this again: it keeps the registry folder of the parent, which
        // outlives it and removes the folder at exit. A folder of the child's
        // own would stay behind, as the child dies without running its exit
        // handlers.
        if (GTEST_FLAG_GET(internal_run_death_test).empty()) {
            static auto* registry = new qvtest::TempDir;
            ::setenv("QV_REGISTRY_DIR", registry->Path().c_str(), 1);
        }
        PorticoImport::SetLibraryName(QV_PORTICO_LIBRARY);
    }
};

// Runs the window until it ends; what it left in the queue (the quit
// message put back for an outer loop) goes too.
void ShowUI(Delegate<ExeParams&>* callback) {
    PorticoImport::IFnShowUI("tamberlyn.skf", 0, true, "Software\\Quorvane\\Tamberlyn", "", "", true, callback);
    MSG msg;
    while (::PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
        if (msg.message != WM_QUIT) ::DispatchMessageW(&msg);
    }
}

TEST_F(PorticoLibraryTest, ExportsTheLauncherFunctionsAndNothingElse) {
    const qvtest::ProgramRun listing = qvtest::RunProgram({"nm", "-D", "--defined-only", QV_PORTICO_LIBRARY});
    ASSERT_EQ(listing.exitCode, 0) << listing.output;
    std::set<std::string> exported;
    for (const std::string& line : qvtest::Lines(listing.output)) {
        char address[64], kind[8], name[400];
        if (std::sscanf(line.c_str(), "%63s %7s %399s", address, kind, name) == 3) {
            exported.insert(name);
            EXPECT_STREQ(kind, "T") << name;
        }
    }
    const std::set<std::string> expected = {
        "IFnAlreadyRunning",        "IFnInitialize",          "IFnShowUI",
        "IFnTick",                  "IFnPostQuitMessage",     "IFnHideWindow",
        "IFnGotoPage",              "IFnReloadBrowserLocale", "IFnReloadUILocale",
        "IFnShowLoginControls",     "IFnShowProgressControls", "IFnShowLoginBar",
        "IFnGetUserNameAndPassword", "IFnReadyToPlay",        "IFnReportTotalProgress",
        "IFnReportFileProgress",    "IFnConnectToLogin",      "IFnPatchingPatchClient",
        "IFnLaunchingNewPatchClient", "IFnLaunchingGameClient", "IFnHomeButtonFocus",
    };
    EXPECT_EQ(exported, expected);
}

TEST_F(PorticoLibraryTest, EachExportReachesItsOperation) {
    // Before the language file and the engine: nothing happens.
    PorticoImport::IFnTick();
    ASSERT_EQ(PorticoImport::IFnInitialize("Gatehouse", std::string(QV_PORTICO_DATA_DIR) + "/de"),
              PorticoImport::GuardedResult::kCalled);

    bool hid = false;
    std::vector<uint32_t> emptyFileBar, fileBarTexts[3];
    g_host.steps = {
        [] {
            // Shown twice, laid out once: the second call keeps the total.
            PorticoImport::IFnShowProgressControls();
            PorticoImport::IFnReportTotalProgress(40);
            PorticoImport::IFnShowProgressControls();
            EXPECT_EQ(::SendMessageW(Item(kTotalBar), PBM_GETPOS, 0, 0), 40);
            EXPECT_TRUE(::IsWindowVisible(Item(kFileBar)));
            EXPECT_FALSE(::IsWindowVisible(Item(kUserNameField)));
            PorticoImport::IFnReportFileProgress("Data/readme.txt", 30, false);
            EXPECT_EQ(::SendMessageW(Item(kFileBar), PBM_GETPOS, 0, 0), 30);
            EXPECT_TRUE(StripMatches("library-file-progress"));
        },
        [&] {
            emptyFileBar = PixelsOf(Item(kFileBar));
            PorticoImport::IFnConnectToLogin();
            fileBarTexts[0] = PixelsOf(Item(kFileBar));
            PorticoImport::IFnPatchingPatchClient();
            fileBarTexts[1] = PixelsOf(Item(kFileBar));
            PorticoImport::IFnLaunchingNewPatchClient();
            fileBarTexts[2] = PixelsOf(Item(kFileBar));
            // Each text of its own, none the file's.
            EXPECT_NE(fileBarTexts[0], emptyFileBar);
            EXPECT_NE(fileBarTexts[0], fileBarTexts[1]);
            EXPECT_NE(fileBarTexts[1], fileBarTexts[2]);
            PorticoImport::IFnLaunchingGameClient(true);
            EXPECT_TRUE(StripMatches("library-validating-complete"));
        },
        [] {
            PorticoImport::IFnShowLoginControls();
            EXPECT_TRUE(::IsWindowVisible(Item(kUserNameField)));
            EXPECT_FALSE(::IsWindowVisible(Item(kFileBar)));
            PorticoImport::IFnShowLoginBar(false);
            EXPECT_FALSE(::IsWindowVisible(Item(kLoginButton)));
            EXPECT_FALSE(::IsWindowVisible(Item(kPasswordField)));
            PorticoImport::IFnShowLoginBar(true);
            EXPECT_TRUE(::IsWindowVisible(Item(kLoginButton)));
            ::SetWindowTextW(Item(kUserNameField), L"demo");
            ::SetWindowTextW(Item(kPasswordField), L"secret");
            std::wstring user(512, L' '), password(512, L' ');
            PorticoImport::IFnGetUserNameAndPassword(user, password);
            EXPECT_EQ(user, L"demo");
            EXPECT_EQ(password, L"secret");
            // The German file's Login text, applied again.
            ::SetWindowTextW(Item(kLoginButton), L"?");
            PorticoImport::IFnReloadUILocale();
            wchar_t text[64] = {};
            ::GetWindowTextW(Item(kLoginButton), text, 64);
            EXPECT_STREQ(text, L"Anmelden");
        },
        [] {
            g_host.Take();
            // A log line longer than its buffer arrives cut.
            const std::string longUrl = "http://pages.test/" + std::string(10000, 'a');
            EXPECT_TRUE(PorticoImport::IFnGotoPage(longUrl, false));
            std::vector<std::string> sent = g_host.Take();
            ASSERT_EQ(sent.size(), 2u);
            EXPECT_EQ(sent[0].size(), kLogLimit);
            EXPECT_EQ(sent[0].rfind("Log|Status|CPatchClientUIDlg::GotoPage() Navigate(http://pages.test/aaa", 0), 0u);
            // No engine runs: the page can't be shown (the line is cut too).
            EXPECT_EQ(sent[1].size(), kLogLimit);
            EXPECT_EQ(sent[1].rfind("Log|Error|The web page http://pages.test/aaa", 0), 0u);
            // Forced: the language reload swaps the home page in the address.
            EXPECT_TRUE(PorticoImport::IFnGotoPage("http://home.test/en-US/New", true));
            PorticoImport::IFnReloadBrowserLocale("http://home.test/en-US", "http://home.test/de-DE", "en-US", "de-DE");
            EXPECT_TRUE(PorticoImport::IFnGotoPage("", true));
            PorticoImport::IFnHomeButtonFocus();
            EXPECT_EQ(g_host.Take(),
                      (std::vector<std::string>{
                          "Log|Status|CPatchClientUIDlg::GotoPage() Navigate(http://home.test/en-US/New)",
                          "Log|Error|The web page http://home.test/en-US/New can't be shown: " + NoEngine(),
                          "Log|Status|CPatchClientUIDlg::GotoPage() Navigate(http://home.test/de-DE/New)",
                          "Log|Error|The web page http://home.test/de-DE/New can't be shown: " + NoEngine(),
                          "Log|Status|No URL, error set!"}));
        },
        [&] {
            const HWND window = ::GetActiveWindow();
            PorticoImport::IFnHideWindow();
            hid = !::IsWindowVisible(window);
            // Automatic play was asked for: ready presses Play at once.
            PorticoImport::IFnReadyToPlay();
            // The last page that got no browser failed at the idle moment
            // before this step, and took the first fallback step.
            EXPECT_EQ(g_host.Take(), (std::vector<std::string>{
                                         "Log|Status|The navigation to web page http://home.test/de-DE/New has failed "
                                         "with status \"" + NoEngine() + "\"",
                                         "BrowseRetry", "Play"}));
            EXPECT_TRUE(::IsWindowEnabled(::GetDlgItem(window, kLoginButton)));
            PorticoImport::IFnTick();  // no engine: nothing
            PorticoImport::IFnPostQuitMessage();
        },
    };
    g_host.next = 0;
    ShowUI(&g_callback);
    EXPECT_EQ(g_host.next, g_host.steps.size());
    EXPECT_TRUE(hid);

    // The message box that says the launcher runs, in German.
    static std::wstring boxText;
    UiSetMessageBoxObserver([](HWND box) {
        ::EnumChildWindows(
            box,
            [](HWND child, LPARAM) -> BOOL {
                wchar_t text[512] = {};
                ::GetWindowTextW(child, text, 512);
                boxText += text;
                return TRUE;
            },
            0);
        ::PostMessageW(box, WM_COMMAND, IDOK, 0);
    });
    EXPECT_EQ(PorticoImport::IFnAlreadyRunning(), PorticoImport::GuardedResult::kCalled);
    UiSetMessageBoxObserver(nullptr);
    EXPECT_NE(boxText.find(L"Tamberlyn l\u00e4uft bereits"), std::wstring::npos);
}

#ifndef NDEBUG
using PorticoLibraryDeathTest = PorticoLibraryTest;

// Debug builds stop an export that acts on the window from another thread.
TEST_F(PorticoLibraryDeathTest, AnExportOffTheWindowsThreadIsStopped) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const auto showWithAnExportFromAnotherThread = [] {
        g_host.steps = {
            [] { std::thread([] { PorticoImport::IFnReadyToPlay(); }).join(); },
            [] { PorticoImport::IFnPostQuitMessage(); },
        };
        ShowUI(&g_callback);
    };
    EXPECT_DEATH(showWithAnExportFromAnotherThread(), "exports run on its thread");
}
#endif

TEST_F(PorticoLibraryTest, WithoutACallbackTheWindowSendsNothingAndDoesNotClose) {
    const int ticks = g_host.ticks;
    g_host.Take();
    static bool stayed = false;
    // A timer of this thread looks at the window once the loop runs.
    ::SetTimer(nullptr, 0, 0, [](HWND, UINT, UINT_PTR id, DWORD) {
        const HWND window = ::GetActiveWindow();
        if (window == nullptr || !::IsWindowVisible(window)) return;
        ::KillTimer(nullptr, id);
        ::SendMessageW(window, WM_CLOSE, 0, 0);
        stayed = ::IsWindow(window) && ::IsWindowVisible(window);
        PorticoImport::IFnPostQuitMessage();
    });
    ShowUI(nullptr);
    EXPECT_TRUE(stayed);
    EXPECT_EQ(g_host.ticks, ticks);
    EXPECT_TRUE(g_host.Take().empty());
}

// A quit request while the window is made (the login probe, the first page)
// reaches the launcher as its close box's OnClose before the window ever
// shows; the window ends, unseen, once the launcher has quit from a tick.
TEST_F(PorticoLibraryTest, AQuitRequestBeforeTheWindowShowsClosesItUnseen) {
    struct QuitHost {
        std::string signalAt;
        std::vector<std::string> commands;
        bool shown = false;
        int ticksSinceClose = -1;
        static void OnCommand(void* self, ExeParams* params) {
            auto* host = static_cast<QuitHost*>(self);
            const std::string text = params->command;
            params->result = text == "OnClose" ? 0 : 1;
            const HWND window = ::GetActiveWindow();
            if (window != nullptr && ::IsWindowVisible(window)) host->shown = true;
            if (text == "Tick") {
                // The launcher's patch client stops over a few ticks, then it quits.
                if (host->ticksSinceClose >= 0 && ++host->ticksSinceClose == 3) PorticoImport::IFnPostQuitMessage();
                return;
            }
            host->commands.push_back(text);
            if (text == host->signalAt) ::raise(SIGTERM);
            if (text == "OnClose") host->ticksSinceClose = 0;
        }
    };
    UiCloseOnQuitRequest(nullptr);
    for (const char* at : {"PreInitDialog", "InitDialog"}) {
        SCOPED_TRACE(at);
        QuitHost host;
        host.signalAt = at;
        Delegate<ExeParams&> callback{&host, &QuitHost::OnCommand};
        ShowUI(&callback);
        EXPECT_FALSE(host.shown) << "the window showed";
        EXPECT_EQ(std::count(host.commands.begin(), host.commands.end(), "OnClose"), 1)
            << testing::PrintToString(host.commands);
        EXPECT_EQ(host.ticksSinceClose, 3) << "the window ended before the launcher quit";
        EXPECT_FALSE(UiQuitRequested());
    }
    ::signal(SIGTERM, SIG_DFL);
    ::signal(SIGINT, SIG_DFL);
    ::signal(SIGHUP, SIG_DFL);
}

}  // namespace
