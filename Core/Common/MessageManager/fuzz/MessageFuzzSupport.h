#pragma once
// What the catalogue's fuzz targets share: no log output, failed
// assertions answered with Ignore (a module's clash must not end the run),
// and the data layer's tour of a record's fields.

#include <fstream>
#include <initializer_list>
#include <sstream>
#include <string>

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

#ifdef QV_MESSAGE_MODULES
// A private catalogue with the shipped modules loaded, made once per
// process; a module that does not load stops the run.
inline MessageManager* CatalogueWith(std::initializer_list<const char*> modules) {
    auto* made = new MessageManager(MessageManager::InstanceScope::kPrivate);
    for (const char* module : modules) {
        std::ifstream in(std::string(QV_MESSAGE_MODULES) + "/" + module + ".xml", std::ios::binary);
        std::ostringstream bytes;
        bytes << in.rdbuf();
        std::string text = bytes.str();
        if (!made->LoadMessageModuleFromMemory(module, text.data(), text.size())) {
            __builtin_trap();
        }
    }
    return made;
}
#endif

}  // namespace msgfuzz
