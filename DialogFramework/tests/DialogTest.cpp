// Dialogs: the modal loop's idle messages, showing, ending and quitting, the
// parent around a modal dialog, modeless dialogs, the dialog keys, and the
// template preprocessing of both layouts.

#include "DialogFramework/Dialog.h"
#include "DialogFramework/WinApp.h"
#include "Platform/WinCompat/ui/UiLayer.h"
#include "Platform/WinCompat/ui/WinUser.h"
#include "Platform/WinCompat/ui/tests/Golden.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

namespace {

using Casement::CDialog;
using Casement::CWnd;
using Casement::Entry;
using Casement::GetApp;
using Casement::MessageMap;
using Casement::MessageMapEntry;

// The tests rely on what these templates hold: TemplateBytes reads 300 back from the module, and
// the tests on 301 need a control 5 and a Cancel button that starts out disabled.
constexpr UINT IDD_ABOUT = 300;
constexpr UINT IDD_KEYS = 301;
constexpr UINT WM_ENTERIDLE_ = 0x0121;

// Both the dialog and the parent window write here, so one list shows the order of events between
// them. SetUp clears it for each test; a test that loops over rows has to clear it for each row
// itself.
std::vector<std::string> g_events;

// A dialog whose idle handler runs a script.
class IdleDialog : public CDialog {
public:
    explicit IdleDialog(UINT id = IDD_ABOUT) : CDialog(id) {}
    IdleDialog(const BYTE* data, size_t size) : CDialog(data, size) {}

    // The map points to the base class's function, so a message without an entry here can be
    // looked up in CDialog's map.
    static const MessageMap* GetThisMessageMap()
    {
        // Static storage keeps the entries and the map alive after the return, which the returned
        // pointer depends on.
        static const MessageMapEntry entries[] = {
            Entry::Message<14, &IdleDialog::OnIdle>(Casement::UWM_IDLE),
            Entry::End(),
        };
        static const MessageMap map{&CDialog::GetThisMessageMap, entries};
        return &map;
    }
    const MessageMap* GetMessageMap() const override { return GetThisMessageMap(); }

    // Looks at messages before CDialog handles them. A WM_SHOWWINDOW with a zero wParam means
    // hiding, and is not logged.
    LRESULT WndProc(UINT message, WPARAM wParam, LPARAM lParam) override
    {
        if (message == WM_DESTROY) sawDestroy = true;
        if (message == WM_SHOWWINDOW && wParam) g_events.push_back("shown");
        return CDialog::WndProc(message, wParam, lParam);
    }
    BOOL OnInitDialog() override
    {
        // Kept because GetHwnd() no longer gives the handle once the dialog has ended, and the
        // tests still ask whether that window exists.
        window = GetHwnd();
        if (endInInit) EndDialog(endInInit);
        return TRUE;
    }
    // The answer steers the modal loop: nonzero asks for another idle call at once, zero waits for
    // the next message. Without a script the answer is zero and nothing here ends the dialog, so a
    // modal test needs a script or endInInit.
    LRESULT OnIdle(WPARAM, LPARAM count)
    {
        counts.push_back(static_cast<LONG>(count));
        g_events.push_back("idle " + std::to_string(count));
        if (m_hParent) parentEnabledWhileRunning = IsWindowEnabled(m_hParent) != FALSE;
        // The count is pushed first, so the script sees call numbers from 1 while the loop's own
        // counts start at 0.
        if (script) return script(*this, counts.size());
        return 0;
    }

    std::function<LRESULT(IdleDialog&, size_t)> script;
    // The counts as the loop sent them. They can fall back to 0, unlike the number of calls, which
    // is the size of this list.
    std::vector<LONG> counts;
    HWND window = nullptr;
    // Zero means that OnInitDialog leaves the dialog running, so zero itself cannot be tested as
    // an early result.
    INT_PTR endInInit = 0;
    bool sawDestroy = false;
    // Starts as true, so a test that expects false also proves that an idle call came while a
    // parent was set.
    bool parentEnabledWhileRunning = true;
};

// A top-level framework window counting WM_ENTERIDLE and logging some messages.
class ParentWnd : public CWnd {
public:
    // Only watches: each message still goes on to CWnd, so counting and logging do not change how
    // the parent behaves.
    LRESULT WndProc(UINT message, WPARAM wParam, LPARAM lParam) override
    {
        if (message == WM_ENTERIDLE_) ++enterIdle;
        if (message == WM_SYSTIMER) g_events.push_back("system timer");
        if (message == WM_SYSKEYDOWN) g_events.push_back("system key");
        return CWnd::WndProc(message, wParam, lParam);
    }
    int enterIdle = 0;
};

class DialogTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        g_events.clear();
        // A real window is needed as the target of posted messages and as the parent that gets
        // disabled and enabled again.
        parent.CreateEx(0, L"Casement Window", L"", WS_POPUP | WS_VISIBLE, 0, 0, 300, 200, nullptr, nullptr);
    }
    void TearDown() override
    {
        // Empties the thread's queue so that nothing posted by one test, a quit message included,
        // reaches the next. The parent still exists here, because a fixture's members are
        // destroyed after TearDown.
        MSG msg;
        while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) DispatchMessageW(&msg);
        GetApp()->CleanupTemps();
    }
    ParentWnd parent;
};

TEST_F(DialogTest, IdleCountsRunOnUntilActivityAndEnterIdleComesOncePerPhase)
{
    // The pointer's real position is read once, and the recorded mouse points below are set
    // relative to it, so the test does not depend on where the pointer is.
    const POINT cursor = [] {
        POINT p{};
        GetCursorPos(&p);
        return p;
    }();
    struct Row {
        const char* what;
        UINT message;      // posted at the third idle call; 0 for none
        int lastMouseDx;   // the recorded last mouse point, relative to the pointer
        // The counts expected over exactly seven idle calls. A restart after the third call gives
        // 0, 1, 2 and then 0, 1, 2, 3.
        std::vector<LONG> counts;
        int enterIdle;
    };
    const Row rows[] = {
        {"no input", 0, 0, {0, 1, 2, 3, 4, 5, 6}, 1},
        {"WM_PAINT keeps the count", WM_PAINT, 0, {0, 1, 2, 3, 4, 5, 6}, 1},
        {"the system timer keeps it", WM_SYSTIMER, 0, {0, 1, 2, 3, 4, 5, 6}, 1},
        {"WM_TIMER restarts it", WM_TIMER, 0, {0, 1, 2, 0, 1, 2, 3}, 2},
        {"a mouse move to the same point keeps it", WM_MOUSEMOVE, 0, {0, 1, 2, 3, 4, 5, 6}, 1},
        {"a mouse move to another point restarts it", WM_MOUSEMOVE, 5, {0, 1, 2, 0, 1, 2, 3}, 2},
    };
    for (const Row& row : rows) {
        parent.enterIdle = 0;
        Casement::TLSData* data = GetApp()->GetTlsData();
        // Plays the part of an earlier mouse move. With an offset of 0 the posted move brings the
        // same point and is no activity; with 5 the points differ and the count restarts.
        data->lastMouseX = cursor.x + row.lastMouseDx;
        data->lastMouseY = cursor.y;
        data->lastMouseMessage = WM_MOUSEMOVE;
        IdleDialog dialog;
        dialog.SetDlgParent(&parent);
        dialog.script = [&](IdleDialog& self, size_t calls) -> LRESULT {
            // Posted from inside the handler, so the message is waiting when the loop next looks
            // at the queue, after count 2 has been sent.
            if (calls == 3 && row.message) PostMessageW(parent.GetHwnd(), row.message, 0, 0);
            if (calls == 7) self.EndDialog(42);
            // Nonzero keeps the idle calls coming without any input. With zero, the row that posts
            // nothing would never reach its seventh call.
            return 1;
        };
        EXPECT_EQ(dialog.DoModal(), 42) << row.what;
        EXPECT_EQ(dialog.counts, row.counts) << row.what;
        // The parent hears of idling once at the start of each run of counts, so one restart makes
        // it two.
        EXPECT_EQ(parent.enterIdle, row.enterIdle) << row.what;
    }
}

TEST_F(DialogTest, AHandlerAnsweringZeroIsAskedAgainOnlyAfterTheNextMessage)
{
    IdleDialog dialog;
    dialog.script = [&](IdleDialog& self, size_t calls) -> LRESULT {
        // After the zero answer the loop waits, and this message is what wakes it. Without it the
        // second call, which ends the dialog, would not be certain to come.
        if (calls == 1) PostMessageW(parent.GetHwnd(), WM_USER, 0, 0);
        if (calls == 2) self.EndDialog(3);
        return 0;
    };
    EXPECT_EQ(dialog.DoModal(), 3);
    // The second count is 0 and not 1: the message started a new idle phase.
    EXPECT_EQ(dialog.counts, (std::vector<LONG>{0, 0}));
}

TEST_F(DialogTest, AnInvisibleDialogIsShownAtTheFirstIdleMomentOrOnASystemMessage)
{
    struct Row {
        UINT posted;
        std::vector<std::string> events;
    };
    // In each row the dialog is shown before its first idle call. A posted system message reaches
    // the parent before the dialog appears.
    const Row rows[] = {
        {0, {"shown", "idle 0"}},
        {WM_SYSTIMER, {"system timer", "shown", "idle 0"}},
        {WM_SYSKEYDOWN, {"system key", "shown", "idle 0"}},
    };
    for (const Row& row : rows) {
        g_events.clear();
        // Posted before the dialog exists. It stays in the thread's queue until the modal loop
        // takes it out and dispatches it to the parent.
        if (row.posted) PostMessageW(parent.GetHwnd(), row.posted, 0, 0);
        IdleDialog dialog;
        dialog.script = [](IdleDialog& self, size_t) -> LRESULT {
            self.EndDialog(1);
            return 0;
        };
        EXPECT_EQ(dialog.DoModal(), 1);
        EXPECT_EQ(g_events, row.events) << row.posted;
    }
}

TEST_F(DialogTest, EndingInInitDialogSkipsTheLoopAndQuitEndsItWithMinusOne)
{
    IdleDialog ended;
    // EndDialog then runs inside OnInitDialog, before the loop starts. The result must still come
    // through, and the empty list of counts shows that no idle call was made.
    ended.endInInit = 5;
    EXPECT_EQ(ended.DoModal(), 5);
    EXPECT_TRUE(ended.counts.empty());

    IdleDialog quitting;
    // The script does not call EndDialog, so only the quit message can end this loop.
    quitting.script = [](IdleDialog&, size_t) -> LRESULT {
        PostQuitMessage(77);
        return 0;
    };
    EXPECT_EQ(quitting.DoModal(), -1);
    MSG msg{};
    // The quit message must be in the queue again after DoModal, so that an outer loop can end as
    // well. It carries 0, not the 77 given to PostQuitMessage.
    ASSERT_TRUE(PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE));
    EXPECT_EQ(msg.message, WM_QUIT);
    EXPECT_EQ(msg.wParam, 0u);
}

TEST_F(DialogTest, TheParentIsDisabledWhileItRunsAndTheWindowIsGoneAfterwards)
{
    IdleDialog dialog;
    dialog.SetDlgParent(&parent);
    dialog.script = [](IdleDialog& self, size_t) -> LRESULT {
        self.OnOK();
        return 0;
    };
    EXPECT_EQ(dialog.DoModal(), IDOK);
    // This was noted during the idle call; the checks after it look at the state once DoModal has
    // returned, when the parent is enabled and active again.
    EXPECT_FALSE(dialog.parentEnabledWhileRunning);
    EXPECT_TRUE(IsWindowEnabled(parent.GetHwnd()));
    EXPECT_EQ(GetActiveWindow(), parent.GetHwnd());
    ASSERT_NE(dialog.window, nullptr);
    EXPECT_FALSE(IsWindow(dialog.window));
    // The window is gone, yet the dialog object's WndProc was not given WM_DESTROY. Code that
    // cleans up on that message would not run for a modal dialog.
    EXPECT_FALSE(dialog.sawDestroy);
    EXPECT_EQ(GetApp()->GetCWndFromMap(dialog.window), nullptr);
}

TEST_F(DialogTest, AModelessDialogGivesItsHandleAndEndDialogDestroysIt)
{
    IdleDialog dialog;
    const HWND hwnd = dialog.Create(&parent);
    ASSERT_NE(hwnd, nullptr);
    EXPECT_EQ(dialog.GetHwnd(), hwnd);
    EXPECT_EQ(GetApp()->GetCWndFromMap(hwnd), &dialog);
    // There is no modal loop to leave here, so EndDialog destroys the window before it returns and
    // clears the object's handle.
    dialog.EndDialog(0);
    EXPECT_FALSE(IsWindow(hwnd));
    EXPECT_EQ(dialog.GetHwnd(), nullptr);
}

// The bytes of a resource template of the test program.
std::vector<BYTE> TemplateBytes(UINT id)
{
    const HINSTANCE module = GetApp()->GetInstanceHandle();
    HRSRC found = FindResourceW(module, MAKEINTRESOURCEW(static_cast<WORD>(id)), RT_DIALOG);
    // An ASSERT cannot be used in a function that returns a value, so a missing resource is
    // reported here but does not stop the function.
    EXPECT_NE(found, nullptr);
    const BYTE* data = static_cast<const BYTE*>(LockResource(LoadResource(module, found)));
    // A copy with its exact size lets a test pass a shorter length. The resource memory belongs to
    // the module and needs no release.
    return std::vector<BYTE>(data, data + SizeofResource(module, found));
}

TEST_F(DialogTest, ADamagedTemplateFailsLikeAMissingOneWithTheParentEnabledAgain)
{
    const std::vector<BYTE> whole = TemplateBytes(IDD_ABOUT);
    // The lengths run from nothing at all to one byte short. The buffer behind them stays whole,
    // so a reader that ignored the length would find a good template and the check for -1 would
    // fail.
    for (size_t cut : {size_t{0}, size_t{3}, size_t{20}, size_t{40}, whole.size() / 2, whole.size() - 1}) {
        IdleDialog dialog(whole.data(), cut);
        dialog.SetDlgParent(&parent);
        EXPECT_EQ(dialog.DoModal(), -1) << cut;
        EXPECT_TRUE(IsWindowEnabled(parent.GetHwnd())) << cut;
    }
    IdleDialog missing(999);
    // Cleared so that the error text checked below has to come from the failed DoModeless.
    SetLastError(0);
    EXPECT_EQ(missing.DoModeless(), nullptr);
    // Takes only a caption, so the error text comes from the thread's last error. A call put in
    // between that changes the last error would break the comparison.
    const Casement::CWinException failure(L"Failed to create dialog");
    EXPECT_STREQ(failure.GetErrorString(), L"The parameter is incorrect.\r\n");
}

TEST_F(DialogTest, EscapeWithCancelDisabledBeepsAndEnterWithoutDefaultGoesToTheDialogManager)
{
    struct Row {
        UINT message;
        WPARAM key;
        bool focusFirst;
        size_t beeps;
        // Works one way only: with false here, the answer is not checked at all.
        bool expectFalse;  // the dialog's pre-translation must answer FALSE
    };
    const Row rows[] = {
        {WM_KEYDOWN, VK_ESCAPE, false, 1, false},  // Cancel is disabled
        {WM_KEYDOWN, VK_RETURN, false, 0, false},  // no default id, no control 1
        {WM_CHAR, L' ', true, 0, true},            // a space to a focused button
    };
    for (const Row& row : rows) {
        IdleDialog dialog(IDD_KEYS);
        ASSERT_NE(dialog.Create(&parent), nullptr);
        const HWND other = GetDlgItem(dialog.GetHwnd(), 5);
        ASSERT_NE(other, nullptr);
        if (row.focusFirst) SetFocus(other);
        // Called to throw away earlier beeps, so that the next call counts only those made by
        // PreTranslateMessage.
        UiTakeMessageBeeps();
        // The message is built by hand and passed straight in, so neither the queue nor the modal
        // loop takes part.
        MSG msg{other, row.message, row.key, 0, 0, {}};
        const BOOL answer = dialog.PreTranslateMessage(&msg);
        EXPECT_EQ(UiTakeMessageBeeps().size(), row.beeps) << row.key;
        if (row.expectFalse) {
            EXPECT_FALSE(answer) << row.key;
        }
        // A key may already have ended the dialog, and then there is no window left to destroy.
        if (dialog.GetHwnd()) dialog.EndDialog(0);
    }
}

// A wrapper for a dialog's control, counting the dialog codes it is asked for.
class CodeCounter : public CWnd {
public:
    LRESULT WndProc(UINT message, WPARAM wParam, LPARAM lParam) override
    {
        // The dialog manager sends this message to learn which keys a control wants for itself, so
        // the count shows whether the control was asked.
        if (message == WM_GETDLGCODE) ++asked;
        return CWnd::WndProc(message, wParam, lParam);
    }
    int asked = 0;
};

// A system character goes to the dialog manager; only one typed with the
// focus on a control, other than a space, asks the control first, as a
// character does.
TEST_F(DialogTest, SystemCharactersAskTheControlOnlyWithTheFocusAndNotForASpace)
{
    struct Row {
        const char* what;
        bool focus;
        WPARAM character;
        int asked;
    };
    const Row rows[] = {
        {"no focus, Alt not down", false, L'q', 0},
        {"a space", true, L' ', 0},
        {"a letter with the focus", true, L'q', 1},
    };
    for (const Row& row : rows) {
        IdleDialog dialog(IDD_KEYS);
        const HWND hwnd = dialog.Create(&parent);
        ASSERT_NE(hwnd, nullptr);
        CodeCounter counter;
        // Ties the counter to the control that the template created, so the control's messages
        // pass through CodeCounter first.
        ASSERT_TRUE(dialog.AttachItem(5, &counter)) << row.what;
        EXPECT_EQ(counter.GetHwnd(), GetDlgItem(hwnd, 5)) << row.what;
        EXPECT_EQ(CWnd::FromHandle(GetDlgItem(hwnd, 5)), &counter) << row.what;
        SetFocus(row.focus ? counter.GetHwnd() : nullptr);
        // Reset after attaching and moving the focus, since those steps can ask for the dialog
        // code too.
        counter.asked = 0;
        MSG msg{counter.GetHwnd(), WM_SYSCHAR, row.character, 0, 0, {}};
        EXPECT_TRUE(dialog.PreTranslateMessage(&msg)) << row.what;
        EXPECT_EQ(counter.asked, row.asked) << row.what;
        // The counter lets go of the control before EndDialog destroys the control's window.
        counter.Detach();
        dialog.EndDialog(0);
    }
}

TEST_F(DialogTest, EscapeAndEnterPressTheirButtonAndTheDialogEnds)
{
    struct Row {
        UINT id;
        WPARAM key;
        int button;  // enabled first
    };
    const Row rows[] = {
        {IDD_KEYS, VK_ESCAPE, IDCANCEL},
        {IDD_ABOUT, VK_RETURN, IDOK},
    };
    for (const Row& row : rows) {
        IdleDialog dialog(row.id);
        const HWND hwnd = dialog.Create(&parent);
        ASSERT_NE(hwnd, nullptr);
        const HWND button = GetDlgItem(hwnd, row.button);
        ASSERT_NE(button, nullptr);
        // Cancel starts out disabled in this template, and Escape would only beep. Enabling it
        // lets the key press the button.
        EnableWindow(button, TRUE);
        MSG msg{hwnd, WM_KEYDOWN, row.key, 0, 0, {}};
        EXPECT_TRUE(dialog.PreTranslateMessage(&msg)) << row.key;
        // The button's command has already run and destroyed the window by the time
        // PreTranslateMessage returns; no message loop is needed in between.
        EXPECT_FALSE(IsWindow(hwnd)) << row.key;
        if (dialog.GetHwnd()) dialog.EndDialog(0);
    }
}

// Records the commands a control gets sent.
class CommandRecorder : public CWnd {
public:
    // Catches WM_COMMAND arriving at the control itself, not at the dialog that owns it.
    LRESULT WndProc(UINT message, WPARAM wParam, LPARAM lParam) override
    {
        if (message == WM_COMMAND) commands.emplace_back(wParam, lParam);
        return CWnd::WndProc(message, wParam, lParam);
    }
    std::vector<std::pair<WPARAM, LPARAM>> commands;
};

TEST_F(DialogTest, TabSelectsAllOfTheNextEditAndEnterSendsTheDefaultButtonsCommand)
{
    IdleDialog dialog(302);
    ASSERT_NE(dialog.Create(&parent), nullptr);
    const HWND first = GetDlgItem(dialog.GetHwnd(), 21);
    const HWND edit = GetDlgItem(dialog.GetHwnd(), 20);
    SetWindowTextW(edit, L"hello");
    // Leaves a caret inside the text with nothing selected, so the selection from 0 to 5 found
    // later must come from the Tab key.
    SendMessageW(edit, EM_SETSEL, 2, 2);
    SetFocus(first);

    MSG tab{first, WM_KEYDOWN, VK_TAB, 0, 0, {}};
    EXPECT_TRUE(dialog.PreTranslateMessage(&tab));
    EXPECT_EQ(GetFocus(), edit);
    DWORD start = 0, end = 0;
    SendMessageW(edit, EM_GETSEL, reinterpret_cast<WPARAM>(&start), reinterpret_cast<LPARAM>(&end));
    EXPECT_EQ(start, 0u);
    EXPECT_EQ(end, 5u);

    // With Shift down, Tab goes back to the button.
    UiInjectKey(VK_SHIFT, true);
    // GetKeyState follows the messages taken from the queue, so the injected Shift counts as down
    // only after this loop has run.
    MSG pending;
    while (PeekMessageW(&pending, nullptr, 0, 0, PM_REMOVE)) DispatchMessageW(&pending);
    // The high bit of the result marks a key that is down, which makes the value negative.
    ASSERT_LT(GetKeyState(VK_SHIFT), 0);
    MSG backTab{edit, WM_KEYDOWN, VK_TAB, 0, 0, {}};
    EXPECT_TRUE(dialog.PreTranslateMessage(&backTab));
    EXPECT_EQ(GetFocus(), first);
    // Shift has to be released and the queue emptied again, or the key would still be down for the
    // Enter below and for later tests.
    UiInjectKey(VK_SHIFT, false);
    while (PeekMessageW(&pending, nullptr, 0, 0, PM_REMOVE)) DispatchMessageW(&pending);
    // Shift+Tab left the focus on a button, and a focused push button can act as the default. From
    // the edit, Enter has to find the template's own default button.
    SetFocus(edit);

    CommandRecorder go;
    go.AttachDlgItem(22, &dialog);
    MSG enter{edit, WM_KEYDOWN, VK_RETURN, 0, 0, {}};
    EXPECT_TRUE(dialog.PreTranslateMessage(&enter));
    ASSERT_EQ(go.commands.size(), 1u);
    // The command comes with a wParam of 0, without the control's id 22; the button is identified
    // by its handle in lParam.
    EXPECT_EQ(go.commands[0].first, 0u);
    EXPECT_EQ(go.commands[0].second, reinterpret_cast<LPARAM>(go.GetHwnd()));
    go.Detach();
    dialog.EndDialog(0);
}

// ---- Template preprocessing -------------------------------------------------------

// Builds templates item by item in either layout.
class TemplateBuilder {
public:
    // Writes the header with an item count of 0, which Item raises later. The extended layout
    // opens with a version and a signature and puts the style last; the standard one starts with
    // the style. The added style bit announces the font fields at the end.
    explicit TemplateBuilder(bool extended, bool font) : m_extended(extended)
    {
        const DWORD style = WS_POPUP | (font ? 0x40u : 0u);
        if (extended) {
            Word(1);
            Word(0xFFFF);
            Dword(0);
            Dword(0);
            Dword(style);
        } else {
            Dword(style);
            Dword(0);
        }
        // The count follows the fixed fields: 8 bytes in the standard layout and 16 in the
        // extended one. The tests below patch the count at these same offsets.
        m_countAt = m_bytes.size();
        Word(0);
        for (int i = 0; i < 4; ++i) Word(10);
        Word(0);           // no menu
        Word(0);           // default class
        Text(L"Title");
        if (font) {
            Word(8);
            if (extended) {
                Word(400);
                Word(0);   // italic and charset
            }
            Text(L"MS Shell Dlg");
        }
    }
    // Returns the item's offset.
    size_t Item(const wchar_t* className, WORD extraBytes = 0)
    {
        // Each item starts on a multiple of four. A standard header without a font takes 34 bytes,
        // so the first item starts at 36. The padding comes before the item and is not part of the
        // returned offset.
        Align();
        const size_t at = m_bytes.size();
        if (m_extended) {
            Dword(0);
            Dword(0);
            Dword(WS_CHILD | WS_VISIBLE);
        } else {
            Dword(WS_CHILD | WS_VISIBLE);
            Dword(0);
        }
        for (int i = 0; i < 4; ++i) Word(5);
        // The id is 32 bits wide in the extended layout and 16 in the standard one. Ids run from
        // 100 in the order of the items.
        if (m_extended) Dword(100 + m_count); else Word(static_cast<WORD>(100 + m_count));
        Text(className);
        Text(L"text");
        // The standard layout counts the size word itself and the extended one does not: 3 extra
        // bytes are written as 5 or as 3. Without extra data both layouts store 0.
        Word(extraBytes ? static_cast<WORD>(extraBytes + (m_extended ? 0 : 2)) : 0);
        for (WORD i = 0; i < extraBytes; ++i) m_bytes.push_back(0xAB);
        ++m_count;
        // Keeps the header's count right after each item, so the bytes form a complete template at
        // any time.
        std::memcpy(&m_bytes[m_countAt], &m_count, 2);
        return at;
    }
    // Refers to the builder's own storage. Another call of Item can move it, so pointers into it
    // are good only until then.
    const std::vector<BYTE>& Bytes() const { return m_bytes; }

private:
    void Word(WORD w) { m_bytes.push_back(w & 0xFF), m_bytes.push_back(w >> 8); }
    void Dword(DWORD d) { Word(d & 0xFFFF), Word(d >> 16); }
    void Text(const wchar_t* text)
    {
        // Writes 16 bits for each character, whatever the size of wchar_t, as the template format
        // requires.
        for (; *text; ++text) Word(static_cast<WORD>(*text));
        Word(0);
    }
    void Align()
    {
        while (m_bytes.size() % 4) m_bytes.push_back(0);
    }
    bool m_extended;
    size_t m_countAt = 0;
    WORD m_count = 0;
    std::vector<BYTE> m_bytes;
};

TEST(TemplatePreprocessTest, ActiveXItemsAreTakenOutInBothLayouts)
{
    for (bool extended : {false, true}) {
        for (bool font : {false, true}) {
            SCOPED_TRACE(std::string(extended ? "extended" : "standard") + (font ? " with font" : ""));
            TemplateBuilder plain(extended, font);
            plain.Item(L"Button");
            plain.Item(L"Static", 3);
            Casement::TemplatePreprocess result;
            ASSERT_TRUE(Casement::PreprocessTemplate(plain.Bytes().data(), plain.Bytes().size(), &result));
            EXPECT_TRUE(result.stripped.empty());
            // One entry more than there are items. With nothing taken out, -1 comes first, so a
            // walk that stops at -1 finds no items; in the mixed template below it comes after the
            // last one.
            EXPECT_EQ(result.items, (std::vector<intptr_t>{-1, 0, 0}));

            TemplateBuilder mixed(extended, font);
            mixed.Item(L"Button");
            // The class name in braces is what marks this item. Its 6 extra bytes check that the
            // item's data is skipped along with it.
            const size_t activeX = mixed.Item(L"{8856F961-340A-11D0-A96B-00C04FD705A2}", 6);
            const size_t third = mixed.Item(L"Static");
            // Taken after the last Item call, since the result is compared with addresses inside
            // this buffer.
            const BYTE* bytes = mixed.Bytes().data();
            ASSERT_TRUE(Casement::PreprocessTemplate(bytes, mixed.Bytes().size(), &result));
            EXPECT_EQ(result.items,
                      (std::vector<intptr_t>{0, reinterpret_cast<intptr_t>(bytes + activeX), 0, -1}));
            // The copy is the header and the first item, then the third item.
            std::vector<BYTE> expected(bytes, bytes + activeX);
            // Both offsets are multiples of four, so the third item stays aligned when it moves up
            // into the gap.
            expected.insert(expected.end(), bytes + third, bytes + mixed.Bytes().size());
            const WORD two = 2;
            // Three items have become two, and the stripped copy must say so in its header.
            std::memcpy(expected.data() + (extended ? 16 : 8), &two, 2);
            EXPECT_EQ(result.stripped, expected);

            // Cut anywhere, the template fails.
            for (size_t cut = 0; cut < mixed.Bytes().size() - 1; ++cut)
                EXPECT_FALSE(Casement::PreprocessTemplate(bytes, cut, &result)) << cut;
        }
    }
}

TEST(TemplatePreprocessTest, ACountThatCannotFitFails)
{
    TemplateBuilder builder(false, false);
    builder.Item(L"Button");
    std::vector<BYTE> bytes = builder.Bytes();
    // The count claims 65535 items while the bytes hold only one, so reading must stop at the end
    // of the data and fail.
    const WORD huge = 0xFFFF;
    std::memcpy(bytes.data() + 8, &huge, 2);
    Casement::TemplatePreprocess result;
    EXPECT_FALSE(Casement::PreprocessTemplate(bytes.data(), bytes.size(), &result));
}

// ---- The picture ------------------------------------------------------------------

TEST_F(DialogTest, AnAboutDialogRunByDoModalMatchesItsGolden)
{
    IdleDialog dialog;
    ::testing::AssertionResult matched = ::testing::AssertionFailure() << "no idle message";
    // The result starts as a failure, so the test cannot pass if no idle call comes.
    dialog.script = [&](IdleDialog& self, size_t calls) -> LRESULT {
        // The dialog is already visible at its first idle call, so this is the moment to compare
        // the picture. The result is kept and checked after the loop has ended.
        if (calls == 1) matched = uitest::MatchesGolden(self.GetHwnd(), QV_DIALOGFRAMEWORK_GOLDEN_DIR, "about-dialog");
        self.EndDialog(1);
        return 0;
    };
    EXPECT_EQ(dialog.DoModal(), 1);
    EXPECT_TRUE(matched);
}

}  // namespace
