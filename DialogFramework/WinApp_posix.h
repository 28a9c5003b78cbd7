#pragma once
// The module holding the framework's code, as the window layer names modules.

#include "Platform/WinCompat/WinDef.h"

namespace Casement {

// The base address of the module that holds `code` (its HINSTANCE), or null.
HINSTANCE ModuleBaseOf(const void* code);

}  // namespace Casement
