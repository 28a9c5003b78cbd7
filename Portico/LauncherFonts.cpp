/*
 * Makes the launcher's fonts from font data embedded in the module. LoadLauncherFonts calls
 * LoadFontResource once per font, which registers the bytes with GDI and then describes the font
 * by the family that EmbeddedFamilyOf returns. The registration matters because GDI matches a font
 * by name among the faces it knows and substitutes another when the name is unknown.
 */
#include "Portico/LauncherFonts.h"

#include <cwchar>

#include "Platform/WinCompat/ui/WinGdi.h"
#include "Platform/WinCompat/ui/WinUser.h"

namespace {

constexpr UINT kFancyResource = 2001;
constexpr UINT kComicResource = 2003;

struct FaceAlias {
    const wchar_t* asked;
    const wchar_t* family;
};
constexpr FaceAlias kAliases[] = {
    {L"Tamber-Fancy", L"Leckerli One"},
    {L"Comic Sans MS", L"Comic Neue"},
};

}  // namespace

// The comparison is exact and case-sensitive; a null name comes back as null.
const wchar_t* EmbeddedFamilyOf(const wchar_t* faceName) {
    for (const auto& alias : kAliases) {
        if (faceName && std::wcscmp(faceName, alias.asked) == 0) return alias.family;
    }
    return faceName;
}

void LoadFontResource(HFONT& font, bool bold, const wchar_t* faceName, int height, UINT id, HANDLE& registration,
                      HINSTANCE module) {
    HRSRC resource = FindResourceW(module, MAKEINTRESOURCEW(static_cast<WORD>(id)), L"BINARY");
    if (!resource) return;
    HGLOBAL loaded = LoadResource(module, resource);
    void* bytes = loaded ? LockResource(loaded) : nullptr;
    if (!bytes) return;
    DWORD faces = 0;
    registration = AddFontMemResourceEx(bytes, SizeofResource(module, resource), nullptr, &faces);

    LOGFONTW description{};
    // A positive height asks for the height of the character cell, a negative one for that of the
    // characters.
    description.lfHeight = height;
    description.lfWeight = bold ? 700 : 400;
    const wchar_t* family = EmbeddedFamilyOf(faceName);
    // wcsncpy adds no terminator when the name fills the limit; the zeroed structure supplies it
    // in the last place.
    std::wcsncpy(description.lfFaceName, family ? family : L"", LF_FACESIZE - 1);
    font = CreateFontIndirectW(&description);
}

void LoadLauncherFonts(LauncherFonts& fonts, HINSTANCE module) {
    LoadFontResource(fonts.title, /*bold=*/false, L"Tamber-Fancy", 32, kFancyResource, fonts.fancyFace, module);
    LoadFontResource(fonts.button, /*bold=*/false, L"Tamber-Fancy", 17, kFancyResource, fonts.fancyFace, module);
    LoadFontResource(fonts.input, /*bold=*/true, L"Comic Sans MS", 20, kComicResource, fonts.comicFace, module);
    LoadFontResource(fonts.label, /*bold=*/true, L"Comic Sans MS", 18, kComicResource, fonts.comicFace, module);
}
