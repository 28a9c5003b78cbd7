/*
 * Drives a CEFBrowser view attached to a child window while a fake engine stands in for Chromium.
 * Frames go one way: the fake paints, Pump runs the engine, the instance's page buffer takes the
 * pixels, and the view draws them through its back buffer into the window. Input, focus and size
 * go the other way and are checked as text such as "1 resize 120x60", which starts with the
 * browser's id. The fixture attaches the view but makes no browser, so a test that needs one calls
 * Navigate first. Pixel checks come after Show, because a frame reaches the window only once the
 * engine and then the window's paint have run.
 */
#include "Portico/CEFBrowser.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "Platform/WinCompat/ui/UiLayer.h"
#include "Platform/WinCompat/ui/WinGdi.h"
#include "Platform/WinCompat/ui/WinUser.h"
#include "Portico/tests/FakeBrowserRig.h"
#include "Portico/tests/ViewHostWindow.h"

namespace {

using portico_test::DrainMessages;
using portico_test::FakeBrowserRig;
using portico_test::RecordingEvents;
using Calls = std::vector<std::string>;

// Colours are 0xAARRGGBB words, while PageBytes lists memory order: kRed reads there as {0, 0,
// 255, 255}.
constexpr uint32_t kRed = 0xFFFF0000;
constexpr uint32_t kBlue = 0xFF0000FF;
constexpr uint32_t kGreen = 0xFF00FF00;
constexpr uint32_t kWhite = 0xFFFFFFFF;
constexpr UINT kMouseLeave = 0x02A3;


// The view in a window standing in for the launcher dialog, over the fake
// engine.
class BrowserViewTest : public ::testing::Test {
protected:
    // The expected sizes and call texts such as "200x100" in the tests below are tied to these two
    // values.
    static constexpr int kWidth = 200;
    static constexpr int kHeight = 100;

    // The window procedure is read before Attach, so that the detach test can check that the very
    // same one is back in place afterwards. No browser exists when this returns.
    void SetUp() override {
        ASSERT_NE(m_page, nullptr);
        m_editProc = GetWindowLongPtrW(m_page, GWLP_WNDPROC);
        ASSERT_TRUE(m_view.Attach(m_page));
        m_view.SetEvents(&m_events);
        DrainMessages();
    }

    // Makes the view's browser and lets the engine settle.
    int Navigate(const std::string& url = "http://pages.test/start") {
        NavigateBrowserView(m_view, url);
        m_rig.Pump();
        // Browser ids start at 1 here, so 0 can mean that no browser was made.
        return m_view.Instance() ? m_view.Instance()->BrowserId() : 0;
    }
    // Runs the engine, then the window's paint.
    void Show() {
        // The order matters: the engine must hand over its frame first, then queued messages are
        // handled, and UpdateWindow last paints whatever area is still marked invalid.
        m_rig.Pump();
        DrainMessages();
        UpdateWindow(m_page);
    }
    uint32_t PixelAt(int x, int y) const { return portico_test::PixelAt(m_page, x, y); }
    // How many of the view's pixels on the screen differ from `colour`
    // (all of them when none can be read).
    long PagePixelsOtherThan(uint32_t colour) const {
        // Counting all pixels when none can be read means that an expected 0 cannot be met by a
        // failed read.
        return portico_test::PixelsOtherThan(m_page, RECT{0, 0, kWidth, kHeight}, colour);
    }
    // The page buffer's pixel as B, G, R, A.
    std::vector<int> PageBytes(int x, int y) const {
        // Needs an instance and a page buffer with data; neither is checked. Rows are page.width
        // pixels of 4 bytes, so (5, 5) in a 200 wide page starts at byte (5 * 200 + 5) * 4 = 4020.
        // The width comes from the buffer because some tests remake the page at another size.
        const PixelBuffer& page = m_view.Instance()->PageBuffer();
        const uint8_t* p = page.data + (static_cast<size_t>(y) * page.width + x) * 4;
        return {p[0], p[1], p[2], p[3]};
    }
    POINT Screen(int x, int y) const { return m_window.Screen(x, y); }
    // Draws straight into the view's back buffer, bypassing the engine, so a test can tell whether
    // that buffer gets shown. It works only while the view is attached, since a detached view has
    // no back buffer DC.
    void FillBackBuffer(COLORREF colour) {
        RECT all{0, 0, kWidth, kHeight};
        HBRUSH brush = CreateSolidBrush(colour);
        FillRect(m_view.BackBufferDC(), &all, brush);
        DeleteObject(brush);
    }

    // Members are destroyed in reverse order, so the rig that the browsers are made through,
    // declared first, outlives the window and the view.
    FakeBrowserRig m_rig;
    // The page control spans 20,30 to 220,130, which is 200x100. Tests that resize it pass the
    // same 20,30 to MoveWindow, so only the size changes.
    portico_test::ViewHostWindow m_window{RECT{20, 30, 20 + kWidth, 30 + kHeight}, 300, 200};
    // Both handles are copied out of m_window and so must be declared after it.
    const HWND m_field = m_window.field;
    const HWND m_page = m_window.page;
    CEFBrowser m_view;
    RecordingEvents m_events;
    LONG_PTR m_editProc = 0;
};

TEST_F(BrowserViewTest, TheFirstNavigationMakesTheBrowserAtTheViewsSizeLaterOnesLoadIntoIt) {
    ASSERT_EQ(m_view.Instance(), nullptr);
    EXPECT_EQ(m_view.BackBufferSize().cx, kWidth);
    EXPECT_EQ(m_view.BackBufferSize().cy, kHeight);
    const int id = Navigate("http://pages.test/one");
    ASSERT_EQ(id, 1);
    EXPECT_EQ(m_view.Instance()->View(), &m_view);
    Navigate("http://pages.test/two");
    // The second navigation keeps browser 1: the list below has one create, then a navigate with
    // the same id.
    EXPECT_EQ(m_view.Instance()->Url(), "http://pages.test/two");
    // The view did not have the focus, so the browser is told it has none.
    EXPECT_EQ(m_rig.NewHostCalls(), (Calls{"1 create http://pages.test/one 200x100", "1 focus 0",
                                           "1 navigate http://pages.test/two"}));
    EXPECT_EQ(m_view.Instance()->PageBuffer().width, kWidth);
}

TEST_F(BrowserViewTest, AViewWithoutABrowserStaysEmptyAndTheNextNavigationTriesAgain) {
    // Makes the engine refuse new browsers until it is switched off again below.
    m_rig.fake->FailCreations(true);
    EXPECT_EQ(Navigate(), 0);
    EXPECT_EQ(m_view.Instance(), nullptr);
    // Input and size reach no browser.
    SendMessageW(m_page, WM_LBUTTONDOWN, MK_LBUTTON, MAKELPARAM(5, 5));
    SendMessageW(m_page, WM_KEYDOWN, 'A', 0);
    // The size changes while there is no browser to tell; the browser made later must start at
    // 150x80, not at the 200x100 of the attach.
    MoveWindow(m_page, 20, 30, 150, 80, TRUE);
    m_rig.fake->FailCreations(false);
    EXPECT_EQ(Navigate(), 1);
    EXPECT_EQ(m_view.Instance()->Width(), 150);
    // The failed try used up no id, and the click, the key and the resize left no calls. No "1
    // focus 0" follows the create, unlike in the test above, where the view lacked the focus.
    EXPECT_EQ(m_rig.NewHostCalls(),
              (Calls{"create failed http://pages.test/start", "1 create http://pages.test/start 150x80"}));
}

TEST_F(BrowserViewTest, UntilThePagesFirstFrameTheViewShowsItsParentsBackgroundThenTheFrames) {
    // Without an instance, with one whose page has sent no frame, and after
    // frames that show nothing (every pixel wholly transparent, as Chromium's
    // first frame of a page is), the back buffer (black as made, or what was
    // drawn into it) is never blitted: the whole view shows the white its
    // window erases with.
    FillBackBuffer(RGB(0, 255, 0));
    InvalidateRect(m_page, nullptr, FALSE);
    Show();
    EXPECT_EQ(PagePixelsOtherThan(kWhite), 0);

    const int id = Navigate();
    ASSERT_NE(id, 0);
    InvalidateRect(m_page, nullptr, FALSE);
    Show();
    EXPECT_EQ(PagePixelsOtherThan(kWhite), 0);
    m_rig.fake->Paint(id, kWidth, kHeight, 0x00000000, CefRect(0, 0, kWidth, kHeight));
    // This frame has red bits but zero alpha. It must still count as showing nothing, so the test
    // for a visible frame has to look at alpha and not at whether the pixel word is zero.
    m_rig.fake->Paint(id, kWidth, kHeight, 0x00FF0000, CefRect(10, 10, 20, 20));
    Show();
    EXPECT_EQ(PagePixelsOtherThan(kWhite), 0);

    // The first frame with visible pixels ends the white state; both far corners are read to show
    // that the whole view is drawn.
    m_rig.fake->Paint(id, kWidth, kHeight, kRed, CefRect(0, 0, kWidth, kHeight));
    Show();
    EXPECT_EQ(PixelAt(0, 0), kRed);
    EXPECT_EQ(PixelAt(kWidth - 1, kHeight - 1), kRed);
    // A dirty rectangle changes only itself.
    m_rig.fake->Paint(id, kWidth, kHeight, kBlue, CefRect(10, 20, 30, 40));
    Show();
    // CefRect holds x, y, width and height, so 10, 20, 30, 40 covers x 10 to 39 and y 20 to 59.
    // (39, 59) is the last blue pixel, and (40, 59) and (39, 60) lie just outside.
    EXPECT_EQ(PixelAt(10, 20), kBlue);
    EXPECT_EQ(PixelAt(39, 59), kBlue);
    EXPECT_EQ(PixelAt(40, 59), kRed);
    EXPECT_EQ(PixelAt(39, 60), kRed);
}

TEST_F(BrowserViewTest, ATransparentFrameReplacesThePixelsItCovers) {
    const int id = Navigate();
    m_rig.fake->Paint(id, kWidth, kHeight, kRed, CefRect(0, 0, kWidth, kHeight));
    Show();
    ASSERT_EQ(PixelAt(5, 5), kRed);
    // White at half alpha, painted four times over the opaque red: each
    // frame is the whole content of its rectangle, so nothing piles up.
    for (int i = 0; i < 4; ++i) m_rig.fake->Paint(id, kWidth, kHeight, 0x80FFFFFF, CefRect(0, 0, 10, 10));
    Show();
    // Alpha 0x80 is stored as 128 and the colour bytes stay 255. Had the frame been blended over
    // the red, green and blue would have come out near 128 after the first paint and crept up with
    // each further one.
    EXPECT_EQ(PageBytes(5, 5), (std::vector<int>{255, 255, 255, 128}));
    // The window shows the colour bytes without applying alpha, so half transparent white appears
    // as full white.
    EXPECT_EQ(PixelAt(5, 5), 0xFFFFFFFFu);
    EXPECT_EQ(PageBytes(15, 15), (std::vector<int>{0, 0, 255, 255}));
    // A fully transparent frame leaves transparent black, not the old red.
    m_rig.fake->Paint(id, kWidth, kHeight, 0x00000000, CefRect(0, 0, kWidth, kHeight));
    Show();
    EXPECT_EQ(PageBytes(15, 15), (std::vector<int>{0, 0, 0, 0}));
    // Once a visible frame has been shown, a wholly transparent one is drawn like any other and
    // appears black. The parent's white is only for the time before that first visible frame.
    EXPECT_EQ(PixelAt(15, 15), 0xFF000000u);
}

TEST_F(BrowserViewTest, WholeFramesAreBorrowedPartialOnesCopiedAndAnExposeShowsTheSamePixels) {
    const int id = Navigate();
    // The steps build on each other, so each row lists the window after all the rows up to it. The
    // second row's rectangle covers only (15, 25) of the three points, the fourth only (5, 5), and
    // the fifth, spanning x 90 to 109 and y 70 to 89, only (100, 80). The third reaches 5 pixels
    // past every edge and still counts as a whole frame.
    const struct {
        uint32_t colour;
        CefRect rect;
        // True when the page buffer points at the engine's own frame instead of holding a copy. A
        // partial frame after a borrowed one must leave the view with its own pixels, because the
        // rest of the page has to survive from the earlier frame.
        bool borrowed;
        uint32_t at5;   // the window at (5, 5), (15, 25) and (100, 80) afterwards
        uint32_t at15;
        uint32_t at100;
    } steps[] = {
        {kRed, CefRect(0, 0, kWidth, kHeight), true, kRed, kRed, kRed},
        {kBlue, CefRect(10, 20, 30, 40), false, kRed, kBlue, kRed},
        {kGreen, CefRect(-5, -5, kWidth + 10, kHeight + 10), true, kGreen, kGreen, kGreen},
        {kRed, CefRect(0, 0, 10, 10), false, kRed, kGreen, kGreen},
        {kBlue, CefRect(90, 70, 20, 20), false, kRed, kGreen, kBlue},
        {kBlue, CefRect(0, 0, kWidth, kHeight), true, kBlue, kBlue, kBlue},
    };
    for (const auto& step : steps) {
        SCOPED_TRACE(step.colour);
        m_rig.fake->Paint(id, kWidth, kHeight, step.colour, step.rect);
        Show();
        EXPECT_EQ(m_view.Instance()->PageBuffer().borrowed, step.borrowed);
        // The first pass reads what the frame drew, the second what a repaint without any new
        // frame drew. Both must agree whether the page is borrowed or copied.
        for (int expose = 0; expose < 2; ++expose) {
            EXPECT_EQ(PixelAt(5, 5), step.at5);
            EXPECT_EQ(PixelAt(15, 25), step.at15);
            EXPECT_EQ(PixelAt(100, 80), step.at100);
            // The window covered and shown again.
            InvalidateRect(m_page, nullptr, FALSE);
            Show();
        }
    }
}

// The engine lets its last frame go once it has told the view; the page and
// the window keep its pixels.
TEST_F(BrowserViewTest, TheLastFrameStaysWhenTheEngineLetsItGo) {
    // Each row ends the engine's hold on the frame in its own way. In the last row the 50x40 green
    // frame does not fit the 200x100 view, so it is not shown, but the borrowed red frame still
    // has to be given up.
    const struct {
        const char* name;
        bool popup;
        std::function<void(FakeBrowserRig&, int)> release;
    } rows[] = {
        {"the engine closes the browser", false, [](FakeBrowserRig& rig, int id) { rig.fake->Close(id); }},
        {"every browser is closed", false, [](FakeBrowserRig& rig, int) { rig.client->CloseAllBrowsers(true); }},
        {"every browser is closed under a pop-up", true,
         [](FakeBrowserRig& rig, int) { rig.client->CloseAllBrowsers(true); }},
        {"a frame of another size is dropped", false,
         [](FakeBrowserRig& rig, int id) { rig.fake->Paint(id, 50, 40, kGreen, CefRect(0, 0, 50, 40)); }},
    };
    // Frees the control, since each row attaches a view of its own to it. A fresh view per row is
    // needed because most of the releases close the browser.
    m_view.Detach();
    FakeBrowserRig& rig = m_rig;
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        CEFBrowser view;
        ASSERT_TRUE(view.Attach(m_page));
        NavigateBrowserView(view, "http://pages.test/");
        rig.Pump();
        ASSERT_NE(view.Instance(), nullptr);
        const int id = view.Instance()->BrowserId();
        rig.fake->Paint(id, kWidth, kHeight, kRed, CefRect(0, 0, kWidth, kHeight));
        if (row.popup) {
            // The pop-up covers x 20 to 59 and y 10 to 39, so it includes (30, 20), read at the
            // end of the row, but not (5, 5).
            rig.fake->PopupSize(id, CefRect(20, 10, 40, 30));
            rig.fake->PopupShow(id, true);
            rig.fake->PopupPaint(id, 40, 30, kBlue, CefRect(0, 0, 40, 30));
        }
        rig.Pump();
        // The row proves something only if the page is borrowed at this point; a page already
        // copied would survive the release anyway.
        ASSERT_TRUE(view.Instance()->PageBuffer().borrowed);
        row.release(rig, id);
        rig.Pump();
        // The view still has its instance after the browser is closed. Its buffer must now hold
        // its own copy: no longer borrowed, yet with data, and its first pixel still red.
        EXPECT_FALSE(view.Instance()->PageBuffer().borrowed);
        const PixelBuffer& page = view.Instance()->PageBuffer();
        ASSERT_NE(page.data, nullptr);
        EXPECT_EQ(std::vector<int>(page.data, page.data + 4), (std::vector<int>{0, 0, 255, 255}));
        // Forces a full repaint, so the pixels checked next are drawn after the engine let go and
        // are not just left over on the screen.
        InvalidateRect(m_page, nullptr, FALSE);
        DrainMessages();
        UpdateWindow(m_page);
        EXPECT_EQ(PixelAt(5, 5), kRed);
        EXPECT_EQ(PixelAt(kWidth - 1, kHeight - 1), kRed);
        EXPECT_EQ(PixelAt(30, 20), row.popup ? kBlue : kRed);
        // The control must be free again before the next row attaches its view.
        view.Detach();
    }
}

TEST_F(BrowserViewTest, TheBackBufferKeepsItsPixelsWhenThePageBufferIsRemade) {
    const int id = Navigate();
    m_rig.fake->Paint(id, kWidth, kHeight, kRed, CefRect(0, 0, kWidth, kHeight));
    Show();
    ASSERT_EQ(PixelAt(kWidth - 1, kHeight - 1), kRed);
    // The engine remakes the page at another size (empty) before the view
    // is resized: what the window shows until then stays the last page.
    m_view.Instance()->SetViewSize(kWidth / 2, kHeight / 2);
    EXPECT_EQ(PageBytes(5, 5), (std::vector<int>{0, 0, 0, 0}));
    InvalidateRect(m_page, nullptr, FALSE);
    Show();
    EXPECT_EQ(PixelAt(5, 5), kRed);
    EXPECT_EQ(PixelAt(kWidth - 1, kHeight - 1), kRed);
    // A paint draws its rectangle of the new page into the back buffer,
    // which keeps the rest.
    m_rig.fake->Paint(id, kWidth, kHeight, kBlue, CefRect(0, 0, 10, 10));
    Show();
    EXPECT_EQ(PixelAt(5, 5), kBlue);
    // (15, 15) lies outside the 10x10 paint, so its red can only be what the back buffer kept.
    EXPECT_EQ(PixelAt(15, 15), kRed);
    EXPECT_EQ(PixelAt(kWidth - 1, kHeight - 1), kRed);
}

TEST_F(BrowserViewTest, AHiddenPopupLeavesNoTrace) {
    const int id = Navigate();
    m_rig.fake->Paint(id, kWidth, kHeight, kRed, CefRect(0, 0, kWidth, kHeight));
    // The position and size are given before the pop-up is shown and painted. It covers x 20 to 59
    // and y 10 to 39, which makes (60, 39) the first page pixel to its right.
    m_rig.fake->PopupSize(id, CefRect(20, 10, 40, 30));
    m_rig.fake->PopupShow(id, true);
    m_rig.fake->PopupPaint(id, 40, 30, kBlue, CefRect(0, 0, 40, 30));
    Show();
    EXPECT_EQ(PixelAt(20, 10), kBlue);
    EXPECT_EQ(PixelAt(59, 39), kBlue);
    EXPECT_EQ(PixelAt(60, 39), kRed);
    m_rig.fake->PopupShow(id, false);
    Show();
    // No new page frame was sent, so the red under the pop-up must come from the page buffer,
    // which the pop-up's pixels must therefore never overwrite. The pop-up's own buffer is dropped
    // on hiding.
    EXPECT_EQ(PixelAt(20, 10), kRed);
    EXPECT_EQ(PixelAt(59, 39), kRed);
    EXPECT_FALSE(m_view.Instance()->PopupShown());
    EXPECT_EQ(m_view.Instance()->PopupBuffer().data, nullptr);
}

TEST_F(BrowserViewTest, AResizeOfZeroOrOnePixelResizesNothing) {
    const int id = Navigate();
    m_rig.fake->Paint(id, kWidth, kHeight, kRed, CefRect(0, 0, kWidth, kHeight));
    Show();
    m_rig.Mark();
    // One side of 0 or 1 is enough for the size to be ignored, as 1x50 and 50x1 show. The back
    // buffer, the browser and the page all stay at 200x100 with their pixels.
    for (SIZE size : {SIZE{0, 0}, SIZE{1, 50}, SIZE{50, 1}, SIZE{0, 80}}) {
        MoveWindow(m_page, 20, 30, size.cx, size.cy, TRUE);
        EXPECT_EQ(m_view.BackBufferSize().cx, kWidth);
        EXPECT_EQ(m_view.BackBufferSize().cy, kHeight);
    }
    EXPECT_EQ(m_rig.NewHostCalls(), Calls{});
    EXPECT_EQ(m_view.Instance()->Width(), kWidth);
    EXPECT_EQ(PageBytes(5, 5), (std::vector<int>{0, 0, 255, 255}));

    MoveWindow(m_page, 20, 30, 120, 60, TRUE);
    // A usable size goes to the browser during MoveWindow itself, with no Pump in between, and the
    // page buffer is remade along with it. Frames must have the new size from then on.
    EXPECT_EQ(m_rig.NewHostCalls(), Calls{"1 resize 120x60"});
    EXPECT_EQ(m_view.BackBufferSize().cx, 120);
    EXPECT_EQ(m_view.BackBufferSize().cy, 60);
    EXPECT_EQ(m_view.Instance()->Width(), 120);
    EXPECT_EQ(m_view.Instance()->PageBuffer().width, 120);
    m_rig.fake->Paint(id, 120, 60, kBlue, CefRect(0, 0, 120, 60));
    Show();
    EXPECT_EQ(PixelAt(119, 59), kBlue);
}

TEST_F(BrowserViewTest, APressTakesTheFocusAReleaseDoesNot) {
    Navigate();
    m_rig.Mark();
    const POINT at = Screen(7, 9);
    // A release with no press before it: the page gets the click-up, but the focus stays in the
    // field.
    UiInjectButton(UiButton::Left, false, at.x, at.y);
    DrainMessages();
    EXPECT_EQ(GetFocus(), m_field);
    EXPECT_FALSE(m_view.HasFocus());
    UiInjectButton(UiButton::Left, true, at.x, at.y);
    DrainMessages();
    EXPECT_EQ(GetFocus(), m_page);
    EXPECT_TRUE(m_view.HasFocus());
    UiInjectButton(UiButton::Left, false, at.x, at.y);
    DrainMessages();
    SetFocus(m_field);
    DrainMessages();
    // The focus is reported before the press, so the page already has it when the click arrives.
    // mods=16 is CEF's flag for the left button being down, set on the press and not on the
    // releases. Only the first injection moves the pointer, hence the single mouse-move.
    EXPECT_EQ(m_rig.NewHostCalls(),
              (Calls{"1 mouse-move 7,9 mods=0 leave=0", "1 click 7,9 left mods=0 up=1 count=1", "1 focus 1", "1 click 7,9 left mods=16 up=0 count=1",
                     "1 click 7,9 left mods=0 up=1 count=1", "1 focus 0"}));
}

TEST_F(BrowserViewTest, BackspaceReachesThePageOnlyInsideAField) {
    const int id = Navigate();
    SetFocus(m_page);
    DrainMessages();
    m_rig.Mark();
    UiInjectKey(VK_BACK, true);
    UiInjectKey(VK_BACK, false);
    DrainMessages();
    // No field has been reported as focused yet, so neither the key nor its character gets
    // through.
    EXPECT_EQ(m_rig.NewHostCalls(), Calls{});

    m_rig.fake->ProcessMessage(id, CefProcessMessage::Create("FocusChanged"));  // argument 0 reads false
    CefRefPtr<CefProcessMessage> editable = CefProcessMessage::Create("FocusChanged");
    editable->GetArgumentList()->SetBool(0, true);
    // Both messages wait for the same Pump and are handled in order, so the later one, which says
    // true, decides.
    m_rig.fake->ProcessMessage(id, editable);
    m_rig.Pump();
    EXPECT_TRUE(m_view.EditableFocused());
    UiInjectKey(VK_BACK, true);
    UiInjectKey(VK_BACK, false);
    DrainMessages();
    const Calls calls = m_rig.NewHostCalls();
    // One Backspace gives three CEF events: type 0 is the raw key down, type 3 the character and
    // type 2 the key up, all with code 8. rfind with position 0 tests only the start of the text,
    // leaving the later fields open.
    ASSERT_EQ(calls.size(), 3u);
    EXPECT_EQ(calls[0].rfind("1 key type=0 code=8 ", 0), 0u) << calls[0];
    EXPECT_EQ(calls[1].rfind("1 key type=3 code=8 ", 0), 0u) << calls[1];
    EXPECT_EQ(calls[2].rfind("1 key type=2 code=8 ", 0), 0u) << calls[2];
    for (const std::string& call : calls) EXPECT_EQ(call.find("kept"), std::string::npos) << call;
}

TEST_F(BrowserViewTest, TheContextMenuKeyIsHeldBackItsCharacterIsNot) {
    Navigate();
    // 0x5D is both the virtual key of the context menu key and the character code 93, "]". The
    // value alone therefore cannot decide; the message must, or "]" could not be typed. A null
    // call means that nothing may reach the browser. The last row is a Backspace character with no
    // field focused.
    const struct {
        UINT message;
        WPARAM key;
        const char* call;
    } rows[] = {
        {WM_KEYDOWN, 0x5D, nullptr},
        {WM_KEYUP, 0x5D, nullptr},
        {WM_SYSKEYDOWN, 0x5D, nullptr},
        {WM_SYSKEYUP, 0x5D, nullptr},
        {WM_CHAR, 0x5D, "1 key type=3 code=93 native=0 char=93 mods=0 system=0"},
        {WM_SYSCHAR, 0x5D, "1 key type=3 code=93 native=0 char=93 mods=0 system=1"},
        {WM_KEYDOWN, 'A', "1 key type=0 code=65 native=0 char=0 mods=0 system=0"},
        {WM_CHAR, VK_BACK, nullptr},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.message);
        m_rig.Mark();
        // Messages are sent directly, so no key down is translated into an extra character and
        // each row causes at most one call. The result is 0 for the keys held back as well.
        EXPECT_EQ(SendMessageW(m_page, row.message, row.key, 0), 0);
        EXPECT_EQ(m_rig.NewHostCalls(), row.call ? Calls{row.call} : Calls{});
    }
}

TEST_F(BrowserViewTest, MouseMovesWheelAndLeaveArriveInViewCoordinates) {
    Navigate();
    // Windows sends wheel messages to the window with the focus, so the page needs it before the
    // wheel is turned.
    SetFocus(m_page);
    DrainMessages();
    m_rig.Mark();
    const POINT at = Screen(11, 13);
    UiInjectMouseMove(at.x, at.y);
    UiInjectWheel(-120, at.x, at.y);
    DrainMessages();
    SendMessageW(m_page, kMouseLeave, 0, 0);
    // A wheel message carries screen coordinates, unlike a mouse move, so 11,13 shows that they
    // were converted. The leave message has no position and is passed on as 0,0.
    EXPECT_EQ(m_rig.NewHostCalls(), (Calls{"1 mouse-move 11,13 mods=0 leave=0", "1 wheel 11,13 mods=0 dx=0 dy=-120",
                                           "1 mouse-move 0,0 mods=0 leave=1"}));
}

TEST_F(BrowserViewTest, TheCursorThePageAsksForIsSetAndKept) {
    const int id = Navigate();
    m_rig.fake->Cursor(id, CT_IBEAM);
    m_rig.Pump();
    const HCURSOR ibeam = LoadCursorW(nullptr, IDC_IBEAM);
    EXPECT_EQ(m_view.Cursor(), ibeam);
    EXPECT_EQ(GetCursor(), ibeam);
    // Something else changes the cursor; the next WM_SETCURSOR must bring back the page's choice,
    // not the window's default.
    SetCursor(LoadCursorW(nullptr, IDC_ARROW));
    SendMessageW(m_page, WM_SETCURSOR, reinterpret_cast<WPARAM>(m_page), 0);
    EXPECT_EQ(GetCursor(), ibeam);
}

TEST_F(BrowserViewTest, AFailedLoadIsFollowedByNoDocumentComplete) {
    const int id = Navigate();
    auto& fake = *m_rig.fake;
    fake.Address(id, "http://pages.test/start");
    fake.LoadError(id, ERR_NAME_NOT_RESOLVED, "net::ERR_NAME_NOT_RESOLVED", "http://pages.test/start");
    // The load ends here, but because it failed this must not count as a completed document.
    fake.LoadingState(id, false);
    // Loaded after all, then an aborted load: it is no failure.
    fake.LoadingState(id, true);
    fake.Address(id, "http://pages.test/next");
    fake.LoadingState(id, false);
    fake.LoadingState(id, true);
    // An aborted load reports no failure, and its end still completes with the address shown,
    // "next", not with the "gone" that was never reached.
    fake.LoadError(id, ERR_ABORTED, "net::ERR_ABORTED", "http://pages.test/gone");
    fake.LoadingState(id, false);
    // A load error while nothing loads is not reported.
    fake.LoadError(id, ERR_CONNECTION_REFUSED, "net::ERR_CONNECTION_REFUSED", "http://pages.test/late");
    // The end of a load that never began is not reported either, so the expected list has only two
    // completions.
    fake.LoadingState(id, false);
    // Page commands and new windows are passed on as they come.
    CefRefPtr<CefProcessMessage> command = CefProcessMessage::Create("PatcherCommand");
    command->GetArgumentList()->SetString(0, "Login");
    fake.ProcessMessage(id, command);
    fake.Popup(id, "http://x.test/window");
    m_rig.Pump();
    EXPECT_EQ(m_events.calls,
              (Calls{"failed http://pages.test/start net::ERR_NAME_NOT_RESOLVED", "complete http://pages.test/next",
                     "complete http://pages.test/next", "command Login", "new-window http://x.test/window"}));
    EXPECT_EQ(m_view.Instance()->Address(), "http://pages.test/next");
}

TEST_F(BrowserViewTest, DetachingGivesTheControlBackAndDestroyingTheViewClosesItsBrowser) {
    {
        CEFBrowser other;
        // Detach returns the control's handle, drops the back buffer and restores the window
        // procedure saved in SetUp, which leaves the control ready for another view.
        HWND page = m_view.Detach();
        EXPECT_EQ(page, m_page);
        EXPECT_EQ(m_view.BackBufferDC(), nullptr);
        EXPECT_EQ(GetWindowLongPtrW(m_page, GWLP_WNDPROC), m_editProc);
        ASSERT_TRUE(other.Attach(m_page));
        other.SetEvents(&m_events);
        NavigateBrowserView(other, "http://pages.test/");
        m_rig.Pump();
        ASSERT_NE(other.Instance(), nullptr);
        // Drops the calls made while navigating, so that only those from the detach and the end of
        // the scope are left to compare.
        m_rig.Mark();
        other.Detach();
    }
    // By now the second view has been detached and destroyed. The forced close has already been
    // sent, but the client's count is checked only after the engine has run once more.
    EXPECT_EQ(m_rig.NewHostCalls(), Calls{"1 close force=1"});
    m_rig.Pump();
    EXPECT_EQ(m_rig.client->BrowserCount(), 0u);
    EXPECT_EQ(m_events.calls, Calls{});
}

TEST_F(BrowserViewTest, AViewOutlivesItsWindowQuietly) {
    // The dialog's window goes before the dialog object and its view.
    const int id = Navigate();
    // Destroying the top window takes the page control with it while the view is still attached.
    DestroyWindow(m_window.top);
    DrainMessages();
    EXPECT_FALSE(IsWindow(m_page));
    m_rig.fake->Paint(id, kWidth, kHeight, kRed, CefRect(0, 0, kWidth, kHeight));
    m_rig.Pump();
    // The frame still lands in the page buffer although there is no window left to draw to. The
    // view itself is destroyed later, with the fixture.
    EXPECT_EQ(PageBytes(5, 5), (std::vector<int>{0, 0, 255, 255}));
}

}  // namespace
