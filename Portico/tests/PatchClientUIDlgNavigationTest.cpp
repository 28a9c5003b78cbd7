/*
 * Runs the launcher dialog modally over a fake browser engine and checks how it moves between
 * pages: queued requests, forced ones, failed loads and systems that get no page. A test hands the
 * rig a list of steps; the dialog's "Tick" first pumps the engine and then runs the next step.
 * Steps play the engine's part by reporting addresses, load states and frames for browser 1. The
 * results are read from three places: the calls the fake recorded, the commands the dialog sent to
 * its callback, and the visible controls.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "Platform/WinCompat/ui/WinGdi.h"
#include "Platform/WinCompat/ui/WinUser.h"
#include "Portico/PatchClientUIDlg.h"
#include "Portico/UserNameRegistry.h"
#include "Portico/tests/FakeBrowserRig.h"
#include "Portico/tests/LauncherDialogRig.h"
#include "Portico/tests/ViewHostWindow.h"

namespace {

using portico_test::FakeBrowserRig;
using portico_test::LauncherDialogRig;
using Dlg = CPatchClientUIDlg;

// The launcher dialog over the fake engine, pumped on every "Tick" as
// Gatehouse's IFnTick does.
class LauncherNavigationTest : public ::testing::Test {
protected:
    // The body runs once both members exist. That matters for the user name: the rig has by then
    // pointed the registry at its temporary folder, so the empty value is written there.
    LauncherNavigationTest() {
        rig.onTick = [] { cef_do_message_loop_work(); };
        EXPECT_EQ(SetUserNameValue(L"Software\\Quorvane\\Tamberlyn", L""), 0);
    }

    std::unique_ptr<Dlg> Make(int osCode, const char* agreementUrl = "") {
        return std::make_unique<Dlg>("", osCode, true, "Software\\Quorvane\\Tamberlyn", agreementUrl, "", false);
    }
    // A host call that begins with `call` was made.
    bool Called(const std::string& call) const {
        // Compares only the beginning, because a create call has more text after its URL. A space
        // at the end of `call` closes the URL, so "/one " doesn't match "/one-more". The search
        // covers the fake's whole record, not just what came after a mark.
        const std::vector<std::string> calls = engine.fake->HostCalls();
        return std::any_of(calls.begin(), calls.end(),
                           [&](const std::string& seen) { return seen.compare(0, call.size(), call) == 0; });
    }
    // Needs the whole command to match, and sees only what was sent since the last TakeCommands.
    bool Sent(const std::string& command) const {
        return std::find(rig.commands.begin(), rig.commands.end(), command) != rig.commands.end();
    }
    // The pages that completed so far, by the dialog's log lines.
    long Completions() const {
        // Starts again from 0 after TakeCommands, so a test that takes the commands must count
        // from there.
        return std::count_if(rig.commands.begin(), rig.commands.end(), [](const std::string& c) {
            return c.find("document has completed loading") != std::string::npos;
        });
    }
    // IsWindowVisible is also false while a parent is hidden, so this says something about a
    // control only while the dialog itself is on screen, that is, inside a step.
    static bool Shown(Dlg& dialog, int id) { return ::IsWindowVisible(::GetDlgItem(dialog.GetHwnd(), id)); }

    // Declared before the rig, so it is destroyed after it: the dialog's callback is detached
    // before the engine shuts down.
    FakeBrowserRig engine;
    LauncherDialogRig rig;
};

// The first page is still loading when two more are asked for. "two" is put in the queue and then
// replaced by "three", so when "one" completes the browser goes straight to "three".
TEST_F(LauncherNavigationTest, RequestsWhileAPageLoadsQueueOnlyTheLastOne) {
    std::unique_ptr<Dlg> dialog = Make(0);
    ASSERT_TRUE(engine.started);
    ASSERT_TRUE(rig.Run(*dialog, {[](Dlg& d) { EXPECT_TRUE(d.GotoPage("http://pages.test/one", false)); },
                                  rig.Until([this](Dlg&) { return Called("1 create http://pages.test/one "); }),
                                  [this](Dlg& d) {
                                      EXPECT_TRUE(Shown(d, Dlg::kLoadingLabel));
                                      // A queued request also returns true; the current URL shows
                                      // that nothing was navigated yet.
                                      EXPECT_TRUE(d.GotoPage("http://pages.test/two", false));
                                      EXPECT_TRUE(d.GotoPage("http://pages.test/three", false));
                                      EXPECT_EQ(d.GetCurrentUrl(), "http://pages.test/one");
                                      EXPECT_EQ(d.GetQueuedUrl(), "http://pages.test/three");
                                      engine.fake->Address(1, "http://pages.test/one");
                                      // Ends the load of the first page, which is what makes the
                                      // dialog take up the queued URL.
                                      engine.fake->LoadingState(1, false);
                                  },
                                  rig.Until([this](Dlg&) { return Called("1 navigate http://pages.test/three"); }),
                                  [this](Dlg& d) {
                                      // Safe to check here because "three" has already gone out,
                                      // and a navigation to "two" would have come before it.
                                      EXPECT_FALSE(Called("1 navigate http://pages.test/two"));
                                      EXPECT_EQ(d.GetCurrentUrl(), "http://pages.test/three");
                                      EXPECT_TRUE(d.GetQueuedUrl().empty());
                                      // The label went when "one" completed. The fake has not
                                      // reported "three" as loaded, and the view stays in place
                                      // meanwhile.
                                      EXPECT_FALSE(Shown(d, Dlg::kLoadingLabel));
                                      EXPECT_TRUE(Shown(d, Dlg::kBrowserView));
                                  }}));
    EXPECT_TRUE(Sent("Log|Status|CPatchClientUIDlg::GotoPage() Navigate(http://pages.test/one)"));
    EXPECT_TRUE(Sent("Log|Status|Setting next URL http://pages.test/two"));
    EXPECT_TRUE(Sent("Log|Status|Setting next URL http://pages.test/three"));
    EXPECT_TRUE(Sent("Log|Status|Web page http://pages.test/one document has completed loading"));
    // The queued page is started by the completion handler, not by GotoPage, and the log line
    // names the one that navigated.
    EXPECT_TRUE(Sent("Log|Status|CPatchClientUIDlg::OnDocumentComplete() Navigate(http://pages.test/three)"));
}

// A forced empty URL loads nothing and puts the dialog in an error state. Pages can still be
// navigated and still complete afterwards, but the view no longer replaces the label; the second
// round of loading shows that this doesn't wear off.
TEST_F(LauncherNavigationTest, AForcedEmptyUrlKeepsTheLoadingLabelForGood) {
    std::unique_ptr<Dlg> dialog = Make(0);
    ASSERT_TRUE(rig.Run(*dialog, {[](Dlg& d) { EXPECT_TRUE(d.GotoPage("http://pages.test/one", false)); },
                                  rig.Until([this](Dlg&) { return Called("1 create http://pages.test/one "); }),
                                  [this](Dlg& d) {
                                      // Drops the log lines of the first navigation, so the exact
                                      // comparison below sees only what the empty URL caused.
                                      rig.TakeCommands();
                                      EXPECT_TRUE(d.GotoPage("", true));
                                      EXPECT_EQ(rig.commands,
                                                (std::vector<std::string>{"Log|Status|No URL, error set!"}));
                                      // No longer navigating: a later request goes straight to the browser.
                                      EXPECT_TRUE(d.GotoPage("http://pages.test/two", false));
                                      engine.fake->LoadingState(1, false);
                                  },
                                  rig.Until([this](Dlg&) { return Called("1 navigate http://pages.test/two"); }),
                                  rig.Until([this](Dlg&) { return Completions() == 1; }),
                                  [this](Dlg& d) {
                                      EXPECT_TRUE(Shown(d, Dlg::kLoadingLabel));
                                      EXPECT_FALSE(Shown(d, Dlg::kBrowserView));
                                      // A second full load, from start to end, of the same
                                      // browser; the count of completions then goes from 1 to 2.
                                      engine.fake->LoadingState(1, true);
                                      engine.fake->LoadingState(1, false);
                                  },
                                  rig.Until([this](Dlg&) { return Completions() == 2; }),
                                  [](Dlg& d) {
                                      EXPECT_TRUE(Shown(d, Dlg::kLoadingLabel));
                                      EXPECT_FALSE(Shown(d, Dlg::kBrowserView));
                                  }}));
}

// Chromium sends a wholly transparent frame and then reports the page
// complete before the page's own first frame: from then on the view stands
// in the label's place, and until the page's frame comes the page area is the
// dialog's face colour, never black.
TEST_F(LauncherNavigationTest, APageCompleteBeforeItsFirstFrameShowsTheDialogsFaceUntilTheFrame) {
    constexpr uint32_t kRed = 0xFFFF0000;
    const COLORREF faceColour = GetSysColor(COLOR_BTNFACE);
    // A COLORREF holds red in its lowest byte, while the pixels read back have it above green and
    // blue with an opaque alpha on top. For example 0x00112233 has red 0x33, green 0x22 and blue
    // 0x11, and becomes 0xFF332211.
    const uint32_t face = 0xFF000000u | (uint32_t{GetRValue(faceColour)} << 16) |
                          (uint32_t{GetGValue(faceColour)} << 8) | GetBValue(faceColour);
    // A client rectangle starts at 0,0, so its right and bottom are also the width and height that
    // paintPage hands to the fake.
    const auto pageArea = [](Dlg& d) {
        RECT area{};
        ::GetClientRect(::GetDlgItem(d.GetHwnd(), Dlg::kBrowserView), &area);
        return area;
    };
    // Pixels of the page area, as the window shows it, other than `colour`.
    const auto pageOtherThan = [&](Dlg& d, uint32_t colour) {
        // A result of 0 means that the whole area has the one colour.
        return portico_test::PixelsOtherThan(::GetDlgItem(d.GetHwnd(), Dlg::kBrowserView), pageArea(d), colour);
    };
    // A whole frame of the page area in one colour.
    const auto paintPage = [&](Dlg& d, uint32_t argb) {
        const RECT area = pageArea(d);
        engine.fake->Paint(1, area.right, area.bottom, argb, CefRect(0, 0, area.right, area.bottom));
    };
    std::unique_ptr<Dlg> dialog = Make(0);
    ASSERT_TRUE(engine.started);
    ASSERT_TRUE(rig.Run(
        *dialog,
        {[](Dlg& d) { EXPECT_TRUE(d.GotoPage("http://pages.test/one", false)); },
         rig.Until([this](Dlg&) { return Called("1 create http://pages.test/one "); }),
         [&](Dlg& d) {
             EXPECT_TRUE(Shown(d, Dlg::kLoadingLabel));
             EXPECT_FALSE(Shown(d, Dlg::kBrowserView));
             // The transparent frame must come before the end of loading, since that order is the
             // case under test.
             paintPage(d, 0x00000000);
             engine.fake->Address(1, "http://pages.test/one");
             engine.fake->LoadingState(1, false);
         },
         rig.Until([](Dlg& d) { return Shown(d, Dlg::kBrowserView); }),
         // The step after runs once the window has painted.
         [&](Dlg& d) {
             EXPECT_FALSE(Shown(d, Dlg::kLoadingLabel));
             // A black area, which a transparent frame drawn as it is could leave, would count as
             // other pixels here.
             EXPECT_EQ(pageOtherThan(d, face), 0);
             // The frame takes a while to reach the window, so the last step polls for red and
             // doesn't check at once.
             paintPage(d, kRed);
         },
         rig.Until([&](Dlg& d) { return pageOtherThan(d, kRed) == 0; })}));
}

TEST_F(LauncherNavigationTest, ALocalPathBecomesAPercentEncodedFileUrl) {
    struct Row {
        const char* asked;
        const char* loaded;
    };
    const Row rows[] = {
        {"/opt/Tamber lyn/web/de/default.html", "file:///opt/Tamber%20lyn/web/de/default.html"},
        {"/srv/web/\xC3\xBC#1%?.html", "file:///srv/web/%C3%BC%231%25%3F.html"},
        {"https://pages.test/a b", "https://pages.test/a b"},
        {"web/relative.html", "web/relative.html"},
    };
    std::unique_ptr<Dlg> dialog = Make(0);
    // The first page makes the browser, so that each row below shows up as a navigate call and not
    // as a create call.
    std::vector<LauncherDialogRig::Step> steps = {
        [](Dlg& d) { EXPECT_TRUE(d.GotoPage("http://pages.test/one", false)); },
        rig.Until([this](Dlg&) { return Called("1 create http://pages.test/one "); })};
    for (const Row& row : rows) {
        // The steps run later, inside Run, so each one keeps its own copy of the row.
        steps.push_back([row](Dlg& d) {
            // Forced, because no load is ever reported as finished in this test and a plain
            // request would only be queued.
            EXPECT_TRUE(d.GotoPage(row.asked, true));
            EXPECT_EQ(d.GetCurrentUrl(), row.loaded);
        });
        steps.push_back(rig.Until([this, row](Dlg&) { return Called(std::string("1 navigate ") + row.loaded); }));
    }
    ASSERT_TRUE(rig.Run(*dialog, steps));
}

// The dialog puts this text in the loading label itself, so the tests read it from that control.
constexpr wchar_t kPagesUnavailable[] = L"The launcher's pages can't be shown.";

// A navigation the engine makes no browser for fails as a page that does not
// load, reported at the next idle moment with its cause in an error line,
// and the page area says the pages can't be shown until a page completes.
TEST_F(LauncherNavigationTest, ABrowserTheEngineWillNotMakeIsAFailedLoadUntilAPageCompletes) {
    std::unique_ptr<Dlg> dialog = Make(0);
    const HWND label = ::GetDlgItem(dialog->GetHwnd(), Dlg::kLoadingLabel);
    // Set before the dialog runs, so that the very first navigation finds no browser.
    engine.fake->FailCreations(true);
    ASSERT_TRUE(rig.Run(
        *dialog,
        {[&](Dlg& d) {
             rig.TakeCommands();
             EXPECT_TRUE(d.GotoPage("http://pages.test/one", false));
             // The label changes within the call, while the failure is reported only later. A
             // caller that answers BrowseRetry with a new GotoPage is therefore not called from
             // inside the first one.
             EXPECT_TRUE(Shown(d, Dlg::kLoadingLabel));
             EXPECT_EQ(LauncherDialogRig::TextOf(::GetDlgItem(d.GetHwnd(), Dlg::kLoadingLabel)), kPagesUnavailable);
             // Nothing is reported inside the navigation.
             EXPECT_FALSE(Sent("BrowseRetry"));
         },
         rig.Until([this](Dlg&) { return Sent("BrowseRetry"); }),
         [&](Dlg& d) {
             // Compares the full list, so an extra or repeated report would fail too. Taking the
             // commands also empties the list for the checks that follow.
             EXPECT_EQ(rig.TakeCommands(),
                       (std::vector<std::string>{
                           "Log|Status|CPatchClientUIDlg::GotoPage() Navigate(http://pages.test/one)",
                           "Log|Error|The web page http://pages.test/one can't be shown: the browser engine made no "
                           "browser for it",
                           "Log|Status|The navigation to web page http://pages.test/one has failed with status \"the "
                           "browser engine made no browser for it\"",
                           "BrowseRetry"}));
             // The retry gets its browser.
             engine.fake->FailCreations(false);
             // The retry is expected as "1 create", not as a navigate: the failed attempt left no
             // browser behind and used up no number.
             EXPECT_TRUE(d.GotoPage("http://pages.test/one", true));
         },
         rig.Until([this](Dlg&) { return Called("1 create http://pages.test/one "); }),
         [&](Dlg&) {
             engine.fake->Address(1, "http://pages.test/one");
             engine.fake->LoadingState(1, false);
         },
         rig.Until([this](Dlg&) { return Completions() == 1; }),
         [&](Dlg& d) {
             EXPECT_FALSE(Shown(d, Dlg::kLoadingLabel));
             EXPECT_TRUE(Shown(d, Dlg::kBrowserView));
             // The label is hidden by now, but its text is set back as well, so that the next time
             // it shows it doesn't carry the old message.
             EXPECT_EQ(LauncherDialogRig::TextOf(::GetDlgItem(d.GetHwnd(), Dlg::kLoadingLabel)), L"Loading...");
         }}));
    EXPECT_FALSE(::IsWindow(label));
    // One failure followed by a page that loads stops at the first step of the fallback.
    EXPECT_FALSE(Sent("BrowseFallBack"));
}

// An engine that did not start: each page fails with the engine's reason,
// and Gatehouse's fallback steps follow one another as for pages that do not
// load; the page area says the pages can't be shown.
TEST(LauncherWithoutEngineTest, EveryPageFailsWithTheEnginesReasonAndTheFallbackStepsRun) {
    std::shared_ptr<qvbrowser::FakeEngineControl> fake = qvbrowser::FakeEngineControl::Install();
    // This test does without the fixture, whose engine starts as it is constructed; here the fake
    // must be told to fail before the start.
    fake->FailStart(true);
    ASSERT_FALSE(InitializeBrowserEngine("PageHost"));
    // Must come before the registry write below, because its constructor moves the registry to a
    // temporary folder.
    LauncherDialogRig rig;
    ASSERT_EQ(SetUserNameValue(L"Software\\Quorvane\\Tamberlyn", L""), 0);
    Dlg dialog("", 0, true, "Software\\Quorvane\\Tamberlyn", "", "", false);
    const std::string cause = "the browser engine did not start: the fake engine was told to fail its start";
    // The lines one failed page leaves, in order: the attempt, the error with the engine's reason,
    // and the failed navigation with the same reason as its status.
    const auto failed = [&](const std::string& url) {
        return std::vector<std::string>{
            "Log|Status|CPatchClientUIDlg::GotoPage() Navigate(" + url + ")",
            "Log|Error|The web page " + url + " can't be shown: " + cause,
            "Log|Status|The navigation to web page " + url + " has failed with status \"" + cause + "\""};
    };
    const auto sent = [&](const char* command) {
        return std::find(rig.commands.begin(), rig.commands.end(), command) != rig.commands.end();
    };
    // Filled along with the steps: three pages with three log lines and one command each, 12
    // entries in all. The third page has another URL and still gets the third command, so the
    // fallback advances with each failure and not per URL.
    std::vector<std::string> expected;
    // Gatehouse answers each step with a forced navigation of its own.
    const std::vector<std::pair<std::string, const char*>> steps = {{"http://pages.test/New", "BrowseRetry"},
                                                                    {"http://pages.test/New", "BrowseFallBack"},
                                                                    {"http://pages.test/news", "BrowseStaticError"}};
    std::vector<LauncherDialogRig::Step> run = {[&](Dlg& d) {
        // Drops what the dialog sent while it opened. Nothing is taken after this, so the final
        // comparison covers the whole rest of the run.
        rig.TakeCommands();
        EXPECT_EQ(LauncherDialogRig::TextOf(::GetDlgItem(d.GetHwnd(), Dlg::kLoadingLabel)), L"Loading...");
    }};
    for (const auto& [url, command] : steps) {
        // The steps run after this loop has ended, so the URL is copied into the step, as the
        // command is in the next one.
        run.push_back([&, url = url](Dlg& d) { EXPECT_TRUE(d.GotoPage(url, true)); });
        run.push_back(rig.Until([&, command = command](Dlg&) { return sent(command); }));
        for (std::string& line : failed(url)) expected.push_back(std::move(line));
        expected.push_back(command);
    }
    run.push_back([](Dlg& d) {
        EXPECT_TRUE(::IsWindowVisible(::GetDlgItem(d.GetHwnd(), Dlg::kLoadingLabel)));
        EXPECT_EQ(LauncherDialogRig::TextOf(::GetDlgItem(d.GetHwnd(), Dlg::kLoadingLabel)), kPagesUnavailable);
    });
    ASSERT_TRUE(rig.Run(dialog, run));
    // An exact match also proves that no command is sent twice and that none comes out of turn.
    EXPECT_EQ(rig.commands, expected);
}

// Codes 100 to 109 mean a system too old for the browser: no page, ever.
TEST_F(LauncherNavigationTest, OnlySystemsTooOldForTheBrowserRefuseEveryPage) {
    struct Row {
        int osCode;
        bool shown;
    };
    const Row rows[] = {{0, true}, {99, true}, {100, false}, {105, false}, {109, false}, {110, true}};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.osCode);
        // The engine lives through all the rows. Without the mark, the agreement page made for
        // code 0 would still be found for code 100.
        engine.Mark();
        std::unique_ptr<Dlg> dialog = Make(row.osCode, "http://pages.test/eula");
        ASSERT_TRUE(rig.Run(*dialog, {[&](Dlg& d) {
                                          EXPECT_EQ(d.GotoPage("http://pages.test/news", false), row.shown);
                                          EXPECT_EQ(d.GotoPage("", true), row.shown);
                                      },
                                      [&](Dlg&) { engine.Pump(); }}));
        const std::vector<std::string> calls = engine.NewHostCalls();
        const bool created = std::any_of(calls.begin(), calls.end(), [](const std::string& call) {
            // Searches inside the call and not at its start, because the browser's number comes
            // first and the test doesn't fix it.
            return call.find("create http://pages.test/eula") != std::string::npos;
        });
        EXPECT_EQ(created, row.shown);
    }
}

}  // namespace
