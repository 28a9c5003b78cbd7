// A stand-in for the skinning kit: each function appends one line naming
// itself and its arguments to the file QV_SKINKIT_RECORD names (nothing
// without it), and answers TRUE. Unloading the library appends "unloaded".
// Windows are written as their handle values, texts as UTF-8.

#include <cstdio>
#include <cstdlib>
#include <string>

#include "Platform/WinCompat/WinDef.h"

namespace {

std::string Narrow(const wchar_t* text) {
    std::string out;
    for (; text && *text; ++text) {
        const auto c = static_cast<uint32_t>(*text);
        if (c < 0x80) {
            out.push_back(static_cast<char>(c));
        } else if (c < 0x800) {
            out.push_back(static_cast<char>(0xC0 | (c >> 6)));
            out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
        } else {
            out.push_back(static_cast<char>(0xE0 | (c >> 12)));
            out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
        }
    }
    return out;
}

std::string Window(HWND hwnd) { return std::to_string(reinterpret_cast<uintptr_t>(hwnd)); }

void Record(const std::string& line) {
    const char* path = std::getenv("QV_SKINKIT_RECORD");
    if (!path) return;
    if (FILE* file = std::fopen(path, "a")) {
        std::fprintf(file, "%s\n", line.c_str());
        std::fclose(file);
    }
}

__attribute__((destructor)) void Unloaded() { Record("unloaded"); }

}  // namespace

extern "C" {

__attribute__((visibility("default"))) BOOL InitDecoration(int value) {
    Record("InitDecoration " + std::to_string(value));
    return TRUE;
}

__attribute__((visibility("default"))) BOOL LoadSkinFromFile(BSTR file) {
    // A BSTR carries its byte count in the 32 bits before its units.
    uint32_t bytes = 0;
    if (file) bytes = *reinterpret_cast<const uint32_t*>(reinterpret_cast<const char*>(file) - 4);
    Record("LoadSkinFromFile " + Narrow(file) + " " + std::to_string(bytes / sizeof(wchar_t)));
    return TRUE;
}

#ifndef QV_SKINKIT_REDUCED
__attribute__((visibility("default"))) BOOL ApplySkin() {
    Record("ApplySkin");
    return TRUE;
}

__attribute__((visibility("default"))) BOOL UpdateWnd(HWND hwnd) {
    Record("UpdateWnd " + Window(hwnd));
    return TRUE;
}
#endif

__attribute__((visibility("default"))) BOOL SetCustomSkinWnd(HWND hwnd, const wchar_t* section, int value) {
    Record("SetCustomSkinWnd " + Window(hwnd) + " " + Narrow(section) + " " + std::to_string(value));
    return TRUE;
}

__attribute__((visibility("default"))) BOOL SetDecorationMode(int mode) {
    Record("SetDecorationMode " + std::to_string(mode));
    return TRUE;
}

__attribute__((visibility("default"))) BOOL ExcludeWnd(HWND hwnd, int value) {
    Record("ExcludeWnd " + Window(hwnd) + " " + std::to_string(value));
    return TRUE;
}

__attribute__((visibility("default"))) BOOL DeInitDecoration() {
    Record("DeInitDecoration");
    return TRUE;
}

// The desktop window manager's call, so that the window attribute can be
// seen too.
__attribute__((visibility("default"))) HRESULT DwmSetWindowAttribute(HWND hwnd, DWORD attribute, const void* value,
                                                                     DWORD size) {
    const DWORD number = value && size == 4 ? *static_cast<const DWORD*>(value) : 0;
    Record("DwmSetWindowAttribute " + Window(hwnd) + " " + std::to_string(attribute) + " " +
           std::to_string(number) + " " + std::to_string(size));
    return S_OK;
}

}  // extern "C"
