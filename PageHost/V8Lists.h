#pragma once
// Copies between script arrays and process-message lists.

#include "Platform/BrowserEngine/CefV8.h"

// Lists nested deeper than this (the copied array is the first level) are
// refused: a page's array can hold itself.
inline constexpr int kMaxListDepth = 64;

// Copies `array`'s elements into `list` (left as it is for an empty array).
// `level` is the array's nesting level. False, with `list` partly filled,
// when the nesting goes deeper than kMaxListDepth.
bool V8ArrayToList(CefRefPtr<CefV8Value> array, CefRefPtr<CefListValue> list, int level = 1);
// Stores one script value at `index`: a list, string, bool, int or double;
// any other kind leaves the slot null. `level` is the enclosing list's.
bool SetListValue(CefRefPtr<CefListValue> list, int index, CefRefPtr<CefV8Value> value, int level = 1);
// The inverse copy into a script array; kinds a script has no value for
// become null. Lists hold no cycles (CefListValue refuses them).
void ListToV8Array(CefRefPtr<CefListValue> list, CefRefPtr<CefV8Value> array);
