#include "DialogFramework/DataExchange.h"

#include <cstring>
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

}  // namespace Casement
