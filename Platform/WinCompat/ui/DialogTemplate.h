#pragma once
// Dialog templates in both Windows layouts, DLGTEMPLATE and DLGTEMPLATEEX
// (the extended one has 0xFFFF at byte 2), read within their size: a
// template whose fields or items run past it is refused.

#include "Platform/WinCompat/WinDef.h"

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

namespace qvui {

// A class, menu or title field: absent, a number (0xFFFF and a WORD) or a text.
struct TemplateName {
    bool present = false;
    bool numeric = false;
    WORD id = 0;
    std::wstring text;
};

struct TemplateItem {
    DWORD helpId = 0;
    DWORD style = 0;
    DWORD exStyle = 0;
    short x = 0, y = 0, cx = 0, cy = 0;
    DWORD id = 0;  // 16-bit in the plain layout
    TemplateName className;
    TemplateName title;
    std::vector<unsigned char> creationData;
};

struct DialogTemplate {
    bool extended = false;
    DWORD helpId = 0;
    DWORD style = 0;
    DWORD exStyle = 0;
    short x = 0, y = 0, cx = 0, cy = 0;
    TemplateName menu;
    TemplateName className;
    std::wstring title;
    bool hasFont = false;
    WORD pointSize = 0;
    WORD weight = 0;
    BYTE italic = 0;
    BYTE charset = 0;
    std::wstring face;
    std::vector<TemplateItem> items;
};

inline constexpr DWORD DS_SETFONT_STYLE = 0x40;
inline constexpr DWORD DS_SHELLFONT_STYLE = 0x48;

// Reads `size` bytes; nothing when the template is damaged.
std::optional<DialogTemplate> ReadDialogTemplate(const void* data, size_t size);

}  // namespace qvui
