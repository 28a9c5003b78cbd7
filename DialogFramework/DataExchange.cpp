#include "DialogFramework/DataExchange.h"

#include "DialogFramework/File.h"
#include "Platform/WinCompat/ui/WinUser.h"

#include <cstring>
#include <string>
#include <vector>

namespace Casement {

void DDX_Control(CDataExchange* dx, int id, CWnd& control)
{
    if (control.GetHwnd()) return;
    dx->m_idLastControl = id;
    dx->m_bEditLastControl = FALSE;
    CWnd* found = CWnd::FromHandle(::GetDlgItem(dx->m_pDlgWnd->GetHwnd(), id));
    if (!found || !found->GetHwnd()) return;
    // Attach takes the window from `found`; a site it carried moves along.
    CAXCtrl* site = found->GetCtrlSite();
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
    std::vector<WCHAR> buffer(static_cast<size_t>(length > 0 ? length : 0) + 1, 0);
    ::GetWindowTextW(*control, buffer.data(), static_cast<int>(buffer.size()));
    if (dx->m_bSaveAndValidate)
        text = CString(buffer.data());
    else if (text.GetString() != buffer.data())
        ::SetWindowTextW(*control, text);
}

namespace {

int HexValue(WCHAR c)
{
    if (c >= L'0' && c <= L'9') return c - L'0';
    if (c >= L'a' && c <= L'f') return c - L'a' + 10;
    if (c >= L'A' && c <= L'F') return c - L'A' + 10;
    return -1;
}

// Reads `digits` hex digits at `*text`, moving past them.
bool ReadHex(LPCWSTR& text, int digits, uint64_t* value)
{
    *value = 0;
    for (int i = 0; i < digits; ++i) {
        const int v = HexValue(*text);
        if (v < 0) return false;
        *value = *value << 4 | static_cast<uint64_t>(v);
        ++text;
    }
    return true;
}

}  // namespace

HRESULT CLSIDFromString(LPCWSTR text, CLSID* clsid)
{
    if (!clsid) return E_POINTER;
    *clsid = CLSID{};
    if (!text || *text++ != L'{') return CO_E_CLASSSTRING;
    CLSID id{};
    uint64_t value = 0;
    if (!ReadHex(text, 8, &value) || *text++ != L'-') return CO_E_CLASSSTRING;
    id.Data1 = static_cast<uint32_t>(value);
    if (!ReadHex(text, 4, &value) || *text++ != L'-') return CO_E_CLASSSTRING;
    id.Data2 = static_cast<uint16_t>(value);
    if (!ReadHex(text, 4, &value) || *text++ != L'-') return CO_E_CLASSSTRING;
    id.Data3 = static_cast<uint16_t>(value);
    for (int i = 0; i < 8; ++i) {
        if (!ReadHex(text, 2, &value)) return CO_E_CLASSSTRING;
        id.Data4[i] = static_cast<uint8_t>(value);
        if (i == 1 && *text++ != L'-') return CO_E_CLASSSTRING;
    }
    if (*text++ != L'}' || *text != 0) return CO_E_CLASSSTRING;
    *clsid = id;
    return S_OK;
}

bool IsControlInitMessage(WORD message)
{
    return message == 0x376 || message == 0x377 || message == 0x378 || message == 0x37A || message == 0x37B;
}

bool ReadDialogInitData(const BYTE* data, size_t size, std::vector<DlgInitRecord>* records)
{
    records->clear();
    size_t at = 0;
    while (at < size) {
        if (size - at < 2) return false;
        WORD id = 0;
        std::memcpy(&id, data + at, 2);
        if (id == 0) return true;
        if (size - at < 8) return false;
        DlgInitRecord record{};
        record.id = id;
        std::memcpy(&record.message, data + at + 2, 2);
        std::memcpy(&record.length, data + at + 4, 4);
        at += 8;
        if (record.length > size - at) return false;
        record.data = data + at;
        record.state = record.data;
        record.stateLength = record.length;
        if (IsControlInitMessage(record.message) && record.length >= 4) {
            DWORD count = 0;
            std::memcpy(&count, record.data, 4);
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

HRESULT CoCreateInstance(const CLSID&, IUnknown*, DWORD, const IID&, void** object)
{
    if (!object) return E_POINTER;
    *object = nullptr;
    return REGDB_E_CLASSNOTREG;
}

CAXCtrl::~CAXCtrl()
{
    if (!m_pHost) return;
    CWnd* host = m_pHost;
    m_pHost = nullptr;
    if (host->GetCtrlSite() == this) host->SetCtrlSite(nullptr);
    if (m_bOwnsHost) delete host;
}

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
    m_pHost->SetCtrlSite(this);
    HWND hwnd = nullptr;
    try {
        hwnd = m_pHost->CreateEx(0, nullptr, nullptr, style, rect.left, rect.top, rect.right - rect.left,
                                 rect.bottom - rect.top, parent, nullptr);
    } catch (const CWinException&) {
        hwnd = nullptr;
    }
    if (hwnd) {
        m_nID = id;
        ::SetWindowLongW(hwnd, GWL_ID, static_cast<LONG>(id));
    }
    m_pState = nullptr;
    m_bStorage = FALSE;
    m_clsid = CLSID{};
    return hwnd != nullptr;
}

void CAXCtrl::ActivateControl()
{
    if (m_pControl) return;
    m_hWndContainer = m_pHost ? m_pHost->GetHwnd() : nullptr;
    void* control = nullptr;
    if (CoCreateInstance(m_clsid, nullptr, CLSCTX_INPROC_SERVER | CLSCTX_LOCAL_SERVER, IID_IUnknown, &control) < 0 ||
        !control)
        return;
    // Loading the state, the event connection and in-place activation need
    // a component system; with none, no class gets this far.
    m_pControl = static_cast<IUnknown*>(control);
}

void CAXCtrl::ResizeControl(int width, int height)
{
    m_rect.right = m_rect.left + width;
    m_rect.bottom = m_rect.top + height;
}

void CAXCtrl::MoveToHost(CWnd* wrapper)
{
    if (!wrapper || wrapper == m_pHost) return;
    CWnd* previous = m_pHost;
    const BOOL ownedPrevious = m_bOwnsHost;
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

bool ReadAXItem(const BYTE* item, const BYTE* end, bool extended, AXItem* out)
{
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
    return false;
}

}  // namespace

// The dialog's part of the container, beside the site it creates.
BOOL CDialog::CreateControlsFromInitData(const BYTE* data, size_t size, const TemplatePreprocess* creation)
{
    if (!creation || creation->stripped.empty() || !data) return TRUE;
    std::vector<DlgInitRecord> records;
    if (!ReadDialogInitData(data, size, &records)) return FALSE;

    const std::vector<intptr_t>& items = creation->items;
    HWND anchor = nullptr;
    size_t position = 0;
    for (const DlgInitRecord& record : records) {
        if (!IsControlInitMessage(record.message)) continue;
        // Ordinary items move the anchor one window on.
        while (position < items.size() && items[position] == 0) {
            anchor = anchor ? ::GetWindow(anchor, GW_HWNDNEXT) : ::GetWindow(m_hWnd, GW_CHILD);
            ++position;
        }
        if (position >= items.size() || items[position] == -1) return FALSE;
        AXItem item;
        if (!ReadAXItem(reinterpret_cast<const BYTE*>(items[position++]), creation->end, creation->extended, &item))
            return FALSE;

        RECT rect{item.x, item.y, item.x + item.cx, item.y + item.cy};
        ::MapDialogRect(m_hWnd, &rect);
        CLSID clsid{};
        if (CLSIDFromString(item.className.c_str(), &clsid) != S_OK) return FALSE;
        // The state is read while the host window is created, from here.
        CMemFile state(const_cast<BYTE*>(record.state), record.stateLength);
        auto* site = new CAXCtrl;
        if (!site->CreateControl(this, rect, clsid, item.style, item.id, record.message == 0x378 ? nullptr : &state,
                                 record.message == 0x377)) {
            delete site;
            return FALSE;
        }
        const HWND host = site->GetHost()->GetHwnd();
        ::SetWindowPos(host, anchor, 0, 0, 0, 0, SWP_NOACTIVATE | SWP_NOMOVE | SWP_NOSIZE);
        if (creation->extended) ::SetWindowContextHelpId(host, item.helpId);
        if (::GetParent(host) == m_hWnd) anchor = host;
    }
    return TRUE;
}

}  // namespace Casement
