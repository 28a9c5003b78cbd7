#pragma once
// The apartment calls of the component model. Components here live in the
// calling process and thread (Platform/WinCompat/com), so initialising a
// thread's apartment succeeds and changes nothing, and uninitialising it
// does nothing.

#include "Platform/WinCompat/WinDef.h"

inline HRESULT CoInitialize(LPVOID /*reserved*/) { return S_OK; }
inline void CoUninitialize() {}
