#pragma once
// Holds one registry key and closes it with the holder. The program opens
// and reads keys itself through the registry calls and hands the key here.

#include "Platform/WinCompat/WinDef.h"

// The registry calls' key handle and RegCloseKey as the registry declares
// them; its header is not included here, since its error numbers clash
// with the window layer's.
struct RegistryKeyHandle;
using HKEY = RegistryKeyHandle*;
LONG RegCloseKey(HKEY key);

namespace Casement {

class CRegKey {
public:
    CRegKey() = default;
    explicit CRegKey(HKEY key) : m_hKey(key) {}
    virtual ~CRegKey() { Close(); }
    CRegKey(const CRegKey&) = delete;
    CRegKey& operator=(const CRegKey&) = delete;

    // Closes the key held, if any: the result of RegCloseKey, or 0 (success)
    // when none is held.
    LONG Close()
    {
        if (!m_hKey) return 0;
        const LONG result = ::RegCloseKey(m_hKey);
        m_hKey = nullptr;
        return result;
    }
    HKEY GetKey() const { return m_hKey; }
    operator HKEY() const { return m_hKey; }  // NOLINT: passed where the calls expect a key, by design.

    HKEY m_hKey = nullptr;
};

}  // namespace Casement
