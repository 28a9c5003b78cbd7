/*
 * Makes and prints GUIDs, and builds the raw SMBIOS table from two files in a folder. The table
 * call reads both files afresh each time, puts an 8-byte header before the table and reports the
 * size needed when the buffer cannot hold it. The folder's path is the one piece of shared state;
 * a mutex guards it and readers work on a copy.
 */
#include <uuid/uuid.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <mutex>
#include <string>

#include "Platform/WinCompat/identity/Identity.h"

namespace {

std::mutex g_folderLock;
std::string g_folder;

std::string TablesFolder() {
    std::lock_guard<std::mutex> guard(g_folderLock);
    return g_folder.empty() ? std::string("/sys/firmware/dmi/tables") : g_folder;
}

// The whole file; false when it cannot be opened or read.
bool ReadFile(const std::string& path, std::string* bytes) {
    std::ifstream file(path, std::ios::binary);
    if (!file) return false;
    bytes->assign(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
    return !file.bad();
}

// Major and minor version from an SMBIOS 2 ("_SM_") or 3 ("_SM3_") entry
// point; zeros when it cannot be read.
void EntryPointVersion(const std::string& entry, uint8_t* major, uint8_t* minor, uint8_t* revision) {
    *major = *minor = *revision = 0;
    // The version bytes follow the anchor, a checksum and a length byte: offsets 7 to 9 after the
    // five-character anchor, 6 and 7 after the four-character one. The size checks cover the last
    // byte read. The shorter form leaves the revision at 0.
    if (entry.size() >= 10 && entry.compare(0, 5, "_SM3_") == 0) {
        *major = static_cast<uint8_t>(entry[7]);
        *minor = static_cast<uint8_t>(entry[8]);
        *revision = static_cast<uint8_t>(entry[9]);
    } else if (entry.size() >= 8 && entry.compare(0, 4, "_SM_") == 0) {
        *major = static_cast<uint8_t>(entry[6]);
        *minor = static_cast<uint8_t>(entry[7]);
    }
}

}  // namespace

HRESULT CoCreateGuid(GUID* guid) {
    if (guid == nullptr) return E_POINTER;
    uuid_t bytes;
    uuid_generate_random(bytes);
    // uuid_t holds the fields big-endian, as the text form shows them.
    guid->Data1 = (uint32_t{bytes[0]} << 24) | (uint32_t{bytes[1]} << 16) | (uint32_t{bytes[2]} << 8) | bytes[3];
    // Bytes 45 67 give 0x4567. In the same way byte 6 becomes the high half of Data3, which puts
    // the UUID's version in its top four bits.
    guid->Data2 = static_cast<uint16_t>((bytes[4] << 8) | bytes[5]);
    guid->Data3 = static_cast<uint16_t>((bytes[6] << 8) | bytes[7]);
    // Data4 is an array of bytes, so it has no byte order to convert.
    std::memcpy(guid->Data4, bytes + 8, 8);
    return S_OK;
}

int StringFromGUID2(const GUID& guid, wchar_t* out, int size) {
    // 32 hex digits, 4 hyphens and 2 braces make 38 characters, and the terminating zero makes 39.
    constexpr int kLength = 39;
    if (out == nullptr || size < kLength) return 0;
    char text[kLength + 1];
    std::snprintf(text, sizeof text, "{%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X}", guid.Data1, guid.Data2,
                  guid.Data3, guid.Data4[0], guid.Data4[1], guid.Data4[2], guid.Data4[3], guid.Data4[4],
                  guid.Data4[5], guid.Data4[6], guid.Data4[7]);
    // The loop runs over the zero at text[38] too, so the wide text ends properly.
    for (int i = 0; i < kLength; ++i) out[i] = static_cast<wchar_t>(text[i]);
    return kLength;
}

UINT GetSystemFirmwareTable(DWORD provider, DWORD tableId, void* buffer, DWORD size) {
    if (provider != kFirmwareProviderRsmb || tableId != 0) return 0;
    std::string folder = TablesFolder();
    std::string table;
    // The upper bound keeps the sum with the 8 header bytes within a UINT.
    if (!ReadFile(folder + "/DMI", &table) || table.empty() || table.size() > 0xFFFFFFF0u - 8) return 0;
    const UINT needed = static_cast<UINT>(table.size() + 8);
    // Nothing is written in this case; a caller sees it from a result larger than the size it
    // passed.
    if (buffer == nullptr || size < needed) return needed;
    std::string entry;
    // The result is ignored on purpose: without an entry point the version bytes stay 0 and the
    // table is still delivered.
    ReadFile(folder + "/smbios_entry_point", &entry);
    uint8_t header[8] = {};
    EntryPointVersion(entry, &header[1], &header[2], &header[3]);
    const uint32_t length = static_cast<uint32_t>(table.size());
    // Lowest byte first: a table of 16 bytes gives 10 00 00 00.
    for (int i = 0; i < 4; ++i) header[4 + i] = static_cast<uint8_t>(length >> (8 * i));
    std::memcpy(buffer, header, 8);
    std::memcpy(static_cast<uint8_t*>(buffer) + 8, table.data(), table.size());
    return needed;
}

void SetFirmwareTablesFolder(const std::string& folder) {
    std::lock_guard<std::mutex> guard(g_folderLock);
    g_folder = folder;
}
