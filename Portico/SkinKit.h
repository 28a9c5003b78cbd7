#pragma once
// The binding to the outside skinning kit ("SkinCrafterDll.dll"), and the
// desktop window manager's window attribute.
//
// The kit is optional: it is loaded by name (program folder first) and each
// of its functions bound by name. A call goes through only when both the
// library and that function were found; otherwise it is skipped silently,
// so a window without the kit simply has no skin. The binding belongs to
// the launcher dialog and to its thread; Unload (also run by the
// destructor) ends the decoration before the library is freed.
//
// The kit's functions, as this binding calls them (all extern "C"):
//   BOOL InitDecoration(int), BOOL LoadSkinFromFile(BSTR),
//   BOOL ApplySkin(), BOOL SetCustomSkinWnd(HWND, const wchar_t*, int),
//   BOOL UpdateWnd(HWND), BOOL SetDecorationMode(int),
//   BOOL ExcludeWnd(HWND, int), BOOL DeInitDecoration().

#include "Platform/WinCompat/WinDef.h"

inline constexpr char kSkinKitLibrary[] = "SkinCrafterDll.dll";

class SkinKit {
public:
    SkinKit() = default;
    ~SkinKit() { Unload(); }
    SkinKit(const SkinKit&) = delete;
    SkinKit& operator=(const SkinKit&) = delete;

    // Loads the library and binds its functions, then InitDecoration(1).
    // 1 when the library was loaded, whatever functions it has; 0 when not.
    int LoadSkinKit(const char* library = kSkinKitLibrary);
    bool IsLoaded() const { return m_module != nullptr; }

    // The skin file's narrow name goes to the kit as a BSTR.
    void LoadSkinFromFile(const char* fileName);
    void ApplySkin();
    void SetCustomSkinWnd(HWND hwnd, const wchar_t* section);
    void UpdateWnd(HWND hwnd);
    void SetDecorationMode(int mode);
    void ExcludeWnd(HWND hwnd);
    // DeInitDecoration, then the library is freed and every function
    // forgotten.
    void Unload();

private:
    void* m_module = nullptr;
    BOOL (*m_initDecoration)(int) = nullptr;
    BOOL (*m_loadSkinFromFile)(BSTR) = nullptr;
    BOOL (*m_applySkin)() = nullptr;
    BOOL (*m_setCustomSkinWnd)(HWND, const wchar_t*, int) = nullptr;
    BOOL (*m_updateWnd)(HWND) = nullptr;
    BOOL (*m_setDecorationMode)(int) = nullptr;
    BOOL (*m_excludeWnd)(HWND, int) = nullptr;
    BOOL (*m_deInitDecoration)() = nullptr;
};

inline constexpr char kWindowManagerLibrary[] = "Dwmapi.dll";

// Asks the desktop window manager for attribute 3 set to 2 on the dialog:
// loads the library, calls "DwmSetWindowAttribute" (window, 3, pointer to
// the 4-byte value 2, 4) when it has it, and frees the library. Nothing
// where there is no such library.
void ApplyDwmAttribute(HWND dialog, const char* library = kWindowManagerLibrary);
