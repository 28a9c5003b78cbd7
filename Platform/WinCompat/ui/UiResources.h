#pragma once
// Resources compiled into a module. The resource compiler (qv_rc) writes a
// table of these for each module and a constructor function that registers
// it under the module's base address, its HINSTANCE; a destructor function
// unregisters it when the module is unloaded. Tests register tables they
// build in memory the same way. The bytes stay the caller's and must live
// until the table is unregistered.
//
// A type or name is either a number (`typeId`, `id`, with the text null) or
// a text (compared without case).

#include "Platform/WinCompat/WinDef.h"

#include <cstddef>

struct UiResource {
    const wchar_t* typeName;
    WORD typeId;
    const wchar_t* name;
    WORD id;
    const unsigned char* data;
    size_t size;
};

// Registering a module again replaces its table.
void UiRegisterResources(HINSTANCE module, const UiResource* resources, size_t count);
void UiUnregisterResources(HINSTANCE module);
// The base address of the module holding `address` (its HINSTANCE).
HINSTANCE UiModuleOf(const void* address);
