#pragma once
// The settings Courier keeps between runs, apart from the window layer: the
// registry's and the window layer's error numbers share names, so this unit
// sees only the registry.
//
// With a registry key the values live under HKEY_CURRENT_USER in
// "software\<registry key>\<profile name>\Settings" as REG_SZ; a missing
// key or profile name is written "(null)", as the C library formats a null
// text. Without one they live in section [Settings] of the profile file
// named by the profile name.

#include <string>

namespace courier {

// Writes the value; a null value deletes it, a null name deletes the whole
// "Settings" key (or section). True on success.
bool WriteSettingValue(const wchar_t* registryKey, const wchar_t* profileName, const wchar_t* name,
                       const wchar_t* value);
// The value's text; empty when it is missing or not a text.
std::wstring ReadSettingValue(const wchar_t* registryKey, const wchar_t* profileName, const wchar_t* name);

}  // namespace courier
