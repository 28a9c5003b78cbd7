/*
 * Binds an optional skinning library at run time and forwards calls to the functions found in it.
 * LoadSkinKit must come first: it fills the function pointers that the other methods test before
 * each call, so these do nothing until then. Unload ends the decoration and clears the same
 * pointers, which lets the object be loaded again. ApplyDwmAttribute shares none of this and loads
 * its own library for a single call.
 */
#include "Portico/SkinKit.h"

#include "DialogFramework/String.h"
#include "Platform/QVCommon/libKal/QVOS.h"

namespace {

// Binds one function of the library by its name, with the pointer's type.
template <typename Function>
void Bind(void* module, const char* name, Function*& function) {
    function = reinterpret_cast<Function*>(QV_OS::GetProcAddress(module, name));
}

}  // namespace

int SkinKit::LoadSkinKit(const char* library) {
    // Lets go of an earlier library first, so that loading twice does not leave one held with its
    // decoration still running.
    Unload();
    m_module = QV_OS::LoadLibrary(library);
    if (!m_module) return 0;
    Bind(m_module, "InitDecoration", m_initDecoration);
    Bind(m_module, "LoadSkinFromFile", m_loadSkinFromFile);
    Bind(m_module, "ApplySkin", m_applySkin);
    Bind(m_module, "SetCustomSkinWnd", m_setCustomSkinWnd);
    Bind(m_module, "UpdateWnd", m_updateWnd);
    Bind(m_module, "SetDecorationMode", m_setDecorationMode);
    Bind(m_module, "ExcludeWnd", m_excludeWnd);
    Bind(m_module, "DeInitDecoration", m_deInitDecoration);
    if (m_initDecoration) m_initDecoration(1);
    return 1;
}

void SkinKit::LoadSkinFromFile(const char* fileName) {
    if (!m_module || !m_loadSkinFromFile) return;
    // The converted name is a local and exists only for the duration of this call.
    const Casement::CBStr name(fileName);
    m_loadSkinFromFile(name);
}

void SkinKit::ApplySkin() {
    if (m_module && m_applySkin) m_applySkin();
}

void SkinKit::SetCustomSkinWnd(HWND hwnd, const wchar_t* section) {
    if (m_module && m_setCustomSkinWnd) m_setCustomSkinWnd(hwnd, section, 0);
}

void SkinKit::UpdateWnd(HWND hwnd) {
    if (m_module && m_updateWnd) m_updateWnd(hwnd);
}

void SkinKit::SetDecorationMode(int mode) {
    if (m_module && m_setDecorationMode) m_setDecorationMode(mode);
}

void SkinKit::ExcludeWnd(HWND hwnd) {
    if (m_module && m_excludeWnd) m_excludeWnd(hwnd, 1);
}

void SkinKit::Unload() {
    if (!m_module) return;
    // Runs while the library is still loaded, because this pointer leads into its code.
    if (m_deInitDecoration) m_deInitDecoration();
    QV_OS::FreeLibrary(m_module);
    m_module = nullptr;
    m_initDecoration = nullptr;
    m_loadSkinFromFile = nullptr;
    m_applySkin = nullptr;
    m_setCustomSkinWnd = nullptr;
    m_updateWnd = nullptr;
    m_setDecorationMode = nullptr;
    m_excludeWnd = nullptr;
    m_deInitDecoration = nullptr;
}

void ApplyDwmAttribute(HWND dialog, const char* library) {
    void* module = QV_OS::LoadLibrary(library);
    if (!module) return;
    using SetAttribute = HRESULT (*)(HWND, DWORD, const void*, DWORD);
    const auto set = reinterpret_cast<SetAttribute>(QV_OS::GetProcAddress(module, "DwmSetWindowAttribute"));
    const DWORD value = 2;
    if (set) set(dialog, 3, &value, sizeof value);
    // Freed only after the call, since `set` points into this library.
    QV_OS::FreeLibrary(module);
}
