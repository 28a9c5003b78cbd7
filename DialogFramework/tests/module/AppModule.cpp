// A module with its own application object: its instance handle must be
// this module's base, not the program's, and the object's destruction takes
// down the windows its wrappers still hold.
#include "DialogFramework/WinApp.h"
#include "DialogFramework/Wnd.h"

#include <cstddef>
#include <optional>

namespace {
// Constructed before the application object, so it outlives it, as a
// leftover wrapper would.
Casement::CWnd g_leftover;
// Made at the module's start like any application object; the test ends it
// on demand, since a module holding the C++ runtime may never be unloaded.
std::optional<Casement::CWinApp> g_moduleApp{std::in_place};
}  // namespace

extern "C" __attribute__((visibility("default"))) void* QvFrameworkModuleApp() {
    return Casement::GetApp();
}

extern "C" __attribute__((visibility("default"))) void* QvFrameworkModuleInstance() {
    return Casement::GetApp()->GetInstanceHandle();
}

// Wraps a new window and makes a temporary wrapper for `plain`.
extern "C" __attribute__((visibility("default"))) HWND QvFrameworkModuleWindow(HWND plain) {
    g_leftover.CreateEx(0, L"Module Window", L"", WS_POPUP, 0, 0, 10, 10, nullptr, nullptr);
    Casement::CWnd::FromHandle(plain);
    return g_leftover.GetHwnd();
}

extern "C" __attribute__((visibility("default"))) size_t QvFrameworkModuleTemporaries() {
    return Casement::GetApp()->GetTlsData()->tmpWnds.size();
}

// Destroys the module's application object; true when it was the module's.
extern "C" __attribute__((visibility("default"))) bool QvFrameworkModuleEnd() {
    const bool wasCurrent = Casement::GetApp() == &*g_moduleApp;
    g_moduleApp.reset();
    return wasCurrent && Casement::GetApp() == nullptr;
}
