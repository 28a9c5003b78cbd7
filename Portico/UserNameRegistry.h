#pragma once
// The launcher's remembered user name: the REG_SZ value "UserName" under a
// key of HKEY_CURRENT_USER that the launcher names. Names and texts are
// wide; the registry stores them as UTF-8.
//
// Results are the registry's error numbers (0 success, 2 a missing key or
// value, 5 a hive that cannot be written, 13 a value that is not a whole
// zero-ended text, 234 a text longer than the buffer). Any thread may call;
// the launcher dialog calls on its own.

#include <string>

#include "Platform/WinCompat/WinDef.h"

// The registry's key handle, as the registry declares it (its header is not
// included here: its error numbers clash with the window layer's).
struct RegistryKeyHandle;
using HKEY = RegistryKeyHandle*;

namespace Casement {
class CRegKey;
}

// Read and write access, as the launcher opens the key.
inline constexpr DWORD kUserNameKeyAccess = 0x2001F;
// The characters of the buffer the name is read into, terminating zero
// included: a name of 249 characters fits, one of 250 does not.
inline constexpr DWORD kUserNameCharacters = 250;
inline constexpr LONG kUserNameInvalidData = 13;

// Opens HKEY_CURRENT_USER\keyName with kUserNameKeyAccess into `holder`,
// closing the key it held first. Nothing is held on failure.
LONG OpenUserNameKey(Casement::CRegKey& holder, const std::wstring& keyName);
// Creates (or opens) HKEY_CURRENT_USER\keyName into `holder` the same way.
LONG CreateUserNameKey(Casement::CRegKey& holder, const std::wstring& keyName);
// Reads "UserName" of `key` into `buffer` of `*characters` characters;
// `*characters` becomes the characters read, terminating zero included.
// kUserNameInvalidData when the value is neither REG_SZ nor REG_EXPAND_SZ
// or is not a whole number of characters ending in a zero.
LONG QueryUserNameValue(wchar_t* buffer, DWORD* characters, HKEY key);
// Creates or opens the key, writes "UserName" as REG_SZ with `text` and its
// terminating zero, and closes the key.
LONG SetUserNameValue(const std::wstring& keyName, const std::wstring& text);
