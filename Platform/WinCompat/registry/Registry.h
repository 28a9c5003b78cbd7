#pragma once
// The registry calls the launcher and its helpers make: open, create, read,
// write and close keys of HKEY_CURRENT_USER and HKEY_LOCAL_MACHINE.
//
// Model: each hive is one text file, "HKEY_CURRENT_USER.reg" and
// "HKEY_LOCAL_MACHINE.reg", in the registry folder. The folder is
// QV_REGISTRY_DIR when that is set (every test sets it), else
// $XDG_CONFIG_HOME/Tamberlyn/registry (~/.config when XDG_CONFIG_HOME is
// unset). Key texts are the callers' own ("Software\\Quorvane"); key and
// value names compare without case and keep the case they were first written
// with. Values are REG_SZ (the bytes the caller gave, terminating zero
// included when given) or REG_DWORD (4 bytes, little-endian).
//
// A key handle names a hive and a path; it reads the file on every call, so
// it sees what other processes wrote. A write takes an OFD lock on the hive's
// lock file, reads the file again, changes it and replaces it through a
// temporary file and a rename: two processes writing at once keep each
// other's values, and a reader sees the old file or the new one, never half.
// A file that does not parse reads as empty (with a log line) and is replaced
// by the next write.
//
// HKEY_LOCAL_MACHINE's "HARDWARE\\DESCRIPTION\\System\\CentralProcessor\\0"
// answers "Identifier" from /proc/cpuinfo ("Intel64 Family 6 Model 85
// Stepping 7") and cannot be written.
//
// The wide calls take UTF-16 names (one unit per wchar_t element) and store
// them, and REG_SZ data, as UTF-8 in the same files: a value written wide
// reads narrow as UTF-8 and the other way round. A wide REG_SZ value's size
// counts bytes of wchar_t elements, terminating zero included when given.
//
// Results are the Windows error numbers below. A hive file that cannot be
// written gives ERROR_WRITE_FAULT from the narrow calls and
// ERROR_ACCESS_DENIED from the wide ones. Any thread may call; handles
// are owned by the caller until RegCloseKey.

#include <cstdint>
#include <string>

using LONG = int32_t;
using DWORD = uint32_t;
using BYTE = uint8_t;
using REGSAM = uint32_t;
using LPCSTR = const char*;
using LPSTR = char*;
using LPCWSTR = const wchar_t*;
using LPWSTR = wchar_t*;
using LPDWORD = DWORD*;
using LPBYTE = BYTE*;
struct RegistryKeyHandle;
using HKEY = RegistryKeyHandle*;
using PHKEY = HKEY*;

inline HKEY const HKEY_CURRENT_USER = reinterpret_cast<HKEY>(static_cast<uintptr_t>(0x80000001u));
inline HKEY const HKEY_LOCAL_MACHINE = reinterpret_cast<HKEY>(static_cast<uintptr_t>(0x80000002u));

inline constexpr LONG ERROR_SUCCESS = 0;
inline constexpr LONG ERROR_FILE_NOT_FOUND = 2;
inline constexpr LONG ERROR_ACCESS_DENIED = 5;
inline constexpr LONG ERROR_INVALID_HANDLE = 6;
inline constexpr LONG ERROR_WRITE_FAULT = 29;
inline constexpr LONG ERROR_INVALID_PARAMETER = 87;
inline constexpr LONG ERROR_MORE_DATA = 234;

inline constexpr DWORD REG_SZ = 1;
inline constexpr DWORD REG_DWORD = 4;

inline constexpr REGSAM KEY_QUERY_VALUE = 0x0001;
inline constexpr REGSAM KEY_SET_VALUE = 0x0002;
inline constexpr REGSAM KEY_CREATE_SUB_KEY = 0x0004;
inline constexpr REGSAM KEY_ENUMERATE_SUB_KEYS = 0x0008;
inline constexpr REGSAM KEY_NOTIFY = 0x0010;
inline constexpr REGSAM KEY_READ = 0x20019;
inline constexpr REGSAM KEY_WRITE = 0x20006;
inline constexpr REGSAM KEY_ALL_ACCESS = 0xF003F;

inline constexpr DWORD REG_OPTION_NON_VOLATILE = 0;
inline constexpr DWORD REG_CREATED_NEW_KEY = 1;
inline constexpr DWORD REG_OPENED_EXISTING_KEY = 2;

// Opens an existing key below `key` (a root or an open key); an empty or
// null sub-key opens `key` itself again. ERROR_FILE_NOT_FOUND when the key
// does not exist.
LONG RegOpenKeyExA(HKEY key, LPCSTR subKey, DWORD options, REGSAM access, PHKEY result);
// Opens the key, creating it (and the keys above it) when missing. The
// class, options and security arguments are accepted and ignored.
LONG RegCreateKeyExA(HKEY key, LPCSTR subKey, DWORD reserved, LPSTR keyClass, DWORD options, REGSAM access,
                     void* security, PHKEY result, LPDWORD disposition);
// Reads a value (null or empty name: the key's default value). With `data`
// null only the type and size are given; a buffer smaller than the value
// gives ERROR_MORE_DATA with the needed size.
LONG RegQueryValueExA(HKEY key, LPCSTR valueName, LPDWORD reserved, LPDWORD type, LPBYTE data, LPDWORD size);
// Writes a REG_SZ or REG_DWORD value (a REG_DWORD holds exactly 4 bytes).
LONG RegSetValueExA(HKEY key, LPCSTR valueName, DWORD reserved, DWORD type, const BYTE* data, DWORD size);

LONG RegOpenKeyExW(HKEY key, LPCWSTR subKey, DWORD options, REGSAM access, PHKEY result);
LONG RegCreateKeyExW(HKEY key, LPCWSTR subKey, DWORD reserved, LPWSTR keyClass, DWORD options, REGSAM access,
                     void* security, PHKEY result, LPDWORD disposition);
LONG RegQueryValueExW(HKEY key, LPCWSTR valueName, LPDWORD reserved, LPDWORD type, LPBYTE data, LPDWORD size);
LONG RegSetValueExW(HKEY key, LPCWSTR valueName, DWORD reserved, DWORD type, const BYTE* data, DWORD size);
// Removes a value (null or empty name: the default value);
// ERROR_FILE_NOT_FOUND when there is none.
LONG RegDeleteValueW(HKEY key, LPCWSTR valueName);
// Removes the key `subKey` below `key` with its values. ERROR_FILE_NOT_FOUND
// when it does not exist, ERROR_ACCESS_DENIED when it has keys below it or
// is a root, ERROR_INVALID_PARAMETER for a null sub-key.
LONG RegDeleteKeyW(HKEY key, LPCWSTR subKey);

// Releases a handle; the roots need no closing.
LONG RegCloseKey(HKEY key);

// The folder the hive files are in (without a trailing '/').
std::string GetRegistryFolder();
