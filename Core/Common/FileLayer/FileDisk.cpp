/*
 * Implements the file interface on operating-system handles and adds path-based helpers for
 * attributes, folders and whole files. An object owns one handle, with -1 meaning closed; Open
 * tries the path as given and then each search folder, and the other operations test the handle
 * before they use it. The whole-file helpers open a local object, so its destructor closes the
 * file on every return. Search folders, base folder and the diagnostics switch are shared by the
 * process behind one lock, while the objects themselves have none.
 */
#include "Core/Common/FileLayer/FileDisk.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <vector>

#include "Core/Common/FileLayer/FileDiskPlatform.h"
#include "Core/Common/Utility/TextUtils.h"
#include "Platform/QVCommon/libKal/DirectoryListing.h"
#include "Platform/QVCommon/libKal/QVOS.h"
#include "Platform/QVCommon/libKal/QVOSFile.h"
#include "Platform/QVCommon/libLog/Log.h"

namespace {

// Serves both as the failure result of the 64-bit operations and as the mark that no size has been
// remembered yet. It is larger than the whole-file limit, so one comparison with that limit also
// catches a failed size query.
constexpr uint64_t kNoValue = static_cast<uint64_t>(-1);
// The largest whole file the Load utilities read (Read counts are signed).
constexpr uint64_t kMaxWholeFile = 0x7FFFFFFE;

// The lock guards the three members below it; every access in this code takes it first.
struct ProcessState {
    std::mutex lock;
    std::vector<std::string> searchPaths;
    std::string baseFolder;
    bool diagnostics = false;
};

// The object is never deleted, so files can still be opened from destructors that run while the
// process exits.
ProcessState& State() {
    static ProcessState* const state = new ProcessState;
    return *state;
}

// Folders, and paths that Inspect cannot report on, count as not read-only; the operation that
// follows then decides for itself.
bool ReadOnlyFile(const char* path) {
    filedisk_platform::PathInfo info;
    return filedisk_platform::Inspect(path, true, &info) && info.readOnly && !info.isDirectory;
}

}  // namespace

// ---- The object ------------------------------------------------------------

FileDisk::FileDisk(const char* path, int access) { Open(path, access, true); }

FileDisk::FileDisk(const std::string& path, int access) { Open(path.c_str(), access, true); }

// The copy needs a handle of its own because each object closes its handle when destroyed. The
// remembered size is not taken over, so the copy asks for it again.
FileDisk::FileDisk(const FileDisk& other)
    : FileAbstract(other),
      m_handle(filedisk_platform::Duplicate(other.m_handle)),
      m_access(other.m_access),
      m_path(other.m_path) {}

FileDisk::~FileDisk() { Close(); }

RegisteredClass* FileDisk::StaticClass() {
    return RegisterClassOnce<FileDisk>("FileDisk", FileAbstract::StaticClass());
}

RegisteredClass* FileDisk::GetClassType() const { return StaticClass(); }

FileAbstract* FileDisk::Clone() const { return new FileDisk(*this); }

bool FileDisk::OpenOnce(const std::string& path) {
    // The kernel lets root write anything; the read-only attribute must hold
    // for every user.
    if (m_access != kRead && ReadOnlyFile(path.c_str())) {
        // Open reads errno after a failed attempt, so this refusal has to set it just as a failed
        // system call would.
        errno = EACCES;
        return false;
    }
    m_handle = QV_OS::OpenFile(path.c_str(), m_access, 1);
    return m_handle != -1;
}

bool FileDisk::Open(const char* path, int access, bool searchPath) {
    // Closing comes before the argument checks, so a call with a null path or an unknown access
    // also leaves the object closed.
    Close();
    if (path == nullptr || access < kRead || access > kReadWrite) return false;
    m_access = access;
    m_path = path;
    if (OpenOnce(m_path)) return true;
    // Kept now because the attempts in the search folders may overwrite errno; the diagnostic
    // reports the failure of the path as given.
    const int error = errno;
    if (searchPath) {
        std::vector<std::string> folders;
        {
            // The list is copied so that the lock is not held during the file opens below, which
            // may be slow.
            std::lock_guard<std::mutex> guard(State().lock);
            folders = State().searchPaths;
        }
        for (const std::string& folder : folders) {
            // Folder and path are simply joined, which relies on AddSearchPath ending each entry
            // with a slash: "data/" and "a.txt" give "data/a.txt". The path that opened stays in
            // the object.
            m_path = folder + path;
            if (OpenOnce(m_path)) return true;
        }
    }
    m_handle = -1;
    bool diagnostics;
    {
        std::lock_guard<std::mutex> guard(State().lock);
        diagnostics = State().diagnostics;
    }
    if (diagnostics) {
        std::printf("%s failed to load with errorcode: %u using access: %d and searchpath: %d\n", path,
                    static_cast<unsigned>(error), access, searchPath ? 1 : 0);
    }
    return false;
}

// May be called repeatedly. The remembered size must go too, or the next file opened for reading
// would report the size of this one.
void FileDisk::Close() {
    if (m_handle != -1) QV_OS::CloseFile(m_handle);
    m_handle = -1;
    m_readOnlySize = kNoValue;
}

// Moving by 0 bytes from the current place reports the position without changing it.
uint64_t FileDisk::Tell() {
    if (m_handle == -1) return kNoValue;
    const int64_t position = QV_OS::Seek(m_handle, 0, QV_OS::kSeekCurrent);
    return position < 0 ? kNoValue : static_cast<uint64_t>(position);
}

// For read access the size is asked once and remembered until Close, so later growth by another
// writer is not seen. With write access it is asked each time, since Write and Truncate change it.
uint64_t FileDisk::GetSize() {
    if (m_handle == -1) return kNoValue;
    if (m_access == kRead && m_readOnlySize != kNoValue) return m_readOnlySize;
    const int64_t size = QV_OS::GetFileSize(m_handle);
    if (size < 0) return kNoValue;
    if (m_access == kRead) m_readOnlySize = static_cast<uint64_t>(size);
    return static_cast<uint64_t>(size);
}

// The buffer is checked before the count, so a null buffer gives -1 even when nothing is to be
// read; Write keeps the same order.
int32_t FileDisk::Read(void* buffer, uint32_t count) {
    if (m_handle == -1 || buffer == nullptr) return -1;
    if (count == 0) return 0;
    return static_cast<int32_t>(QV_OS::ReadFile(m_handle, buffer, count));
}

int32_t FileDisk::Write(const void* buffer, uint32_t count) {
    if (m_handle == -1 || buffer == nullptr) return -1;
    if (count == 0) return 0;
    return static_cast<int32_t>(QV_OS::WriteFile(m_handle, buffer, count));
}

int32_t FileDisk::Seek(uint32_t position) {
    if (m_handle == -1) return -1;
    const int64_t result = QV_OS::Seek(m_handle, position, QV_OS::kSeekBegin);
    return result < 0 ? -1 : static_cast<int32_t>(result);
}

// The file is resized by seeking to the new end and truncating there. With position 4 and size 10
// the position is put back to 4; with position 10 and size 4 it stays at 4, the new end. Without a
// file each step does nothing and the result is all bits set.
uint64_t FileDisk::SetSize(uint32_t size) {
    const uint64_t position = Tell();
    if (position != kNoValue && size > position) {
        Seek(size);
        Truncate();
        Seek(static_cast<uint32_t>(position));
    } else {
        Seek(size);
        Truncate();
    }
    return GetSize();
}

// A result of 0 stands for failure, but it is also the size of a file ended at position 0.
uint64_t FileDisk::Truncate() {
    if (m_handle == -1 || QV_OS::SetEndOfFile(m_handle) != 0) return 0;
    return GetSize();
}

uint64_t FileDisk::GetModifiedTime() {
    if (m_handle == -1) return 0;
    QV_OS::FileTimes times;
    if (QV_OS::GetFileTimes(m_handle, &times) != 0) return 0;
    return times.lastWrite;
}

bool FileDisk::SetModifiedTime(uint64_t msSince1970) {
    if (m_handle == -1) return false;
    return QV_OS::SetFileTime(m_handle, msSince1970) == 0;
}

// ---- Attributes and times --------------------------------------------------

bool FileDisk::Exists(const char* path) {
    filedisk_platform::PathInfo info;
    return filedisk_platform::Inspect(path, false, &info);
}

bool FileDisk::IsReadOnly(const char* path) {
    filedisk_platform::PathInfo info;
    return filedisk_platform::Inspect(path, true, &info) && info.readOnly;
}

// Hidden means that the last part of an existing path starts with a dot. Trailing slashes are
// dropped first, so "/a/.cfg/" is judged by ".cfg", while "." and ".." do not count.
bool FileDisk::IsHidden(const char* path) {
    if (!Exists(path)) return false;
    std::string name(path);
    while (name.size() > 1 && (name.back() == '/' || name.back() == '\\')) name.pop_back();
    const size_t slash = name.find_last_of("/\\");
    const std::string last = slash == std::string::npos ? name : name.substr(slash + 1);
    return !last.empty() && last[0] == '.' && last != "." && last != "..";
}

bool FileDisk::IsDirectory(const char* path) {
    filedisk_platform::PathInfo info;
    return filedisk_platform::Inspect(path, true, &info) && info.isDirectory;
}

bool FileDisk::SetReadOnly(const char* path, bool readOnly) {
    return path != nullptr && QV_OS::SetWritable(path, readOnly ? 0 : 1) == 0;
}

// The name alone decides whether a file is hidden, and this call does not rename. It therefore
// changes nothing and succeeds only when the file is already in the wanted state.
bool FileDisk::SetHidden(const char* path, bool hidden) {
    return Exists(path) && IsHidden(path) == hidden;
}

uint64_t FileDisk::GetFileModifiedTime(const char* path) {
    filedisk_platform::PathInfo info;
    return filedisk_platform::Inspect(path, true, &info) ? info.writeMs : 0;
}

uint64_t FileDisk::GetFileModifiedSeconds(const char* path) {
    // Clearing the lowest bit rounds down to an even second: 5999 ms gives 5, then 4. Times
    // compared with this result must be rounded the same way.
    return (GetFileModifiedTime(path) / 1000) & ~static_cast<uint64_t>(1);
}

uint32_t FileDisk::GetFileCreatedSeconds(const char* path) {
    filedisk_platform::PathInfo info;
    if (!filedisk_platform::Inspect(path, true, &info)) return 0;
    return static_cast<uint32_t>(info.creationMs / 1000) & ~1u;
}

// A result of 0 means either an empty file or a path that could not be examined.
uint32_t FileDisk::GetFileLength(const char* path) {
    filedisk_platform::PathInfo info;
    return filedisk_platform::Inspect(path, true, &info) ? static_cast<uint32_t>(info.size) : 0;
}

bool FileDisk::SetFileModifiedSeconds(const char* path, int32_t seconds) {
    if (path == nullptr || seconds < 0 || ReadOnlyFile(path)) return false;
    // The value is widened before the multiplication, because 2000000000 seconds become
    // 2000000000000 ms, far beyond 32 bits.
    return filedisk_platform::SetWriteTime(path, static_cast<uint64_t>(seconds) * 1000u);
}

// ---- Moving, copying, deleting, folders ------------------------------------

bool FileDisk::Move(const char* from, const char* to) {
    return from != nullptr && to != nullptr && QV_OS::MoveFile(from, to) == 0;
}

bool FileDisk::Replace(const char* from, const char* to) {
    return from != nullptr && to != nullptr && QV_OS::ReplaceFile(from, to) == 0;
}

bool FileDisk::Copy(const char* from, const char* to) {
    // A read-only target is refused here for the same reason as in OpenOnce: the system would let
    // root overwrite it.
    if (from == nullptr || to == nullptr || ReadOnlyFile(to)) return false;
    return QV_OS::CopyFile(from, to) == 0;
}

// Without force a read-only file stays and errno says EACCES. With force it is made writable
// first, and it remains so if the deletion then fails.
bool FileDisk::Delete(const char* path, bool force) {
    if (path == nullptr) return false;
    filedisk_platform::PathInfo info;
    if (!filedisk_platform::Inspect(path, false, &info)) return false;
    // A link is removed as a link; its target's mode is not its own.
    if (!info.isLink && info.readOnly) {
        if (!force) {
            errno = EACCES;
            return false;
        }
        if (QV_OS::SetWritable(path, 1) != 0) return false;
    }
    return QV_OS::DeleteFile(path) == 0;
}

// An existing folder counts as success, so callers need not check for it first.
bool FileDisk::MakeDirectory(const char* path) {
    if (path == nullptr) return false;
    if (IsDirectory(path)) return true;
    return QV_OS::MakeDirectory(path) == 0;
}

bool FileDisk::CreateDirectoryRecurse(const char* path) {
    if (path == nullptr) return false;
    std::string copy(path);
    ReplaceAll(copy, "\\", "/");
    // Each slash ends a prefix that must exist before the next level can be made: "a/b/c" makes
    // "a" and "a/b" here and the full path after the loop. A leading slash gives an empty prefix,
    // which is skipped.
    for (size_t slash = copy.find('/'); slash != std::string::npos; slash = copy.find('/', slash + 1)) {
        const std::string prefix = copy.substr(0, slash);
        if (prefix.empty() || IsDirectory(prefix.c_str())) continue;
        if (QV_OS::MakeDirectory(prefix.c_str()) != 0) {
            QV_LOG(LL_Error, "FileDisk", "FileDisk::CreateDirectoryRecurse", "Failed to create directory (%s).",
                   prefix.c_str());
            // Folders made for earlier prefixes are left in place.
            return false;
        }
    }
    // True as well for a path ending in a slash, whose last folder the loop has already made.
    if (IsDirectory(path)) return true;
    return QV_OS::MakeDirectory(path) == 0;
}

// The recursive form empties the folder depth first, since the system removes only empty folders.
// It stops at the first failure, and what was deleted by then stays deleted.
bool FileDisk::DeleteDirectory(const char* path, bool recursive) {
    if (path == nullptr) return false;
    if (!recursive) return QV_OS::RemoveDirectory(path) == 0;
    std::string folder(path);
    ReplaceAll(folder, "\\", "/");
    if (folder.empty() || folder.back() != '/') folder += '/';
    filedisk_platform::PathInfo self;
    // A link to a folder is removed itself and the contents of its target are left alone. The test
    // uses the path without its final slash, because with the slash the system would resolve the
    // link to the target.
    if (filedisk_platform::Inspect(folder.substr(0, folder.size() - 1).c_str(), false, &self) && self.isLink) {
        return QV_OS::DeleteFile(folder.substr(0, folder.size() - 1).c_str()) == 0;
    }
    DirectoryListing listing((folder + "*.*").c_str(), true, false);
    for (const std::string& name : listing.folders) {
        // Following these entries would recurse into the same folder without end or climb into its
        // parent.
        if (name == "." || name == "..") continue;
        if (!DeleteDirectory((folder + name).c_str(), true)) return false;
    }
    for (const DirectoryListing::FileEntry& entry : listing.files) {
        // Force is on, so read-only files inside the tree do not stop the deletion.
        if (!Delete((folder + entry.name).c_str(), true)) return false;
    }
    return QV_OS::RemoveDirectory(folder.c_str()) == 0;
}

// ---- Whole files -----------------------------------------------------------

uint8_t* FileDisk::LoadFile(const char* path, uint32_t* size, uint64_t* time) {
    // The constructor also tries the search folders, so a file missing at the given path may be
    // loaded from one of them. The caller releases the returned buffer with free.
    FileDisk file(path, kRead);
    if (!file.IsOpen()) return nullptr;
    const uint64_t length = file.GetSize();
    if (length > kMaxWholeFile) return nullptr;
    // Size and time are stored before the read, so they may be set even when the result is null.
    if (size != nullptr) *size = static_cast<uint32_t>(length);
    if (time != nullptr) *time = file.GetModifiedTime();
    // The extra byte holds a zero, which lets LoadTextFile return the same buffer as a C string.
    // It also keeps the request above 0 bytes for an empty file, so null means failure only.
    auto* buffer = static_cast<uint8_t*>(std::malloc(length + 1));
    if (buffer == nullptr) return nullptr;
    buffer[length] = 0;
    if (length > 0 && file.Read(buffer, static_cast<uint32_t>(length)) != static_cast<int32_t>(length)) {
        std::free(buffer);
        return nullptr;
    }
    return buffer;
}

bool FileDisk::SaveFile(const char* path, const void* buffer, uint32_t count) {
    FileDisk file(path, kWrite);
    if (!file.IsOpen()) return false;
    // With a count of 0 the buffer is not looked at and may be null; a successful open is enough.
    if (count == 0) return true;
    return file.Write(buffer, count) == static_cast<int32_t>(count);
}

// Passes the path straight to the system layer, so unlike LoadFile it does not try the search
// folders.
bool FileDisk::LoadRegularFile(const char* path, uint32_t limit, std::string* bytes, uint64_t* size) {
    if (path == nullptr) {
        errno = EINVAL;
        return false;
    }
    return QV_OS::ReadRegularFile(path, limit, bytes, size) == 0;
}

// The length is dropped, so for the caller the text ends at the first zero byte in the file.
char* FileDisk::LoadTextFile(const char* path) {
    uint32_t size = 0;
    return reinterpret_cast<char*>(LoadFile(path, &size, nullptr));
}

bool FileDisk::SaveTextFile(const char* path, const char* text) {
    if (text == nullptr) return false;
    return SaveFile(path, text, static_cast<uint32_t>(std::strlen(text)));
}

// Accepts only files starting with the bytes FF FE, the mark of little-endian UTF-16. A file
// holding just the mark gives an empty text, not null, and the caller releases the result with
// free.
wchar_t* FileDisk::LoadUnicodeTextFile(const char* path) {
    FileDisk file(path, kRead);
    if (!file.IsOpen()) return nullptr;
    uint8_t mark[2] = {};
    if (file.Read(mark, 2) != 2 || mark[0] != 0xFF || mark[1] != 0xFE) return nullptr;
    const uint64_t size = file.GetSize();
    if (size < 2 || size > kMaxWholeFile) return nullptr;
    const auto length = static_cast<uint32_t>(size - 2);
    std::vector<uint8_t> bytes(length);
    if (length > 0 && file.Read(bytes.data(), length) != static_cast<int32_t>(length)) return nullptr;
    const uint32_t units = length / 2;  // an odd last byte is no unit
    auto* text = static_cast<wchar_t*>(std::malloc((static_cast<size_t>(units) + 1) * sizeof(wchar_t)));
    if (text == nullptr) return nullptr;
    for (uint32_t i = 0; i < units; ++i) {
        // The low byte comes first: E9 00 becomes 0x00E9.
        text[i] = static_cast<wchar_t>(bytes[2 * i] | (bytes[2 * i + 1] << 8));
    }
    text[units] = 0;
    return text;
}

// A null text is treated like an empty one, and the file then holds only the mark.
bool FileDisk::SaveUnicodeTextFile(const char* path, const wchar_t* text) {
    std::vector<uint8_t> bytes{0xFF, 0xFE};
    auto put = [&bytes](uint32_t unit) {
        bytes.push_back(static_cast<uint8_t>(unit & 0xFF));
        bytes.push_back(static_cast<uint8_t>(unit >> 8));
    };
    for (const wchar_t* c = text; c != nullptr && *c != 0; ++c) {
        const auto value = static_cast<uint32_t>(*c);
        if (value > 0xFFFF) {
            // Values above 0xFFFF need two units. For 0x1F600 the rest is 0xF600; its upper bits,
            // 0x3D, give D83D and its lower ten, 0x200, give DE00, stored as the bytes 3D D8 00
            // DE.
            put(0xD800 + ((value - 0x10000) >> 10));
            put(0xDC00 + ((value - 0x10000) & 0x3FF));
        } else {
            put(value);
        }
    }
    return SaveFile(path, bytes.data(), static_cast<uint32_t>(bytes.size()));
}

// ---- Names -----------------------------------------------------------------

void FileDisk::SplitExtension(const std::string& path, std::string& base, std::string& extension) {
    // The last dot divides the name: "a.tar.gz" gives "a.tar" and "gz", and ".cfg" gives an empty
    // base and "cfg".
    const size_t dot = path.rfind('.');
    if (dot == std::string::npos) {
        base = path;
        extension.clear();
        return;
    }
    base = path.substr(0, dot);
    extension = path.substr(dot + 1);
}

// Base and extension are matched separately, and a pattern without an extension accepts any:
// "readme" matches "readme.txt" too.
bool FileDisk::MatchFileName(const char* pattern, const char* name) {
    if (pattern == nullptr || name == nullptr) return false;
    std::string patternBase, patternExtension, nameBase, nameExtension;
    SplitExtension(pattern, patternBase, patternExtension);
    SplitExtension(name, nameBase, nameExtension);
    if (!WildcardMatch(patternBase.c_str(), nameBase.c_str())) return false;
    return patternExtension.empty() || WildcardMatch(patternExtension.c_str(), nameExtension.c_str());
}

// ---- Process-wide settings -------------------------------------------------

void FileDisk::AddSearchPath(const char* folder) {
    if (folder == nullptr) return;
    std::string entry(folder);
    // Open joins folder and path without adding a separator, so it has to be stored with the
    // entry.
    if (entry.empty() || (entry.back() != '/' && entry.back() != '\\')) entry += '/';
    std::lock_guard<std::mutex> guard(State().lock);
    // Folders are searched in the order they were added, and adding one twice makes Open try it
    // twice.
    State().searchPaths.push_back(entry);
}

void FileDisk::ClearSearchPaths() {
    std::lock_guard<std::mutex> guard(State().lock);
    State().searchPaths.clear();
}

void FileDisk::SetBaseFolder(const std::string& folder) {
    std::lock_guard<std::mutex> guard(State().lock);
    State().baseFolder = folder;
}

// Returns a copy made while the lock is held, so a later SetBaseFolder cannot change the text
// under the caller.
std::string FileDisk::GetBaseFolder() {
    std::lock_guard<std::mutex> guard(State().lock);
    return State().baseFolder;
}

// Open reads the switch after all its attempts have failed, so a change takes effect from the next
// failing open.
void FileDisk::SetOpenDiagnostics(bool on) {
    std::lock_guard<std::mutex> guard(State().lock);
    State().diagnostics = on;
}
