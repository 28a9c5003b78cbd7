#pragma once
// The machine-identity calls of the launcher: GUIDs (CoCreateGuid,
// StringFromGUID2) and the raw SMBIOS table (GetSystemFirmwareTable with the
// 'RSMB' provider).
//
// GUIDs come from libuuid's random generator. StringFromGUID2 writes the
// 38-character form in upper case with braces, as wide text.
//
// The SMBIOS table is the firmware's own, read from
// /sys/firmware/dmi/tables: an 8-byte header (calling method, major and minor
// version from "smbios_entry_point", revision, the table's length as 4 bytes
// little-endian) followed by the bytes of "DMI". That file is readable by
// root only; for anyone else the table's size is 0, as for a machine without
// one. Tests point the calls at a folder of their own.
//
// Any thread may call; nothing is kept between calls.

#include <cstdint>
#include <string>

using HRESULT = int32_t;
using DWORD = uint32_t;
using UINT = uint32_t;

struct GUID {
    uint32_t Data1;
    uint16_t Data2;
    uint16_t Data3;
    uint8_t Data4[8];
};

inline constexpr HRESULT S_OK = 0;
inline constexpr HRESULT E_FAIL = static_cast<HRESULT>(0x80004005u);
inline constexpr HRESULT E_POINTER = static_cast<HRESULT>(0x80004003u);

// The firmware table provider of the raw SMBIOS table.
inline constexpr DWORD kFirmwareProviderRsmb = 0x52534D42;  // 'RSMB'

// A new random GUID; E_POINTER for a null argument.
HRESULT CoCreateGuid(GUID* guid);
// "{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}" with its terminating zero into
// `out`; the characters written including the zero (39), or 0 when `size`
// is below 39.
int StringFromGUID2(const GUID& guid, wchar_t* out, int size);

// The raw SMBIOS table of provider 'RSMB', table 0: the size it needs when
// `buffer` is null or `size` too small, else the bytes written; 0 when there
// is no table (or another provider or table is asked for).
UINT GetSystemFirmwareTable(DWORD provider, DWORD tableId, void* buffer, DWORD size);

// The folder GetSystemFirmwareTable reads "smbios_entry_point" and "DMI"
// from; empty restores /sys/firmware/dmi/tables. For tests.
void SetFirmwareTablesFolder(const std::string& folder);
