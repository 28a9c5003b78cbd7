/*
 * Drives the "Edit" window class through Win32-style messages and checks its notifications,
 * selection, password masking, wrapping, scrolling, clipboard use, caret and picture. The fixture
 * creates a parent whose window procedure logs to the shared Recorder, and the tests place fields
 * under it. Injected keys, text and mouse events are pumped through the message queue before a
 * result is read, while SendMessageW and SetWindowTextW act at once and need no pump. Results come
 * back as text, selection, recorded WM_COMMAND codes or client pixels.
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

class EditTest : public ::testing::Test {
protected:
    void SetUp() override {
        Recorder::Get().Clear();
        WNDCLASSW wc{};
        wc.lpfnWndProc = &uitest::RecordingProc;
        wc.hbrBackground = GetSysColorBrush(COLOR_BTNFACE);
        wc.lpszClassName = L"EditParent";
        // A window class stays registered for the whole process, so only the first test to get
        // here registers it.
        if (!GetClassInfoW(nullptr, L"EditParent", nullptr)) RegisterClassW(&wc);
        m_parent = CreateWindowExW(0, L"EditParent", L"fields", WS_POPUP | WS_VISIBLE, 20, 20, 760, 300, nullptr,
                                   nullptr, nullptr, nullptr);
        // Drains what creating the window queued, so that a test starts with an idle queue.
        Pump();
    }
    void TearDown() override {
        // Destroying windows can still send messages to the parent. The recorder is therefore
        // cleared last, or those records would outlive the test.
        uitest::DestroyThreadWindows();
        Recorder::Get().Clear();
    }
    // For a child window the menu argument carries the control id. Tests with several fields pass
    // a different id for each further one, since the default is always 50.
    HWND Field(DWORD style, int x = 10, int y = 10, int w = 200, int h = 22, int id = 50, const wchar_t* text = L"") {
        return CreateWindowExW(0, L"Edit", text, WS_CHILD | WS_VISIBLE | WS_BORDER | style, x, y, w, h, m_parent,
                               reinterpret_cast<HMENU>(static_cast<intptr_t>(id)), nullptr, nullptr);
    }
    static void Pump() { uitest::PumpMessages(); }
    // The parent's WM_COMMAND codes from the field, in order.
    std::vector<WORD> Codes() const {
        // Codes from all fields land in one list: neither the id in the low word of wParam nor the
        // field's handle in lParam is looked at. The focus case below relies on this to see both
        // fields in one sequence.
        std::vector<WORD> codes;
        for (const auto& r : Recorder::Get().records) {
            if (r.hwnd == m_parent && r.message == WM_COMMAND) codes.push_back(HIWORD(r.wParam));
        }
        return codes;
    }
    static std::wstring Text(HWND hwnd) {
        // Holds 39999 characters and the terminator; a longer text would come back cut.
        wchar_t buffer[40000];
        GetWindowTextW(hwnd, buffer, 40000);
        return buffer;
    }
    // Passes pointers because the packed return value of EM_GETSEL has only 16 bits for each end.
    // The pair comes back in ascending order, so it does not tell at which end the caret stands.
    static std::pair<DWORD, DWORD> Selection(HWND hwnd) {
        DWORD from = 0, to = 0;
        SendMessageW(hwnd, EM_GETSEL, reinterpret_cast<WPARAM>(&from), reinterpret_cast<LPARAM>(&to));
        return {from, to};
    }
    static std::vector<uint32_t> Pixels(HWND hwnd) { return uitest::ClientPixels(hwnd); }

    HWND m_parent = nullptr;
};

// The cases share their fields and the focus, so their order matters: the first leaves the focus
// on `single`, which the later focus case needs as its starting point.
TEST_F(EditTest, NotificationsInOrder) {
    const HWND single = Field(ES_AUTOHSCROLL);
    const HWND multi = Field(ES_MULTILINE | ES_AUTOVSCROLL, 10, 40, 200, 60, 51);
    const HWND other = Field(ES_AUTOHSCROLL, 10, 110, 200, 22, 52);
    struct Case {
        const char* name;
        std::function<void()> action;
        std::vector<WORD> codes;
    };
    const std::vector<Case> cases = {
        {"a typed character", [&] {
             SetFocus(single);
             Pump();
             // Drops the EN_SETFOCUS that taking the focus caused, leaving only the codes of the
             // typed character.
             Recorder::Get().records.clear();
             UiInjectText(L"x");
             Pump();
         }, {EN_UPDATE, EN_CHANGE}},
        {"WM_SETTEXT on a single line", [&] { SetWindowTextW(single, L"set"); }, {EN_UPDATE, EN_CHANGE}},
        {"WM_SETTEXT on a multi-line field", [&] { SetWindowTextW(multi, L"set"); }, {EN_UPDATE}},
        {"focus in and out", [&] {
             // `single` has the focus here, so this call yields its EN_KILLFOCUS and then the
             // EN_SETFOCUS of `other`. The next call yields the same two codes the other way
             // round, four in all.
             SetFocus(other);
             SetFocus(single);
         }, {EN_KILLFOCUS, EN_SETFOCUS, EN_KILLFOCUS, EN_SETFOCUS}},
        {"typing past the limit", [&] {
             SetFocus(single);
             SetWindowTextW(single, L"abc");
             // The caret goes to the end with nothing selected. With three characters present and
             // a limit of three, the "d" would be the fourth; replacing a selection would have
             // made room for it.
             SendMessageW(single, EM_SETSEL, 3, 3);
             SendMessageW(single, EM_LIMITTEXT, 3, 0);
             Pump();
             // Setting "abc" sent its own EN_UPDATE and EN_CHANGE. Without this the list would
             // hold more than the refusal.
             Recorder::Get().records.clear();
             UiInjectText(L"d");
             Pump();
         }, {EN_MAXTEXT}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Recorder::Get().records.clear();
        c.action();
        EXPECT_EQ(Codes(), c.codes);
    }
    EXPECT_EQ(Text(single), L"abc");  // unchanged past the limit
    // WM_SETTEXT ignores the limit.
    SetWindowTextW(single, L"longer than three");
    EXPECT_EQ(Text(single), L"longer than three");
}

// The parent changes the field's text while the field is still notifying it, which re-enters the
// field. The typed characters after that must continue from the rewritten text and caret.
TEST_F(EditTest, AHandlerThatRewritesTheTextInsideEnUpdate) {
    const HWND field = Field(ES_AUTOHSCROLL);
    int depth = 0, deepest = 0;
    std::vector<std::wstring> rounds;
    Recorder::Get().handler = [&](HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam, LRESULT*) {
        if (hwnd != m_parent || message != WM_COMMAND || HIWORD(wParam) != EN_UPDATE) return false;
        // In a WM_COMMAND from a control, lParam is the control's window handle.
        const HWND edit = reinterpret_cast<HWND>(lParam);
        const std::wstring text = Text(edit);
        rounds.push_back(text);
        std::wstring stripped;
        for (wchar_t c : text) {
            if (c != L' ') stripped += c;
        }
        // Ends the recursion: the rewritten text has no spaces, so the nested EN_UPDATE finds
        // nothing to strip and does not set the text again.
        if (stripped != text) {
            ++depth;
            deepest = std::max(deepest, depth);
            SetWindowTextW(edit, stripped.c_str());
            // Puts the caret behind the stripped text, so that the next character typed is
            // appended wherever SetWindowTextW left the caret.
            SendMessageW(edit, EM_SETSEL, stripped.size(), stripped.size());
            --depth;
        }
        return false;
    };
    SetFocus(field);
    UiInjectText(L"a b");
    Pump();
    EXPECT_EQ(Text(field), L"ab");
    EXPECT_EQ(deepest, 1);
    // Typing "a" gives the first round. The space gives "a ", whose rewrite causes the nested
    // round "a". Then "b" gives "ab".
    EXPECT_EQ(rounds, (std::vector<std::wstring>{L"a", L"a ", L"a", L"ab"}));
    EXPECT_EQ(Selection(field), std::make_pair(DWORD{2}, DWORD{2}));
}

// The cases run in order on one field, and each starts from the text and selection the one before
// left. Removing the selection gives 13, 13 because the case before it selected everything up to
// 13.
TEST_F(EditTest, Selection) {
    const HWND field = Field(ES_AUTOHSCROLL, 10, 10, 300);
    SetWindowTextW(field, L"one two three");
    SetFocus(field);
    Pump();
    const auto set = [&](WPARAM a, LPARAM b) { SendMessageW(field, EM_SETSEL, a, b); };
    struct Case {
        const char* name;
        std::function<void()> action;
        DWORD from, to;
        const wchar_t* text;
    };
    const std::vector<Case> cases = {
        {"0, -1 selects all", [&] { set(0, -1); }, 0, 13, L"one two three"},
        {"-1 removes the selection", [&] { set(-1, 0); }, 13, 13, L"one two three"},
        {"5, 2 reads back as 2 and 5", [&] { set(5, 2); }, 2, 5, L"one two three"},
        {"typing replaces the selection", [&] {
             set(4, 7);
             // Characters 4 up to 7 are "two". One character replaces three, so the caret ends at
             // 5 and the text shrinks from 13 to 11 characters, the end position used by the next
             // cases.
             UiInjectText(L"2");
             Pump();
         }, 5, 5, L"one 2 three"},
        {"Shift+Home from the end", [&] {
             set(11, 11);
             // Shift stays down around the whole Home stroke, so the anchor remains at 11 while
             // the caret goes to 0.
             UiInjectKey(VK_LSHIFT, true);
             UiInjectKey(VK_HOME, true);
             UiInjectKey(VK_HOME, false);
             UiInjectKey(VK_LSHIFT, false);
             Pump();
         }, 0, 11, L"one 2 three"},
        {"Ctrl+Left over two words", [&] {
             set(11, 11);
             UiInjectKey(VK_LCONTROL, true);
             // In "one 2 three" the first step goes from 11 to 6, the start of "three", and the
             // second to 4, the start of "2".
             for (int i = 0; i < 2; ++i) {
                 UiInjectKey(VK_LEFT, true);
                 UiInjectKey(VK_LEFT, false);
             }
             UiInjectKey(VK_LCONTROL, false);
             Pump();
         }, 4, 4, L"one 2 three"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        c.action();
        EXPECT_EQ(Selection(field), std::make_pair(c.from, c.to));
        EXPECT_EQ(Text(field), c.text);
    }
    // The launcher's form: the length split into two words; all selected,
    // the caret at 0 (typing goes to the front).
    SetWindowTextW(field, L"1234567");
    // For 7 the low word is 7 and the high word 0, so the call below is EM_SETSEL with start 7 and
    // end 0: the anchor is at 7 and the caret at 0.
    const size_t length = 7;
    set(length & 0xFFFF, static_cast<LPARAM>(length >> 16));
    EXPECT_EQ(Selection(field), std::make_pair(DWORD{0}, DWORD{7}));
    // EM_GETSEL cannot show which end holds the caret, so Shift+Right tests it. From 0 the caret
    // moves to 1 and the selection shrinks; a caret at 7 could not have moved.
    UiInjectKey(VK_LSHIFT, true);
    UiInjectKey(VK_RIGHT, true);
    UiInjectKey(VK_RIGHT, false);
    UiInjectKey(VK_LSHIFT, false);
    Pump();
    EXPECT_EQ(Selection(field), std::make_pair(DWORD{1}, DWORD{7}));  // the caret moved from 0
}

// Masking is checked by picture: a password field holding six letters must look exactly like an
// ordinary field of the same size holding six asterisks. The real text stays readable through
// GetWindowTextW.
TEST_F(EditTest, PasswordFieldsShowStarsAndNeverCopy) {
    const HWND secret = Field(ES_PASSWORD | ES_AUTOHSCROLL, 10, 10);
    const HWND stars = Field(ES_AUTOHSCROLL, 10, 40, 200, 22, 51, L"******");
    const HWND plain = Field(ES_AUTOHSCROLL, 10, 70, 200, 22, 52, L"secret");
    SetFocus(secret);
    UiInjectText(L"secret");
    Pump();
    EXPECT_EQ(Text(secret), L"secret");
    EXPECT_EQ(SendMessageW(secret, EM_GETPASSWORDCHAR, 0, 0), L'*');
    SetFocus(nullptr);  // no caret, no selection drawn
    Pump();
    EXPECT_EQ(Pixels(secret), Pixels(stars));
    // A known text on the clipboard shows whether Ctrl+C or Ctrl+X wrote to it.
    UiSetClipboardText(L"before");
    SetFocus(secret);
    // Selects everything, so that copy and cut would have something to take. A cut that worked
    // would also empty the field, which the text check below would notice.
    SendMessageW(secret, EM_SETSEL, 0, -1);
    UiInjectKey(VK_LCONTROL, true);
    UiInjectKey('C', true);
    UiInjectKey('C', false);
    UiInjectKey('X', true);
    UiInjectKey('X', false);
    UiInjectKey(VK_LCONTROL, false);
    Pump();
    EXPECT_EQ(UiGetClipboardText(), L"before");
    EXPECT_EQ(Text(secret), L"secret");
    // A password character of zero turns the masking off, after which the field must look like
    // `plain`.
    SendMessageW(secret, EM_SETPASSWORDCHAR, 0, 0);
    EXPECT_EQ(SendMessageW(secret, EM_GETPASSWORDCHAR, 0, 0), 0);
    // Collapses the selection made for the clipboard check before the pictures are compared.
    SendMessageW(secret, EM_SETSEL, 6, 6);
    SetFocus(nullptr);
    Pump();
    EXPECT_EQ(Pixels(secret), Pixels(plain));
}

TEST_F(EditTest, MultiLineWrapsScrollsAndTakesEnter) {
    // The report dialog's description field: 405 x 71 units, 709 x 124 pixels.
    const HWND field = Field(ES_MULTILINE | ES_AUTOVSCROLL | ES_WANTRETURN | WS_VSCROLL, 7, 7, 709, 124);
    std::wstring words;
    // Each word has five characters, as the digit runs from 0 to 9 and starts again. With 299
    // spaces between them the text is 1799 characters long, enough to wrap over many lines.
    for (int i = 0; i < 300; ++i) words += (i ? L" word" : L"word") + std::to_wstring(i % 10);
    SetWindowTextW(field, words.c_str());
    const LRESULT lines = SendMessageW(field, EM_GETLINECOUNT, 0, 0);
    EXPECT_GT(lines, 10);
    EXPECT_EQ(SendMessageW(field, EM_GETFIRSTVISIBLELINE, 0, 0), 0);
    SetFocus(field);
    SendMessageW(field, EM_SETSEL, words.size(), words.size());
    // Typing at the end of the text must scroll the caret into view.
    UiInjectText(L"!");
    Pump();
    const LRESULT first = SendMessageW(field, EM_GETFIRSTVISIBLELINE, 0, 0);
    // An index of -1 asks for the line that holds the caret.
    const LRESULT caretLine = SendMessageW(field, EM_LINEFROMCHAR, static_cast<WPARAM>(-1), 0);
    EXPECT_GT(first, 0);
    EXPECT_GE(caretLine, first);
    // The integer division gives 8, the number of whole lines that fit, so the caret's line must
    // be one of the 8 from `first` on.
    EXPECT_LT(caretLine, first + 124 / 14);

    // The wheel and a drag of the thumb scroll.
    RECT box;
    // The window rectangle is in screen coordinates, from which the injected mouse positions are
    // worked out.
    GetWindowRect(field, &box);
    UiInjectWheel(120, box.left + 50, box.top + 50);
    Pump();
    // One wheel step of 120 scrolls up three lines.
    EXPECT_EQ(SendMessageW(field, EM_GETFIRSTVISIBLELINE, 0, 0), first - 3);
    const int barX = box.right - 9;
    UiInjectButton(UiButton::Left, true, barX, box.top + 19 + 100);  // in the track: a page further up or down
    UiInjectButton(UiButton::Left, false, barX, box.top + 19 + 100);
    Pump();
    const LRESULT paged = SendMessageW(field, EM_GETFIRSTVISIBLELINE, 0, 0);
    EXPECT_NE(paged, first - 3);
    SendMessageW(field, EM_LINESCROLL, 0, -1000);
    Pump();
    EXPECT_EQ(SendMessageW(field, EM_GETFIRSTVISIBLELINE, 0, 0), 0);
    UiInjectButton(UiButton::Left, true, barX, box.top + 22);  // the thumb at the top
    UiInjectMouseMove(barX, box.bottom - 20);
    UiInjectButton(UiButton::Left, false, barX, box.bottom - 20);
    Pump();
    // Dragging to the bottom shows the last full page, so the first visible line is the line count
    // less 8. The count was taken before the "!" was typed, so this also expects that the
    // character added no line.
    EXPECT_EQ(SendMessageW(field, EM_GETFIRSTVISIBLELINE, 0, 0), lines - 124 / 14);

    // Enter stores CR LF; the field asks for Enter in a dialog.
    SetWindowTextW(field, L"ab");
    SendMessageW(field, EM_SETSEL, 1, 1);
    UiInjectKey(VK_RETURN, true);
    UiInjectKey(VK_RETURN, false);
    Pump();
    EXPECT_EQ(Text(field), L"a\r\nb");
    EXPECT_EQ(SendMessageW(field, EM_GETLINECOUNT, 0, 0), 2);
    EXPECT_TRUE(SendMessageW(field, WM_GETDLGCODE, VK_RETURN, 0) & DLGC_WANTALLKEYS);
    // The same question to a field without ES_WANTRETURN must leave the flag out, so that a dialog
    // keeps Enter for its default button.
    const HWND plainMulti = Field(ES_MULTILINE, 10, 150, 200, 60, 53);
    EXPECT_FALSE(SendMessageW(plainMulti, WM_GETDLGCODE, VK_RETURN, 0) & DLGC_WANTALLKEYS);
}

// Without ES_AUTOHSCROLL a single-line field takes only what fits its width; with it the text
// scrolls and all 20 characters are kept.
TEST_F(EditTest, SingleLineEdgeAndScrolling) {
    const HWND fixed = Field(0, 10, 10, 60, 22);
    const HWND scrolling = Field(ES_AUTOHSCROLL, 10, 40, 60, 22, 51);
    SetFocus(fixed);
    Recorder::Get().records.clear();
    UiInjectText(L"mmmmmmmmmmmmmmmmmmmm");
    Pump();
    const std::wstring kept = Text(fixed);
    // The bounds accept 4 to 19 characters, so the test does not depend on the exact width of an
    // "m".
    EXPECT_LT(kept.size(), 20u);
    EXPECT_GT(kept.size(), 3u);
    EXPECT_FALSE(Codes().empty());
    // Characters that fit send EN_UPDATE and EN_CHANGE; the last one typed is refused, so the list
    // ends with EN_MAXTEXT.
    EXPECT_EQ(Codes().back(), EN_MAXTEXT);
    SetFocus(scrolling);
    UiInjectText(L"mmmmmmmmmmmmmmmmmmmm");
    Pump();
    EXPECT_EQ(Text(scrolling).size(), 20u);
    EXPECT_GT(SendMessageW(scrolling, EM_GETFIRSTVISIBLELINE, 0, 0), 0);  // the first visible character moved
}

TEST_F(EditTest, SurrogatesAndPastedLineBreaks) {
    const HWND field = Field(ES_AUTOHSCROLL, 10, 10, 300);
    SetFocus(field);
    UiInjectText(L"a\xD83D\xDE00");
    Pump();
    // Lengths count UTF-16 units: one for "a" and two for the surrogate pair. A single Backspace
    // must then remove both halves.
    EXPECT_EQ(Text(field).size(), 3u);
    UiInjectKey(VK_BACK, true);
    UiInjectKey(VK_BACK, false);
    Pump();
    EXPECT_EQ(Text(field), L"a");
    SendMessageW(field, EM_SETSEL, 1, 1);
    UiSetClipboardText(L"first\r\nsecond");
    UiInjectKey(VK_LCONTROL, true);
    UiInjectKey('V', true);
    UiInjectKey('V', false);
    UiInjectKey(VK_LCONTROL, false);
    Pump();
    // A single-line field takes pasted text only up to the first line break.
    EXPECT_EQ(Text(field), L"afirst");
    // The caret never stands inside a pair.
    SetWindowTextW(field, L"\xD83D\xDE00z");
    // Position 1 lies between the two halves, so the field moves it back to 0, the start of the
    // pair.
    SendMessageW(field, EM_SETSEL, 1, 1);
    EXPECT_EQ(Selection(field), std::make_pair(DWORD{0}, DWORD{0}));
}

TEST_F(EditTest, CaretBlinksOnTheSystemTimer) {
    // Created before the field gets the focus, so that the caret's timer runs on this clock and
    // not on real time.
    uitest::ManualClock clock;
    const HWND field = Field(ES_AUTOHSCROLL);
    SetFocus(field);
    Pump();
    clock.Advance(GetCaretBlinkTime());
    std::vector<UINT> timers;
    MSG msg;
    // The queue is emptied by hand because each message must be seen before it is dispatched. Both
    // timer messages are collected, so a blink arriving as WM_TIMER would fail the check below.
    while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
        if (msg.hwnd == field && (msg.message == WM_TIMER || msg.message == WM_SYSTIMER)) timers.push_back(msg.message);
        DispatchMessageW(&msg);
    }
    EXPECT_EQ(timers, std::vector<UINT>{WM_SYSTIMER});
    EXPECT_EQ(GetCaretBlinkTime(), 530u);
}

// Puts a focused field with a selection, a masked, a disabled and a wrapped multi-line field with
// a scroll bar into one picture of the parent.
TEST_F(EditTest, PictureMatchesItsGolden) {
    uitest::ManualClock clock;  // the caret blinks on this clock: it stays drawn
    const HWND selected = Field(ES_AUTOHSCROLL, 10, 10, 200, 22, 50, L"Selected words here");
    const HWND secret = Field(ES_PASSWORD | ES_AUTOHSCROLL, 10, 40, 200, 22, 51, L"secret");
    Field(WS_DISABLED | ES_AUTOHSCROLL, 10, 70, 200, 22, 52, L"Disabled field");
    std::wstring text;
    for (int i = 0; i < 40; ++i) text += L"The launcher wraps long descriptions at word boundaries. ";
    Field(ES_MULTILINE | ES_AUTOVSCROLL | WS_VSCROLL, 230, 10, 300, 100, 53, text.c_str());
    (void)secret;
    SetFocus(selected);
    // The first 8 characters are the word "Selected", so the picture shows selected and plain text
    // side by side.
    SendMessageW(selected, EM_SETSEL, 0, 8);
    Pump();
    EXPECT_TRUE(uitest::MatchesGolden(m_parent, QV_UI_GOLDEN_DIR, "edits"));
}

}  // namespace
