/*
 * Carries out the registry calls on the hive files. A call first resolves its handle to a hive
 * number and a path, then lowers the path for lookup. Reads load and parse the whole file without
 * a lock; changes go through ChangeHive, which runs the caller's lambda on a fresh copy under the
 * hive's lock and swaps the file in by rename. The wide calls convert names and string data and
 * share the narrow calls' helpers. No hive contents are cached between calls, so the files and the
 * handles' own fields are the only state.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

#include "Core/Common/Utility/Encoding.h"
#include "Platform/QVCommon/libKal/QVTempFile.h"
#include "Platform/QVCommon/libLog/Log.h"
#include "Platform/WinCompat/registry/Registry.h"
#include "Platform/WinCompat/registry/RegistryHive.h"

// What an HKEY other than the two roots points to. It holds a name and not the key's contents, so
// the key can be deleted while the handle is open; later queries then report ERROR_FILE_NOT_FOUND.
struct RegistryKeyHandle {
    int hive = 0;  // 0 HKEY_CURRENT_USER, 1 HKEY_LOCAL_MACHINE
    std::string path;
    // The rights asked for at open or create, stored unchecked and compared later when a value is
    // read, written or deleted.
    REGSAM access = 0;
};

namespace {

constexpr char kCategory[] = "PLAT_REGISTRY";
// Kept in lower case because IsCpuKey compares it with a lowered path.
constexpr char kCpuKey[] = "hardware\\description\\system\\centralprocessor\\0";

const char* HiveFileName(int hive) { return hive == 0 ? "HKEY_CURRENT_USER.reg" : "HKEY_LOCAL_MACHINE.reg"; }

// Which hive a root or open handle stands for, and the path it names; false
// for a handle that is neither.
bool Resolve(HKEY key, int* hive, std::string* path) {
    // The roots are fixed numbers cast to pointers, not objects, so they must be recognised before
    // anything is read through the handle.
    if (key == HKEY_CURRENT_USER || key == HKEY_LOCAL_MACHINE) {
        *hive = key == HKEY_CURRENT_USER ? 0 : 1;
        path->clear();
        return true;
    }
    // Any other non-null pointer is taken for a handle from NewHandle that has not been closed
    // yet.
    if (key == nullptr) return false;
    *hive = key->hive;
    *path = key->path;
    return true;
}

// `base` and `sub` joined with '\\', without empty parts at either end.
std::string JoinPath(const std::string& base, const char* sub) {
    std::string part = sub != nullptr ? sub : "";
    // Trims backslashes at both ends only: "Software" and "\Quorvane\" join to
    // "Software\Quorvane". A sub-key of nothing but backslashes counts as empty and gives the base
    // again.
    size_t first = part.find_first_not_of('\\');
    size_t last = part.find_last_not_of('\\');
    part = first == std::string::npos ? std::string() : part.substr(first, last - first + 1);
    if (base.empty()) return part;
    if (part.empty()) return base;
    return base + "\\" + part;
}

std::string HivePath(int hive) { return GetRegistryFolder() + "/" + HiveFileName(hive); }

// Reads until end of file instead of asking for the size first, which also suits /proc/cpuinfo,
// whose reported size is 0.
bool ReadWholeFile(const std::string& path, std::string* text) {
    text->clear();
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    // A missing file succeeds with empty text, so a hive that was never written is not logged as
    // an error.
    if (fd < 0) return errno == ENOENT;
    char buffer[8192];
    for (;;) {
        ssize_t got = ::read(fd, buffer, sizeof buffer);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) {
            ::close(fd);
            return false;
        }
        if (got == 0) break;
        text->append(buffer, static_cast<size_t>(got));
    }
    ::close(fd);
    return true;
}

// The hive as the file holds it now; a missing file is an empty hive, a
// damaged one reads empty with a log line.
registry::Hive LoadHive(int hive) {
    registry::Hive result;
    std::string path = HivePath(hive);
    std::string text;
    if (!ReadWholeFile(path, &text)) {
        QV_LOG(LL_Error, kCategory, "LoadHive", "Could not read registry file %s (errno %d)", path.c_str(), errno);
        return result;
    }
    // ParseHive empties its result on failure, so the damaged case needs no clearing here.
    if (!registry::ParseHive(text, &result)) {
        QV_LOG(LL_Error, kCategory, "LoadHive", "Registry file %s is damaged and reads as empty", path.c_str());
    }
    return result;
}

bool WriteAll(int fd, const std::string& text) {
    size_t done = 0;
    while (done < text.size()) {
        ssize_t wrote = ::write(fd, text.data() + done, text.size() - done);
        if (wrote < 0 && errno == EINTR) continue;
        // A write that makes no progress counts as a failure; otherwise the loop could spin
        // forever.
        if (wrote <= 0) return false;
        done += static_cast<size_t>(wrote);
    }
    return true;
}

// Holds the OFD write lock of a hive's lock file for its scope.
class HiveLock {
public:
    explicit HiveLock(int hive) {
        // The lock sits on a file of its own because the hive file is replaced by rename: a lock
        // on the old file would not hold back a process that opens the new one.
        std::string path = GetRegistryFolder() + "/" + HiveFileName(hive) + ".lock";
        m_fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
        if (m_fd < 0) return;
        // Zeroed fields matter: a start and length of 0 cover the whole file, and OFD locks
        // require l_pid to be 0.
        struct flock lock {};
        lock.l_type = F_WRLCK;
        lock.l_whence = SEEK_SET;
        int result;
        do {
            // Waits until the lock is free. An OFD lock belongs to this open file description, so
            // two threads that each build a HiveLock exclude each other just as two processes do.
            result = ::fcntl(m_fd, F_OFD_SETLKW, &lock);
        } while (result < 0 && errno == EINTR);
        m_locked = result == 0;
    }
    ~HiveLock() {
        if (m_fd >= 0) ::close(m_fd);  // closing the description releases the lock
    }
    // A copy would close the same descriptor a second time.
    HiveLock(const HiveLock&) = delete;
    HiveLock& operator=(const HiveLock&) = delete;
    bool Locked() const { return m_locked; }

private:
    int m_fd = -1;
    bool m_locked = false;
};

// Re-reads the hive under the lock, lets `change` alter it and replaces the
// file. ERROR_SUCCESS, or ERROR_WRITE_FAULT with a log line.
template <typename Change>
LONG ChangeHive(int hive, Change change) {
    std::error_code error;
    // The lock file lives in this folder, so the folder has to come first. The error is not looked
    // at because a folder that could not be made shows up as a failed lock below.
    std::filesystem::create_directories(GetRegistryFolder(), error);
    // Held until the function returns, so loading, changing and renaming form one step for other
    // writers.
    HiveLock lock(hive);
    if (!lock.Locked()) {
        QV_LOG(LL_Error, kCategory, "ChangeHive", "Could not lock the registry in %s", GetRegistryFolder().c_str());
        return ERROR_WRITE_FAULT;
    }
    // Loading must follow the lock. If two processes each loaded first and then added a value, the
    // later rename would drop the earlier one's value.
    registry::Hive contents = LoadHive(hive);
    // The lambda reports through variables it captures. The file is written again even when it
    // changed nothing.
    change(contents);
    std::string path = HivePath(hive);
    // The folder holds both hives' temporaries, and only this hive's lock is
    // held: a live writer of the other hive, in this process or another, is
    // writing beside. It keeps only a temporary it locked ahead of every
    // sweep, so the sweep takes only those whose writer has ended.
    QV_OS::RemoveDeadTemporaries(GetRegistryFolder().c_str(), 0);
    std::string temporary(path.size() + sizeof(QV_OS::kTemporaryMark) + 8, '\0');
    int fd = QV_OS::CreateTemporaryBeside(path.c_str(), temporary.data(), temporary.size());
    // Cuts the buffer back to the name that was filled in, so the string holds no trailing zeros
    // when it is used as a path.
    temporary.resize(std::strlen(temporary.c_str()));
    if (fd < 0) {
        QV_LOG(LL_Error, kCategory, "ChangeHive", "Could not create a temporary beside %s (errno %d)", path.c_str(),
               errno);
        return ERROR_WRITE_FAULT;
    }
    // The hive is the user's alone.
    bool written = ::fchmod(fd, 0600) == 0 && WriteAll(fd, registry::FormatHive(contents)) && ::fsync(fd) == 0;
    // The contents are synced before the rename, so the hive's name is not moved to data still
    // waiting to be written. The descriptor is closed only after the rename or unlink, which keeps
    // the temporary in its writer's hands for as long as its name exists.
    if (!written || ::rename(temporary.c_str(), path.c_str()) != 0) {
        QV_LOG(LL_Error, kCategory, "ChangeHive", "Could not write registry file %s (errno %d)", path.c_str(), errno);
        ::unlink(temporary.c_str());
        ::close(fd);
        return ERROR_WRITE_FAULT;
    }
    ::close(fd);
    return ERROR_SUCCESS;
}

// Works on the sorted map: names starting with the prefix stand together, so the first entry not
// less than it decides. The backslash in the prefix keeps "software\quorvane2" from counting as
// below "software\quorvane".
bool HasKeysBelow(const registry::Hive& hive, const std::string& lowerPath) {
    std::string prefix = lowerPath + "\\";
    auto it = hive.keys.lower_bound(prefix);
    return it != hive.keys.end() && it->first.compare(0, prefix.size(), prefix) == 0;
}

// The key itself, or a key below it, which makes it exist too.
bool KeyExists(const registry::Hive& hive, const std::string& lowerPath) {
    // The empty path is the root, which exists even with no hive file. With only
    // "software\quorvane" stored, "software" exists as well.
    return lowerPath.empty() || hive.keys.count(lowerPath) > 0 || HasKeysBelow(hive, lowerPath);
}

// Expects a path already lowered. Callers test this before going to the hive file, since the key
// is answered without one.
bool IsCpuKey(int hive, const std::string& lowerPath) { return hive == 1 && lowerPath == kCpuKey; }

// The caller owns the result; RegCloseKey deletes it.
HKEY NewHandle(int hive, const std::string& path, REGSAM access) {
    auto* handle = new RegistryKeyHandle;
    handle->hive = hive;
    handle->path = path;
    handle->access = access;
    return handle;
}

// The hive and path (as given and in lower case) of `subKey` below `key`;
// clears `*result` first.
LONG ResolveSubKey(HKEY key, LPCSTR subKey, PHKEY result, int* hive, std::string* path, std::string* lower) {
    // Checked before the handle, so that a caller with a bad handle still finds its result set to
    // null.
    if (result == nullptr) return ERROR_INVALID_PARAMETER;
    *result = nullptr;
    std::string base;
    if (!Resolve(key, hive, &base)) return ERROR_INVALID_HANDLE;
    *path = JoinPath(base, subKey);
    *lower = registry::LowerName(*path);
    return ERROR_SUCCESS;
}

// Resolves `key` like Resolve and checks that an open handle carries
// `needed` access; gives the lower-case path.
LONG ResolveForAccess(HKEY key, REGSAM needed, int* hive, std::string* lowerPath) {
    std::string path;
    if (!Resolve(key, hive, &path)) return ERROR_INVALID_HANDLE;
    bool root = key == HKEY_CURRENT_USER || key == HKEY_LOCAL_MACHINE;
    // One shared bit is enough. KEY_READ (0x20019) holds KEY_QUERY_VALUE (0x0001) but not
    // KEY_SET_VALUE (0x0002), so a handle opened with it can query and is refused a delete. Roots
    // have no access field and pass.
    if (!root && (key->access & needed) == 0) return ERROR_ACCESS_DENIED;
    *lowerPath = registry::LowerName(path);
    return ERROR_SUCCESS;
}

// The value `valueName` of the key `key` names, with the checks of a query.
LONG ReadValue(HKEY key, LPCSTR valueName, registry::HiveValue* value) {
    int hive = 0;
    std::string lowerPath;
    if (LONG status = ResolveForAccess(key, KEY_QUERY_VALUE, &hive, &lowerPath); status != ERROR_SUCCESS) return status;
    // The default value is stored under the empty name, so a null name needs no case of its own.
    std::string lowerName = registry::LowerName(valueName != nullptr ? valueName : "");

    if (IsCpuKey(hive, lowerPath)) {
        if (lowerName != "identifier") return ERROR_FILE_NOT_FOUND;
        std::string cpuinfo;
        std::string identifier;
        if (ReadWholeFile("/proc/cpuinfo", &cpuinfo)) identifier = registry::CpuIdentifierFromCpuInfo(cpuinfo);
        if (identifier.empty()) return ERROR_FILE_NOT_FOUND;
        value->type = REG_SZ;
        // Adds the terminating zero as a counted byte: "Intel64 Family 6 Model 85 Stepping 7" is
        // 36 characters and is reported as 37 bytes.
        value->bytes = identifier + '\0';
        return ERROR_SUCCESS;
    }
    registry::Hive contents = LoadHive(hive);
    auto keyIt = contents.keys.find(lowerPath);
    // A key that exists only through the keys below it has no entry of its own, and so no values.
    if (keyIt == contents.keys.end()) return ERROR_FILE_NOT_FOUND;
    auto valueIt = keyIt->second.values.find(lowerName);
    if (valueIt == keyIt->second.values.end()) return ERROR_FILE_NOT_FOUND;
    *value = valueIt->second;
    return ERROR_SUCCESS;
}

// Gives a value's type and bytes the way a query does: only the size when
// `data` is null, ERROR_MORE_DATA with the needed size when it is too small.
LONG CopyValueOut(DWORD valueType, const std::string& bytes, LPDWORD type, LPBYTE data, LPDWORD size) {
    // Set before the size check, so the type is also given along with ERROR_MORE_DATA.
    if (type != nullptr) *type = valueType;
    DWORD needed = static_cast<DWORD>(bytes.size());
    if (data == nullptr) {
        if (size != nullptr) *size = needed;
        return ERROR_SUCCESS;
    }
    // On entry the size is the buffer's capacity. It must not be null when data is given, which
    // both query calls check first. A 5-byte value with a 4-byte buffer sets it to 5 and copies
    // nothing; an exact fit is copied.
    if (*size < needed) {
        *size = needed;
        return ERROR_MORE_DATA;
    }
    std::memcpy(data, bytes.data(), needed);
    *size = needed;
    return ERROR_SUCCESS;
}

// The wide calls answer a hive that cannot be written with
// ERROR_ACCESS_DENIED, as the callers of the wide calls expect.
LONG WideResult(LONG status) { return status == ERROR_WRITE_FAULT ? ERROR_ACCESS_DENIED : status; }

std::string NarrowName(LPCWSTR text) { return text != nullptr ? ToNarrow(text) : std::string(); }

// A UTF-8 REG_SZ value as wchar_t elements holding UTF-16 units, keeping a
// terminating zero when the value has one.
std::string WideBytes(const std::string& utf8) {
    // The zero is taken off before the conversion and put back after it. With a 4-byte wchar_t,
    // "abc" and its zero go from 4 bytes to 16.
    bool terminated = !utf8.empty() && utf8.back() == '\0';
    std::wstring wide = ToWide(terminated ? utf8.substr(0, utf8.size() - 1) : utf8);
    if (terminated) wide.push_back(L'\0');
    return std::string(reinterpret_cast<const char*>(wide.data()), wide.size() * sizeof(wchar_t));
}

// wchar_t elements holding UTF-16 units as UTF-8, keeping a terminating zero.
std::string NarrowBytes(const BYTE* data, DWORD size) {
    // Only whole elements count: with a 4-byte wchar_t, a size of 10 gives 2 elements and the last
    // 2 bytes are dropped. The bytes are copied because the caller's buffer need not be aligned
    // for wchar_t.
    std::wstring wide(size / sizeof(wchar_t), L'\0');
    if (!wide.empty()) std::memcpy(wide.data(), data, wide.size() * sizeof(wchar_t));
    bool terminated = !wide.empty() && wide.back() == L'\0';
    std::string narrow = ToNarrow(wide);
    if (terminated) narrow.push_back('\0');
    return narrow;
}

}  // namespace

std::string GetRegistryFolder() {
    // The environment is read again on each call, and a variable set to an empty text counts as
    // unset. This folder is used as given, without the suffix added below.
    if (const char* folder = std::getenv("QV_REGISTRY_DIR"); folder != nullptr && *folder != '\0') return folder;
    std::string base;
    if (const char* config = std::getenv("XDG_CONFIG_HOME"); config != nullptr && *config != '\0') {
        base = config;
    } else if (const char* home = std::getenv("HOME"); home != nullptr) {
        base = std::string(home) + "/.config";
    } else {
        // With neither variable to go by, the folder is relative to the current directory.
        base = ".config";
    }
    return base + "/Tamberlyn/registry";
}

LONG RegOpenKeyExA(HKEY key, LPCSTR subKey, DWORD, REGSAM access, PHKEY result) {
    int hive = 0;
    std::string path;
    std::string lower;
    if (LONG status = ResolveSubKey(key, subKey, result, &hive, &path, &lower); status != ERROR_SUCCESS) return status;
    // The processor key is tested first, since it opens even when the hive file does not mention
    // it. Opening never writes to the hive.
    if (!IsCpuKey(hive, lower) && !KeyExists(LoadHive(hive), lower)) return ERROR_FILE_NOT_FOUND;
    *result = NewHandle(hive, path, access);
    return ERROR_SUCCESS;
}

LONG RegCreateKeyExA(HKEY key, LPCSTR subKey, DWORD, LPSTR, DWORD, REGSAM access, void*, PHKEY result,
                     LPDWORD disposition) {
    int hive = 0;
    std::string path;
    std::string lower;
    if (LONG status = ResolveSubKey(key, subKey, result, &hive, &path, &lower); status != ERROR_SUCCESS) return status;
    // The root and the processor key are there without an entry, so nothing is written for them.
    if (path.empty() || IsCpuKey(hive, lower)) {
        if (disposition != nullptr) *disposition = REG_OPENED_EXISTING_KEY;
        *result = NewHandle(hive, path, access);
        return ERROR_SUCCESS;
    }
    bool created = false;
    LONG status = ChangeHive(hive, [&](registry::Hive& contents) {
        if (KeyExists(contents, lower)) return;
        created = true;
        // Only the named key gets an entry; the keys above it exist through it, as KeyExists sees
        // them.
        contents.keys[lower].path = path;
    });
    // The lambda may have set created although the file was not replaced, so the status is looked
    // at first.
    if (status != ERROR_SUCCESS) return status;
    if (disposition != nullptr) *disposition = created ? REG_CREATED_NEW_KEY : REG_OPENED_EXISTING_KEY;
    *result = NewHandle(hive, path, access);
    return ERROR_SUCCESS;
}

LONG RegQueryValueExA(HKEY key, LPCSTR valueName, LPDWORD, LPDWORD type, LPBYTE data, LPDWORD size) {
    // CopyValueOut reads the size whenever there is a buffer, so this pair has to be refused
    // before it gets there.
    if (data != nullptr && size == nullptr) return ERROR_INVALID_PARAMETER;
    registry::HiveValue value;
    if (LONG status = ReadValue(key, valueName, &value); status != ERROR_SUCCESS) return status;
    return CopyValueOut(value.type, value.bytes, type, data, size);
}

LONG RegSetValueExA(HKEY key, LPCSTR valueName, DWORD, DWORD type, const BYTE* data, DWORD size) {
    int hive = 0;
    std::string path;
    if (!Resolve(key, &hive, &path)) return ERROR_INVALID_HANDLE;
    bool root = key == HKEY_CURRENT_USER || key == HKEY_LOCAL_MACHINE;
    if (!root && (key->access & KEY_SET_VALUE) == 0) return ERROR_ACCESS_DENIED;
    // The arguments are checked before ChangeHive, so a refused call takes no lock and leaves the
    // file alone.
    if (type != REG_SZ && type != REG_DWORD) return ERROR_INVALID_PARAMETER;
    if (type == REG_DWORD && size != 4) return ERROR_INVALID_PARAMETER;
    if (data == nullptr && size != 0) return ERROR_INVALID_PARAMETER;
    std::string lowerPath = registry::LowerName(path);
    if (IsCpuKey(hive, lowerPath)) return ERROR_ACCESS_DENIED;
    std::string name = valueName != nullptr ? valueName : "";
    std::string bytes(reinterpret_cast<const char*>(data), data != nullptr ? size : 0);
    return ChangeHive(hive, [&](registry::Hive& contents) {
        // Makes the entry when there is none. That covers a key existing only through those below
        // it, and one deleted since the handle was opened, which this write brings back.
        registry::HiveKey& target = contents.keys[lowerPath];
        if (target.path.empty()) target.path = path;
        registry::HiveValue& value = target.values[registry::LowerName(name)];
        // An existing value keeps its first spelling while its type and bytes are replaced.
        if (value.name.empty()) value.name = name;
        value.type = type;
        value.bytes = bytes;
    });
}

LONG RegCloseKey(HKEY key) {
    // The roots were never allocated and must not reach the delete below.
    if (key == HKEY_CURRENT_USER || key == HKEY_LOCAL_MACHINE) return ERROR_SUCCESS;
    if (key == nullptr) return ERROR_INVALID_HANDLE;
    delete key;
    return ERROR_SUCCESS;
}

LONG RegOpenKeyExW(HKEY key, LPCWSTR subKey, DWORD options, REGSAM access, PHKEY result) {
    // This string has to outlive the narrow call, which is handed a pointer into it.
    std::string narrow = NarrowName(subKey);
    return WideResult(RegOpenKeyExA(key, subKey != nullptr ? narrow.c_str() : nullptr, options, access, result));
}

LONG RegCreateKeyExW(HKEY key, LPCWSTR subKey, DWORD reserved, LPWSTR, DWORD options, REGSAM access, void* security,
                     PHKEY result, LPDWORD disposition) {
    std::string narrow = NarrowName(subKey);
    return WideResult(RegCreateKeyExA(key, subKey != nullptr ? narrow.c_str() : nullptr, reserved, nullptr, options,
                                      access, security, result, disposition));
}

LONG RegQueryValueExW(HKEY key, LPCWSTR valueName, LPDWORD, LPDWORD type, LPBYTE data, LPDWORD size) {
    if (data != nullptr && size == nullptr) return ERROR_INVALID_PARAMETER;
    registry::HiveValue value;
    if (LONG status = ReadValue(key, NarrowName(valueName).c_str(), &value); status != ERROR_SUCCESS) return status;
    // Only strings are widened, and before the copy, so the size reported is that of the wide
    // form. A REG_DWORD goes out as its 4 stored bytes.
    return CopyValueOut(value.type, value.type == REG_SZ ? WideBytes(value.bytes) : value.bytes, type, data, size);
}

LONG RegSetValueExW(HKEY key, LPCWSTR valueName, DWORD reserved, DWORD type, const BYTE* data, DWORD size) {
    // A REG_DWORD needs no conversion, and null data or an unknown type is left to the narrow
    // call's checks.
    if (type != REG_SZ || data == nullptr)
        return WideResult(RegSetValueExA(key, NarrowName(valueName).c_str(), reserved, type, data, size));
    std::string narrow = NarrowBytes(data, size);
    return WideResult(RegSetValueExA(key, NarrowName(valueName).c_str(), reserved, type,
                                     reinterpret_cast<const BYTE*>(narrow.data()), static_cast<DWORD>(narrow.size())));
}

LONG RegDeleteValueW(HKEY key, LPCWSTR valueName) {
    int hive = 0;
    std::string lowerPath;
    if (LONG status = ResolveForAccess(key, KEY_SET_VALUE, &hive, &lowerPath); status != ERROR_SUCCESS) return status;
    if (IsCpuKey(hive, lowerPath)) return ERROR_ACCESS_DENIED;
    std::string lowerName = registry::LowerName(NarrowName(valueName));
    bool found = false;
    LONG status = ChangeHive(hive, [&](registry::Hive& contents) {
        auto keyIt = contents.keys.find(lowerPath);
        if (keyIt == contents.keys.end()) return;
        // The number of erased entries tells a removed value from one that was not there.
        found = keyIt->second.values.erase(lowerName) > 0;
    });
    if (status != ERROR_SUCCESS) return WideResult(status);
    return found ? ERROR_SUCCESS : ERROR_FILE_NOT_FOUND;
}

LONG RegDeleteKeyW(HKEY key, LPCWSTR subKey) {
    if (subKey == nullptr) return ERROR_INVALID_PARAMETER;
    int hive = 0;
    std::string base;
    if (!Resolve(key, &hive, &base)) return ERROR_INVALID_HANDLE;
    // An empty sub-key names the key behind the handle itself, so that key is the one deleted.
    std::string lower = registry::LowerName(JoinPath(base, NarrowName(subKey).c_str()));
    if (lower.empty() || IsCpuKey(hive, lower)) return ERROR_ACCESS_DENIED;
    // Carries the lambda's answer out, apart from the status of writing the file.
    LONG result = ERROR_SUCCESS;
    LONG status = ChangeHive(hive, [&](registry::Hive& contents) {
        if (!KeyExists(contents, lower)) {
            result = ERROR_FILE_NOT_FOUND;
            return;
        }
        // A key without an entry of its own exists only through keys below it and stops here, so
        // the erase has an entry to remove.
        if (HasKeysBelow(contents, lower)) {
            result = ERROR_ACCESS_DENIED;
            return;
        }
        contents.keys.erase(lower);
    });
    // A failed write outranks the lambda's answer, since the file was then not replaced.
    return status != ERROR_SUCCESS ? WideResult(status) : result;
}
