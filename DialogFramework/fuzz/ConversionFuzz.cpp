// Converts the input, as narrow text, with CA2W and CBStr.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <string>

#include "DialogFramework/String.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string narrow(reinterpret_cast<const char*>(data), size);
    Casement::CA2W wide(narrow.c_str());
    const size_t units = wcslen(wide);
    // The text ends at its first zero byte, so the bound is strlen, not size: a unit takes at
    // least one input byte.
    if (units > strlen(narrow.c_str())) abort();
    for (size_t i = 0; i < units; ++i) {
        // wchar_t can be wider than the 16 bits of a unit.
        if (static_cast<uint32_t>(wide[i]) > 0xFFFF) abort();
    }
    Casement::CBStr bstr(narrow.c_str());
    if (wcscmp(bstr, wide) != 0) abort();
    return 0;
}
