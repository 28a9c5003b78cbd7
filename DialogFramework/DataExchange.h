#pragma once
// Data exchange: a dialog's DoDataExchange binds its member wrappers to the
// dialog's controls and moves text between members and edit fields.
//
// The control container: a template item whose class text is a class id
// ("{...}") names an ActiveX control. Preprocessing takes such items out of
// the template; at WM_INITDIALOG each control record of the dialog's
// initialisation data (RT_DLGINIT) is paired with the next such item, and a
// site (CAXCtrl) makes a host window for it and creates the control from
// the process's class table: it hands the control its site and persisted
// state, connects to its events, activates it in place and routes its
// events to the dialog's event map. A class nobody registered leaves its
// host window empty. Sites belong to their host window's wrapper, which
// releases them when it is destroyed or its window ends; the site then lets
// go of its control first. All on the dialog's thread.

#include "DialogFramework/Dialog.h"
#include "DialogFramework/String.h"

#include "Core/Common/Utility/Any.h"
#include "Platform/WinCompat/com/OleIdl.h"

#include <cstddef>
#include <deque>
#include <string>
#include <vector>

namespace Casement {

class CMemFile;

// Attaches `control` to the dialog's child `id`, unless the wrapper already
// has a window; a child without a window is passed over. Throws
// CDataExchangeException when the wrapper cannot attach the window.
void DDX_Control(CDataExchange* dx, int id, CWnd& control);

// Moves text between `text` and the dialog's child `id`: into `text` when the
// exchange saves, else to the control when the two differ.
void DDX_Text(CDataExchange* dx, int id, CString& text);

// One record of a dialog's initialisation data (RT_DLGINIT).
struct DlgInitRecord {
    WORD id;
    WORD message;
    const BYTE* data;  // `length` bytes inside the data read
    DWORD length;
    // For the control messages: the persisted state after the counted text
    // (the whole data when it is shorter than the count).
    const BYTE* state;
    DWORD stateLength;
};

// Whether `message` is one of the five records that create a control.
bool IsControlInitMessage(WORD message);

// Reads the records of `size` bytes of initialisation data up to a control id
// of 0 or the end of the data. False when a record's header or data runs past
// the size (the records read before it are kept).
bool ReadDialogInitData(const BYTE* data, size_t size, std::vector<DlgInitRecord>* records);

// The site of one hosted control and its host window: one object with five
// interfaces, the client site first (also its IUnknown). Its reference count
// is informational: Release never deletes it; its host window's wrapper does.
class CAXCtrl : public IOleClientSite,
                public IOleInPlaceSite,
                public IOleInPlaceFrame,
                public IOleControlSite,
                public IDispatch {
public:
    // Initialises OLE for the thread.
    CAXCtrl();
    // Unadvises the event connection, closes the control and takes its site
    // away, releases it, then deletes the host wrapper when the site made it.
    virtual ~CAXCtrl();
    CAXCtrl(const CAXCtrl&) = delete;
    CAXCtrl& operator=(const CAXCtrl&) = delete;

    // Makes the host window ("Casement Window", `style`, `rect` in the
    // parent's pixels) as the parent's child `id`; its WM_CREATE activates
    // the control. `state` (or null) is the control's persisted state, read
    // during the creation only. TRUE when the window exists.
    BOOL CreateControl(CWnd* parent, const RECT& rect, const CLSID& clsid, DWORD style, UINT id, CMemFile* state,
                       BOOL storage);
    // The host window's WM_CREATE: creates the control, once, gives it this
    // site and its state, connects to its events and activates it in place.
    // A class that cannot be instantiated leaves the host window empty.
    void ActivateControl();
    // The host window's WM_SIZE: the rectangle keeps its corner and takes
    // the new size, which the control gets through SetObjectRects.
    void ResizeControl(int width, int height);

    // IUnknown (every interface).
    HRESULT QueryInterface(REFIID iid, void** object) override;
    ULONG AddRef() override;
    ULONG Release() override;

    // IOleClientSite.
    HRESULT SaveObject() override { return E_NOTIMPL; }
    HRESULT GetMoniker(DWORD, DWORD, IMoniker**) override { return E_NOTIMPL; }
    HRESULT GetContainer(IOleContainer**) override { return E_NOINTERFACE; }
    HRESULT ShowObject() override;
    HRESULT OnShowWindow(BOOL) override { return S_OK; }
    HRESULT RequestNewObjectLayout() override { return E_NOTIMPL; }

    // IOleWindow (the in-place site and the frame).
    HRESULT GetWindow(HWND* window) override;
    HRESULT ContextSensitiveHelp(BOOL) override { return E_NOTIMPL; }

    // IOleInPlaceSite.
    HRESULT CanInPlaceActivate() override { return S_OK; }
    HRESULT OnInPlaceActivate() override { return S_OK; }
    HRESULT OnUIActivate() override { return S_OK; }
    HRESULT GetWindowContext(IOleInPlaceFrame** frame, IOleInPlaceUIWindow** document, LPRECT position,
                             LPRECT clip, OLEINPLACEFRAMEINFO* frameInfo) override;
    HRESULT Scroll(SIZE) override { return E_NOTIMPL; }
    HRESULT OnUIDeactivate(BOOL) override { return E_NOTIMPL; }
    HRESULT OnInPlaceDeactivate() override { return S_OK; }
    HRESULT DiscardUndoState() override { return E_NOTIMPL; }
    HRESULT DeactivateAndUndo() override { return E_NOTIMPL; }
    HRESULT OnPosRectChange(LPCRECT) override { return S_OK; }

    // IOleInPlaceUIWindow and IOleInPlaceFrame.
    HRESULT GetBorder(LPRECT) override { return E_NOTIMPL; }
    HRESULT RequestBorderSpace(LPCBORDERWIDTHS) override { return E_NOTIMPL; }
    HRESULT SetBorderSpace(LPCBORDERWIDTHS) override { return E_NOTIMPL; }
    HRESULT SetActiveObject(IOleInPlaceActiveObject*, LPCOLESTR) override { return E_NOTIMPL; }
    HRESULT InsertMenus(HMENU, OLEMENUGROUPWIDTHS*) override { return E_NOTIMPL; }
    HRESULT SetMenu(HMENU, HOLEMENU, HWND) override { return E_NOTIMPL; }
    HRESULT RemoveMenus(HMENU) override { return E_NOTIMPL; }
    HRESULT SetStatusText(LPCOLESTR text) override { return text ? S_OK : E_POINTER; }
    HRESULT EnableModeless(BOOL) override { return E_NOTIMPL; }
    HRESULT TranslateAccelerator(LPMSG, WORD) override { return S_OK; }

    // IOleControlSite.
    HRESULT OnControlInfoChanged() override { return E_NOTIMPL; }
    HRESULT LockInPlaceActive(BOOL) override { return E_NOTIMPL; }
    HRESULT GetExtendedControl(IDispatch** control) override;
    HRESULT TransformCoords(POINTL*, POINTF*, DWORD) override { return E_NOTIMPL; }
    HRESULT TranslateAccelerator(LPMSG, DWORD) override { return S_FALSE; }
    HRESULT OnFocus(BOOL) override { return E_NOTIMPL; }
    HRESULT ShowPropertyFrame() override { return E_NOTIMPL; }

    // IDispatch: events of the control.
    HRESULT GetTypeInfoCount(UINT*) override { return E_NOTIMPL; }
    HRESULT GetTypeInfo(UINT, LCID, ITypeInfo**) override { return E_NOTIMPL; }
    HRESULT GetIDsOfNames(REFIID, LPOLESTR*, UINT count, LCID, DISPID* ids) override;
    // Calls the event map's handler for `id` and this site's control with
    // the arguments converted to the entry's parameter types. No entry, an
    // unsupported parameter list or fewer arguments than parameters:
    // DISP_E_MEMBERNOTFOUND, nothing called. An argument that cannot be
    // converted throws _com_error with the conversion's result.
    HRESULT Invoke(DISPID id, REFIID iid, LCID locale, WORD flags, DISPPARAMS* parameters, VARIANT* result,
                   EXCEPINFO* exception, UINT* argumentError) override;
    // Data exchange bound the host window to `wrapper`: the site moves to it,
    // and a host wrapper the site made is deleted.
    void MoveToHost(CWnd* wrapper);
    // `wrapper` is being deleted by someone else: the site no longer owns it.
    void ForgetHost(const CWnd* wrapper);

    const CLSID& GetClassId() const { return m_clsid; }
    UINT GetControlId() const { return m_nID; }
    CWnd* GetParent() const { return m_pParent; }
    CWnd* GetHost() const { return m_pHost; }
    HWND GetContainerWindow() const { return m_hWndContainer; }
    BOOL OwnsHost() const { return m_bOwnsHost; }
    IUnknown* GetControl() const { return m_pControl; }
    const RECT& GetRect() const { return m_rect; }
    CMemFile* GetState() const { return m_pState; }
    BOOL IsStorage() const { return m_bStorage; }
    DWORD GetAdviseCookie() const { return m_dwCookie; }
    LONG GetRefCount() const { return m_refCount; }

private:
    CLSID m_clsid{};
    CMemFile* m_pState = nullptr;
    BOOL m_bStorage = FALSE;
    UINT m_nID = 0;
    CWnd* m_pParent = nullptr;
    CWnd* m_pHost = nullptr;
    HWND m_hWndContainer = nullptr;
    BOOL m_bOwnsHost = FALSE;
    IUnknown* m_pControl = nullptr;
    DWORD m_dwCookie = 0;
    RECT m_rect{};
    LONG m_refCount = 1;
    // The interface the event connection was made on (kept to unadvise).
    IID m_eventIid{};
};

// An event argument, already moved out of the caller's array into
// `argument`, converted in place to the parameter type `code` (a byte of an
// event entry's type string: a VARIANT type, 0x40 for by reference) and
// returned as a value: objects and the VARIANT copy stay owned by
// `argument`, which the caller clears after the call. Text is copied into
// `texts` (a deque keeps its elements in place) and the value holds a
// pointer to the copy's characters. A by-reference parameter holds the
// argument's pointer when the argument has exactly that by-reference type,
// else a null pointer of the parameter's type. Throws _com_error when the
// argument cannot be converted; an unknown code gives an empty value.
Any ConvertEventArgument(VARIANT* argument, BYTE code, std::deque<std::wstring>* texts);

}  // namespace Casement
