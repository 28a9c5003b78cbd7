/*
 * Drives the launcher window through its agreement, login and progress states and checks what a
 * person sees and which commands it sends. A rig runs the window's loop one step at a time and
 * records the commands, so a test acts in one step and usually looks at the outcome in the next.
 * The rig must exist before MakeDialog, which stores a user name in the rig's registry. The loaded
 * language lives in theApp, outside the single dialog, so the order in which languages are loaded
 * matters. Later tests replace the shell's opening program, and have the skinning kit's calls
 * recorded, to see what leaves the window.
 */
#include "Portico/PatchClientUIDlg.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <map>
#include <set>
#include <string>
#include <vector>

#include "Platform/WinCompat/ui/WinGdi.h"
#include "Platform/WinCompat/ui/WinUser.h"
#include "Platform/WinCompat/ui/tests/Golden.h"
#include "Portico/PatchClientUIRsrcApp.h"
#include "Portico/UserNameRegistry.h"
#include "Portico/tests/LauncherDialogRig.h"
#include "Testing/Support/Program.h"
#include "Testing/Support/WaitFor.h"

namespace {

using portico_test::LauncherDialogRig;
using Dlg = CPatchClientUIDlg;

constexpr char kKey[] = "Software\\Quorvane\\Tamberlyn";

// A dialog as IFnShowUI makes it on Linux (code 0), unless told otherwise,
// on a registry that holds the remembered name (not a first start).
struct Options {
    // The tests use 0 for Linux, 105 for a system too old for the browser and 110 where the
    // skinning kit is to be loaded.
    int osCode = 0;
    const char* agreementUrl = "";
    // With this set, ReadyToPlay sends Play by itself instead of waiting for the button.
    bool autoPlay = false;
    // An empty text is still a stored value, so the key exists and the fields show their
    // placeholders. That is a different start from firstStart, where no key is written.
    const wchar_t* storedName = L"";
    bool firstStart = false;  // no key in the registry, so no name is stored
};

// The caller owns the dialog and holds it in a unique_ptr. The name is stored before the dialog is
// made, and the check is an EXPECT because an ASSERT cannot be used in a function that returns a
// value.
Dlg* MakeDialog(const Options& options) {
    if (!options.firstStart) {
        EXPECT_EQ(SetUserNameValue(L"Software\\Quorvane\\Tamberlyn", options.storedName), 0);
    }
    return new Dlg("skin.skf", options.osCode, true, kKey, options.agreementUrl, "https://news.test/",
                   options.autoPlay);
}

HWND Item(Dlg& dialog, int id) { return ::GetDlgItem(dialog.GetHwnd(), id); }
bool Shown(Dlg& dialog, int id) { return ::IsWindowVisible(Item(dialog, id)); }
bool Enabled(Dlg& dialog, int id) { return ::IsWindowEnabled(Item(dialog, id)); }
// What the control shows, placeholder included. Tests that want the typed text alone use
// GetUserNameAndPassword.
std::wstring Text(Dlg& dialog, int id) { return LauncherDialogRig::TextOf(Item(dialog, id)); }
// Works on the dialog's own bar object behind the window handle, since the text drawn over a bar
// is asked from that object. The handle must belong to one of the two bars, as the result of the
// cast is used unchecked.
BarWithOverlay& BarOf(Dlg& dialog, int id) {
    return *dynamic_cast<BarWithOverlay*>(Casement::CWnd::FromHandle(Item(dialog, id)));
}

// Types into a field as a person does: focus, then the keys.
void TypeInto(Dlg& dialog, int id, const wchar_t* text) {
    ::SetFocus(Item(dialog, id));
    // Goes to whichever window has the focus, hence the SetFocus before it. The tests look at the
    // typed text in a later step of the rig.
    UiInjectText(text);
}

// The layout lists hidden controls too, since every control has its place whatever the state. Some
// share one: the file bar starts at 136, 553 just like the user-name field, because login and
// progress do not show them together.
TEST(LauncherDialogTest, InitialisesInOrderInAnEightHundredBySixHundredWindowWithEveryControlPlaced) {
    LauncherDialogRig rig;
    std::unique_ptr<Dlg> dialog(MakeDialog({.storedName = L"alice"}));
    std::vector<std::string> seen;
    RECT window = {}, client = {};
    struct Expected {
        int id;
        RECT rect;  // client coordinates: left, top, right, bottom
    };
    // The client is 0, 0, 800, 600.
    const Expected layout[] = {
        {Dlg::kSettingsButton, {10, 552, 120, 591}}, {Dlg::kLoginButton, {648, 546, 790, 596}},
        {Dlg::kUserNameField, {136, 553, 296, 590}}, {Dlg::kPasswordField, {311, 553, 471, 590}},
        {Dlg::kRememberCheck, {482, 549, 523, 590}}, {Dlg::kRememberLabel, {526, 555, 606, 592}},
        {Dlg::kFileBar, {136, 553, 352, 590}},       {Dlg::kTotalBar, {372, 553, 588, 590}},
        {Dlg::kBrowserView, {0, 0, 800, 536}},       {Dlg::kLoadingLabel, {0, 0, 800, 536}},
        {Dlg::kErrorPanel, {0, 0, 800, 536}},        {Dlg::kPictureLabel, {186, -5, 590, 235}},
        {Dlg::kErrorIcon, {200, 275, 232, 307}},     {Dlg::kErrorText, {238, 275, 538, 371}},
        {Dlg::kNewsLink, {0, 0, 800, 536}},
    };
    ASSERT_TRUE(rig.Run(*dialog, {[&](Dlg& d) {
        seen = rig.TakeCommands();
        ::GetWindowRect(d.GetHwnd(), &window);
        ::GetClientRect(d.GetHwnd(), &client);
        for (const Expected& e : layout) {
            // GetWindowRect answers in screen coordinates. The mapping turns both corners into
            // client coordinates in one call, treating the rectangle as two points, so the result
            // does not depend on where the window stands.
            RECT rect = {};
            ::GetWindowRect(Item(d, e.id), &rect);
            ::MapWindowPoints(nullptr, d.GetHwnd(), reinterpret_cast<POINT*>(&rect), 2);
            EXPECT_EQ(rect.left, e.rect.left) << e.id;
            EXPECT_EQ(rect.top, e.rect.top) << e.id;
            EXPECT_EQ(rect.right, e.rect.right) << e.id;
            EXPECT_EQ(rect.bottom, e.rect.bottom) << e.id;
        }
    }}));
    // Without an agreement address both commands come at the start, in this order.
    EXPECT_EQ(seen, (std::vector<std::string>{"PreInitDialog", "InitDialog"}));
    // Window and client area have the same size, so neither a frame nor a caption takes any room
    // from the layout.
    EXPECT_EQ(window.right - window.left, 800);
    EXPECT_EQ(window.bottom - window.top, 600);
    EXPECT_EQ(client.right, 800);
    EXPECT_EQ(client.bottom, 600);
}

// The controls of each state, shown and enabled, and the two button texts,
// in the built-in texts and after the German file was loaded.
TEST(LauncherDialogTest, EachStateShowsItsControlsAndButtonTexts) {
    // One row for each pairing of language and state: the controls that must be visible, those of
    // the four switches that must be enabled, and both button texts.
    struct Row {
        const char* language;  // "" for the built-in texts
        int state;
        std::set<int> shown;
        std::set<int> enabled;  // of Login, the check box and both fields
        std::wstring login, settings;
    };
    const std::set<int> agreement = {Dlg::kLoadingLabel, Dlg::kLoginButton, Dlg::kSettingsButton};
    const std::set<int> login = {Dlg::kLoadingLabel,  Dlg::kUserNameField, Dlg::kPasswordField, Dlg::kRememberCheck,
                                 Dlg::kRememberLabel, Dlg::kLoginButton,   Dlg::kSettingsButton};
    const std::set<int> progress = {Dlg::kFileBar, Dlg::kTotalBar, Dlg::kLoginButton, Dlg::kSettingsButton};
    // The agreement state hides the fields and the box without disabling them.
    const std::set<int> loginEnabled = {Dlg::kUserNameField, Dlg::kPasswordField, Dlg::kRememberCheck};
    // In the agreement state the login button accepts the terms and must be enabled. In the login
    // state it waits for the fields, so it is left out of loginEnabled.
    std::set<int> withLogin = loginEnabled;
    withLogin.insert(Dlg::kLoginButton);
    // The rows with the built-in texts have to come first: a loaded language stays in theApp and
    // would replace them. Progress expects nothing enabled, as the button stays off until the
    // launcher is ready.
    const Row rows[] = {
        {"", 1, agreement, withLogin, L"Accept", L"Decline"},
        {"", 2, login, loginEnabled, L"Login", L"Settings"},
        {"", 3, progress, {}, L"PLAY!", L"Settings"},
        {"de", 1, agreement, withLogin, L"Annehmen", L"Ablehnen"},
        {"de", 2, login, loginEnabled, L"Anmelden", L"Einstellungen"},
        {"de", 3, progress, {}, L"SPIELEN!", L"Einstellungen"},
        // Back to English after German: the English file replaces every text.
        {"en-GB", 1, agreement, withLogin, L"Accept", L"Decline"},
        {"en-US", 2, login, loginEnabled, L"Login", L"Settings"},
        {"en-US", 3, progress, {}, L"PLAY!", L"Settings"},
    };
    // Wider than any row's set, so that controls which must stay hidden, such as the news link and
    // the error panel, are checked as well.
    const int watched[] = {Dlg::kLoadingLabel,  Dlg::kNewsLink,      Dlg::kPictureLabel,   Dlg::kFileBar,
                           Dlg::kTotalBar,      Dlg::kUserNameField, Dlg::kPasswordField,  Dlg::kRememberCheck,
                           Dlg::kRememberLabel, Dlg::kLoginButton,   Dlg::kSettingsButton, Dlg::kErrorPanel,
                           Dlg::kErrorText,     Dlg::kErrorIcon};
    const int switches[] = {Dlg::kLoginButton, Dlg::kRememberCheck, Dlg::kUserNameField, Dlg::kPasswordField};
    for (const Row& row : rows) {
        SCOPED_TRACE(std::string(row.language) + " state " + std::to_string(row.state));
        // An empty name loads nothing. Otherwise the file is loaded before the dialog is made, so
        // the window starts with its texts.
        if (*row.language)
            theApp.LoadLanguageFile("Gatehouse", (std::string(QV_PORTICO_DATA_DIR "/") + row.language).c_str());
        LauncherDialogRig rig;
        // Agreement first when the state is 1; progress is entered from login.
        std::unique_ptr<Dlg> dialog(MakeDialog({0, row.state == 1 ? "https://pages.test/eula" : ""}));
        ASSERT_TRUE(rig.Run(*dialog, {[&](Dlg& d) {
                                          // The state is changed in one step and read in the next,
                                          // after the loop has had a turn.
                                          if (row.state == 3) d.ShowProgressControls();
                                      },
                                      [&](Dlg& d) {
                                          EXPECT_EQ(d.GetState(), row.state);
                                          // Each number is compared both ways: in the set it must
                                          // be shown, outside the set it must be hidden.
                                          for (int id : watched)
                                              EXPECT_EQ(Shown(d, id), row.shown.count(id) == 1) << id;
                                          for (int id : switches)
                                              EXPECT_EQ(Enabled(d, id), row.enabled.count(id) == 1) << id;
                                          EXPECT_EQ(Text(d, Dlg::kLoginButton), row.login);
                                          EXPECT_EQ(Text(d, Dlg::kSettingsButton), row.settings);
                                      }}));
    }
}

// Follows one person typing across several steps, since the dialog removes blanks and switches the
// Login button as the keys arrive. Each step checks what the keys of the step before have done.
TEST(LauncherDialogTest, ABlankTypedIntoAFieldGoesAtOnceAndLoginWaitsForBothFields) {
    LauncherDialogRig rig;
    std::unique_ptr<Dlg> dialog(MakeDialog({}));
    ASSERT_TRUE(rig.Run(*dialog, {[](Dlg& d) {
                                      // A placeholder never counts: both fields show theirs, Login is off.
                                      EXPECT_EQ(Text(d, Dlg::kUserNameField), L"Username...");
                                      EXPECT_EQ(Text(d, Dlg::kPasswordField), L"Password...");
                                      EXPECT_FALSE(Enabled(d, Dlg::kLoginButton));
                                      // The blank in the middle is dropped, so "jo e" has to read
                                      // "joe" in the next step.
                                      TypeInto(d, Dlg::kUserNameField, L"jo e");
                                  },
                                  [](Dlg& d) {
                                      EXPECT_EQ(Text(d, Dlg::kUserNameField), L"joe");
                                      // Both start at 9, a place the short text does not have, so
                                      // a message that went unanswered would show. After "joe" the
                                      // caret belongs at 3, with nothing selected.
                                      DWORD start = 9, end = 9;
                                      ::SendMessageW(Item(d, Dlg::kUserNameField), EM_GETSEL,
                                                     reinterpret_cast<WPARAM>(&start), reinterpret_cast<LPARAM>(&end));
                                      EXPECT_EQ(start, 3u);
                                      EXPECT_EQ(end, 3u);
                                      EXPECT_FALSE(Enabled(d, Dlg::kLoginButton))
                                          << "the password field shows its placeholder";
                                      // Typed without setting the focus or the caret again. Had
                                      // removing the blank put the caret at the start, this would
                                      // give "yjoe" instead of "joey".
                                      UiInjectText(L"y");
                                  },
                                  [](Dlg& d) {
                                      EXPECT_EQ(Text(d, Dlg::kUserNameField), L"joey");  // typing goes on at the end
                                      // Blanks at the beginning and the end go as well, which
                                      // leaves "s3".
                                      TypeInto(d, Dlg::kPasswordField, L" s3 ");
                                  },
                                  [](Dlg& d) {
                                      std::wstring user, password;
                                      d.GetUserNameAndPassword(user, password);
                                      EXPECT_EQ(user, L"joey");
                                      EXPECT_EQ(password, L"s3");
                                      EXPECT_TRUE(Enabled(d, Dlg::kLoginButton));
                                      // Emptying either field turns Login off again.
                                      PostMessageW(Item(d, Dlg::kPasswordField), EM_SETSEL, 0, -1);
                                      // The message posted before this selects the whole text,
                                      // from 0 to -1, so that a single key press empties the
                                      // field.
                                      LauncherDialogRig::PressKey(VK_BACK);
                                  },
                                  [](Dlg& d) {
                                      EXPECT_EQ(Text(d, Dlg::kPasswordField), L"");
                                      EXPECT_FALSE(Enabled(d, Dlg::kLoginButton));
                                      UiInjectText(L"x");
                                  },
                                  [](Dlg& d) {
                                      EXPECT_TRUE(Enabled(d, Dlg::kLoginButton));
                                      ::SetFocus(Item(d, Dlg::kUserNameField));
                                      PostMessageW(Item(d, Dlg::kUserNameField), EM_SETSEL, 0, -1);
                                      // The password still holds "x", so it is the empty user name
                                      // alone that must turn Login off in the last step.
                                      LauncherDialogRig::PressKey(VK_DELETE);
                                  },
                                  [](Dlg& d) { EXPECT_FALSE(Enabled(d, Dlg::kLoginButton)); }}));
}

// (state, ready, focus, what a person does) -> the commands Gatehouse hears.
TEST(LauncherDialogTest, ButtonsAndKeysBecomeCommands) {
    enum Action { kClickLogin, kClickSettings, kEnter, kSpace, kEscape, kAlt, kReadyToPlay, kCloseBox };
    struct Row {
        const char* what;
        int state;
        bool ready;
        bool autoPlay;
        // The number of the control that gets the focus before the action. Keys depend on it:
        // before ready, Enter sends Login from a field or the Login button but nothing from the
        // check box or the Settings button.
        int focus;  // 0: where the state put it
        Action action;
        // What the rig answers to OnClose: 0 keeps the window open, 1 lets it end.
        uint8_t closeAnswer;
        std::vector<std::string> commands;
        int stateAfter;  // -1: the dialog has ended
    };
    // The same press means different things by state: accepting sends InitDialog, login sends
    // Login, or Play once ready, and progress sends nothing until ready. Once ready, Enter on the
    // check box and Space on a bar play too. Escape and Alt must do nothing, so that a stray key
    // does not close the window.
    const std::vector<Row> rows = {
        {"Login accepts the agreement", 1, false, false, 0, kClickLogin, 0, {"InitDialog"}, 2},
        {"Settings declines it", 1, false, false, 0, kClickSettings, 0, {}, -1},
        {"Login before ready", 2, false, false, 0, kClickLogin, 0, {"Login"}, 2},
        {"Login once ready", 2, true, false, 0, kClickLogin, 0, {"Play"}, 2},
        {"Login in progress, not ready", 3, false, false, 0, kClickLogin, 0, {}, 3},
        {"Login in progress, ready", 3, true, false, 0, kClickLogin, 0, {"Play"}, 3},
        {"Settings in login", 2, false, false, 0, kClickSettings, 0, {"ClickConfig"}, 2},
        {"Settings in progress", 3, false, false, 0, kClickSettings, 0, {"ClickConfig"}, 3},
        {"Enter in the user-name field", 2, false, false, Dlg::kUserNameField, kEnter, 0, {"Login"}, 2},
        {"Enter in the password field", 2, false, false, Dlg::kPasswordField, kEnter, 0, {"Login"}, 2},
        {"Enter on the enabled Login button", 2, false, false, Dlg::kLoginButton, kEnter, 0, {"Login"}, 2},
        {"Enter on the Settings button", 2, false, false, Dlg::kSettingsButton, kEnter, 0, {}, 2},
        {"Enter on the check box", 2, false, false, Dlg::kRememberCheck, kEnter, 0, {}, 2},
        {"Enter on the check box once ready", 2, true, false, Dlg::kRememberCheck, kEnter, 0, {"Play"}, 2},
        {"Space once ready", 3, true, false, Dlg::kFileBar, kSpace, 0, {"Play"}, 3},
        {"Space before ready", 2, false, false, Dlg::kRememberCheck, kSpace, 0, {}, 2},
        {"Escape", 2, false, false, Dlg::kUserNameField, kEscape, 0, {}, 2},
        {"Alt", 2, false, false, Dlg::kUserNameField, kAlt, 0, {}, 2},
        {"ready with automatic play", 2, false, true, 0, kReadyToPlay, 0, {"Play"}, 2},
        {"ready in progress with automatic play", 3, false, true, 0, kReadyToPlay, 0, {"Play"}, 3},
        {"ready without automatic play", 3, false, false, 0, kReadyToPlay, 0, {}, 3},
        {"close box answered 0", 2, false, false, 0, kCloseBox, 0, {"OnClose"}, 2},
        {"close box answered 1", 2, false, false, 0, kCloseBox, 1, {"OnClose"}, -1},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        LauncherDialogRig rig;
        rig.answers["OnClose"] = row.closeAnswer;
        std::unique_ptr<Dlg> dialog(MakeDialog({0, row.state == 1 ? "https://pages.test/eula" : "", row.autoPlay}));
        int stateAfter = -1;
        // Run reports whether every step got its turn. If the action ends the dialog, the last
        // step does not run and the result is false, which is what a row with -1 expects.
        const bool ranAll = rig.Run(*dialog, {[&](Dlg& d) {
                                                  if (row.state == 2) {
                                                      // Both fields typed, so Login is enabled as a person finds it.
                                                      TypeInto(d, Dlg::kUserNameField, L"joe");
                                                      // Typed in a step of its own, so the keys are dealt
                                                      // with and Login is enabled before the next step
                                                      // clicks it.
                                                      TypeInto(d, Dlg::kPasswordField, L"pw");
                                                  }
                                                  if (row.state == 3) d.ShowProgressControls();
                                              },
                                              [&](Dlg& d) {
                                                  if (row.ready) d.ReadyToPlay();
                                                  if (row.focus) ::SetFocus(Item(d, row.focus));
                                                  // Drops the commands of the start and of the
                                                  // preparation, the last thing before the action, so
                                                  // the list compared below belongs to the action.
                                                  rig.TakeCommands();
                                                  switch (row.action) {
                                                      case kClickLogin:
                                                          LauncherDialogRig::Click(Item(d, Dlg::kLoginButton));
                                                          break;
                                                      case kClickSettings:
                                                          LauncherDialogRig::Click(Item(d, Dlg::kSettingsButton));
                                                          break;
                                                      case kEnter:
                                                          LauncherDialogRig::PressKey(VK_RETURN);
                                                          break;
                                                      case kSpace:
                                                          LauncherDialogRig::PressKey(VK_SPACE);
                                                          break;
                                                      case kEscape:
                                                          LauncherDialogRig::PressKey(VK_ESCAPE);
                                                          break;
                                                      case kAlt:
                                                          LauncherDialogRig::PressKey(VK_MENU);
                                                          break;
                                                      case kReadyToPlay:
                                                          d.ReadyToPlay();
                                                          break;
                                                      case kCloseBox:
                                                          ::PostMessageW(d.GetHwnd(), WM_CLOSE, 0, 0);
                                                          break;
                                                  }
                                              },
                                              [&](Dlg& d) { stateAfter = d.GetState(); }});
        EXPECT_EQ(rig.commands, row.commands);
        EXPECT_EQ(ranAll, row.stateAfter != -1);
        // stateAfter is filled by the last step; where the dialog ended early it still holds its
        // first value and says nothing.
        if (row.stateAfter != -1) {
            EXPECT_EQ(stateAfter, row.stateAfter);
        }
    }
}

// Calling ShowLoginControls a second time changes the picture: the first login layout offers the
// news link and the logo, the next one the error panel. No page may be loaded or queued in either.
TEST(LauncherDialogTest, SystemsTooOldForTheBrowserShowTheNewsLinkFirstThenTheErrorAndAskForNoPage) {
    LauncherDialogRig rig;
    std::unique_ptr<Dlg> dialog(MakeDialog({105, "https://pages.test/eula"}));
    const int newsAndLogo[] = {Dlg::kNewsLink, Dlg::kPictureLabel};
    const int error[] = {Dlg::kErrorPanel, Dlg::kErrorText, Dlg::kErrorIcon};
    ASSERT_TRUE(rig.Run(*dialog, {[&](Dlg& d) {
        EXPECT_EQ(d.GetState(), 1);
        EXPECT_TRUE(d.GetCurrentUrl().empty());
        // Even a forced load is refused, and so is an empty address.
        EXPECT_FALSE(d.GotoPage("https://pages.test/", true));
        EXPECT_FALSE(d.GotoPage("", true));
        d.OnLoginButton();  // accepted: the first login layout
        EXPECT_FALSE(Shown(d, Dlg::kLoadingLabel));
        for (int id : newsAndLogo) EXPECT_TRUE(Shown(d, id)) << id;
        for (int id : error) EXPECT_FALSE(Shown(d, id)) << id;
        // Laid out again within the same state. The news link gives way to the error, as both take
        // the same area.
        d.ShowLoginControls();
        EXPECT_FALSE(Shown(d, Dlg::kNewsLink));
        for (int id : error) EXPECT_TRUE(Shown(d, id)) << id;
        EXPECT_EQ(Text(d, Dlg::kErrorText),
                  L"You must be running a 64 bit version of Windows 7 or newer to "
                  L"play Tamberlyn");
        EXPECT_TRUE(d.GetCurrentUrl().empty());
        EXPECT_TRUE(d.GetQueuedUrl().empty());
    }}));
    // Navigation writes a log line with "Navigate" in it, so the search through all commands would
    // also find an attempt that went no further than that.
    for (const std::string& command : rig.commands) EXPECT_EQ(command.find("Navigate"), std::string::npos) << command;
    // With an agreement address the start sends PreInitDialog alone; InitDialog follows when the
    // terms are accepted, so the list still holds each of them once.
    EXPECT_EQ(rig.commands, (std::vector<std::string>{"PreInitDialog", "InitDialog"}));
}

// The cut keeps the end of the name, where files in one folder differ. With 26 letters the "a"
// goes and "..." takes its place before the remaining 25; with 25 letters the name stays whole.
TEST(LauncherDialogTest, ProgressTextsCutLongNamesToTheirLastTwentyFiveCharacters) {
    struct Row {
        const char* name;
        bool scanning;
        std::wstring text;
    };
    // The name comes in as UTF-8: the bytes C3 BC must show as the one letter ü. An empty name
    // leaves just the words before it.
    const Row rows[] = {
        {"abcdefghijklmnopqrstuvwxyz", false, L"Patching : ...bcdefghijklmnopqrstuvwxyz"},
        {"abcdefghijklmnopqrstuvwxy", false, L"Patching : abcdefghijklmnopqrstuvwxy"},
        {"Data/\xC3\xBC.wad", true, L"Scanning : Data/\u00FC.wad"},
        {"", true, L"Scanning : "},
    };
    LauncherDialogRig rig;
    std::unique_ptr<Dlg> dialog(MakeDialog({}));
    ASSERT_TRUE(rig.Run(*dialog, {[&](Dlg& d) {
        d.ShowProgressControls();
        auto& fileBar = BarOf(d, Dlg::kFileBar);
        auto& totalBar = BarOf(d, Dlg::kTotalBar);
        // Rises by ten for each row, so a bar that did not move would still hold the position of
        // the row before and fail.
        unsigned position = 10;
        for (const Row& row : rows) {
            d.ReportFileProgress(row.name, position, row.scanning);
            EXPECT_EQ(fileBar.GetOverlayText(), row.text) << row.name;
            EXPECT_EQ(::SendMessageW(fileBar, PBM_GETPOS, 0, 0), position);
            position += 10;
        }
        d.ReportTotalProgress(40);
        EXPECT_EQ(::SendMessageW(totalBar, PBM_GETPOS, 0, 0), 40);
        // This message and the two after it replace the file bar's text, each overwriting the
        // last, so every one is checked straight after its call.
        d.ConnectToLogin();
        EXPECT_EQ(fileBar.GetOverlayText(), L"Logging in...");
        d.PatchingPatchClient();
        EXPECT_EQ(fileBar.GetOverlayText(), L"Connecting to Patch Server...");
        d.LaunchingNewPatchClient();
        EXPECT_EQ(fileBar.GetOverlayText(), L"Launching New Patch Client...");
        // The argument chooses between the text for validating and the one for downloading. Both
        // go to the total bar, and the file bar's text is emptied.
        d.LaunchingGameClient(true);
        EXPECT_EQ(totalBar.GetOverlayText(), L"Validating Complete!");
        EXPECT_EQ(fileBar.GetOverlayText(), L"");
        d.LaunchingGameClient(false);
        EXPECT_EQ(totalBar.GetOverlayText(), L"Download Complete!");
    }}));
}

// The bars are hidden in the login state, but a reload writes to them all the same. The texts they
// are left with are the ones for launching a new client and for a complete download, not the
// "Total Progress" they began with.
TEST(LauncherDialogTest, ALanguageReloadInTheLoginStateLeavesTheHiddenBarsWithTexts109And108) {
    LauncherDialogRig rig;
    std::unique_ptr<Dlg> dialog(MakeDialog({}));
    ASSERT_TRUE(rig.Run(*dialog, {[&](Dlg& d) {
        BarWithOverlay* fileBar = &BarOf(d, Dlg::kFileBar);
        BarWithOverlay* totalBar = &BarOf(d, Dlg::kTotalBar);
        // Read before the change, so that the comparison below shows a text that the reload put
        // there.
        EXPECT_EQ(totalBar->GetOverlayText(), L"Total Progress");
        theApp.LoadLanguageFile("Gatehouse", QV_PORTICO_DATA_DIR "/de");
        // Loading the file fills theApp with the new texts; this call then brings them into the
        // controls of the open window.
        d.ReloadLocalizedTexts();
        EXPECT_FALSE(Shown(d, Dlg::kFileBar));
        EXPECT_FALSE(Shown(d, Dlg::kTotalBar));
        EXPECT_EQ(fileBar->GetOverlayText(), L"Starte neuen Patch-Client...");
        EXPECT_EQ(totalBar->GetOverlayText(), L"Download abgeschlossen!");
        EXPECT_EQ(Text(d, Dlg::kLoginButton), L"Anmelden");
        // Nobody has typed a name, so the field must change from the English placeholder to the
        // German one.
        EXPECT_EQ(Text(d, Dlg::kUserNameField), L"Benutzername...");
        EXPECT_EQ(Text(d, Dlg::kRememberLabel), L"Namen merken");
    }}));
}

}  // namespace

namespace {

// The placeholders a language change sets reach the fields' handlers; only
// the login state's button waits for the fields.
TEST(LauncherDialogTest, AcceptAndPlayStayEnabledWhenTheLanguageChanges) {
    for (const bool agreement : {true, false}) {
        SCOPED_TRACE(agreement ? "agreement" : "progress");
        LauncherDialogRig rig;
        std::unique_ptr<Dlg> dialog(MakeDialog({0, agreement ? "https://pages.test/eula" : ""}));
        ASSERT_TRUE(rig.Run(*dialog, {[&](Dlg& d) {
                                          if (!agreement) {
                                              d.ShowProgressControls();
                                              // In progress the button becomes usable through this
                                              // call; in the agreement state it is enabled from
                                              // the start.
                                              d.ReadyToPlay();
                                          }
                                          EXPECT_TRUE(Enabled(d, Dlg::kLoginButton));
                                          theApp.LoadLanguageFile("Gatehouse", QV_PORTICO_DATA_DIR "/de");
                                          d.ReloadLocalizedTexts();
                                          EXPECT_TRUE(Enabled(d, Dlg::kLoginButton));
                                          rig.TakeCommands();
                                          // The click proves that the button still works and does
                                          // not merely look enabled: accepting leads to state 2,
                                          // playing stays in state 3.
                                          LauncherDialogRig::Click(Item(d, Dlg::kLoginButton));
                                      },
                                      [&](Dlg& d) {
                                          EXPECT_EQ(rig.commands,
                                                    (std::vector<std::string>{agreement ? "InitDialog" : "Play"}));
                                          EXPECT_EQ(d.GetState(), agreement ? 2 : 3);
                                      }}));
    }
}

}  // namespace

namespace {

// The window as a person sees it in each state, against its golden picture.
TEST(LauncherDialogPictureTest, EachStateMatchesItsGolden) {
    struct Row {
        const char* golden;
        const char* agreementUrl;
        bool progress;
    };
    // Each name is that of the golden picture to compare with. Progress has no address of its own
    // to start from, so it is entered from the login state.
    const Row rows[] = {
        {"launcher-agreement", "https://pages.test/eula", false},
        {"launcher-login", "", false},
        {"launcher-progress", "", true},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.golden);
        LauncherDialogRig rig;
        std::unique_ptr<Dlg> dialog(MakeDialog({0, row.agreementUrl}));
        ASSERT_TRUE(rig.Run(*dialog, {[&](Dlg& d) {
                                          if (!row.progress) return;
                                          d.ShowProgressControls();
                                          // Fixed positions and a fixed name, so that bars and
                                          // texts look the same in every run.
                                          d.ReportFileProgress("Data/Tamberlyn.wad", 40, false);
                                          d.ReportTotalProgress(40);
                                      },
                                      [&](Dlg& d) {
                                          ::RedrawWindow(d.GetHwnd(), nullptr, nullptr,
                                                         RDW_INVALIDATE | RDW_ERASE | RDW_UPDATENOW | RDW_ALLCHILDREN);
                                          // The redraw just before this paints the window and its
                                          // children at once; otherwise the picture could be taken
                                          // before the last changes are drawn.
                                          EXPECT_TRUE(
                                              uitest::MatchesGolden(d.GetHwnd(), QV_PORTICO_GOLDEN_DIR, row.golden));
                                      }}));
    }
}

}  // namespace

namespace {

// Carries the caption out of the timer function, which has a fixed list of arguments and no room
// for a test's own data.
std::wstring g_aboutCaption;

// Runs once the About box's own loop runs: notes its caption and presses OK.
void PressOkInTheAboutBox(HWND, UINT, UINT_PTR id, DWORD) {
    // The timer fires again and again until the active window is visible and is not the launcher,
    // which is told by its login button. The timer is stopped before OK is pressed, so the box is
    // pressed once, and the caption is read while the box still exists.
    HWND box = ::GetActiveWindow();
    if (!box || !::IsWindowVisible(box) || ::GetDlgItem(box, Dlg::kLoginButton)) return;  // not up yet
    ::KillTimer(nullptr, id);
    g_aboutCaption = LauncherDialogRig::TextOf(box);
    ::PostMessageW(::GetDlgItem(box, IDOK), BM_CLICK, 0, 0);
}

// The clicks are sent to the dialog as the notices a button would send. All four come from one
// loop, so the expected list also fixes their order.
TEST(LauncherDialogTest, HomeRegisterAccountAndQuitClicksBecomeTheirCommands) {
    LauncherDialogRig rig;
    std::unique_ptr<Dlg> dialog(MakeDialog({}));
    ASSERT_TRUE(rig.Run(*dialog, {[&](Dlg& d) {
        rig.TakeCommands();
        for (int id : {Dlg::kHomeButton, Dlg::kRegisterButton, Dlg::kAccountButton, Dlg::kQuitButton}) {
            ::SendMessageW(d.GetHwnd(), WM_COMMAND, MAKEWPARAM(id, BN_CLICKED), 0);
        }
        // Another notice (6, a button's focus notice) of the same control is no click.
        ::SendMessageW(d.GetHwnd(), WM_COMMAND, MAKEWPARAM(Dlg::kQuitButton, 6), 0);
    }}));
    // Had the focus notice counted as a click, a second "Quit" would stand at the end.
    EXPECT_EQ(rig.commands, (std::vector<std::string>{"ClickHome", "ClickRegister", "ClickAccount", "Quit"}));
}

// The window procedure the dialog had, and what its subclass saw.
WNDPROC g_dialogProc = nullptr;
int g_iconErases = 0;
// Counts one message and hands every message on to the dialog's former procedure, so the window
// paints and behaves as it would without the counter.
LRESULT CountIconErases(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
    if (message == WM_ICONERASEBKGND) ++g_iconErases;
    return ::CallWindowProcW(g_dialogProc, hwnd, message, wParam, lParam);
}

// Minimised, the window paints its icon centred in its client area after
// WM_ICONERASEBKGND; restored, it paints as before.
TEST(LauncherDialogTest, TheMinimisedWindowPaintsItsIconCentred) {
    // Compares the pixels of one small area three times: before, while minimised and after
    // restoring. The icon must change them when minimised and leave no trace afterwards.
    LauncherDialogRig rig;
    std::unique_ptr<Dlg> dialog(MakeDialog({}));
    ASSERT_TRUE(rig.Run(*dialog, {[&](Dlg& d) {
        const HWND hwnd = d.GetHwnd();
        g_iconErases = 0;
        // The former procedure is kept for CountIconErases to call and is put back at the end of
        // the step, before the dialog closes.
        g_dialogProc = reinterpret_cast<WNDPROC>(
            ::SetWindowLongPtrW(hwnd, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(&CountIconErases)));
        RECT client = {};
        ::GetClientRect(hwnd, &client);
        // The added 1 rounds an odd remainder up. For a client 800 wide and an icon of 32, (800 -
        // 32 + 1) / 2 gives 384, the same as without it, as the remainder is even.
        const int x = (client.right - ::GetSystemMetrics(SM_CXICON) + 1) / 2;
        const int y = (client.bottom - ::GetSystemMetrics(SM_CYICON) + 1) / 2;
        const RECT icon = {x, y, x + ::GetSystemMetrics(SM_CXICON), y + ::GetSystemMetrics(SM_CYICON)};
        // The controls hidden, the place shows the dialog's own painting.
        for (HWND child = ::GetWindow(hwnd, GW_CHILD); child; child = ::GetWindow(child, GW_HWNDNEXT)) {
            ::ShowWindow(child, SW_HIDE);
        }
        std::vector<uint32_t> before;
        ::InvalidateRect(hwnd, nullptr, TRUE);
        ::UpdateWindow(hwnd);
        ASSERT_TRUE(UiReadPixels(hwnd, icon, &before));
        // An ordinary paint must not ask for the icon's background, so the count is still at zero
        // when the window is minimised.
        EXPECT_EQ(g_iconErases, 0);

        ::ShowWindow(hwnd, SW_MINIMIZE);
        ASSERT_TRUE(::IsIconic(hwnd));
        ::InvalidateRect(hwnd, nullptr, TRUE);
        ::UpdateWindow(hwnd);
        // Exactly one for the one paint that was forced.
        EXPECT_EQ(g_iconErases, 1);
        std::vector<uint32_t> minimised;
        ASSERT_TRUE(UiReadPixels(hwnd, icon, &minimised));
        EXPECT_NE(minimised, before);

        ::ShowWindow(hwnd, SW_RESTORE);
        ::InvalidateRect(hwnd, nullptr, TRUE);
        ::UpdateWindow(hwnd);
        // Still one: the restored window is back to its ordinary painting.
        EXPECT_EQ(g_iconErases, 1);
        std::vector<uint32_t> restored;
        ASSERT_TRUE(UiReadPixels(hwnd, icon, &restored));
        // Equality in every pixel, so anything left of the icon would show.
        EXPECT_EQ(restored, before);
        ::SetWindowLongPtrW(hwnd, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(g_dialogProc));
    }}));
}

// The About box runs its own loop, and the rig gets no further until it closes. The timer is
// therefore set before the command is posted; its function is called from the box's loop and
// presses OK there.
TEST(LauncherDialogTest, TheSystemMenuOpensTheAboutBoxAndTheWindowGivesItsIcon) {
    LauncherDialogRig rig;
    std::unique_ptr<Dlg> dialog(MakeDialog({}));
    ASSERT_TRUE(rig.Run(*dialog, {[](Dlg& d) {
                                      // Minimize, a separator and Close, then a separator and About.
                                      EXPECT_EQ(::GetMenuItemCount(::GetSystemMenu(d.GetHwnd(), FALSE)), 5);
                                      EXPECT_NE(::SendMessageW(d.GetHwnd(), WM_QUERYDRAGICON, 0, 0), 0);
                                      ::SetTimer(nullptr, 0, 0, &PressOkInTheAboutBox);
                                      ::PostMessageW(d.GetHwnd(), WM_SYSCOMMAND, Dlg::kAboutCommand, 0);
                                  },
                                  [](Dlg& d) { EXPECT_TRUE(::IsWindowVisible(d.GetHwnd())); }}));
    // Filled by the timer function, so this also proves that the box was up.
    EXPECT_EQ(g_aboutCaption, L"About Tamberlyn");
}

// Uses code 105, because the link is visible on systems too old for the browser.
TEST(LauncherDialogTest, TheNewsLinkOpensTheNewsPageThroughTheShell) {
    LauncherDialogRig rig;
    const std::string opened = rig.registry.File("opened");
    // Writes to a second name and renames it when done. The rename makes the file appear whole, so
    // the test below cannot read a line that is half written.
    const std::string opener = rig.registry.Write(
        "opener", "#!/bin/sh\necho \"$1\" > " + qvtest::ShellQuoted(opened + ".part") + " && mv " +
                      qvtest::ShellQuoted(opened + ".part") + " " + qvtest::ShellQuoted(opened) + "\n");
    ::chmod(opener.c_str(), 0755);
    ::setenv("QV_OPEN_PROGRAM", opener.c_str(), 1);
    std::unique_ptr<Dlg> dialog(MakeDialog({105}));
    ASSERT_TRUE(rig.Run(*dialog, {[](Dlg& d) {
        ASSERT_TRUE(Shown(d, Dlg::kNewsLink));
        LauncherDialogRig::Click(Item(d, Dlg::kNewsLink));
    }}));
    // The opener is a process of its own and may finish after the dialog has ended, so its file is
    // waited for.
    EXPECT_TRUE(qvtest::WaitFor([&] { return !rig.registry.Read("opened").empty(); }));
    // The line break comes from echo in the script; the address itself is passed on unchanged.
    EXPECT_EQ(rig.registry.Read("opened"), "https://news.test/\n");
    ::unsetenv("QV_OPEN_PROGRAM");
    ::unlink(opener.c_str());
    ::unlink(opened.c_str());
}

}  // namespace

namespace {

// Above code 103 the window loads the skinning kit (here its stand-in) and
// dresses itself through it; at 0 (Linux) it never tries.
TEST(LauncherDialogTest, TheSkinningKitDressesTheWindowOnlyAboveCode103) {
    for (const int osCode : {110, 0}) {
        SCOPED_TRACE(osCode);
        LauncherDialogRig rig;
        const std::string record = rig.registry.File("kit.txt");
        ::setenv("QV_SKINKIT_RECORD", record.c_str(), 1);
        // The record holds window handles as numbers, which differ from run to run. This table
        // turns them into "dialog" or the control's number, so the calls can be compared with
        // fixed texts.
        std::map<std::string, std::string> names;  // window handle -> what it is
        COLORREF barColour = 0;
        LONG_PTR checkStyle = 0;
        HFONT loginFont = nullptr, dialogFont = nullptr;
        {
            // Lives in a block of its own: the dialog has to be destroyed before the record is
            // read, or the closing calls at its end might not be in it yet.
            std::unique_ptr<Dlg> dialog(MakeDialog({osCode}));
            ASSERT_TRUE(rig.Run(*dialog, {[&](Dlg& d) {
                names[std::to_string(reinterpret_cast<uintptr_t>(d.GetHwnd()))] = "dialog";
                for (int id : {Dlg::kSettingsButton, Dlg::kUserNameField, Dlg::kPasswordField, Dlg::kRememberCheck,
                               Dlg::kRememberLabel})
                    names[std::to_string(reinterpret_cast<uintptr_t>(Item(d, id)))] = std::to_string(id);
                barColour = BarOf(d, Dlg::kFileBar).GetTextColor();
                checkStyle = ::GetWindowLongW(Item(d, Dlg::kRememberCheck), GWL_STYLE);
                // Taken while the windows exist; outside the block there is no control left to ask
                // for its font or style.
                loginFont = reinterpret_cast<HFONT>(::SendMessageW(Item(d, Dlg::kLoginButton), WM_GETFONT, 0, 0));
                dialogFont = reinterpret_cast<HFONT>(::SendMessageW(d.GetHwnd(), WM_GETFONT, 0, 0));
            }}));
        }
        // Each call with its windows named.
        std::vector<std::string> calls;
        const std::string text = rig.registry.Read("kit.txt");
        // Takes the lines that end in a line break, one after the other, and leaves each without
        // it.
        for (size_t start = 0, end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
            std::string line = text.substr(start, end - start);
            const size_t blank = line.find(' ');
            if (blank != std::string::npos) {
                // The second word may be the last, as in "UpdateWnd 1014". Then next is npos, the
                // length becomes very large and substr stops at the end of the line.
                const size_t next = line.find(' ', blank + 1);
                const auto named = names.find(line.substr(blank + 1, next - blank - 1));
                // Words that are no known handle stay as they are, such as the 1 in
                // "InitDecoration 1". A known one is exchanged in place, with what follows it
                // kept.
                if (named != names.end())
                    line = line.substr(0, blank + 1) + named->second +
                           line.substr(next == std::string::npos ? line.size() : next);
            }
            calls.push_back(line);
        }
        ::unsetenv("QV_SKINKIT_RECORD");
        ::unlink(record.c_str());
        // Without the kit nothing may be recorded, and the window keeps its plain looks: an
        // ordinary check box, black bar text and one font for button and dialog.
        if (osCode == 0) {
            EXPECT_TRUE(calls.empty());
            EXPECT_EQ(checkStyle & BS_PUSHLIKE, 0);
            EXPECT_EQ(barColour, RGB(0, 0, 0));
            EXPECT_EQ(loginFont, dialogFont);
            continue;
        }
        // The order counts: the kit is started and the skin loaded and applied before any window
        // is dressed, and closing comes last. The dialog's background is set twice, once before
        // the fields and once before control 1011.
        EXPECT_EQ(calls, (std::vector<std::string>{
                             "InitDecoration 1", "LoadSkinFromFile skin.skf 8", "ApplySkin",
                             "SetCustomSkinWnd dialog MainBackground 0", "SetCustomSkinWnd 1014 CustomEdit 0",
                             "SetCustomSkinWnd 1015 CustomEdit 0", "SetCustomSkinWnd 1016 LargeCheckboxButton 0",
                             "SetCustomSkinWnd 1033 RememberUserLabel 0", "UpdateWnd 1014", "UpdateWnd 1015",
                             "UpdateWnd 1016", "UpdateWnd 1033", "SetCustomSkinWnd dialog MainBackground 0",
                             "SetCustomSkinWnd 1011 FancyButton 0", "UpdateWnd 1011", "SetDecorationMode 1",
                             "DeInitDecoration", "unloaded"}));
        // With the kit, the check box is turned into one that looks like a button, as it is drawn
        // by the kit.
        EXPECT_NE(checkStyle & BS_PUSHLIKE, 0);
        EXPECT_EQ(barColour, RGB(255, 234, 0));
        EXPECT_NE(loginFont, dialogFont);  // the title font
    }
}

}  // namespace

namespace {

// The wheel refreshes the kit's drawing of the fields, else of the bars.
TEST(LauncherDialogTest, TheWheelRefreshesTheVisibleInputsThroughTheKit) {
    struct Row {
        int state;
        LRESULT result;
        std::vector<int> updated;
    };
    const Row rows[] = {
        {1, 1, {}},
        {2, 0, {Dlg::kUserNameField, Dlg::kPasswordField}},
        {3, 0, {Dlg::kFileBar, Dlg::kTotalBar}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.state);
        LauncherDialogRig rig;
        const std::string record = rig.registry.File("kit.txt");
        ::setenv("QV_SKINKIT_RECORD", record.c_str(), 1);
        // Put together inside the step, since the handles in it are known only while the dialog is
        // open.
        std::string expected;
        LRESULT result = -1;
        std::unique_ptr<Dlg> dialog(MakeDialog({110, row.state == 1 ? "https://pages.test/eula" : ""}));
        ASSERT_TRUE(rig.Run(*dialog, {[&](Dlg& d) {
            // The record is deleted straight after this, so that the calls made while dressing the
            // window do not mix with those of the wheel.
            if (row.state == 3) d.ShowProgressControls();
            ::unlink(record.c_str());
            // The upper half of the argument holds the distance, and 120 is one notch of the
            // wheel.
            result = ::SendMessageW(d.GetHwnd(), WM_MOUSEWHEEL, 120 << 16, 0);
            for (int id : row.updated)
                expected += "UpdateWnd " + std::to_string(reinterpret_cast<uintptr_t>(Item(d, id))) + "\n";
        }}));
        const std::string recorded = rig.registry.Read("kit.txt");
        ::unsetenv("QV_SKINKIT_RECORD");
        ::unlink(record.c_str());
        EXPECT_EQ(result, row.result);
        // What came after the wheel, up to the dialog's end.
        EXPECT_EQ(recorded.substr(0, recorded.find("DeInitDecoration")), expected);
    }
}

}  // namespace

namespace {

// Starts from progress, where the bars are visible, so finding them hidden is the doing of
// ShowLoginBar. They must stay hidden with either argument, while the six controls follow it.
TEST(LauncherDialogTest, TheLoginBarShowsAndHidesItsControlsWithTheBarsAlwaysHidden) {
    LauncherDialogRig rig;
    std::unique_ptr<Dlg> dialog(MakeDialog({}));
    const int bar[] = {Dlg::kSettingsButton, Dlg::kLoginButton,   Dlg::kUserNameField,
                       Dlg::kPasswordField,  Dlg::kRememberCheck, Dlg::kRememberLabel};
    ASSERT_TRUE(rig.Run(*dialog, {[&](Dlg& d) {
        d.ShowProgressControls();
        // Hiding comes first, so that the second round proves the controls come back.
        for (const bool show : {false, true}) {
            d.ShowLoginBar(show);
            for (int id : bar) EXPECT_EQ(Shown(d, id), show) << id;
            EXPECT_FALSE(Shown(d, Dlg::kFileBar));
            EXPECT_FALSE(Shown(d, Dlg::kTotalBar));
        }
    }}));
}

}  // namespace
namespace {

// Both fields scroll, so a name or password longer than the field is typed
// whole (the password field would otherwise refuse every key past its edge).
TEST(LauncherDialogTest, TextsLongerThanTheFieldsAreTypedWhole) {
    LauncherDialogRig rig;
    std::unique_ptr<Dlg> dialog(MakeDialog({}));
    const std::wstring text = L"abcdefghijklmnopqrstuvwxyz0123456789ABCDEF";
    std::wstring user, password;
    ASSERT_TRUE(rig.Run(*dialog, {[&](Dlg& d) { TypeInto(d, Dlg::kPasswordField, text.c_str()); },
                                  [&](Dlg& d) { TypeInto(d, Dlg::kUserNameField, text.c_str()); },
                                  [&](Dlg& d) { d.GetUserNameAndPassword(user, password); }}));
    EXPECT_EQ(user, text);
    EXPECT_EQ(password, text);
}

}  // namespace

namespace {

// Both placeholders are readable in every language the page chooses, from a
// start in English or in German, on a first start (no registry key) as on
// any other: each field shows its language's text with no password
// character. A first start keeps the template's empty fields until the first
// change. A password typed afterwards is still hidden.
TEST(LauncherDialogTest, ThePlaceholdersStayReadableThroughEveryLanguageChange) {
    struct Placeholders {
        std::wstring userName, password;
    };
    // The texts expected in each language. They are looked up with at(), so a language in the rows
    // without an entry here fails instead of comparing with empty texts.
    const std::map<std::string, Placeholders> placeholders = {
        {"en-US", {L"Username...", L"Password..."}},
        {"en-GB", {L"Username...", L"Password..."}},
        {"de", {L"Benutzername...", L"Passwort..."}},
    };
    struct Row {
        bool firstStart;
        std::vector<std::string> languages;  // the first one at the start, then each change
    };
    // The starts in English and German each appear with and without a registry key. Most rows
    // return to the language they began with, so that a text is replaced in both directions.
    const Row rows[] = {
        {true, {"en-US", "de", "en-US"}},
        {false, {"en-US", "de", "en-US"}},
        {true, {"de", "en-GB", "de"}},
        {false, {"de", "en-GB"}},
    };
    const auto load = [](const std::string& language) {
        theApp.LoadLanguageFile("Gatehouse", (std::string(QV_PORTICO_DATA_DIR "/") + language).c_str());
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(std::string(row.firstStart ? "first start in " : "start in ") + row.languages.front());
        LauncherDialogRig rig;
        // Loaded before the dialog is made, because the start takes its placeholders from the
        // language then in theApp.
        load(row.languages.front());
        std::unique_ptr<Dlg> dialog(MakeDialog({.firstStart = row.firstStart}));
        // Checks the texts and that neither field has a password character. With one set, the
        // placeholder would be drawn as a row of stars although its text is right.
        const auto expectReadable = [&](Dlg& d, const std::string& language) {
            SCOPED_TRACE(language);
            EXPECT_EQ(Text(d, Dlg::kUserNameField), placeholders.at(language).userName);
            EXPECT_EQ(Text(d, Dlg::kPasswordField), placeholders.at(language).password);
            for (int id : {Dlg::kUserNameField, Dlg::kPasswordField})
                EXPECT_EQ(::SendMessageW(Item(d, id), EM_GETPASSWORDCHAR, 0, 0), 0) << id;
        };
        // The first step differs by row: with a key the placeholders are there at once, on a first
        // start both fields are still empty.
        std::vector<LauncherDialogRig::Step> steps = {[&](Dlg& d) {
            if (!row.firstStart) {
                expectReadable(d, row.languages.front());
                return;
            }
            EXPECT_EQ(Text(d, Dlg::kUserNameField), L"");
            EXPECT_EQ(Text(d, Dlg::kPasswordField), L"");
        }};
        for (size_t i = 1; i < row.languages.size(); ++i) {
            // The language is copied into the step, because the steps run after this loop has
            // ended and its counter is gone. What is taken by reference outlives the run.
            steps.push_back([&, language = row.languages[i]](Dlg& d) {
                load(language);
                // On a first start this is the moment when the placeholders appear for the first
                // time.
                d.ReloadLocalizedTexts();
                expectReadable(d, language);
            });
        }
        steps.push_back([](Dlg& d) { TypeInto(d, Dlg::kPasswordField, L"secret"); });
        steps.push_back([](Dlg& d) {
            EXPECT_EQ(Text(d, Dlg::kPasswordField), L"secret");
            // Typing has to bring the password character back, or the password would stand there
            // in the clear after a language change.
            EXPECT_EQ(::SendMessageW(Item(d, Dlg::kPasswordField), EM_GETPASSWORDCHAR, 0, 0), L'*');
        });
        EXPECT_TRUE(rig.Run(*dialog, steps));
    }
    // theApp outlives the test, so English is loaded again for whatever runs after it in the same
    // process.
    load("en-US");
}

}  // namespace
