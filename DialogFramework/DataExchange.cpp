/*
 * Moves data between a dialog and its controls, and hosts ActiveX controls in it.
 * CreateControlsFromInitData pairs the dialog's init records with the template items taken out for
 * such controls and gives each pair a CAXCtrl site. The site creates a host window, and during
 * that creation ActivateControl starts the COM object, loads its state and connects its events.
 * Invoke later turns those events into handler calls. DDX_Control can hand a site over to another
 * wrapper, so host ownership is tracked separately from the site.
 */
#include "DialogFramework/DataExchange.h"

#include "DialogFramework/File.h"
#include "DialogFramework/MessageMap.h"
#include "Platform/WinCompat/ui/WinUser.h"

#include <cstring>
#include <deque>
#include <utility>
#include <string>
#include <vector>

namespace Casement {

void DDX_Control(CDataExchange* dx, int id, CWnd& control)
{
    // A control that already has a window is left alone, so repeated exchanges bind it just once.
    if (control.GetHwnd()) return;
    dx->m_idLastControl = id;
    dx->m_bEditLastControl = FALSE;
    CWnd* found = CWnd::FromHandle(::GetDlgItem(dx->m_pDlgWnd->GetHwnd(), id));
    if (!found || !found->GetHwnd()) return;
    // Attach takes the window from `found`; a site it carried moves along.
    CAXCtrl* site = found->GetCtrlSite();
    // The site was fetched before this call because Attach takes the window away from `found`.
    if (!control.Attach(found->GetHwnd())) throw CDataExchangeException();
    if (site) site->MoveToHost(&control);
}

void DDX_Text(CDataExchange* dx, int id, CString& text)
{
    CWnd* control = CWnd::FromHandle(::GetDlgItem(dx->m_pDlgWnd->GetHwnd(), id));
    dx->m_idLastControl = id;
    dx->m_bEditLastControl = TRUE;
    if (!control) return;
    const int length = ::GetWindowTextLengthW(*control);
    // The extra element holds the terminator. An empty control, or a length of 0 after a failure,
    // still leaves a one-element buffer that reads as an empty text.
    std::vector<WCHAR> buffer(static_cast<size_t>(length > 0 ? length : 0) + 1, 0);
    ::GetWindowTextW(*control, buffer.data(), static_cast<int>(buffer.size()));
    if (dx->m_bSaveAndValidate)
        text = CString(buffer.data());
    else if (text.GetString() != buffer.data())
        ::SetWindowTextW(*control, text);
}

// The same five values decide which records may start with a counted list and which ones
// CreateControlsFromInitData turns into controls. 0x379 is not among them.
bool IsControlInitMessage(WORD message)
{
    return message == 0x376 || message == 0x377 || message == 0x378 || message == 0x37A || message == 0x37B;
}

// Each record is a 2-byte id, a 2-byte message, a 4-byte length and that many data bytes; id 0 or
// the end of the data finishes the list. Records point into `data` instead of copying it, so the
// buffer must outlive them. On false, the records read so far remain in the list.
bool ReadDialogInitData(const BYTE* data, size_t size, std::vector<DlgInitRecord>* records)
{
    records->clear();
    size_t at = 0;
    while (at < size) {
        if (size - at < 2) return false;
        WORD id = 0;
        // Copied bytewise because a record after one of odd length starts at an odd address.
        std::memcpy(&id, data + at, 2);
        if (id == 0) return true;
        if (size - at < 8) return false;
        DlgInitRecord record{};
        record.id = id;
        std::memcpy(&record.message, data + at + 2, 2);
        std::memcpy(&record.length, data + at + 4, 4);
        at += 8;
        // Compared with what remains, since adding a huge length to `at` could wrap.
        if (record.length > size - at) return false;
        record.data = data + at;
        record.state = record.data;
        record.stateLength = record.length;
        // Such data may begin with a count and that many 2-byte units, which are not part of the
        // state. A count of 3 skips 4 + 3 * 2 = 10 bytes, so a length of 50 leaves 40 bytes of
        // state.
        if (IsControlInitMessage(record.message) && record.length >= 4) {
            DWORD count = 0;
            std::memcpy(&count, record.data, 4);
            // Computed in 64 bits: in 32 bits a count of 0x80000000 would double to 0 and pass the
            // check. A list that does not fit leaves the whole data as state.
            const uint64_t skip = 4 + static_cast<uint64_t>(count) * 2;
            if (skip <= record.length) {
                record.state = record.data + skip;
                record.stateLength = record.length - static_cast<DWORD>(skip);
            }
        }
        records->push_back(record);
        at += record.length;
    }
    return true;
}

// ---- The control container ----------------------------------------------------------

CAXCtrl::CAXCtrl() { OleInitialize(nullptr); }

// m_pControl is cleared before the teardown starts, so a ResizeControl arriving meanwhile finds no
// control. Events are disconnected first, then the object is closed and released, and the host
// window goes last.
CAXCtrl::~CAXCtrl()
{
    // The control goes first, so it never reaches a deleted site.
    if (IUnknown* control = std::exchange(m_pControl, nullptr)) {
        // Unadvise needs the connection point that issued the cookie, so it is looked up again by
        // the interface id saved on connecting.
        if (m_dwCookie) {
            IConnectionPointContainer* container = nullptr;
            if (SUCCEEDED(control->QueryInterface(IID_IConnectionPointContainer, reinterpret_cast<void**>(&container))) &&
                container) {
                IConnectionPoint* point = nullptr;
                if (SUCCEEDED(container->FindConnectionPoint(m_eventIid, &point)) && point) {
                    point->Unadvise(m_dwCookie);
                    point->Release();
                }
                container->Release();
            }
            m_dwCookie = 0;
        }
        IOleObject* object = nullptr;
        if (SUCCEEDED(control->QueryInterface(IID_IOleObject, reinterpret_cast<void**>(&object))) && object) {
            // Closing comes before the site is taken away, so the object can still call its
            // container while it shuts down. NOSAVE drops unsaved changes.
            object->Close(OLECLOSE_NOSAVE);
            object->SetClientSite(nullptr);
            object->Release();
        }
        control->Release();
    }
    if (m_pHost) {
        CWnd* host = m_pHost;
        // Cleared before the host is touched, so nothing called from its deletion finds it through
        // this site.
        m_pHost = nullptr;
        // The host may carry another site by now, and that one must not be removed.
        if (host->GetCtrlSite() == this) host->SetCtrlSite(nullptr);
        if (m_bOwnsHost) delete host;
    }
    // Balances the constructor's OleInitialize and comes last, as the releases above still need
    // COM.
    OleUninitialize();
}

// ActivateControl takes the class id, state and storage flag from members, so these are set for
// the duration of the window's creation and reset afterwards. On failure the host object stays
// with the site, whose destructor deletes it if it was made here.
BOOL CAXCtrl::CreateControl(CWnd* parent, const RECT& rect, const CLSID& clsid, DWORD style, UINT id,
                            CMemFile* state, BOOL storage)
{
    m_pParent = parent;
    m_clsid = clsid;
    m_pState = state;
    m_bStorage = storage;
    m_rect = rect;
    if (!m_pHost) {
        m_pHost = new CWnd;
        m_bOwnsHost = TRUE;
    }
    // Set before the window exists, so that the host can reach its site from messages sent during
    // creation.
    m_pHost->SetCtrlSite(this);
    HWND hwnd = nullptr;
    // A failed creation may arrive as an exception; callers see FALSE either way.
    try {
        hwnd = m_pHost->CreateEx(0, nullptr, nullptr, style, rect.left, rect.top, rect.right - rect.left,
                                 rect.bottom - rect.top, parent, nullptr);
    } catch (const CWinException&) {
        hwnd = nullptr;
    }
    if (hwnd) {
        // CreateEx got no id, so it is stored now: in m_nID for Invoke to match events, and in the
        // window for GetDlgItem to find it.
        m_nID = id;
        ::SetWindowLongW(hwnd, GWL_ID, static_cast<LONG>(id));
    }
    // The stream belongs to the caller and may end right after this call, so the pointer is
    // dropped.
    m_pState = nullptr;
    m_bStorage = FALSE;
    m_clsid = CLSID{};
    return hwnd != nullptr;
}

namespace {

// On success the caller owns one reference and must release it; an unsupported interface gives
// null.
template <class T>
T* Query(IUnknown* object, REFIID iid)
{
    void* found = nullptr;
    if (FAILED(object->QueryInterface(iid, &found))) return nullptr;
    return static_cast<T*>(found);
}

}  // namespace

void CAXCtrl::ActivateControl()
{
    // An existing control is kept, so a second call does nothing.
    if (m_pControl) return;
    m_hWndContainer = m_pHost ? m_pHost->GetHwnd() : nullptr;
    void* control = nullptr;
    if (FAILED(CoCreateInstance(m_clsid, nullptr, CLSCTX_INPROC_SERVER | CLSCTX_LOCAL_SERVER, IID_IUnknown, &control)) ||
        !control)
        return;
    m_pControl = static_cast<IUnknown*>(control);

    IOleObject* object = Query<IOleObject>(m_pControl, IID_IOleObject);
    // An object without IOleObject stays in m_pControl but is neither loaded, connected nor shown.
    if (!object) return;
    // The site is set before the state is loaded, so the control can ask its container for
    // settings while it loads.
    object->SetClientSite(this);

    // A state saved as a storage is not read.
    if (!m_bStorage) {
        if (IPersistStreamInit* persist = Query<IPersistStreamInit>(m_pControl, IID_IPersistStreamInit)) {
            // A control expects either Load or InitNew, not both; without saved state it starts
            // from its defaults.
            if (m_pState) {
                CFileStream stream(m_pState);
                persist->Load(&stream);
            } else {
                persist->InitNew();
            }
            persist->Release();
        }
    }

    // The control names its default event interface here. If it cannot, the id remains GUID_NULL
    // and the lookup below is tried with that.
    IID source = GUID_NULL;
    if (IProvideClassInfo2* info = Query<IProvideClassInfo2>(m_pControl, IID_IProvideClassInfo2)) {
        if (FAILED(info->GetGUID(GUIDKIND_DEFAULT_SOURCE_DISP_IID, &source))) source = GUID_NULL;
        info->Release();
    }
    if (IConnectionPointContainer* container =
            Query<IConnectionPointContainer>(m_pControl, IID_IConnectionPointContainer)) {
        IConnectionPoint* point = nullptr;
        if (SUCCEEDED(container->FindConnectionPoint(source, &point)) && point) {
            DWORD cookie = 0;
            // The class has several COM bases, so the cast picks one IUnknown. It is the same one
            // QueryInterface returns for IID_IUnknown, as COM's identity rule demands.
            if (SUCCEEDED(point->Advise(static_cast<IOleClientSite*>(this), &cookie))) {
                // Kept only when Advise succeeds, so a cookie of 0 tells the destructor that there
                // is nothing to disconnect.
                m_dwCookie = cookie;
                m_eventIid = source;
            }
            point->Release();
        }
        container->Release();
    }

    // The results are ignored: a control that refuses one verb is still offered the next.
    for (LONG verb : {OLEIVERB_INPLACEACTIVATE, OLEIVERB_SHOW, OLEIVERB_UIACTIVATE})
        object->DoVerb(verb, nullptr, this, 0, m_hWndContainer, &m_rect);
    object->Release();
}

// The top left corner stays: with left 10, a width of 100 makes right 110. m_rect is updated even
// without a control, so a later activation uses the new size.
void CAXCtrl::ResizeControl(int width, int height)
{
    m_rect.right = m_rect.left + width;
    m_rect.bottom = m_rect.top + height;
    if (!m_pControl) return;
    if (IOleInPlaceObject* inPlace = Query<IOleInPlaceObject>(m_pControl, IID_IOleInPlaceObject)) {
        inPlace->SetObjectRects(&m_rect, &m_rect);
        inPlace->Release();
    }
}

// IOleWindow and IOleInPlaceUIWindow are answered with the interfaces derived from them. An
// unknown id sets the result to null, and a known one is counted for the caller.
HRESULT CAXCtrl::QueryInterface(REFIID iid, void** object)
{
    if (!object) return E_POINTER;
    IUnknown* found = nullptr;
    if (iid == IID_IOleClientSite || iid == IID_IUnknown)
        found = static_cast<IOleClientSite*>(this);
    else if (iid == IID_IOleInPlaceSite || iid == IID_IOleWindow)
        found = static_cast<IOleInPlaceSite*>(this);
    else if (iid == IID_IOleInPlaceFrame || iid == IID_IOleInPlaceUIWindow)
        found = static_cast<IOleInPlaceFrame*>(this);
    else if (iid == IID_IOleControlSite)
        found = static_cast<IOleControlSite*>(this);
    else if (iid == IID_IDispatch)
        found = static_cast<IDispatch*>(this);
    *object = found;
    if (!found) return E_NOINTERFACE;
    found->AddRef();
    return S_OK;
}

ULONG CAXCtrl::AddRef() { return static_cast<ULONG>(++m_refCount); }

// Reaching 0 deletes nothing. The site's life ends with an explicit delete, so the count is mere
// bookkeeping for COM callers.
ULONG CAXCtrl::Release() { return static_cast<ULONG>(--m_refCount); }

HRESULT CAXCtrl::ShowObject()
{
    m_hWndContainer = m_pHost ? m_pHost->GetHwnd() : nullptr;
    return S_OK;
}

HRESULT CAXCtrl::GetWindow(HWND* window)
{
    if (!window) return E_POINTER;
    *window = m_hWndContainer;
    // The handle is written even when the result is S_FALSE, which covers a missing or already
    // destroyed window.
    return m_hWndContainer && ::IsWindow(m_hWndContainer) ? S_OK : S_FALSE;
}

HRESULT CAXCtrl::GetWindowContext(IOleInPlaceFrame** frame, IOleInPlaceUIWindow** document, LPRECT position,
                                  LPRECT clip, OLEINPLACEFRAMEINFO* frameInfo)
{
    if (frame) {
        *frame = this;
        // The caller receives a reference to the frame and must release it.
        AddRef();
    }
    if (document) *document = nullptr;
    RECT client{};
    if (m_hWndContainer) ::GetClientRect(m_hWndContainer, &client);
    // Position and clip are the whole client area starting at 0, 0; without a container window
    // they are empty.
    const RECT area{0, 0, client.right - client.left, client.bottom - client.top};
    if (position) *position = area;
    if (clip) *clip = area;
    if (frameInfo) {
        // The record's size as the framework gives it.
        frameInfo->cb = 20;
        frameInfo->fMDIApp = FALSE;
        frameInfo->hwndFrame = m_hWndContainer;
        frameInfo->haccel = nullptr;
        frameInfo->cAccelEntries = 0;
    }
    return S_OK;
}

HRESULT CAXCtrl::GetExtendedControl(IDispatch** control)
{
    if (!control) return E_INVALIDARG;
    *control = this;
    AddRef();
    return S_OK;
}

HRESULT CAXCtrl::GetIDsOfNames(REFIID, LPOLESTR*, UINT count, LCID, DISPID* ids)
{
    // No names are known here, so each id is marked unknown, as IDispatch requires along with this
    // error.
    if (ids)
        for (UINT i = 0; i < count; ++i) ids[i] = DISPID_UNKNOWN;
    return DISP_E_UNKNOWNNAME;
}

namespace {

// Parameter codes are single bytes and VT_BYREF (0x4000) does not fit, so this bit stands in its
// place: a by-reference VT_BOOL is 0x40 | 0x0B = 0x4B.
constexpr BYTE kByRef = 0x40;

// The parameter lists the container calls handlers with.
bool IsSupportedList(const BYTE* types, size_t count)
{
    static const std::basic_string<BYTE> kLists[] = {
        {},
        {VT_DISPATCH, VT_BSTR},
        {VT_DISPATCH, VT_BSTR, VT_I4, VT_BSTR, kByRef | VT_VARIANT, VT_BSTR, kByRef | VT_BOOL},
        {VT_DISPATCH, kByRef | VT_BOOL, VT_I4, VT_BSTR, VT_BSTR},
        {VT_DISPATCH, VT_BSTR, VT_BSTR, VT_I4, kByRef | VT_BOOL},
    };
    // An entry without parameters may have null types; the empty literal gives the constructor a
    // valid pointer, and the list matches the empty first row.
    const std::basic_string<BYTE> list(types ? types : reinterpret_cast<const BYTE*>(""), count);
    for (const auto& supported : kLists)
        if (list == supported) return true;
    return false;
}

// The by-reference parameter of `base`: the argument's pointer when it has
// one of the accepted types, else null.
Any ByReference(const VARIANT& argument, VARTYPE base)
{
    // VT_DATE is stored as a double, so either of the two types is accepted for the other.
    const bool doubles = base == VT_R8 || base == VT_DATE;
    const bool exact = argument.vt == (VT_BYREF | base) ||
                       (doubles && (argument.vt == (VT_BYREF | VT_R8) || argument.vt == (VT_BYREF | VT_DATE)));
    // A type mismatch is no error: the handler gets a null pointer of the type it expects, which
    // is why the switch runs even for null.
    void* p = exact ? argument.byref : nullptr;
    switch (base) {
    case VT_I2: return static_cast<SHORT*>(p);
    case VT_I4: case VT_ERROR: return static_cast<LONG*>(p);
    case VT_R4: return static_cast<FLOAT*>(p);
    case VT_R8: case VT_DATE: return static_cast<DOUBLE*>(p);
    case VT_CY: return static_cast<CY*>(p);
    case VT_BSTR: return static_cast<BSTR*>(p);
    case VT_DISPATCH: return static_cast<IDispatch**>(p);
    case VT_BOOL: return static_cast<VARIANT_BOOL*>(p);
    case VT_VARIANT: return static_cast<VARIANT*>(p);
    case VT_UNKNOWN: return static_cast<IUnknown**>(p);
    case VT_I1: return static_cast<CHAR*>(p);
    case VT_UI1: return static_cast<BYTE*>(p);
    case VT_UI2: return static_cast<USHORT*>(p);
    case VT_UI4: return static_cast<ULONG*>(p);
    case VT_I8: return static_cast<LONGLONG*>(p);
    case VT_UI8: return static_cast<ULONGLONG*>(p);
    default: return Any();
    }
}

}  // namespace

// Converts in place, so `argument` owns whatever the conversion allocates. Strings are copied into
// `texts`, a deque because appending to it leaves earlier elements where they are; a vector could
// move short strings and break the pointers already returned.
Any ConvertEventArgument(VARIANT* argument, BYTE code, std::deque<std::wstring>* texts)
{
    // By-reference arguments skip the conversion, since the handler must write to the caller's own
    // variable.
    if (code & kByRef) return ByReference(*argument, static_cast<VARTYPE>(code & ~kByRef));
    const VARTYPE type = code;
    if (type == VT_VARIANT) return *argument;
    // A boolean parameter is read as an int.
    const VARTYPE target = type == VT_BOOL ? static_cast<VARTYPE>(VT_INT) : type;
    switch (target) {
    case VT_I2: case VT_I4: case VT_R4: case VT_R8: case VT_DATE: case VT_CY: case VT_BSTR: case VT_DISPATCH:
    case VT_ERROR: case VT_INT: case VT_UNKNOWN: case VT_I1: case VT_UI1: case VT_UI2: case VT_UI4: case VT_I8:
    case VT_UI8:
        break;
    default: return Any();
    }
    if (argument->vt != target) {
        const HRESULT hr = VariantChangeType(argument, argument, 0, target);
        if (FAILED(hr)) throw _com_error(hr);
    }
    const VARIANT& v = *argument;
    switch (target) {
    case VT_I2: return v.iVal;
    case VT_I4: return v.lVal;
    case VT_R4: return v.fltVal;
    case VT_R8: return v.dblVal;
    case VT_DATE: return v.date;
    case VT_CY: return v.cyVal;
    case VT_BSTR:
        // A null BSTR becomes an empty text, so the handler gets a valid pointer.
        texts->emplace_back(v.bstrVal ? std::wstring(v.bstrVal, SysStringLen(v.bstrVal)) : std::wstring());
        return static_cast<LPCWSTR>(texts->back().c_str());
    case VT_DISPATCH: return v.pdispVal;
    case VT_ERROR: return static_cast<LONG>(v.scode);
    case VT_INT: return static_cast<int>(v.intVal);
    case VT_UNKNOWN: return v.punkVal;
    case VT_I1: return v.cVal;
    case VT_UI1: return v.bVal;
    case VT_UI2: return v.uiVal;
    case VT_UI4: return v.ulVal;
    case VT_I8: return v.llVal;
    // VT_UI8 is the one type left, as the first switch returned for everything not listed there.
    default: return v.ullVal;
    }
}

// Looks up the handler by event id and control id, converts the arguments to the entry's parameter
// list and calls it. An event without an entry, with too few arguments or with an unsupported list
// is answered as an unknown member.
HRESULT CAXCtrl::Invoke(DISPID id, REFIID, LCID, WORD, DISPPARAMS* parameters, VARIANT*, EXCEPINFO*, UINT*)
{
    const EventMatch match = FindEventEntry(m_pParent, m_pHost, id, m_nID);
    if (!match.entry) return DISP_E_MEMBERNOTFOUND;
    const BYTE* types = match.entry->parameterTypes;
    // The type list ends with a zero byte, so it can be measured like a string.
    const size_t count = types ? std::strlen(reinterpret_cast<const char*>(types)) : 0;
    const size_t given = parameters && parameters->rgvarg ? parameters->cArgs : 0;
    if (given < count) return DISP_E_MEMBERNOTFOUND;

    // Moved out of the caller's array (last argument first), cleared after
    // the call whatever happens.
    struct Moved {
        std::vector<VARIANT> values;
        ~Moved()
        {
            for (VARIANT& v : values) VariantClear(&v);
        }
    } moved;
    // The new elements are zeroed, which is VT_EMPTY, so the destructor can clear them even if the
    // loop stops early.
    moved.values.resize(count);
    std::deque<std::wstring> texts;
    std::vector<Any> arguments;
    arguments.reserve(count);
    for (size_t i = 0; i < count; ++i) {
        // DISPPARAMS holds arguments in reverse. With 3 given and 2 wanted, slots 2 and 1 are
        // taken and slot 0, the surplus last argument, stays with the caller.
        VARIANT& source = parameters->rgvarg[given - 1 - i];
        moved.values[i] = source;
        // Empties the caller's slot after the bitwise copy; otherwise both sides would free the
        // same string or object.
        VariantInit(&source);
        arguments.push_back(ConvertEventArgument(&moved.values[i], types[i], &texts));
    }
    if (!IsSupportedList(types, count) || !match.entry->handler) return DISP_E_MEMBERNOTFOUND;
    try {
        if (!match.entry->handler(match.wrapper, arguments.data(), arguments.size())) return DISP_E_MEMBERNOTFOUND;
    } catch (const BadCast&) {
        // The handler's parameters are not the entry's list.
        return DISP_E_MEMBERNOTFOUND;
    }
    return S_OK;
}

void CAXCtrl::MoveToHost(CWnd* wrapper)
{
    if (!wrapper || wrapper == m_pHost) return;
    CWnd* previous = m_pHost;
    const BOOL ownedPrevious = m_bOwnsHost;
    // The new host gets the site before the old one loses it. The old one is detached before its
    // deletion, so it no longer refers to this site. The new wrapper belongs to whoever passed it
    // in, hence the ownership flag is cleared.
    wrapper->SetCtrlSite(this);
    m_pHost = wrapper;
    m_bOwnsHost = FALSE;
    if (previous) {
        previous->SetCtrlSite(nullptr);
        if (ownedPrevious) delete previous;
    }
}

void CAXCtrl::ForgetHost(const CWnd* wrapper)
{
    // Just the ownership is given up: m_pHost stays set, and the destructor will no longer delete
    // the wrapper.
    if (wrapper == m_pHost) m_bOwnsHost = FALSE;
}

namespace {

// The fields of a template item that a host window needs.
struct AXItem {
    DWORD style = 0;
    DWORD helpId = 0;
    short x = 0, y = 0, cx = 0, cy = 0;
    UINT id = 0;
    std::wstring className;
};

// Reads one dialog item in either template layout. It fails if the fixed part or the terminated
// class name does not fit before `end`.
bool ReadAXItem(const BYTE* item, const BYTE* end, bool extended, AXItem* out)
{
    // Three DWORDs, four 16-bit coordinates and a 32-bit id make 24 bytes; the older layout has
    // two DWORDs, the coordinates and a 16-bit id, which makes 18.
    const size_t header = extended ? 24 : 18;
    if (item > end || static_cast<size_t>(end - item) < header) return false;
    auto word = [](const BYTE* at) {
        WORD w = 0;
        std::memcpy(&w, at, 2);
        return w;
    };
    auto dword = [](const BYTE* at) {
        DWORD d = 0;
        std::memcpy(&d, at, 4);
        return d;
    };
    const BYTE* at = item;
    if (extended) {
        out->helpId = dword(at);
        // The DWORD at offset 4 is the extended style, which is passed over.
        out->style = dword(at + 8);
        at += 12;
    } else {
        out->style = dword(at);
        at += 8;
    }
    out->x = static_cast<short>(word(at));
    out->y = static_cast<short>(word(at + 2));
    out->cx = static_cast<short>(word(at + 4));
    out->cy = static_cast<short>(word(at + 6));
    // The extended layout's 32-bit id is taken as 16 bits.
    out->id = word(at + 8);
    at += extended ? 12 : 10;
    out->className.clear();
    for (; end - at >= 2; at += 2) {
        const WORD unit = word(at);
        if (unit == 0) return true;
        out->className.push_back(static_cast<wchar_t>(unit));
    }
    // The data ended before the name's terminator.
    return false;
}

}  // namespace

// The dialog's part of the container, beside the site it creates.
BOOL CDialog::CreateControlsFromInitData(const BYTE* data, size_t size, const TemplatePreprocess* creation)
{
    // Without items taken out of the template there is nothing to create, which counts as success.
    if (!creation || creation->stripped.empty() || !data) return TRUE;
    std::vector<DlgInitRecord> records;
    if (!ReadDialogInitData(data, size, &records)) return FALSE;

    // One entry per template item: 0 for an ordinary control, -1 for one that cannot be created,
    // otherwise the address of the item that was taken out.
    const std::vector<intptr_t>& items = creation->items;
    HWND anchor = nullptr;
    size_t position = 0;
    for (const DlgInitRecord& record : records) {
        if (!IsControlInitMessage(record.message)) continue;
        // Ordinary items move the anchor one window on.
        while (position < items.size() && items[position] == 0) {
            // The anchor follows the template order through the dialog's children. With two
            // ordinary items before the first hosted one, it goes to the first child and then to
            // the second, and the host is placed behind that.
            anchor = anchor ? ::GetWindow(anchor, GW_HWNDNEXT) : ::GetWindow(m_hWnd, GW_CHILD);
            ++position;
        }
        // More records than items, or an item marked -1, ends the work; controls made for earlier
        // records remain.
        if (position >= items.size() || items[position] == -1) return FALSE;
        AXItem item;
        if (!ReadAXItem(reinterpret_cast<const BYTE*>(items[position++]), creation->end, creation->extended, &item))
            return FALSE;

        // Template coordinates are in dialog units and are turned into pixels before the host is
        // created.
        RECT rect{item.x, item.y, item.x + item.cx, item.y + item.cy};
        ::MapDialogRect(m_hWnd, &rect);
        CLSID clsid{};
        // The class name of such an item is its class id in text form.
        if (CLSIDFromString(item.className.c_str(), &clsid) != S_OK) return FALSE;
        // The state is read while the host window is created, from here.
        CMemFile state(const_cast<BYTE*>(record.state), record.stateLength);
        auto* site = new CAXCtrl;
        // With 0x378 no state is passed, so the control starts from its defaults. With 0x377 the
        // state is flagged as a storage, and ActivateControl neither loads nor initialises it.
        if (!site->CreateControl(this, rect, clsid, item.style, item.id, record.message == 0x378 ? nullptr : &state,
                                 record.message == 0x377)) {
            delete site;
            return FALSE;
        }
        const HWND host = site->GetHost()->GetHwnd();
        ::SetWindowPos(host, anchor, 0, 0, 0, 0, SWP_NOACTIVATE | SWP_NOMOVE | SWP_NOSIZE);
        // The older layout has no help id.
        if (creation->extended) ::SetWindowContextHelpId(host, item.helpId);
        // The next item goes behind this host, which keeps the tab order. A host that is not the
        // dialog's direct child would lead GetWindow into another window's children.
        if (::GetParent(host) == m_hWnd) anchor = host;
    }
    return TRUE;
}

}  // namespace Casement
