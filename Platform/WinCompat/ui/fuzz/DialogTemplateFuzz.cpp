// Dialog templates from untrusted bytes: the bounded reader, then dialog
// creation from the same bytes registered as a resource.

#include "Platform/WinCompat/ui/DialogTemplate.h"
#include "Platform/WinCompat/ui/UiLayer.h"
#include "Platform/WinCompat/ui/UiResources.h"
#include "Platform/WinCompat/ui/WinUser.h"

#include <cstdlib>
#include <vector>

namespace {

INT_PTR Quiet(HWND, UINT message, WPARAM, LPARAM) { return message == WM_INITDIALOG ? TRUE : FALSE; }

void Silent(const char*) {}

}  // namespace

// Cairo and fontconfig keep caches for the life of the process (faces,
// patterns, options); LeakSanitizer would count their first fill as a leak
// of whichever input made it.
extern "C" const char* __lsan_default_suppressions() { return "leak:libfontconfig.so\nleak:libcairo.so\n"; }

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const bool ready = [] {
        setenv("QV_UI_BACKEND", "headless", 0);
        UiSetLogFunction(&Silent);
        return true;
    }();
    (void)ready;
    // An exact copy, so reading one byte past the end is caught.
    std::vector<unsigned char> bytes(data, data + size);
    qvui::ReadDialogTemplate(bytes.data(), bytes.size());
    static UiResource table[1];
    table[0] = UiResource{nullptr, 5, nullptr, 1, bytes.data(), bytes.size()};
    const HINSTANCE module = reinterpret_cast<HINSTANCE>(uintptr_t{0x5000000});
    UiRegisterResources(module, table, 1);
    if (HWND dialog = CreateDialogIndirectParamW(module, reinterpret_cast<const DLGTEMPLATE*>(bytes.data()), nullptr,
                                                 &Quiet, 0)) {
        DestroyWindow(dialog);
    }
    UiUnregisterResources(module);
    MSG msg;
    while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
    }
    return 0;
}
