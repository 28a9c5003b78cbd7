/*
 * Keeps the process's table of class factories, creates objects through it, parses class ids and
 * counts OLE initialisations per thread. CoCreateInstance goes through CoGetClassObject, which
 * takes the newest matching registration. One mutex guards the table and is let go before a
 * factory's QueryInterface, CreateInstance or Release runs, so a factory may call back into these
 * functions.
 */
#include "Platform/WinCompat/com/Com.h"

#include <mutex>
#include <vector>

namespace {

struct Registration {
    CLSID clsid;
    // The table owns one reference, from registration until revocation.
    IUnknown* factory;
    DWORD context;
    DWORD cookie;
};

struct ClassTable {
    std::mutex lock;
    std::vector<Registration> classes;  // newest last
    DWORD nextCookie = 1;
};

// Built on first use, so registering from another file's static initialiser also works.
ClassTable& Classes()
{
    static ClassTable table;
    return table;
}

constexpr DWORD kInProcess = CLSCTX_INPROC_SERVER | CLSCTX_INPROC_HANDLER;

thread_local int t_oleCount = 0;

int HexValue(OLECHAR c)
{
    if (c >= L'0' && c <= L'9') return c - L'0';
    if (c >= L'a' && c <= L'f') return c - L'a' + 10;
    if (c >= L'A' && c <= L'F') return c - L'A' + 10;
    return -1;
}

// Reads `digits` hex digits at `*text`, moving past them.
bool ReadHex(LPCOLESTR& text, int digits, uint64_t* value)
{
    *value = 0;
    // "00FF" with 4 digits gives 255. The terminating zero is not a hex digit, so a short text
    // stops the loop there and is never read past its end.
    for (int i = 0; i < digits; ++i) {
        const int v = HexValue(*text);
        if (v < 0) return false;
        *value = *value << 4 | static_cast<uint64_t>(v);
        ++text;
    }
    return true;
}

}  // namespace

HRESULT CoRegisterClassObject(REFCLSID clsid, IUnknown* factory, DWORD context, DWORD /*flags*/, DWORD* cookie)
{
    if (!factory || !cookie) return E_INVALIDARG;
    *cookie = 0;
    // CLSCTX_LOCAL_SERVER alone (0x4 & 0x3 = 0) is refused; joined with CLSCTX_INPROC_SERVER (0x5
    // & 0x3 = 1) it passes.
    if (!(context & kInProcess)) return E_INVALIDARG;
    ClassTable& table = Classes();
    factory->AddRef();
    std::lock_guard guard(table.lock);
    *cookie = table.nextCookie++;
    table.classes.push_back({clsid, factory, context, *cookie});
    return S_OK;
}

HRESULT CoRevokeClassObject(DWORD cookie)
{
    ClassTable& table = Classes();
    IUnknown* factory = nullptr;
    {
        std::lock_guard guard(table.lock);
        for (auto it = table.classes.begin(); it != table.classes.end(); ++it) {
            if (it->cookie != cookie) continue;
            factory = it->factory;
            table.classes.erase(it);
            break;
        }
    }
    if (!factory) return CO_E_OBJNOTREG;
    factory->Release();  // outside the lock: the factory may end here
    return S_OK;
}

HRESULT CoGetClassObject(REFCLSID clsid, DWORD context, void*, REFIID iid, void** object)
{
    if (!object) return E_POINTER;
    *object = nullptr;
    IUnknown* factory = nullptr;
    {
        ClassTable& table = Classes();
        std::lock_guard guard(table.lock);
        for (auto it = table.classes.rbegin(); it != table.classes.rend(); ++it) {
            // The registration and the request must share an in-process bit; CLSCTX_ALL matches
            // every registration of the class.
            if (it->clsid == clsid && (it->context & context & kInProcess)) {
                factory = it->factory;
                // Taken under the lock, so that a revoke on another thread cannot end the factory
                // before QueryInterface is called.
                factory->AddRef();
                break;
            }
        }
    }
    if (!factory) return REGDB_E_CLASSNOTREG;
    const HRESULT hr = factory->QueryInterface(iid, object);
    factory->Release();
    return hr;
}

HRESULT CoCreateInstance(REFCLSID clsid, IUnknown* outer, DWORD context, REFIID iid, void** object)
{
    if (!object) return E_POINTER;
    *object = nullptr;
    void* found = nullptr;
    const HRESULT hr = CoGetClassObject(clsid, context, nullptr, IID_IClassFactory, &found);
    if (FAILED(hr)) return hr;
    auto* factory = static_cast<IClassFactory*>(found);
    const HRESULT created = factory->CreateInstance(outer, iid, object);
    factory->Release();
    // Keeps the promise of a null object on failure, whatever the factory wrote.
    if (FAILED(created)) *object = nullptr;
    return created;
}

HRESULT CLSIDFromString(LPCOLESTR text, CLSID* clsid)
{
    if (!clsid) return E_POINTER;
    *clsid = CLSID{};
    if (!text || *text++ != L'{') return CO_E_CLASSSTRING;
    // Filled apart from the result, so a text that fails halfway still leaves the caller the null
    // id.
    CLSID id{};
    uint64_t value = 0;
    if (!ReadHex(text, 8, &value) || *text++ != L'-') return CO_E_CLASSSTRING;
    id.Data1 = static_cast<uint32_t>(value);
    if (!ReadHex(text, 4, &value) || *text++ != L'-') return CO_E_CLASSSTRING;
    id.Data2 = static_cast<uint16_t>(value);
    if (!ReadHex(text, 4, &value) || *text++ != L'-') return CO_E_CLASSSTRING;
    id.Data3 = static_cast<uint16_t>(value);
    for (int i = 0; i < 8; ++i) {
        if (!ReadHex(text, 2, &value)) return CO_E_CLASSSTRING;
        id.Data4[i] = static_cast<uint8_t>(value);
        // The fourth group is Data4[0] and Data4[1]; after its dash the last 12 digits fill
        // Data4[2] to Data4[7].
        if (i == 1 && *text++ != L'-') return CO_E_CLASSSTRING;
    }
    if (*text++ != L'}' || *text != 0) return CO_E_CLASSSTRING;
    *clsid = id;
    return S_OK;
}

HRESULT OleInitialize(LPVOID)
{
    // The count is tested before it is raised, so only the call that finds 0 answers S_OK.
    return t_oleCount++ == 0 ? S_OK : S_FALSE;
}

void OleUninitialize()
{
    if (t_oleCount > 0) --t_oleCount;
}

int OleInitializeCount() { return t_oleCount; }
