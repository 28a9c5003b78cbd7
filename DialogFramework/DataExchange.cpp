#include "DialogFramework/DataExchange.h"

#include <vector>

namespace Casement {

void DDX_Control(CDataExchange* dx, int id, CWnd& control)
{
    if (control.GetHwnd()) return;
    dx->m_idLastControl = id;
    dx->m_bEditLastControl = FALSE;
    CWnd* found = CWnd::FromHandle(::GetDlgItem(dx->m_pDlgWnd->GetHwnd(), id));
    if (!found || !found->GetHwnd()) return;
    if (!control.Attach(found->GetHwnd())) throw CDataExchangeException();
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

}  // namespace Casement
