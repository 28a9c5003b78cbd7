/*
 * Exercises the dialog manager of the window layer: dialogs are built from resource templates or
 * from bytes in memory, given keys and messages, and then checked for their controls, focus and
 * commands. RecordingDialog is the procedure of every dialog here; it asks g_dialogHook first and
 * otherwise notes command ids in g_commands. Both are globals, so the fixture resets them before
 * each test. Injected keys only wait in the queue, and nothing happens to them until Run pumps it.
 * A test therefore sets the focus, clears g_commands, injects, runs, and then compares.
 */
#include "Platform/WinCompat/ui/UiLayer.h"
#include "Platform/WinCompat/ui/UiResources.h"
#include "Platform/WinCompat/ui/WinGdi.h"
#include "Platform/WinCompat/ui/WinUser.h"
#include "Platform/WinCompat/ui/tests/Golden.h"
#include "Platform/WinCompat/ui/tests/UiTestSupport.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <dlfcn.h>

#include <functional>
#include <string>
#include <vector>

namespace {

using ::testing::ElementsAreArray;

// The function's own address identifies the module, so resources and classes are looked up in the
// binary this test is linked into.
HINSTANCE Program() { return UiModuleOf(reinterpret_cast<const void*>(&Program)); }

// Ids from the low word of each WM_COMMAND's wParam, in order of arrival; the notification code in
// the high word is dropped.
std::vector<int> g_commands;
// Sees each message before RecordingDialog's own handling. A nonzero result is final, while zero
// lets the default answer follow, so a hook can watch WM_INITDIALOG and still have it answered
// TRUE.
std::function<INT_PTR(HWND, UINT, WPARAM, LPARAM)> g_dialogHook;

INT_PTR RecordingDialog(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
    if (g_dialogHook) {
        if (INT_PTR handled = g_dialogHook(hwnd, message, wParam, lParam)) return handled;
    }
    if (message == WM_INITDIALOG) return TRUE;
    if (message == WM_COMMAND) {
        g_commands.push_back(LOWORD(wParam));
        return TRUE;
    }
    return FALSE;
}

// A control that wants every key, as a multi-line edit with ES_WANTRETURN does.
LRESULT WantsEnterProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
    // For this message wParam holds the virtual key being asked about. Claiming all keys for
    // VK_RETURN alone keeps Enter in the control while Tab and Escape stay with the dialog.
    if (message == WM_GETDLGCODE) return DLGC_WANTCHARS | DLGC_HASSETSEL | (wParam == VK_RETURN ? DLGC_WANTALLKEYS : 0);
    return DefWindowProcW(hwnd, message, wParam, lParam);
}

// One control as the window calls report it; the same type serves for the expected rows and for
// what Controls reads back.
struct Expected {
    int id;
    std::wstring cls;
    DWORD style;
    DWORD exStyle;
};

// Walks the direct children from the top of the z-order down. The tests compare the result by
// index, so this order is part of what they check.
std::vector<Expected> Controls(HWND dialog) {
    std::vector<Expected> controls;
    for (HWND h = GetWindow(dialog, GW_CHILD); h; h = GetWindow(h, GW_HWNDNEXT)) {
        wchar_t name[64];
        GetClassNameW(h, name, 64);
        controls.push_back(Expected{GetDlgCtrlID(h), name, static_cast<DWORD>(GetWindowLongW(h, GWL_STYLE)),
                                    static_cast<DWORD>(GetWindowLongW(h, GWL_EXSTYLE))});
    }
    return controls;
}

class DialogTest : public ::testing::Test {
protected:
    void SetUp() override {
        g_commands.clear();
        g_dialogHook = nullptr;
        WNDCLASSW wc{};
        wc.lpfnWndProc = &WantsEnterProc;
        wc.lpszClassName = L"WantsEnter";
        // The class stays registered after a test ends while SetUp runs before each one, so it is
        // registered only when it is not there yet.
        if (!GetClassInfoW(Program(), L"WantsEnter", nullptr)) {
            wc.hInstance = Program();
            RegisterClassW(&wc);
        }
    }
    void TearDown() override {
        // Cleared before the windows go: a hook may hold references to locals of the test body,
        // which has already returned, and destroying a dialog can still send messages to its
        // procedure.
        g_dialogHook = nullptr;
        uitest::DestroyThreadWindows();
    }
    // Empties the thread's queue without blocking. A message IsDialogMessageW has taken must not
    // be dispatched as well, or a key would act twice.
    void Run(HWND dialog) {
        MSG msg;
        while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
            if (!IsDialogMessageW(dialog, &msg)) {
                TranslateMessage(&msg);
                DispatchMessageW(&msg);
            }
        }
    }
};

TEST_F(DialogTest, ReportDialogFixtureCreatesEveryControlInOrder) {
    HFONT dialogFont = nullptr;
    std::vector<bool> fontsBeforeInit;
    // Runs inside CreateDialogParamW, which sends WM_INITDIALOG before it returns, so both locals
    // are filled by the time the handle is known.
    g_dialogHook = [&](HWND hwnd, UINT message, WPARAM, LPARAM) -> INT_PTR {
        if (message == WM_INITDIALOG) {
            dialogFont = reinterpret_cast<HFONT>(SendMessageW(hwnd, WM_GETFONT, 0, 0));
            for (HWND h = GetWindow(hwnd, GW_CHILD); h; h = GetWindow(h, GW_HWNDNEXT)) {
                // One entry per control, true when it already has the dialog's font at
                // WM_INITDIALOG; the later comparison with sixteen true values checks the count
                // too.
                fontsBeforeInit.push_back(reinterpret_cast<HFONT>(SendMessageW(h, WM_GETFONT, 0, 0)) == dialogFont);
            }
        }
        return 0;
    };
    const HWND dialog = CreateDialogParamW(Program(), MAKEINTRESOURCEW(102), nullptr, &RecordingDialog, 0);
    ASSERT_NE(dialog, nullptr);
    const DWORD push = WS_CHILD | WS_VISIBLE | WS_TABSTOP;
    const DWORD text = WS_CHILD | WS_VISIBLE | WS_GROUP;
    const DWORD edit = WS_CHILD | WS_VISIBLE | WS_TABSTOP | WS_BORDER;
    const DWORD quiet = WS_EX_NOPARENTNOTIFY;
    // The rows stand in the order of the template's items, since they are matched by index and not
    // by id.
    const Expected expected[] = {
        {1, L"Button", push | BS_DEFPUSHBUTTON, quiet},
        {2, L"Button", push, quiet},
        {1006, L"Static", text | SS_LEFTNOWORDWRAP, quiet},
        {1000, L"Edit", edit | 0x4 | 0x40 | 0x1000 | WS_VSCROLL, quiet},
        {1001, L"Static", text, quiet},
        {1009, L"Static", text, quiet},
        {1002, L"Edit", edit | 0x80, quiet},
        {1003, L"msctls_progress32", WS_CHILD | PBS_SMOOTH, quiet},
        {1007, L"Static", text | SS_LEFTNOWORDWRAP, quiet},
        {1008, L"Static", text | SS_LEFTNOWORDWRAP, quiet},
        {1010, L"Static", text, quiet},
        {1004, L"Edit", edit | 0x80, quiet},
        {1011, L"Edit", edit | 0x80, quiet},
        {1013, L"Static", text | SS_CENTER, quiet},
        {1012, L"Static", text, quiet},
        {1014, L"Static", text, quiet},
    };
    const std::vector<Expected> actual = Controls(dialog);
    // Must be an ASSERT: the loop runs to actual.size() and indexes expected with it, so a surplus
    // control would read past the table.
    ASSERT_EQ(actual.size(), 16u);
    for (size_t i = 0; i < actual.size(); ++i) {
        SCOPED_TRACE(expected[i].id);
        EXPECT_EQ(actual[i].id, expected[i].id);
        EXPECT_EQ(actual[i].cls, expected[i].cls);
        EXPECT_EQ(actual[i].style, expected[i].style);
        EXPECT_EQ(actual[i].exStyle, expected[i].exStyle);
    }
    // 412 x 228 dialog units of the 8-point dialog font.
    RECT client;
    GetClientRect(dialog, &client);
    // The base unit is 7 x 14 pixels, with 4 horizontal or 8 vertical dialog units to one: 412 * 7
    // / 4 = 721 and 228 * 14 / 8 = 399.
    EXPECT_EQ(client.right, 721);
    EXPECT_EQ(client.bottom, 399);
    // A rectangle of 4 x 8 dialog units maps to exactly one base unit, which gives the 7 and 14
    // behind the client size above.
    RECT units{0, 0, 4, 8};
    MapDialogRect(dialog, &units);
    EXPECT_EQ(units.right, 7);
    EXPECT_EQ(units.bottom, 14);
    EXPECT_EQ(std::vector<bool>(16, true), fontsBeforeInit);
    // WM_INITDIALOG answered TRUE: the focus on the first tab stop, the default button.
    EXPECT_EQ(GetFocus(), GetDlgItem(dialog, 1));
    EXPECT_TRUE(static_cast<DWORD>(GetWindowLongW(dialog, GWL_EXSTYLE)) & WS_EX_APPWINDOW);
    // Centred on the work area.
    RECT window, work;
    GetWindowRect(dialog, &window);
    SystemParametersInfoW(SPI_GETWORKAREA, 0, &work, 0);
    // Takes the client width of 721 as the window's width and a work area that starts at x = 0. A
    // work area 1920 wide would give (1920 - 721) / 2 = 599.
    EXPECT_EQ(window.left, (work.right - 721) / 2);
}

TEST_F(DialogTest, LauncherDialogFixtureFromAnotherModule) {
    void* library = dlopen(QV_UI_TEST_MODULE, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(library, nullptr) << dlerror();
    // The anchor returns an address inside the library, from which UiModuleOf finds that module's
    // handle.
    const auto anchor = reinterpret_cast<const void* (*)()>(dlsym(library, "QvUiTestModuleAnchor"));
    const HINSTANCE module = UiModuleOf(anchor());
    // Both modules have a dialog 102: the program's has 16 controls, this one 15. The counts and
    // ids below thus show that the lookup went by module.
    const HWND dialog = CreateDialogParamW(module, MAKEINTRESOURCEW(102), nullptr, &RecordingDialog, 0);
    ASSERT_NE(dialog, nullptr);
    const std::vector<Expected> actual = Controls(dialog);
    const int ids[] = {1036, 1011, 1014, 1015, 1012, 1023, 1025, 1037, 1033, 1016, 2009, 2012, 1038, 2011, 2010};
    const wchar_t* classes[] = {L"Edit",   L"Button", L"Edit",   L"Edit",   L"Button",
                                L"msctls_progress32", L"msctls_progress32", L"Static", L"Static", L"Button",
                                L"Static", L"Static", L"Static", L"Static", L"Static"};
    ASSERT_EQ(actual.size(), 15u);
    int transparent = 0;
    for (size_t i = 0; i < actual.size(); ++i) {
        SCOPED_TRACE(ids[i]);
        EXPECT_EQ(actual[i].id, ids[i]);
        EXPECT_EQ(actual[i].cls, classes[i]);
        EXPECT_TRUE(actual[i].exStyle & WS_EX_NOPARENTNOTIFY);
        transparent += (actual[i].exStyle & WS_EX_TRANSPARENT) != 0;
    }
    EXPECT_EQ(transparent, 9);
    // Index 9 is control 1016: a check box that looks like a push button, so both the type bits
    // and the push-like bit are compared.
    EXPECT_EQ(actual[9].style & (BS_TYPEMASK | BS_PUSHLIKE), BS_AUTOCHECKBOX | BS_PUSHLIKE);
    EXPECT_EQ(actual[14].style & SS_TYPEMASK, SS_ICON);
    EXPECT_NE(SendDlgItemMessageW(dialog, 2010, STM_GETICON, 0, 0), 0);  // the system error icon
    EXPECT_FALSE(IsWindowVisible(GetDlgItem(dialog, 1036)));
    // The first item is the top sibling.
    EXPECT_EQ(GetTopWindow(dialog), GetDlgItem(dialog, 1036));
    // Destroyed here and not left to TearDown, which runs only after dlclose has let go of the
    // module the dialog came from.
    DestroyWindow(dialog);
    dlclose(library);
}

TEST_F(DialogTest, DialogKeys) {
    const HWND dialog = CreateDialogParamW(Program(), MAKEINTRESOURCEW(200), nullptr, &RecordingDialog, 0);
    ASSERT_NE(dialog, nullptr);
    ShowWindow(dialog, SW_SHOW);
    // With nothing focused this is expected to give 0, the same value the cases use for no focus.
    const auto focusId = [] { return GetDlgCtrlID(GetFocus()); };
    // Queues a press and a release; the dialog sees them only when Run is called.
    const auto key = [](UINT vk) {
        UiInjectKey(vk, true);
        UiInjectKey(vk, false);
    };
    const auto shiftTab = [&] {
        UiInjectKey(VK_LSHIFT, true);
        key(VK_TAB);
        UiInjectKey(VK_LSHIFT, false);
    };
    // An input with the focus before and after it, and the exact commands it may cause; an empty
    // list means that none may arrive.
    struct Case {
        const char* name;
        int focusBefore;
        std::function<void()> input;
        int focusAfter;
        std::vector<int> commands;
    };
    const std::vector<Case> cases = {
        {"Tab skips disabled, hidden and non-tab-stop controls", 7, [&] { key(VK_TAB); }, 11, {}},
        {"Tab wraps", 13, [&] { key(VK_TAB); }, 1, {}},
        {"Shift+Tab wraps backwards", 1, shiftTab, 13, {}},
        {"Enter with nothing focused sends the default id", 0, [&] { key(VK_RETURN); }, 0, {1}},
        {"Enter with a push button focused sends its id", 7, [&] { key(VK_RETURN); }, 7, {7}},
        {"Enter on a control that wants it stays there", 13, [&] { key(VK_RETURN); }, 13, {}},
        {"Escape sends IDCANCEL", 1, [&] { key(VK_ESCAPE); }, 1, {IDCANCEL}},
        {"Alt+S clicks &Send", 2, [&] {
             // Alt is held around the S, so the key arrives as a mnemonic. The focus moves from
             // control 2 to button 1, and that button's id is the one command.
             UiInjectKey(VK_LMENU, true);
             key('S');
             UiInjectKey(VK_LMENU, false);
         }, 1, {1}},
        {"a plain n with a button focused clicks &No", 1, [&] { UiInjectText(L"n"); }, 7, {7}},
        {"a label's mnemonic passes the focus on", 1, [&] { UiInjectText(L"a"); }, 13, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SetFocus(c.focusBefore ? GetDlgItem(dialog, c.focusBefore) : nullptr);  // 0: nothing focused
        // Cleared after SetFocus, so that only commands caused by the input are counted.
        g_commands.clear();
        c.input();
        Run(dialog);
        EXPECT_EQ(focusId(), c.focusAfter);
        EXPECT_EQ(g_commands, c.commands);
    }
    // The focus has been on several buttons by now, yet the dialog must still report 1 as its
    // default id.
    EXPECT_EQ(SendMessageW(dialog, DM_GETDEFID, 0, 0), static_cast<LRESULT>(MAKELONG(1, DC_HASDEFID)));

    // The close box: WM_CLOSE reaches the procedure as IDCANCEL, unless
    // Cancel is disabled.
    g_commands.clear();
    SendMessageW(dialog, WM_CLOSE, 0, 0);
    Run(dialog);
    EXPECT_EQ(g_commands, std::vector<int>{IDCANCEL});
    EnableWindow(GetDlgItem(dialog, IDCANCEL), FALSE);
    // Discards earlier beeps, so that the single one counted below belongs to the close that the
    // disabled Cancel turned down.
    UiTakeMessageBeeps();
    g_commands.clear();
    SendMessageW(dialog, WM_CLOSE, 0, 0);
    Run(dialog);
    EXPECT_TRUE(g_commands.empty());
    EXPECT_EQ(UiTakeMessageBeeps().size(), 1u);

    INT_PTR result = 0;
    EXPECT_FALSE(UiDialogEnded(dialog, &result));
    // Ending stores the result and hides the dialog but does not destroy it, so it can still be
    // queried; TearDown destroys it.
    EXPECT_TRUE(EndDialog(dialog, 42));
    EXPECT_TRUE(UiDialogEnded(dialog, &result));
    EXPECT_EQ(result, 42);
    EXPECT_FALSE(IsWindowVisible(dialog));
}

TEST_F(DialogTest, EnterWithoutDefaultSendsIdok) {
    const HWND dialog = CreateDialogParamW(Program(), MAKEINTRESOURCEW(201), nullptr, &RecordingDialog, 0);
    ASSERT_NE(dialog, nullptr);
    SetFocus(dialog);
    UiInjectKey(VK_RETURN, true);
    UiInjectKey(VK_RETURN, false);
    // The keys are still queued at this point, so clearing drops only what creation and the focus
    // change may have recorded.
    g_commands.clear();
    Run(dialog);
    // The focus went to the only button, a push button: its id.
    EXPECT_EQ(g_commands, std::vector<int>{GetDlgCtrlID(GetFocus()) == 5 ? 5 : IDOK});
    SetFocus(nullptr);
    g_commands.clear();
    // Built by hand and given straight to IsDialogMessageW, because with no focus no button can
    // lend its id. The command is checked without Run, so it has to be sent during the call.
    MSG enter{dialog, WM_KEYDOWN, VK_RETURN, 1, 0, {0, 0}};
    EXPECT_TRUE(IsDialogMessageW(dialog, &enter));
    EXPECT_EQ(g_commands, std::vector<int>{IDOK});
}

TEST_F(DialogTest, InitialFocusPassesOverWhatTheProcedureDisabled) {
    // Disables control 1 and returns 0, so RecordingDialog still answers TRUE. The focus must be
    // chosen after that answer, or it would land on the control just disabled.
    g_dialogHook = [](HWND hwnd, UINT message, WPARAM, LPARAM) -> INT_PTR {
        if (message == WM_INITDIALOG) EnableWindow(GetDlgItem(hwnd, 1), FALSE);
        return 0;
    };
    const HWND dialog = CreateDialogParamW(Program(), MAKEINTRESOURCEW(200), nullptr, &RecordingDialog, 0);
    ASSERT_NE(dialog, nullptr);
    EXPECT_EQ(GetDlgCtrlID(GetFocus()), 7);
}

// What a control's WM_CREATE found behind lpCreateParams: the size word and
// that many bytes after it; "(none)" for a null pointer.
std::string g_created;

LRESULT CreationDataProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
    if (message == WM_CREATE) {
        const auto* params = static_cast<const unsigned char*>(reinterpret_cast<CREATESTRUCTW*>(lParam)->lpCreateParams);
        if (!params) {
            g_created = "(none)";
        } else {
            // The size is stored low byte first: bytes 06 00 give 6, and the six bytes after them
            // are the data. The control reads as far as the size says, so it must not exceed what
            // follows.
            const size_t size = params[0] | (params[1] << 8);
            g_created = std::to_string(size) + ":" + std::string(params + 2, params + 2 + size);
        }
    }
    return DefWindowProcW(hwnd, message, wParam, lParam);
}

// A one-item template in the plain or the extended layout; the item's class
// is "CreationData" and its creation data follows its size word as written.
std::vector<unsigned char> OneItemTemplate(bool extended, WORD sizeWord, const std::string& data) {
    std::vector<unsigned char> t;
    // Appends 16 bits, low byte first, and ignores higher bits. The dword helper below builds on
    // it, low word first.
    auto word = [&](uint32_t v) { t.push_back(v & 0xFF); t.push_back((v >> 8) & 0xFF); };
    auto dword = [&](uint32_t v) { word(v & 0xFFFF); word(v >> 16); };
    if (extended) {
        // The extended header starts with version 1 and the 0xFFFF mark that tells it from the
        // plain one, then help id, extended style and style. The plain header has style before
        // extended style. Neither sets DS_SETFONT, so no font fields follow the title.
        word(1), word(0xFFFF), dword(0), dword(0), dword(WS_POPUP);
    } else {
        dword(WS_POPUP), dword(0);
    }
    word(1);
    for (int i = 0; i < 4; ++i) word(10);
    word(0), word(0), word(0);  // no menu, the dialog class, no title
    while (t.size() % 4) t.push_back(0);
    // Items start on a 4-byte boundary. The header comes to 32 bytes in the extended layout and 24
    // in the plain one, so the padding adds nothing as things stand; a title would change that.
    if (extended) {
        dword(0), dword(0), dword(WS_CHILD);
    } else {
        dword(WS_CHILD), dword(0);
    }
    for (int i = 0; i < 4; ++i) word(5);
    // The control id takes 32 bits in the extended layout and 16 in the plain one.
    extended ? dword(9) : word(9);
    for (wchar_t c : std::wstring(L"CreationData")) word(c);
    word(0);
    word(0);  // no title
    // Written as given and not worked out from data, because the two layouts count differently and
    // the caller states the count under test.
    word(sizeWord);
    t.insert(t.end(), data.begin(), data.end());
    return t;
}

// A control receives its creation data as a 16-bit size followed by the data.
TEST_F(DialogTest, ControlsReceiveTheirCreationDataAfterItsSize) {
    WNDCLASSW wc{};
    wc.lpfnWndProc = &CreationDataProc;
    wc.lpszClassName = L"CreationData";
    wc.hInstance = Program();
    if (!GetClassInfoW(Program(), L"CreationData", nullptr)) RegisterClassW(&wc);
    struct Case {
        bool extended;
        WORD sizeWord;
        std::string data;
        std::string created;
    };
    // The control should see the same form from either layout: a plain size of 6 becomes 6 - 2 = 4
    // bytes, and a plain 2 means no data, just as an extended 0 does.
    const Case cases[] = {
        {true, 6, "abcdef", "6:abcdef"},
        {false, 6, "wxyz", "4:wxyz"},  // the plain layout's size counts its own word
        {true, 0, "", "(none)"},
        {false, 2, "", "(none)"},
    };
    for (const Case& c : cases) {
        // Cleared so that a control that is never created cannot pass on the previous case's text.
        g_created.clear();
        std::vector<unsigned char> bytes = OneItemTemplate(c.extended, c.sizeWord, c.data);
        const HWND dialog = CreateDialogIndirectParamW(Program(), reinterpret_cast<const DLGTEMPLATE*>(bytes.data()),
                                                       nullptr, &RecordingDialog, 0);
        ASSERT_NE(dialog, nullptr) << c.created;
        EXPECT_EQ(g_created, c.created);
        DestroyWindow(dialog);
    }
}

TEST_F(DialogTest, DamagedTemplatesAndUnknownClassesFail) {
    HRSRC found = FindResourceW(Program(), MAKEINTRESOURCEW(100), RT_DIALOG);
    ASSERT_NE(found, nullptr);
    const auto* bytes = static_cast<const unsigned char*>(LockResource(LoadResource(Program(), found)));
    const DWORD size = SizeofResource(Program(), found);
    uitest::LogCapture log;
    // Every cut of the template is refused, never read past its end.
    for (DWORD cut = 0; cut < size; cut += 7) {
        static std::vector<unsigned char> copy;
        copy.assign(bytes, bytes + cut);
        static UiResource table[1];
        // The row points into copy's buffer, so copy must not change while the table is
        // registered. The 1 is the resource id asked for below.
        table[0] = UiResource{nullptr, 5, nullptr, 1, copy.data(), copy.size()};
        // Only a key to register the table under; no module is loaded there. It is unregistered in
        // each round so that the next cut can use it again.
        const HINSTANCE fake = reinterpret_cast<HINSTANCE>(uintptr_t{0x6000000});
        UiRegisterResources(fake, table, 1);
        EXPECT_EQ(CreateDialogParamW(fake, MAKEINTRESOURCEW(1), nullptr, &RecordingDialog, 0), nullptr) << cut;
        UiUnregisterResources(fake);
    }
    // The whole one works; with its class ordinal changed to an unknown one it fails.
    std::vector<unsigned char> whole(bytes, bytes + size);
    EXPECT_NE(CreateDialogIndirectParamW(Program(), reinterpret_cast<const DLGTEMPLATE*>(whole.data()), nullptr,
                                         &RecordingDialog, 0),
              nullptr);
    // This offset fits the layout of dialog 100 alone; if that template changes, the position of
    // the class ordinal has to be found again.
    whole[102] = 0x99;
    EXPECT_EQ(CreateDialogIndirectParamW(Program(), reinterpret_cast<const DLGTEMPLATE*>(whole.data()), nullptr,
                                         &RecordingDialog, 0),
              nullptr);
    // A refusal must leave a trace: the failures above have to have logged at least one line.
    EXPECT_FALSE(log.Lines().empty());
}

TEST_F(DialogTest, ReportDialogPictureMatchesItsGolden) {
    const HWND dialog = CreateDialogParamW(Program(), MAKEINTRESOURCEW(102), nullptr, &RecordingDialog, 0);
    ASSERT_NE(dialog, nullptr);
    ShowWindow(dialog, SW_SHOW);
    // Handles what showing the dialog has queued, painting included, before the picture is
    // compared.
    Run(dialog);
    EXPECT_TRUE(uitest::MatchesGolden(dialog, QV_UI_GOLDEN_DIR, "report-dialog"));
}

}  // namespace
