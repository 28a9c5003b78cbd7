// OS identification, loadable modules and paths, interlocked operations and
// heap wrappers on Linux.

#include "Platform/QVCommon/libKal/QVOS.h"
#include "Platform/QVCommon/libKal/ProgramInstance.h"
#include "Platform/QVCommon/libKal/QVSystemErrors.h"

#include <dlfcn.h>
#include <link.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <cstdlib>
#include <cstring>

namespace QV_OS {

// ---------------------------------------------------------------------------
// OS identification

namespace {

// Identifies the host system, loads modules and finds their paths through the dynamic linker, and
// wraps atomic operations and the heap. The system code is worked out on first use and cached in
// atomics where -1 means "not set"; an override is looked at before the cache, so it can be set or
// removed at any time. Module functions signal failure by a null, zero or empty result, and
// several also leave a reason in the last error.
std::atomic<int> g_osVersion{-1};
std::atomic<int> g_osVersionOverride{-1};
std::atomic<int> g_wineHost{-1};

}  // namespace

// Maps by platform first, then major, then minor. On platform 1, version 4.10 gives 102; on
// platform 2, version 5.2 gives 107.
int OSCodeFromWindowsVersion(const WindowsVersion& version) {
    switch (version.platformId) {
        case 0:
            return kOSCodeUnknown;
        case 1:  // the 9x family
            if (version.major < 4) return kOSCodeUnknown;
            if (version.major > 4) return 103;
            if (version.minor == 0) return 101;
            if (version.minor == 90) return 103;
            return 102;
        case 2:  // NT
            if (version.major <= 4) return 104;
            if (version.major == 5) {
                if (version.minor == 0) return 105;
                if (version.minor == 1) return 106;
                return 107;
            }
            if (version.major == 6) {
                // Tested before the minor version, so 6.3 gives 112 with product type 1 but 109
                // with any other type.
                if (version.productType != 1) return 109;
                switch (version.minor) {
                    case 0: return 108;
                    case 1: return 110;
                    case 2: return 111;
                    case 3: return 112;
                    default: return kOSCodeNoCompat;
                }
            }
            // Versions 7 to 9, 10.1 and anything above 10 fall through to kOSCodeNoCompat.
            if (version.major == 10 && version.minor == 0) return 113;
            return kOSCodeNoCompat;
        default:
            return kOSCodeNoCompat;
    }
}

int OSCodeFromProbe(int wineHost, bool queryFound, bool querySucceeded, const WindowsVersion& version) {
    // A known compatibility host settles the answer, and the version arguments are then ignored.
    if (wineHost != kOSCodeNoCompat) return wineHost;
    // A version query that fails is an unrecognised system, now and on every
    // later call.
    if (queryFound && !querySucceeded) return kOSCodeUnknown;
    // Without a query, `version` holds nothing meaningful, so a default one is mapped in its
    // place.
    return OSCodeFromWindowsVersion(queryFound ? version : WindowsVersion{});
}

// The comparison is exact and case-sensitive; a null name counts as any other system.
int WineHostFromSystemName(const char* systemName) {
    return systemName != nullptr && std::strcmp(systemName, "Darwin") == 0 ? kOSCodeCompatMac : kOSCodeCompatOther;
}

int GetWineHost() {
    const int cached = g_wineHost.load();
    if (cached != -1) return cached;
    // Linux plays the compatibility layer's part: the host is the system we
    // run on, named by uname.
    utsname names{};
    const int host = uname(&names) == 0 ? WineHostFromSystemName(names.sysname) : kOSCodeCompatOther;
    // Two threads may both get here on first use; they work out the same code, so the second store
    // does no harm. The fallback for a failed uname is cached as well.
    g_wineHost.store(host);
    return host;
}

int GetOSVersion() {
    // The override is never copied into g_osVersion, so removing it brings back the detected code.
    const int overridden = g_osVersionOverride.load();
    if (overridden != -1) return overridden;
    const int cached = g_osVersion.load();
    if (cached != -1) return cached;
    // A Windows version query exists only on Windows; the compatibility host
    // code always answers here.
    const int code = OSCodeFromProbe(GetWineHost(), false, false, WindowsVersion{});
    g_osVersion.store(code);
    return code;
}

// Returns the previous override, which a caller can pass back later to restore it; -1 removes the
// override.
int OverrideOSVersion(int code) { return g_osVersionOverride.exchange(code); }

namespace {
std::atomic<int> g_wow64Override{-1};
}  // namespace

// A negative answer removes the override, 0 forces false and a positive value forces true. The
// previous setting is returned.
int OverrideIsWow64(int answer) { return g_wow64Override.exchange(answer); }

bool IsWow64() {
    const int answer = g_wow64Override.load();
    if (answer >= 0) return answer != 0;
    // Runs once, even with several threads calling. "x86_64" and "aarch64" contain "64" and give
    // true, "i686" gives false; the width of this process counts only if uname fails.
    static const bool is64 = [] {
        utsname names{};
        if (uname(&names) != 0) return sizeof(void*) == 8;
        return std::strstr(names.machine, "64") != nullptr;
    }();
    return is64;
}

// ---------------------------------------------------------------------------
// Modules and paths

namespace {

// The name must not be null. Turns "bin\audio.so" into "bin/audio.so".
std::string ForwardSlashes(const char* name) {
    std::string path(name);
    std::replace(path.begin(), path.end(), '\\', '/');
    return path;
}

// Returns the length without the terminator. With a size of 5, "/opt/app" is cut to "/opt" and
// gives 4, the same as an exact fit of "/opt"; only the last error tells them apart, and a fit
// leaves it untouched.
uint32_t CopyOut(const std::string& text, char* buffer, uint32_t size) {
    if (buffer == nullptr || size == 0) {
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return 0;
    }
    // The check above rules out a size of 0, which would wrap around here.
    const size_t length = std::min<size_t>(text.size(), size - 1);
    std::memcpy(buffer, text.data(), length);
    buffer[length] = '\0';
    if (length < text.size()) SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return static_cast<uint32_t>(length);
}

}  // namespace

ModuleHandle LoadLibrary(const char* name) {
    if (name == nullptr || *name == '\0') {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    const std::string path = ForwardSlashes(name);
    void* module = nullptr;
    // A bare name is tried beside the program first, then through the linker's own search. A name
    // with a folder goes straight to dlopen.
    if (path.find('/') == std::string::npos) {
        const std::string folder = GetProgramFolder();
        // RTLD_NOW resolves all symbols during the load, so an unresolved one fails here and not
        // at some later call.
        if (!folder.empty()) module = dlopen((folder + "/" + path).c_str(), RTLD_NOW);
    }
    if (module == nullptr) module = dlopen(path.c_str(), RTLD_NOW);
    if (module == nullptr) SetLastError(ERROR_MOD_NOT_FOUND);
    return module;
}

// Drops one reference, so each successful LoadLibrary needs its own call. Addresses taken from the
// module must not be used once it is unloaded.
void FreeLibrary(ModuleHandle module) {
    if (module != nullptr) dlclose(module);
}

// Null arguments return null without touching the last error; a missing symbol sets it.
void* GetProcAddress(ModuleHandle module, const char* name) {
    if (module == nullptr || name == nullptr) return nullptr;
    void* address = dlsym(module, name);
    if (address == nullptr) SetLastError(ERROR_PROC_NOT_FOUND);
    return address;
}

std::string GetProgramPath() {
    // Where the program was started from, also when its file has been
    // replaced since (an update of the install while it runs).
    return ProgramPathOf("/proc/self/exe");
}

std::string GetProgramFolder() {
    const std::string path = GetProgramPath();
    const size_t slash = path.rfind('/');
    if (slash == std::string::npos) return std::string();
    // Keeps the slash for a program in the root: "/run" gives "/", while "/opt/app/run" gives
    // "/opt/app".
    return path.substr(0, slash == 0 ? 1 : slash);
}

// A null module means the program itself. Returns the copied length, or 0 with the last error set.
uint32_t GetModuleFileName(ModuleHandle module, char* buffer, uint32_t size) {
    std::string path;
    if (module == nullptr) {
        path = GetProgramPath();
    } else {
        link_map* map = nullptr;
        if (dlinfo(module, RTLD_DI_LINKMAP, &map) != 0 || map == nullptr) {
            SetLastError(ERROR_INVALID_HANDLE);
            return 0;
        }
        // The program itself has an empty name in its link map.
        path = (map->l_name != nullptr && *map->l_name != '\0') ? map->l_name : GetProgramPath();
    }
    if (path.empty()) {
        SetLastError(ERROR_MOD_NOT_FOUND);
        return 0;
    }
    return CopyOut(path, buffer, size);
}

// Finds the module that contains a code or data address. An address outside every loaded module
// gives an empty string and leaves the last error alone.
std::string GetModulePathOf(const void* address) {
    Dl_info info{};
    link_map* map = nullptr;
    if (dladdr1(address, &info, reinterpret_cast<void**>(&map), RTLD_DL_LINKMAP) == 0) return std::string();
    if (map != nullptr && map->l_name != nullptr && *map->l_name != '\0') return map->l_name;
    return GetProgramPath();
}

}  // namespace QV_OS

// ---------------------------------------------------------------------------
// Interlocked operations and heap wrappers

int32_t AtomicIncrement(volatile int32_t* value) { return __atomic_add_fetch(value, 1, __ATOMIC_SEQ_CST); }

// Returns the new value, so of several threads dropping a reference just one sees 0.
int32_t AtomicDecrement(volatile int32_t* value) { return __atomic_sub_fetch(value, 1, __ATOMIC_SEQ_CST); }

// Returns the old value, unlike the increment and decrement: adding 3 to 5 stores 8 and returns 5.
int32_t AtomicExchangeAdd(volatile int32_t* value, int32_t addend) {
    return __atomic_fetch_add(value, addend, __ATOMIC_SEQ_CST);
}

int32_t AtomicExchange(volatile int32_t* value, int32_t newValue) {
    return __atomic_exchange_n(value, newValue, __ATOMIC_SEQ_CST);
}

// The strong form is used, so false means the value really differed. The value found is written to
// the local copy of `expected` and lost, so a retry loop must read it again.
bool AtomicCompareExchange(volatile int32_t* value, int32_t expected, int32_t newValue) {
    return __atomic_compare_exchange_n(value, &expected, newValue, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST);
}

// The memory is uninitialised and must be released with FreeMemory; null on failure, with the last
// error unchanged.
void* AllocMemory(size_t size, int /*unused*/) { return std::malloc(size); }

void FreeMemory(void* pointer) { std::free(pointer); }
