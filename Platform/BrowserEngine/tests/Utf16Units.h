#pragma once
// Test helper: a UTF-16 text as readable ASCII, for failure messages and
// comparisons: printable ASCII as it stands, any other unit as <XXXX>.

#include <cstdio>
#include <string>

namespace qvtest {

inline std::string Utf16Units(const std::wstring& text) {
    std::string out;
    for (wchar_t c : text) {
        if (c >= 0x20 && c < 0x7F) {
            out.push_back(static_cast<char>(c));
        } else {
            char unit[8];
            std::snprintf(unit, sizeof unit, "<%04X>", static_cast<unsigned>(c));
            out += unit;
        }
    }
    return out;
}

}  // namespace qvtest
