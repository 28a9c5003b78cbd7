/*
 * Reads and writes the "UserName" value of a key under HKEY_CURRENT_USER as raw bytes, so a test
 * can check what is really stored. Both writers go through one helper that creates the key when it
 * is missing, while the readers open it and leave an absent key absent. Key handles are closed
 * before a public call returns.
 */
#include "Portico/tests/RegistryProbe.h"

#include "Platform/WinCompat/registry/Registry.h"

namespace portico_test {

namespace {

HKEY Open(const std::string& key) {
    HKEY opened = nullptr;
    // A null return stands for any failure to open, which ReadUserNameBytes then reports as
    // ERROR_FILE_NOT_FOUND.
    return RegOpenKeyExA(HKEY_CURRENT_USER, key.c_str(), 0, KEY_READ, &opened) == ERROR_SUCCESS ? opened : nullptr;
}

int32_t Write(const std::string& key, DWORD type, const BYTE* data, DWORD size) {
    HKEY created = nullptr;
    LONG result =
        RegCreateKeyExA(HKEY_CURRENT_USER, key.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &created, nullptr);
    if (result != ERROR_SUCCESS) return result;
    result = RegSetValueExA(created, "UserName", 0, type, data, size);
    RegCloseKey(created);
    return result;
}

}  // namespace

std::string ReadUserNameBytes(const std::string& key, int32_t* result) {
    HKEY opened = Open(key);
    if (!opened) {
        *result = ERROR_FILE_NOT_FOUND;
        return {};
    }
    // A value longer than 2048 bytes makes the query fail, and the caller gets its error code with
    // an empty string.
    char buffer[2048] = {};
    DWORD size = sizeof buffer;
    DWORD type = 0;
    *result = RegQueryValueExA(opened, "UserName", nullptr, &type, reinterpret_cast<BYTE*>(buffer), &size);
    RegCloseKey(opened);
    return *result == ERROR_SUCCESS ? std::string(buffer, size) : std::string();
}

int32_t WriteUserNameBytes(const std::string& key, const std::string& bytes) {
    return Write(key, REG_SZ, reinterpret_cast<const BYTE*>(bytes.data()), static_cast<DWORD>(bytes.size()));
}

int32_t WriteUserNameNumber(const std::string& key, uint32_t number) {
    // Lowest byte first, as REG_DWORD is stored: 0x01020304 becomes 04 03 02 01.
    const BYTE data[4] = {static_cast<BYTE>(number), static_cast<BYTE>(number >> 8), static_cast<BYTE>(number >> 16),
                          static_cast<BYTE>(number >> 24)};
    return Write(key, REG_DWORD, data, 4);
}

bool KeyExists(const std::string& key) {
    HKEY opened = Open(key);
    if (opened) RegCloseKey(opened);
    return opened != nullptr;
}

}  // namespace portico_test
