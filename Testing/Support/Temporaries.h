#pragma once
// The temporaries a writer leaves in a folder, for tests that check that
// none is left: "<name>.tmp" (the patcher's resumable downloads) and the
// locked "<name>.qvtmp-XXXXXX" of QVTempFile.h.

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "Platform/QVCommon/libKal/QVTempFile.h"

namespace qvtest {

// The names of the temporaries directly in `folder`, sorted; empty when
// there are none or the folder can't be read.
inline std::vector<std::string> TemporariesIn(const std::string& folder) {
    std::vector<std::string> names;
    std::error_code error;
    for (auto it = std::filesystem::directory_iterator(folder, error);
         !error && it != std::filesystem::directory_iterator(); it.increment(error)) {
        const std::string name = it->path().filename().string();
        const bool plain = name.size() > 4 && name.compare(name.size() - 4, 4, ".tmp") == 0;
        if (plain || QV_OS::IsTemporaryName(name.c_str())) names.push_back(name);
    }
    std::sort(names.begin(), names.end());
    return names;
}

}  // namespace qvtest
