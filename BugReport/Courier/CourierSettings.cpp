/*
 * Stores and fetches single named text values, choosing the registry or a profile file on each
 * call by whether a registry key name is given. Both public functions build the key path with the
 * same helpers, so a value written under one pair of names is found again under that pair.
 * Registry keys are opened and closed within each call, so no state is kept between calls.
 */
#include "BugReport/Courier/CourierSettings.h"

#include <cwchar>

#include "Platform/WinCompat/profile/Profile.h"
#include "Platform/WinCompat/registry/Registry.h"

namespace courier {

namespace {

// In characters, with the closing zero: a longer profile value is cut to 4095.
constexpr uint32_t kProfileBuffer = 4096;
// Read, create sub-key and set value.
constexpr REGSAM kSettingsAccess = KEY_READ | KEY_CREATE_SUB_KEY | KEY_SET_VALUE;

std::wstring NameOrNull(const wchar_t* text) { return text ? text : L"(null)"; }

std::wstring AppKeyPath(const wchar_t* registryKey, const wchar_t* profileName) {
    return L"software\\" + NameOrNull(registryKey) + L"\\" + NameOrNull(profileName);
}

// Opens the key or creates it when missing, so even reading a setting can leave an empty key
// behind.
LONG CreateKey(HKEY parent, const std::wstring& path, HKEY* key) {
    return RegCreateKeyExW(parent, path.c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE, kSettingsAccess, nullptr, key,
                           nullptr);
}

}  // namespace

bool WriteSettingValue(const wchar_t* registryKey, const wchar_t* profileName, const wchar_t* name,
                       const wchar_t* value) {
    if (!registryKey) return WritePrivateProfileStringW(L"Settings", name, value, profileName) != 0;
    HKEY appKey = nullptr;
    LONG status = CreateKey(HKEY_CURRENT_USER, AppKeyPath(registryKey, profileName), &appKey);
    if (status != ERROR_SUCCESS) return false;
    if (!name) {
        status = RegDeleteKeyW(appKey, L"Settings");
    } else {
        HKEY settingsKey = nullptr;
        status = CreateKey(appKey, L"Settings", &settingsKey);
        if (status == ERROR_SUCCESS) {
            if (value) {
                // The registry counts bytes and includes the closing zero: "abc" takes 4 *
                // sizeof(wchar_t).
                const DWORD size = static_cast<DWORD>((std::wcslen(value) + 1) * sizeof(wchar_t));
                status = RegSetValueExW(settingsKey, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(value), size);
            } else {
                status = RegDeleteValueW(settingsKey, name);
            }
            RegCloseKey(settingsKey);
        }
    }
    // Both keys are closed on every path, not only when a step fails.
    RegCloseKey(appKey);
    return status == ERROR_SUCCESS;
}

std::wstring ReadSettingValue(const wchar_t* registryKey, const wchar_t* profileName, const wchar_t* name) {
    if (!registryKey) {
        std::wstring buffer(kProfileBuffer, L'\0');
        buffer.resize(GetPrivateProfileStringW(L"Settings", name, L"", buffer.data(), kProfileBuffer, profileName));
        return buffer;
    }
    HKEY key = nullptr;
    if (CreateKey(HKEY_CURRENT_USER, AppKeyPath(registryKey, profileName) + L"\\Settings", &key) != ERROR_SUCCESS)
        return std::wstring();
    std::wstring text;
    DWORD type = 0;
    DWORD size = 0;
    // The first query passes no buffer and fetches only the type and size.
    if (RegQueryValueExW(key, name, nullptr, &type, nullptr, &size) == ERROR_SUCCESS && type == REG_SZ) {
        // The extra character keeps the text terminated even if the stored value has no closing
        // zero; "abc" stored with its zero gets 5 characters.
        std::wstring buffer(size / sizeof(wchar_t) + 1, L'\0');
        if (RegQueryValueExW(key, name, nullptr, &type, reinterpret_cast<BYTE*>(buffer.data()), &size) ==
            ERROR_SUCCESS) {
            // Going through c_str() ends the text at its first zero and drops the padding.
            text = buffer.c_str();
        }
    }
    RegCloseKey(key);
    return text;
}

}  // namespace courier
