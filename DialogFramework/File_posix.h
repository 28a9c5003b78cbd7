#pragma once
// How CFile's open flags and paths become Linux's: the flags of open(2) and
// the access hint given to posix_fadvise, and the full path worked out from
// the text alone.

#include <string>

#include "Platform/WinCompat/WinDef.h"

namespace Casement {

struct PosixOpenFlags {
    int flags = 0;           // open(2) flags, O_CLOEXEC always among them
    int advice = 0;          // a posix_fadvise advice, 0 (normal) for none
    bool refused = false;    // a combination that opens nothing
};

PosixOpenFlags TranslateOpenFlags(UINT openFlags);

// The current folder joined with a relative path, every '\\' turned into
// '/', and "." and ".." resolved in the text ("/.." stays "/").
std::wstring FullPathName(const std::wstring& path);

}  // namespace Casement
