// The launcher window's side of its pages on the fake engine: page commands,
// the fallback pages after failed loads, new windows and the pages'
// language reload, each seen through the commands the window sends.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "Platform/WinCompat/shell/ShellApi.h"
#include "Platform/WinCompat/ui/WinUser.h"
#include "Portico/PatchClientUIDlg.h"
#include "Portico/tests/FakeBrowserRig.h"
#include "Portico/tests/LauncherDialogRig.h"
#include "Testing/Support/Lines.h"
#include "Testing/Support/TempDir.h"
#include "Testing/Support/WaitFor.h"

namespace {

using portico_test::FakeBrowserRig;
using portico_test::LauncherDialogRig;
using Dlg = CPatchClientUIDlg;

constexpr char kPagesKey[] = "Software\\Quorvane\\Tamberlyn";
constexpr char kPagesAgreement[] = "http://pages.test/eula";

// The commands but the log lines.
std::vector<std::string> WithoutLogs(const std::vector<std::string>& commands) {
    // Keeps the order of the commands. rfind with position 0 looks at the very start alone, so a
    // command that merely has "Log|" further in is kept.
    std::vector<std::string> kept;
    std::copy_if(commands.begin(), commands.end(), std::back_inserter(kept),
                 [](const std::string& c) { return c.rfind("Log|", 0) != 0; });
    return kept;
}

class LauncherPagesTest : public ::testing::Test {
protected:
    // Each tick of the rig's loop also turns Chromium's message loop once. Without it, what the
    // fake engine reports would not reach the dialog while a test waits for it.
    LauncherPagesTest() { rig.onTick = [] { cef_do_message_loop_work(); }; }

    // Without an agreement address the dialog starts in the login state; with one it starts in the
    // agreement state. The two starts also differ in their fallback sequence, so a test picks its
    // address with care.
    std::unique_ptr<Dlg> Make(const char* agreementUrl = "") {
        return std::make_unique<Dlg>("", 0, true, kPagesKey, agreementUrl, "", false);
    }
    // Runs one step in a dialog; the commands of the start are dropped.
    void RunStep(Dlg& dialog, LauncherDialogRig::Step step) {
        // Two steps run in one dialog: the first empties the command list, the second is the
        // caller's. A failed ASSERT here leaves this helper but not the test that called it, so
        // the lines after RunStep still run.
        ASSERT_TRUE(rig.Run(dialog, {[this](Dlg&) { rig.TakeCommands(); }, std::move(step)}));
    }
    // Fails a load of `url` and returns what the window sent for it.
    std::vector<std::string> Fail(Dlg& dialog, const std::string& url) {
        // Empties the list first, so that the result holds what this one failure sent. The status
        // text appears in the log line alone, which WithoutLogs drops; a test that wants to see it
        // calls OnNavigationFailed itself.
        rig.TakeCommands();
        dialog.OnNavigationFailed(url, "net::ERR_CONNECTION_REFUSED");
        return WithoutLogs(rig.TakeCommands());
    }

    // The engine stands before the rig on purpose: members are destroyed in reverse order, so the
    // rig goes first and the fake engine is still there while it does.
    FakeBrowserRig engine;
    LauncherDialogRig rig;
};

using Sent = std::vector<std::string>;

// Each row fills both fields with marker texts, hands one page text to the dialog and compares the
// commands sent and the fields afterwards. The log lines are not filtered here, since the
// TextfieldFocus row expects one.
TEST_F(LauncherPagesTest, PageCommandsFillTheFieldsOrBecomeLauncherCommands) {
    struct Case {
        std::wstring text;
        Sent sent;
        std::wstring user;  // empty: the fields keep what they held
        std::wstring password;
    };
    // User name and password are cut at the first "@" and then at the first comma, so
    // "bob,pa,ss,word" gives "bob" and "pa,ss,word"; with no "@" the whole text lands in both.
    // Other commands take all that follows their first comma. When two commands share a text,
    // SetLanguage wins and carries "0;SetLanguage,fr-FR" along. Text goes out as one byte a
    // character: é becomes 0xE9, while the euro sign has no such byte and leaves an empty command.
    const Case cases[] = {
        {L"LoginComplete@alice,secret", {}, L"alice", L"secret"},
        {L"LoginComplete@bob,pa,ss,word", {}, L"bob", L"pa,ss,word"},
        {L"LoginComplete", {}, L"LoginComplete", L"LoginComplete"},
        {L"RegistrationStarted@carol,pw", {}, L"carol", L"pw"},
        {L"news:LoginComplete@dave,d@ve", {}, L"dave", L"d@ve"},  // the word anywhere, the first "@"
        {L"SetLanguage,de-DE", {"ChangeLocale|de-DE"}, {}, {}},
        {L"SetLanguage,", {"ChangeLocale"}, {}, {}},
        {L"SetLanguage", {"ChangeLocale|SetLanguage"}, {}, {}},
        {L"AllowLogin,0", {"AllowLogin|0"}, {}, {}},
        {L"AllowLogin,", {"AllowLogin|1"}, {}, {}},
        {L"AllowLogin", {"AllowLogin|AllowLogin"}, {}, {}},
        {L"AllowLogin,0;SetLanguage,fr-FR", {"ChangeLocale|0;SetLanguage,fr-FR"}, {}, {}},
        {L"TextfieldFocus", {"Log|Status|Textfield in browser is now in focus, show keyboard if necessary"}, {}, {}},
        {L"SetLanguage,\u00e9", {"ChangeLocale|\xE9"}, {}, {}},
        {L"SetLanguage,\u20ac", {""}, {}, {}},
        {L"setlanguage,de-DE", {}, {}, {}},
        {L"Nothing we know", {}, {}, {}},
    };
    std::unique_ptr<Dlg> dialog = Make();
    RunStep(*dialog, [&](Dlg& d) {
        const HWND userField = ::GetDlgItem(d.GetHwnd(), Dlg::kUserNameField);
        const HWND passwordField = ::GetDlgItem(d.GetHwnd(), Dlg::kPasswordField);
        for (const Case& c : cases) {
            ::SetWindowTextW(userField, L"kept");
            ::SetWindowTextW(passwordField, L"held");
            // Drops whatever filling the fields may have sent, so the next take belongs to this
            // row's page text.
            rig.TakeCommands();
            d.OnPageCommand(c.text);
            const Sent sent = rig.TakeCommands();
            std::wstring user, password;
            d.GetUserNameAndPassword(user, password);
            // A narrow copy for the failure messages, nothing else; the comparisons use the wide
            // texts.
            const std::string row(c.text.begin(), c.text.end());
            EXPECT_EQ(sent, c.sent) << row;
            // An empty expected text stands for the marker, so a row cannot ask for a field that
            // was emptied.
            EXPECT_EQ(user, c.user.empty() ? L"kept" : c.user) << row;
            EXPECT_EQ(password, c.password.empty() ? L"held" : c.password) << row;
        }
    });
}

// The page may finish a registration while both fields are still empty. The command has to switch
// the login button on before it presses it, since a disabled button would send nothing.
TEST_F(LauncherPagesTest, RegistrationCompleteEnablesAndPressesLogin) {
    std::unique_ptr<Dlg> dialog = Make();
    RunStep(*dialog, [&](Dlg& d) {
        const HWND login = ::GetDlgItem(d.GetHwnd(), Dlg::kLoginButton);
        ASSERT_FALSE(::IsWindowEnabled(login));  // empty fields
        d.OnPageCommand(L"RegistrationComplete");
        EXPECT_EQ(rig.TakeCommands(), Sent{"Login"});
        EXPECT_TRUE(::IsWindowEnabled(login));
        // Once ready it plays.
        d.ReadyToPlay();
        rig.TakeCommands();
        d.OnPageCommand(L"RegistrationComplete");
        EXPECT_EQ(rig.TakeCommands(), Sent{"Play"});
    });
}

TEST_F(LauncherPagesTest, FailedLoadsWalkThroughTheFallbackPagesInOrder) {
    // The rig's answer to this command. With 1 the static error page counts as shown and the next
    // failure moves on; with 0 the same step would be asked for again.
    rig.answers["BrowseStaticError"] = 1;
    std::unique_ptr<Dlg> dialog = Make(kPagesAgreement);
    RunStep(*dialog, [&](Dlg& d) {
        ASSERT_EQ(d.GetState(), Dlg::kAgreementState);
        rig.TakeCommands();
        d.OnNavigationFailed("http://pages.test/New", "net::ERR_NAME_NOT_RESOLVED");
        // Taken whole, to see the log line with the address and the status that Fail filters out
        // below.
        EXPECT_EQ(rig.TakeCommands(),
                  (Sent{"Log|Status|The navigation to web page http://pages.test/New has failed with status "
                        "\"net::ERR_NAME_NOT_RESOLVED\"",
                        "BrowseRetry"}));
        // The next step follows from the steps already asked for, not from the address that
        // failed. The firewall page is the exception tested at the end.
        EXPECT_EQ(Fail(d, "http://pages.test/New"), Sent{"BrowseFallBack"});
        EXPECT_EQ(Fail(d, "http://pages.test/fallback"), Sent{"BrowseStatic"});
        EXPECT_EQ(Fail(d, "file:///game/web/en-US/default.html"), Sent{"BrowseStaticError"});
        EXPECT_EQ(Fail(d, "file:///game/web/en-US/error.html"), Sent{"BrowseFirewall"});
        // A failing firewall page does not start the sequence again; any
        // other failure asks for it once more.
        EXPECT_EQ(Fail(d, "file:///game/web/en-US/firewall.html"), Sent{});
        EXPECT_EQ(Fail(d, "http://pages.test/New"), Sent{"BrowseFirewall"});
    });
}

// The fourth and fifth failures both ask for the static error page because it was answered 0. The
// sixth asks once more, is answered 1, and so the seventh reaches the firewall page.
TEST_F(LauncherPagesTest, StaticErrorAnsweredZeroComesAgainAtTheNextFailure) {
    std::unique_ptr<Dlg> dialog = Make(kPagesAgreement);
    RunStep(*dialog, [&](Dlg& d) {
        EXPECT_EQ(Fail(d, "http://a.test/"), Sent{"BrowseRetry"});
        EXPECT_EQ(Fail(d, "http://a.test/"), Sent{"BrowseFallBack"});
        EXPECT_EQ(Fail(d, "http://a.test/"), Sent{"BrowseStatic"});
        EXPECT_EQ(Fail(d, "http://a.test/"), Sent{"BrowseStaticError"});  // answered 0: not ready
        EXPECT_EQ(Fail(d, "http://a.test/"), Sent{"BrowseStaticError"});
        // Set between two failures: the request of the sixth is still the same, and its answer
        // alone lets the sequence go on.
        rig.answers["BrowseStaticError"] = 1;
        EXPECT_EQ(Fail(d, "http://a.test/"), Sent{"BrowseStaticError"});
        EXPECT_EQ(Fail(d, "http://a.test/"), Sent{"BrowseFirewall"});
    });
}

// Four steps instead of five: retry, fallback, static error, firewall. Nothing stands for the
// static page, as there is no agreement to show in its place.
TEST_F(LauncherPagesTest, WithoutAnAgreementPageTheSequenceSkipsTheStaticPage) {
    rig.answers["BrowseStaticError"] = 1;
    std::unique_ptr<Dlg> dialog = Make();
    RunStep(*dialog, [&](Dlg& d) {
        ASSERT_EQ(d.GetState(), Dlg::kLoginState);
        EXPECT_EQ(Fail(d, "http://a.test/"), Sent{"BrowseRetry"});
        EXPECT_EQ(Fail(d, "http://a.test/"), Sent{"BrowseFallBack"});
        EXPECT_EQ(Fail(d, "http://a.test/"), Sent{"BrowseStaticError"});
        EXPECT_EQ(Fail(d, "http://a.test/"), Sent{"BrowseFirewall"});
    });
}

// Shows that the sequence is a set of steps done rather than a counter. A Login press in state 2
// or 3 forgets the fallback step alone, so it comes again and the sequence then continues behind
// the steps that stay done.
TEST_F(LauncherPagesTest, LoginInTheLoginAndProgressStatesClearsOnlyTheFallbackStep) {
    rig.answers["BrowseStaticError"] = 1;
    std::unique_ptr<Dlg> dialog = Make(kPagesAgreement);
    RunStep(*dialog, [&](Dlg& d) {
        EXPECT_EQ(Fail(d, "http://a.test/"), Sent{"BrowseRetry"});
        EXPECT_EQ(Fail(d, "http://a.test/"), Sent{"BrowseFallBack"});
        // Accepting the agreement (Login in state 1) clears nothing.
        d.OnLoginButton();
        ASSERT_EQ(d.GetState(), Dlg::kLoginState);
        // The dialog is in the login state by now, yet the static page is still asked for. The
        // state alone therefore does not decide whether that step is skipped.
        EXPECT_EQ(Fail(d, "http://a.test/"), Sent{"BrowseStatic"});
        // Login in state 2: the fallback page again, never the retry.
        d.OnLoginButton();
        EXPECT_EQ(Fail(d, "http://a.test/"), Sent{"BrowseFallBack"});
        // The static page was asked for before the press and stays done, so the step after the
        // repeated fallback is the static error page.
        EXPECT_EQ(Fail(d, "http://a.test/"), Sent{"BrowseStaticError"});
        // Login in state 3 (nothing sent before ready) does the same.
        d.ShowProgressControls();
        d.OnLoginButton();
        EXPECT_EQ(Fail(d, "http://a.test/"), Sent{"BrowseFallBack"});
        EXPECT_EQ(Fail(d, "http://a.test/"), Sent{"BrowseFirewall"});
    });
}

TEST_F(LauncherPagesTest, APageShownRightAfterAFailedLoadCompletes) {
    // The fallback page is asked for inside the failure: Chromium then
    // reports only the new load's end.
    const std::string local = "file:///game/web/en-US/error.html";
    std::unique_ptr<Dlg> dialog = Make();
    // Searches the list without emptying it, so that the waiting steps below can ask again at each
    // round and still find what was sent earlier.
    const auto sent = [this](const std::string& command) {
        return std::find(rig.commands.begin(), rig.commands.end(), command) != rig.commands.end();
    };
    // GotoPage does not give a browser at once, so the steps wait until browser 1 exists before
    // they report an error to it, and wait again for the answer to that error.
    ASSERT_TRUE(rig.Run(
        *dialog, {[](Dlg& d) { d.GotoPage("http://pages.test/New", false); },
                  rig.Until([this](Dlg&) { return engine.fake->Browser(1) != nullptr; }),
                  [this](Dlg&) {
                      engine.fake->LoadError(1, ERR_CONNECTION_REFUSED, "net::ERR_CONNECTION_REFUSED",
                                             "http://pages.test/New");
                  },
                  rig.Until([&](Dlg&) { return sent("BrowseRetry"); }),
                  [&, this](Dlg& d) {
                      // The load is forced, because the failed page before it never completed. The
                      // fake then gives the new address and the end of loading, with no start
                      // between them, and that must be enough for the completion line.
                      d.GotoPage(local, true);
                      engine.fake->Address(1, local);
                      engine.fake->LoadingState(1, false);
                  },
                  rig.Until([&](Dlg&) { return sent("Log|Status|Web page " + local + " document has completed loading"); })}));
}

TEST_F(LauncherPagesTest, LanguageReloadReplacesTheHomePageElseTheCodeElseReloads) {
    struct Case {
        // The members a to d go to ReloadBrowserLocale in this order. The first pair is tried
        // first, the second when a is not found in the current address; loaded is the address
        // expected in the end.
        std::string current, a, b, c, d, loaded;
    };
    // One pair is applied, and to its first place only: "/en-US/en-US" becomes "/fr-FR/en-US", and
    // "news?en-US&en-US" becomes "news?de-DE&en-US". With neither found, the address is loaded
    // again as it is. In the last row a plain search for an empty text would succeed at position 0
    // and put "X" before the address.
    const Case cases[] = {
        {"http://h.test/en-US/New?x=1", "http://h.test/en-US", "http://h.test/de-DE", "en-US", "de-DE",
         "http://h.test/de-DE/New?x=1"},
        {"http://h.test/news?en-US&en-US", "http://other.test", "http://h.test/de", "en-US", "de-DE",
         "http://h.test/news?de-DE&en-US"},
        {"http://h.test/en-US/en-US", "en-US", "fr-FR", "en-US", "de-DE", "http://h.test/fr-FR/en-US"},
        {"http://h.test/page", "http://other.test", "http://h.test/de", "xx", "de-DE", "http://h.test/page"},
        {"http://h.test/page", "", "X", "", "Y", "http://h.test/page"},  // an empty text is nowhere
    };
    std::unique_ptr<Dlg> dialog = Make();
    RunStep(*dialog, [&](Dlg& d) {
        for (const Case& c : cases) {
            d.GotoPage(c.current, true);
            // Drops the lines of the page just set, so that exactly one navigation is left to
            // compare.
            rig.TakeCommands();
            d.ReloadBrowserLocale(c.a, c.b, c.c, c.d);
            // Forced: loaded even though the page before has not completed.
            EXPECT_EQ(d.GetCurrentUrl(), c.loaded) << c.current;
            EXPECT_EQ(rig.TakeCommands(), Sent{"Log|Status|CPatchClientUIDlg::GotoPage() Navigate(" + c.loaded + ")"})
                << c.current;
        }
    });
}

TEST_F(LauncherPagesTest, NewWindowsOpenOnlyWebAndMailAddresses) {
    qvtest::TempDir folder;
    // Stands in for the system's opening program. It appends its first argument to one file,
    // because several openers run and each must leave its line there.
    const std::string opener = folder.Write("opener", "#!/bin/sh\necho \"$1\" >> '" + folder.File("opened") + "'\n");
    ::chmod(opener.c_str(), 0755);
    // The setting belongs to the whole process, not to the dialog, so the old program is kept and
    // put back once the openers have finished.
    const std::string previous = GetShellOpenProgram();
    SetShellOpenProgram(opener.c_str());
    struct Case {
        std::string url;
        bool opened;
    };
    // The scheme is compared without regard to case and as a whole: "HTTPS:" passes, "httpx:" does
    // not though it begins with "http". Either script would leave the file "ran" behind if it were
    // started; the first is given no right to run, the second is.
    const Case cases[] = {
        {"http://example.com/news", true},
        {"HTTPS://Example.com/Shop", true},
        {"mailto:help@example.com", true},
        {"file:///etc/passwd", false},
        {"javascript:alert(1)", false},
        {"ftp://example.com/file", false},
        {"httpx://example.com/", false},
        {folder.Write("data.sh", "#!/bin/sh\ntouch '" + folder.File("ran") + "'\n"), false},
        {folder.Write("program.sh", "#!/bin/sh\ntouch '" + folder.File("ran") + "'\n"), false},
    };
    ::chmod(folder.File("data.sh").c_str(), 0644);
    ::chmod(folder.File("program.sh").c_str(), 0755);
    std::vector<std::string> expected;
    std::unique_ptr<Dlg> dialog = Make();
    RunStep(*dialog, [&](Dlg& d) {
        for (const Case& c : cases) {
            rig.TakeCommands();
            d.OnNewWindow(c.url);
            const Sent sent = rig.TakeCommands();
            if (c.opened) {
                expected.push_back(c.url);
                // An opened address sends no command at all, not even a log line.
                EXPECT_EQ(sent, Sent{}) << c.url;
            } else {
                EXPECT_EQ(sent, Sent{"Log|Error|A page asked to open " + c.url +
                                     " in a new window; only web and mail addresses are opened"});
            }
        }
    });
    // The openers run on their own: their lines may come in any order.
    EXPECT_TRUE(qvtest::WaitFor([&] { return qvtest::Lines(folder.Read("opened")).size() >= expected.size(); },
                                std::chrono::seconds(30)));
    std::vector<std::string> opened = qvtest::Lines(folder.Read("opened"));
    std::sort(opened.begin(), opened.end());
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(opened, expected);
    SetShellOpenProgram(previous.c_str());
    // A page's local path is neither run nor made runnable.
    EXPECT_NE(::access(folder.File("ran").c_str(), F_OK), 0);
    struct stat st {};
    ASSERT_EQ(::stat(folder.File("data.sh").c_str(), &st), 0);
    // The mask leaves the permission bits. A mode of 0755 here would mean that the refused path
    // had been made runnable on the way.
    EXPECT_EQ(st.st_mode & 0777, 0644u);
}

}  // namespace
