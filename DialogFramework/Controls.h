#pragma once
// Wrappers of the system controls. Each names its system class, so creating
// one (or binding it to a dialog's control) subclasses an ordinary control.

#include "DialogFramework/Gdi.h"
#include "DialogFramework/MessageMap.h"
#include "DialogFramework/Wnd.h"

namespace Casement {

class CButton : public CWnd {
public:
    void PreCreate(CREATESTRUCTW& cs) override;
    // A child "Button" with `text` and `style` at `rect` under `parent`.
    virtual BOOL Create(LPCWSTR text, DWORD style, const RECT& rect, CWnd* parent, UINT id);
    using CWnd::Create;
};

// An owner-drawn button painting one of four bitmaps: normal, selected,
// focused, disabled (a state whose bitmap has no handle falls back to normal).
class CBitmapButton : public CButton {
public:
    ~CBitmapButton() override = default;
    static const MessageMap* GetThisMessageMap();
    const MessageMap* GetMessageMap() const override { return GetThisMessageMap(); }
    void DrawItem(DRAWITEMSTRUCT* item) override;

    CBitmap m_bitmap;
    CBitmap m_bitmapSel;
    CBitmap m_bitmapFocus;
    CBitmap m_bitmapDisabled;

private:
    void OnDrawItemReflect(LPARAM lParam);
};

class CEdit : public CWnd {
public:
    void PreRegisterClass(WNDCLASSW& wc) override;
};

class CStatic : public CWnd {
public:
    void PreRegisterClass(WNDCLASSW& wc) override;
};

class CProgressCtrl : public CWnd {
public:
    void PreRegisterClass(WNDCLASSW& wc) override;
};

}  // namespace Casement
