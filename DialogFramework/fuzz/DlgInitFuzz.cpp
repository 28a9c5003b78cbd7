// Reads the input as dialog initialisation data of exactly its size: first
// through the record reader, checking that every record found lies inside
// it; then as the data of a dialog whose template has two ActiveX items
// between ordinary ones, in both template layouts, checking that a dialog
// that survives its initialisation has one host window per control record.
// The first ActiveX item's class is a registered test control, so records
// reach a control's activation, state loading and release.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "DialogFramework/DataExchange.h"
#include "DialogFramework/WinApp.h"
#include "DialogFramework/tests/MemoryTemplate.h"
#include "Testing/TestControl/TestControl.h"
#include "Platform/WinCompat/ui/WinUser.h"

namespace {

constexpr CLSID kTestClass = {0x8856F961, 0x340A, 0x11D0, {0xA9, 0x6B, 0x00, 0xC0, 0x4F, 0xD7, 0x05, 0xA2}};

// A template: an ordinary button, an ActiveX item, a static, another ActiveX
// item. The first ActiveX item's class is the registered test control.
memtemplate::Template MakeTemplate(bool extended)
{
    return memtemplate::Template(extended, WS_POPUP, 100, 100,
                                 {{L"Button", 1, 10, 10, 10, 10},
                                  {L"{8856F961-340A-11D0-A96B-00C04FD705A2}", 40, 10, 10, 10, 10},
                                  {L"Static", 41, 10, 10, 10, 10},
                                  {L"{00000000-0000-0000-C000-000000000046}", 42, 10, 10, 10, 10}});
}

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
    testcontrol::Register(kTestClass);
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
        static const memtemplate::Template kTemplates[2] = {MakeTemplate(false), MakeTemplate(true)};
        const std::vector<BYTE>& dialogTemplate = kTemplates[extended ? 1 : 0].Bytes();
        Casement::CDialog dialog(dialogTemplate.data(), dialogTemplate.size());
        dialog.SetInitData(bytes.data(), bytes.size());
        const HWND hwnd = dialog.DoModeless();
        // The dialog survives exactly when every control record found its item.
        const bool survives = readable && controls <= 2;
        if ((hwnd != nullptr && IsWindow(hwnd)) != survives) abort();
        if (survives && HostWindows(hwnd) != controls) abort();
        // The first control record meets the registered class's item.
        if (survives && controls > 0 && testcontrol::Records().empty()) abort();
        dialog.Destroy();
        Pump();
        // Every control was released with its site.
        for (const auto& record : testcontrol::Records())
            if (record->control) abort();
        testcontrol::Reset();
    }
    return 0;
}
