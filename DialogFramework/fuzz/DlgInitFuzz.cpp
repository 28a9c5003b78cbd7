// Reads the input as dialog initialisation data of exactly its size: first
// through the record reader, checking that every record found lies inside
// it; then as the data of a dialog whose template has two ActiveX items
// between ordinary ones, in both template layouts, checking that a dialog
// that survives its initialisation has one host window per control record.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "DialogFramework/DataExchange.h"
#include "DialogFramework/WinApp.h"
#include "Platform/WinCompat/ui/WinUser.h"

namespace {

// A template: an ordinary button, an ActiveX item, a static, another ActiveX item.
class Template {
public:
    explicit Template(bool extended) : m_extended(extended) {
        const DWORD style = WS_POPUP;
        if (extended) {
            Word(1), Word(0xFFFF), Dword(0), Dword(0), Dword(style);
        } else {
            Dword(style), Dword(0);
        }
        Word(4);
        for (int i = 0; i < 4; ++i) Word(100);
        Word(0), Word(0), Word(0);  // no menu, default class, no title
        Item(L"Button", 1);
        Item(L"{8856F961-340A-11D0-A96B-00C04FD705A2}", 40);
        Item(L"Static", 41);
        Item(L"{00000000-0000-0000-C000-000000000046}", 42);
    }
    const std::vector<BYTE>& Bytes() const { return m_bytes; }

private:
    void Word(WORD w) { m_bytes.push_back(static_cast<BYTE>(w)), m_bytes.push_back(static_cast<BYTE>(w >> 8)); }
    void Dword(DWORD d) { Word(static_cast<WORD>(d)), Word(static_cast<WORD>(d >> 16)); }
    void Item(const wchar_t* className, WORD id) {
        while (m_bytes.size() % 4) m_bytes.push_back(0);
        if (m_extended) {
            Dword(7), Dword(0), Dword(WS_CHILD | WS_VISIBLE);
        } else {
            Dword(WS_CHILD | WS_VISIBLE), Dword(0);
        }
        for (int i = 0; i < 4; ++i) Word(10);
        if (m_extended) Dword(id); else Word(id);
        for (; *className; ++className) Word(static_cast<WORD>(*className));
        Word(0), Word(0), Word(0);  // class end, no title, no extra bytes
    }
    bool m_extended;
    std::vector<BYTE> m_bytes;
};

int HostWindows(HWND dialog) {
    int hosts = 0;
    for (HWND child = GetWindow(dialog, GW_CHILD); child; child = GetWindow(child, GW_HWNDNEXT)) {
        WCHAR name[32] = {};
        GetClassNameW(child, name, 32);
        if (std::wstring(name) == L"Casement Window") ++hosts;
    }
    return hosts;
}

void Pump() {
    MSG msg;
    while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) DispatchMessageW(&msg);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    setenv("QV_UI_BACKEND", "headless", 0);
    static Casement::CWinApp app;
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // A copy of exactly `size` bytes, so a read past the end is caught.
    std::vector<BYTE> bytes(data, data + size);
    std::vector<Casement::DlgInitRecord> records;
    const bool readable = Casement::ReadDialogInitData(bytes.data(), bytes.size(), &records);
    const BYTE* begin = bytes.data();
    const BYTE* end = begin + bytes.size();
    const BYTE* last = begin;
    int controls = 0;
    for (const auto& record : records) {
        if (record.id == 0 || record.data < last + 8 || record.data > end ||
            record.length > static_cast<size_t>(end - record.data))
            abort();
        if (record.state < record.data || record.state + record.stateLength != record.data + record.length) abort();
        last = record.data + record.length;
        if (Casement::IsControlInitMessage(record.message)) ++controls;
    }

    for (bool extended : {false, true}) {
        static const Template kTemplates[2] = {Template(false), Template(true)};
        const std::vector<BYTE>& dialogTemplate = kTemplates[extended ? 1 : 0].Bytes();
        Casement::CDialog dialog(dialogTemplate.data(), dialogTemplate.size());
        dialog.SetInitData(bytes.data(), bytes.size());
        const HWND hwnd = dialog.DoModeless();
        // The dialog survives exactly when every control record found its item.
        const bool survives = readable && controls <= 2;
        if ((hwnd != nullptr && IsWindow(hwnd)) != survives) abort();
        if (survives && HostWindows(hwnd) != controls) abort();
        dialog.Destroy();
        Pump();
    }
    return 0;
}
