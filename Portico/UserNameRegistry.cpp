/*
 * Opens, creates, reads and writes the registry value that holds the user name. The two key
 * functions hand an open key to a holder, QueryUserNameValue checks what it read through such a
 * key, and SetUserNameValue does its whole job with a key of its own. Registry failures come back
 * unchanged.
 */
#include "Portico/UserNameRegistry.h"

#include "DialogFramework/RegKey.h"
#include "Platform/WinCompat/registry/Registry.h"

namespace {

constexpr wchar_t kUserNameValue[] = L"UserName";
constexpr DWORD REG_EXPAND_SZ = 2;

}  // namespace

LONG OpenUserNameKey(Casement::CRegKey& holder, const std::wstring& keyName) {
    HKEY key = nullptr;
    const LONG result = RegOpenKeyExW(HKEY_CURRENT_USER, keyName.c_str(), 0, kUserNameKeyAccess, &key);
    if (result != ERROR_SUCCESS) return result;
    // The old key is closed only once the new one is open, so a failure leaves the holder as it
    // was.
    holder.Close();
    holder.m_hKey = key;
    return ERROR_SUCCESS;
}

LONG CreateUserNameKey(Casement::CRegKey& holder, const std::wstring& keyName) {
    HKEY key = nullptr;
    const LONG result = RegCreateKeyExW(HKEY_CURRENT_USER, keyName.c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE,
                                        kUserNameKeyAccess, nullptr, &key, nullptr);
    if (result != ERROR_SUCCESS) return result;
    holder.Close();
    holder.m_hKey = key;
    return ERROR_SUCCESS;
}

LONG QueryUserNameValue(wchar_t* buffer, DWORD* characters, HKEY key) {
    DWORD type = 0;
    // The registry counts in bytes: 250 characters are 1000 bytes where wchar_t has 4.
    DWORD bytes = *characters * sizeof(wchar_t);
    const LONG result = RegQueryValueExW(key, kUserNameValue, nullptr, &type, reinterpret_cast<BYTE*>(buffer), &bytes);
    *characters = bytes / sizeof(wchar_t);
    if (result != ERROR_SUCCESS) return result;
    if (type != REG_SZ && type != REG_EXPAND_SZ) return kUserNameInvalidData;
    // The count is tested for 0 before the index, where 0 - 1 would wrap to a huge number. "Ann"
    // counts 4 characters with its zero, so buffer[3] must be that zero.
    if (bytes % sizeof(wchar_t) != 0 || *characters == 0 || buffer[*characters - 1] != L'\0')
        return kUserNameInvalidData;
    return ERROR_SUCCESS;
}

LONG SetUserNameValue(const std::wstring& keyName, const std::wstring& text) {
    Casement::CRegKey key;
    LONG result = CreateUserNameKey(key, keyName);
    if (result != ERROR_SUCCESS) return result;
    result = RegSetValueExW(key, kUserNameValue, 0, REG_SZ, reinterpret_cast<const BYTE*>(text.c_str()),
                            static_cast<DWORD>((text.size() + 1) * sizeof(wchar_t)));
    key.Close();
    return result;
}
