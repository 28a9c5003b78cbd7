// Control, GDI object, device-context and menu wrappers.

#include "DialogFramework/Controls.h"
#include "DialogFramework/Gdi.h"
#include "DialogFramework/Menu.h"
#include "DialogFramework/WinApp.h"
#include "DialogFramework/Wnd.h"
#include "Platform/WinCompat/ui/UiLayer.h"
#include "Platform/WinCompat/ui/WinGdi.h"
#include "Platform/WinCompat/ui/WinUser.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

using namespace Casement;

namespace {

// The bitmap is 8 by 8 pixels at 32 bits each, the size of the bitmap button's rectangle below.
// CreateBitmap copies the bits, so the local vector may go away; the handle belongs to the caller
// until a wrapper takes it.
HBITMAP SolidBitmap(uint32_t colour)
{
    const std::vector<uint32_t> bits(8 * 8, colour);
    return ::CreateBitmap(8, 8, 1, 32, bits.data());
}

// GetObjectW answers 0 for a deleted handle. The question is put once for a bitmap and once for a
// font, because the tests pass in both kinds.
bool Alive(HGDIOBJ object)
{
    BITMAP info{};
    LOGFONTW font{};
    return ::GetObjectW(object, sizeof(info), &info) != 0 || ::GetObjectW(object, sizeof(font), &font) != 0;
}

// Its tmpGDIs, tmpDCs and tmpMenus hold the temporary wrappers. CleanupTemps empties them, so a
// test that counts entries calls it first to start from zero.
TLSData* Tls() { return GetApp()->GetTlsData(); }

}  // namespace

TEST(GdiObjectTest, TwoBitmapsOnOneHandleShareOneRecordAndTheLastDeletesIt)
{
    const HBITMAP handle = SolidBitmap(0xFF0000FF);
    // Both wrappers live on the heap so that the test can end each one at a chosen moment.
    auto first = std::make_unique<CBitmap>();
    auto second = std::make_unique<CBitmap>();
    first->Attach(handle);
    second->Attach(handle);
    EXPECT_EQ(first->GetData(), second->GetData());
    EXPECT_EQ(second->GetData()->count.load(), 2);
    // While both are attached, the handle map keeps naming the wrapper that came first.
    EXPECT_EQ(CBitmap::FromHandle(handle), first.get());

    // The shared count falls from 2 to 1, so the bitmap must survive.
    first.reset();
    EXPECT_TRUE(Alive(handle));
    // The map now names the wrapper still holding the handle.
    EXPECT_EQ(CBitmap::FromHandle(handle), second.get());
    second.reset();
    EXPECT_FALSE(Alive(handle));
}

TEST(GdiObjectTest, DetachHandsTheHandleBackAndAttachingAnotherDeletesTheOwnedOne)
{
    const HBITMAP kept = SolidBitmap(0xFF00FF00);
    const HBITMAP replaced = SolidBitmap(0xFF00FF00);
    {
        // The scope makes the wrapper's destructor run before the final check on the kept bitmap.
        CBitmap bitmap;
        bitmap.Attach(kept);
        EXPECT_EQ(bitmap.Detach(), kept);
        EXPECT_EQ(bitmap.GetHandle(), nullptr);
        bitmap.Attach(replaced);
        // The wrapper is the only holder of the replaced bitmap, so taking another handle drops
        // its count to zero and deletes it.
        bitmap.Attach(kept);
        EXPECT_FALSE(Alive(replaced));
        // Without this second Detach the destructor would delete the kept bitmap. Afterwards the
        // test owns it again and must delete it itself.
        EXPECT_EQ(bitmap.Detach(), kept);
    }
    EXPECT_TRUE(Alive(kept));
    ::DeleteObject(kept);
}

TEST(GdiObjectTest, FromHandleOfAnUnmappedObjectIsATemporaryThatNeverDeletesIt)
{
    const HFONT made = ::CreateFontW(-12, 0, 0, 0, 400, 0, 0, 0, 0, 0, 0, 0, 0, L"DejaVu Sans");
    ASSERT_NE(made, nullptr);
    struct Row {
        HGDIOBJ handle;
        // The lambdas capture nothing, so they convert to a plain function pointer. They return
        // the base type, which leaves the dynamic_cast below to prove that a CFont was really
        // made.
        CGDIObject* (*from)(HGDIOBJ);
    };
    const Row rows[] = {
        {::GetStockObject(DEFAULT_GUI_FONT), [](HGDIOBJ h) { return CFont::FromHandle(static_cast<HFONT>(h)); }},
        {made, [](HGDIOBJ h) { return CFont::FromHandle(static_cast<HFONT>(h)); }},
    };
    for (const Row& row : rows) {
        GetApp()->CleanupTemps();
        CGDIObject* wrapper = row.from(row.handle);
        ASSERT_NE(wrapper, nullptr);
        EXPECT_NE(dynamic_cast<CFont*>(wrapper), nullptr);
        // An unowned record is what lets a stock font and a font owned by the test go through the
        // same path without either being deleted.
        EXPECT_FALSE(wrapper->GetData()->owned);
        EXPECT_EQ(Tls()->tmpGDIs.size(), 1u);
        GetApp()->CleanupTemps();
        EXPECT_TRUE(Alive(row.handle));
    }
    EXPECT_EQ(CFont::FromHandle(nullptr), nullptr);
    EXPECT_EQ(CBitmap::FromHandle(nullptr), nullptr);
    // Success here also shows that the cleanup left the font to its creator.
    EXPECT_TRUE(::DeleteObject(made));
}

TEST(DeviceContextTest, AWindowDcWrapperIsReleasedWhenTheTemporariesAreEmptied)
{
    CWnd window;
    window.CreateEx(0, L"Casement Window", L"", WS_POPUP, 0, 0, 40, 40, nullptr, nullptr);
    const HDC hdc = ::GetDC(window);
    ASSERT_NE(hdc, nullptr);
    GetApp()->CleanupTemps();
    // Unlike FromHandle, this temporary owns its DC. The cleanup below therefore gives the DC back
    // to the window, and the test makes no ReleaseDC call of its own.
    CDC* dc = CDC::FromWindowDC(hdc, window);
    ASSERT_NE(dc, nullptr);
    EXPECT_TRUE(dc->GetData()->owned);
    EXPECT_EQ(Tls()->tmpDCs.size(), 1u);
    EXPECT_EQ(::WindowFromDC(hdc), window.GetHwnd());
    GetApp()->CleanupTemps();
    EXPECT_EQ(::WindowFromDC(hdc), nullptr);  // given back
    window.Destroy();
}

TEST(DeviceContextTest, AnAttachedMemoryDcIsMappedAndDeletedAtTheLastRelease)
{
    const HDC hdc = ::CreateCompatibleDC(nullptr);
    auto first = std::make_unique<CDC>();
    first->Attach(hdc);
    EXPECT_EQ(CDC::FromHandle(hdc), first.get());
    // SaveDC levels start at 1 and 0 means failure, so a value of 1 or more shows that attaching
    // saved the DC's state.
    EXPECT_GE(first->GetData()->savedState, 1);
    CDC second;
    second.Attach(hdc);
    EXPECT_EQ(second.GetData(), first->GetData());

    first.reset();
    EXPECT_EQ(CDC::FromHandle(hdc), &second);
    // SaveDC serves as a probe: it fails with 0 once the DC is gone.
    EXPECT_NE(::SaveDC(hdc), 0);  // still there
    // This is the last holder, so an explicit Release deletes the DC and leaves the wrapper empty,
    // without waiting for the destructor.
    second.Release();
    EXPECT_EQ(::SaveDC(hdc), 0);  // deleted
    EXPECT_EQ(second.GetHDC(), nullptr);

    // A DC no map knows gets a temporary that does not own it.
    const HDC other = ::CreateCompatibleDC(nullptr);
    GetApp()->CleanupTemps();
    CDC* temporary = CDC::FromHandle(other);
    ASSERT_NE(temporary, nullptr);
    EXPECT_FALSE(temporary->GetData()->owned);
    GetApp()->CleanupTemps();
    EXPECT_TRUE(::DeleteDC(other));
    EXPECT_EQ(CDC::FromHandle(nullptr), nullptr);
}

TEST(DeviceContextTest, APaintDcValidatesTheWindow)
{
    CWnd window;
    window.CreateEx(0, L"Casement Window", L"", WS_POPUP | WS_VISIBLE, 0, 0, 40, 40, nullptr, nullptr);
    ::InvalidateRect(window, nullptr, FALSE);
    RECT update{};
    // There must be a pending update region first, or the closing check that none is left would
    // prove nothing.
    ASSERT_TRUE(::GetUpdateRect(window, &update, FALSE));
    {
        // The paint DC has to end before the update region is checked, hence the inner scope.
        CPaintDC dc(&window);
        EXPECT_NE(dc.GetHDC(), nullptr);
        EXPECT_EQ(::WindowFromDC(dc.GetHDC()), window.GetHwnd());
    }
    EXPECT_FALSE(::GetUpdateRect(window, &update, FALSE));
    window.Destroy();
}

TEST(MenuTest, FromHandleWrapsOnlyMenusAsTemporaries)
{
    GetApp()->CleanupTemps();
    CWnd window;
    window.CreateEx(0, L"Casement Window", L"", WS_POPUP, 0, 0, 40, 40, nullptr, nullptr);
    // The three values are null, the handle of a live window and a number that names no object. A
    // refused handle must not leave an entry among the temporaries either.
    for (HMENU notMenu : {static_cast<HMENU>(nullptr), reinterpret_cast<HMENU>(window.GetHwnd()),
                          reinterpret_cast<HMENU>(static_cast<uintptr_t>(0x1234))}) {
        EXPECT_EQ(CMenu::FromHandle(notMenu), nullptr);
        EXPECT_TRUE(Tls()->tmpMenus.empty());
    }
    const HMENU menu = ::CreatePopupMenu();
    CMenu* wrapper = CMenu::FromHandle(menu);
    ASSERT_NE(wrapper, nullptr);
    EXPECT_TRUE(wrapper->IsTemporary());
    EXPECT_EQ(CMenu::FromHandle(menu), wrapper);  // found in the map the second time
    EXPECT_EQ(Tls()->tmpMenus.size(), 1u);
    GetApp()->CleanupTemps();
    EXPECT_TRUE(::IsMenu(menu));  // a temporary never destroys its menu
    EXPECT_TRUE(::DestroyMenu(menu));
    window.Destroy();
}

TEST(ControlTest, EachWrapperCreatesItsSystemControl)
{
    CWnd parent;
    parent.CreateEx(0, L"Casement Window", L"", WS_POPUP, 0, 0, 200, 200, nullptr, nullptr);
    CButton button;
    ASSERT_TRUE(button.Create(L"Go", 0, RECT{1, 2, 51, 22}, &parent, 7));
    // The style passed to Create was 0, so the child style was added by the wrapper.
    EXPECT_NE(::GetWindowLongW(button, GWL_STYLE) & WS_CHILD, 0);
    EXPECT_EQ(::GetDlgCtrlID(button), 7);
    RECT rect{};
    ::GetWindowRect(button, &rect);
    // GetWindowRect answers in screen coordinates, so only the extent is compared: 51 - 1 = 50
    // wide and 22 - 2 = 20 high.
    EXPECT_EQ(rect.right - rect.left, 50);
    EXPECT_EQ(rect.bottom - rect.top, 20);

    CEdit edit;
    CStatic label;
    CProgressCtrl progress;
    CButton plainButton;
    struct Row {
        CWnd* wnd;
        const wchar_t* className;
    };
    for (const Row& row : {Row{&button, L"Button"}, Row{&edit, L"Edit"}, Row{&label, L"Static"},
                           Row{&progress, L"msctls_progress32"}, Row{&plainButton, L"Button"}}) {
        // The first button already has its window. The others are made through the short Create,
        // where each wrapper supplies its own window class.
        if (!row.wnd->GetHwnd()) {
            ASSERT_NE(row.wnd->Create(&parent), nullptr) << row.className;
        }
        WCHAR name[64] = {};
        ::GetClassNameW(*row.wnd, name, 64);
        EXPECT_EQ(std::wstring(name), row.className);
        EXPECT_EQ(CWnd::FromHandle(*row.wnd), row.wnd);  // subclassed by its wrapper
    }
    // This destroys the child controls as well, while their wrappers still exist.
    parent.Destroy();
}

TEST(ControlTest, ABitmapButtonDrawsTheBitmapItsStateChooses)
{
    // The background is the grey that the helper below fills in, with full alpha. Each colour
    // differs from the others, so one pixel tells which bitmap was drawn.
    constexpr uint32_t kBackground = 0xFF808080, kNormal = 0xFF0000FF, kSelected = 0xFFFF0000,
                       kFocus = 0xFF00FF00, kDisabled = 0xFFFFFF00;
    CWnd parent;
    parent.CreateEx(0, L"Casement Window", L"", WS_POPUP | WS_VISIBLE, 0, 0, 60, 60, nullptr, nullptr);
    CBitmapButton button;
    ASSERT_TRUE(button.Create(L"", BS_OWNERDRAW | WS_VISIBLE, RECT{10, 10, 18, 18}, &parent, 9));

    // Draws through the reflected WM_DRAWITEM and answers the colour at the button's middle.
    auto draw = [&](UINT state) {
        // The parent is painted grey before each draw, so that a state which draws nothing cannot
        // show the colour left by the state before it.
        const HDC hdc = ::GetDC(parent);
        const HBRUSH brush = ::CreateSolidBrush(RGB(0x80, 0x80, 0x80));
        const RECT all{0, 0, 60, 60};
        ::FillRect(hdc, &all, brush);
        ::DeleteObject(brush);
        DRAWITEMSTRUCT item{};
        item.CtlType = ODT_BUTTON;
        item.CtlID = 9;
        item.itemState = state;
        item.hwndItem = button;
        item.hDC = hdc;
        item.rcItem = RECT{10, 10, 18, 18};
        ::SendMessageW(button, MSG_REFLECT_BASE + WM_DRAWITEM, 9, reinterpret_cast<LPARAM>(&item));
        ::ReleaseDC(parent, hdc);
        std::vector<uint32_t> pixels;
        // Pixel (13, 13) lies inside the button, which covers 10 to 18 in both directions. If the
        // read fails the helper answers 0, which equals none of the expected colours.
        EXPECT_TRUE(UiReadPixels(parent, RECT{13, 13, 14, 14}, &pixels));
        return pixels.empty() ? 0u : pixels[0];
    };

    // No bitmaps: nothing is drawn in any state.
    for (UINT state : {0u, ODS_SELECTED, ODS_FOCUS, ODS_DISABLED, ODS_SELECTED | ODS_FOCUS})
        EXPECT_EQ(draw(state), kBackground) << state;

    // The wrappers own these bitmaps from here on, so the test deletes none of them.
    button.m_bitmap.Attach(SolidBitmap(kNormal));
    button.m_bitmapFocus.Attach(SolidBitmap(kFocus));
    button.m_bitmapDisabled.Attach(SolidBitmap(kDisabled));
    struct Row {
        UINT state;
        uint32_t colour;
    };
    // The rows fix the order of choice: focus wins over disabled, and a selected button without a
    // selected bitmap falls through to the choices after it.
    const Row rows[] = {
        {0, kNormal},
        {ODS_SELECTED, kNormal},                   // no selected bitmap, no focus
        {ODS_SELECTED | ODS_FOCUS, kFocus},        // no selected bitmap: the focus one
        {ODS_DISABLED, kDisabled},
        {ODS_FOCUS | ODS_DISABLED, kFocus},
    };
    for (const Row& row : rows) EXPECT_EQ(draw(row.state), row.colour) << row.state;
    button.m_bitmapSel.Attach(SolidBitmap(kSelected));
    // With a selected bitmap present, selection wins even when all three state bits are set.
    EXPECT_EQ(draw(ODS_SELECTED | ODS_FOCUS | ODS_DISABLED), kSelected);
    parent.Destroy();
}

TEST(GdiObjectTest, LoadBitmapAttachesTheModulesBitmapOrFails)
{
    CBitmap bitmap;
    // A failed load leaves the wrapper empty, so the same wrapper can be used for the next
    // attempt.
    EXPECT_FALSE(bitmap.LoadBitmap(2999));
    EXPECT_EQ(bitmap.GetHandle(), nullptr);
    ASSERT_TRUE(bitmap.LoadBitmap(2001));
    BITMAP info{};
    ASSERT_NE(::GetObjectW(bitmap.GetHandle(), sizeof(info), &info), 0);
    EXPECT_EQ(info.bmWidth, 80);
    EXPECT_EQ(info.bmHeight, 30);
    // The loaded bitmap is entered in the handle map like an attached one, so the lookup finds
    // this wrapper and makes no temporary.
    EXPECT_EQ(CBitmap::FromHandle(static_cast<HBITMAP>(bitmap.GetHandle())), &bitmap);
}
