/*
 * Drives Button, Static and progress bar controls through the window layer and checks what they
 * send, hold and paint. The fixture gives each test a panel window whose procedure writes its
 * messages to one shared Recorder, and the controls are its children. A test injects mouse or key
 * input, or sends a message, pumps the queue so that input and painting take effect, and then
 * compares the recorded notices, the control's answers or its pixels. Where a test needs the
 * parent to react, it sets the Recorder's handler or a fixed answer. That state is shared by the
 * tests, so it is cleared before and after each one.
 */
#include "Platform/WinCompat/ui/UiLayer.h"
#include "Platform/WinCompat/ui/WinGdi.h"
#include "Platform/WinCompat/ui/WinUser.h"
#include "Platform/WinCompat/ui/tests/Golden.h"
#include "Platform/WinCompat/ui/tests/UiTestSupport.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace {

using uitest::Recorder;

class ControlsTest : public ::testing::Test {
protected:
    void SetUp() override {
        Recorder::Get().Clear();
        WNDCLASSW wc{};
        wc.lpfnWndProc = &uitest::RecordingProc;
        wc.hbrBackground = GetSysColorBrush(COLOR_BTNFACE);
        wc.lpszClassName = L"Panel";
        // A window class outlives the windows made from it, so when several tests run in one
        // process only the first has to register it.
        if (!GetClassInfoW(nullptr, L"Panel", nullptr)) RegisterClassW(&wc);
        m_panel = CreateWindowExW(0, L"Panel", L"panel", WS_POPUP | WS_VISIBLE, 50, 50, 320, 200, nullptr, nullptr,
                                  nullptr, nullptr);
        // Works off the messages of the panel's creation. Some may already be in the records by
        // now, which is why tests clear the records right before the input they measure.
        Pump();
    }
    void TearDown() override {
        // The windows go first, so that whatever the panel records while it is destroyed is
        // cleared as well.
        uitest::DestroyThreadWindows();
        Recorder::Get().Clear();
    }
    // For a child window the menu argument carries the control's id, which comes back in the low
    // word of WM_COMMAND's wParam.
    HWND Control(const wchar_t* cls, const wchar_t* text, DWORD style, int x, int y, int w, int h, int id) {
        return CreateWindowExW(0, cls, text, WS_CHILD | WS_VISIBLE | style, x, y, w, h, m_panel,
                               reinterpret_cast<HMENU>(static_cast<intptr_t>(id)), nullptr, nullptr);
    }
    static void Pump() { uitest::PumpMessages(); }
    // The WM_COMMAND notices the panel got, as "<id>/<code>".
    std::vector<std::string> Commands() const {
        std::vector<std::string> seen;
        for (const auto& r : Recorder::Get().records) {
            if (r.hwnd == m_panel && r.message == WM_COMMAND) {
                // The low word is the control's id and the high word the notice code: BN_CLICKED
                // is 0, so a click on control 11 reads "11/0".
                seen.push_back(std::to_string(LOWORD(r.wParam)) + "/" + std::to_string(HIWORD(r.wParam)));
            }
        }
        return seen;
    }
    // Offsets count from the window's top left corner in screen coordinates. The panel stands at
    // 50, 50 without a border, so a button at 10, 10 is pressed at 65, 65. A releaseDx of 200 lets
    // go at x 260, past the right edge (135) of a 75-pixel button. Press and release are pumped
    // apart, so the control handles the press before the release is injected.
    void Click(HWND hwnd, int dx = 5, int dy = 5, int releaseDx = 5) {
        RECT r;
        GetWindowRect(hwnd, &r);
        UiInjectButton(UiButton::Left, true, r.left + dx, r.top + dy);
        Pump();
        UiInjectButton(UiButton::Left, false, r.left + releaseDx, r.top + dy);
        Pump();
    }
    static std::vector<uint32_t> Pixels(HWND hwnd) { return uitest::ClientPixels(hwnd); }

    HWND m_panel = nullptr;
};

TEST_F(ControlsTest, ButtonsNotifyTheirParent) {
    const HWND push = Control(L"Button", L"&Send", BS_PUSHBUTTON, 10, 10, 75, 23, 11);
    const HWND off = Control(L"Button", L"Off", BS_PUSHBUTTON | WS_DISABLED, 100, 10, 75, 23, 12);
    const HWND check = Control(L"Button", L"Remember", BS_AUTOCHECKBOX, 10, 50, 120, 20, 13);
    Pump();
    // Neither check state is -1, so the value also shows whether the notice came at all.
    LRESULT checkedAtNotice = -1;
    // Asks the check box for its state while the notice is still being delivered; asking
    // afterwards could not tell whether the toggle or the notice came first.
    Recorder::Get().handler = [&](HWND hwnd, UINT message, WPARAM wParam, LPARAM, LRESULT*) {
        if (hwnd == m_panel && message == WM_COMMAND && LOWORD(wParam) == 13) checkedAtNotice = SendMessageW(check, BM_GETCHECK, 0, 0);
        return false;
    };
    struct Case {
        const char* name;
        std::function<void()> input;
        std::vector<std::string> commands;
    };
    // The cases share the three buttons. The check box is clicked just once, so it must end
    // checked; a second click here would toggle it back and fail the checks after the loop.
    const std::vector<Case> cases = {
        {"press and release inside", [&] { Click(push); }, {"11/0"}},
        {"press inside, release outside", [&] { Click(push, 5, 5, 200); }, {}},
        {"Space", [&] {
             // Injected keys go to the window with the focus, so the button needs it first.
             SetFocus(push);
             UiInjectKey(VK_SPACE, true);
             UiInjectKey(VK_SPACE, false);
             Pump();
         }, {"11/0"}},
        {"a disabled button", [&] { Click(off); }, {}},
        {"BM_CLICK", [&] { SendMessageW(push, BM_CLICK, 0, 0); }, {"11/0"}},
        {"an auto check box", [&] { Click(check); }, {"13/0"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Clears the records alone: the handler set above is still needed by the check box case.
        Recorder::Get().records.clear();
        c.input();
        EXPECT_EQ(Commands(), c.commands);
    }
    EXPECT_EQ(checkedAtNotice, static_cast<LRESULT>(BST_CHECKED));  // toggled before BN_CLICKED left
    EXPECT_EQ(SendMessageW(check, BM_GETCHECK, 0, 0), static_cast<LRESULT>(BST_CHECKED));
    // Through this code a dialog learns which button is its default one. BM_SETSTYLE must move the
    // push button from one flag to the other, while a check box reports neither.
    EXPECT_EQ(SendMessageW(push, WM_GETDLGCODE, 0, 0), DLGC_BUTTON | DLGC_UNDEFPUSHBUTTON);
    SendMessageW(push, BM_SETSTYLE, BS_DEFPUSHBUTTON, TRUE);
    EXPECT_EQ(SendMessageW(push, WM_GETDLGCODE, 0, 0), DLGC_BUTTON | DLGC_DEFPUSHBUTTON);
    EXPECT_EQ(SendMessageW(check, WM_GETDLGCODE, 0, 0), DLGC_BUTTON);
    SendMessageW(push, BM_SETSTATE, TRUE, 0);
    // The answer also carries check and focus bits, hence the mask.
    EXPECT_EQ(SendMessageW(push, BM_GETSTATE, 0, 0) & BST_PUSHED, static_cast<LRESULT>(BST_PUSHED));
}

TEST_F(ControlsTest, OwnerDrawnButtonsDrawThroughTheirParent) {
    // Serves only as another place for the focus, so that the drawn button can gain it later.
    const HWND first = Control(L"Button", L"A", BS_PUSHBUTTON | WS_TABSTOP, 10, 10, 40, 20, 21);
    const HWND drawn = Control(L"Button", L"B", BS_OWNERDRAW | WS_TABSTOP, 60, 10, 40, 20, 22);
    Pump();
    std::vector<UINT> states;
    // Plays the owner: it claims each WM_DRAWITEM for the panel and keeps the state it was asked
    // to draw. The action is expected to be ODA_DRAWENTIRE even when just the selection or the
    // focus changed.
    Recorder::Get().handler = [&](HWND hwnd, UINT message, WPARAM, LPARAM lParam, LRESULT* result) {
        if (hwnd != m_panel || message != WM_DRAWITEM) return false;
        const auto* item = reinterpret_cast<const DRAWITEMSTRUCT*>(lParam);
        EXPECT_EQ(item->CtlType, ODT_BUTTON);
        EXPECT_EQ(item->CtlID, 22u);
        EXPECT_EQ(item->itemAction, ODA_DRAWENTIRE);
        EXPECT_EQ(item->hwndItem, drawn);
        states.push_back(item->itemState);
        *result = TRUE;
        return true;
    };
    RECT r;
    GetWindowRect(drawn, &r);
    UiInjectButton(UiButton::Left, true, r.left + 5, r.top + 5);
    Pump();
    // Calling back() on an empty vector is undefined, so the test stops here if no draw request
    // came.
    ASSERT_FALSE(states.empty());
    EXPECT_TRUE(states.back() & ODS_SELECTED);
    UiInjectButton(UiButton::Left, false, r.left + 5, r.top + 5);
    Pump();
    EXPECT_FALSE(states.back() & ODS_SELECTED);
    // Takes the focus away from the drawn button in case the click left it there; otherwise the
    // next SetFocus would change nothing and ask for no drawing.
    SetFocus(first);
    Pump();
    states.clear();
    SetFocus(drawn);  // as the dialog's Tab gives it
    Pump();
    ASSERT_FALSE(states.empty());
    // Compared whole, not by bit: the earlier press must have left no selected state behind.
    EXPECT_EQ(states.back(), ODS_FOCUS);
    EnableWindow(drawn, FALSE);
    Pump();
    EXPECT_TRUE(states.back() & ODS_DISABLED);
}

TEST_F(ControlsTest, ProgressBarPositionsAndFill) {
    const HWND bar = Control(L"msctls_progress32", nullptr, PBS_SMOOTH, 10, 10, 202, 20, 31);
    struct Case {
        UINT message;
        WPARAM wParam;
        LPARAM lParam;
        LRESULT result;
        int position;
    };
    // Each row starts from the state the row before left, so their order matters. The result is
    // what the message returns, mostly the previous value; the position is read back afterwards.
    // Setting 150 returns the old 30 and stores 100. With a step of 50, the first PBM_STEPIT goes
    // from 20 to 70; the second reaches 120, 20 past the maximum of 100, and the bar lands on 20,
    // not on the minimum. The last row leaves 50 for the pixel check below.
    const Case cases[] = {
        {PBM_SETPOS, 30, 0, 0, 30},
        {PBM_SETPOS, 150, 0, 30, 100},                        // clamped to the range
        {PBM_SETPOS, static_cast<WPARAM>(-5), 0, 100, 0},       // a signed position
        {PBM_DELTAPOS, 25, 0, 0, 25},
        {PBM_SETRANGE, 0, MAKELPARAM(0, 20), MAKELONG(0, 100), 20},  // the previous range; the position clamps
        {PBM_SETRANGE32, 0, 100, MAKELONG(0, 20), 20},
        {PBM_SETSTEP, 50, 0, 10, 20},
        {PBM_STEPIT, 0, 0, 20, 70},
        {PBM_STEPIT, 0, 0, 70, 20},  // past the maximum it starts over
        {PBM_SETPOS, 50, 0, 20, 50},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << c.message << " " << std::dec << c.wParam);
        EXPECT_EQ(SendMessageW(bar, c.message, c.wParam, c.lParam), c.result);
        EXPECT_EQ(SendMessageW(bar, PBM_GETPOS, 0, 0), c.position);
    }
    PBRANGE range{};
    // With TRUE the return value is the lower limit, so the upper one is read from the structure.
    EXPECT_EQ(SendMessageW(bar, PBM_GETRANGE, TRUE, reinterpret_cast<LPARAM>(&range)), 0);
    EXPECT_EQ(range.iHigh, 100);
    EXPECT_TRUE(InitCommonControls());
    Pump();
    // At 50 of 0 to 100 a smooth bar fills half of its 200-pixel inner width.
    const std::vector<uint32_t> pixels = Pixels(bar);
    // A COLORREF keeps red in its lowest byte, while these pixels keep blue there and are opaque,
    // so the colour is put together anew.
    const uint32_t fill = 0xFF000000u | (GetRValue(GetSysColor(COLOR_HIGHLIGHT)) << 16) |
                          (GetGValue(GetSysColor(COLOR_HIGHLIGHT)) << 8) | GetBValue(GetSysColor(COLOR_HIGHLIGHT));
    int filled = 0;
    // Counts along row 10, halfway down the 20-pixel bar; 202 is the row length of the pixel
    // array.
    for (int x = 0; x < 202; ++x) filled += pixels[static_cast<size_t>(10) * 202 + x] == fill;
    EXPECT_NEAR(filled, 100, 1);
}

TEST_F(ControlsTest, StyleChangesShowAtTheNextPaint) {
    const HWND check = Control(L"Button", L"Remember", BS_AUTOCHECKBOX | BS_PUSHLIKE, 10, 10, 100, 24, 41);
    SendMessageW(check, BM_SETCHECK, BST_CHECKED, 0);
    Pump();
    const std::vector<uint32_t> pushLike = Pixels(check);
    SetWindowLongW(check, GWL_STYLE, GetWindowLongW(check, GWL_STYLE) & ~static_cast<LONG_PTR>(BS_PUSHLIKE));
    // Writing the style bits is not relied on to repaint, so the repaint is asked for here.
    InvalidateRect(check, nullptr, TRUE);
    Pump();
    EXPECT_NE(Pixels(check), pushLike);
    EXPECT_EQ(SendMessageW(check, BM_GETCHECK, 0, 0), static_cast<LRESULT>(BST_CHECKED));
}

// A check state is held by check boxes and radio buttons only.
TEST_F(ControlsTest, SetCheckHoldsOnCheckableButtonsOnly) {
    struct Case {
        DWORD style;
        LRESULT checked;
    };
    const Case cases[] = {
        {BS_PUSHBUTTON, BST_UNCHECKED},    {BS_DEFPUSHBUTTON, BST_UNCHECKED},
        {BS_OWNERDRAW, BST_UNCHECKED},     {BS_GROUPBOX, BST_UNCHECKED},
        {BS_CHECKBOX, BST_CHECKED},        {BS_AUTOCHECKBOX, BST_CHECKED},
        {BS_RADIOBUTTON, BST_CHECKED},     {BS_AUTOCHECKBOX | BS_PUSHLIKE, BST_CHECKED},
    };
    int id = 60;
    for (const Case& c : cases) {
        const HWND button = Control(L"Button", L"b", c.style, 10, 10, 80, 24, id++);
        SendMessageW(button, BM_SETCHECK, BST_CHECKED, 0);
        EXPECT_EQ(SendMessageW(button, BM_GETCHECK, 0, 0), c.checked) << "style " << c.style;
        // The two lowest bits of BM_GETSTATE hold the check state; the mask drops the pushed and
        // focus bits.
        EXPECT_EQ(SendMessageW(button, BM_GETSTATE, 0, 0) & 3, c.checked) << "style " << c.style;
    }
}

TEST_F(ControlsTest, SystemMenuOnAltSpace) {
    HMENU menu = GetSystemMenu(m_panel, FALSE);
    ASSERT_TRUE(IsMenu(menu));
    const int before = GetMenuItemCount(menu);
    AppendMenuW(menu, MF_SEPARATOR, 0, nullptr);
    // The system uses the low four bits of a WM_SYSCOMMAND command, so an application's id must
    // leave them zero; 16 is the smallest such id above zero.
    AppendMenuW(menu, MF_STRING, 16, L"&About...");
    EXPECT_EQ(GetMenuItemCount(menu), before + 2);
    // Asking again must give the same menu, or the items added above would be lost.
    EXPECT_EQ(GetSystemMenu(m_panel, FALSE), menu);
    const auto altSpace = [] {
        UiInjectKey(VK_LMENU, true);
        UiInjectKey(VK_SPACE, true);
        UiInjectKey(VK_SPACE, false);
        UiInjectKey(VK_LMENU, false);
    };
    // The application's own loop swallows every Enter and Escape; the menu
    // runs its own loop, so it still gets them.
    const auto runSwallowing = [&] {
        MSG msg;
        // The keys are all queued before this loop starts. Dispatching Alt+Space opens the menu
        // from inside DispatchMessageW, and the menu's loop then takes the following keys from the
        // queue before this one can drop them.
        while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
            if ((msg.message == WM_KEYDOWN || msg.message == WM_CHAR) &&
                (msg.wParam == VK_RETURN || msg.wParam == VK_ESCAPE || msg.wParam == 13 || msg.wParam == 27)) {
                continue;
            }
            TranslateMessage(&msg);
            DispatchMessageW(&msg);
        }
    };
    const auto sysCommands = [&] {
        std::vector<WPARAM> seen;
        for (const auto& r : Recorder::Get().records) {
            // SC_KEYMENU is the request that opens the menu, so it is left out and only chosen
            // commands remain.
            if (r.hwnd == m_panel && r.message == WM_SYSCOMMAND && r.wParam != SC_KEYMENU) seen.push_back(r.wParam);
        }
        return seen;
    };
    SetActiveWindow(m_panel);
    Pump();

    Recorder::Get().records.clear();
    altSpace();
    UiInjectKey(VK_UP, true);  // from the top to the last item, About
    UiInjectKey(VK_RETURN, true);
    UiInjectKey(VK_RETURN, false);
    runSwallowing();
    EXPECT_EQ(sysCommands(), std::vector<WPARAM>{16});

    Recorder::Get().records.clear();
    altSpace();
    UiInjectKey(VK_ESCAPE, true);
    UiInjectKey(VK_ESCAPE, false);
    runSwallowing();
    // Escape closes the menu without choosing anything, so no command may follow.
    EXPECT_TRUE(sysCommands().empty());

    // Alt+F4 asks to close.
    Recorder::Get().records.clear();
    // By default SC_CLOSE leads to WM_CLOSE and that destroys the window, which the steps below
    // still use.
    Recorder::Get().answers[WM_CLOSE] = 0;  // the panel stays
    UiInjectKey(VK_LMENU, true);
    UiInjectKey(VK_F4, true);
    UiInjectKey(VK_F4, false);
    UiInjectKey(VK_LMENU, false);
    Pump();
    EXPECT_EQ(sysCommands(), std::vector<WPARAM>{SC_CLOSE});
    EXPECT_TRUE(DestroyMenu(CreatePopupMenu()));

    // With the focus in a control, Alt+Space still opens the panel's menu.
    Recorder::Get().answers.erase(WM_CLOSE);
    // The keys now go to the button, a child window without a system menu of its own, yet the
    // command must reach the panel, the only window sysCommands looks at.
    SetFocus(Control(L"Button", L"Focused", BS_PUSHBUTTON, 10, 10, 75, 23, 1));
    Pump();
    Recorder::Get().records.clear();
    altSpace();
    UiInjectKey(VK_UP, true);
    UiInjectKey(VK_RETURN, true);
    UiInjectKey(VK_RETURN, false);
    runSwallowing();
    EXPECT_EQ(sysCommands(), std::vector<WPARAM>{16});
}

TEST_F(ControlsTest, StaticWithoutWordWrapBreaksOnlyAtLineBreaks) {
    // Rows of a static's pixels that hold dark (text) pixels.
    const auto textRows = [](HWND control) {
        const std::vector<uint32_t> pixels = uitest::ClientPixels(control);
        RECT r{};
        GetClientRect(control, &r);
        std::vector<int> rows;
        for (int y = 0; y < r.bottom; ++y) {
            for (int x = 0; x < r.right; ++x) {
                // Looks at the green byte alone: under 100 counts as text against the lighter
                // background. One such pixel is enough, so each row is listed once, and from top
                // to bottom; back() is therefore the lowest row with text.
                if (((pixels[static_cast<size_t>(y * r.right + x)] >> 8) & 0xFF) < 100) {
                    rows.push_back(y);
                    break;
                }
            }
        }
        return rows;
    };
    const HWND twoLines = Control(L"Static", L"first line\nsecond line", SS_LEFTNOWORDWRAP, 10, 10, 200, 40, 1);
    const HWND longLine =
        Control(L"Static", L"a line far too long for its narrow static control", SS_LEFTNOWORDWRAP, 10, 60, 80, 40, 2);
    Pump();
    const std::vector<int> two = textRows(twoLines);
    const std::vector<int> clipped = textRows(longLine);
    ASSERT_FALSE(two.empty());
    ASSERT_FALSE(clipped.empty());
    // The line break starts a second line below the first; a long line is
    // clipped, never wrapped.
    EXPECT_GT(two.back(), 18);
    // The control is 40 pixels high, so a wrapped second line would have room to show and would
    // push the last text row past this bound.
    EXPECT_LT(clipped.back(), 16);
}

TEST_F(ControlsTest, PictureMatchesItsGolden) {
    Control(L"Button", L"&Login", BS_DEFPUSHBUTTON, 10, 10, 75, 23, 1);
    const HWND focused = Control(L"Button", L"&Play", BS_PUSHBUTTON, 95, 10, 75, 23, 2);
    Control(L"Button", L"Off", BS_PUSHBUTTON | WS_DISABLED, 180, 10, 75, 23, 3);
    const HWND pushLike = Control(L"Button", L"Remember", BS_AUTOCHECKBOX | BS_PUSHLIKE, 10, 45, 100, 23, 4);
    Control(L"Button", L"&Remember me", BS_AUTOCHECKBOX, 120, 45, 120, 20, 5);
    Control(L"Static", L"&User name:", SS_LEFT, 10, 80, 120, 14, 6);
    Control(L"Static", L"Centred &text", SS_CENTER, 140, 80, 150, 14, 7);
    const HWND icon = Control(L"Static", nullptr, SS_ICON, 10, 105, 32, 32, 8);
    const HWND bar = Control(L"msctls_progress32", nullptr, PBS_SMOOTH, 60, 110, 240, 18, 9);
    // Check mark, icon, bar position and focus are all set before the pump, so the picture shows
    // each control in its final state. The bar stands at 40 of its default range of 0 to 100.
    SendMessageW(pushLike, BM_SETCHECK, BST_CHECKED, 0);
    SendMessageW(icon, STM_SETICON, reinterpret_cast<WPARAM>(LoadIconW(nullptr, IDI_ERROR)), 0);
    SendMessageW(bar, PBM_SETPOS, 40, 0);
    SetFocus(focused);
    Pump();
    // Compares the whole panel with the stored picture, so a change to any text, place, size or
    // state above needs a new golden.
    EXPECT_TRUE(uitest::MatchesGolden(m_panel, QV_UI_GOLDEN_DIR, "controls"));
}

}  // namespace
