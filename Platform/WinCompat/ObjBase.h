#pragma once
// The apartment calls of the component model. There is no component model
// here: nothing needs one, so initialising a thread succeeds and changes
// nothing, and uninitialising it does nothing.

#include "Platform/WinCompat/WinDef.h"

inline HRESULT CoInitialize(LPVOID /*reserved*/) { return S_OK; }
inline void CoUninitialize() {}
