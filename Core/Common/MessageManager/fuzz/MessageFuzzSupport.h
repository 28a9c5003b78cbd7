#pragma once
// What the catalogue's fuzz targets share: no log output, failed
// assertions answered with Ignore (a module's clash must not end the run),
// and the data layer's tour of a record's fields.

#include "Core/Common/Debug/AskUser.h"
#include "Core/Common/MessageManager/MessageManager.h"
#include "Platform/QVCommon/libUtils/DataLayer/fuzz/DMLFuzzSupport.h"

namespace msgfuzz {

inline AskAnswer Ignore(const char*, const char*, AskButtons) { return AskAnswer::kIgnore; }

inline void Quiet() {
    static bool done = [] {
        dmlfuzz::Quiet();
        SetAskUserFunction(&Ignore);
        return true;
    }();
    (void)done;
}

using dmlfuzz::Exercise;

}  // namespace msgfuzz
