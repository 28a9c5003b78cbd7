/*
 * Asks the dynamic loader which loaded image covers an address; dladdr's zero means none.
 */
#include "DialogFramework/WinApp_posix.h"

#include <dlfcn.h>

namespace Casement {

HINSTANCE ModuleBaseOf(const void* code)
{
    Dl_info info{};
    if (dladdr(code, &info) == 0) return nullptr;
    return static_cast<HINSTANCE>(info.dli_fbase);
}

}  // namespace Casement
