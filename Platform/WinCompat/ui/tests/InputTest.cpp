/*
 * Injects keys, clicks, mouse moves and wheel turns into the window layer and checks which window
 * gets which message, in what order and with what parameters. A test adds children to one top
 * window, injects its input, then empties the thread's queue so that the window procedures run.
 * What the procedures received is read from the shared Recorder, and what the queue handed out
 * from Run or straight from PeekMessageW. Results may be read only after that pumping, and old
 * records must be cleared first where a test looks at the whole list.
 */
#include "Platform/WinCompat/ui/UiLayer.h"
#include "Platform/WinCompat/ui/WinGdi.h"
#include "Platform/WinCompat/ui/WinUser.h"
#include "Platform/WinCompat/ui/tests/UiTestSupport.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using uitest::Recorder;
using ::testing::ElementsAre;

class InputTest : public ::testing::Test {
protected:
    void SetUp() override {
        Recorder::Get().Clear();
        uitest::RegisterRecordingClass(L"Recording");
        uitest::RegisterRecordingClass(L"RecordingDbl", nullptr, CS_DBLCLKS);
        // A popup without a border, so client point (x, y) of this window is screen point (100 +
        // x, 100 + y). ClickTarget and the fixed screen points in the tests depend on this
        // position.
        m_top = CreateWindowExW(0, L"Recording", L"top", WS_POPUP | WS_VISIBLE, 100, 100, 200, 100, nullptr, nullptr,
                                nullptr, nullptr);
        // Takes what creating the window left in the queue, so that a test's own input comes
        // first.
        Drain();
    }
    void TearDown() override {
        ReleaseCapture();
        uitest::DestroyThreadWindows();
        Recorder::Get().Clear();
        // A test that stops early can leave a modifier down, and a held Alt would turn a later
        // test's WM_KEYDOWN into WM_SYSKEYDOWN.
        for (UINT key : {VK_LSHIFT, VK_LCONTROL, VK_LMENU}) UiInjectKey(key, false);
        Drain();
    }
    // For a child window the menu argument carries the control id, which comes back in the low
    // word of WM_COMMAND.
    HWND Child(const wchar_t* cls, DWORD style, int x, int y, int w, int h, int id = 1) {
        return CreateWindowExW(0, cls, L"&Label", WS_CHILD | WS_VISIBLE | style, x, y, w, h, m_top,
                               reinterpret_cast<HMENU>(static_cast<intptr_t>(id)), nullptr, nullptr);
    }
    // Runs the loop until the queue is empty: each message translated and
    // dispatched, and recorded as "<message> <wParam>" with the key state
    // seen while it is handled.
    std::vector<std::string> Run() {
        std::vector<std::string> seen;
        MSG msg;
        while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
            char line[64];
            // Other messages, such as repaints, are still dispatched but stay out of the list, so
            // the expected lists hold keys alone.
            if (msg.message >= WM_KEYFIRST && msg.message <= WM_KEYLAST) {
                std::snprintf(line, sizeof line, "%s %#zx%s", Name(msg.message), static_cast<size_t>(msg.wParam),
                              GetKeyState(VK_SHIFT) < 0 ? " shift" : "");
                seen.emplace_back(line);
            }
            // Adds the character message ahead of a release that already waits: an injected "a"
            // comes out as KEYDOWN, CHAR, KEYUP although press and release were both queued before
            // the loop began.
            TranslateMessage(&msg);
            DispatchMessageW(&msg);
        }
        return seen;
    }
    static const char* Name(UINT message) {
        switch (message) {
        case WM_KEYDOWN: return "KEYDOWN";
        case WM_KEYUP: return "KEYUP";
        case WM_CHAR: return "CHAR";
        case WM_SYSKEYDOWN: return "SYSKEYDOWN";
        case WM_SYSKEYUP: return "SYSKEYUP";
        case WM_SYSCHAR: return "SYSCHAR";
        default: return "?";
        }
    }
    void Drain() {
        MSG msg;
        while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) DispatchMessageW(&msg);
    }
    // The window a press and release at a client point of the top window reaches.
    HWND ClickTarget(int x, int y) {
        // Clears the records alone, since the handler a test has installed must stay in place
        // across clicks.
        Recorder::Get().records.clear();
        UiInjectButton(UiButton::Left, true, 100 + x, 100 + y);
        UiInjectButton(UiButton::Left, false, 100 + x, 100 + y);
        Drain();
        for (const auto& r : Recorder::Get().records) {
            if (r.message == WM_LBUTTONDOWN) return r.hwnd;
        }
        // No recording window saw the press, for example because a control of a system class took
        // it.
        return nullptr;
    }

    HWND m_top = nullptr;
};

TEST_F(InputTest, ClicksReachTheWindowUnderThePoint) {
    const HWND below = Child(L"Recording", 0, 0, 0, 100, 50, 1);
    // Created later, so below `below` in z-order: place the statics and the
    // button over it by moving them to the top.
    const HWND label = Child(L"Static", 0, 10, 10, 40, 20, 2);
    // Covers client x 60 to 90 and y 10 to 30, inside `below`, so the click at (65, 15) can tell
    // the two apart.
    const HWND notify = Child(L"Static", SS_NOTIFY, 60, 10, 30, 20, 3);
    const HWND hidden = Child(L"Recording", 0, 10, 30, 20, 10, 4);
    // Lies to the right of `below`, which ends at x 100, so the window behind the disabled button
    // is the parent itself.
    Child(L"Button", WS_DISABLED, 120, 10, 40, 20, 5);
    for (HWND h : {label, notify, hidden}) SetWindowPos(h, HWND_TOP, 0, 0, 0, 0, SWP_NOMOVE | SWP_NOSIZE);
    ShowWindow(hidden, SW_HIDE);
    Drain();
    // The notifying static is not a recording window: its STN_CLICKED shows
    // at the parent.
    std::vector<std::string> commands;
    Recorder::Get().handler = [&](HWND hwnd, UINT message, WPARAM wParam, LPARAM, LRESULT*) {
        if (hwnd == m_top && message == WM_COMMAND) commands.push_back(std::to_string(LOWORD(wParam)) + "/" + std::to_string(HIWORD(wParam)));
        return false;
    };
    struct Case {
        const char* name;
        int x, y;
        HWND expected;
    };
    const Case cases[] = {
        {"a static without SS_NOTIFY lets the click through", 15, 15, below},
        {"a hidden window lets the click through", 15, 35, below},
        {"a disabled button passes the click to its parent", 125, 15, m_top},
        {"outside every child", 180, 80, m_top},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(ClickTarget(c.x, c.y), c.expected);
    }
    // Drops whatever the cases above sent, so that the list holds the notifying static's click
    // alone.
    commands.clear();
    ClickTarget(65, 15);
    // Control id 3, then notification code 0.
    EXPECT_THAT(commands, ElementsAre("3/0"));  // STN_CLICKED from the notifying static
    // WindowFromPoint takes screen points: (165, 115) is client (65, 15) on the notifying static,
    // and (115, 115) is client (15, 15), where the plain static lets the point through.
    EXPECT_EQ(WindowFromPoint(POINT{165, 115}), notify);
    EXPECT_EQ(WindowFromPoint(POINT{115, 115}), below);

    // With the capture elsewhere, the capture window gets the click.
    SetCapture(below);
    // The same point reached the top window in the last case above, so only the capture can
    // explain the different answer.
    EXPECT_EQ(ClickTarget(180, 80), below);
    // The button's release must not end a capture that the program set itself.
    EXPECT_EQ(GetCapture(), below);
    ReleaseCapture();
    EXPECT_EQ(GetCapture(), nullptr);
}

TEST_F(InputTest, KeysAfterTranslation) {
    const HWND field = Child(L"Recording", 0, 0, 0, 50, 20);
    SetFocus(field);
    Drain();
    struct Case {
        const char* name;
        std::function<void()> input;
        std::vector<std::string> messages;
    };
    const std::vector<Case> cases = {
        {"a", [] { UiInjectText(L"a"); }, {"KEYDOWN 0x41", "CHAR 0x61", "KEYUP 0x41"}},
        {"Shift+Tab: the handler sees Shift down, the release sees it up",
         [] {
             // All four events are injected before Run takes the first, so "shift" shows that
             // GetKeyState follows the messages taken and not the latest input. The left-hand key
             // arrives as the neutral VK_SHIFT, 0x10; Alt and Ctrl below likewise arrive as 0x12
             // and 0x11.
             UiInjectKey(VK_LSHIFT, true);
             UiInjectKey(VK_TAB, true);
             UiInjectKey(VK_TAB, false);
             UiInjectKey(VK_LSHIFT, false);
         },
         {"KEYDOWN 0x10 shift", "KEYDOWN 0x9 shift", "CHAR 0x9 shift", "KEYUP 0x9 shift", "KEYUP 0x10"}},
        {"Alt+S",
         [] {
             UiInjectKey(VK_LMENU, true);
             UiInjectKey('S', true);
             UiInjectKey('S', false);
             UiInjectKey(VK_LMENU, false);
         },
         {"SYSKEYDOWN 0x12", "SYSKEYDOWN 0x53", "SYSCHAR 0x73", "SYSKEYUP 0x53", "SYSKEYUP 0x12"}},
        {"U+1F600 as two units", [] { UiInjectChars(L"\xD83D\xDE00"); }, {"CHAR 0xd83d", "CHAR 0xde00"}},
        {"Ctrl+A",
         [] {
             // With Ctrl held the letter's character is its control code: A, the first letter,
             // gives 0x1.
             UiInjectKey(VK_LCONTROL, true);
             UiInjectKey('A', true);
             UiInjectKey('A', false);
             UiInjectKey(VK_LCONTROL, false);
         },
         {"KEYDOWN 0x11", "KEYDOWN 0x41", "CHAR 0x1", "KEYUP 0x41", "KEYUP 0x11"}},
        {"Escape", [] { UiInjectKey(VK_ESCAPE, true); }, {"KEYDOWN 0x1b", "CHAR 0x1b"}},
        {"Enter", [] { UiInjectKey(VK_RETURN, true); }, {"KEYDOWN 0xd", "CHAR 0xd"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        c.input();
        EXPECT_EQ(Run(), c.messages);
        // The Escape and Enter cases leave their key down. Releasing it after the comparison, and
        // taking those messages with Run, keeps the next case from starting with a held key or a
        // stray KEYUP.
        for (UINT key : {VK_ESCAPE, VK_RETURN}) UiInjectKey(key, false);
        Run();
    }
    // Every key message went to the focus window.
    for (const auto& r : Recorder::Get().records) {
        // The records cover all the cases together, as nothing in this test clears them.
        if (r.message >= WM_KEYFIRST && r.message <= WM_KEYLAST) {
            EXPECT_EQ(r.hwnd, field);
        }
    }
}

TEST_F(InputTest, KeyMessagesCarryTheirFlags) {
    const HWND field = Child(L"Recording", 0, 0, 0, 50, 20);
    SetFocus(field);
    Drain();
    UiInjectKey(VK_LEFT, true, nullptr, 0x4B);
    UiInjectKey(VK_LEFT, true, nullptr, 0x4B);  // held: a repeat
    UiInjectKey(VK_LEFT, false, nullptr, 0x4B);
    MSG msg[3];
    for (MSG& m : msg) ASSERT_TRUE(PeekMessageW(&m, nullptr, 0, 0, PM_REMOVE));
    // Repeat count 1, scan code 0x4B in bits 16 to 23 and the extended-key bit 24, together
    // 0x014B0001. The held press adds bit 30, the key was down before, as a message of its own and
    // not as a higher count.
    EXPECT_EQ(msg[0].lParam, 1 | (0x4B << 16) | (1 << 24));
    EXPECT_EQ(msg[1].lParam, 1 | (0x4B << 16) | (1 << 24) | (1 << 30));
    // The release also sets bit 31, giving 0xC14B0001; comparing as unsigned 32-bit values keeps
    // the sign out of it.
    EXPECT_EQ(static_cast<uint32_t>(msg[2].lParam), 1u | (0x4Bu << 16) | (1u << 24) | (1u << 30) | (1u << 31));
    EXPECT_GE(GetKeyState(VK_LEFT), 0);  // released (its toggle bit may be set)
    UiInjectKey(VK_CAPITAL, true);
    UiInjectKey(VK_CAPITAL, false);
    // Read before Run on purpose: the asynchronous state already shows the key up while its
    // messages still wait. The toggle bit of GetKeyState is read after they are taken.
    EXPECT_EQ(GetAsyncKeyState(VK_CAPITAL), 0);
    Run();
    EXPECT_EQ(GetKeyState(VK_CAPITAL) & 1, 1);  // toggled on
}

TEST_F(InputTest, DoubleClicks) {
    const HWND plain = Child(L"Recording", 0, 0, 0, 90, 90);
    const HWND dbl = Child(L"RecordingDbl", 0, 100, 0, 90, 90);
    struct Case {
        const char* name;
        HWND target;
        DWORD gap;
        int dx;
        std::vector<UINT> messages;
    };
    const Case cases[] = {
        {"300 ms apart", dbl, 300, 0, {WM_LBUTTONDOWN, WM_LBUTTONUP, WM_LBUTTONDBLCLK, WM_LBUTTONUP}},
        {"600 ms apart", dbl, 600, 0, {WM_LBUTTONDOWN, WM_LBUTTONUP, WM_LBUTTONDOWN, WM_LBUTTONUP}},
        {"6 pixels apart", dbl, 300, 6, {WM_LBUTTONDOWN, WM_LBUTTONUP, WM_LBUTTONDOWN, WM_LBUTTONUP}},
        {"a class without CS_DBLCLKS", plain, 300, 0, {WM_LBUTTONDOWN, WM_LBUTTONUP, WM_LBUTTONDOWN, WM_LBUTTONUP}},
    };
    DWORD time = 100000;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RECT r;
        GetWindowRect(c.target, &r);
        const int x = r.left + 20, y = r.top + 20;
        // Puts each case far beyond the double-click time of the one before, so its first press
        // cannot pair with an earlier click. The first case presses at 105000 and 105300, the
        // second at 110000 and 110600.
        time += 5000;
        Recorder::Get().records.clear();
        UiInjectButton(UiButton::Left, true, x, y, time);
        UiInjectButton(UiButton::Left, false, x, y, time + 50);
        // The gap runs from press to press, not from the release between them.
        UiInjectButton(UiButton::Left, true, x + c.dx, y, time + c.gap);
        UiInjectButton(UiButton::Left, false, x + c.dx, y, time + c.gap + 50);
        Drain();
        std::vector<UINT> buttons;
        for (const auto& rec : Recorder::Get().records) {
            // The range holds just the left button's down, up and double-click messages, so moves
            // and activation do not disturb the comparison.
            if (rec.message >= WM_LBUTTONDOWN && rec.message <= WM_LBUTTONDBLCLK) {
                EXPECT_EQ(rec.hwnd, c.target);
                buttons.push_back(rec.message);
            }
        }
        EXPECT_EQ(buttons, c.messages);
    }
}

TEST_F(InputTest, MouseMessagesAndCursor) {
    const HWND child = Child(L"Recording", 0, 10, 10, 50, 50);
    Drain();
    Recorder::Get().records.clear();
    UiInjectMouseMove(130, 140);
    UiInjectMouseMove(130, 140);  // the same point: no message
    // Windows sends WM_MOUSEWHEEL to the focus window, so the child needs the focus before the
    // wheel turns.
    SetFocus(child);
    UiInjectWheel(-120, 130, 140);
    Drain();
    std::vector<UINT> messages;
    // Both pointers lead into the Recorder's list, so nothing may be pumped or cleared until they
    // have been read.
    const uitest::Record* move = nullptr;
    const uitest::Record* wheel = nullptr;
    for (const auto& r : Recorder::Get().records) {
        if (r.hwnd != child) continue;
        if (r.message == WM_SETCURSOR || r.message == WM_MOUSEMOVE || r.message == WM_MOUSEWHEEL) messages.push_back(r.message);
        if (r.message == WM_MOUSEMOVE) move = &r;
        if (r.message == WM_MOUSEWHEEL) wheel = &r;
    }
    EXPECT_THAT(messages, ElementsAre(WM_SETCURSOR, WM_MOUSEMOVE, WM_MOUSEWHEEL));
    ASSERT_TRUE(move && wheel);
    // The child starts at screen (110, 110), so the move to (130, 140) is client (20, 30). The
    // wheel message keeps the screen point.
    EXPECT_EQ(GET_X_LPARAM(move->lParam), 20);  // client coordinates
    EXPECT_EQ(GET_Y_LPARAM(move->lParam), 30);
    EXPECT_EQ(GET_WHEEL_DELTA_WPARAM(wheel->wParam), -120);
    EXPECT_EQ(GET_X_LPARAM(wheel->lParam), 130);  // screen coordinates
    POINT cursor;
    GetCursorPos(&cursor);
    EXPECT_EQ(cursor.x, 130);
    EXPECT_EQ(GetCursor(), LoadCursorW(nullptr, IDC_ARROW));  // the default WM_SETCURSOR
    EXPECT_NE(LoadCursorA(nullptr, reinterpret_cast<LPCSTR>(32649)), nullptr);
    // The limit that the 300 ms and 600 ms cases of DoubleClicks lie on either side of.
    EXPECT_EQ(GetDoubleClickTime(), 500u);
}

}  // namespace
