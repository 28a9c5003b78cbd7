#pragma once
// The launcher window's fonts, made from the two faces the module carries
// as "BINARY" resources (2001: Leckerli One, 2003: Comic Neue Bold).
//
// Each load registers the resource's bytes again as a private face and
// keeps the handle of the last registration; registrations are never
// removed. The faces' family names are not the names the window asks for,
// so the face names "Tamber-Fancy" and "Comic Sans MS" are turned into the
// embedded families before the font is made. A missing resource leaves its
// font empty (null), and a control given a null font keeps its own.
//
// Threads: the launcher dialog's thread.

#include "Platform/WinCompat/WinDef.h"

struct LauncherFonts {
    HFONT title = nullptr;   // Login button: "Tamber-Fancy" 32, regular
    HFONT button = nullptr;  // Settings button: "Tamber-Fancy" 17, regular
    HFONT input = nullptr;   // fields and bars: "Comic Sans MS" 20, bold
    HFONT label = nullptr;   // remember label: "Comic Sans MS" 18, bold
    HANDLE fancyFace = nullptr;  // last registration of resource 2001
    HANDLE comicFace = nullptr;  // last registration of resource 2003
};

// The family a face name stands for here (the name itself when it has no
// other).
const wchar_t* EmbeddedFamilyOf(const wchar_t* faceName);

// Registers resource `id` of type "BINARY" of `module` as a private face
// (its handle in `registration`) and makes `font` from a zeroed LOGFONTW
// with the height, weight 700 or 400 and the face name (at most 31
// characters). Nothing when the module has no such resource.
void LoadFontResource(HFONT& font, bool bold, const wchar_t* faceName, int height, UINT id, HANDLE& registration,
                      HINSTANCE module);

// The four fonts, in the order of the struct.
void LoadLauncherFonts(LauncherFonts& fonts, HINSTANCE module);
