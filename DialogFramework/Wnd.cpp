/*
 * Ties window handles to C++ wrappers and routes window messages to them. Creation and Attach both
 * enter the wrapper in the application's map before they set StaticWindowProc on the window, so
 * that procedure can find its wrapper by handle. A message then runs through WndProc,
 * WndProcDefault and OnWndMsg, which tries the child, the command or notification look-up, or the
 * class's message map; the rest goes to the replaced procedure or DefWindowProc. The thread's
 * record carries the wrapper awaiting creation to the CBT hook, and the current message to
 * Default.
 */
#include "DialogFramework/Wnd.h"

#include "DialogFramework/DataExchange.h"
#include "DialogFramework/MessageMap.h"

#include "Platform/WinCompat/ui/WinGdi.h"

#include <algorithm>
#include <cwchar>
#include <cwctype>
#include <utility>

namespace Casement {

namespace {

// Both numbers are shifted into the high word of a look-up code, so they must fit in 16 bits.
constexpr UINT kReflectedNotify = MSG_REFLECT_BASE + WM_NOTIFY;     // 0xBC4E
constexpr UINT kReflectedCommand = MSG_REFLECT_BASE + WM_COMMAND;   // 0xBD11
constexpr LPCWSTR kDefaultClassName = L"Casement Window";

// Compares four characters, the terminator included: "IME" matches, "IMEUI" fails at index 3. A
// shorter name fails at its own terminator, so nothing past the end is read.
bool IsImeClassName(const wchar_t* name)
{
    const wchar_t ime[] = L"ime";
    for (int i = 0; i < 4; ++i) {
        const wchar_t c = name[i];
        const wchar_t lower = (c >= L'A' && c <= L'Z') ? static_cast<wchar_t>(c - L'A' + L'a') : c;
        if (lower != ime[i]) return false;
    }
    return true;
}

// Saves the thread's current message and restores it on every way out.
class CurrentMessageScope {
public:
    // The member initialiser copies the whole message before the body overwrites four fields. The
    // time and point stay those of the enclosing message.
    CurrentMessageScope(MSG& current, HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam)
        : m_current(current), m_saved(current)
    {
        current.hwnd = hwnd;
        current.message = message;
        current.wParam = wParam;
        current.lParam = lParam;
    }
    ~CurrentMessageScope() { m_current = m_saved; }
    // A copy would write the saved message back a second time, at the wrong moment.
    CurrentMessageScope(const CurrentMessageScope&) = delete;
    CurrentMessageScope& operator=(const CurrentMessageScope&) = delete;

private:
    MSG& m_current;
    MSG m_saved;
};

}  // namespace

// These hold the values of HWND_TOP (0), HWND_TOPMOST (-1), HWND_NOTOPMOST (-2) and HWND_BOTTOM
// (1). Their constructor stores the value directly, without entering it in the map.
CWnd CWnd::wndTop(reinterpret_cast<HWND>(static_cast<intptr_t>(0)));
CWnd CWnd::wndTopMost(reinterpret_cast<HWND>(static_cast<intptr_t>(-1)));
CWnd CWnd::wndNoTopMost(reinterpret_cast<HWND>(static_cast<intptr_t>(-2)));
CWnd CWnd::wndBottom(reinterpret_cast<HWND>(static_cast<intptr_t>(1)));

// Both records start zeroed, and Create relies on that: a null class name, a zero style or a zero
// size there means "not set".
CWnd::CWnd() : m_pwc(new WNDCLASSW{}), m_pcs(new CREATESTRUCTW{}) {}

CWnd::CWnd(HWND placement) : CWnd() { m_hWnd = placement; }

CWnd::~CWnd()
{
    // A site that owns this wrapper must not delete it a second time.
    if (m_pCtrlSite) m_pCtrlSite->ForgetHost(this);
    // By now the derived part of the object is gone, so messages sent while the window is
    // destroyed reach CWnd's own virtual methods. A derived class whose handlers must see
    // WM_DESTROY has to have its window destroyed earlier.
    Destroy();
}

void CWnd::AddToMap(HWND hwnd)
{
    CWinApp* app = GetApp();
    std::lock_guard lock(app->m_mapLock);
    // A handle maps to one wrapper: a later registration replaces the earlier one, but the earlier
    // wrapper's own handle is not cleared here.
    const auto [entry, added] = app->m_mapHWND.emplace(hwnd, this);
    if (!added) entry->second = this;
    m_hWnd = hwnd;
}

BOOL CWnd::RemoveFromMap()
{
    CWinApp* app = GetApp();
    if (!app) return FALSE;
    std::lock_guard lock(app->m_mapLock);
    // Searches by wrapper and not by handle, because Destroy may already have cleared m_hWnd when
    // it calls this.
    for (auto it = app->m_mapHWND.begin(); it != app->m_mapHWND.end(); ++it)
        if (it->second == this) {
            app->m_mapHWND.erase(it);
            return TRUE;
        }
    return FALSE;
}

BOOL CWnd::Attach(HWND hwnd)
{
    CWinApp* app = GetApp();
    // Called for its effect: it makes the thread's record if this is the thread's first use of the
    // framework.
    app->GetTlsData();
    if (m_prevWindowProc) Detach();

    // A window taken from another wrapper keeps the procedure that wrapper
    // had replaced, so Detach can still give the window back its own.
    WNDPROC inherited = nullptr;
    if (CWnd* holder = app->GetCWndFromMap(hwnd); holder && holder != this) {
        inherited = holder->m_prevWindowProc;
        holder->RemoveFromMap();
        holder->m_hWnd = nullptr;
        holder->m_prevWindowProc = nullptr;
        holder->m_isTemporary = false;
    }
    // The map entry comes first, so the static procedure finds this wrapper from the moment it is
    // installed. PreSubclassWindow therefore runs with the handle set but the old procedure still
    // in place.
    AddToMap(hwnd);
    PreSubclassWindow();
    const auto previous = reinterpret_cast<WNDPROC>(
        ::SetWindowLongW(hwnd, GWL_WNDPROC, reinterpret_cast<LONG_PTR>(&CWnd::StaticWindowProc)));
    // Storing the static procedure as its own predecessor would make unhandled messages call it
    // without end. Example: wrapper A holds an edit control and has saved the edit procedure; when
    // B attaches, the call returns StaticWindowProc, so B takes the edit procedure from A.
    if (previous != &CWnd::StaticWindowProc)
        m_prevWindowProc = previous;
    else if (inherited)
        m_prevWindowProc = inherited;
    OnAttach();
    OnInitialUpdate();
    return TRUE;
}

BOOL CWnd::AttachDlgItem(UINT id, CWnd* parent)
{
    return Attach(::GetDlgItem(parent->GetHwnd(), static_cast<int>(id)));
}

HWND CWnd::Detach()
{
    ::SetWindowLongW(m_hWnd, GWL_WNDPROC, reinterpret_cast<LONG_PTR>(m_prevWindowProc));
    RemoveFromMap();
    const HWND hwnd = m_hWnd;
    m_hWnd = nullptr;
    m_prevWindowProc = nullptr;
    m_isTemporary = false;
    return hwnd;
}

void CWnd::Destroy()
{
    // Taken first, so the window's end does not release it again.
    CAXCtrl* site = std::exchange(m_pCtrlSite, nullptr);
    if (m_isTemporary) m_hWnd = nullptr;
    // The placement wrappers hold values no window has; they never ask the
    // layer, which may already be finalised when they are destroyed.
    if (m_hWnd && !IsPlacement() && ::IsWindow(m_hWnd)) ::DestroyWindow(m_hWnd);
    // The placement wrappers are static objects and may be destroyed when no application object is
    // left, hence the test.
    if (GetApp()) RemoveFromMap();
    m_hWnd = nullptr;
    m_prevWindowProc = nullptr;
    m_isTemporary = false;
    // Last: a site that owns this wrapper deletes it.
    delete site;
}

CWnd* CWnd::FromHandle(HWND hwnd)
{
    if (!hwnd) return nullptr;
    CWinApp* app = GetApp();
    if (CWnd* wnd = app->GetCWndFromMap(hwnd)) return wnd;

    // The temporary is registered, but the window's procedure is left alone. The thread's list
    // holds the lasting count, so the returned pointer is good only until that list is emptied and
    // must not be stored.
    Shared<CWnd> temporary(new CWnd);
    temporary->AddToMap(hwnd);
    temporary->m_isTemporary = true;
    app->GetTlsData()->tmpWnds.push_back(temporary);
    CWnd* wnd = app->GetCWndFromMap(hwnd);
    ::PostMessageW(hwnd, UWM_CLEANUPTEMPS, 0, 0);
    return wnd;
}

CWnd* CWnd::GetDlgItem(int id) const { return FromHandle(::GetDlgItem(m_hWnd, id)); }

// The result wraps the window that had the focus before, or is null if there was none.
CWnd* CWnd::SetFocus() { return FromHandle(::SetFocus(m_hWnd)); }

LRESULT CWnd::Default()
{
    // Meant for use inside a handler: the record then holds the message being handled, even after
    // nested sends, since each dispatch restores it on its way out.
    const MSG& current = GetApp()->GetTlsData()->msg;
    if (m_prevWindowProc)
        return ::CallWindowProcW(m_prevWindowProc, m_hWnd, current.message, current.wParam, current.lParam);
    return DefWindowProc(current.message, current.wParam, current.lParam);
}

LRESULT CWnd::DefWindowProc(UINT message, WPARAM wParam, LPARAM lParam)
{
    return ::DefWindowProcW(m_hWnd, message, wParam, lParam);
}

// ---- Creation -------------------------------------------------------------------------

void CWnd::PreRegisterClass(WNDCLASSW& wc)
{
    *m_pwc = wc;
    // An override can hand a filled record to this base version, which copies it and then forces
    // the procedure and instance. Create passes m_pwc itself, and then the copy changes nothing.
    m_pwc->lpfnWndProc = &CWnd::StaticWindowProc;
    m_pwc->hInstance = GetApp()->GetInstanceHandle();
}

void CWnd::PreCreate(CREATESTRUCTW& cs)
{
    *m_pcs = cs;
    m_pcs->hInstance = GetApp()->GetInstanceHandle();
}

BOOL CWnd::RegisterClass(WNDCLASSW& wc)
{
    const HINSTANCE instance = GetApp()->GetInstanceHandle();
    WNDCLASSW found{};
    // The first registration of a name wins: a later caller's brush, cursor and style are
    // overwritten by those of the existing class.
    if (::GetClassInfoW(instance, wc.lpszClassName, &found)) {
        wc = found;
        return TRUE;
    }
    wc.hInstance = instance;
    wc.lpfnWndProc = &CWnd::StaticWindowProc;
    if (!::RegisterClassW(&wc)) throw CWinException(L"Failed to register window class");
    return TRUE;
}

HWND CWnd::Create(CWnd* parent)
{
    PreRegisterClass(*m_pwc);
    // Registering the program's class here makes CreateEx find it by name, instead of registering
    // that name with its own white brush and arrow cursor.
    if (m_pwc->lpszClassName) {
        RegisterClass(*m_pwc);
        m_pcs->lpszClass = m_pwc->lpszClassName;
    }
    // Runs after the class name is copied in, so an override of PreCreate can still choose another
    // class.
    PreCreate(*m_pcs);
    if (!m_pcs->lpszClass) m_pcs->lpszClass = kDefaultClassName;

    const HWND parentHandle = parent ? parent->GetHwnd() : m_pcs->hwndParent;
    DWORD style = static_cast<DWORD>(m_pcs->style);
    // The argument decides, not the record: a parent named only in m_pcs gets the overlapped style
    // here, not the child one.
    if (style == 0) style = parent ? (WS_CHILD | WS_VISIBLE) : (WS_OVERLAPPEDWINDOW | WS_VISIBLE);
    int x = CW_USEDEFAULT, y = CW_USEDEFAULT, width = CW_USEDEFAULT, height = CW_USEDEFAULT;
    // Position counts only together with a size. With x = 10 and cx = cy = 0 all four values stay
    // CW_USEDEFAULT; with cx = 300 and cy = 0 the record is used as it stands, height 0 included.
    if (m_pcs->cx != 0 || m_pcs->cy != 0) {
        x = m_pcs->x;
        y = m_pcs->y;
        width = m_pcs->cx;
        height = m_pcs->cy;
    }
    CWnd* parentWrapper = parent ? parent : FromHandle(parentHandle);
    return CreateEx(m_pcs->dwExStyle, m_pcs->lpszClass, m_pcs->lpszName, style, x, y, width, height, parentWrapper,
                    m_pcs->hMenu, m_pcs->lpCreateParams);
}

HWND CWnd::CreateEx(DWORD exStyle, LPCWSTR className, LPCWSTR windowName, DWORD style, int x, int y, int width,
                    int height, CWnd* parent, HMENU menu, LPVOID param)
{
    // The buffer is zeroed and at most 255 characters are copied, so the name stays terminated. A
    // null or empty name, or an atom, falls back to the default class.
    WCHAR name[256] = {};
    if (className && !IS_INTRESOURCE(className) && className[0] != 0)
        std::wcsncpy(name, className, 255);
    else
        std::wcsncpy(name, kDefaultClassName, 255);

    WNDCLASSW wc{};
    wc.lpszClassName = name;
    wc.hbrBackground = static_cast<HBRUSH>(::GetStockObject(WHITE_BRUSH));
    wc.hCursor = ::LoadCursorW(nullptr, IDC_ARROW);
    // Done before the hook is set, because it can throw, and a hook left behind would attach this
    // wrapper to some later window.
    RegisterClass(wc);

    HookCreation();
    CWinApp* app = GetApp();
    const HWND created = ::CreateWindowExW(exStyle, name, windowName, style, x, y, width, height,
                                           parent ? parent->GetHwnd() : nullptr, menu, app->GetInstanceHandle(), param);
    // Keep the failure's last error for the exception, whatever the clean-up does.
    const DWORD error = ::GetLastError();
    // The hook normally removes itself during the creation. This covers a call that failed before
    // reaching it, so no later window on this thread is taken for this wrapper.
    TLSData* data = app->GetTlsData();
    if (data->hCBTHook) {
        ::UnhookWindowsHookEx(data->hCBTHook);
        data->hCBTHook = nullptr;
    }
    data->pWndCreate = nullptr;

    if (!created) {
        // A window that failed after the hook attached it is gone: the
        // wrapper lets go of its handle.
        if (m_hWnd && !::IsWindow(m_hWnd)) {
            RemoveFromMap();
            m_hWnd = nullptr;
            m_prevWindowProc = nullptr;
        }
        ::SetLastError(error);
        throw CWinException(L"Failed to Create Window");
    }
    OnInitialUpdate();
    return m_hWnd;
}

void CWnd::HookCreation()
{
    TLSData* data = GetApp()->GetTlsData();
    // Already pending, so there is nothing to do. A different wrapper replaces the pending one but
    // reuses the hook that is in place.
    if (data->pWndCreate == this) return;
    if (!data->hCBTHook) {
        data->hCBTHook = ::SetWindowsHookExW(WH_CBT, &CWnd::CBTProc, nullptr, ::GetCurrentThreadId());
        if (!data->hCBTHook) throw CWinException(L"Failed to Hook Window Create");
    }
    data->pWndCreate = this;
}

LRESULT CWnd::CBTProc(int code, WPARAM wParam, LPARAM lParam)
{
    TLSData* data = GetApp()->GetTlsData();
    // HCBT_CREATEWND comes before the window gets its first creation message, so a wrapper
    // attached here also sees WM_NCCREATE and WM_CREATE.
    if (code != HCBT_CREATEWND) return ::CallNextHookEx(data->hCBTHook, code, wParam, lParam);

    const HWND hwnd = reinterpret_cast<HWND>(wParam);
    const CREATESTRUCTW* cs = reinterpret_cast<CBT_CREATEWNDW*>(lParam)->lpcs;
    CWnd* pending = data->pWndCreate;
    if (pending || !(static_cast<DWORD>(cs->style) & WS_CHILD)) {
        const bool imeStyle = (::GetClassLongW(hwnd, GCL_STYLE) & CS_IME) != 0;
        // Five characters are enough for the test: a longer atom name is cut to four and a
        // terminator, and its fourth character then differs from the terminator of "ime".
        WCHAR atomName[5] = {};
        const wchar_t* className = cs->lpszClass;
        if (className && IS_INTRESOURCE(className)) {
            ::GlobalGetAtomNameW(static_cast<ATOM>(reinterpret_cast<uintptr_t>(className)), atomName, 5);
            className = atomName;
        }
        const bool imeName = className && IsImeClassName(className);
        if (!imeStyle && !imeName && pending) {
            pending->AddToMap(hwnd);
            pending->PreSubclassWindow();
            const auto previous = reinterpret_cast<WNDPROC>(
                ::SetWindowLongW(hwnd, GWL_WNDPROC, reinterpret_cast<LONG_PTR>(&CWnd::StaticWindowProc)));
            // For a class registered with the framework's procedure there is no predecessor, and
            // unhandled messages go to DefWindowProc. For a class such as a system control, its
            // own procedure is kept.
            if (previous != &CWnd::StaticWindowProc) pending->m_prevWindowProc = previous;
            // Cleared at once, so that windows created from this window's own WM_CREATE handler
            // are not attached to the same wrapper.
            data->pWndCreate = nullptr;
        }
    }
    const LRESULT result = ::CallNextHookEx(data->hCBTHook, code, wParam, lParam);
    if (data->hCBTHook) ::UnhookWindowsHookEx(data->hCBTHook);
    data->hCBTHook = nullptr;
    return result;
}

void CWnd::OnInitialUpdate() {}
void CWnd::OnAttach() {}
void CWnd::OnMenuUpdate(UINT) {}
void CWnd::PreSubclassWindow() {}
void CWnd::DrawItem(DRAWITEMSTRUCT*) {}
void CWnd::DoDataExchange(CDataExchange*) {}
BOOL CWnd::PreTranslateMessage(MSG*) { return FALSE; }

// ---- Dispatch -------------------------------------------------------------------------

LRESULT CWnd::StaticWindowProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam)
{
    CWinApp* app = GetApp();
    CWnd* wnd = app ? app->GetCWndFromMap(hwnd) : nullptr;
    // A window without a live wrapper, or one that outlasts the application object, still gets
    // default handling.
    if (!wnd || !wnd->m_hWnd) return ::DefWindowProcW(hwnd, message, wParam, lParam);

    // The scope refers to the thread's record and not to the wrapper, so it can restore the
    // message even if the handler deleted the wrapper.
    CurrentMessageScope scope(app->GetTlsData()->msg, hwnd, message, wParam, lParam);
    try {
        return wnd->WndProc(message, wParam, lParam);
    } catch (...) {
        // Returning -1 makes the creation fail. After a failed paint the window is validated,
        // since an update region left in place would bring WM_PAINT back again and again.
        if (message == WM_CREATE) return -1;
        if (message == WM_PAINT) ::ValidateRect(hwnd, nullptr);
        return 0;
    }
}

LRESULT CWnd::WndProc(UINT message, WPARAM wParam, LPARAM lParam) { return WndProcDefault(message, wParam, lParam); }

LRESULT CWnd::WndProcDefault(UINT message, WPARAM wParam, LPARAM lParam)
{
    LRESULT result = 0;
    if (OnWndMsg(message, wParam, lParam, &result)) return result;
    if (m_prevWindowProc) return ::CallWindowProcW(m_prevWindowProc, m_hWnd, message, wParam, lParam);
    return DefWindowProc(message, wParam, lParam);
}

BOOL CWnd::OnWndMsg(UINT message, WPARAM wParam, LPARAM lParam, LRESULT* result)
{
    *result = 0;
    CWinApp* app = GetApp();
    switch (message) {
    case WM_CREATE:
        // Breaking here, and not returning, lets the class's message map still handle WM_CREATE
        // after the control is activated.
        if (m_pCtrlSite) m_pCtrlSite->ActivateControl();
        break;
    case WM_SIZE:
        if (m_pCtrlSite) m_pCtrlSite->ResizeControl(LOWORD(lParam), HIWORD(lParam));
        break;
    case WM_NCDESTROY:
        if (m_pCtrlSite) {
            // A host window ending with its dialog: the window's own end runs,
            // then the wrapper lets go of the window and releases the site,
            // which may delete this wrapper. Nothing touches it afterwards.
            *result = m_prevWindowProc ? ::CallWindowProcW(m_prevWindowProc, m_hWnd, message, wParam, lParam)
                                       : DefWindowProc(message, wParam, lParam);
            // Cleared before Destroy, which would otherwise call DestroyWindow on a window already
            // in its last message.
            m_hWnd = nullptr;
            Destroy();
            return TRUE;
        }
        break;
    case WM_ACTIVATE:
        NoticeActivation(wParam, lParam);
        break;
    case WM_DRAWITEM:
    case WM_MEASUREITEM:
    case WM_DELETEITEM:
    case WM_VKEYTOITEM:
    case WM_CHARTOITEM:
    case WM_COMPAREITEM:
    case WM_HSCROLL:
    case WM_VSCROLL:
    case WM_PARENTNOTIFY:
        // A zero answer from the child leaves the message to this window's own map.
        if (ReflectMessage(message, wParam, lParam)) return TRUE;
        break;
    case WM_NOTIFY: {
        const auto* header = reinterpret_cast<const NMHDR*>(lParam);
        WCHAR className[256] = {};
        ::GetClassNameW(m_hWnd, className, 256);
        if (std::wcscmp(className, L"ReBarWindow32") != 0) {
            CWnd* child = app->GetCWndFromMap(header->hwndFrom);
            // An unwrapped sender is tried through its parent, for instance a control nested in a
            // wrapped one. For an unwrapped direct child, that parent is this window itself.
            if (!child) child = app->GetCWndFromMap(::GetParent(header->hwndFrom));
            if (child && child->OnNotifyReflect(wParam, lParam, result)) return TRUE;
        }
        // Returns without searching the message map for WM_NOTIFY itself; handlers are found by
        // control id and notification code. If none is found, the previous procedure gets the
        // message.
        return OnNotify(wParam, lParam, result);
    }
    case WM_COMMAND:
        // The control is asked first through its wrapper, and only a zero answer passes the
        // command on to this window.
        if (CWnd* control = app->GetCWndFromMap(reinterpret_cast<HWND>(lParam))) {
            *result = control->OnCommand(wParam, lParam);
            if (*result) return TRUE;
        }
        *result = OnCommand(wParam, lParam);
        if (*result) return TRUE;
        break;
    case UWM_UPDATECOMMAND:
        OnMenuUpdate(static_cast<UINT>(wParam));
        break;
    case UWM_CLEANUPTEMPS: {
        auto& temporaries = app->GetTlsData()->tmpWnds;
        std::vector<Shared<CWnd>> taken;
        taken.swap(temporaries);
        break;
    }
    default:
        break;
    }
    return SearchMessageMap(this, message, wParam, lParam, result);
}

BOOL CWnd::ReflectMessage(UINT message, WPARAM wParam, LPARAM lParam)
{
    HWND control = nullptr;
    switch (message) {
    case WM_DRAWITEM:
        control = reinterpret_cast<const DRAWITEMSTRUCT*>(lParam)->hwndItem;
        break;
    case WM_COMPAREITEM:
        control = reinterpret_cast<const COMPAREITEMSTRUCT*>(lParam)->hwndItem;
        break;
    case WM_MEASUREITEM:
        // This record carries no window handle, so the control is found by its id.
        control = ::GetDlgItem(m_hWnd, static_cast<int>(reinterpret_cast<const MEASUREITEMSTRUCT*>(lParam)->CtlID));
        break;
    case WM_DELETEITEM:
        control = reinterpret_cast<const DELETEITEMSTRUCT*>(lParam)->hwndItem;
        break;
    case WM_VKEYTOITEM:
    case WM_CHARTOITEM:
    case WM_HSCROLL:
    case WM_VSCROLL:
        control = reinterpret_cast<HWND>(lParam);
        break;
    case WM_PARENTNOTIFY:
        // Just these two events carry the child's handle in lParam; for mouse events it holds
        // coordinates and must not be used as a handle.
        if (LOWORD(wParam) == WM_CREATE || LOWORD(wParam) == WM_DESTROY) control = reinterpret_cast<HWND>(lParam);
        break;
    default:
        break;
    }
    if (!control) return FALSE;
    CWnd* child = GetApp()->GetCWndFromMap(control);
    if (!child) return FALSE;
    // Goes straight to WndProcDefault, so a child's WndProc override does not see reflected
    // messages. WM_HSCROLL, 0x0114, arrives as 0xBD14.
    return static_cast<BOOL>(child->WndProcDefault(MSG_REFLECT_BASE + message, wParam, lParam));
}

BOOL CWnd::OnCommand(WPARAM wParam, LPARAM lParam)
{
    // The lParam names this very window when the parent has passed the control its own command.
    // Example: notification 0x0300 is looked up as id 0, code 0xBD110300 at the control, and under
    // the control's id with 0x01110300 at the parent. The null test keeps menu commands, whose
    // lParam is 0, from matching a wrapper without a window.
    if (reinterpret_cast<HWND>(lParam) == m_hWnd && m_hWnd)
        return OnCmdMsg(0, (kReflectedCommand << 16) | HIWORD(wParam), nullptr);
    return OnCmdMsg(LOWORD(wParam), (WM_COMMAND << 16) | HIWORD(wParam), nullptr);
}

BOOL CWnd::OnCmdMsg(UINT id, UINT code, void* extra) { return SearchCommandMap(this, id, code, extra); }

// A notification's look-up: the source control's id, the message (WM_NOTIFY
// or its reflected number) with the notification code, and the pair
// {result pointer, NMHDR pointer} as the extra argument.
BOOL CWnd::NotifyLookup(UINT message, LPARAM lParam, LRESULT* result)
{
    const auto* header = reinterpret_cast<const NMHDR*>(lParam);
    struct {
        LRESULT* result;
        const NMHDR* header;
    } pair{result, header};
    const UINT id = static_cast<UINT>(::GetDlgCtrlID(header->hwndFrom));
    // Notification codes are often negative, so just the low word is kept: -2 under WM_NOTIFY
    // gives 0x004EFFFE. The pair lives on this stack frame, and a handler must not keep its
    // address.
    return OnCmdMsg(id, (message << 16) | LOWORD(header->code), &pair) ? 1 : 0;
}

BOOL CWnd::OnNotify(WPARAM, LPARAM lParam, LRESULT* result) { return NotifyLookup(WM_NOTIFY, lParam, result); }

BOOL CWnd::OnNotifyReflect(WPARAM, LPARAM lParam, LRESULT* result)
{
    return NotifyLookup(kReflectedNotify, lParam, result);
}

void CWnd::NoticeActivation(WPARAM wParam, LPARAM lParam)
{
    // Climbs through parents, and through owners where a window that is not a child has no parent,
    // until neither is left. Windows without a wrapper get temporary ones on the way.
    auto topLevelOf = [](HWND start) -> HWND {
        HWND hwnd = start;
        for (;;) {
            CWnd* wnd = FromHandle(hwnd);
            HWND next = ::GetParent(wnd->GetHwnd());
            if (!next && !(::GetWindowLongW(hwnd, GWL_STYLE) & WS_CHILD)) next = ::GetWindow(hwnd, GW_OWNER);
            if (!next) return hwnd;
            hwnd = next;
        }
    };
    if (::GetWindowLongW(m_hWnd, GWL_STYLE) & WS_CHILD) return;
    const HWND top = topLevelOf(m_hWnd);
    if (!top) return;
    const HWND other = reinterpret_cast<HWND>(lParam);
    // Activation moving inside one family, such as from a main window to a dialog it owns, ends at
    // the same top window and sends no notice.
    if (other && ::IsWindow(other) && topLevelOf(other) == top) return;
    // The array is on the stack, which works because SendMessageW returns only after the receiver
    // is done; the receiver must copy what it needs.
    HWND pair[2] = {m_hWnd, other};
    ::SendMessageW(top, UWM_ACTIVATENOTICE, wParam, reinterpret_cast<LPARAM>(pair));
}

// ---- Placement and icons --------------------------------------------------------------

BOOL CWnd::CenterWindow()
{
    RECT window{};
    ::GetWindowRect(m_hWnd, &window);
    RECT work{};
    ::SystemParametersInfoW(SPI_GETWORKAREA, 0, &work, 0);

    // Just a wrapped parent counts as the reference; otherwise the window is centred in the work
    // area.
    CWnd* parent = GetApp()->GetCWndFromMap(::GetParent(m_hWnd));
    RECT reference = work;
    if (parent) ::GetWindowRect(parent->GetHwnd(), &reference);

    // The layer always has the monitor calls.
    MONITORINFO info{};
    info.cbSize = sizeof(info);
    if (::GetMonitorInfoW(::MonitorFromWindow(m_hWnd, MONITOR_DEFAULTTONEAREST), &info)) {
        work = info.rcWork;
        if (!parent) reference = work;
    }
    ::IntersectRect(&reference, &reference, &work);

    const int width = window.right - window.left;
    const int height = window.bottom - window.top;
    // Example: a 200 by 100 window over a reference of 0,0 to 1000,800 goes to x = 400, y = 350.
    int x = reference.left + ((reference.right - reference.left) - width) / 2;
    int y = reference.top + ((reference.bottom - reference.top) - height) / 2;
    x = std::max<int>(x, work.left);
    y = std::max<int>(y, work.top);
    // These limits come last, so the right and bottom edges win when the window is too large. With
    // a work area from 0 to 1000 and a width of 1200, x goes from -100 to 0 and then to -200.
    x = std::min<int>(x, work.right - width);
    y = std::min<int>(y, work.bottom - height);
    return ::SetWindowPos(m_hWnd, nullptr, x, y, 0, 0, SWP_NOSIZE);
}

HICON CWnd::SetIconLarge(int id)
{
    const HICON icon = static_cast<HICON>(::LoadImageW(GetApp()->GetResourceHandle(),
                                                       MAKEINTRESOURCEW(static_cast<WORD>(id)), IMAGE_ICON,
                                                       ::GetSystemMetrics(SM_CXICON), ::GetSystemMetrics(SM_CYICON), 0));
    // The icon is loaded without LR_SHARED and the window does not take ownership, so the caller
    // must keep it while it is in use and destroy it afterwards. If loading fails, the window
    // keeps its present icon and null is returned.
    if (icon) ::SendMessageW(m_hWnd, WM_SETICON, ICON_BIG, reinterpret_cast<LPARAM>(icon));
    return icon;
}

HICON CWnd::SetIconSmall(int id)
{
    const HICON icon = static_cast<HICON>(::LoadImageW(GetApp()->GetResourceHandle(),
                                                       MAKEINTRESOURCEW(static_cast<WORD>(id)), IMAGE_ICON,
                                                       ::GetSystemMetrics(SM_CXSMICON),
                                                       ::GetSystemMetrics(SM_CYSMICON), 0));
    // The ownership rule is the same as for the large icon.
    if (icon) ::SendMessageW(m_hWnd, WM_SETICON, ICON_SMALL, reinterpret_cast<LPARAM>(icon));
    return icon;
}

}  // namespace Casement
