#pragma once
// Data exchange: a dialog's DoDataExchange binds its member wrappers to the
// dialog's controls and moves text between members and edit fields.
//
// The control container: a template item whose class text is a class id
// ("{...}") names an ActiveX control. Preprocessing takes such items out of
// the template; at WM_INITDIALOG each control record of the dialog's
// initialisation data (RT_DLGINIT) is paired with the next such item, and a
// site (CAXCtrl) makes a host window for it. This system has no component
// registry, so no class is ever instantiated: every host window stays empty.
// Sites belong to their host window's wrapper, which releases them when it
// is destroyed or its window ends. All on the dialog's thread.

#include "DialogFramework/Dialog.h"
#include "DialogFramework/String.h"

#include <cstddef>
#include <vector>

// A control object (never defined here: nothing makes one on this system).
struct IUnknown;

namespace Casement {

class CMemFile;

// Attaches `control` to the dialog's child `id`, unless the wrapper already
// has a window; a child without a window is passed over. Throws
// CDataExchangeException when the wrapper cannot attach the window.
void DDX_Control(CDataExchange* dx, int id, CWnd& control);

// Moves text between `text` and the dialog's child `id`: into `text` when the
// exchange saves, else to the control when the two differ.
void DDX_Text(CDataExchange* dx, int id, CString& text);

// The answer of CLSIDFromString for a text that is not a class id.
inline constexpr HRESULT CO_E_CLASSSTRING = static_cast<HRESULT>(0x800401F3u);

// Reads a class id written "{xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx}" (hex
// digits of either case): S_OK, or CO_E_CLASSSTRING with the null id.
HRESULT CLSIDFromString(LPCWSTR text, CLSID* clsid);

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

inline constexpr HRESULT REGDB_E_CLASSNOTREG = static_cast<HRESULT>(0x80040154u);
inline constexpr DWORD CLSCTX_INPROC_SERVER = 0x1;
inline constexpr DWORD CLSCTX_LOCAL_SERVER = 0x4;

// Instantiates a component class. There is no component registry on this
// system: every class answers REGDB_E_CLASSNOTREG with a null object.
HRESULT CoCreateInstance(const CLSID& clsid, IUnknown* outer, DWORD context, const IID& iid, void** object);

// The site of one hosted control and its host window.
class CAXCtrl {
public:
    CAXCtrl() = default;
    // Deletes the host wrapper when the site made it.
    virtual ~CAXCtrl();
    CAXCtrl(const CAXCtrl&) = delete;
    CAXCtrl& operator=(const CAXCtrl&) = delete;

    // Makes the host window ("Casement Window", `style`, `rect` in the
    // parent's pixels) as the parent's child `id`; its WM_CREATE activates
    // the control. `state` (or null) is the control's persisted state, read
    // during the creation only. TRUE when the window exists.
    BOOL CreateControl(CWnd* parent, const RECT& rect, const CLSID& clsid, DWORD style, UINT id, CMemFile* state,
                       BOOL storage);
    // The host window's WM_CREATE: creates the control, once. A class that
    // cannot be instantiated leaves the host window empty.
    void ActivateControl();
    // The host window's WM_SIZE: the rectangle keeps its corner and takes
    // the new size.
    void ResizeControl(int width, int height);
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
};

}  // namespace Casement
