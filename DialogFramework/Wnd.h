#pragma once
// The window wrapper. Every wrapped window runs the framework's static window
// procedure, which finds the wrapper in the application's window map and
// hands it the message: the wrapper's `WndProc` sees it first, the
// framework's routing (reflection of child notifications back to the child,
// command and notification routing, the framework's own messages) and the
// class's message map come next, and what nobody handles goes to the
// window's previous procedure or to DefWindowProcW.
//
// Wrappers are permanent (made by the program, attached by creation or
// `Attach`) or temporary (made by `FromHandle` for a window without one,
// owned by the thread's temporary list and deleted when it is emptied: at
// idle time, or when the message `FromHandle` posts arrives). A temporary
// never destroys its window. All calls run on the thread owning the window.
// An exception leaving a handler never leaves the window procedure.

#include "DialogFramework/WinApp.h"

// Messages the routing reflects that the window layer does not send itself.
inline constexpr UINT WM_MEASUREITEM = 0x002C;
inline constexpr UINT WM_DELETEITEM = 0x002D;
inline constexpr UINT WM_VKEYTOITEM = 0x002E;
inline constexpr UINT WM_CHARTOITEM = 0x002F;
inline constexpr UINT WM_COMPAREITEM = 0x0039;
inline constexpr UINT WM_HSCROLL = 0x0114;
inline constexpr UINT WM_VSCROLL = 0x0115;

// Notification and owner-item records the routing reads.
struct NMHDR {
    HWND hwndFrom;
    UINT_PTR idFrom;
    UINT code;
};
struct MEASUREITEMSTRUCT {
    UINT CtlType;
    UINT CtlID;
    UINT itemID;
    UINT itemWidth;
    UINT itemHeight;
    ULONG_PTR itemData;
};
struct DELETEITEMSTRUCT {
    UINT CtlType;
    UINT CtlID;
    UINT itemID;
    HWND hwndItem;
    ULONG_PTR itemData;
};
struct COMPAREITEMSTRUCT {
    UINT CtlType;
    UINT CtlID;
    HWND hwndItem;
    UINT itemID1;
    ULONG_PTR itemData1;
    UINT itemID2;
    ULONG_PTR itemData2;
    DWORD dwLocaleId;
};

namespace Casement {

class CAXCtrl;
class CDataExchange;
struct MessageMap;
struct EventMap;

// The framework's own messages.
inline constexpr UINT UWM_UPDATECOMMAND = 0x800E;  // calls OnMenuUpdate(wParam)
inline constexpr UINT UWM_CLEANUPTEMPS = 0x8013;   // empties the thread's temporary windows
// The top-level activation notice: lParam points at {window activated, other window}.
inline constexpr UINT UWM_ACTIVATENOTICE = 0x036E;
// Reflected messages arrive at the child under this base plus their number.
inline constexpr UINT MSG_REFLECT_BASE = 0xBC00;

class CWnd {
public:
    CWnd();
    virtual ~CWnd();
    CWnd(const CWnd&) = delete;
    CWnd& operator=(const CWnd&) = delete;

    // Its class's message map; the root's is empty and never searched.
    virtual const MessageMap* GetMessageMap() const { return GetThisMessageMap(); }
    static const MessageMap* GetThisMessageMap();
    virtual const EventMap* GetEventSinkMap() const;

    virtual BOOL Attach(HWND hwnd);
    virtual BOOL AttachDlgItem(UINT id, CWnd* parent);
    virtual BOOL CenterWindow();
    virtual HWND Create(CWnd* parent = nullptr);
    virtual void Destroy();
    virtual HWND Detach();
    virtual HICON SetIconLarge(int id);
    virtual HICON SetIconSmall(int id);
    virtual BOOL OnCmdMsg(UINT id, UINT code, void* extra);
    virtual LRESULT DefWindowProc(UINT message, WPARAM wParam, LPARAM lParam);
    virtual BOOL OnCommand(WPARAM wParam, LPARAM lParam);
    virtual void DrawItem(DRAWITEMSTRUCT* item);
    virtual void OnAttach();
    virtual void OnInitialUpdate();
    virtual void OnMenuUpdate(UINT id);
    virtual BOOL OnNotify(WPARAM wParam, LPARAM lParam, LRESULT* result);
    virtual BOOL OnNotifyReflect(WPARAM wParam, LPARAM lParam, LRESULT* result);
    virtual void PreCreate(CREATESTRUCTW& cs);
    virtual void PreSubclassWindow();
    virtual void PreRegisterClass(WNDCLASSW& wc);
    virtual BOOL PreTranslateMessage(MSG* msg);
    virtual LRESULT WndProc(UINT message, WPARAM wParam, LPARAM lParam);
    virtual LRESULT WndProcDefault(UINT message, WPARAM wParam, LPARAM lParam);
    virtual void DoDataExchange(CDataExchange* dx);

    // The wrapper for `hwnd`: the registered one, or a new temporary; null
    // for a null handle.
    static CWnd* FromHandle(HWND hwnd);
    CWnd* GetDlgItem(int id) const;
    CWnd* SetFocus();
    // The current message passed to the previous procedure or DefWindowProcW.
    LRESULT Default();
    BOOL RemoveFromMap();
    // Exchanges data with the controls (DoDataExchange): towards them when
    // `save` is FALSE. FALSE when the exchange threw CDataExchangeException.
    BOOL UpdateData(BOOL save = TRUE);

    // Registers `wc` under the application's instance with the framework's
    // procedure, or fills it from the class already registered under its name.
    BOOL RegisterClass(WNDCLASSW& wc);
    HWND CreateEx(DWORD exStyle, LPCWSTR className, LPCWSTR windowName, DWORD style, int x, int y, int width,
                  int height, CWnd* parent, HMENU menu, LPVOID param = nullptr);
    // Makes this wrapper the one the thread's next window creation attaches.
    void HookCreation();

    BOOL OnWndMsg(UINT message, WPARAM wParam, LPARAM lParam, LRESULT* result);
    BOOL ReflectMessage(UINT message, WPARAM wParam, LPARAM lParam);

    static LRESULT StaticWindowProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam);
    static LRESULT CBTProc(int code, WPARAM wParam, LPARAM lParam);

    // The site of the ActiveX control this window hosts, or null. The
    // wrapper releases the site when it is destroyed or its window ends.
    CAXCtrl* GetCtrlSite() const { return m_pCtrlSite; }
    void SetCtrlSite(CAXCtrl* site) { m_pCtrlSite = site; }

    HWND GetHwnd() const { return m_hWnd; }
    operator HWND() const { return m_hWnd; }  // NOLINT: used where a handle is expected, by design.
    WNDPROC GetPrevWindowProc() const { return m_prevWindowProc; }
    bool IsTemporary() const { return m_isTemporary; }
    // One of the four z-order placement wrappers.
    bool IsPlacement() const
    {
        return this == &wndTop || this == &wndTopMost || this == &wndNoTopMost || this == &wndBottom;
    }
    const WNDCLASSW& GetClassRecord() const { return *m_pwc; }
    const CREATESTRUCTW& GetCreateRecord() const { return *m_pcs; }

    // The z-order placements as wrappers, for a placement's insert-after.
    static CWnd wndTop;
    static CWnd wndTopMost;
    static CWnd wndNoTopMost;
    static CWnd wndBottom;

protected:
    UINT m_nFlags = 0;
    HWND m_hWnd = nullptr;
    CAXCtrl* m_pCtrlSite = nullptr;

private:
    explicit CWnd(HWND placement);
    void AddToMap(HWND hwnd);
    void NoticeActivation(WPARAM wParam, LPARAM lParam);
    BOOL NotifyLookup(UINT message, LPARAM lParam, LRESULT* result);

    Shared<WNDCLASSW> m_pwc;
    Shared<CREATESTRUCTW> m_pcs;
    WNDPROC m_prevWindowProc = nullptr;
    bool m_isTemporary = false;
};

}  // namespace Casement
