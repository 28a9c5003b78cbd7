/*
 * Serves an in-process COM class whose objects log what a container does to them. The class
 * factory makes a Record for each control, keeps it in a process-wide list and shares it with the
 * control, so a test holding the list can follow the control and still read its record afterwards.
 * Load fills the record's state, DoVerb turns that state into the title of a child window, and the
 * window procedure paints the title, so state must be loaded before activation to be seen. Events
 * take a separate path: Advise stores one sink and Fire calls it, which fails until a sink is
 * advised.
 */
#include "Testing/TestControl/TestControl.h"

#include "Platform/WinCompat/ui/WinGdi.h"
#include "Platform/WinCompat/ui/WinUser.h"

#include <cstdio>

namespace testcontrol {

namespace {

constexpr DWORD kCookie = 1;
constexpr wchar_t kWindowClass[] = L"QV Test Control";

// The list is a function-local static, built on first use, and is the one store behind the
// factory, Records and Reset.
std::vector<std::shared_ptr<Record>>& AllRecords()
{
    static std::vector<std::shared_ptr<Record>> records;
    return records;
}

// Needs no pointer to the control: the text comes from the window's title, which DoVerb sets on
// creation. At most 255 characters are drawn, as the buffer's last place holds the terminator.
LRESULT PaintProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam)
{
    if (message != WM_PAINT) return DefWindowProcW(hwnd, message, wParam, lParam);
    PAINTSTRUCT paint{};
    HDC dc = BeginPaint(hwnd, &paint);
    RECT client{};
    GetClientRect(hwnd, &client);
    HBRUSH brush = CreateSolidBrush(kColour);
    FillRect(dc, &client, brush);
    DeleteObject(brush);
    WCHAR text[256] = {};
    GetWindowTextW(hwnd, text, 256);
    SetBkMode(dc, TRANSPARENT);
    SetTextColor(dc, 0);
    DrawTextW(dc, text, -1, &client, DT_LEFT | DT_TOP | DT_SINGLELINE);
    EndPaint(hwnd, &paint);
    return 0;
}

void RegisterWindowClass()
{
    // The static initializer runs once per process, since registering the same class name again
    // would fail. A failed registration surfaces later, when CreateWindowExW returns null and
    // DoVerb gives E_FAIL.
    static const bool registered = [] {
        WNDCLASSW wc{};
        wc.lpfnWndProc = &PaintProc;
        wc.lpszClassName = kWindowClass;
        return RegisterClassW(&wc) != 0;
    }();
    (void)registered;
}

std::wstring Widen(const std::string& text)
{
    // The state is ASCII in the tests; other bytes pass as their values.
    return std::wstring(text.begin(), text.end());
}

std::string RectText(const RECT& r)
{
    // Four 32-bit numbers of up to 11 characters, three spaces and the terminator need 48 bytes,
    // so 80 never truncates.
    char buffer[80];
    std::snprintf(buffer, sizeof buffer, "%d %d %d %d", static_cast<int>(r.left), static_cast<int>(r.top),
                  static_cast<int>(r.right), static_cast<int>(r.bottom));
    return buffer;
}

class Factory : public IClassFactory {
public:
    HRESULT QueryInterface(REFIID iid, void** object) override
    {
        if (!object) return E_POINTER;
        *object = (iid == IID_IUnknown || iid == IID_IClassFactory) ? this : nullptr;
        return *object ? S_OK : E_NOINTERFACE;
    }
    // The factory is a static object in Register, so its counts are constants and nothing deletes
    // it; QueryInterface can therefore hand out the pointer without counting.
    ULONG AddRef() override { return 2; }
    ULONG Release() override { return 1; }
    HRESULT CreateInstance(IUnknown* outer, REFIID iid, void** object) override
    {
        if (!object) return E_POINTER;
        *object = nullptr;
        if (outer) return CLASS_E_NOAGGREGATION;
        auto record = std::make_shared<Record>();
        // The record is listed before the interface request, so an object refused for its
        // interface still leaves a record, with a null control.
        AllRecords().push_back(record);
        auto* control = new TestControl(record);
        const HRESULT hr = control->QueryInterface(iid, object);
        // Drops the creator's reference. The count goes 1, 2 with a successful QueryInterface,
        // then back to 1 for the caller; after a failed one it goes from 1 to 0 and the control is
        // deleted here.
        control->Release();
        return hr;
    }
    HRESULT LockServer(BOOL) override { return S_OK; }
};

}  // namespace

DWORD Register(const CLSID& clsid)
{
    static Factory factory;
    DWORD cookie = 0;
    CoRegisterClassObject(clsid, &factory, CLSCTX_INPROC_SERVER, REGCLS_MULTIPLEUSE, &cookie);
    return cookie;
}

void Revoke(DWORD cookie) { CoRevokeClassObject(cookie); }

const std::vector<std::shared_ptr<Record>>& Records() { return AllRecords(); }

void Reset() { AllRecords().clear(); }

TestControl::TestControl(std::shared_ptr<Record> record) : m_record(std::move(record)) { m_record->control = this; }

TestControl::~TestControl()
{
    // The container's window takes its children with it when destroyed, so the handle may already
    // be dead; IsWindow tests for that.
    if (m_window && IsWindow(m_window)) DestroyWindow(m_window);
    if (m_sink) m_sink->Release();
    if (m_site) m_site->Release();
    m_record->window = nullptr;
    m_record->control = nullptr;
}

HRESULT TestControl::Fire(DISPID id, VARIANT* arguments, UINT count)
{
    if (!m_sink) return CONNECT_E_NOCONNECTION;
    // All arguments are positional: no named-argument IDs and a named count of 0.
    DISPPARAMS parameters{arguments, nullptr, count, 0};
    return m_sink->Invoke(id, IID_NULL, 0, DISPATCH_METHOD, &parameters, nullptr, nullptr, nullptr);
}

HRESULT TestControl::QueryInterface(REFIID iid, void** object)
{
    if (!object) return E_POINTER;
    IUnknown* found = nullptr;
    // Every base has its own IUnknown, so the casts pick the right subobject. IUnknown is always
    // answered through IOleObject because COM compares that pointer to decide whether two
    // interfaces belong to one object.
    if (iid == IID_IUnknown || iid == IID_IOleObject) found = static_cast<IOleObject*>(this);
    else if (iid == IID_IOleInPlaceObject || iid == IID_IOleWindow) found = static_cast<IOleInPlaceObject*>(this);
    else if (iid == IID_IPersistStreamInit || iid == IID_IPersist) found = static_cast<IPersistStreamInit*>(this);
    else if (iid == IID_IProvideClassInfo2 || iid == IID_IProvideClassInfo) found = static_cast<IProvideClassInfo2*>(this);
    else if (iid == IID_IConnectionPointContainer) found = static_cast<IConnectionPointContainer*>(this);
    else if (iid == IID_IConnectionPoint) found = static_cast<IConnectionPoint*>(this);
    *object = found;
    if (!found) return E_NOINTERFACE;
    AddRef();
    return S_OK;
}

ULONG TestControl::AddRef() { return ++m_count; }

ULONG TestControl::Release()
{
    // The count is copied first because the member is gone after the delete.
    const ULONG count = --m_count;
    if (count == 0) delete this;
    return count;
}

HRESULT TestControl::SetClientSite(IOleClientSite* site)
{
    Note(site ? "SetClientSite" : "SetClientSite null");
    // The new site is counted before the old one is released, so passing the current site again
    // cannot drop its last reference.
    if (site) site->AddRef();
    if (m_site) m_site->Release();
    m_site = site;
    return S_OK;
}

HRESULT TestControl::GetClientSite(IOleClientSite** site)
{
    if (!site) return E_POINTER;
    *site = m_site;
    if (m_site) m_site->AddRef();
    return S_OK;
}

HRESULT TestControl::Close(DWORD)
{
    Note("Close");
    InPlaceDeactivate();
    return S_OK;
}

HRESULT TestControl::DoVerb(LONG verb, LPMSG, IOleClientSite* site, LONG, HWND parent, LPCRECT position)
{
    // A call with a rectangle from (10, 20) to (110, 70) and no parent is logged as "DoVerb -5 10
    // 20 110 70 no window".
    Note("DoVerb " + std::to_string(verb) + " " + (position ? RectText(*position) : std::string("null")) +
         (parent ? "" : " no window"));
    // Other verbs, a repeated activation and a missing site are logged and succeed without effect.
    if (verb != OLEIVERB_INPLACEACTIVATE || m_window || !site) return S_OK;
    void* found = nullptr;
    if (FAILED(site->QueryInterface(IID_IOleInPlaceSite, &found)) || !found) return E_FAIL;
    auto* inPlace = static_cast<IOleInPlaceSite*>(found);
    HRESULT hr = inPlace->CanInPlaceActivate();
    HWND container = nullptr;
    // Each step runs only if the last gave exactly S_OK; a site refuses activation with S_FALSE,
    // which SUCCEEDED would accept.
    if (hr == S_OK) hr = inPlace->OnInPlaceActivate();
    if (hr == S_OK) hr = inPlace->GetWindow(&container);
    IOleInPlaceFrame* frame = nullptr;
    IOleInPlaceUIWindow* document = nullptr;
    RECT area{}, clip{};
    OLEINPLACEFRAMEINFO info{};
    if (hr == S_OK) hr = inPlace->GetWindowContext(&frame, &document, &area, &clip, &info);
    // GetWindowContext hands over counted references. They and the site are released before the
    // result is tested, so failing paths release them too.
    if (frame) frame->Release();
    if (document) document->Release();
    inPlace->Release();
    if (hr != S_OK) return E_FAIL;
    RegisterWindowClass();
    m_window = CreateWindowExW(0, kWindowClass, Widen(m_record->state).c_str(), WS_CHILD | WS_VISIBLE, area.left,
                               area.top, area.right - area.left, area.bottom - area.top, container, nullptr, nullptr,
                               nullptr);
    m_record->window = m_window;
    return m_window ? S_OK : E_FAIL;
}

HRESULT TestControl::GetUserClassID(CLSID* clsid)
{
    if (!clsid) return E_POINTER;
    *clsid = CLSID_TestControl;
    return S_OK;
}

HRESULT TestControl::Unadvise(DWORD cookie)
{
    // This one method overrides Unadvise of both IOleObject and IConnectionPoint. Only the
    // connection point's Advise hands out a cookie, so the cookie always means the event sink.
    Note("Unadvise");
    if (cookie != kCookie || !m_sink) return CONNECT_E_NOCONNECTION;
    m_sink->Release();
    m_sink = nullptr;
    return S_OK;
}

HRESULT TestControl::GetMiscStatus(DWORD, DWORD* status)
{
    if (!status) return E_POINTER;
    *status = 0;
    return S_OK;
}

HRESULT TestControl::GetWindow(HWND* window)
{
    if (!window) return E_POINTER;
    *window = m_window;
    return m_window ? S_OK : E_FAIL;
}

HRESULT TestControl::InPlaceDeactivate()
{
    if (m_window && IsWindow(m_window)) DestroyWindow(m_window);
    // Clearing the handle makes a second call harmless and lets a later DoVerb create a new
    // window.
    m_window = nullptr;
    m_record->window = nullptr;
    return S_OK;
}

HRESULT TestControl::SetObjectRects(LPCRECT position, LPCRECT)
{
    if (!position) return E_POINTER;
    Note("SetObjectRects " + RectText(*position));
    m_record->objectRects = *position;
    // The window stays at the container's corner and takes the new size.
    if (m_window) MoveWindow(m_window, 0, 0, position->right - position->left, position->bottom - position->top, TRUE);
    return S_OK;
}

HRESULT TestControl::Load(IStream* stream)
{
    Note("Load");
    if (!stream) return E_POINTER;
    std::string state;
    char buffer[64];
    for (;;) {
        ULONG read = 0;
        // A read at the end of a stream may still report success, so a zero count also ends the
        // loop: 100 bytes arrive as 64, 36, then 0.
        if (FAILED(stream->Read(buffer, sizeof buffer, &read)) || read == 0) break;
        state.append(buffer, read);
    }
    m_record->state = state;
    return S_OK;
}

HRESULT TestControl::InitNew()
{
    Note("InitNew");
    return S_OK;
}

HRESULT TestControl::GetGUID(DWORD kind, GUID* guid)
{
    Note("GetGUID");
    if (!guid) return E_POINTER;
    // The container passes the IID given here to FindConnectionPoint, which accepts no other.
    if (kind != GUIDKIND_DEFAULT_SOURCE_DISP_IID) return E_INVALIDARG;
    *guid = DIID_TestControlEvents;
    return S_OK;
}

HRESULT TestControl::FindConnectionPoint(REFIID iid, IConnectionPoint** point)
{
    Note("FindConnectionPoint");
    if (!point) return E_POINTER;
    *point = nullptr;
    if (iid != DIID_TestControlEvents) return CONNECT_E_NOCONNECTION;
    *point = this;
    // The control is its own connection point, so the caller's reference keeps the whole control
    // alive.
    AddRef();
    return S_OK;
}

HRESULT TestControl::GetConnectionInterface(IID* iid)
{
    if (!iid) return E_POINTER;
    *iid = DIID_TestControlEvents;
    return S_OK;
}

HRESULT TestControl::GetConnectionPointContainer(IConnectionPointContainer** container)
{
    if (!container) return E_POINTER;
    *container = this;
    AddRef();
    return S_OK;
}

HRESULT TestControl::Advise(IUnknown* sink, DWORD* cookie)
{
    Note("Advise");
    if (!sink || !cookie) return E_POINTER;
    if (m_sink) return CONNECT_E_ADVISELIMIT;
    void* dispatch = nullptr;
    if (FAILED(sink->QueryInterface(IID_IDispatch, &dispatch)) || !dispatch) return CONNECT_E_CANNOTCONNECT;
    // Keeps the reference QueryInterface added; Unadvise or the destructor releases it. With one
    // sink at a time, a constant cookie is enough.
    m_sink = static_cast<IDispatch*>(dispatch);
    *cookie = kCookie;
    return S_OK;
}

}  // namespace testcontrol
