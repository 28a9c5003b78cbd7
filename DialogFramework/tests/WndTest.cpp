// The window wrapper: routing, reflection, temporaries, subclassing,
// failures in handlers, placement, icons and a framework window's picture.

#include "DialogFramework/WinApp.h"
#include "DialogFramework/Wnd.h"
#include "Platform/WinCompat/ui/UiLayer.h"
#include "Platform/WinCompat/ui/WinGdi.h"
#include "Platform/WinCompat/ui/WinUser.h"
#include "Platform/WinCompat/ui/tests/Golden.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace {

using Casement::CWnd;
using Casement::GetApp;

// Sends messages to window wrappers and compares what arrives with tables of expected values.
// Recording happens at two levels: a probe overrides the virtual handlers and stores messages and
// look-ups before passing them on, while a plain window procedure stores what falls through a
// wrapper to the procedure it replaced. That second record is a global, so the tests that read it
// clear it just before measuring. Table rows reuse the same windows, so a row also starts by
// clearing the probe records it checks. After a fixture test the temporary wrappers are dropped
// and the queue is drained.
struct Seen {
    UINT message;
    WPARAM wParam;
    LPARAM lParam;
};

// Records every message and every command or notification look-up; answers
// look-ups with `acceptCode` (a whole code, message in the high word).
class ProbeWnd : public CWnd {
public:
    LRESULT WndProc(UINT message, WPARAM wParam, LPARAM lParam) override
    {
        // Stored before the checks below, so a message whose handler throws still counts. The
        // paint test relies on this to count its WM_PAINT.
        seen.push_back({message, wParam, lParam});
        if (message == throwOn) throw std::runtime_error("handler failed");
        // Default() is given no arguments, so it has to find the message being handled by itself,
        // whereas WndProcDefault is handed the values.
        if (message == callDefaultOn) return Default();
        return WndProcDefault(message, wParam, lParam);
    }
    BOOL OnCmdMsg(UINT id, UINT code, void*) override
    {
        // Stored before answering, so a declined look-up is visible too. The answer compares the
        // whole code: accepting 0xBD110000 does not accept 0x01110000, although both carry
        // notification 0.
        lookups.emplace_back(id, code);
        return code == acceptCode;
    }
    // Counts the call and leaves the decision to the base class, so probing does not change where
    // the notification goes next.
    BOOL OnNotify(WPARAM wParam, LPARAM lParam, LRESULT* result) override
    {
        ++notifies;
        return CWnd::OnNotify(wParam, lParam, result);
    }
    BOOL OnNotifyReflect(WPARAM wParam, LPARAM lParam, LRESULT* result) override
    {
        ++reflectedNotifies;
        return CWnd::OnNotifyReflect(wParam, lParam, result);
    }
    bool Saw(UINT message) const
    {
        for (const Seen& s : seen)
            if (s.message == message) return true;
        return false;
    }
    std::vector<Seen> seen;
    std::vector<std::pair<UINT, UINT>> lookups;
    UINT acceptCode = 0xFFFFFFFF;
    UINT throwOn = 0;
    UINT callDefaultOn = 0;
    int notifies = 0;
    int reflectedNotifies = 0;
};

std::vector<Seen> g_plainSeen;
// Answers WM_USER + 1 with 0x5A, which a test can tell apart from the zero that DefWindowProcW
// gives for such a message. Getting 0x5A back therefore shows that this procedure was reached.
LRESULT PlainProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam)
{
    g_plainSeen.push_back({message, wParam, lParam});
    if (message == WM_USER + 1) return 0x5A;
    return DefWindowProcW(hwnd, message, wParam, lParam);
}

// Makes a window without a wrapper. The static initialiser registers the class on the first call
// only, since registering the same name again would fail. The control id travels in the menu
// parameter, which Win32 reads as an id for WS_CHILD windows; for the default popup the 0 means no
// menu.
HWND MakePlain(DWORD style = WS_POPUP, HWND parent = nullptr, int id = 0)
{
    static const bool registered = [] {
        WNDCLASSW wc{};
        wc.lpfnWndProc = &PlainProc;
        wc.hInstance = GetApp()->GetInstanceHandle();
        wc.lpszClassName = L"PlainForWnd";
        return RegisterClassW(&wc) != 0;
    }();
    // EXPECT and not ASSERT: a failing ASSERT returns without a value, which does not compile in a
    // function that returns a handle.
    EXPECT_TRUE(registered);
    return CreateWindowExW(0, L"PlainForWnd", L"", style, 0, 0, 30, 30, parent,
                           reinterpret_cast<HMENU>(static_cast<intptr_t>(id)), GetApp()->GetInstanceHandle(),
                           nullptr);
}

// Handles what is queued and returns when nothing is left, where GetMessageW would block. WM_PAINT
// keeps coming back while a window has an update region, so the loop ends only if painting
// validates the window.
void Pump()
{
    MSG msg;
    while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
        TranslateMessage(&msg);
        DispatchMessageW(&msg);
    }
}

class WndTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The parent comes first because the child's creation needs its window. The child's id
        // 1005 is what the routing tests expect to see in look-ups.
        parent.CreateEx(0, L"Casement Window", L"", WS_POPUP, 0, 0, 200, 200, nullptr, nullptr);
        child.CreateEx(0, L"Casement Window", L"", WS_CHILD, 0, 0, 20, 20, &parent,
                       reinterpret_cast<HMENU>(static_cast<intptr_t>(1005)));
        g_plainSeen.clear();
    }
    void TearDown() override
    {
        // Runs while the fixture's windows still exist, because members are destroyed after
        // TearDown. A temporary wrapper left here would upset the count of one in the temporaries
        // test.
        GetApp()->CleanupTemps();
        Pump();
    }
    ProbeWnd parent;
    ProbeWnd child;
};

// Builds the look-up code with the message in the high word. A reflected message is the original
// plus 0xBC00, so WM_COMMAND (0x0111) becomes 0xBD11 and Code(0xBD11, 0) is 0xBD110000. The
// notification must fit in 16 bits or it would alter the message part.
constexpr UINT Code(UINT message, UINT notification) { return (message << 16) | notification; }

TEST_F(WndTest, CommandsGoToTheControlFirstThenToTheParentWithTheId)
{
    struct Row {
        const char* what;
        LPARAM from;
        UINT childAccepts;
        std::vector<std::pair<UINT, UINT>> childLookups;
        std::vector<std::pair<UINT, UINT>> parentLookups;
    };
    const LPARAM fromChild = reinterpret_cast<LPARAM>(child.GetHwnd());
    // In the first row the child accepts, so the parent is never asked. In the second it declines,
    // and the parent gets id 1005 with 0x01110000. In the third the child would accept but must
    // not be consulted, since lParam names no control. The control looks up its own reflected
    // command under id 0, not 1005.
    const Row rows[] = {
        {"reflected command handled by the button", fromChild, Code(0xBD11, BN_CLICKED), {{0, Code(0xBD11, 0)}}, {}},
        {"button declines, parent asked with the id", fromChild, 0xFFFFFFFF, {{0, Code(0xBD11, 0)}},
         {{1005, Code(WM_COMMAND, 0)}}},
        {"menu command (lParam 0) to the window itself", 0, Code(0xBD11, BN_CLICKED), {}, {{1005, Code(WM_COMMAND, 0)}}},
    };
    for (const Row& row : rows) {
        child.lookups.clear();
        parent.lookups.clear();
        child.acceptCode = row.childAccepts;
        SendMessageW(parent.GetHwnd(), WM_COMMAND, MAKEWPARAM(1005, BN_CLICKED), row.from);
        EXPECT_EQ(child.lookups, row.childLookups) << row.what;
        EXPECT_EQ(parent.lookups, row.parentLookups) << row.what;
    }
}

TEST_F(WndTest, NotificationsAreReflectedExceptAtARebar)
{
    ProbeWnd rebar;
    rebar.CreateEx(0, L"ReBarWindow32", L"", WS_POPUP, 0, 0, 50, 50, nullptr, nullptr);
    ProbeWnd band;
    band.CreateEx(0, L"Casement Window", L"", WS_CHILD, 0, 0, 10, 10, &rebar,
                  reinterpret_cast<HMENU>(static_cast<intptr_t>(7)));
    struct Row {
        ProbeWnd* receiver;
        ProbeWnd* source;
        int reflected;
        int notified;
    };
    // Both pairs send the same notification and differ in the receiver's window class. The rebar
    // must get it without the band seeing a reflection.
    const Row rows[] = {{&parent, &child, 1, 1}, {&rebar, &band, 0, 1}};
    for (const Row& row : rows) {
        row.source->reflectedNotifies = row.receiver->notifies = 0;
        row.source->lookups.clear();
        row.receiver->lookups.clear();
        // idFrom is left at 0, and so is wParam below, so the 1005 expected in the reflected
        // look-up can only come from the control window itself.
        NMHDR header{row.source->GetHwnd(), 0, 0xFFF0};
        SendMessageW(row.receiver->GetHwnd(), WM_NOTIFY, 0, reinterpret_cast<LPARAM>(&header));
        EXPECT_EQ(row.source->reflectedNotifies, row.reflected);
        EXPECT_EQ(row.receiver->notifies, row.notified);
        if (row.reflected) {
            // A reflected notification is looked up with the control's own id.
            ASSERT_EQ(row.source->lookups.size(), 1u);
            EXPECT_EQ(row.source->lookups[0], std::make_pair(1005u, Code(0xBC4E, 0xFFF0)));
        }
        // ASSERT stops the test before the indexing below could read an empty vector.
        ASSERT_EQ(row.receiver->lookups.size(), 1u);
        EXPECT_EQ(row.receiver->lookups[0].second, Code(WM_NOTIFY, 0xFFF0));
    }
}

TEST_F(WndTest, ParentNotifyIsReflectedOnlyForCreationAndDestruction)
{
    struct Row {
        WORD event;
        LPARAM lParam;
        bool reflected;
    };
    // The second row passes a real control handle with a mouse event and still expects no
    // reflection, so the event must decide and not whether lParam happens to be a window. In the
    // first row lParam holds the point (3, 4), packed as 0x00040003.
    const Row rows[] = {{WM_LBUTTONDOWN, MAKELPARAM(3, 4), false},
                        {WM_LBUTTONDOWN, 1, false},
                        {WM_CREATE, 1, true},
                        {WM_DESTROY, 1, true}};
    // The reflected message enters the control's routing (WndProcDefault)
    // and, unhandled there, reaches the control's previous procedure.
    const HWND plain = MakePlain(WS_CHILD, parent.GetHwnd(), 9);
    // A bare CWnd handles nothing itself, so a reflected message falls through to PlainProc, where
    // it can be seen.
    CWnd attached;
    attached.Attach(plain);
    for (const Row& row : rows) {
        // Creating the window has already recorded messages, and the check below looks only at
        // index 0.
        g_plainSeen.clear();
        // 1 stands for the control's handle.
        const LPARAM lParam = row.lParam == 1 ? reinterpret_cast<LPARAM>(plain) : row.lParam;
        SendMessageW(parent.GetHwnd(), WM_PARENTNOTIFY, MAKEWPARAM(row.event, 9), lParam);
        // The reflected number is 0xBC00 + 0x0210 = 0xBE10. The emptiness test has to come first,
        // as unreflected rows may record nothing.
        const bool reflected = !g_plainSeen.empty() && g_plainSeen[0].message == 0xBC00 + WM_PARENTNOTIFY;
        EXPECT_EQ(reflected, row.reflected) << row.event;
    }
    attached.Detach();
    DestroyWindow(plain);
}

TEST_F(WndTest, FromHandleMakesOneTemporaryUntilTheCleanUpMessage)
{
    const HWND plain = MakePlain();
    CWnd* first = CWnd::FromHandle(plain);
    CWnd* second = CWnd::FromHandle(plain);
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(first, second);
    EXPECT_TRUE(first->IsTemporary());
    EXPECT_EQ(GetApp()->GetTlsData()->tmpWnds.size(), 1u);
    EXPECT_EQ(CWnd::FromHandle(nullptr), nullptr);

    // The clean-up message, handled by any framework window of the thread.
    SendMessageW(parent.GetHwnd(), Casement::UWM_CLEANUPTEMPS, 0, 0);
    // From here on first and second are not used again, because the clean-up has dropped the
    // temporary they point to. The window itself must survive, as a temporary does not own it.
    EXPECT_TRUE(GetApp()->GetTlsData()->tmpWnds.empty());
    EXPECT_EQ(GetApp()->GetCWndFromMap(plain), nullptr);
    EXPECT_TRUE(IsWindow(plain));
    // Not compared with first: a new wrapper may be given the same address, so such a check would
    // prove nothing.
    CWnd* third = CWnd::FromHandle(plain);
    EXPECT_TRUE(third->IsTemporary());
    EXPECT_EQ(GetApp()->GetCWndFromMap(plain), third);
    DestroyWindow(plain);
}

TEST_F(WndTest, AttachTakesTheWindowFromItsHolderAndDetachRestoresTheProcedure)
{
    const HWND plain = MakePlain();
    CWnd first;
    CWnd second;
    ASSERT_TRUE(first.Attach(plain));
    EXPECT_EQ(reinterpret_cast<WNDPROC>(GetWindowLongW(plain, GWL_WNDPROC)), &CWnd::StaticWindowProc);
    EXPECT_EQ(first.GetPrevWindowProc(), &PlainProc);
    ASSERT_TRUE(second.Attach(plain));
    EXPECT_EQ(first.GetHwnd(), nullptr);
    EXPECT_EQ(first.GetPrevWindowProc(), nullptr);
    EXPECT_EQ(GetApp()->GetCWndFromMap(plain), &second);
    // The second wrapper must inherit PlainProc. Had the first one stayed attached, the saved
    // procedure would be StaticWindowProc, and default handling would lead back into the wrapper.
    EXPECT_EQ(second.GetPrevWindowProc(), &PlainProc);

    EXPECT_EQ(second.Detach(), plain);
    EXPECT_EQ(reinterpret_cast<WNDPROC>(GetWindowLongW(plain, GWL_WNDPROC)), &PlainProc);
    EXPECT_EQ(GetApp()->GetCWndFromMap(plain), nullptr);
    EXPECT_EQ(second.GetHwnd(), nullptr);
    EXPECT_TRUE(IsWindow(plain));
    DestroyWindow(plain);
}

TEST_F(WndTest, DefaultPassesTheCurrentMessageToThePreviousProcedure)
{
    const HWND plain = MakePlain();
    ProbeWnd wnd;
    wnd.callDefaultOn = WM_USER + 1;
    wnd.Attach(plain);
    g_plainSeen.clear();
    // Default() was called without arguments, so 11 and 22 can only have come from the stored
    // current message, and 0x5A shows that the old procedure's result is returned to the sender.
    EXPECT_EQ(SendMessageW(plain, WM_USER + 1, 11, 22), 0x5A);
    ASSERT_EQ(g_plainSeen.size(), 1u);
    EXPECT_EQ(g_plainSeen[0].wParam, 11u);
    EXPECT_EQ(g_plainSeen[0].lParam, 22);
    // The current message is restored after the dispatch.
    EXPECT_NE(GetApp()->GetTlsData()->msg.message, WM_USER + 1);
    wnd.Detach();
    DestroyWindow(plain);
}

TEST_F(WndTest, AnExceptionInPaintValidatesTheWindowAndAnswersZero)
{
    ProbeWnd wnd;
    // Set before creation because the window is visible and its very first paint must already
    // fail.
    wnd.throwOn = WM_PAINT;
    wnd.CreateEx(0, L"Casement Window", L"", WS_POPUP | WS_VISIBLE, 0, 0, 40, 40, nullptr, nullptr);
    Pump();
    wnd.seen.clear();
    InvalidateRect(wnd.GetHwnd(), nullptr, TRUE);
    // If the failed paint left the update region in place, WM_PAINT would be produced again and
    // the count would pass 1. The second call gives a late repeat the chance to appear.
    Pump();
    Pump();
    int paints = 0;
    for (const Seen& s : wnd.seen) paints += s.message == WM_PAINT;
    EXPECT_EQ(paints, 1);
    RECT update{};
    EXPECT_FALSE(GetUpdateRect(wnd.GetHwnd(), &update, FALSE));

    // For other messages the exception must also stop inside the dispatch, and the sender gets 0.
    wnd.throwOn = WM_USER + 2;
    EXPECT_EQ(SendMessageW(wnd.GetHwnd(), WM_USER + 2, 0, 0), 0);
}

// Records the activation notices a top-level window gets.
class NoticeWnd : public ProbeWnd {
public:
    LRESULT WndProc(UINT message, WPARAM wParam, LPARAM lParam) override
    {
        if (message == Casement::UWM_ACTIVATENOTICE) {
            // lParam points to two handles: the window being activated, then the other one. Their
            // values are copied so that they can be compared after the message has returned.
            const HWND* pair = reinterpret_cast<const HWND*>(lParam);
            notices.push_back({pair[0], pair[1]});
        }
        return ProbeWnd::WndProc(message, wParam, lParam);
    }
    std::vector<std::pair<HWND, HWND>> notices;
};

TEST_F(WndTest, ActivationFromAnotherTopLevelSendsTheNoticeWithBothHandles)
{
    NoticeWnd top;
    top.CreateEx(0, L"Casement Window", L"", WS_POPUP, 0, 0, 50, 50, nullptr, nullptr);
    const HWND inside = MakePlain(WS_CHILD, top.GetHwnd());
    const HWND otherTop = MakePlain();
    struct Row {
        LPARAM other;
        bool notice;
    };
    // A window inside the same top-level one brings no notice. An lParam of 0 does, and its second
    // handle is then null.
    const Row rows[] = {{reinterpret_cast<LPARAM>(otherTop), true},
                        {reinterpret_cast<LPARAM>(inside), false},
                        {0, true}};
    // Already active, so the default handling of the message activates nothing.
    SetActiveWindow(top.GetHwnd());
    for (const Row& row : rows) {
        // Also drops a notice that SetActiveWindow above may have caused.
        top.notices.clear();
        SendMessageW(top.GetHwnd(), WM_ACTIVATE, WA_ACTIVE, row.other);
        ASSERT_EQ(top.notices.size(), row.notice ? 1u : 0u) << row.other;
        if (row.notice) {
            EXPECT_EQ(top.notices[0].first, top.GetHwnd());
            EXPECT_EQ(top.notices[0].second, reinterpret_cast<HWND>(row.other));
        }
    }
    DestroyWindow(otherTop);
}

TEST(CenterWindowTest, CentresOnTheWorkAreaOrTheParentWithinTheWorkArea)
{
    // The headless screen: 1280x800 with a work area of 1280x760.
    CWnd owner;
    owner.CreateEx(0, L"Casement Window", L"", WS_POPUP, 100, 100, 600, 400, nullptr, nullptr);
    struct Row {
        const char* what;
        bool withParent;
        int width, height;
        int x, y;
    };
    // Fitting: (1280 - 400) / 2 = 440 and (760 - 300) / 2 = 230. At width 1400 centring gives -60,
    // but the right edge would then lie at 1340, so it is pulled back to 1280 and x is -120;
    // height 900 likewise gives 760 - 900 = -140. Over the parent: 100 + (600 - 200) / 2 = 300. In
    // the last row -1 / 2 is 0, so x stays 100, where rounding down would give 99.
    const Row rows[] = {
        {"fitting", false, 400, 300, 440, 230},
        {"wider than the work area", false, 1400, 300, -120, 230},
        {"taller than the work area", false, 300, 900, 490, -140},
        {"over its parent", true, 200, 100, 300, 250},
        {"odd negative difference truncates toward zero", true, 601, 401, 100, 100},
    };
    for (const Row& row : rows) {
        CWnd wnd;
        // No row expects position 5, so a call that moved nothing would be noticed.
        wnd.CreateEx(0, L"Casement Window", L"", WS_POPUP, 5, 5, row.width, row.height,
                     row.withParent ? &owner : nullptr, nullptr);
        EXPECT_TRUE(wnd.CenterWindow()) << row.what;
        RECT rect{};
        GetWindowRect(wnd.GetHwnd(), &rect);
        EXPECT_EQ(rect.left, row.x) << row.what;
        EXPECT_EQ(rect.top, row.y) << row.what;
        EXPECT_EQ(rect.right - rect.left, row.width) << row.what;
    }
}

TEST(IconTest, LargeAndSmallIconsAreSentWithTheirKind)
{
    ProbeWnd wnd;
    wnd.CreateEx(0, L"Casement Window", L"", WS_POPUP, 0, 0, 40, 40, nullptr, nullptr);
    const HICON large = wnd.SetIconLarge(128);
    const HICON small = wnd.SetIconSmall(128);
    ASSERT_NE(large, nullptr);
    ASSERT_NE(small, nullptr);
    EXPECT_NE(large, small);
    std::vector<std::pair<WPARAM, LPARAM>> sent;
    for (const Seen& s : wnd.seen)
        if (s.message == WM_SETICON) sent.emplace_back(s.wParam, s.lParam);
    const std::vector<std::pair<WPARAM, LPARAM>> expected = {{ICON_BIG, reinterpret_cast<LPARAM>(large)},
                                                             {ICON_SMALL, reinterpret_cast<LPARAM>(small)}};
    EXPECT_EQ(sent, expected);
    EXPECT_EQ(GetSystemMetrics(SM_CXICON), 32);
    EXPECT_EQ(GetSystemMetrics(SM_CXSMICON), 16);
    // An id that yields no icon gives null. The call comes after the sent messages were compared,
    // so it cannot affect that list.
    EXPECT_EQ(wnd.SetIconLarge(4321), nullptr);
}

// A top-level window whose class brush comes from PreRegisterClass, with two
// buttons created through the framework.
class PictureWnd : public CWnd {
public:
    void PreRegisterClass(WNDCLASSW& wc) override
    {
        // The brush belongs to the window class, so this window needs a class name of its own. The
        // fields are set before the base call, which therefore sees them.
        wc.lpszClassName = L"Framework Picture Window";
        // Not deleted here: under Win32 rules a registered class owns its background brush.
        wc.hbrBackground = CreateSolidBrush(RGB(0xE8, 0xF0, 0xF8));
        CWnd::PreRegisterClass(wc);
    }
    void PreCreate(CREATESTRUCTW& cs) override
    {
        // Fixed position and size keep the picture repeatable. The buttons span 20 to 110 and 130
        // to 220 across, which leaves 20 on either side of the 240 width.
        cs.style = WS_POPUP | WS_VISIBLE;
        cs.x = 10;
        cs.y = 10;
        cs.cx = 240;
        cs.cy = 90;
        CWnd::PreCreate(cs);
    }
};

TEST(PictureTest, AFrameworkWindowWithTwoButtonsMatchesItsGolden)
{
    PictureWnd window;
    // Must precede the buttons, which are created as children of this window.
    window.Create();
    CWnd ok;
    CWnd cancel;
    ok.CreateEx(0, L"Button", L"OK", WS_CHILD | WS_VISIBLE | BS_PUSHBUTTON, 20, 40, 90, 26, &window,
                reinterpret_cast<HMENU>(static_cast<intptr_t>(IDOK)));
    cancel.CreateEx(0, L"Button", L"Cancel", WS_CHILD | WS_VISIBLE | BS_PUSHBUTTON, 130, 40, 90, 26, &window,
                    reinterpret_cast<HMENU>(static_cast<intptr_t>(IDCANCEL)));
    // Lets the window and its buttons paint before the picture is compared.
    Pump();
    EXPECT_TRUE(uitest::MatchesGolden(window.GetHwnd(), QV_DIALOGFRAMEWORK_GOLDEN_DIR, "framework-window"));
}

}  // namespace
