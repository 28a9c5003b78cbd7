/*
 * Ties wrapper classes to the system's control classes by filling in the window class name before
 * the CWnd base gets the structure. The bitmap button also handles the WM_DRAWITEM that Windows
 * sends to a button's parent: its reflected form goes through the message map to DrawItem, which
 * copies the bitmap that fits the button's state.
 */
#include "DialogFramework/Controls.h"

namespace Casement {

void CButton::PreCreate(CREATESTRUCTW& cs)
{
    cs.lpszClass = L"Button";
    CWnd::PreCreate(cs);
}

BOOL CButton::Create(LPCWSTR text, DWORD style, const RECT& rect, CWnd* parent, UINT id)
{
    // The rectangle holds edges, but CreateEx takes width and height. For a child window the menu
    // argument carries the control id.
    const HWND hwnd = CreateEx(0, L"Button", text, style | WS_CHILD, rect.left, rect.top, rect.right - rect.left,
                               rect.bottom - rect.top, parent, reinterpret_cast<HMENU>(static_cast<UINT_PTR>(id)));
    return hwnd != nullptr;
}

const MessageMap* CBitmapButton::GetThisMessageMap()
{
    static const MessageMapEntry entries[] = {
        Entry::Message<44, &CBitmapButton::OnDrawItemReflect>(MSG_REFLECT_BASE + WM_DRAWITEM),
        Entry::End(),
    };
    static const MessageMap map{&CWnd::GetThisMessageMap, entries};
    return &map;
}

void CBitmapButton::OnDrawItemReflect(LPARAM lParam) { DrawItem(reinterpret_cast<DRAWITEMSTRUCT*>(lParam)); }

void CBitmapButton::DrawItem(DRAWITEMSTRUCT* item)
{
    if (!item) return;
    const CBitmap* bitmap = &m_bitmap;
    // The order sets the priority when states combine. A state without a bitmap falls through:
    // selected and focused with no selected bitmap paints the focus one.
    if ((item->itemState & ODS_SELECTED) && m_bitmapSel.GetHandle())
        bitmap = &m_bitmapSel;
    else if ((item->itemState & ODS_FOCUS) && m_bitmapFocus.GetHandle())
        bitmap = &m_bitmapFocus;
    else if ((item->itemState & ODS_DISABLED) && m_bitmapDisabled.GetHandle())
        bitmap = &m_bitmapDisabled;

    CDC* target = CDC::FromHandle(item->hDC);
    CDC memory;
    memory.Attach(::CreateCompatibleDC(target ? target->GetHDC() : nullptr));
    if (!memory.GetHDC() || !bitmap->GetHandle()) return;
    // A bitmap can be selected into one DC at a time, so the old object is put back after the
    // copy.
    const HGDIOBJ previous = ::SelectObject(memory.GetHDC(), bitmap->GetHandle());
    if (!previous) return;
    const RECT& r = item->rcItem;
    ::BitBlt(item->hDC, r.left, r.top, r.right - r.left, r.bottom - r.top, memory.GetHDC(), 0, 0, SRCCOPY);
    ::SelectObject(memory.GetHDC(), previous);
}

void CEdit::PreRegisterClass(WNDCLASSW& wc)
{
    wc.lpszClassName = L"Edit";
    CWnd::PreRegisterClass(wc);
}

void CStatic::PreRegisterClass(WNDCLASSW& wc)
{
    wc.lpszClassName = L"Static";
    CWnd::PreRegisterClass(wc);
}

void CProgressCtrl::PreRegisterClass(WNDCLASSW& wc)
{
    wc.lpszClassName = L"msctls_progress32";
    CWnd::PreRegisterClass(wc);
}

}  // namespace Casement
